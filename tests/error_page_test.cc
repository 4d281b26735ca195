/*
 * Sends error pages through a fake extension control block and looks at what reached the web
 * server. The engine's status is first mapped to an HTTP status and text; errorPageSend then
 * chooses by directory and SERVER_SOFTWARE between a bare status line, the web server's own custom
 * error, and a page file written out by hand. FakeEcb records these three routes separately, in
 * heads, customErrors and writes, so a test can also show that the other routes were not taken.
 */
#include "iis/error_page.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/fake_ecb.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace {

// Several engine statuses share one HTTP status, and those without a mapping of their own, such as
// 99, fall back to 500. The text is handed out through the second argument.
TEST(ErrorPage, EngineStatusesMapToTheBrowsersStatus) {
  const struct {
    int engine;
    int http;
    const char* text;
  } cases[] = {
      {6, 400, "Invalid header error"}, {7, 400, "Invalid header error"}, {8, 503, "Service unavailable"},
      {9, 413, "Request too large"},    {12, 305, "Use Proxy"},           {14, 504, "Gateway timeout"},
      {15, 504, "Gateway timeout"},     {1, 500, "Internal server error"}, {2, 500, "Internal server error"},
      {10, 500, "Internal server error"}, {99, 500, "Internal server error"},
  };
  for (const auto& c : cases) {
    const char* text = nullptr;
    EXPECT_EQ(errorPageStatusFor(c.engine, &text), c.http) << c.engine;
    EXPECT_STREQ(text, c.text) << c.engine;
  }
}

TEST(ErrorPage, WithoutADirectoryOnlyTheStatusLineIsSent) {
  // A null directory and an empty one both count as not configured.
  for (const char* directory : {static_cast<const char*>(nullptr), ""}) {
    FakeEcb fake;
    LogCapture cap;
    EXPECT_EQ(errorPageSend(&fake.ecb, directory, 503, "Service unavailable"), 0);
    ASSERT_EQ(fake.heads.size(), 1u);
    EXPECT_EQ(fake.heads[0].request, static_cast<DWORD>(HSE_REQ_SEND_RESPONSE_HEADER));
    EXPECT_EQ(fake.heads[0].status, "503 Service unavailable");
    EXPECT_EQ(fake.heads[0].headers, "");
    EXPECT_TRUE(fake.written.empty());
    EXPECT_TRUE(cap.has(LOG_DEBUG,
                        "iis_plugin: sendErrorMessage: customer error message location is not defined.  Sending "
                        "default error page"));
  }
}

TEST(ErrorPage, NewerWebServersSendTheirOwnCustomError) {
  ScratchDir dir;
  // The page exists on disk, so the empty writes below show that the web server's custom error was
  // preferred, not that the file was missing.
  dir.write("500.htm", "<p>page</p>");
  // Version 10 is read as ten, not as its first digit.
  for (const char* software : {"Microsoft-IIS/7.5", "Microsoft-IIS/10.0", "Microsoft-IIS/6.0"}) {
    SCOPED_TRACE(software);
    FakeEcb fake;
    fake.variables["SERVER_SOFTWARE"] = software;
    errorPageSend(&fake.ecb, dir.path().c_str(), 500, "Internal server error");
    ASSERT_EQ(fake.customErrors.size(), 1u);
    EXPECT_EQ(fake.customErrors[0], "500 Internal server error");
    EXPECT_TRUE(fake.written.empty());
    EXPECT_TRUE(fake.heads.empty());
  }
}

TEST(ErrorPage, OlderWebServersGetThePageFileInPiecesOf513Bytes) {
  ScratchDir dir;
  std::string page;
  for (int i = 0; i < 1200; ++i) page.push_back(static_cast<char>('a' + i % 26));
  // The embedded zero byte would shorten the page if it were handled as a C string anywhere on the
  // way.
  page[7] = '\0';  // bytes are sent unchanged
  dir.write("500.htm", page);
  // A name without a slash or version, or no name at all, is treated like an older server. The
  // missing name is replaced by a default in the Server header.
  const struct {
    const char* software;  // null: the variable is missing
    const char* serverText;
  } cases[] = {{"Microsoft-IIS/5.0", "Microsoft-IIS/5.0"}, {"NoSlashServer", "NoSlashServer"},
               {nullptr, "Microsoft IIS/QRV Plugin"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverText);
    FakeEcb fake;
    if (c.software != nullptr) fake.variables["SERVER_SOFTWARE"] = c.software;
    errorPageSend(&fake.ecb, dir.path().c_str(), 500, "Internal server error");
    // One write for the head and three for the page: 513 + 513 + 174 = 1200.
    ASSERT_EQ(fake.writes.size(), 4u);
    // The date varies from run to run, so only its form is matched. The rest is fixed, including a
    // Content-Length equal to the page size in bytes.
    const std::regex head(std::string("HTTP/1\\.1 500 Internal server error\r\nDate: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), "
                                      "\\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} "
                                      "\\d\\d:\\d\\d:\\d\\d GMT\r\nContent-Type: text/html\r\nServer: ") +
                          c.serverText + "\r\nContent-Length: 1200\r\nConnection: Close\r\n\r\n");
    EXPECT_TRUE(std::regex_match(fake.writes[0], head)) << fake.writes[0];
    EXPECT_EQ(fake.writes[1].size(), 513u);
    EXPECT_EQ(fake.writes[2].size(), 513u);
    EXPECT_EQ(fake.writes[3].size(), 174u);
    EXPECT_EQ(fake.writes[1] + fake.writes[2] + fake.writes[3], page);
  }
}

// Nothing goes out, not even a status line, because the head is not written before the page file
// has been found. A debug line with the full path is the only trace.
TEST(ErrorPage, AMissingPageFileSendsNothing) {
  ScratchDir dir;
  FakeEcb fake;
  fake.variables["SERVER_SOFTWARE"] = "Microsoft-IIS/5.0";
  LogCapture cap;
  errorPageSend(&fake.ecb, dir.path().c_str(), 404, "x");
  EXPECT_TRUE(fake.writes.empty());
  EXPECT_TRUE(fake.heads.empty());
  EXPECT_TRUE(cap.has(LOG_DEBUG, "iis_plugin: sendErrorMessage: Could not locate the error message " + dir.path() +
                                     "/404.htm."));
}

TEST(ErrorPage, DatesUseEnglishNamesInGmt) {
  // The formatted date has a fixed length of 29 characters plus the terminator, so 40 bytes are
  // enough. Days below ten are padded with a zero.
  char date[40];
  errorPageFormatDate(0, date, sizeof(date));
  EXPECT_STREQ(date, "Thu, 01 Jan 1970 00:00:00 GMT");
  errorPageFormatDate(1700000000, date, sizeof(date));
  EXPECT_STREQ(date, "Tue, 14 Nov 2023 22:13:20 GMT");
}

}  // namespace
