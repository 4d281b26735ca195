// This machine's address as numeric text, for request-metrics correlators.
#pragma once

// The first address of this machine's host name that converts to numeric
// text, in a malloc'ed copy; null when none does (the reason is logged).
char* reqMetricsGetIP();
