// The reason phrase of a status, for the hosts' own answers and for heads
// that come without one. Both hosts, qrvhost and qrvhost-win, use it.
#pragma once

const char* httpReasonPhrase(int status);
