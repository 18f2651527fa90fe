/*
 * Exercises the play-data table keyed by integer ids, the parser of HTTP Range values, and the
 * handler that streams an mp4 over a connection. The handler runs without network or download
 * core: a bridge of fake functions supplies the file, and the write and buffer-length hooks point
 * at a string. A request starts with MG_REQUEST, which refuses it or leaves state in
 * connection_param; MG_POLL events then produce head and body until one returns MG_TRUE, and
 * MG_CLOSE ends it early. The fakes share their state through gFake, which must be set before the
 * handler's first event and stay set until its last.
 */
#include "proxy/localserver/handler/mp4_handler.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "proxy/localserver/PlayData.h"
#include "support/OwnProcess.h"

// These cases need a process of their own: they rely on process-wide state
// (singletons, global figures) that other cases change.
VIDHUB_OWN_PROCESS("PlayData.IdsAndRemovalKeepTheOthersFindable");

namespace {

TEST(PlayData, IdsAndRemovalKeepTheOthersFindable) {
  dm_init_play_data();
  std::vector<int> ids;
  for (int i = 0; i < 4; ++i)
    ids.push_back(dm_create_play_data("http://cdn.vidhub.invalid/v", 0,
                                      ("f" + std::to_string(i)).c_str(), 1000 + i, 60));
  // Generated ids count up from 100001, which holds only while nothing else in the process has
  // created an entry.
  EXPECT_EQ(ids[0], 100001);
  EXPECT_EQ(ids[1], 100002);
  EXPECT_EQ(dm_create_play_data(nullptr, 0, "f", 1, 1), -1);
  // The _ex form takes the id from the caller and returns it. Entry 7 is the newest although its
  // number is the smallest, so age and id order differ.
  EXPECT_EQ(dm_create_play_data_ex("u", 0, "x", 5, 1, 7), 7);
  // Newest, a middle one, then the oldest.
  for (int gone : {7, ids[2], ids[0]}) {
    EXPECT_EQ(dm_remove_play_data(gone), 0);
    // Removal returns 0 for an unknown id too (424242 below), so only a failed lookup proves that
    // the entry has gone.
    EXPECT_FALSE(dm_get_play_data_info(gone, nullptr));
  }
  PlayDataInfo info;
  ASSERT_TRUE(dm_get_play_data_info(ids[1], &info));
  EXPECT_EQ(info.file_id, "f1");
  // Entry i was created with 1000 + i, so a survivor showing 1001 was not mixed up with a removed
  // neighbour.
  EXPECT_EQ(info.total_offset, 1001);
  ASSERT_TRUE(dm_get_play_data_info(ids[3], &info));
  EXPECT_EQ(info.file_id, "f3");
  EXPECT_EQ(dm_remove_play_data(424242), 0);
  dm_deinit_play_data();
  EXPECT_FALSE(dm_get_play_data_info(ids[1], nullptr));
  EXPECT_FALSE(dm_play_data_ready());
}

// n is the count of bounds read, and a bound that was not read is -1: "bytes=100-" gives 1, 100,
// -1. Text that ends too early or a number beyond int64_t gives -1 and resets both bounds, even
// when the start was already read, as in "bytes=1-99999999999999999999". "bytes=-500" reads as a
// start of -500, not as the last 500 bytes.
TEST(ParseRange, Table) {
  struct Case {
    const char* text;
    int n;
    int64_t start, end;
  } cases[] = {
      {nullptr, 0, -1, -1},
      {"", -1, -1, -1},
      {"bytes=0-499", 2, 0, 499},
      {"bytes=100-", 1, 100, -1},
      {"bytes=500-100", 2, 500, 100},
      {"bytes=-500", 1, -500, -1},
      {"bytes= 7-8", 2, 7, 8},
      {"bytes=1-2,5-6", 2, 1, 2},
      {"items=1-2", 0, -1, -1},
      {"bytes=x", 0, -1, -1},
      {"byt", -1, -1, -1},
      {"bytes=9223372036854775807-9223372036854775807", 2, INT64_MAX, INT64_MAX},
      {"bytes=9223372036854775808-", -1, -1, -1},
      {"bytes=1-99999999999999999999", -1, -1, -1},
  };
  for (const Case& c : cases) {
    // Starting from 0 shows that the parser itself writes the -1 values, on failure as well.
    int64_t s = 0, e = 0;
    EXPECT_EQ(parse_range(c.text, &s, &e), c.n) << (c.text ? c.text : "<null>");
    EXPECT_EQ(s, c.start) << (c.text ? c.text : "<null>");
    EXPECT_EQ(e, c.end) << (c.text ? c.text : "<null>");
  }
}

// A fake download core over a 1000-byte file and a connection whose send
// buffer is a string the test drains at will.
struct Fake {
  int64_t size = 1000;
  // While false, FSize returns 1 and leaves the caller's size untouched.
  bool sizeKnown = true;
  bool openOk = true;
  int64_t maxReadAsked = 0;
  int reads = 0;
  int closes = 0;
  // Bytes written but not yet taken by the client; the length of this string is the send-buffer
  // fill the handler sees.
  std::string out;
};
// The bridge and write hooks are plain functions with no context argument, so they reach the
// current test's Fake through this pointer.
Fake* gFake = nullptr;

// Accepts just 100001, the id Decode gives for "good". The file id is filled in even when the open
// fails, so the return value alone tells success.
int FOpen(int dataId, int64_t, int64_t, int* fileId) {
  *fileId = 9;
  return gFake->openOk && dataId == 100001 ? 0 : -1;
}
int FSize(int, int64_t* size) {
  if (!gFake->sizeKnown) return 1;
  *size = gFake->size;
  return 0;
}
// The byte at offset i is 'a' + i % 26, so a body that starts at the wrong offset does not match.
// Reads stop at the size: 8192 bytes asked at offset 990 of 1000 yield 10, and a read at the end
// succeeds with 0.
int FRead(int, int64_t offset, char* buffer, int length, int* got) {
  ++gFake->reads;
  if (length > gFake->maxReadAsked) gFake->maxReadAsked = length;
  int n = 0;
  for (; n < length && offset + n < gFake->size; ++n)
    buffer[n] = static_cast<char>('a' + (offset + n) % 26);
  *got = n;
  return 0;
}
int FClose(int) {
  ++gFake->closes;
  return 0;
}
// Compares as a C string, so an id with an embedded NUL after "good" would match here; the
// "good%00x" case therefore has to be refused before this call.
int Decode(const char* text) { return std::string(text) == "good" ? 100001 : 0; }
const mp4_bridge kBridge = {FOpen, FSize, FRead, FClose, Decode};

// Returns the total now buffered, not the length just added.
size_t Write(mg_connection*, const void* data, size_t len) {
  gFake->out.append(static_cast<const char*>(data), len);
  return gFake->out.size();
}
size_t BufLen(const mg_connection*) { return gFake->out.size(); }

class Mp4Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    gFake = &fake;
    ls_set_mp4_bridge(&kBridge);
    ls_mp4_write = Write;
    ls_mp4_send_buf_len = BufLen;
    // conn has no initialiser of its own; zeroing it gives the handler a null connection_param and
    // no headers to start from.
    conn = {};
  }
  void TearDown() override {
    // Closing comes first, while the bridge and gFake are still in place: a response left open by
    // a failed assertion still calls FClose, which dereferences gFake.
    ls_mp4_handler(&conn, MG_CLOSE);
    ls_set_mp4_bridge(nullptr);
    ls_mp4_write = mg_write;
    ls_mp4_send_buf_len = mg_get_send_buf_len;
    gFake = nullptr;
  }
  int Request(const char* query, const char* range) {
    conn.query_string = query;
    // The connection is reused between requests, so the header count restarts at 0 and an earlier
    // Range cannot carry over.
    conn.num_headers = 0;
    if (range != nullptr) conn.http_headers[conn.num_headers++] = {"Range", range};
    return ls_mp4_handler(&conn, MG_REQUEST);
  }
  // Polls, draining the send buffer, until the response completes.
  std::string Serve() {
    std::string all;
    // The bound turns a response that never completes into a mismatch instead of a hang.
    for (int i = 0; i < 100; ++i) {
      const int r = ls_mp4_handler(&conn, MG_POLL);
      // Output is collected before the result is checked, because the poll that completes the
      // response may also have written bytes.
      all += fake.out;
      fake.out.clear();
      if (r == MG_TRUE) break;
    }
    return all;
  }
  // Both ends are inclusive, as in Content-Range: Body(990, 999) is 10 bytes.
  static std::string Body(int64_t from, int64_t to) {
    std::string s;
    for (int64_t i = from; i <= to; ++i) s += static_cast<char>('a' + i % 26);
    return s;
  }
  // The whole head is compared byte for byte, so header order counts. Content-Range is expected on
  // a 200 as well as on a 206.
  static std::string Head(int status, const char* text, const char* range, int64_t length) {
    return "HTTP/1.1 " + std::to_string(status) + " " + text +
           "\r\nContent-Type: video/mp4\r\nConnection: close\r\nContent-Range: bytes " + range +
           "\r\nAccept-Ranges: bytes\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  }
  Fake fake;
  mg_connection conn;
};

