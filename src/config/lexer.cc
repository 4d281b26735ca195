#include "config/lexer.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int kNoChar = -1;

// Classification is ASCII only, never the locale's: bytes above 127 are
// neither name characters nor separators and are skipped like other noise.
bool isAsciiAlnum(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isNameStart(int c) { return isAsciiAlnum(c) || c == ':'; }
bool isNameChar(int c) { return isAsciiAlnum(c) || c == ':' || c == '.' || c == '_'; }
bool isPunctuation(int c) {
  return c == '<' || c == '=' || c == '/' || c == '!' || c == '-' || c == '>' || c == '?';
}

// A 0xFF byte ends the input, inside quoted values too: the reader has always
// behaved so (the byte read as a char equals EOF), and existing files are
// read that way.
bool endsInput(int c) { return c == EOF || c == 0xFF; }

int nextChar(FileLexer* lexer) {
  if (lexer->pushedBack != kNoChar) {
    const int c = lexer->pushedBack;
    lexer->pushedBack = kNoChar;
    return c;
  }
  return std::getc(lexer->file);
}

char* tokenTooLong(FileLexer* lexer, char* buffer, int length) {
  buffer[length] = '\0';
  lexer->errorFlag = 1;
  std::free(lexer->errorText);
  lexer->errorText = strdup("token exceeded maximum token length");
  lexer->atEnd = 1;
  return nullptr;
}

}  // namespace

FileLexer* lexerCreate(FILE* file) {
  FileLexer* lexer = new (std::nothrow) FileLexer;
  if (lexer == nullptr) return nullptr;
  lexer->file = file;
  lexer->line = 1;
  lexer->errorFlag = 0;
  lexer->errorText = nullptr;
  lexer->pushedBack = kNoChar;
  lexer->atEnd = 0;
  return lexer;
}

char* lexerNextToken(FileLexer* lexer, char* buffer, int maximum) {
  if (lexer == nullptr || buffer == nullptr || maximum < 1 || lexer->atEnd) return nullptr;
  const int limit = maximum - 1;
  for (;;) {
    int c = nextChar(lexer);
    if (endsInput(c) || c == '\0') {
      lexer->atEnd = 1;
      return nullptr;
    }
    if (c == '\n') {
      ++lexer->line;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') continue;

    if (isPunctuation(c)) {
      if (limit < 1) return tokenTooLong(lexer, buffer, 0);
      buffer[0] = static_cast<char>(c);
      buffer[1] = '\0';
      return buffer;
    }

    if (c == '"') {
      int length = 0;
      for (;;) {
        c = nextChar(lexer);
        if (endsInput(c)) {
          lexer->atEnd = 1;
          return nullptr;
        }
        if (c == '"') break;
        if (c == '\n') ++lexer->line;
        if (length == limit) return tokenTooLong(lexer, buffer, length);
        buffer[length++] = static_cast<char>(c);
      }
      buffer[length] = '\0';
      return buffer;
    }

    if (isNameStart(c)) {
      int length = 0;
      while (isNameChar(c)) {
        if (length == limit) return tokenTooLong(lexer, buffer, length);
        buffer[length++] = static_cast<char>(c);
        c = nextChar(lexer);
      }
      buffer[length] = '\0';
      // The character that ended the name starts the next token; an end of
      // input right after a name still returns the name.
      if (endsInput(c) || c == '\0') {
        lexer->atEnd = 1;
      } else {
        lexer->pushedBack = c;
      }
      return buffer;
    }
    // Anything else between tokens ("&", ";", "#", "'", ...) is skipped.
  }
}

int lexerGetLine(FileLexer* lexer) { return lexer->line; }

void lexerDestroy(FileLexer* lexer) {
  if (lexer == nullptr) return;
  std::free(lexer->errorText);
  delete lexer;
}
