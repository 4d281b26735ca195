// Files below the document root, for requests that the module leaves alone.
// Only GET and HEAD; the decoded path is normalised, ".." and NUL are refused,
// and the resolved file (links followed) must still lie below the root.
#pragma once

namespace qrvhost {

struct Exchange;

// Answers the request from the document root (or with 404 when there is
// none). 1, or 0 when the browser is gone.
int staticServe(Exchange* exchange);

}  // namespace qrvhost
