#include "iis/extension.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/engine.h"
#include "iis/filter.h"
#include "platform/isapi/httpfilt.h"
#include "support/fake_ecb.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace {

// The end of a request after the engine returned: what the browser gets
// depends on whether anything reached it already.
TEST(Extension, FinishingARequest) {
  const struct {
    const char* name;
    int status;
    int started;
    int chunked;
    int64_t announced;
    int64_t written;
    int bodyExpected;
    int failWritesFrom;
    DWORD result;
    const char* bytes;    // written to the browser by the finish
    bool reset;           // the browser connection was closed abortively
    const char* errorHead;  // the error page's status line, or null
  } cases[] = {
      {"complete", 0, 1, 0, 10, 10, 1, -1, HSE_STATUS_SUCCESS, "", false, nullptr},
      {"chunked gets its last chunk", 0, 1, 1, -1, 99, 1, -1, HSE_STATUS_SUCCESS, "0\r\n\r\n", false, nullptr},
      {"last chunk cannot be written", 0, 1, 1, -1, 99, 1, 0, HSE_STATUS_ERROR, "", true, nullptr},
      {"body shorter than its length", 0, 1, 0, 100, 40, 1, -1, HSE_STATUS_ERROR, "", true, nullptr},
      {"answer to HEAD has no body", 0, 1, 0, 100, 0, 0, -1, HSE_STATUS_SUCCESS, "", false, nullptr},
      {"failure mid-body, chunked", 11, 1, 1, -1, 50, 1, -1, HSE_STATUS_ERROR, "", true, nullptr},
      {"failure mid-body", 7, 1, 0, 100, 50, 1, -1, HSE_STATUS_ERROR, "", true, nullptr},
      {"failure before the head", 8, 0, 0, -1, 0, 1, -1, HSE_STATUS_ERROR, "", false, "503 Service unavailable"},
      {"no server", 2, 0, 0, -1, 0, 1, -1, HSE_STATUS_ERROR, "", false, "500 Internal server error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEcb fake;
    fake.failWritesFrom = c.failWritesFrom;
    IISExtContext context;
    extContextInit(&context, &fake.ecb, 0);
    context.responseStarted = c.started;
    context.chunkedResponse = c.chunked;
    context.announcedLength = c.announced;
    context.bodyBytesWritten = c.written;
    context.bodyExpected = c.bodyExpected;
    EXPECT_EQ(extensionFinishRequest(&context, c.status), c.result);
    EXPECT_EQ(fake.written, c.bytes);
    EXPECT_EQ(fake.abortiveClose, c.reset);
    EXPECT_FALSE(fake.closeConnection);
    if (c.errorHead != nullptr) {
      ASSERT_EQ(fake.heads.size(), 1u);
      EXPECT_EQ(fake.heads[0].status, c.errorHead);
      EXPECT_EQ(fake.ecb.dwHttpStatusCode, static_cast<DWORD>(std::stoi(c.errorHead)));
    } else {
      EXPECT_TRUE(fake.heads.empty());
    }
  }
}

// A web server that cannot reset the browser connection is asked to close it.
TEST(Extension, CutResponseWithoutAbortiveCloseClosesTheConnection) {
  FakeEcb fake;
  fake.offersAbortiveClose = false;
  IISExtContext context;
  extContextInit(&context, &fake.ecb, 0);
  context.responseStarted = 1;
  context.chunkedResponse = 1;
  EXPECT_EQ(extensionFinishRequest(&context, 11), static_cast<DWORD>(HSE_STATUS_ERROR));
  EXPECT_TRUE(fake.closeConnection);
  EXPECT_EQ(fake.written, "");
}

// Whether the token comes from the header list or from its server variable.
TEST(Extension, RequestsTheFilterDidNotMarkAreRefused) {
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "header list" : "server variables");
    LogCapture cap;
    FakeEcb fake;
    fake.listsHeaders = listed;
    fake.listedHeaders = {{"X-Orq-Incoming-Token", "guess"}, {"X-Orq-Incoming-Url", "/app/x"}};
    fake.variables["HTTP_X_ORQ_INCOMING_TOKEN"] = "guess";
    fake.variables["HTTP_X_ORQ_INCOMING_URL"] = "/app/x";
    EXPECT_EQ(HttpExtensionProc(&fake.ecb), static_cast<DWORD>(HSE_STATUS_ERROR));
    ASSERT_EQ(fake.heads.size(), 1u);
    EXPECT_EQ(fake.heads[0].status, "403 Forbidden");
    EXPECT_TRUE(cap.has(LOG_ERROR, "iis_plugin: HttpExtensionProc: Refusing a request the filter did not take"));
  }
}

