// SecurityConfig: the TLS settings of an HTTPS transport and the toolkit
// environment made from them. One belongs to its Transport, or, when shared
// (`common`), to the Config's list of environments. Written only while the
// configuration is read; read-only afterwards, so it needs no lock.
#pragma once

#include "tls/tlx.h"

struct SecurityConfig {
  tlx_handle envHandle;    // owned; closed when the record is destroyed
  char* keyring;
  char* stashfile;
  char* password;          // never written to the log
  char* certLabel;
  int common;              // shared through the Config's list; not destroyed with a transport
  // The host the app server's certificate must name: the transport's own.
  char* peerName;
  // A transport whose settings match a shared environment but whose host
  // differs uses that environment through a record of its own.
  SecurityConfig* shared;  // not owned
};

SecurityConfig* htsecurityConfigCreate();
// Each keeps a copy and frees the old one; 0 when the copy fails.
int htsecurityConfigSetKeyring(SecurityConfig* config, const char* keyring);
int htsecurityConfigSetStashfile(SecurityConfig* config, const char* stashfile);
int htsecurityConfigSetPassword(SecurityConfig* config, const char* password);
int htsecurityConfigSetCertLabel(SecurityConfig* config, const char* certLabel);
int htsecurityConfigSetPeerName(SecurityConfig* config, const char* peerName);
void htsecurityConfigSetEnvHandle(SecurityConfig* config, tlx_handle envHandle);
void htsecurityConfigSetCommon(SecurityConfig* config, int common);
void htsecurityConfigSetShared(SecurityConfig* config, SecurityConfig* shared);

// The record's own environment handle.
tlx_handle htsecurityConfigGetEnvHandle(const SecurityConfig* config);
// The environment secure sockets are opened on: the shared one's when the
// record uses one, else its own.
tlx_handle htsecurityConfigGetEnvironment(const SecurityConfig* config);
const char* htsecurityConfigGetKeyring(const SecurityConfig* config);
const char* htsecurityConfigGetStashfile(const SecurityConfig* config);
const char* htsecurityConfigGetPassword(const SecurityConfig* config);
const char* htsecurityConfigGetCertLabel(const SecurityConfig* config);
const char* htsecurityConfigGetPeerName(const SecurityConfig* config);
SecurityConfig* htsecurityConfigGetShared(const SecurityConfig* config);
// -1 for a null record.
int htsecurityConfigGetCommon(const SecurityConfig* config);
// The same when both keyrings are set and equal and the labels are both
// absent or equal (case-sensitive).
int htsecurityConfigSame(const SecurityConfig* a, const SecurityConfig* b);
// Frees the texts (the password wiped), closes the own environment and frees
// the record. Null is accepted.
void htsecurityConfigDestroy(SecurityConfig* config);
// True when the SecurityConfig is a shared one kept in the Config's list.
int securityConfigIsShared(const SecurityConfig* security);
void securityConfigDestroy(SecurityConfig* security);
