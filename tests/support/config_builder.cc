/*
 * Builds a Config through chained calls. The group methods each create a record, fill it and add
 * it, while route() stores only names. config() and release() turn those names into pointers, so a
 * route may be added before the groups it refers to.
 */
#include "support/config_builder.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/route.h"
#include "config/uri.h"
#include "config/uri_group.h"
#include "config/vhost.h"
#include "config/vhost_group.h"
#include "servers/server_group.h"

ConfigBuilder::ConfigBuilder() : config_(configCreate()) {
  // ASSERT macros cannot be used in a constructor, so this marks the test as failed and lets it
  // run on.
  if (config_ == nullptr) ADD_FAILURE() << "configCreate failed";
}

ConfigBuilder::~ConfigBuilder() { configDestroy(config_); }

ConfigBuilder& ConfigBuilder::vhostGroup(const char* name, std::initializer_list<const char*> vhosts) {
  VhostGroup* group = vhostGroupCreate();
  vhostGroupSetName(group, name);
  for (const char* text : vhosts) {
    Vhost* vhost = vhostCreate();
    // A refused name fails the test without ending it, and the vhost is still added to the group.
    if (!vhostSetHostname(vhost, text)) ADD_FAILURE() << "vhostSetHostname refused " << text;
    vhostGroupAddVhost(group, vhost);
  }
  configAddVhostGroup(config_, group);
  return *this;
}

ConfigBuilder& ConfigBuilder::uriGroup(const char* name, std::initializer_list<UriEntry> uris) {
  UriGroup* group = uriGroupCreate();
  uriGroupSetName(group, name);
  for (const UriEntry& entry : uris) {
    Uri* uri = uriCreate();
    uriSetName(uri, entry.name);
    if (entry.affinityCookie != nullptr) uriSetAffinityCookie(uri, entry.affinityCookie);
    if (entry.affinityURL != nullptr) uriSetAffinityURL(uri, entry.affinityURL);
    uriGroupAddUri(group, uri);
  }
  configAddUriGroup(config_, group);
  return *this;
}

ConfigBuilder& ConfigBuilder::serverGroup(const char* name) {
  ServerGroup* group = serverGroupCreate();
  serverGroupSetName(group, name);
  configAddServerGroup(config_, group);
  return *this;
}

ConfigBuilder& ConfigBuilder::route(const char* vhostGroup, const char* uriGroup, const char* serverGroup) {
  Route* route = routeCreate();
  if (vhostGroup != nullptr) routeSetVhostGroupName(route, vhostGroup);
  if (uriGroup != nullptr) routeSetUriGroupName(route, uriGroup);
  if (serverGroup != nullptr) routeSetServerGroupName(route, serverGroup);
  configAddRoute(config_, route);
  return *this;
}

ConfigBuilder& ConfigBuilder::vhostMatchingCompat(bool on) {
  configSetVHostMatchingCompat(config_, on ? 1 : 0);
  return *this;
}

// Looks up only the parts that have a name and no pointer yet. config() can therefore be called,
// more groups and routes added, and config() called again: the new routes get resolved and the
// pointers already set stay as they are.
void ConfigBuilder::resolveRoutes() {
  ListCursor c;
  for (Route* r = configGetFirstRoute(config_, &c); r != nullptr; r = configGetNextRoute(config_, &c)) {
    if (r->vhostGroupName != nullptr && r->vhostGroup == nullptr)
      routeSetVhostGroup(r, configGetVhostGroup(config_, r->vhostGroupName));
    if (r->uriGroupName != nullptr && r->uriGroup == nullptr)
      routeSetUriGroup(r, configGetUriGroup(config_, r->uriGroupName));
    if (r->serverGroupName != nullptr && r->serverGroup == nullptr)
      routeSetServerGroup(r, configGetServerGroup(config_, r->serverGroupName));
  }
}

Config* ConfigBuilder::config() {
  resolveRoutes();
  return config_;
}

Config* ConfigBuilder::release() {
  resolveRoutes();
  Config* c = config_;
  // Giving up the pointer keeps the destructor from destroying a Config that now belongs to the
  // caller. Nothing more may be added through this builder.
  config_ = nullptr;
  return c;
}