// The filter started on a configuration routing /app/* to a closed port;
// its start makes its token.
void startFilter(ScratchDir* dir) {
  const std::string config = dir->write(
      "plugin-cfg.xml", "<Config RefreshInterval=\"-1\"><UriGroup Name=\"u\"><Uri Name=\"/app/*\"/></UriGroup>"
                        "<ServerCluster Name=\"g\"><Server Name=\"s\"><Transport Hostname=\"127.0.0.1\" "
                        "Port=\"9\" Protocol=\"http\"/></Server></ServerCluster>"
                        "<Route UriGroup=\"u\" ServerCluster=\"g\"/></Config>");
  dir->write("plugin-cfg.loc", config + "\n");
  filterReadLocationFile(dir->file("iisQRVPlugin_http.so").c_str());
  HTTP_FILTER_VERSION version{};
  ASSERT_EQ(GetFilterVersion(&version), TRUE);
}

// Where the web server keeps the filter's values, only they mark a request:
// headers carrying even the right token do not.
TEST(Extension, KeptValuesAloneMarkARequest) {
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(startFilter(&dir));
  const std::string token = filterGetRequestToken();
  ASSERT_EQ(token.size(), 32u);
  const struct {
    const char* name;
    bool kept;               // the filter set values
    const char* keptToken;   // their token
    bool refused;
  } cases[] = {
      {"no values, forged headers", false, nullptr, true},
      {"values with another token", true, "guess", true},
      {"values with the filter's token", true, token.c_str(), false},
  };
  for (const auto& c : cases) {
    for (const bool listed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (listed ? ", header list" : ", server variables"));
      LogCapture cap;
      FakeEcb fake;
      fake.keepsFilterValues = true;
      QRV_FILTER_VALUES values{"/app/x", "/app/x", "apphost", "80", c.keptToken, 0, FALSE, FALSE, nullptr, nullptr};
      if (c.kept) fake.filterValues = &values;
      fake.listsHeaders = listed;
      fake.listedHeaders = {{"X-Orq-Incoming-Token", token}, {"X-Orq-Incoming-Url", "/app/x"}};
      fake.variables["HTTP_X_ORQ_INCOMING_TOKEN"] = token;
      fake.variables["HTTP_X_ORQ_INCOMING_URL"] = "/app/x";
      HttpExtensionProc(&fake.ecb);
      const bool refusedLogged =
          cap.has(LOG_ERROR, "iis_plugin: HttpExtensionProc: Refusing a request the filter did not take");
      EXPECT_EQ(refusedLogged, c.refused);
      ASSERT_FALSE(fake.heads.empty());
      EXPECT_EQ(fake.heads[0].status == "403 Forbidden", c.refused) << fake.heads[0].status;
    }
  }
  queltaSetCurrentConfig(nullptr);
}

