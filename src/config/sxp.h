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
  int line;     // of the attribute's name in the file
};

struct SxpParser {
  char* fileName;  // owned copy, used in messages
  FILE* file;      // owned
  FileLexer* lexer;
  SxpStartElementHandler startHandler;
  SxpEndElementHandler endHandler;
  void* userData;  // passed to both handlers
  int elementLine;  // during a handler call: the line where the element's start tag names it
};

// Null when the file cannot be opened (logged) or memory runs out.
SxpParser* sxpCreate(const char* fileName);
int sxpSetStartElementHandler(SxpParser* parser, SxpStartElementHandler handler);
int sxpSetEndElementHandler(SxpParser* parser, SxpEndElementHandler handler);
int sxpSetUserData(SxpParser* parser, void* userData);
// True once the root element is closed; false after logging the first error.
int sxpParse(SxpParser* parser);
// Inside a start or end handler: the line of the element's name in its start
// tag, so that a message about the element can point at it; 0 outside them.
int sxpGetElementLine(const SxpParser* parser);
int sxpDestroy(SxpParser* parser);

const char* sxpAttributeGetName(SxpAttribute* attribute);
const char* sxpAttributeGetValue(SxpAttribute* attribute);
int sxpAttributeGetLine(const SxpAttribute* attribute);
