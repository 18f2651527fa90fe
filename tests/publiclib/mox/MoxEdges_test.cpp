// The codec at its edges: the values on both sides of each integer form,
// skipping every wire type before a wanted field, and bytes that end inside
// a head or carry a count in a form the reader refuses.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "publiclib/mox/MoxInputStream.h"
#include "publiclib/mox/MoxOutputStream.h"
#include "support/hex_bytes.h"

using loam::BufferReader;
using loam::BufferWriter;
using testsupport::hexBytes;
using testsupport::toHex;

namespace {

using Out = loam::MoxOutputStream<BufferWriter>;
using In = loam::MoxInputStream<BufferReader>;

std::string hexOf(const Out& os) { return toHex(os.buffer().data(), os.buffer().length()); }

// Reads tag 1 into a member of type T: the value as text, or the exception.
template <class T>
std::string readAs(const std::vector<uint8_t>& bytes) {
  In is(bytes.data(), bytes.size());
  T v = 0;
  try {
    is.read(v, 1, true);
  } catch (const loam::MoxDecodeException& e) {
    return e.what();
  }
  return std::to_string(v);
}

// A record that knows only its tag 0.
struct First : loam::MoxStructBase {
  int32_t v = 0;
  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(v, 0, true);
  }
};

}  // namespace

// Each signed edge value and its neighbour past the edge: exact bytes from
// every member width that holds it, read back by every reader that accepts
// the form, refused by the next narrower one.
TEST(MoxEdges, SignedFormBoundaries) {
  struct Case {
    int64_t value;
    int width;  // bytes of the narrowest member that holds it
    const char* hex;
  };
  const Case cases[] = {
      {127, 1, "10 7F"},
      {128, 2, "11 00 80"},
      {-128, 1, "10 80"},
      {-129, 2, "11 FF 7F"},
      {32767, 2, "11 7F FF"},
      {32768, 4, "12 00 00 80 00"},
      {-32768, 2, "11 80 00"},
      {-32769, 4, "12 FF FF 7F FF"},
      {2147483647LL, 4, "12 7F FF FF FF"},
      {2147483648LL, 8, "13 00 00 00 00 80 00 00 00"},
      {-2147483648LL, 4, "12 80 00 00 00"},
      {-2147483649LL, 8, "13 FF FF FF FF 7F FF FF FF"},
  };
  // The reader's text for a member of `width` bytes meeting the form of a
  // value that needs `need` bytes.
  auto mismatch = [](int width, int need) {
    const char* name = width == 1 ? "Char" : width == 2 ? "Short" : width == 4 ? "Int32" : "Int64";
    const int type = need == 1 ? 0 : need == 2 ? 1 : need == 4 ? 2 : 3;
    return std::string("read '") + name +
           "' type mismatch, tag: 1, get type: " + std::to_string(type) + ".";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string want = std::to_string(c.value);
    // The writer picks the form from the value, whatever the member width.
    std::vector<std::function<void(Out&)>> writers = {
        [&](Out& o) { o.write(static_cast<int64_t>(c.value), 1); }};
    if (c.width <= 4) writers.push_back([&](Out& o) { o.write(static_cast<int32_t>(c.value), 1); });
    if (c.width <= 2) writers.push_back([&](Out& o) { o.write(static_cast<int16_t>(c.value), 1); });
    if (c.width == 1) writers.push_back([&](Out& o) { o.write(static_cast<int8_t>(c.value), 1); });
    for (const auto& w : writers) {
      Out os;
      w(os);
      EXPECT_EQ(hexOf(os), c.hex);
    }
    const std::vector<uint8_t> bytes = hexBytes(c.hex);
    EXPECT_EQ(readAs<int64_t>(bytes), want);
    EXPECT_EQ(readAs<int32_t>(bytes), c.width <= 4 ? want : mismatch(4, c.width));
    EXPECT_EQ(readAs<int16_t>(bytes), c.width <= 2 ? want : mismatch(2, c.width));
    EXPECT_EQ(readAs<int8_t>(bytes), c.width <= 1 ? want : mismatch(1, c.width));
  }
}

