/*
 * Turns a tag-based configuration file into handler calls, one lexer token at a time. sxpCreate
 * opens the file and its lexer, the setters attach the handlers and their user data, and sxpParse
 * runs a state machine over the tokens. The states share an OpenElements, which holds the names
 * and lines of the open elements and the attributes of the tag being read. startElement and
 * endElement call the handlers and set elementLine around each call. Handlers have to be set
 * before sxpParse, because an unset one is skipped without a message.
 */
#include "config/sxp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/log.h"

namespace {

// Tag names and punctuation compare without regard to ASCII case.
bool sameToken(const char* a, const char* b) {
  // A shorter string differs at its terminator, so the loop returns there and never reads past the
  // end of either one. Folding only A to Z by hand keeps the result independent of the locale.
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a);
    unsigned char y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

// Serves both as the destroy function of the attributes list and as the cleanup in addAttribute
// when the value could not be copied, so value may be null here; free accepts that.
void freeAttribute(void* data) {
  SxpAttribute* attribute = static_cast<SxpAttribute*>(data);
  std::free(attribute->name);
  std::free(attribute->value);
  delete attribute;
}

void freeName(void* data) { std::free(data); }

// Each state names what the next token is expected to be. The tokens <, a, b, =, 1, /, > pass
// through ExpectTag, TagStart, Attributes, Equals, Value, Attributes and EndTag, then lead back to
// ExpectTag.
enum class State {
  ExpectTag,
  TagStart,
  Attributes,
  Equals,
  Value,
  EndTag,
  AfterEndName,
  CommentFirstDash,
  CommentSecondDash,
  CommentBody,
  CommentEnd,
  Instruction,
  InstructionQuestion,
};

// What one parse holds: the innermost open element, the names of the
// enclosing ones (a List used as a stack, so depth costs neither recursion
// nor copying), the line of each open element's start tag, and the tag's
// attributes so far. Freed however the parse ends.
struct OpenElements {
  char* current = nullptr;
  List* enclosing = nullptr;
  std::vector<int> lines;  // of current and the enclosing ones, innermost last
  List* attributes = nullptr;
  // Owned here only between the name token and its value token; addAttribute then hands it to the
  // SxpAttribute. A parse that fails in between leaves it to the destructor.
  char* attributeName = nullptr;
  int attributeLine = 0;

  ~OpenElements() {
    std::free(current);
    listDestroy(enclosing);
    listDestroy(attributes);
    std::free(attributeName);
  }

  // The parent becomes the current element; null when none is left.
  void close() {
    std::free(current);
    current = static_cast<char*>(listRemoveHead(enclosing));
    if (!lines.empty()) lines.pop_back();
  }

  // Makes the copy before touching the stack, so that running out of memory leaves current and
  // enclosing as they were. The former current element moves to the head of enclosing, where close
  // finds it again as the parent; the root has no parent to push.
  bool open(const char* name, int line) {
    char* copy = strdup(name);
    if (copy == nullptr) return false;
    if (current != nullptr && !listAdd(enclosing, current)) {
      std::free(copy);
      return false;
    }
    current = copy;
    lines.push_back(line);
    return true;
  }

  int currentLine() const { return lines.empty() ? 0 : lines.back(); }

  // Pairs the pending attributeName with a copy of value. The list is made at a tag's first
  // attribute, which is why a handler sees null for a tag without any.
  bool addAttribute(const char* value) {
    if (attributes == nullptr) {
      attributes = listCreate();
      if (attributes == nullptr) return false;
      listSetDestroyFunc(attributes, freeAttribute);
    }
    SxpAttribute* attribute = new (std::nothrow) SxpAttribute{attributeName, strdup(value), attributeLine};
    if (attribute == nullptr) return false;
    // The new attribute owns the name from here on. Without this reset a failure below would free
    // it in freeAttribute and again in the destructor.
    attributeName = nullptr;
    if (attribute->value == nullptr || !listAdd(attributes, attribute)) {
      freeAttribute(attribute);
      return false;
    }
    return true;
  }
};

// Runs once the whole start tag has been read, since the handler receives all attributes together.
// The list is destroyed whatever the handler returns, so the next tag starts with none and a
// handler must copy what it wants to keep.
int startElement(SxpParser* parser, OpenElements& elements) {
  int ok = 1;
  parser->elementLine = elements.currentLine();
  if (parser->startHandler != nullptr) ok = parser->startHandler(elements.current, elements.attributes, parser->userData);
  parser->elementLine = 0;
  listDestroy(elements.attributes);
  elements.attributes = nullptr;
  return ok;
}

// Leaves the element open: sxpParse calls close only after success, so its error message can still
// name elements.current. The line reported is that of the start tag, not of the end tag being
// read.
int endElement(SxpParser* parser, OpenElements& elements) {
  parser->elementLine = elements.currentLine();
  const int ok = parser->endHandler == nullptr || parser->endHandler(elements.current, parser->userData);
  parser->elementLine = 0;
  return ok;
}

}  // namespace

