// Session and cookie values as they may appear in the log: a session id is a
// credential, so only the clone ids after it (which name servers, not users)
// are kept. Used wherever a cookie, a session or a URL that carries one is
// logged, at every level.
#pragma once

#include <string>
#include <string_view>

// "*****" followed by the clone ids, from the first ':' or '+' on:
// "0000ABC:c1:c2" gives "*****:c1:c2"; a value without them gives "*****".
std::string logMaskSession(std::string_view value);

// Cookie text ("a=1; JSESSIONID=0000ABC:c1") with every value masked as above:
// "a=*****; JSESSIONID=*****:c1". An item without '=' is masked whole.
std::string logMaskCookies(std::string_view cookies);

// A URL whose `identifier=value` path parameters have their values masked:
// "/app/x;jsessionid=0000ABC:c1" gives "/app/x;jsessionid=*****:c1".
std::string logMaskUrlSessions(std::string_view url, std::string_view identifier);
