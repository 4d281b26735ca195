// FakeEcb: an in-memory extension control block with the web server's buffer
// protocol, so extension code can be driven without a web server. Records
// every write, response head and server-support request; scripted reads,
// write failures and client certificates. GetLastError/SetLastError come
// from fake_filter.cc.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/isapi/host_support.h"
#include "platform/isapi/httpext.h"

struct FakeEcb {
  FakeEcb();
  EXTENSION_CONTROL_BLOCK ecb{};

  std::map<std::string, std::string> variables{{"SERVER_PORT", "80"}, {"SERVER_PROTOCOL", "HTTP/1.1"},
                                               {"SERVER_PORT_SECURE", "0"}};
  // A variable whose reported length leaves out the terminator, as a web
  // server that fills the buffer to its last byte would.
  std::string fillsBuffer;

  // The body: the first bytes delivered with the request, the rest by
  // ReadClient in pieces of at most readPiece bytes, then reads of 0.
  void setBody(const std::string& preloaded, const std::string& rest);
  size_t readPiece = static_cast<size_t>(-1);
  bool readFails = false;  // ReadClient fails once the rest is used up

  std::string written;               // every byte WriteClient took
  std::vector<std::string> writes;   // one entry per WriteClient call
  std::vector<DWORD> writeFlags;
  int failWritesFrom = -1;           // WriteClient calls from this index on fail

  struct Head {
    DWORD request;  // HSE_REQ_SEND_RESPONSE_HEADER or _EX
    std::string status;
    std::string headers;
    bool keepConn;
  };
  // With takesHeadData, HSE_REQ_QRV_SEND_RESPONSE_HEAD is answered as qrvhost
  // does, and its head recorded in the text form ("Name: value\r\n" lines,
  // the empty line, the body given with it).
  bool takesHeadData = false;
  std::vector<Head> heads;
  bool failHeads = false;
  std::vector<std::string> customErrors;  // statuses sent as custom errors
  bool closeConnection = false;
  bool abortiveClose = false;
  bool offersAbortiveClose = true;  // false: a web server without HSE_REQ_ABORTIVE_CLOSE
  bool flushFlag = false;

  // With listsHeaders, the web server answers HSE_REQ_QRV_GET_HEADERS with
  // these headers, as qrvhost does; otherwise it refuses, as others do.
  bool listsHeaders = false;
  std::vector<std::pair<std::string, std::string>> listedHeaders;
  // With keepsFilterValues, HSE_REQ_QRV_GET_FILTER_VALUES hands out
  // filterValues (null: the filter set none), as qrvhost does.
  bool keepsFilterValues = false;
  const QRV_FILTER_VALUES* filterValues = nullptr;

  std::string certificate;        // DER bytes of the client certificate
  size_t certRequests = 0;

 private:
  std::string preloaded_;
  std::string rest_;
  size_t restOffset_ = 0;
  std::vector<QRV_HEADER> listed_;
  friend struct FakeEcbAccess;
};
