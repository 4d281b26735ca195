// One GET over an engine Stream, as the TLS tests speak to their peers.
#pragma once

#include <string>

#include "http/stream.h"

struct StreamReply {
  bool ok = false;     // the status line, the head and the whole body were read
  std::string status;  // the status line with its CRLF
  std::string body;    // what the Content-Length gives
};

// Sends "GET path" and reads the answer, whose head must carry a Content-Length.
StreamReply streamGet(Stream* stream, const std::string& path);