// Unsigned members go as the value they denote and come back whole through
// the next wider reader.
TEST(MoxEdges, UnsignedFormBoundaries) {
  struct Case {
    const char* name;
    std::function<void(Out&)> write;
    const char* hex;
    std::function<std::string(const std::vector<uint8_t>&)> read;
    const char* value;
  };
  auto u8 = [](uint8_t v) { return [v](Out& o) { o.write(v, 1); }; };
  auto u16 = [](uint16_t v) { return [v](Out& o) { o.write(v, 1); }; };
  auto u32 = [](uint32_t v) { return [v](Out& o) { o.write(v, 1); }; };
  const Case cases[] = {
      {"uint8 127", u8(127), "10 7F", readAs<uint8_t>, "127"},
      {"uint8 128", u8(128), "11 00 80", readAs<uint8_t>, "128"},
      {"uint8 255", u8(255), "11 00 FF", readAs<uint8_t>, "255"},
      {"uint16 32767", u16(32767), "11 7F FF", readAs<uint16_t>, "32767"},
      {"uint16 32768", u16(32768), "12 00 00 80 00", readAs<uint16_t>, "32768"},
      {"uint16 65535", u16(65535), "12 00 00 FF FF", readAs<uint16_t>, "65535"},
      {"uint32 2^31-1", u32(0x7FFFFFFFu), "12 7F FF FF FF", readAs<uint32_t>, "2147483647"},
      {"uint32 2^31", u32(0x80000000u), "13 00 00 00 00 80 00 00 00", readAs<uint32_t>,
       "2147483648"},
      {"uint32 2^32-1", u32(0xFFFFFFFFu), "13 00 00 00 00 FF FF FF FF", readAs<uint32_t>,
       "4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Out os;
    c.write(os);
    EXPECT_EQ(hexOf(os), c.hex);
    EXPECT_EQ(c.read(hexBytes(c.hex)), c.value);
  }
}

// A field of each wire type at tag 1 is passed over, both by the search for
// a later tag and by a record that does not know it; the field after it is
// then read.
TEST(MoxEdges, SkipsEveryWireTypeThenReadsTheNextField) {
  std::string longString = "17 00 00 01 2C";  // 300 bytes
  for (int i = 0; i < 300; ++i) longString += " 41";
  std::string longBytes = "1D 00 01 01 2C";  // 300 raw bytes, count as INT16
  for (int i = 0; i < 300; ++i) longBytes += " 0B";
  struct Case {
    const char* name;
    std::string hex;  // one field at tag 1
  };
  const Case cases[] = {
      {"INT8", "10 FF"},
      {"INT16", "11 0A 0B"},
      {"INT32", "12 0B 0B 0B 0B"},
      {"INT64", "13 0B 0B 0B 0B 0B 0B 0B 0B"},
      {"FLOAT", "14 0B 0B 0B 0B"},
      {"DOUBLE", "15 0B 0B 0B 0B 0B 0B 0B 0B"},
      {"ZERO", "1C"},
      {"short string", "16 03 0B 0B 0B"},
      {"empty short string", "16 00"},
      {"long string", longString},
      {"byte array", "1D 00 00 03 0B 0A 0B"},
      {"long byte array", longBytes},
      // The last key and element carry tag 210: one not skipped would end
      // the search for tag 200.
      {"map", "18 00 02 0C 06 01 0B F0 D2 03 0A 10 01 0B"},
      {"list", "19 00 03 0A 0B 0A 10 01 26 01 0B 0B F0 D2 03"},
      {"empty list", "19 0C"},
      {"nested record", "1A 0A 06 01 0B 0B 19 00 01 0C 0B"},
      {"two-byte head", "F0 0E 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Flat: the search for tag 200 (a two-byte head) passes the field.
    {
      const std::vector<uint8_t> b = hexBytes(c.hex + " F0 C8 07");
      In is(b.data(), b.size());
      int32_t v = 0;
      try {
        is.read(v, 200, true);
      } catch (const loam::MoxDecodeException& e) {
        ADD_FAILURE() << e.what();
      }
      EXPECT_EQ(v, 7);
      EXPECT_TRUE(is.buffer().atEnd());
    }
    // Inside a record that reads only its tag 0.
    {
      const std::vector<uint8_t> b = hexBytes("0A 00 05 " + c.hex + " 0B 10 09");
      In is(b.data(), b.size());
      First rec;
      int32_t next = 0;
      try {
        is.read(rec, 0, true);
        is.read(next, 1, true);
      } catch (const loam::MoxDecodeException& e) {
        ADD_FAILURE() << e.what();
      }
      EXPECT_EQ(rec.v, 5);
      EXPECT_EQ(next, 9);
      EXPECT_TRUE(is.buffer().atEnd());
    }
  }
}

// Bytes that end on the first byte of a two-byte head, and counts in the
// 64-bit form, which no count reader accepts.
TEST(MoxEdges, CutHeadsAndWideCounts) {
  auto result = [](const std::string& hex, const std::function<void(In&)>& f) {
    const std::vector<uint8_t> b = hexBytes(hex);
    In is(b.data(), b.size());
    try {
      f(is);
    } catch (const loam::MoxDecodeException& e) {
      return std::string(e.what());
    }
    return std::string("ok");
  };
  // The search meets the cut head and fails quietly; a required read then
  // reports the field as absent; an optional one leaves its value.
  int32_t v = 42;
  EXPECT_EQ(result("10 05 F0", [&](In& i) { i.read(v, 20, false); }), "ok");
  EXPECT_EQ(v, 42);
  EXPECT_EQ(result("10 05 F0", [&](In& i) { i.read(v, 20, true); }),
            "require field not exist, tag: 20");
  EXPECT_EQ(result("F0",
                   [&](In& i) {
                     loam::DataHead h;
                     h.peekFrom(i);
                   }),
            "buffer overflow when peekBuf, over 1.");
  EXPECT_EQ(result("10 05 F0", [](In& i) { i.skipToStructEnd(); }),
            "buffer overflow when peekBuf, over 3.");
  // One byte more makes the head whole.
  EXPECT_EQ(result("10 05 F0 14", [&](In& i) { i.read(v, 20, true); }),
            "buffer overflow when peekBuf, over 4.");
  EXPECT_EQ(result("10 05 F0 14 2B", [&](In& i) { i.read(v, 20, true); }), "ok");
  EXPECT_EQ(v, 43);

  // A list, map or byte-array count in the 64-bit form.
  const std::string wide = "03 00 00 00 00 00 00 00 01";
  std::vector<First> list;
  EXPECT_EQ(result("09 " + wide + " 0A 00 05 0B", [&](In& i) { i.read(list, 0, true); }),
            "read 'Int32' type mismatch, tag: 0, get type: 3.");
  EXPECT_EQ(result("09 " + wide + " 0A 00 05 0B 0B", [](In& i) { i.skipToStructEnd(); }),
            "read 'Int32' type mismatch, tag: 0, get type: 3.");
  EXPECT_EQ(result("08 " + wide + " 0C 0C 0B", [](In& i) { i.skipToStructEnd(); }),
            "read 'Int32' type mismatch, tag: 0, get type: 3.");
  EXPECT_EQ(result("0D 00 " + wide + " 0B 0B", [](In& i) { i.skipToStructEnd(); }),
            "read 'Int32' type mismatch, tag: 0, get type: 3.");
  // In front of a wanted tag the same field ends the search quietly.
  EXPECT_EQ(result("09 " + wide + " 0A 0B 10 07", [&](In& i) { i.read(v, 1, true); }),
            "require field not exist, tag: 1");
}

namespace {

// Reads tag 0 as a list of T from bytes; the exception text or "ok", and
// the capacity the vector was left with.
// Runs f on a reader over bytes: "ok" or the exception text.
std::string resultOf(const std::vector<uint8_t>& bytes, const std::function<void(In&)>& f) {
  In is(bytes.data(), bytes.size());
  try {
    f(is);
  } catch (const loam::MoxDecodeException& e) {
    return e.what();
  }
  return "ok";
}

template <class T>
std::pair<std::string, size_t> readListOf(const std::vector<uint8_t>& bytes) {
  In is(bytes.data(), bytes.size());
  std::vector<T> v;
  std::string result = "ok";
  try {
    is.read(v, 0, true);
  } catch (const loam::MoxDecodeException& e) {
    result = e.what();
  }
  return {result, v.capacity()};
}

}  // namespace

// A list count far above what the bytes could hold is refused before the
// vector is sized, whatever the element type: the vector never gets storage.
TEST(MoxEdges, ListCountBeyondTheBytesIsRefusedBeforeAllocating) {
  struct Kind {
    const char* name;
    const char* elements;  // three of the smallest elements of the kind
    std::function<std::pair<std::string, size_t>(const std::vector<uint8_t>&)> read;
  };
  const Kind kinds[] = {
      {"int8", "0C 0C 0C", readListOf<int8_t>},
      {"bool", "0C 0C 0C", readListOf<bool>},
      {"int16", "0C 0C 0C", readListOf<int16_t>},
      {"int32", "0C 0C 0C", readListOf<int32_t>},
      {"uint32", "0C 0C 0C", readListOf<uint32_t>},
      {"int64", "0C 0C 0C", readListOf<int64_t>},
      {"double", "0C 0C 0C", readListOf<double>},
      {"string", "06 00 06 00 06 00", readListOf<std::string>},
      {"record", "0A 0C 0B 0A 0C 0B 0A 0C 0B", readListOf<First>},
  };
  // 1000 elements fit the decode budget, so only the bytes can refuse
  // them; 2^31-1 is the largest count the wire carries.
  for (uint32_t count : {1000u, 0x7FFFFFFFu}) {
    const std::string head =
        "09 02 " + toHex(std::vector<uint8_t>{uint8_t(count >> 24), uint8_t(count >> 16),
                                              uint8_t(count >> 8), uint8_t(count)});
    for (const Kind& k : kinds) {
      SCOPED_TRACE(std::string(k.name) + " x " + std::to_string(count));
      const auto got = k.read(hexBytes(head + " " + k.elements));
      EXPECT_NE(got.first, "ok");
      EXPECT_EQ(got.second, 0u);
    }
  }
  // Three elements with three behind them decode.
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.read(hexBytes(std::string("09 00 03 ") + k.elements)).first, "ok");
  }
}