SxpParser* sxpCreate(const char* fileName) {
  if (fileName == nullptr) return nullptr;
  // Value-initialization sets every pointer to null, which lets sxpDestroy tell what was acquired
  // when a later step fails.
  SxpParser* parser = new (std::nothrow) SxpParser{};
  if (parser == nullptr) return nullptr;
  parser->fileName = strdup(fileName);
  if (parser->fileName == nullptr) {
    sxpDestroy(parser);
    return nullptr;
  }
  parser->file = std::fopen(fileName, "r");  // text mode is the only mode here
  if (parser->file == nullptr) {
    // Saved before logging, because the log call may itself change errno.
    const int err = errno;
    QX_LOG(ERROR, "lib_sxp: sxpCreate: Can't open '%s', OS Err: %d", fileName, err);
    sxpDestroy(parser);
    return nullptr;
  }
  parser->lexer = lexerCreate(parser->file);
  if (parser->lexer == nullptr) {
    sxpDestroy(parser);
    return nullptr;
  }
  return parser;
}

int sxpSetStartElementHandler(SxpParser* parser, SxpStartElementHandler handler) {
  parser->startHandler = handler;
  return 1;
}

int sxpSetEndElementHandler(SxpParser* parser, SxpEndElementHandler handler) {
  parser->endHandler = handler;
  return 1;
}

int sxpSetUserData(SxpParser* parser, void* userData) {
  parser->userData = userData;
  return 1;
}

