// Server variables of one request, read by the filter and by the extension
// through the same buffer protocol: the value and its terminator must fit in
// *size bytes, else the call fails with ERROR_INSUFFICIENT_BUFFER and the size
// needed in *size.
#include <cstring>

#include "exchange.h"
#include "host_context.h"

namespace qrvhost {

namespace {

std::string_view urlPath(const std::string& url) {
  size_t q = url.find('?');
  return std::string_view(url).substr(0, q);
}

std::string urlQuery(const std::string& url) {
  size_t q = url.find('?');
  return q == std::string::npos ? std::string() : url.substr(q + 1);
}

const Header* findHeader(const Exchange* exchange, std::string_view name) {
  for (const Header& header : exchange->request.headers) {
    if (httpEqualsNoCase(header.name, name)) return &header;
  }
  return nullptr;
}

// SERVER_NAME: the host the browser addressed, else this end's address.
std::string serverName(const Exchange* exchange) {
  const Header* host = findHeader(exchange, "host");
  if (host == nullptr || host->value.empty()) return exchange->connection->localAddress;
  std::string_view value = host->value;
  if (value.front() == '[') {
    size_t close = value.find(']');
    return std::string(value.substr(0, close == std::string_view::npos ? value.size() : close + 1));
  }
  return std::string(value.substr(0, value.find(':')));
}

bool lookup(const Exchange* exchange, std::string_view name, std::string* value) {
  const Connection* connection = exchange->connection;
  const HttpRequest& request = exchange->request;
  if (name == "SERVER_NAME") {
    *value = serverName(exchange);
  } else if (name == "SERVER_PORT") {
    *value = std::to_string(connection->localPort);
  } else if (name == "SERVER_PORT_SECURE") {
    *value = connection->tls != nullptr ? "1" : "0";
  } else if (name == "HTTPS") {
    *value = connection->tls != nullptr ? "on" : "off";
  } else if (name == "SERVER_PROTOCOL") {
    *value = "HTTP/" + std::to_string(request.major) + "." + std::to_string(request.minor);
  } else if (name == "SERVER_SOFTWARE") {
    *value = exchange->host->options.serverSoftware;
  } else if (name == "REQUEST_METHOD") {
    *value = request.method;
  } else if (name == "REMOTE_ADDR" || name == "REMOTE_HOST") {
    *value = connection->peerAddress;  // no reverse lookup: names can be forged
  } else if (name == "REMOTE_PORT") {
    *value = std::to_string(connection->peerPort);
  } else if (name == "LOCAL_ADDR") {
    *value = connection->localAddress;
  } else if (name == "REMOTE_USER" || name == "AUTH_TYPE" || name == "LOGON_USER") {
    value->clear();  // this server authenticates nobody
  } else if (name == "URL" || name == "PATH_INFO") {
    *value = std::string(urlPath(exchange->url));
  } else if (name == "QUERY_STRING") {
    *value = urlQuery(exchange->url);
  } else if (name == "CONTENT_LENGTH") {
    const Header* header = findHeader(exchange, "content-length");
    *value = header != nullptr ? header->value : "0";
  } else if (name == "CONTENT_TYPE") {
    const Header* header = findHeader(exchange, "content-type");
    *value = header != nullptr ? header->value : "";
  } else if (name == "ALL_RAW") {
    value->clear();
    for (const Header& header : request.headers) *value += header.name + ": " + header.value + "\r\n";
  } else if (name == "ALL_HTTP") {
    value->clear();
    for (const Header& header : request.headers) {
      *value += "HTTP_" + httpVariableName(header.name) + ":" + header.value + "\n";
    }
  } else if (name.size() > 5 && name.substr(0, 5) == "HTTP_") {
    // Every header that maps to this name, its values joined with ",".
    std::string_view wanted = name.substr(5);
    bool found = false;
    value->clear();
    for (const Header& header : request.headers) {
      if (!httpVariableNameIs(header.name, wanted)) continue;
      if (found) value->push_back(',');
      value->append(header.value);
      found = true;
    }
    return found;
  } else {
    return false;
  }
  return true;
}

}  // namespace

BOOL exchangeCopyOut(const std::string& value, void* buffer, DWORD* size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (value.size() + 1 > 0xFFFFFFFFull) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD needed = static_cast<DWORD>(value.size() + 1);
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, value.data(), value.size());
  static_cast<char*>(buffer)[value.size()] = '\0';
  *size = needed;
  return TRUE;
}

BOOL exchangeServerVariable(Exchange* exchange, const char* name, void* buffer, DWORD* size) {
  if (name == nullptr || size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string value;
  if (!lookup(exchange, name, &value)) {
    SetLastError(ERROR_INVALID_INDEX);
    return FALSE;
  }
  return exchangeCopyOut(value, buffer, size);
}

}  // namespace qrvhost
