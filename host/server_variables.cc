// Server variables of one request, read by the filter and by the extension
// through the same buffer protocol: the value and its terminator must fit in
// *size bytes, else the call fails with ERROR_INSUFFICIENT_BUFFER and the size
// needed in *size.
#include <cstring>

#include "exchange.h"
#include "host_context.h"

namespace qrvhost {

namespace {

const Header* findHeader(const Exchange* exchange, const HttpName& name) {
  for (const Header& header : exchange->request.headers) {
    if (name.matches(header.name)) return &header;
  }
  return nullptr;
}

// Room for SERVER_PROTOCOL ("HTTP/1.1").
struct Scratch {
  char text[32];
};

// Digits written backwards from the end: a formatted print costs more than
// the whole lookup.
char* digitsBefore(char* end, unsigned value) {
  do {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return end;
}

enum class Variable {
  kUnknown, kServerName, kServerPort, kServerPortSecure, kHttps, kServerProtocol, kServerSoftware, kRequestMethod,
  kRemoteAddr, kRemotePort, kLocalAddr, kNobody, kUrl, kQueryString, kContentLength, kContentType, kAllRaw, kAllHttp,
};

// The module asks for a dozen variables a request: told apart by length
// first, each is one comparison or a few rather than a walk down the list.
Variable variableOf(std::string_view name) {
  switch (name.size()) {
    case 3:
      return name == "URL" ? Variable::kUrl : Variable::kUnknown;
    case 5:
      return name == "HTTPS" ? Variable::kHttps : Variable::kUnknown;
    case 7:
      return name == "ALL_RAW" ? Variable::kAllRaw : Variable::kUnknown;
    case 8:
      return name == "ALL_HTTP" ? Variable::kAllHttp : Variable::kUnknown;
    case 9:
      if (name == "AUTH_TYPE") return Variable::kNobody;
      return name == "PATH_INFO" ? Variable::kUrl : Variable::kUnknown;
    case 10:
      if (name == "LOCAL_ADDR") return Variable::kLocalAddr;
      return name == "LOGON_USER" ? Variable::kNobody : Variable::kUnknown;
    case 11:
      if (name == "SERVER_NAME") return Variable::kServerName;
      if (name == "SERVER_PORT") return Variable::kServerPort;
      // REMOTE_HOST is the address: no reverse lookup, names can be forged.
      if (name == "REMOTE_ADDR" || name == "REMOTE_HOST") return Variable::kRemoteAddr;
      if (name == "REMOTE_PORT") return Variable::kRemotePort;
      return name == "REMOTE_USER" ? Variable::kNobody : Variable::kUnknown;
    case 12:
      if (name == "QUERY_STRING") return Variable::kQueryString;
      return name == "CONTENT_TYPE" ? Variable::kContentType : Variable::kUnknown;
    case 14:
      if (name == "REQUEST_METHOD") return Variable::kRequestMethod;
      return name == "CONTENT_LENGTH" ? Variable::kContentLength : Variable::kUnknown;
    case 15:
      if (name == "SERVER_PROTOCOL") return Variable::kServerProtocol;
      return name == "SERVER_SOFTWARE" ? Variable::kServerSoftware : Variable::kUnknown;
    case 18:
      return name == "SERVER_PORT_SECURE" ? Variable::kServerPortSecure : Variable::kUnknown;
    default:
      return Variable::kUnknown;
  }
}

// The value of a variable: a view into the request or the connection, into
// scratch, or into built for the few that are made up of many pieces. A
// variable asked for many times a request is found without building a text.
bool lookup(const Exchange* exchange, std::string_view name, std::string_view* value, Scratch* scratch,
            std::string* built) {
  const Connection* connection = exchange->connection;
  const HttpRequest& request = exchange->request;
  if (name.size() > 5 && name.substr(0, 5) == "HTTP_") {
    // Every header that maps to this name, its values joined with ",".
    std::string_view wanted = name.substr(5);
    int found = 0;
    for (const Header& header : request.headers) {
      if (!httpVariableNameIs(header.name, wanted)) continue;
      if (++found == 1) {
        *value = header.value;
        continue;
      }
      if (found == 2) built->assign(*value);
      built->push_back(',');
      built->append(header.value);
      *value = *built;
    }
    return found > 0;
  }
  switch (variableOf(name)) {
    case Variable::kServerName:
      *value = exchangeServerName(exchange);
      return true;
    case Variable::kServerPort:
      *value = connection->localPortText;
      return true;
    case Variable::kServerPortSecure:
      *value = connection->tls != nullptr ? "1" : "0";
      return true;
    case Variable::kHttps:
      *value = connection->tls != nullptr ? "on" : "off";
      return true;
    case Variable::kServerProtocol: {
      char* end = scratch->text + sizeof scratch->text;
      char* start = digitsBefore(end, request.minor);
      *--start = '.';
      start = digitsBefore(start, request.major);
      start -= 5;
      std::memcpy(start, "HTTP/", 5);
      *value = std::string_view(start, static_cast<size_t>(end - start));
      return true;
    }
    case Variable::kServerSoftware:
      *value = exchange->host->options.serverSoftware;
      return true;
    case Variable::kRequestMethod:
      *value = request.method;
      return true;
    case Variable::kRemoteAddr:
      *value = connection->peerAddress;
      return true;
    case Variable::kRemotePort:
      *value = connection->peerPortText;
      return true;
    case Variable::kLocalAddr:
      *value = connection->localAddress;
      return true;
    case Variable::kNobody:
      *value = std::string_view();  // this server authenticates nobody
      return true;
    case Variable::kUrl:
      *value = httpUrlPath(exchange->url);
      return true;
    case Variable::kQueryString:
      *value = httpUrlQuery(exchange->url);
      return true;
    case Variable::kContentLength: {
      const Header* header = findHeader(exchange, "content-length");
      *value = header != nullptr ? std::string_view(header->value) : std::string_view("0");
      return true;
    }
    case Variable::kContentType: {
      const Header* header = findHeader(exchange, "content-type");
      *value = header != nullptr ? std::string_view(header->value) : std::string_view();
      return true;
    }
    case Variable::kAllRaw:
      for (const Header& header : request.headers) {
        built->append(header.name);
        built->append(": ");
        built->append(header.value);
        built->append("\r\n");
      }
      *value = *built;
      return true;
    case Variable::kAllHttp:
      for (const Header& header : request.headers) {
        built->append("HTTP_");
        built->append(httpVariableName(header.name));
        built->push_back(':');
        built->append(header.value);
        built->push_back('\n');
      }
      *value = *built;
      return true;
    case Variable::kUnknown:
      break;
  }
  return false;
}

}  // namespace

std::string_view exchangeServerName(const Exchange* exchange) {
  const Header* host = findHeader(exchange, "host");
  if (host == nullptr || host->value.empty()) return exchange->connection->localAddress;
  std::string_view value = host->value;
  if (value.front() == '[') {
    size_t close = value.find(']');
    return value.substr(0, close == std::string_view::npos ? value.size() : close + 1);
  }
  return value.substr(0, value.find(':'));
}

BOOL exchangeCopyOut(std::string_view value, void* buffer, DWORD* size) {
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
  if (!value.empty()) std::memcpy(buffer, value.data(), value.size());
  static_cast<char*>(buffer)[value.size()] = '\0';
  *size = needed;
  return TRUE;
}

BOOL exchangeServerVariable(Exchange* exchange, const char* name, void* buffer, DWORD* size) {
  if (name == nullptr || size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string_view value;
  Scratch scratch;
  std::string built;
  if (!lookup(exchange, name, &value, &scratch, &built)) {
    SetLastError(ERROR_INVALID_INDEX);
    return FALSE;
  }
  return exchangeCopyOut(value, buffer, size);
}

}  // namespace qrvhost