int sxpParse(SxpParser* parser) {
  if (parser == nullptr) return 0;
  FileLexer* lexer = parser->lexer;
  const char* file = parser->fileName;
  OpenElements elements;
  elements.enclosing = listCreate();
  if (elements.enclosing == nullptr) {
    QX_LOG(ERROR, "lib_sxp: sxpParse: Out of memory. line %d of %s", lexerGetLine(lexer), file);
    return 0;
  }
  listSetDestroyFunc(elements.enclosing, freeName);

  // One buffer serves every token, so names and values that must outlive a step are copied out of
  // it.
  char token[kLexerMaxToken + 1];
  State state = State::ExpectTag;
  int dashes = 0;
  for (;;) {
    // Once the root's end-tag name is read the parse is done: its ">" and
    // whatever follows in the file are never looked at.
    if (state == State::AfterEndName && elements.current == nullptr) return 1;
    if (lexerNextToken(lexer, token, kLexerMaxToken + 1) == nullptr) {
      QX_LOG(ERROR, "lib_sxp: sxpParse: File Lexer returned NULL. line %d of %s", lexerGetLine(lexer), file);
      return 0;
    }

    switch (state) {
      case State::ExpectTag:
        // Text between tags is refused here: inside an element, only another tag, a comment or an
        // instruction may follow.
        if (!sameToken(token, "<")) {
          QX_LOG(ERROR, "lib_sxp: sxpParse: Expected '<' token; got '%s'. line %d of %s", token, lexerGetLine(lexer),
                 file);
          return 0;
        }
        state = State::TagStart;
        break;

      case State::TagStart:
        // The token after "<" picks the construct. Comments and instructions return to ExpectTag
        // without touching elements, so they may stand before the root as well as between nested
        // tags.
        if (sameToken(token, "!")) {
          state = State::CommentFirstDash;
        } else if (sameToken(token, "?")) {
          state = State::Instruction;
        } else if (sameToken(token, "/")) {
          state = State::EndTag;
        } else {
          if (!elements.open(token, lexerGetLine(lexer))) {
            QX_LOG(ERROR, "lib_sxp: sxpParse: Out of memory. line %d of %s", lexerGetLine(lexer), file);
            return 0;
          }
          state = State::Attributes;
        }
        break;

      case State::Attributes:
        // The start handler runs on either token, before the end tag of a "/>" is handled, so an
        // empty element still gets a start call followed by an end call.
        if (sameToken(token, "/") || sameToken(token, ">")) {
          if (!startElement(parser, elements)) {
            QX_LOG(ERROR, "lib_sxp: sxpParse: Start element returned FALSE for %s. line %d of %s", elements.current,
                   lexerGetLine(lexer), file);
            return 0;
          }
          // "/" goes on as an end tag, so "/>" closes the element at once.
          state = token[0] == '/' ? State::EndTag : State::ExpectTag;
        } else {
          elements.attributeName = strdup(token);
          // Taken now, since the value may stand on a later line than the name.
          elements.attributeLine = lexerGetLine(lexer);
          if (elements.attributeName == nullptr) {
            QX_LOG(ERROR, "lib_sxp: sxpParse: Out of memory. line %d of %s", lexerGetLine(lexer), file);
            return 0;
          }
          state = State::Equals;
        }
        break;

      case State::Equals:
        if (!sameToken(token, "=")) {
          QX_LOG(ERROR, "lib_sxp: sxpParse: Expected '=' token; got '%s'. line %d of %s", token, lexerGetLine(lexer),
                 file);
          return 0;
        }
        state = State::Value;
        break;

      case State::Value:
        // Whatever token comes here is the value, so a "/" or ">" delivered in this state is data
        // and does not end the tag.
        if (!elements.addAttribute(token)) {
          QX_LOG(ERROR, "lib_sxp: sxpParse: Out of memory. line %d of %s", lexerGetLine(lexer), file);
          return 0;
        }
        state = State::Attributes;
        break;

      case State::EndTag: {
        // Catches an end tag that comes before any element is open; the name comparison below
        // would otherwise read a null current.
        if (elements.current == nullptr) {
          QX_LOG(ERROR, "lib_sxp: sxpParse: End tag with no element open; got '%s'. line %d of %s", token,
                 lexerGetLine(lexer), file);
          return 0;
        }
        const bool bareClose = sameToken(token, ">");  // the form </>
        // Elements must close in the reverse order of opening, as only the innermost name is
        // accepted: after <a><b>, the end tag </a> fails. Case does not matter, so </B> closes
        // <b>.
        if (!bareClose && !sameToken(token, elements.current)) {
          QX_LOG(ERROR, "lib_sxp: sxpParse: Expected '>' token or %s; got '%s'. line %d of %s", elements.current, token,
                 lexerGetLine(lexer), file);
          return 0;
        }
        if (!endElement(parser, elements)) {
          QX_LOG(ERROR, "lib_sxp: sxpParse: End element returned FALSE for %s. line %d of %s", elements.current,
                 lexerGetLine(lexer), file);
          return 0;
        }
        elements.close();
        // The bare form has already consumed its ">", while a named end tag still has one to come.
        state = bareClose ? State::ExpectTag : State::AfterEndName;
        break;
      }

      case State::AfterEndName:
        if (!sameToken(token, ">")) {
          QX_LOG(ERROR, "lib_sxp: sxpParse: Expected '>' token; got '%s'. line %d of %s", token, lexerGetLine(lexer),
                 file);
          return 0;
        }
        state = State::ExpectTag;
        break;

      case State::CommentFirstDash:
        // After "<!" only a comment is accepted, so a DOCTYPE declaration ends the parse with an
        // error.
        if (!sameToken(token, "-")) {
          QX_LOG(ERROR, "lib_sxp: sxpParse: Expected first dash of comment start; got '%s'. line %d of %s", token,
                 lexerGetLine(lexer), file);
          return 0;
        }
        state = State::CommentSecondDash;
        break;

      case State::CommentSecondDash:
        if (!sameToken(token, "-")) {
          QX_LOG(ERROR, "lib_sxp: sxpParse: Expected second dash of comment start; got '%s'. line %d of %s", token,
                 lexerGetLine(lexer), file);
          return 0;
        }
        // An earlier comment leaves the count at 2. If the next comment began with a dash, the
        // count would go on to 3 and the test for exactly 2 would miss its end.
        dashes = 0;
        state = State::CommentBody;
        break;

      case State::CommentBody:
        // Comment text is tokenized like the rest, so a double quote in it
        // opens a quoted value that runs to the next double quote.
        dashes = sameToken(token, "-") ? dashes + 1 : 0;
        // Only adjacent dash tokens add up: dash, word, dash, dash counts 1, 0, 1, 2.
        if (dashes == 2) state = State::CommentEnd;
        break;

      case State::CommentEnd:
        // Two dashes in a row must be followed by ">", so a double dash inside comment text is an
        // error, and so is a third dash before the ">".
        if (!sameToken(token, ">")) {
          QX_LOG(ERROR, "lib_sxp: sxpParse: Expected comment end; got '%s'. line %d of %s", token, lexerGetLine(lexer),
                 file);
          return 0;
        }
        state = State::ExpectTag;
        break;

      case State::Instruction:
        // Everything up to a "?" is skipped unread, so an XML declaration has no effect on the
        // parse.
        if (sameToken(token, "?")) state = State::InstructionQuestion;
        break;

      case State::InstructionQuestion:
        if (sameToken(token, ">")) {
          state = State::ExpectTag;
        } else if (!sameToken(token, "?")) {
          state = State::Instruction;
        }
        break;
    }
  }
}

int sxpDestroy(SxpParser* parser) {
  if (parser == nullptr) return 1;
  // The lexer goes before the file it was created on.
  lexerDestroy(parser->lexer);
  if (parser->file != nullptr) std::fclose(parser->file);
  std::free(parser->fileName);
  delete parser;
  return 1;
}

const char* sxpAttributeGetName(SxpAttribute* attribute) { return attribute->name; }

const char* sxpAttributeGetValue(SxpAttribute* attribute) { return attribute->value; }

int sxpAttributeGetLine(const SxpAttribute* attribute) { return attribute->line; }

int sxpGetElementLine(const SxpParser* parser) { return parser != nullptr ? parser->elementLine : 0; }
