// The range client's header reading: collection over reads, names at line
// starts in any case, Content-Range forms, and query stripping for logs.
#include "network/http/http_response.h"

#include <gtest/gtest.h>

#include <string>

// Calls the header helpers directly on literal strings, with no socket or server, so a failure
// here points at parsing rather than transport. The cases share no state: values and whole heads
// go through the parsers, a raw answer is cut into chunks for the collector, and log text goes
// through the query stripper.
TEST(HttpResponse, ContentRangeForms) {
  struct Case {
    const char* value;
    bool ok;
    int64_t first, last, total;
  } cases[] = {
      {"bytes 1000-1999/5000", true, 1000, 1999, 5000},
      {"BYTES  0-0/1", true, 0, 0, 1},
      {"bytes 0-99/*", true, 0, 99, -1},
      {"bytes 0-99/99", false, 0, 0, 0},  // last past the total
      {"bytes 9-1/100", false, 0, 0, 0},
      {"bytes=0-99/100", false, 0, 0, 0},
      {"bytes 0-99/100x", false, 0, 0, 0},
      {"bytes */100", false, 0, 0, 0},
      {"bytes 0-99999999999999999999/1", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    int64_t first = 0, last = 0, total = 0;
    ASSERT_EQ(http_parse_content_range(c.value, &first, &last, &total), c.ok) << c.value;
    // The zeros in a refused row are fillers: what a refusal leaves in the outputs is not checked.
    if (!c.ok) continue;
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(last, c.last);
    // An unknown total, "*", is a successful parse that gives -1, so a caller must test for it
    // before using it as a size.
    EXPECT_EQ(total, c.total);
  }
}

TEST(HttpResponse, HeaderFieldsAtLineStartsInAnyCase) {
  http_response_head head;
  http_parse_response_head(
      "HTTP/1.1 206 Partial\r\nX-Content-Length: 7\r\ncontent-range:bytes 5-9/10\r\n"
      "CONTENT-LENGTH: 5\r\nX-Location: http://a/b\r\n\r\n",
      &head);
  EXPECT_EQ(head.status, 206);
  EXPECT_TRUE(head.has_content_length);
  // X-Content-Length comes first with 7, so a plain substring search would give the wrong length.
  EXPECT_EQ(head.content_length, 5);
  ASSERT_TRUE(head.has_content_range);
  EXPECT_EQ(head.range_first, 5);
  EXPECT_EQ(head.range_total, 10);
  EXPECT_FALSE(head.has_location);
  // The head still holds 206 from the first parse; a reused head must not keep its old status.
  http_parse_response_head("HTTP/1.1\r\nX: a b\r\n\r\n", &head);
  EXPECT_EQ(head.status, -1);  // a blank after the status line is no status
}

TEST(HttpResponse, HeaderCollectedOverReadsWithinItsLimit) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  for (size_t step : {size_t(1), size_t(2), size_t(5), answer.size()}) {
    std::string header;
    size_t bodyAt = 0;
    int got = 0;
    size_t at = 0;
    std::string body;
    for (; at < answer.size(); at += step) {
      const size_t n = std::min(step, answer.size() - at);
      if (got == 0) {
        got = http_collect_header(&header, answer.data() + at, n, &bodyAt);
        // bodyAt counts from the start of this chunk, not of the answer. With step 5 the 38-byte
        // header ends inside the chunk at 35, so bodyAt is 3 and "ab" is body; "c" comes with the
        // next chunk.
        if (got == 1) body.append(answer, at + bodyAt, n - bodyAt);
      } else {
        body.append(answer, at, n);
      }
    }
    EXPECT_EQ(got, 1) << step;
    EXPECT_EQ(header, answer.substr(0, answer.size() - 3)) << step;
    EXPECT_EQ(body, "abc") << step;
  }
  std::string header;
  size_t bodyAt = 0;
  const std::string pad(kHttpMaxHeader - 4, 'p');
  EXPECT_EQ(http_collect_header(&header, pad.data(), pad.size(), &bodyAt), 0);
  EXPECT_EQ(http_collect_header(&header, "\r\n\r\n", 4, &bodyAt), 1);  // exactly the limit
  // The collector adds to what the string already holds, so a new header needs an empty one.
  header.clear();
  EXPECT_EQ(http_collect_header(&header, pad.data(), pad.size(), &bodyAt), 0);
  // One byte past the limit is refused even though this read brings the closing blank line.
  EXPECT_EQ(http_collect_header(&header, "x\r\n\r\n", 5, &bodyAt), -1);
}

TEST(HttpResponse, StripQueriesForLogs) {
  EXPECT_EQ(http_strip_queries("http://h/p?vkey=1"), "http://h/p");
  // The cut runs from the question mark to the line end, so " HTTP/1.1" goes too, while later
  // lines are kept.
  EXPECT_EQ(http_strip_queries("GET /a?k=1 HTTP/1.1\r\nLocation: /b?s=2\r\nHost: h\r\n"),
            "GET /a\r\nLocation: /b\r\nHost: h\r\n");
  EXPECT_EQ(http_strip_queries("no query"), "no query");
}
