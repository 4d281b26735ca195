/*
 * Checks an XML-like parser and the lexer beneath it by comparing handler calls, tokens and log
 * lines with exact expectations. Most parser tests go through parseFile, which captures the log,
 * registers recordStart and recordEnd with a Recorder as user data, parses a file and packs the
 * result into an Outcome. LineRecorder and its two handlers do the like for line numbers, and
 * tokens() drives the lexer alone over a string in memory. The documents come from TempFile, so
 * the messages checked end in that file's path.
 */
#include "config/sxp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/lexer.h"
#include "support/log_capture.h"
#include "support/temp_file.h"

namespace {

// Records the handler calls as "<Name" (no attribute List), "<Name[a=1,b=2]"
// (List order) and "/Name"; refuses the element named in refuseStart/refuseEnd.
struct Recorder {
  std::vector<std::string> events;
  std::string refuseStart;
  std::string refuseEnd;
};

// Notes the event before deciding on refusal, so a refused element still shows in events. The list
// runs from the last attribute to the first: <b x="1" y="2"> is recorded as "<b[y=2,x=1]".
// Returning 0 makes the parser stop; with refuseStart left at its default no element is refused.
int recordStart(const char* name, List* attributes, void* userData) {
  Recorder* r = static_cast<Recorder*>(userData);
  std::string e = std::string("<") + name;
  if (attributes != nullptr) {
    e += "[";
    ListCursor c;
    const char* sep = "";
    for (void* d = listGetFirst(attributes, &c); d != nullptr; d = listGetNext(attributes, &c)) {
      SxpAttribute* a = static_cast<SxpAttribute*>(d);
      e += sep + std::string(sxpAttributeGetName(a)) + "=" + sxpAttributeGetValue(a);
      sep = ",";
    }
    e += "]";
  }
  r->events.push_back(e);
  return r->refuseStart != name;
}

// Runs for </> and for empty-element tags as well, with the name as the start tag spelled it.
int recordEnd(const char* name, void* userData) {
  Recorder* r = static_cast<Recorder*>(userData);
  r->events.push_back(std::string("/") + name);
  return r->refuseEnd != name;
}

// lines counts all levels while errors holds just the ERROR ones, so that a test can tell a lone
// error from one with other messages beside it.
struct Outcome {
  int ok = 0;
  std::vector<std::string> events;
  std::vector<std::string> errors;  // ERROR lines
  size_t lines = 0;                 // every line logged
};

// Takes the recorder by value: the caller sets up the refusals, and the events come back in the
// Outcome, not in the caller's object.
Outcome parseFile(const std::string& path, Recorder recorder = {}) {
  Outcome out;
  // In place before sxpCreate, so that what opening the file logs is caught too.
  LogCapture cap;
  SxpParser* p = sxpCreate(path.c_str());
  if (p == nullptr) {
    ADD_FAILURE() << "sxpCreate failed for " << path;
    return out;
  }
  EXPECT_EQ(sxpSetStartElementHandler(p, recordStart), 1);
  EXPECT_EQ(sxpSetEndElementHandler(p, recordEnd), 1);
  EXPECT_EQ(sxpSetUserData(p, &recorder), 1);
  out.ok = sxpParse(p);
  // Destroyed before the log is read, so that a line logged by the clean-up would count as well.
  EXPECT_EQ(sxpDestroy(p), 1);
  out.events = recorder.events;
  for (const CapturedLine& l : cap.lines())
    if (l.level == LOG_ERROR) out.errors.push_back(l.text);
  out.lines = cap.lines().size();
  return out;
}

using Events = std::vector<std::string>;

struct WellFormed {
  const char* what;
  std::string doc;
  Events events;
};

// Each document must parse, give exactly the listed events and log nothing. Attributes are
// expected last first, and an end event keeps the start tag's spelling: <Uri></URI> gives "/Uri".
TEST(Sxp, WellFormedDocumentsGiveEventsInOrder) {
  const WellFormed cases[] = {
      {"attributes in reverse order, empty-element tags",
       "<Config>\n  <Log Name=\"/tmp/q.log\" LogLevel=\"Error\"/>\n"
       "  <Property Name=\"a\" Value=\"b\" Extra=\"c\"></Property>\n</Config>\n",
       {"<Config", "<Log[LogLevel=Error,Name=/tmp/q.log]", "/Log", "<Property[Extra=c,Value=b,Name=a]", "/Property",
        "/Config"}},
      {"XML declaration, instructions and comments skipped",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- top -->\n"
       "<a><?pi ? x ?" "?><!-- <b x=\"1\"/> a-b --><!----><c/></a>",
       {"<a", "<c", "/c", "/a"}},
      {"end tag in another letter case keeps the start tag's name", "<Config><Uri></URI></config>",
       {"<Config", "<Uri", "/Uri", "/Config"}},
      {"unquoted name values", "<a Name=abc Port=9080 Path=x.y:z_1></a>", {"<a[Path=x.y:z_1,Port=9080,Name=abc]", "/a"}},
      {"values taken literally", "<a v=\"&amp;&#38;\" w=\"\" s=\"it's <b>\"></a>", {"<a[s=it's <b>,w=,v=&amp;&#38;]", "/a"}},
      {"multi-line value kept whole", "<a v=\"one\ntwo\r\n\"></a>", {"<a[v=one\ntwo\r\n]", "/a"}},
      {"the form </> closes the current element", "<a><b x=\"1\"></></a>", {"<a", "<b[x=1]", "/b", "/a"}},
      {"text of skipped characters between tags", "<a> ;*#&' \xc3\xa9 </a>", {"<a", "/a"}},
      {"nothing after the root's end-tag name is read", "<a></a junk \"unterminated <<", {"<a", "/a"}},
      {"a double quote in a comment runs to the next one",
       "<a><!-- say \"hi --><b/><!-- \" --><c/></a>", {"<a", "<c", "/c", "/a"}},
      {"0xFF right after the root's end-tag name still ends the name", "<a></a\xff", {"<a", "/a"}},
  };
  for (const WellFormed& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile f(c.doc);
    Outcome out = parseFile(f.path());
    EXPECT_EQ(out.ok, 1);
    EXPECT_EQ(out.events, c.events);
    EXPECT_EQ(out.lines, 0u);
  }
}

struct Malformed {
  std::string doc;
  const char* text;  // the message between "lib_sxp: sxpParse: " and ". line"
  int line;
};

// Each document must fail with one ERROR line and nothing else logged. Input that ends too early,
// for whatever reason, gives the same message, "File Lexer returned NULL"; a token in the wrong
// place is quoted in its message.
TEST(Sxp, MalformedDocumentsFailWithOneExactMessage) {
  // One character more than a token may have, so the lexer ends the input at this name and the
  // parser reports it like an early end of file.
  const std::string longName(kLexerMaxToken + 1, 'n');
  // The document with a zero byte is given its length, 8, because a plain literal would end at
  // that byte: three characters before it, the byte, and four after it.
  const Malformed cases[] = {
      {"", "File Lexer returned NULL", 1},
      {"\n\n", "File Lexer returned NULL", 3},
      {"<a>\n", "File Lexer returned NULL", 2},
      {"<a v=\"x\ny", "File Lexer returned NULL", 2},
      {"<a><?pi ? >", "File Lexer returned NULL", 1},
      {"<a>\n<!-- open", "File Lexer returned NULL", 2},
      // The root closed by "/>" or "</>" does not end the parse: a tag must follow.
      {"<a/>", "File Lexer returned NULL", 1},
      {"<a></>\n", "File Lexer returned NULL", 2},
      // 0xFF ends the input outside and inside quoted values, a zero byte outside.
      {"<a>\xff</a>", "File Lexer returned NULL", 1},
      {"<a v=\"x\xffy\"></a>", "File Lexer returned NULL", 1},
      {std::string("<a>\0</a>", 8), "File Lexer returned NULL", 1},
      {"<" + longName + "></" + longName + ">", "File Lexer returned NULL", 1},
      {"abc", "Expected '<' token; got 'abc'", 1},
      {"<a>\ntext\n</a>", "Expected '<' token; got 'text'", 2},
      {"<a>&amp;</a>", "Expected '<' token; got 'amp'", 1},
      {"<a b c=\"1\"></a>", "Expected '=' token; got 'c'", 1},
      {"<a v=\"1\n2\n3\">\n<b c></b></a>", "Expected '=' token; got '>'", 4},
      {"<a b\n\"x\ny\">", "Expected '=' token; got 'x\\x0ay'", 3},  // the line end is shown, never written
      {"<a>\n</b>", "Expected '>' token or a; got 'b'", 2},
      {"<a><b></b c></a>", "Expected '>' token; got 'c'", 1},
      {"<!DOCTYPE a>", "Expected first dash of comment start; got 'DOCTYPE'", 1},
      {"<!-x-->", "Expected second dash of comment start; got 'x'", 1},
      {"<a><!-- x -- y --></a>", "Expected comment end; got 'y'", 1},
      {"</a>", "End tag with no element open; got 'a'", 1},
      {"<a></>\n</>", "End tag with no element open; got '>'", 2},
  };
  for (const Malformed& c : cases) {
    // Cut to 40 characters, since one document holds two names longer than kLexerMaxToken.
    SCOPED_TRACE(c.doc.substr(0, 40));
    TempFile f(c.doc);
    Outcome out = parseFile(f.path());
    EXPECT_EQ(out.ok, 0);
    const std::string expected =
        std::string("lib_sxp: sxpParse: ") + c.text + ". line " + std::to_string(c.line) + " of " + f.path();
    EXPECT_EQ(out.errors, std::vector<std::string>{expected});
    EXPECT_EQ(out.lines, 1u);
  }
}

TEST(Sxp, HandlerRefusalStopsTheParse) {
  const std::string doc = "<a>\n<b x=\"1\" y=\"2\">\n</b><c/></a>";
  TempFile f(doc);

  Recorder refuseStart;
  refuseStart.refuseStart = "b";
  Outcome out = parseFile(f.path(), refuseStart);
  EXPECT_EQ(out.ok, 0);
  EXPECT_EQ(out.events, (Events{"<a", "<b[y=2,x=1]"}));
  EXPECT_EQ(out.errors, std::vector<std::string>{"lib_sxp: sxpParse: Start element returned FALSE for b. line 2 of " + f.path()});

  Recorder refuseEnd;
  refuseEnd.refuseEnd = "b";
  out = parseFile(f.path(), refuseEnd);
  EXPECT_EQ(out.ok, 0);
  EXPECT_EQ(out.events, (Events{"<a", "<b[y=2,x=1]", "/b"}));
  EXPECT_EQ(out.errors, std::vector<std::string>{"lib_sxp: sxpParse: End element returned FALSE for b. line 3 of " + f.path()});

  Recorder refuseEmpty;  // the end handler of an empty-element tag
  refuseEmpty.refuseEnd = "c";
  out = parseFile(f.path(), refuseEmpty);
  EXPECT_EQ(out.ok, 0);
  // "/c" is last because the parse stops there: the </a> behind it gives no event.
  EXPECT_EQ(out.events.back(), "/c");
  EXPECT_EQ(out.errors, std::vector<std::string>{"lib_sxp: sxpParse: End element returned FALSE for c. line 3 of " + f.path()});
}

// Records "<Name@line[attribute@line,...]" and "/Name@line" with the lines
// the reader gives the handlers.
struct LineRecorder {
  // A handler is handed nothing but the user data, so the parser travels in it for
  // sxpGetElementLine.
  SxpParser* parser;
  Events events;
};

int recordStartLine(const char* name, List* attributes, void* userData) {
  LineRecorder* r = static_cast<LineRecorder*>(userData);
  std::string e = std::string("<") + name + "@" + std::to_string(sxpGetElementLine(r->parser));
  ListCursor c;
  // Starts as the bracket itself, which is thus written with the first attribute; the loop step
  // then makes it a comma.
  const char* sep = "[";
  for (void* d = listGetFirst(attributes, &c); d != nullptr; d = listGetNext(attributes, &c), sep = ",") {
    const SxpAttribute* a = static_cast<SxpAttribute*>(d);
    e += sep + std::string(a->name) + "@" + std::to_string(sxpAttributeGetLine(a));
  }
  if (attributes != nullptr) e += "]";
  r->events.push_back(e);
  return 1;
}

int recordEndLine(const char* name, void* userData) {
  LineRecorder* r = static_cast<LineRecorder*>(userData);
  r->events.push_back(std::string("/") + name + "@" + std::to_string(sxpGetElementLine(r->parser)));
  return 1;
}

// Messages about an element or an attribute point at where it is named,
// whatever spans lines before it or inside its tag; an end tag reports the
// line of its element's start tag.
TEST(Sxp, HandlersLearnTheLinesOfElementsAndAttributes) {
  TempFile f(
      "<?xml version=\"1.0\"?>\n"
      "<!-- a comment\n"
      "     over two lines -->\n"
      "<Config\n"
      "    RefreshInterval=\"60\"\n"
      "    Name=\"x\">\n"
      "  <Server Name=\"s\"\n"
      "          Wieght=\"3\"/>\n"
      "  <Property Value=\"one\n"
      "two\" Name=\"p\"></Property>\n"
      "</Config>\n");
  SxpParser* p = sxpCreate(f.path().c_str());
  ASSERT_NE(p, nullptr);
  LineRecorder recorder{p, {}};
  sxpSetStartElementHandler(p, recordStartLine);
  sxpSetEndElementHandler(p, recordEndLine);
  sxpSetUserData(p, &recorder);
  EXPECT_EQ(sxpParse(p), 1);
  // Outside the parse there is no current element, and the line is 0.
  EXPECT_EQ(sxpGetElementLine(p), 0);
  sxpDestroy(p);
  EXPECT_EQ(recorder.events, (Events{"<Config@4[Name@6,RefreshInterval@5]", "<Server@7[Wieght@8,Name@7]", "/Server@7",
                                     "<Property@9[Name@10,Value@9]", "/Property@9", "/Config@4"}));
}

TEST(Sxp, CreateOnMissingFileLogsOsError) {
  LogCapture cap;
  const std::string path = "/nonexistent-quelta-dir/plugin-cfg.xml";
  EXPECT_EQ(sxpCreate(path.c_str()), nullptr);
  // 2 is ENOENT, because the directory does not exist.
  EXPECT_TRUE(cap.has(LOG_ERROR, "lib_sxp: sxpCreate: Can't open '" + path + "', OS Err: 2"));
  EXPECT_EQ(cap.lines().size(), 1u);
}

TEST(Sxp, DeepNestingParsesWithoutRecursion) {
  // Deep enough that a parser calling itself for each element could run out of stack.
  constexpr int kDepth = 10000;
  std::string doc;
  Events expected;
  for (int i = 0; i < kDepth; ++i) {
    doc += "<e" + std::to_string(i) + ">";
    expected.push_back("<e" + std::to_string(i));
  }
  const std::string open = doc;
  // Closes from the innermost out, with a capital E, so each of the 10000 levels also has its name
  // matched without regard to case: </E9999> comes first and must give "/e9999".
  for (int i = kDepth - 1; i >= 0; --i) {
    doc += "</E" + std::to_string(i) + ">";
    expected.push_back("/e" + std::to_string(i));
  }
  TempFile f(doc);
  Outcome out = parseFile(f.path());
  EXPECT_EQ(out.ok, 1);
  EXPECT_EQ(out.events, expected);

  // Cut before any end tag: every open name is still held when the parse fails.
  f.write(open);
  out = parseFile(f.path());
  EXPECT_EQ(out.ok, 0);
  // Just the start events: one for each element, and no end event made up for those left open.
  EXPECT_EQ(out.events.size(), static_cast<size_t>(kDepth));
  EXPECT_EQ(out.errors, std::vector<std::string>{"lib_sxp: sxpParse: File Lexer returned NULL. line 1 of " + f.path()});
}

// Every prefix of a valid document either fails with one message or, once it
// holds the root's end-tag name, gives the whole document's events.
TEST(Sxp, TruncationAtEveryOffsetFailsCleanly) {
  // Brings together a declaration, a comment with quotes, an unquoted value, values and tags over
  // two lines, </> and an end tag in another letter case, so that the cuts fall inside each of
  // them.
  const std::string doc =
      "<?xml version=\"1.0\"?>\n"
      "<!-- sample \"quoted\" -->\n"
      "<Config RefreshInterval=60>\n"
      "  <Log Name=\"/var/log/q.log\"\n       LogLevel=\"Error\"/>\n"
      "  <ServerCluster Name=\"c1\"><Server Name=\"s1\"><Transport Hostname=\"h\" Port=\"80\"/></Server></>\n"
      "  <Property Name=\"x\" Value=\"multi\nline &amp;\"></property>\n"
      "</Config>\n";
  TempFile full(doc);
  const Outcome whole = parseFile(full.path());
  ASSERT_EQ(whole.ok, 1);
  // Six elements, each with a start and an end event: Config, Log, ServerCluster, Server,
  // Transport and Property.
  ASSERT_EQ(whole.events.size(), 12u);

  // The offset just behind the root's end-tag name. A prefix of this length succeeds without the
  // closing ">", while one character less leaves </Confi and must fail.
  const size_t complete = doc.find("</Config") + std::strlen("</Config");
  // One file rewritten for each prefix, so the path that ends the messages stays the same.
  TempFile f;
  for (size_t n = 0; n < doc.size(); ++n) {
    SCOPED_TRACE(n);
    f.write(std::string_view(doc).substr(0, n));
    Outcome out = parseFile(f.path());
    if (n >= complete) {
      EXPECT_EQ(out.ok, 1);
      EXPECT_EQ(out.events, whole.events);
      EXPECT_EQ(out.lines, 0u);
    } else {
      EXPECT_EQ(out.ok, 0);
      // ASSERT, because errors[0] is read below.
      ASSERT_EQ(out.errors.size(), 1u);
      EXPECT_EQ(out.lines, 1u);
      // Only the ending is compared: which message comes depends on where the cut falls.
      EXPECT_TRUE(out.errors[0].ends_with(" of " + f.path())) << out.errors[0];
    }
  }
}

// Gives each token followed by "@" and the lexer's line after reading it, so a value with a line
// end in it shows the line where it ends. With keep, the caller gets the lexer and must destroy
// it; its file is closed by then, so it serves only for looking at the error fields.
std::vector<std::string> tokens(const std::string& text, int maximum, FileLexer** keep = nullptr) {
  std::vector<std::string> out;
  // fmemopen wants a non-const pointer, but mode "r" only reads from it.
  FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (file == nullptr) {
    ADD_FAILURE() << "fmemopen failed";
    return out;
  }
  FileLexer* lexer = lexerCreate(file);
  // Longer than the maximum told to the lexer and filled with '#', so that a write beyond the
  // limit shows.
  std::vector<char> buffer(static_cast<size_t>(maximum) + 8, '#');
  while (lexerNextToken(lexer, buffer.data(), maximum) != nullptr) {
    out.push_back(buffer.data());
    out.push_back("@" + std::to_string(lexerGetLine(lexer)));
  }
  EXPECT_EQ(lexerNextToken(lexer, buffer.data(), maximum), nullptr);  // the end stays the end
  EXPECT_EQ(buffer[static_cast<size_t>(maximum)], '#');               // nothing written past maximum
  if (keep != nullptr) {
    *keep = lexer;
  } else {
    lexerDestroy(lexer);
  }
  fclose(file);
  return out;
}

TEST(Lexer, SplitsPunctuationNamesAndQuotedValuesCountingLines) {
  EXPECT_EQ(tokens("<a:b.c_d x=\"y\nz\"/>\n<?_.9k-!", kLexerMaxToken + 1),
            (std::vector<std::string>{"<", "@1", "a:b.c_d", "@1", "x", "@1", "=", "@1", "y\nz", "@2", "/", "@2",
                                      ">", "@2", "<", "@3", "?", "@3", "9k", "@3", "-", "@3", "!", "@3"}));
  // A name ends at the first character that cannot continue it, which is
  // then read again; "_" and "." cannot start a name and are skipped.
  EXPECT_EQ(tokens("ab<cd\"e\"_f", kLexerMaxToken + 1),
            (std::vector<std::string>{"ab", "@1", "<", "@1", "cd", "@1", "e", "@1", "f", "@1"}));
}

// The maximum includes the terminating zero, so kLexerMaxToken characters fit in kLexerMaxToken +
// 1 bytes. One more character ends the input for good and sets errorFlag, by which a caller can
// tell it from a real end.
TEST(Lexer, TokenLongerThanBufferEndsInputWithErrorFlag) {
  // First a bare name, then a quoted value: the same limit holds for both, and the quotes do not
  // count towards it.
  for (const char* quote : {"", "\""}) {
    SCOPED_TRACE(quote);
    const std::string fits(kLexerMaxToken, 'v');
    FileLexer* lexer = nullptr;
    EXPECT_EQ(tokens(quote + fits + quote + " <", kLexerMaxToken + 1, &lexer),
              (std::vector<std::string>{fits, "@1", "<", "@1"}));
    EXPECT_EQ(lexer->errorFlag, 0);
    lexerDestroy(lexer);

    // The "<" behind the overlong token must not come out, which shows that reading does not pick
    // up again after the error.
    EXPECT_EQ(tokens("< " + std::string(quote) + fits + "v" + quote + " <", kLexerMaxToken + 1, &lexer),
              (std::vector<std::string>{"<", "@1"}));
    EXPECT_EQ(lexer->errorFlag, 1);
    EXPECT_STREQ(lexer->errorText, "token exceeded maximum token length");
    lexerDestroy(lexer);
  }
  // A small buffer bounds the token the same way.
  FileLexer* lexer = nullptr;
  // Four bytes hold three characters and the zero: abc fits, abcd would need five.
  EXPECT_EQ(tokens("abc abcd", 4, &lexer), (std::vector<std::string>{"abc", "@1"}));
  EXPECT_EQ(lexer->errorFlag, 1);
  lexerDestroy(lexer);
}

}  // namespace
