/*
 * Builds a configuration that routes every host and URI to one cluster of local servers, writes it
 * to a file and starts the engine from it.
 */
#include "support/forwarding_config.h"

#include "engine/engine.h"

ForwardingConfig::ForwardingConfig(const std::vector<BackendSpec>& servers, const std::string& groupAttributes,
                                   const std::string& configAttributes, const std::string& extra) {
  // The attribute strings go into the tags unescaped, so they must be well-formed XML attributes.
  std::string xml = "<Config RefreshInterval=\"-1\" " + configAttributes + ">\n" +
                    "<VirtualHostGroup Name=\"hosts\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
                    "<UriGroup Name=\"uris\"><Uri Name=\"/*\"/></UriGroup>\n"
                    "<ServerCluster Name=\"group\" LoadBalance=\"Round Robin\" RetryInterval=\"1\" " +
                    groupAttributes + ">\n";
  // Servers are named by position, so the first spec becomes s0 and the second s1.
  for (size_t i = 0; i < servers.size(); ++i)
    xml += "<Server Name=\"s" + std::to_string(i) + "\" ConnectTimeout=\"3\" ServerIOTimeout=\"5\" " +
           servers[i].attributes + "><Transport Hostname=\"127.0.0.1\" Port=\"" + std::to_string(servers[i].port) +
           "\" Protocol=\"http\" " + servers[i].transportAttributes + "/></Server>\n";
  xml += "</ServerCluster>\n<Route VirtualHostGroup=\"hosts\" UriGroup=\"uris\" ServerCluster=\"group\"/>\n" + extra +
         "</Config>\n";
  file_.write(xml);
  const QueltaStartArgs args{file_.path().c_str(), "IIS"};
  // A failed start does not throw; the result is kept in status_.
  status_ = queltaInit(&args);
}

ForwardingConfig::~ForwardingConfig() { queltaSetCurrentConfig(nullptr); }
