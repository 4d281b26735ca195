// The one entry point a module may export besides the ISAPI ones, for what an
// operator asks of a running web server on this platform: read the
// configuration again now (SIGHUP) and reopen the log files after they were
// renamed for rotation (SIGUSR1). The web server looks it up by name and
// calls it from its control thread, never from a request thread, while
// requests go on; a module without it simply has nothing to do on those
// signals.
#pragma once

#include "platform/isapi/httpfilt.h"

#define QRV_MODULE_CONTROL_ENTRY "QrvModuleControl"

// Requests of QrvModuleControl.
#define QRV_CONTROL_RELOAD_CONFIGURATION 1
#define QRV_CONTROL_REOPEN_LOGS 2

// TRUE when the request was carried out; FALSE when it failed (the module
// logged why) or is not known to the module.
typedef BOOL(WINAPI* PFN_QRVMODULECONTROL)(DWORD request);
