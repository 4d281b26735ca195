#include "support/forwarding_config.h"

#include "engine/engine.h"

ForwardingConfig::ForwardingConfig(const std::vector<BackendSpec>& servers, const std::string& groupAttributes,
                                   const std::string& configAttributes, const std::string& extra) {
  // Attributes are read last to first, so the first of a repeated name wins:
  // the caller's come before the defaults.
  std::string xml = "<Config " + configAttributes + " RefreshInterval=\"-1\">\n" +
                    "<VirtualHostGroup Name=\"hosts\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
                    "<UriGroup Name=\"uris\"><Uri Name=\"/*\"/></UriGroup>\n"
                    "<ServerCluster Name=\"group\" " + groupAttributes +
                    " LoadBalance=\"Round Robin\" RetryInterval=\"1\">\n";
  for (size_t i = 0; i < servers.size(); ++i)
    xml += "<Server Name=\"s" + std::to_string(i) + "\" " + servers[i].attributes +
           " ConnectTimeout=\"3\" ServerIOTimeout=\"5\"><Transport Hostname=\"127.0.0.1\" Port=\"" + std::to_string(servers[i].port) +
           "\" Protocol=\"http\" " + servers[i].transportAttributes + "/></Server>\n";
  xml += "</ServerCluster>\n<Route VirtualHostGroup=\"hosts\" UriGroup=\"uris\" ServerCluster=\"group\"/>\n" + extra +
         "</Config>\n";
  file_.write(xml);
  const QueltaStartArgs args{file_.path().c_str(), "IIS"};
  status_ = queltaInit(&args);
}

ForwardingConfig::~ForwardingConfig() { queltaSetCurrentConfig(nullptr); }