// A string's bytes are passed over by exactly its length. The filler bytes
// are heads of the invalid type 14, so a skip that lands one byte short or
// long of the next field fails instead of parsing filler as fields.
TEST(MoxEdges, StringsAreSkippedByExactlyTheirLength) {
  for (uint32_t len : {0u, 1u, 254u, 255u, 256u, 257u, 300u, 70000u}) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> field;
    if (len <= 255) {
      field = {0x06, uint8_t(len)};
    } else {
      field = {0x07, uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
    }
    field.insert(field.end(), len, 0xEE);
    const std::vector<uint8_t> next = hexBytes("12 00 00 00 07");  // tag 1: int32 7

    // Flat: the search for tag 1 passes the string.
    std::vector<uint8_t> flat = field;
    flat.insert(flat.end(), next.begin(), next.end());
    int32_t v = 0;
    bool atEnd = false;
    EXPECT_EQ(resultOf(flat,
                       [&](In& i) {
                         i.read(v, 1, true);
                         atEnd = i.buffer().atEnd();
                       }),
              "ok");
    EXPECT_EQ(v, 7);
    EXPECT_TRUE(atEnd);
    // Read, it is exactly its bytes and the next field follows.
    std::string s;
    EXPECT_EQ(resultOf(flat,
                       [&](In& i) {
                         i.read(s, 0, true);
                         i.read(v, 1, true);
                       }),
              "ok");
    EXPECT_EQ(s, std::string(len, '\xEE'));
    // Inside a record that reads only its tag 0, as a trailing field.
    std::vector<uint8_t> rec = hexBytes("0A 00 05");
    rec.push_back(0x10 | (field[0] & 0x0F));  // the same string at tag 1
    rec.insert(rec.end(), field.begin() + 1, field.end());
    rec.push_back(0x0B);
    rec.insert(rec.end(), {0x10, 0x09});  // tag 1 after the record: 9
    First r;
    int32_t after = 0;
    EXPECT_EQ(resultOf(rec,
                       [&](In& i) {
                         i.read(r, 0, true);
                         i.read(after, 1, true);
                       }),
              "ok");
    EXPECT_EQ(r.v, 5);
    EXPECT_EQ(after, 9);
  }
}

