// Winsock's start-up, made once per process on first use by every platform
// file that calls into Winsock. Never cleaned up: sockets may be in use until
// the process ends.
#pragma once

// 1 when Winsock is usable, else 0 with its error as the thread's last
// socket error.
int winsockReady();
