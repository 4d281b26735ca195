// The service manager's readiness protocol (systemd's Type=notify): one
// datagram per change of state to the socket that NOTIFY_SOCKET names.
// Without that variable nothing is sent. Called from the main thread only.
#pragma once

namespace qrvhost {

// Every listener is open and the module started: "READY=1".
void notifyReady();
// A SIGHUP reload begins: "RELOADING=1" with the monotonic time; the service
// manager waits for the next notifyReady.
void notifyReloading();
// The server stops serving: "STOPPING=1".
void notifyStopping();

}  // namespace qrvhost
