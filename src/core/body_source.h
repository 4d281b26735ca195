// RequestBodySource: where an HTRequest reads the body it forwards. The engine
// hands one to each client it creates (the browser's body through the web
// server's callbacks); another caller of the request may hand its own. Used
// on the request's thread only.
#pragma once

struct RequestBodySource {
  // Reads up to size bytes into buffer and sets *length, 0 at the end of the
  // body; returns an engine status, 7 when the browser has gone.
  int (*read)(void* context, char* buffer, int size, int* length);
  void* context;
};
