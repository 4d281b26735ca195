// The toolkit's own use of the socket it is given, for a caller that
// installed no input/output callbacks, and the platform's socket error that a
// callback leaves behind when it fails. The socket is the int the caller
// handed over (on Windows a Winsock handle, sign-extended back). Stateless.
#pragma once

// Count moved, 0 at end of file, or -1 with the socket error set; an
// interrupted call is repeated. Sending never raises a signal.
int tlxSocketSend(int socket, const char* data, int length);
int tlxSocketRecv(int socket, char* data, int length);
// The calling thread's last socket error (errno here, WSAGetLastError on
// Windows), whether it means that the callback's wait expired, and its text.
int tlxSocketError();
bool tlxSocketErrorIsWouldBlock(int error);
const char* tlxSocketErrorText(int error, char* buffer, int size);
// Whether a peer name is a numeric IPv4 or IPv6 address rather than a host name.
bool tlxIsNumericAddress(const char* name);