// peekBuf and peekByte look `offset` bytes past the position: allowed up to
// the last byte, refused one past it and for offsets and lengths so large
// that their sum wraps; the position never moves.
TEST(MoxEdges, BufferReaderOffsets) {
  const std::vector<uint8_t> bytes = hexBytes("10 11 12 13 14 15 16 17");
  BufferReader r(bytes.data(), bytes.size());
  r.readByte();
  r.readByte();  // 6 bytes left: 12 .. 17
  struct Case {
    uint64_t len;
    uint64_t offset;
    const char* hex;  // what is copied, or null when refused
  };
  const Case cases[] = {
      {2, 0, "12 13"},          {2, 4, "16 17"},
      {2, 5, nullptr},          {6, 0, "12 13 14 15 16 17"},
      {7, 0, nullptr},          {0, 6, ""},
      {0, 7, nullptr},          {1, UINT64_MAX, nullptr},
      {UINT64_MAX, 1, nullptr}, {UINT64_MAX, UINT64_MAX, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.len) + " at " + std::to_string(c.offset));
    uint8_t out[8] = {0};
    bool refused = false;
    try {
      r.peekBuf(out, c.len, c.offset);
    } catch (const loam::MoxDecodeException& e) {
      refused = true;
      EXPECT_STREQ(e.what(), "buffer overflow when peekBuf, over 8.");
    }
    EXPECT_EQ(refused, c.hex == nullptr);
    if (c.hex != nullptr) {
      EXPECT_EQ(toHex(out, c.len), c.hex);
    }
    EXPECT_EQ(r.position(), 2u);
  }
  EXPECT_EQ(r.peekByte(0), 0x12);
  EXPECT_EQ(r.peekByte(5), 0x17);
  for (uint64_t offset : {uint64_t(6), UINT64_MAX}) {
    SCOPED_TRACE(offset);
    EXPECT_THROW(r.peekByte(offset), loam::MoxDecodeException);
  }
  EXPECT_EQ(r.position(), 2u);
}
