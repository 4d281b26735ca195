// qrvhost --check: reads a configuration file with the engine's own parser,
// as the module would at start, without opening its log or serving.
#pragma once

// Prints the reading's ERROR and WARNING messages on standard error.
// Returns the exit status: 0 when the file loads, 1 when it does not.
int checkConfiguration(const char* path);