TEST_F(Mp4Endpoint, RangesAnswerByteForByte) {
  struct Case {
    const char* range;
    std::string expected;
  } cases[] = {
      {nullptr, Head(200, "OK", "0-999/1000", 1000) + Body(0, 999)},
      {"bytes=100-", Head(206, "Partial Content", "100-999/1000", 900) + Body(100, 999)},
      {"bytes=0-499", Head(206, "Partial Content", "0-499/1000", 500) + Body(0, 499)},
      // An end past the size ends at the last byte.
      {"bytes=990-5000", Head(206, "Partial Content", "990-999/1000", 10) + Body(990, 999)},
      {"bytes=1000-",
       "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Type: video/mp4\r\nConnection: "
       "close\r\nContent-Range: bytes */1000\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    // The counter runs on across the cases, so each one compares with its own starting value. A
    // 416 also opens the file and must close it.
    const int closes = fake.closes;
    ASSERT_EQ(Request("data_id=good", c.range), MG_MORE) << (c.range ? c.range : "none");
    EXPECT_EQ(Serve(), c.expected) << (c.range ? c.range : "none");
    EXPECT_EQ(conn.connection_param, nullptr);
    EXPECT_EQ(fake.closes, closes + 1);
  }
  EXPECT_LE(fake.maxReadAsked, 8192);
}

// Hostile Range values: every one is answered as HTTP says (or refused
// with 404 where the endpoint refuses a range), and none overflows on the
// way (the sanitizer tree stops at the first signed overflow).
TEST_F(Mp4Endpoint, HostileRangesAnswerAsHttpSays) {
  const std::string k416 =
      "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Type: video/mp4\r\nConnection: "
      "close\r\nContent-Range: bytes */1000\r\nContent-Length: 0\r\n\r\n";
  // INT64_MAX. With "0-" before it, the length end - start + 1 would overflow unless the end is
  // first cut to 999.
  const std::string kMax = "9223372036854775807";
  std::string many = "bytes=5-6";
  // Builds a header value of 4009 characters, of which just the leading 5-6 counts.
  for (int i = 0; i < 1000; ++i) many += ",1-2";
  struct Case {
    std::string range;
    std::string expected;  // empty: refused at the request
  } cases[] = {
      {"bytes=0-" + kMax, Head(200, "OK", "0-999/1000", 1000) + Body(0, 999)},
      {"bytes=1-" + kMax, Head(206, "Partial Content", "1-999/1000", 999) + Body(1, 999)},
      {"bytes=" + kMax + "-", k416},
      {"bytes=" + kMax + "-" + kMax, k416},
      {"bytes=9223372036854775806-" + kMax, k416},
      // An end equal to the size is one past the last byte.
      {"bytes=0-1000", Head(200, "OK", "0-999/1000", 1000) + Body(0, 999)},
      {"bytes=999-1000", Head(206, "Partial Content", "999-999/1000", 1) + Body(999, 999)},
      {"bytes=1000-1000", k416},
      {"bytes=0-0", Head(206, "Partial Content", "0-0/1000", 1) + Body(0, 0)},
      // Several ranges: the first is served.
      {"bytes=0-1,5-10,20-30", Head(206, "Partial Content", "0-1/1000", 2) + Body(0, 1)},
      {many, Head(206, "Partial Content", "5-6/1000", 2) + Body(5, 6)},
      // Not a range at all: the whole file.
      {"bytes=--5", Head(200, "OK", "0-999/1000", 1000) + Body(0, 999)},
      {"bytes=" + kMax + "-0", ""},
      {"bytes=-" + kMax + "-0", ""},
      {"bytes=-9223372036854775808-", ""},
      {"bytes=-1-5", ""},
      {"bytes=0-9223372036854775808", ""},
      {"bytes=18446744073709551615-18446744073709551616", ""},
  };
  // A value with no readable number ("bytes=--5") is ignored and the whole file is sent, while a
  // number out of range, a negative start or an end before the start refuses the request.
  for (const Case& c : cases) {
    const int r = Request("data_id=good", c.range.c_str());
    if (c.expected.empty()) {
      EXPECT_EQ(r, MG_FALSE) << c.range.substr(0, 60);
      EXPECT_EQ(conn.connection_param, nullptr);
      continue;
    }
    ASSERT_EQ(r, MG_MORE) << c.range.substr(0, 60);
    EXPECT_EQ(Serve(), c.expected) << c.range.substr(0, 60);
    EXPECT_EQ(conn.connection_param, nullptr);
  }
}

// A range end at the file size (one past the last byte) or at the last byte:
// the answer ends at the last byte, a whole file is a 200, and the response
// completes.
TEST_F(Mp4Endpoint, RangeEndAtTheFileSize) {
  // The status follows the bytes sent, not the presence of a Range: 0-999 covers all 1000 bytes
  // and is a 200, 0-998 is one short and is a 206. Left uncut, 0-1000 would promise 1001 bytes,
  // one more than the file can supply.
  struct Case {
    const char* range;
    std::string expected;
  } cases[] = {
      {"bytes=0-1000", Head(200, "OK", "0-999/1000", 1000) + Body(0, 999)},
      {"bytes=0-999", Head(200, "OK", "0-999/1000", 1000) + Body(0, 999)},
      {"bytes=0-998", Head(206, "Partial Content", "0-998/1000", 999) + Body(0, 998)},
      {"bytes=500-1000", Head(206, "Partial Content", "500-999/1000", 500) + Body(500, 999)},
      {"bytes=999-1000", Head(206, "Partial Content", "999-999/1000", 1) + Body(999, 999)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    ASSERT_EQ(Request("data_id=good", c.range), MG_MORE);
    EXPECT_EQ(Serve(), c.expected);
    EXPECT_EQ(conn.connection_param, nullptr);  // complete
  }
}

// The rows fail at different stages: no query, an empty or unknown id, a reversed, negative or
// overflowing range, a failed open, and an encoded NUL in the id.
TEST_F(Mp4Endpoint, RefusedRequestsKeepNothing) {
  struct Case {
    const char* query;
    const char* range;
    bool openOk;
  } cases[] = {
      {nullptr, nullptr, true},           {"data_id=", nullptr, true},
      {"data_id=bad", nullptr, true},     {"data_id=good", "bytes=500-100", true},
      {"data_id=good", "bytes=-5", true}, {"data_id=good", "bytes=99999999999999999999-", true},
      {"data_id=good", nullptr, false},   {"data_id=good%00x", nullptr, true},
  };
  for (const Case& c : cases) {
    fake.openOk = c.openOk;
    EXPECT_EQ(Request(c.query, c.range), MG_FALSE) << (c.query ? c.query : "") << c.range;
    EXPECT_EQ(conn.connection_param, nullptr);
  }
  ls_set_mp4_bridge(nullptr);
  // With opening allowed and a good id, the absent bridge is the one reason left to refuse.
  fake.openOk = true;
  EXPECT_EQ(Request("data_id=good", nullptr), MG_FALSE);
}

TEST_F(Mp4Endpoint, SizeKnownLateAndNegativeSize) {
  fake.sizeKnown = false;
  ASSERT_EQ(Request("data_id=good", "bytes=100-"), MG_MORE);
  // The head needs the total size, so until it is known a poll writes nothing and returns
  // MG_FALSE, which keeps the response pending.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ls_mp4_handler(&conn, MG_POLL), MG_FALSE);
  EXPECT_TRUE(fake.out.empty());
  // Success with a size still negative is not a size.
  fake.sizeKnown = true;
  fake.size = -1;
  EXPECT_EQ(ls_mp4_handler(&conn, MG_POLL), MG_FALSE);
  EXPECT_TRUE(fake.out.empty());
  fake.size = 1000;
  // The range parsed at the request is still applied once the size arrives: 1000 - 100 = 900
  // bytes.
  EXPECT_EQ(Serve(), Head(206, "Partial Content", "100-999/1000", 900) + Body(100, 999));
}

TEST_F(Mp4Endpoint, EmptyFile) {
  fake.size = 0;
  ASSERT_EQ(Request("data_id=good", nullptr), MG_MORE);
  // The last byte is size - 1, so an empty file gives "0--1/0" with length 0, and the response
  // still completes.
  EXPECT_EQ(Serve(), Head(200, "OK", "0--1/0", 0));
  ASSERT_EQ(Request("data_id=good", "bytes=5-"), MG_MORE);
  EXPECT_EQ(
      Serve(),
      "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Type: video/mp4\r\nConnection: "
      "close\r\nContent-Range: bytes */0\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(fake.reads, 0);
}

TEST_F(Mp4Endpoint, SlowReaderIsHeldAt512KiB) {
  // 4 MiB is eight times the 512 KiB limit, so the buffer fills long before the file ends.
  fake.size = int64_t(4) << 20;
  ASSERT_EQ(Request("data_id=good", nullptr), MG_MORE);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ls_mp4_handler(&conn, MG_POLL), MG_FALSE);
    EXPECT_LE(fake.out.size(), 0x80000u);
  }
  const int reads = fake.reads;
  EXPECT_EQ(ls_mp4_handler(&conn, MG_POLL), MG_FALSE);  // full: no read at all
  EXPECT_EQ(fake.reads, reads);
  // Head and body share the buffer, so the limit counts both; the lower bound leaves 200 bytes of
  // slack.
  EXPECT_GE(fake.out.size(), 0x80000u - 200);
  fake.out.erase(0, 0x40000);  // the reader takes half
  EXPECT_EQ(ls_mp4_handler(&conn, MG_POLL), MG_FALSE);
  // One poll refills all the freed room: 0x40000 bytes at no more than 8192 a read takes at least
  // 32 reads.
  EXPECT_EQ(fake.out.size(), 0x80000u);
  EXPECT_LE(fake.maxReadAsked, 8192);
  // The client leaves: the file is closed once.
  EXPECT_EQ(ls_mp4_handler(&conn, MG_CLOSE), MG_TRUE);
  EXPECT_EQ(conn.connection_param, nullptr);
  // Checked before TearDown sends its own MG_CLOSE, so the single close belongs to the client
  // leaving.
  EXPECT_EQ(fake.closes, 1);
}

}  // namespace

namespace {

// Readers copy entries while another thread creates and removes them: under
// the sanitizer no read touches a freed entry.
TEST(PlayData, ConcurrentRemovalNeverFreesAnEntryInUse) {
  dm_init_play_data();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      // The same id 5 is created and removed each round, so the reader's lookups keep colliding
      // with an entry that is coming or going.
      const int id = dm_create_play_data_ex("http://cdn.vidhub.invalid/v", 0, "file", i, 1, 5);
      dm_set_play_data_current_offset(id, i);
      dm_remove_play_data(5);
    }
    stop.store(true);
  });
  int seen = 0;
  while (!stop.load()) {
    PlayDataInfo info;
    if (dm_get_play_data_info(5, &info)) {
      // The text is read from the reader's own copy, so it must be intact even if the writer has
      // removed the entry since.
      EXPECT_EQ(info.file_id, "file");
      ++seen;
    }
  }
  // The writer has to finish before the table is torn down, and destroying a thread that was not
  // joined would end the process.
  writer.join();
  dm_deinit_play_data();
  // Timing decides how often the reader meets a live entry, and zero is allowed; the memory checks
  // during the loop are what matter.
  EXPECT_GE(seen, 0);
}

}  // namespace
