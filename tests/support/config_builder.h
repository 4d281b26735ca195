// ConfigBuilder: a Config built in memory the way the configuration file
// reader builds one: records are added in file order through the Config's own
// add operations (so the newest comes first), and routes are resolved by
// name once everything is added. Owns the Config until release().
#pragma once

#include <initializer_list>

struct Config;

struct UriEntry {
  const char* name;
  const char* affinityCookie = nullptr;  // null keeps the default
  const char* affinityURL = nullptr;
};

class ConfigBuilder {
 public:
  ConfigBuilder();
  ~ConfigBuilder();
  ConfigBuilder(const ConfigBuilder&) = delete;
  ConfigBuilder& operator=(const ConfigBuilder&) = delete;

  // Each vhost is a VirtualHost name ("host", "host:port", "*:*", "[::1]:81").
  ConfigBuilder& vhostGroup(const char* name, std::initializer_list<const char*> vhosts);
  ConfigBuilder& uriGroup(const char* name, std::initializer_list<UriEntry> uris);
  ConfigBuilder& serverGroup(const char* name);
  // A null name leaves that part of the route unset.
  ConfigBuilder& route(const char* vhostGroup, const char* uriGroup, const char* serverGroup);
  ConfigBuilder& vhostMatchingCompat(bool on);

  // The Config with its routes resolved; still owned by the builder.
  Config* config();
  // Resolves the routes and hands the Config over.
  Config* release();

 private:
  void resolveRoutes();
  Config* config_;
};
