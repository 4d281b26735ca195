// Settings that outlive every Config: FIPS mode and the plug-in's install
// root (where the TLS toolkit is loaded from). The last file that names them
// wins. Written and read only while a file is read, under the engine's
// configuration lock.
#pragma once

void configSetFipsEnable(int on);
int configGetFipsEnable();
// Keeps its own copy, so the root survives the Property and its Config;
// 0 for a null text or no memory (the previous root is then kept).
int configSetPluginInstallRoot(const char* root);
// Forgets the root again (a refused file must not leave its root behind).
void configClearPluginInstallRoot();
const char* configGetPluginInstallRoot();
