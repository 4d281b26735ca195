// Server-support requests that qrvhost answers beyond the common ones: the
// request's headers as a list rather than the ALL_RAW text to parse again,
// and the response head as data rather than text to parse again. Any other
// web server refuses them (FALSE), and the module then takes the text forms,
// which give the browser and the app servers the same bytes.
#pragma once

#include "platform/isapi/httpext.h"

// Extension requests, far from the common codes.
#define HSE_REQ_QRV_GET_HEADERS 0x51520001
#define HSE_REQ_QRV_SEND_RESPONSE_HEAD 0x51520002

// The filter's request for the header list (pData: QRV_HEADER_LIST*).
// SF_REQ_TYPE has no fixed underlying type, so its values are those of 0 to
// 15: the code is the last of them, well past the common ones.
inline constexpr SF_REQ_TYPE SF_REQ_QRV_GET_HEADERS = static_cast<SF_REQ_TYPE>(15);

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
