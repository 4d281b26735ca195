// Server-support requests that qrvhost answers beyond the common ones: the
// request's headers as a list rather than the ALL_RAW text to parse again,
// the response head as data rather than text to parse again, and the
// filter's values kept for the extension rather than sent along as headers
// to find again. Any other
// web server refuses them (FALSE), and the module then takes the text forms,
// which give the browser and the app servers the same bytes.
#pragma once

#include "platform/isapi/httpext.h"

// Extension requests, far from the common codes.
#define HSE_REQ_QRV_GET_HEADERS 0x51520001
#define HSE_REQ_QRV_SEND_RESPONSE_HEAD 0x51520002
#define HSE_REQ_QRV_GET_FILTER_VALUES 0x51520003
#define HSE_REQ_QRV_RELAY_FROM_SOCKET 0x51520004

// The filter's request for the header list (pData: QRV_HEADER_LIST*).
// SF_REQ_TYPE has no fixed underlying type, so its values are those of 0 to
// 15: the code is the last of them, well past the common ones.
inline constexpr SF_REQ_TYPE SF_REQ_QRV_GET_HEADERS = static_cast<SF_REQ_TYPE>(15);
// The filter's values for the extension (pData: QRV_FILTER_VALUES*).
inline constexpr SF_REQ_TYPE SF_REQ_QRV_SET_FILTER_VALUES = static_cast<SF_REQ_TYPE>(14);

// One header. Name and value are terminated as well as counted.
typedef struct _QRV_HEADER {
  const CHAR* pszName;
  const CHAR* pszValue;
  DWORD cchName;
  DWORD cchValue;
} QRV_HEADER;

// HSE_REQ_QRV_GET_HEADERS (lpvBuffer) and SF_REQ_QRV_GET_HEADERS (pData):
// the request's headers as the filter left them, in order of arrival, the
// filter's own additions included. Valid until a header of the request is
// changed or the request ends.
typedef struct _QRV_HEADER_LIST {
  const QRV_HEADER* pHeaders;
  DWORD cHeaders;
} QRV_HEADER_LIST;

// HSE_REQ_QRV_SEND_RESPONSE_HEAD (lpvBuffer): what
// HSE_REQ_SEND_RESPONSE_HEADER_EX takes as the status text "<status>
// <reason>" and the "Name: value\r\n" lines, with the first body bytes to
// leave in the same send. The web server checks and completes the head
// exactly as it does the text form. With a null lpvBuffer the request only
// asks whether the web server takes heads as data: TRUE when it does.
typedef struct _QRV_RESPONSE_HEAD {
  DWORD dwStatus;
  const CHAR* pszReason;
  DWORD cchReason;
  const QRV_HEADER* pHeaders;
  DWORD cHeaders;
  const BYTE* pbBody;
  DWORD cbBody;
  BOOL fKeepConn;
} QRV_RESPONSE_HEAD;

// SF_REQ_QRV_SET_FILTER_VALUES (pData) and HSE_REQ_QRV_GET_FILTER_VALUES
// (lpvBuffer: const QRV_FILTER_VALUES**): what the filter decided about a
// request, kept by the web server beside the request rather than in headers
// a browser could also send. The web server keeps the pointer, not a copy:
// the filter puts the values in memory that lasts as long as the request
// (AllocMem). The extension gets null when the filter set none; TRUE either
// way.
typedef struct _QRV_FILTER_VALUES {
  const CHAR* pszUrl;         // the canonical path, escaped
  const CHAR* pszEncodedUrl;  // the same with the query as it came
  const CHAR* pszHost;        // the host the browser addressed
  const CHAR* pszPort;        // and its port
  const CHAR* pszToken;       // the filter's per-process mark
  DWORD dwServerPort;         // SERVER_PORT as the filter read it; 0: read it again
  BOOL fPortSecureRead;       // the filter read SERVER_PORT_SECURE (FALSE: read it again)
  BOOL fPortSecure;           // and it was "1"
  const void* pvRouteDecision;  // the module's own record of the route it chose, in the same memory; null: choose again
  const CHAR* pszDecodedUrl;    // the canonical path decoded, as it was matched; null: decode pszUrl
} QRV_FILTER_VALUES;

// HSE_REQ_QRV_RELAY_FROM_SOCKET (lpvBuffer): the next cbToRelay bytes of the
// response body read from a connected non-blocking socket and written to the
// browser by the web server, without passing through the module's memory.
// The web server first sends what it holds of the response (its head), and
// counts the bytes as if the module had written them. Exactly cbToRelay
// bytes are taken from the socket, so that the connection can carry another
// answer afterwards, unless the socket holds more than the body: then one
// byte beyond is taken and never sent, and the call fails with fSourceFailed
// and ERROR_INVALID_DATA once all cbToRelay bytes reached the browser (the
// connection must not carry another answer). With a null lpvBuffer the request only
// asks whether the web server relays for this request: TRUE when it does.
// FALSE with ERROR_NOT_SUPPORTED and nothing done (cbRelayed 0) when it
// refuses this relay (the response's framing does not allow it): the module
// then writes the body itself. Any other FALSE is a failure after cbRelayed
// bytes reached the browser; fSourceFailed tells whether the socket (it
// ended, failed or its wait timed out) or the browser failed.
typedef struct _QRV_SOCKET_RELAY {
  int hSocket;
  uint64_t qwWatchToken;   // the socket's registration with the web server's event set; 0: none
  uint64_t cbToRelay;
  DWORD dwTimeoutMs;       // each wait for the socket; 0: without limit
  uint64_t cbRelayed;      // out
  BOOL fSourceFailed;      // out
} QRV_SOCKET_RELAY;
