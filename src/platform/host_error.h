// The host's own error value of the calling thread, for libraries outside the
// engine (the TLS toolkit) that read it after calling back into the engine.
// Per thread; no shared state.
#pragma once

// Sets the engine's socket error (as sockSetLastError) and the host's error
// value that corresponds to it, so that a library that called the engine
// sees the same failure.
void sockSetHostError(int code);
