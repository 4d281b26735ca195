// SxpParser: the event-driven reader of the configuration file's tag subset.
// It calls a start handler per start tag (name and attributes) and an end
// handler per end tag. The parser owns its file, lexer and every name and
// attribute it hands out, which live only for the handler call; one thread
// uses a parser.
#pragma once

#include <cstdio>

#include "config/lexer.h"
#include "foundation/list.h"

// attributes is a List of SxpAttribute, the last attribute of the tag first,
// or null when the tag has none. A false result stops the parse.
using SxpStartElementHandler = int (*)(const char* name, List* attributes, void* userData);
using SxpEndElementHandler = int (*)(const char* name, void* userData);

struct SxpAttribute {
  char* name;   // owned
  char* value;  // owned, taken literally from the file
};

struct SxpParser {
  char* fileName;  // owned copy, used in messages
  FILE* file;      // owned
  FileLexer* lexer;
  SxpStartElementHandler startHandler;
  SxpEndElementHandler endHandler;
  void* userData;  // passed to both handlers
};

// Null when the file cannot be opened (logged) or memory runs out.
SxpParser* sxpCreate(const char* fileName);
int sxpSetStartElementHandler(SxpParser* parser, SxpStartElementHandler handler);
int sxpSetEndElementHandler(SxpParser* parser, SxpEndElementHandler handler);
int sxpSetUserData(SxpParser* parser, void* userData);
// True once the root element is closed; false after logging the first error.
int sxpParse(SxpParser* parser);
int sxpDestroy(SxpParser* parser);

const char* sxpAttributeGetName(SxpAttribute* attribute);
const char* sxpAttributeGetValue(SxpAttribute* attribute);
