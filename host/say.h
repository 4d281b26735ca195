// qrvhost's own lines on standard error: a local timestamp, "qrvhost: " and
// the text, written at once. The readiness lines ("listening on ...") and the
// configuration check's report keep their own plain form.
#pragma once

#include <string>

void hostSay(const std::string& text);
