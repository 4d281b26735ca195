/*
 * Builds masked copies of text for the log. The cookie and URL functions copy names and separators
 * through and hand what follows an '=' to logMaskSession, which keeps only the clone part. Results
 * are new strings, so the views passed in need to last only for the call.
 */
#include "foundation/log_mask.h"

#include <algorithm>

namespace {

constexpr std::string_view kMask = "*****";

}  // namespace

std::string logMaskSession(std::string_view value) {
  std::string out(kMask);
  const size_t clones = value.find_first_of(":+");
  if (clones != std::string_view::npos) out.append(value.substr(clones));
  return out;
}

std::string logMaskCookies(std::string_view cookies) {
  std::string out;
  size_t pos = 0;
  // At pos == size the item is empty and adds nothing, so "a=1;" gives "a=*****;".
  while (pos <= cookies.size()) {
    const size_t end = std::min(cookies.find_first_of(";,", pos), cookies.size());
    const std::string_view item = cookies.substr(pos, end - pos);
    const size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
      const size_t lead = item.find_first_not_of(" \t");
      out.append(item.substr(0, lead == std::string_view::npos ? item.size() : lead));
      if (lead != std::string_view::npos) out.append(kMask);
    } else {
      out.append(item.substr(0, equals + 1));
      out.append(logMaskSession(item.substr(equals + 1)));
    }
    if (end == cookies.size()) break;
    out.push_back(cookies[end]);
    pos = end + 1;
  }
  return out;
}

std::string logMaskUrlSessions(std::string_view url, std::string_view identifier) {
  // An empty identifier would match at pos itself, and the loop could stay there for ever.
  if (identifier.empty()) return std::string(url);
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t hit = url.find(identifier, pos);
    if (hit == std::string_view::npos || hit + identifier.size() >= url.size() ||
        url[hit + identifier.size()] != '=') {
      if (hit == std::string_view::npos) break;
      // The identifier without '=' after it is ordinary text: copy it and search on behind it.
      out.append(url.substr(pos, hit + identifier.size() - pos));
      pos = hit + identifier.size();
      continue;
    }
    const size_t valueStart = hit + identifier.size() + 1;
    // For "/x;s=12?q" and "s" the value runs from 5 to 7, giving "/x;s=*****?q".
    const size_t valueEnd = std::min(url.find_first_of(";?/#", valueStart), url.size());
    out.append(url.substr(pos, valueStart - pos));
    out.append(logMaskSession(url.substr(valueStart, valueEnd - valueStart)));
    pos = valueEnd;
  }
  out.append(url.substr(pos));
  return out;
}
