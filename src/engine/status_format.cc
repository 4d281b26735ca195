/*
 * Turns a StatusSnapshot into the text of the status page in one of three forms. Each formatter
 * walks the groups and the servers in them and appends to one string; nothing here changes the
 * snapshot or keeps state between calls. Text from the snapshot passes through the escaper of its
 * form, while numbers and fixed markup go in as they are. HTML and JSON keep every group and
 * server in snapshot order, whereas the Prometheus form drops repeated names first. An unset retry
 * time is a dash in HTML, null in JSON and the plain number in Prometheus.
 */
#include "engine/status_format.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>
#include <utility>
#include <vector>

#include "engine/status.h"
#include "platform/process.h"

namespace {

// "2024-05-01 12:00:00 UTC", or "-" for 0.
std::string utc(int64_t seconds) {
  // Zero and negative values both count as unset, so no date in 1970 appears for them. 1714564800
  // gives 2024-05-01 12:00:00 UTC.
  if (seconds <= 0) return "-";
  const time_t t = static_cast<time_t>(seconds);
  tm parts{};
  if (!osUtcTime(t, &parts)) return "-";
  // With a four-digit year the text takes 23 characters and the final zero, 24 of the 40 bytes.
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// Seconds since 1970 as a bare number; null for zero or less, so that a reader need not know that
// 0 means unset.
std::string jsonTime(int64_t seconds) { return seconds > 0 ? std::to_string(seconds) : "null"; }

const char* jsonBool(bool b) { return b ? "true" : "false"; }

// The overload decides the look as well: text is escaped and left-aligned, a number gets class n,
// which kStyle aligns right.
std::string cell(std::string_view text) { return "<td>" + statusEscapeHtml(text) + "</td>"; }
std::string cell(int64_t n) { return "<td class=\"n\">" + std::to_string(n) + "</td>"; }

// The row classes down, retry and w0 are the ones statusFormatHtml picks from a server's state, so
// the names must change together. Its fourth class, up, has no rule and keeps the plain
// background.
constexpr const char kStyle[] =
    "body{font:14px sans-serif;margin:1.5em;color:#222}"
    "table{border-collapse:collapse;margin-bottom:1.5em}"
    "th,td{border:1px solid #ccc;padding:3px 8px;text-align:left}"
    "th{background:#eee}td.n{text-align:right}"
    "tr.down td{background:#fdd}tr.retry td{background:#ffd}tr.w0 td{background:#eef}"
    "h2{font-size:1.1em;margin:1em 0 .4em}.meta{color:#555}";

}  // namespace

// One pass over the input, so the & of a reference just written is not escaped again: <& becomes
// &lt;&amp;. Bytes of multi-byte UTF-8 characters match no case and pass unchanged.
std::string statusEscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string statusJsonString(std::string_view text) {
  std::string out = "\"";
  // Unsigned, because with a signed char the bytes from 0x80 up would be negative, fall under the
  // test for control characters and break UTF-8 text.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string statusEscapeLabel(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string statusFormatHtml(const StatusSnapshot& snapshot) {
  std::string o =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"" + std::to_string(kStatusRefreshSeconds) + "\">"
      "<link rel=\"icon\" href=\"data:,\"><title>Quelta status</title><style>" + kStyle + "</style></head><body>\n<h1>Quelta status</h1>\n";
  o += "<p class=\"meta\" id=\"config\">Configuration <b>" + statusEscapeHtml(snapshot.configFile) + "</b>, generation " +
       std::to_string(snapshot.generation) + ", loaded " + utc(snapshot.loadTime) + "; now " + utc(snapshot.now) +
       ".</p>\n";
  for (const StatusGroup& g : snapshot.groups) {
    o += "<h2>Server group " + statusEscapeHtml(g.name) + "</h2>\n<p class=\"meta\">" + statusEscapeHtml(g.loadBalance) +
         ", retry interval " + std::to_string(g.retryInterval) + " s</p>\n";
    // The name stands inside a quoted attribute here, which is why statusEscapeHtml covers quotes
    // and not just the angle brackets.
    o += "<table class=\"group\" data-group=\"" + statusEscapeHtml(g.name) +
         "\"><tr><th>server</th><th>clone id</th><th>role</th><th>transports</th><th>status</th>"
         "<th>down since</th><th>retry at</th><th>weight (configured)</th><th>weight (current)</th>"
         "<th>in use</th><th>idle</th><th>limit</th><th>requests</th><th>failures</th><th>retries</th>"
         "<th>affinity</th><th>bytes</th></tr>\n";
    for (const StatusServer& s : g.servers) {
      // The comparison is with the exact state texts of the snapshot. A state not listed here
      // falls through to up and is shown without colour, so a new state needs its own branch to
      // stand out.
      const char* rowClass = s.state == "down" || s.state == "retrying" ? "down"
                             : s.state == "retry due"                   ? "retry"
                             : s.state == "weight 0"                    ? "w0"
                                                                        : "up";
      // Joined with a space before all but the first, and escaped once as a whole by cell.
      std::string transports;
      for (const std::string& t : s.transports) transports += (transports.empty() ? "" : " ") + t;
      // The cells must keep the order of the header row above, 17 of each. A limit of zero or less
      // is written as the word none.
      o += std::string("<tr class=\"") + rowClass + "\" data-server=\"" + statusEscapeHtml(s.name) + "\">" +
           cell(s.name) + cell(s.cloneId) + cell(s.role) + cell(transports) + cell(s.state) +
           cell(utc(s.markedDownSince)) + cell(utc(s.retryAt)) + cell(s.configuredWeight) + cell(s.currentWeight) +
           cell(s.inUse) + cell(s.idle) + (s.limit > 0 ? cell(s.limit) : cell("none")) + cell(s.requests) +
           cell(s.failures) + cell(s.retries) + cell(s.affinityRequests) + cell(s.responseBytes) + "</tr>\n";
    }
    o += "</table>\n";
  }
  o += "</body></html>\n";
  return o;
}

std::string statusFormatJson(const StatusSnapshot& snapshot) {
  // Times are numbers here, not the formatted dates of the HTML page. The time of the snapshot
  // itself is written even when it is 0, while loadTime then becomes null.
  std::string o = "{\"config\":{\"file\":" + statusJsonString(snapshot.configFile) +
                  ",\"loadTime\":" + jsonTime(snapshot.loadTime) + ",\"generation\":" +
                  std::to_string(snapshot.generation) + "},\"now\":" + std::to_string(snapshot.now) + ",\"groups\":[";
  // The index is there for the comma, which goes before every element but the first; an empty list
  // gives a valid [].
  for (size_t i = 0; i < snapshot.groups.size(); ++i) {
    const StatusGroup& g = snapshot.groups[i];
    o += std::string(i > 0 ? "," : "") + "{\"name\":" + statusJsonString(g.name) +
         ",\"loadBalance\":" + statusJsonString(g.loadBalance) + ",\"retryInterval\":" + std::to_string(g.retryInterval) +
         ",\"servers\":[";
    for (size_t j = 0; j < g.servers.size(); ++j) {
      const StatusServer& s = g.servers[j];
      std::string transports;
      // Unlike in the HTML form, each transport is quoted and escaped before joining, so the
      // joined text goes between the brackets as it is.
      for (const std::string& t : s.transports) transports += (transports.empty() ? "" : ",") + statusJsonString(t);
      o += std::string(j > 0 ? "," : "") + "{\"name\":" + statusJsonString(s.name) +
           ",\"cloneId\":" + statusJsonString(s.cloneId) + ",\"role\":" + statusJsonString(s.role) +
           ",\"transports\":[" + transports + "],\"status\":" + statusJsonString(s.state) + ",\"up\":" + jsonBool(s.up) +
           ",\"markedDownSince\":" + jsonTime(s.markedDownSince) + ",\"retryAt\":" + jsonTime(s.retryAt) +
           ",\"configuredWeight\":" + std::to_string(s.configuredWeight) +
           ",\"currentWeight\":" + std::to_string(s.currentWeight) + ",\"connectionsInUse\":" + std::to_string(s.inUse) +
           ",\"connectionsIdle\":" + std::to_string(s.idle) +
           ",\"connectionLimit\":" + (s.limit > 0 ? std::to_string(s.limit) : "null") +
           ",\"requests\":" + std::to_string(s.requests) + ",\"failures\":" + std::to_string(s.failures) +
           ",\"retries\":" + std::to_string(s.retries) + ",\"affinityRequests\":" + std::to_string(s.affinityRequests) +
           ",\"responseBytes\":" + std::to_string(s.responseBytes) + "}";
    }
    o += "]}";
  }
  o += "]}\n";
  return o;
}

namespace {

// One row of the metrics table. The value is read through a plain function pointer, so the lambdas
// that fill it cannot capture anything.
struct ServerMetric {
  const char* name;
  const char* type;
  const char* help;
  int64_t (*value)(const StatusServer&);
};

// A metric is added by adding a row; statusFormatPrometheus loops over whatever is here. The help
// texts are written without escaping, so they must not contain a newline or a backslash.
const ServerMetric kServerMetrics[] = {
    {"quelta_server_up", "gauge", "1 while the server is marked up, 0 while it is marked down",
     [](const StatusServer& s) -> int64_t { return s.up ? 1 : 0; }},
    {"quelta_server_marked_down_timestamp_seconds", "gauge", "When the server was marked down; 0 while it is up",
     [](const StatusServer& s) -> int64_t { return s.markedDownSince; }},
    {"quelta_server_retry_timestamp_seconds", "gauge", "When a marked-down server may be tried again; 0 while it is up",
     [](const StatusServer& s) -> int64_t { return s.retryAt; }},
    {"quelta_server_weight", "gauge", "Configured load-balancing weight",
     [](const StatusServer& s) -> int64_t { return s.configuredWeight; }},
    {"quelta_server_current_weight", "gauge", "Weight left until the weights are refilled",
     [](const StatusServer& s) -> int64_t { return s.currentWeight; }},
    {"quelta_server_connections_in_use", "gauge", "Requests under way on the server",
     [](const StatusServer& s) -> int64_t { return s.inUse; }},
    {"quelta_server_connections_idle", "gauge", "Idle keep-alive connections in the pool",
     [](const StatusServer& s) -> int64_t { return s.idle; }},
    {"quelta_server_connections_limit", "gauge", "MaxConnections of the server; 0 for no limit",
     [](const StatusServer& s) -> int64_t { return s.limit; }},
    {"quelta_server_requests_total", "counter", "Requests sent to the server",
     [](const StatusServer& s) -> int64_t { return s.requests; }},
    {"quelta_server_failures_total", "counter", "Requests that failed on the server",
     [](const StatusServer& s) -> int64_t { return s.failures; }},
    {"quelta_server_retries_total", "counter", "Attempts sent to the server after another server failed the request",
     [](const StatusServer& s) -> int64_t { return s.retries; }},
    {"quelta_server_affinity_requests_total", "counter", "Requests sent to the server by session affinity",
     [](const StatusServer& s) -> int64_t { return s.affinityRequests; }},
    {"quelta_server_response_bytes_total", "counter", "Bytes of answer bodies read from the server",
     [](const StatusServer& s) -> int64_t { return s.responseBytes; }},
};

// Must be called once per metric name and before its samples, as the text format wants HELP and
// TYPE ahead of them.
void family(std::string* o, const char* name, const char* type, const char* help) {
  *o += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

std::string statusFormatPrometheus(const StatusSnapshot& snapshot) {
  std::string o;
  family(&o, "quelta_config_info", "gauge", "The configuration in force; always 1");
  o += "quelta_config_info{file=\"" + statusEscapeLabel(snapshot.configFile) + "\"} 1\n";
  family(&o, "quelta_config_generation", "gauge", "Configurations installed since the start, this one included");
  o += "quelta_config_generation " + std::to_string(snapshot.generation) + "\n";
  family(&o, "quelta_config_load_timestamp_seconds", "gauge", "When the configuration in force was installed");
  o += "quelta_config_load_timestamp_seconds " + std::to_string(snapshot.loadTime) + "\n";
  family(&o, "quelta_group_retry_interval_seconds", "gauge", "RetryInterval of the server group");
  // Walking backwards with insert().second keeps the last definition of each name. Groups A (60),
  // B (30), A (10) give the samples A 10 and B 30, in that order.
  std::set<std::string_view> groupsSeen;
  for (auto g = snapshot.groups.rbegin(); g != snapshot.groups.rend(); ++g)
    if (groupsSeen.insert(g->name).second)
      o += "quelta_group_retry_interval_seconds{group=\"" + statusEscapeLabel(g->name) + "\"} " +
           std::to_string(g->retryInterval) + "\n";
  // A series must be unique in a scrape; of two servers that share their
  // group's and their own name, the one defined later is the one in use.
  std::vector<std::pair<std::string, const StatusServer*>> series;
  // Keyed by group and server together, so one server name in two groups gives two series. The
  // views and the server pointers refer to the snapshot, which must stay unchanged until the loops
  // below are done.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (auto g = snapshot.groups.rbegin(); g != snapshot.groups.rend(); ++g)
    for (auto s = g->servers.rbegin(); s != g->servers.rend(); ++s)
      if (seen.insert({g->name, s->name}).second)
        series.emplace_back("{group=\"" + statusEscapeLabel(g->name) + "\",server=\"" + statusEscapeLabel(s->name) + "\"} ",
                            &*s);
  // The backward walk collected the series last to first; this restores the order of the snapshot.
  std::reverse(series.begin(), series.end());
  // Metrics outside, servers inside, because all samples of one metric must stand together under
  // its header. Each label text is built once, ends in a space and is reused: two servers give 13
  // times 2, or 26 lines.
  for (const ServerMetric& m : kServerMetrics) {
    family(&o, m.name, m.type, m.help);
    for (const auto& [labels, server] : series) o += m.name + labels + std::to_string(m.value(*server)) + "\n";
  }
  return o;
}
