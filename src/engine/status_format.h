// The three forms of a StatusSnapshot: a self-contained HTML page that
// reloads itself, JSON, and the Prometheus text exposition format (0.0.4).
// Every configured name is escaped for the form it goes into.
#pragma once

#include <string>
#include <string_view>

struct StatusSnapshot;

inline constexpr const char* kStatusHtmlType = "text/html; charset=utf-8";
inline constexpr const char* kStatusJsonType = "application/json";
inline constexpr const char* kStatusPrometheusType = "text/plain; version=0.0.4; charset=utf-8";

// Seconds between the HTML page's own reloads.
inline constexpr int kStatusRefreshSeconds = 5;

std::string statusFormatHtml(const StatusSnapshot& snapshot);
std::string statusFormatJson(const StatusSnapshot& snapshot);
std::string statusFormatPrometheus(const StatusSnapshot& snapshot);

// & < > " ' as character references.
std::string statusEscapeHtml(std::string_view text);
// A JSON string with its quotes; control characters as \u00XX.
std::string statusJsonString(std::string_view text);
// A Prometheus label value without its quotes: \ " and newline escaped.
std::string statusEscapeLabel(std::string_view text);
