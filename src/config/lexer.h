// FileLexer: splits the configuration file into the tokens of the XML reader
// (single punctuation characters, names, quoted values) and counts its lines.
// It reads from a stream that its caller owns and closes; one thread uses it.
#pragma once

#include <cstdio>

// Longest token; a token buffer holds one byte more for the terminator.
inline constexpr int kLexerMaxToken = 4095;

struct FileLexer {
  FILE* file;       // not owned
  int line;         // 1 at creation, +1 for every line feed consumed
  int errorFlag;    // set when a token was too long
  char* errorText;  // owned; set with errorFlag
  int pushedBack;   // character read ahead of the next token, or -1
  int atEnd;        // the input has ended; every later call returns null
};

FileLexer* lexerCreate(FILE* file);
// Reads the next token into buffer (maximum bytes, terminator included) and
// returns buffer, or null at the end of the input. A token that does not fit
// ends the input and sets the error flag.
char* lexerNextToken(FileLexer* lexer, char* buffer, int maximum);
int lexerGetLine(FileLexer* lexer);
void lexerDestroy(FileLexer* lexer);
