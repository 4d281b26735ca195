/*
 * Decides whether a request is for the status pages and, if so, builds the complete HTTP answer.
 * The checks run from target to client address, method and format, and the first that fails
 * settles the answer. Only a request that passes them all has a snapshot collected, formatted and
 * wrapped by message.
 */
#include "engine/status_answer.h"

#include "config/config.h"
#include "config/status_settings.h"
#include "engine/status.h"
#include "engine/status_format.h"

namespace {

enum class Form { kHtml, kJson, kPrometheus, kUnknown };

// The value of `format` in the query, the last one winning; HTML without one.
Form formOf(std::string_view query) {
  // Names and values are compared as they stand, with case and without percent-decoding.
  // "a=1&format=json" skips the first pair and gives kJson; "format=JSON" or a bare "format" gives
  // kUnknown, and so does "format=json&format=xml", since a later pair replaces the earlier
  // result.
  Form form = Form::kHtml;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) != "format") continue;
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    form = value == "html" ? Form::kHtml : value == "json" ? Form::kJson : value == "prometheus" ? Form::kPrometheus : Form::kUnknown;
  }
  return form;
}

// Content-Length counts the body even when head leaves it out, so HEAD reports the same length as
// GET; "GET or HEAD only\n" gives 17. extra goes in unchanged, so each header line in it must end
// with \r\n.
std::string message(int code, const char* reason, const char* type, const std::string& body, bool head,
                    const char* extra = "") {
  std::string m = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Type: " + type +
                  "\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n" + extra + "Connection: close\r\n\r\n";
  if (!head) m += body;
  return m;
}

}  // namespace

// Returns 0 with *out untouched when the URI is not a status page, and 1 when *out holds the
// answer, errors included.
int statusAnswer(const Config* config, const char* configFile, const StatusRequest& request, int64_t now,
                 StatusReply* out) {
  const StatusSettings* settings = configGetStatusSettings(config);
  const int target = statusSettingsTarget(settings, request.uri);
  if (target == kStatusPageNone || out == nullptr) return 0;
  *out = StatusReply{};
  // Comes before the method and format checks, so a client outside the list gets neither a 405 nor
  // a 400. Only the code is set; the message stays empty.
  if (!addressListContains(settings->clients, request.clientAddress)) {
    out->code = 404;
    return 1;
  }
  const bool head = request.method == "HEAD";
  if (!head && request.method != "GET") {
    out->code = 405;
    out->message = message(405, "Method Not Allowed", "text/plain; charset=utf-8", "GET or HEAD only\n", false,
                           "Allow: GET, HEAD\r\n");
    return 1;
  }
  // The metrics page ignores the query, so a wrong format there cannot lead to a 400.
  const Form form = target == kStatusPageMetrics ? Form::kPrometheus : formOf(request.query);
  if (form == Form::kUnknown) {
    out->code = 400;
    out->message = message(400, "Bad Request", "text/plain; charset=utf-8", "format is one of html, json, prometheus\n",
                           head);
    return 1;
  }
  StatusSnapshot snapshot;
  statusCollect(config, configFile, now, &snapshot);
  out->code = 200;
  switch (form) {
    case Form::kJson: out->message = message(200, "OK", kStatusJsonType, statusFormatJson(snapshot), head); break;
    case Form::kPrometheus:
      out->message = message(200, "OK", kStatusPrometheusType, statusFormatPrometheus(snapshot), head);
      break;
    // Stands for kHtml alone, as kUnknown has already returned above.
    default:
      // The page is its own: no script, font or image from anywhere (the empty
      // icon keeps the browser from asking for one).
      out->message = message(200, "OK", kStatusHtmlType, statusFormatHtml(snapshot), head,
                             "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; img-src data:\r\n");
  }
  return 1;
}
