/*
 * Checks the header helpers with small literal strings, without a socket. The helper cases cover
 * trimming a value, finding a property, reading a length and a status code, and locating the blank
 * line that ends a header. The last test feeds whole headers to CGIRequester::ParseResponseHeader,
 * which turns status, length and redirect target into one result code.
 */
#include "publiclib/network/HttpHelper.h"

#include <gtest/gtest.h>

#include <string>

#include "publiclib/network/CGIRequester.h"

using publiclib::CGIRequester;
using publiclib::HttpHelper;

// A tab is trimmed from "abc\t" but stays in " 12 \t\r", because the \r still stood behind it when
// tabs were removed.
TEST(HttpHelperTest, TrimValue) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  abc  ", "abc"},
      {"abc\t", "abc"},
      {" 12 \t\r", "12 \t"},
      {"a b", "a b"},
      {"    ", ""},
      {"\t\t", ""},
      {"", ""},
      {"x\r\n", "x"},
      // Only the four steps in their order: what an earlier step would have
      // removed stays once a later character is gone.
      {"v \t", "v "},
      {"\tv", "\tv"},
  };
  for (const auto& c : cases) {
    std::string v = c.in;
    HttpHelper::TrimValue(v);
    EXPECT_EQ(v, c.out) << '"' << c.in << '"';
  }
}

// X-Location must not match, as the name has to begin its line, and the first of two matches wins.
// An empty value counts as found. On failure the output keeps its old content, also when the value
// has no line end.
TEST(HttpHelperTest, PropertyMatchesNameAtLineStartAnyCase) {
  const std::string header =
      "HTTP/1.1 302 Found\r\nX-Location: wrong\r\nlocation:  http://a/b \r\nLocation: second\r\n"
      "Empty:\r\n\r\n";
  std::string v = "untouched";
  EXPECT_TRUE(HttpHelper::GetHttpPropertyValue(header, "Location:", v));
  EXPECT_EQ(v, "http://a/b");
  EXPECT_TRUE(HttpHelper::GetHttpPropertyValue(header, "Empty:", v));
  EXPECT_EQ(v, "");
  v = "untouched";
  EXPECT_FALSE(HttpHelper::GetHttpPropertyValue(header, "Missing:", v));
  EXPECT_FALSE(HttpHelper::GetHttpPropertyValue("HTTP/1.1 200\r\nName: no end", "Name:", v));
  EXPECT_EQ(v, "untouched");
}

// Zero, a negative, trailing letters and one above INT64_MAX are all refused.
TEST(HttpHelperTest, ContentLength) {
  const struct {
    const char* line;
    bool ok;
    int64_t value;
  } cases[] = {
      {"Content-Length: 20", true, 20},
      {"CONTENT-LENGTH:7   ", true, 7},
      {"Content-Length: 9223372036854775807", true, INT64_MAX},
      {"Content-Length: 9223372036854775808", false, 0},
      {"Content-Length: 0", false, 0},
      {"Content-Length: -5", false, 0},
      {"Content-Length: 5x", false, 0},
      {"Content-Length: ", false, 0},
      {"X-Content-Length: 5", false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = -1;
    const std::string header = std::string("HTTP/1.1 200 OK\r\n") + c.line + "\r\n\r\n";
    EXPECT_EQ(HttpHelper::GetContentLength(header, v), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.line;
    }
  }
}

// Fourteen nines come back as nine nines, so an oversized code stays within int.
TEST(HttpHelperTest, StatusAndHeaderEnd) {
  EXPECT_EQ(HttpHelper::GetStatusCode("HTTP/1.1 206 Partial\r\n\r\n"), 206);
  EXPECT_EQ(HttpHelper::GetStatusCode("HTTP/1.1\r\n\r\n"), -1);
  EXPECT_EQ(HttpHelper::GetStatusCode("HTTP/1.1 abc\r\n\r\n"), 0);
  EXPECT_EQ(HttpHelper::GetStatusCode("HTTP/1.1 99999999999999 x"), 999999999);
  const std::string r = "ab\r\n\r\ncd\r\n\r\n";
  // The blank line's \r\n\r\n starts at offsets 2 and 8. Searching from 3 skips the first, and a
  // size of 5 cuts it short.
  EXPECT_EQ(HttpHelper::FindHeaderEnd(r.data(), r.size(), 0), 2);
  EXPECT_EQ(HttpHelper::FindHeaderEnd(r.data(), r.size(), 3), 8);
  EXPECT_EQ(HttpHelper::FindHeaderEnd(r.data(), 5, 0), -1);
  EXPECT_EQ(HttpHelper::FindHeaderEnd(nullptr, 0, 0), -1);
}

TEST(HttpHelperTest, ParseResponseHeader) {
  int64_t len = 0;
  std::string loc;
  EXPECT_EQ(CGIRequester::ParseResponseHeader("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", 10,
                                              1, len, loc),
            0);
  EXPECT_EQ(len, 10);
  // Length 10 against a limit argument of 10 passes, while 11 returns the caller's own code, here
  // 77.
  EXPECT_EQ(CGIRequester::ParseResponseHeader("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", 10,
                                              77, len, loc),
            77);
  // A redirect with a target returns -1 and fills loc; an empty target is an error.
  EXPECT_EQ(
      CGIRequester::ParseResponseHeader("HTTP/1.1 301 M\r\nLocation: /z\r\n\r\n", 10, 1, len, loc),
      -1);
  EXPECT_EQ(loc, "/z");
  EXPECT_EQ(
      CGIRequester::ParseResponseHeader("HTTP/1.1 302 M\r\nLocation: \r\n\r\n", 10, 1, len, loc),
      publiclib::CGI_ERR_REDIRECT);
  EXPECT_EQ(CGIRequester::ParseResponseHeader("HTTP/1.1 500 E\r\n\r\n", 10, 1, len, loc),
            publiclib::CGI_ERR_HTTP_STATUS);
}
