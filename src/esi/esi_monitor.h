// Invalidation monitors: for each app server of a group that serves ESI
// pages, one thread holding a long-lived POST to the server's invalidator
// servlet and acting on the messages it sends (esi_monitor_wire.h). When the
// last monitor of a group ends, both caches are emptied, since invalidations
// for that group could no longer arrive.
//
// Ownership: a monitor owns its request copy, which pins the Config whose
// group it watches until the monitor ends; the process-wide list owns every
// monitor record until its thread has been joined.
//
// Locking: the "monitor" lock guards the list. It is never held across
// network I/O, never followed by the configuration lock (a group's lock may
// follow it), and the caches are emptied after it is released. The handshake
// with the servlet runs on the monitor's own thread, so a page never waits
// for it; a monitor is woken for its end by a shutdown() of its own
// connection.
#pragma once

struct QXRequest;

// Seconds a monitor's thread may spend on the handshake with the servlet
// (sending its request head and reading the answer's head).
inline constexpr int kEsiMonitorHandshakeSeconds = 5;
// The module's stop waits this long for the monitor threads in all: they are
// woken at once, so only one in its handshake can take that long.
inline constexpr int kEsiMonitorStopSeconds = 8;
// After a failed or duplicate attempt, a group's next attempt waits this long.
inline constexpr int kEsiMonitorRetrySeconds = 3;

// 0, or -1 when the list cannot be made. Stores the flag; with the flag off,
// every monitor is marked down.
int esiMonitorInit(bool enabled);
// A new configuration is in force: monitors of any other one end, and only
// copies made under this one become monitors. config is only compared.
void esiMonitorUseConfig(const void* config);
// The flag of the last esiMonitorInit (false before it), read without a lock.
bool esiMonitorIsEnabled();
// Called for every fetched page or include while monitors are enabled:
// starts monitor attempts for the servers of the request's group that have
// none. 0, or -1 when monitors were needed and none exists or is starting.
int esiMonitorStart(QXRequest* request);
// Every monitor off the list and marked down (esiClean).
void esiMonitorClean();
// The module's stop: no new monitors, every monitor marked down and woken,
// their threads joined, waiting at most waitSeconds in all. The number of
// threads still running then (left detached, and logged).
int esiMonitorStop(int waitSeconds);

// Monitors on the list of group (running, not marked down); threads started
// and not yet joined, in all. For tests and diagnosis.
int esiMonitorCountForGroup(const char* group);
int esiMonitorThreadCount();
