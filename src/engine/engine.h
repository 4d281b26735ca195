// The engine's configuration state: the current Config and the configuration
// lock that guards it, every Config's reference count and dead flag, and
// their destruction. A request pins the current Config for its whole life;
// a replaced Config dies with its last holder.
#pragma once

struct Config;
struct RequestInfo;

// The current Config with its reference count raised, or null before any
// Config was installed.
Config* queltaGetConfig();
// Drops one reference and destroys the Config when it is dead and no longer
// pinned. Null is accepted. Always 1.
int queltaReleaseConfig(Config* config);
// Makes config current. The one it replaces is marked dead and destroyed
// now if nobody pins it, else by its last queltaReleaseConfig.
void queltaSetCurrentConfig(Config* config);
// 1 when the configuration file changed since it was last read.
int queltaCheckConfig(RequestInfo* info, Config* config);
// Re-reads the configuration file; 0 when the current Config is up to date.
int queltaUpdateConfig();