// The SERVER_PORT the filter read comes with its kept values and is not
// asked for again; without one (or from a web server that keeps none) it is.
TEST(Extension, KeptServerPortIsNotReadAgain) {
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(startFilter(&dir));
  const std::string token = filterGetRequestToken();
  const struct {
    const char* name;
    DWORD keptPort;
    bool variableSet;
    bool portRead;  // the extension asked for SERVER_PORT
  } cases[] = {
      {"kept port, no variable", 8123, false, false},
      {"no kept port, no variable", 0, false, true},
      {"no kept port, variable", 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture cap;
    FakeEcb fake;
    fake.keepsFilterValues = true;
    QRV_FILTER_VALUES values{"/app/x",      "/app/x", "apphost", "80",    token.c_str(),
                             c.keptPort, FALSE,    FALSE,     nullptr, nullptr};
    fake.filterValues = &values;
    if (!c.variableSet) fake.variables.erase("SERVER_PORT");
    const DWORD result = HttpExtensionProc(&fake.ecb);
    EXPECT_EQ(cap.contains("Failed to extract server variable: SERVER_PORT"), c.portRead && !c.variableSet);
    EXPECT_EQ(cap.contains("iis_plugin: extGetServerPort: Couldn't get SERVER_PORT"), c.portRead && !c.variableSet);
    // Without a port the request ends before the engine; with one it is
    // forwarded, to a port where nothing listens.
    if (c.portRead && !c.variableSet) {
      EXPECT_EQ(result, static_cast<DWORD>(HSE_STATUS_ERROR));
      EXPECT_TRUE(fake.heads.empty());
    } else {
      ASSERT_FALSE(fake.heads.empty());
      EXPECT_NE(fake.heads[0].status.find("50"), std::string::npos) << fake.heads[0].status;
    }
  }
  queltaSetCurrentConfig(nullptr);
}

// The decoded path the web server keeps for the filter is the one routed:
// the escaped one is decoded only when there is none.
TEST(Extension, KeptDecodedPathIsTheOneRouted) {
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(startFilter(&dir));
  const std::string token = filterGetRequestToken();
  const struct {
    const char* decoded;  // null: none kept
    bool routed;
  } cases[] = {{nullptr, true}, {"/app/x", true}, {"/elsewhere", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decoded != nullptr ? c.decoded : "(none)");
    LogCapture cap(LOG_DEBUG);
    FakeEcb fake;
    fake.keepsFilterValues = true;
    std::string decoded = c.decoded != nullptr ? c.decoded : "";
    QRV_FILTER_VALUES values{"/app/x", "/app/x", "apphost", "80",    token.c_str(),
                             80,       FALSE,    FALSE,     nullptr, c.decoded != nullptr ? decoded.c_str() : nullptr};
    fake.filterValues = &values;
    EXPECT_EQ(HttpExtensionProc(&fake.ecb), static_cast<DWORD>(HSE_STATUS_ERROR));  // nothing listens on port 9
    EXPECT_EQ(cap.contains("qx_common: queltaHandleRequest: Failed to find a server group"), !c.routed);
    EXPECT_EQ(decoded, c.decoded != nullptr ? c.decoded : "") << "restored after matching";
  }
  queltaSetCurrentConfig(nullptr);
}

// SERVER_PORT_SECURE as the filter read it decides whether the request is
// secure (and so whether the client certificate is asked for); without it
// the variable is read.
TEST(Extension, KeptPortSecureIsNotReadAgain) {
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(startFilter(&dir));
  const std::string token = filterGetRequestToken();
  const struct {
    const char* name;
    BOOL keptRead;
    BOOL keptSecure;
    const char* variable;
    bool secure;
  } cases[] = {
      {"kept secure", TRUE, TRUE, "0", true},
      {"kept plain", TRUE, FALSE, "1", false},
      {"not kept, variable secure", FALSE, TRUE, "1", true},
      {"not kept, variable plain", FALSE, TRUE, "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEcb fake;
    fake.keepsFilterValues = true;
    QRV_FILTER_VALUES values{"/app/x", "/app/x", "apphost",    "80",    token.c_str(),
                             80,       c.keptRead, c.keptSecure, nullptr, nullptr};
    fake.filterValues = &values;
    fake.variables["SERVER_PORT_SECURE"] = c.variable;
    HttpExtensionProc(&fake.ecb);
    EXPECT_EQ(fake.certRequests, c.secure ? 1u : 0u);
  }
  queltaSetCurrentConfig(nullptr);
}

// The method comes from the ECB where the web server filled it in, else
// from REQUEST_METHOD, as before.
TEST(Extension, MethodFromTheEcbOrItsVariable) {
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(startFilter(&dir));
  const std::string token = filterGetRequestToken();
  const std::string tooLong(32, 'M');
  const struct {
    const char* name;
    const char* ecbMethod;  // null: not filled in
    const char* variable;   // null: no REQUEST_METHOD
    const char* forwarded;
  } cases[] = {
      {"from the ECB", "PUT", "DELETE", "PUT"},
      {"not filled in", nullptr, "DELETE", "DELETE"},
      {"empty", "", "DELETE", "DELETE"},
      {"longer than the buffer", tooLong.c_str(), "OPTIONS", "OPTIONS"},
      {"neither", nullptr, nullptr, "GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture cap(LOG_DEBUG);
    FakeEcb fake;
    fake.keepsFilterValues = true;
    QRV_FILTER_VALUES values{"/app/x", "/app/x", "apphost", "80", token.c_str(), 80, FALSE, FALSE, nullptr, nullptr};
    fake.filterValues = &values;
    std::string ecbMethod = c.ecbMethod != nullptr ? c.ecbMethod : "";
    fake.ecb.lpszMethod = c.ecbMethod != nullptr ? ecbMethod.data() : nullptr;
    if (c.variable != nullptr) fake.variables["REQUEST_METHOD"] = c.variable;
    HttpExtensionProc(&fake.ecb);
    EXPECT_TRUE(cap.has(LOG_DEBUG, std::string("lib_htrequest: htrequestSetMethod: |") + c.forwarded + "|"));
  }
  queltaSetCurrentConfig(nullptr);
}

}  // namespace
