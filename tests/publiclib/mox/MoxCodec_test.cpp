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

struct Item : loam::MoxStructBase {
  int32_t id = 0;
  std::string name;
  bool flag = true;

  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(id, 1, true);
    is.read(name, 2, false);
    is.read(flag, 3, false);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(id, 1);
    os.write(name, 2);
    os.write(flag, 3);
  }
};

struct Outer : loam::MoxStructBase {
  Item item;
  std::vector<Item> items;
  int64_t tail = 0;

  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(item, 0, true);
    is.read(items, 1, false);
    is.read(tail, 2, false);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(item, 0);
    os.write(items, 1);
    os.write(tail, 2);
  }
};

enum Colour { kColourRed = 1, kColourBlue = 3 };

// A record whose only field is optional.
struct Bare : loam::MoxStructBase {
  int32_t v = 0;
  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(v, 1, false);
  }
};

std::string hexOf(Out& os) { return toHex(os.buffer().data(), os.buffer().length()); }

// Runs f on a reader over bytes; returns "ok" or the exception text.
std::string readResult(const std::vector<uint8_t>& bytes, const std::function<void(In&)>& f) {
  In is(bytes.data(), bytes.size());
  try {
    f(is);
    return "ok";
  } catch (const loam::MoxDecodeException& e) {
    return e.what();
  }
}

struct Golden {
  const char* name;
  std::function<void(Out&)> write;
  const char* hex;
  std::function<void(In&)> check;  // reads the value back and checks it
};

TEST(MoxCodec, GoldenEncodingsRoundTrip) {
  const std::vector<Golden> table = {
      {"zero at tag 3", [](Out& o) { o.write(0, 3); }, "3C",
       [](In& i) {
         int32_t v = 7;
         i.read(v, 3, true);
         EXPECT_EQ(v, 0);
       }},
      {"zero at tag 15", [](Out& o) { o.write(int64_t(0), 15); }, "FC 0F",
       [](In& i) {
         int64_t v = 7;
         i.read(v, 15, true);
         EXPECT_EQ(v, 0);
       }},
      {"1 at tag 15", [](Out& o) { o.write(int8_t(1), 15); }, "F0 0F 01",
       [](In& i) {
         int8_t v = 0;
         i.read(v, 15, true);
         EXPECT_EQ(v, 1);
       }},
      {"-129 at tag 0", [](Out& o) { o.write(-129, 0); }, "01 FF 7F",
       [](In& i) {
         int16_t v = 0;
         i.read(v, 0, true);
         EXPECT_EQ(v, -129);
       }},
      {"2147483648 at tag 0", [](Out& o) { o.write(int64_t(2147483648LL), 0); },
       "03 00 00 00 00 80 00 00 00",
       [](In& i) {
         int64_t v = 0;
         i.read(v, 0, true);
         EXPECT_EQ(v, 2147483648LL);
       }},
      {"-2147483648 at tag 1", [](Out& o) { o.write(int64_t(INT32_MIN), 1); }, "12 80 00 00 00",
       [](In& i) {
         int32_t v = 0;
         i.read(v, 1, true);
         EXPECT_EQ(v, INT32_MIN);
       }},
      {"uint32 0x80000000 at tag 6", [](Out& o) { o.write(uint32_t(0x80000000u), 6); },
       "63 00 00 00 00 80 00 00 00",
       [](In& i) {
         uint32_t v = 0;
         i.read(v, 6, true);
         EXPECT_EQ(v, 0x80000000u);
       }},
      {"command 60239 as int16", [](Out& o) { o.write(int16_t(-5297), 1); }, "11 EB 4F",
       [](In& i) {
         int16_t v = 0;
         i.read(v, 1, true);
         EXPECT_EQ(uint16_t(v), 60239);
       }},
      {"uint16 60239 at tag 1", [](Out& o) { o.write(uint16_t(60239), 1); }, "12 00 00 EB 4F",
       [](In& i) {
         uint16_t v = 0;
         i.read(v, 1, true);
         EXPECT_EQ(v, 60239);
       }},
      {"enumeration at tag 2", [](Out& o) { o.write(kColourBlue, 2); }, "20 03",
       [](In& i) {
         Colour v = kColourRed;
         i.read(v, 2, true);
         EXPECT_EQ(v, kColourBlue);
       }},
      {"true at tag 7", [](Out& o) { o.write(true, 7); }, "70 01",
       [](In& i) {
         bool v = false;
         i.read(v, 7, true);
         EXPECT_TRUE(v);
       }},
      {"false at tag 7", [](Out& o) { o.write(false, 7); }, "7C",
       [](In& i) {
         bool v = true;
         i.read(v, 7, true);
         EXPECT_FALSE(v);
       }},
      {"float 0 at tag 3", [](Out& o) { o.write(0.0f, 3); }, "34 00 00 00 00",
       [](In& i) {
         double v = 1;
         i.read(v, 3, true);
         EXPECT_EQ(v, 0.0);
       }},
      {"float 1.5 at tag 3", [](Out& o) { o.write(1.5f, 3); }, "34 3F C0 00 00",
       [](In& i) {
         double v = 0;
         i.read(v, 3, true);
         EXPECT_EQ(v, 1.5);
       }},
      {"empty string at tag 3", [](Out& o) { o.write(std::string(), 3); }, "36 00",
       [](In& i) {
         std::string v = "old";
         i.read(v, 3, true);
         EXPECT_EQ(v, "");
       }},
      {"empty list at tag 2", [](Out& o) { o.write(std::vector<Item>(), 2); }, "29 0C",
       [](In& i) {
         std::vector<Item> v(3);
         i.read(v, 2, true);
         EXPECT_TRUE(v.empty());
       }},
      {"list of strings at tag 5",
       [](Out& o) {
         o.write(std::vector<std::string>{"a", "bc"}, 5);
       },
       "59 00 02 06 01 61 06 02 62 63",
       [](In& i) {
         std::vector<std::string> v;
         i.read(v, 5, true);
         EXPECT_EQ(v, (std::vector<std::string>{"a", "bc"}));
       }},
      {"list of numbers at tag 1",
       [](Out& o) {
         o.write(std::vector<int64_t>{0, -1, 300}, 1);
       },
       "19 00 03 0C 00 FF 01 01 2C",
       [](In& i) {
         std::vector<int64_t> v;
         i.read(v, 1, true);
         EXPECT_EQ(v, (std::vector<int64_t>{0, -1, 300}));
       }},
      {"record with list of records",
       [](Out& o) {
         Outer x;
         x.item.id = 5;
         x.item.name = "n";
         x.items.resize(1);
         x.items[0].flag = false;
         x.tail = -1;
         o.write(x, 4);
       },
       "4A 0A 10 05 26 01 6E 30 01 0B 19 00 01 0A 1C 26 00 3C 0B 20 FF 0B",
       [](In& i) {
         Outer x;
         i.read(x, 4, true);
         EXPECT_EQ(x.item.id, 5);
         EXPECT_EQ(x.item.name, "n");
         ASSERT_EQ(x.items.size(), 1u);
         EXPECT_FALSE(x.items[0].flag);
         EXPECT_EQ(x.tail, -1);
       }},
      {"byte array at tag 0, then 0 at tag 1",
       [](Out& o) {
         o.writeBytes("\x01\x02\x03", 3, 0);
         o.write(0, 1);
       },
       "0D 00 00 03 01 02 03 1C",
       [](In& i) {
         int32_t v = 9;
         i.read(v, 1, true);
         EXPECT_EQ(v, 0);
       }},
  };
  for (const Golden& g : table) {
    SCOPED_TRACE(g.name);
    Out os;
    g.write(os);
    EXPECT_EQ(hexOf(os), g.hex);
    std::vector<uint8_t> bytes = hexBytes(g.hex);
    EXPECT_EQ(readResult(bytes, g.check), "ok");
  }
}

TEST(MoxCodec, StringForms) {
  Out os;
  os.write(std::string(255, 'a'), 0);
  os.write(std::string(256, 'b'), 1);
  const uint8_t* p = os.buffer().data();
  ASSERT_EQ(os.buffer().length(), 2u + 255 + 5 + 256);
  EXPECT_EQ(toHex(p, 2), "06 FF");
  EXPECT_EQ(toHex(p + 257, 5), "17 00 00 01 00");
  In is(p, os.buffer().length());
  std::string a, b;
  is.read(a, 0, true);
  is.read(b, 1, true);
  EXPECT_EQ(a, std::string(255, 'a'));
  EXPECT_EQ(b, std::string(256, 'b'));

  // Over 0x6400000 bytes: refused by the writer...
  Out big;
  try {
    big.write(std::string(0x6400001, 'x'), 2);
    FAIL() << "no exception";
  } catch (const loam::MoxDecodeInvalidValue& e) {
    EXPECT_STREQ(e.what(), "invalid string size, tag: 2, size: 104857601");
  }
  // ...and by the reader, before anything is allocated.
  std::string s = "keep";
  EXPECT_EQ(readResult(hexBytes("27 06 40 00 01"), [&](In& i) { i.read(s, 2, true); }),
            "invalid string size, tag: 2, size: 104857601");
  // A long length past the end of the bytes is the overflow error.
  EXPECT_EQ(readResult(hexBytes("27 06 3F FF FF 41 42"), [&](In& i) { i.read(s, 2, true); }),
            "buffer overflow when peekBuf, over 7.");
  EXPECT_EQ(s, "keep");
}

// Reader width x wire type: the value read or the exact mismatch text.
TEST(MoxCodec, ReaderAcceptanceMatrix) {
  struct Wire {
    const char* name;
    const char* hex;  // one field at tag 2
  };
  const Wire wires[] = {
      {"INT8", "20 FF"},
      {"INT16", "21 FF 7F"},
      {"INT32", "22 FF FF 7F FF"},
      {"INT64", "23 FF FF FF FF 7F FF FF FF"},
      {"ZERO", "2C"},
      {"FLOAT", "24 3F C0 00 00"},
      {"DOUBLE", "25 3F F8 00 00 00 00 00 00"},
      {"STRING", "26 01 41"},
      {"LIST", "29 0C"},
      {"STRUCT", "2A 0B"},
  };
  auto asChar = [](In& i) {
    int8_t v = 1;
    i.read(v, 2, true);
    return std::to_string(v);
  };
  auto asShort = [](In& i) {
    int16_t v = 1;
    i.read(v, 2, true);
    return std::to_string(v);
  };
  auto asInt = [](In& i) {
    int32_t v = 1;
    i.read(v, 2, true);
    return std::to_string(v);
  };
  auto asLong = [](In& i) {
    int64_t v = 1;
    i.read(v, 2, true);
    return std::to_string(v);
  };
  auto asDouble = [](In& i) {
    double v = 1;
    i.read(v, 2, true);
    return std::to_string(v);
  };
  auto asString = [](In& i) {
    std::string v;
    i.read(v, 2, true);
    return "'" + v + "'";
  };
  auto asStruct = [](In& i) {
    Bare v;
    i.read(v, 2, true);
    return std::to_string(v.v);
  };
  auto asVector = [](In& i) {
    std::vector<Item> v(1);
    i.read(v, 2, true);
    return std::to_string(v.size());
  };
  const std::vector<std::pair<const char*, std::function<std::string(In&)>>> readers = {
      {"Char", asChar},     {"Short", asShort},   {"Int32", asInt},     {"Int64", asLong},
      {"Double", asDouble}, {"string", asString}, {"struct", asStruct}, {"vector", asVector},
  };
  // Rows: readers; columns: wires. "m" stands for the reader's mismatch text.
  const char* expected[8][10] = {
      {"-1", "m", "m", "m", "0", "m", "m", "m", "m", "m"},
      {"-1", "-129", "m", "m", "0", "m", "m", "m", "m", "m"},
      {"-1", "-129", "-32769", "m", "0", "m", "m", "m", "m", "m"},
      {"-1", "-129", "-32769", "-2147483649", "0", "m", "m", "m", "m", "m"},
      {"m", "m", "m", "m", "0.000000", "1.500000", "1.500000", "m", "m", "m"},
      {"m", "m", "m", "m", "m", "m", "m", "'A'", "m", "m"},
      {"m", "m", "m", "m", "m", "m", "m", "m", "m", "0"},
      {"m", "m", "m", "m", "m", "m", "m", "m", "0", "m"},
  };
  const int types[10] = {0, 1, 2, 3, 12, 4, 5, 6, 9, 10};
  for (size_t r = 0; r < readers.size(); ++r) {
    for (size_t w = 0; w < 10; ++w) {
      SCOPED_TRACE(std::string(readers[r].first) + " from " + wires[w].name);
      std::vector<uint8_t> bytes = hexBytes(wires[w].hex);
      In is(bytes.data(), bytes.size());
      std::string got;
      try {
        got = readers[r].second(is);
      } catch (const loam::MoxDecodeMismatch& e) {
        got = e.what();
      }
      std::string want = expected[r][w];
      if (want == "m") {
        want = std::string("read '") + readers[r].first +
               "' type mismatch, tag: 2, get type: " + std::to_string(types[w]) + ".";
      }
      EXPECT_EQ(got, want);
    }
  }
}

TEST(MoxCodec, SearchRules) {
  // Optional tag 5 absent between tags 0 and 7: untouched, position on tag 7.
  {
    std::vector<uint8_t> b = hexBytes("00 01 70 02");
    In is(b.data(), b.size());
    int32_t v0 = 0, v5 = 42, v7 = 0;
    is.read(v0, 0, true);
    is.read(v5, 5, false);
    EXPECT_EQ(v5, 42);
    EXPECT_EQ(is.buffer().position(), 2u);
    is.read(v7, 7, true);
    EXPECT_EQ(v7, 2);
  }
  // Required fields absent: the 8-bit reader's text ends with a full stop.
  EXPECT_EQ(readResult(hexBytes("00 01"),
                       [](In& i) {
                         int8_t v;
                         i.read(v, 3, true);
                       }),
            "require field not exist, tag: 3.");
  EXPECT_EQ(readResult(hexBytes("00 01"),
                       [](In& i) {
                         int32_t v;
                         i.read(v, 3, true);
                       }),
            "require field not exist, tag: 3");
  // A struct end stops the search: tag 1 missing inside the record at tag 0 is
  // reported although the next record holds a tag 1.
  EXPECT_EQ(readResult(hexBytes("0A 26 01 41 0B 1A 10 05 0B"),
                       [](In& i) {
                         Item v;
                         i.read(v, 0, true);
                       }),
            "require field not exist, tag: 1");
  // Unknown trailing fields, nested records, lists and maps included, are
  // skipped up to the record's end; the next field is then read.
  {
    std::vector<uint8_t> b = hexBytes(
        "0A 10 07 40 01 5A 0A 0B 1C 0B 69 00 02 0C 26 01 41 78 00 01 00 01 FD 20 00 00 02 AA BB 0B"
        " 10 09");
    In is(b.data(), b.size());
    Item v;
    v.name = "stale";
    v.flag = false;
    is.read(v, 0, true);
    EXPECT_EQ(v.id, 7);
    EXPECT_EQ(v.name, "");  // absent: reset to the defaults
    EXPECT_TRUE(v.flag);
    int32_t next = 0;
    is.read(next, 1, true);
    EXPECT_EQ(next, 9);
  }
}

// Reads into values that already own memory: a present string replaces the
// old one whatever the two lengths, a record read is back to its defaults
// before its fields, and a list replaces the old elements.
TEST(MoxCodec, ReadsReplaceWhatTheTargetHeld) {
  const std::string longText(40, 'L');
  Outer src;
  src.item.id = 5;
  src.item.name = "short";
  src.items.resize(1);
  src.items[0].id = 6;  // name absent on the wire: empty
  Out os;
  os.write(src, 0);
  os.write(std::string(), 1);
  os.write(longText, 2);
  os.write(std::string("s"), 3);
  std::vector<uint8_t> b(os.buffer().data(), os.buffer().data() + os.buffer().length());

  Outer dst;
  dst.item.name = longText + "old";
  dst.item.flag = false;
  dst.items.resize(3);
  for (Item& i : dst.items) i.name = longText;
  dst.tail = 9;
  std::string empty = longText, grown = "x", shrunk = longText + longText;
  In is(b.data(), b.size());
  is.read(dst, 0, true);
  is.read(empty, 1, true);
  is.read(grown, 2, true);
  is.read(shrunk, 3, true);
  EXPECT_EQ(dst.item.id, 5);
  EXPECT_EQ(dst.item.name, "short");
  EXPECT_TRUE(dst.item.flag);
  ASSERT_EQ(dst.items.size(), 1u);
  EXPECT_EQ(dst.items[0].id, 6);
  EXPECT_EQ(dst.items[0].name, "");
  EXPECT_EQ(dst.tail, 0);
  EXPECT_EQ(empty, "");
  EXPECT_EQ(grown, longText);
  EXPECT_EQ(shrunk, "s");
  EXPECT_TRUE(is.buffer().atEnd());
  // What was charged: the strings' bytes and the list's element.
  EXPECT_EQ(is.decodedBytes(), 5 + sizeof(Item) + longText.size() + 1);

  // A target emptied but still holding its memory, and one holding the very
  // bytes being read.
  Out field;
  field.write(longText + longText, 0);
  std::string cleared = longText + longText + longText;
  cleared.clear();
  std::string self(reinterpret_cast<const char*>(field.buffer().data()), field.buffer().length());
  In fromField(field.buffer().data(), field.buffer().length());
  fromField.read(cleared, 0, true);
  In fromSelf(self.data(), self.size());
  fromSelf.read(self, 0, true);
  EXPECT_EQ(cleared, longText + longText);
  EXPECT_EQ(self, longText + longText);
}

// The budget is exact: reaching it is allowed, one byte more is refused.
TEST(MoxCodec, DecodeBudgetBoundary) {
  const std::vector<uint8_t> b = hexBytes("06 04 61 62 63 64");
  for (uint64_t taken : {96u, 97u}) {
    In is(b.data(), b.size());
    is.setDecodeBudget(100, taken);
    std::string v;
    if (taken == 96) {
      is.read(v, 0, true);
      EXPECT_EQ(v, "abcd");
      EXPECT_EQ(is.decodedBytes(), 100u);
    } else {
      EXPECT_THROW(is.read(v, 0, true), loam::MoxDecodeInvalidValue);
      EXPECT_EQ(v, "");
    }
  }
}

TEST(MoxCodec, ListCountErrors) {
  std::vector<Item> v;
  EXPECT_EQ(readResult(hexBytes("09 00 FF"), [&](In& i) { i.read(v, 0, true); }),
            "invalid size, tag: 0, type: 9, size: -1");
  EXPECT_EQ(readResult(hexBytes("09 00 02 0A 10 01 0B"), [&](In& i) { i.read(v, 0, true); }),
            "require field not exist, tag: 0");
  // The elements of a list must be records at tag 0.
  EXPECT_EQ(readResult(hexBytes("09 00 01 0C 0C"), [&](In& i) { i.read(v, 0, true); }),
            "read 'struct' type mismatch, tag: 0, get type: 12.");
}

// Hostile inputs: must end in a decode exception, never a crash, a huge
// allocation or an endless loop.
TEST(MoxCodec, HostileInput) {
  // A huge list count in a tiny message: refused before anything is allocated.
  std::vector<Item> items;
  EXPECT_EQ(readResult(hexBytes("09 02 7F FF FF FF 0A 0B"), [&](In& i) { i.read(items, 0, true); }),
            "buffer overflow when peekBuf, over 8.");
  EXPECT_TRUE(items.empty());
  std::vector<int32_t> numbers;
  EXPECT_EQ(
      readResult(hexBytes("09 02 00 00 00 04 0C 0C 0C"), [&](In& i) { i.read(numbers, 0, true); }),
      "buffer overflow when peekBuf, over 9.");
  // Huge map and list counts while skipping.
  EXPECT_EQ(readResult(hexBytes("08 02 40 00 00 00 0C 0C"), [](In& i) { i.skipToStructEnd(); }),
            "buffer overflow when peekBuf, over 8.");
  // A negative byte-array count is invalid; a count past the end overflows.
  EXPECT_EQ(readResult(hexBytes("0D 00 00 FF 0B"), [](In& i) { i.skipToStructEnd(); }),
            "invalid size, tag: 0, type: 13, size: -1");
  EXPECT_EQ(readResult(hexBytes("0D 00 00 09 01 0B"), [](In& i) { i.skipToStructEnd(); }),
            "buffer overflow when peekBuf, over 6.");
  EXPECT_EQ(readResult(hexBytes("0D 1C 00 01 01 0B"), [](In& i) { i.skipToStructEnd(); }),
            "skipField with invalid type, type value: 13, 12.");
  EXPECT_EQ(readResult(hexBytes("0E 0B"), [](In& i) { i.skipToStructEnd(); }),
            "skipField with invalid type, type value:14.");
  {
    // The search in front of a wanted tag fails quietly and never moves back.
    std::vector<uint8_t> b = hexBytes("0D 00 00 80 20 01");
    In is(b.data(), b.size());
    EXPECT_FALSE(is.skipToTag(2));
    EXPECT_LE(is.buffer().position(), b.size());
  }
  // 100 000 nested record heads: bounded depth, no stack overflow.
  std::vector<uint8_t> nested(100000, 0x0A);
  {
    In is(nested.data(), nested.size());
    EXPECT_FALSE(is.skipToTag(1));
  }
  EXPECT_EQ(readResult(nested, [](In& i) { i.skipToStructEnd(); }), "nesting too deep, depth: 65");
  std::vector<uint8_t> lists;
  for (int k = 0; k < 50000; ++k) {
    lists.push_back(0x09);
    lists.push_back(0x00);
    lists.push_back(0x01);
  }
  EXPECT_EQ(readResult(lists, [](In& i) { i.skipToStructEnd(); }), "nesting too deep, depth: 65");
  // 64 levels are still fine.
  std::vector<uint8_t> ok(64, 0x0A);
  ok.insert(ok.end(), 65, 0x0B);
  EXPECT_EQ(readResult(ok, [](In& i) { i.skipToStructEnd(); }), "ok");
}

// What a decode allocates is bounded by a multiple of its input: a list of
// minimal elements whose decoded size passes the bound is refused before the
// allocation, below the bound it decodes.
TEST(MoxCodec, DecodedSizeIsBoundedByTheInput) {
  auto listOf = [](uint32_t n, const char* element) {
    std::vector<uint8_t> b = {0x09,      0x02, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8),
                              uint8_t(n)};
    const std::vector<uint8_t> e = hexBytes(element);
    for (uint32_t k = 0; k < n; ++k) b.insert(b.end(), e.begin(), e.end());
    return b;
  };
  std::vector<std::string> strings;
  // 32-byte strings from 2-byte elements: 16 times the input.
  const std::vector<uint8_t> flood = listOf(40000, "06 00");
  EXPECT_EQ(
      readResult(flood, [&](In& i) { i.read(strings, 0, true); }),
      "decoded size over limit, tag: 0, size: " + std::to_string(40000 * sizeof(std::string)));
  EXPECT_TRUE(strings.empty());
  {
    In is(flood.data(), flood.size());
    EXPECT_EQ(is.decodeLimit(), 8u * flood.size());
    EXPECT_EQ(is.decodedBytes(), 0u);
  }
  // Small inputs keep a floor, so a short message of records still decodes.
  std::vector<Item> items;
  EXPECT_EQ(readResult(listOf(300, "0A 1C 0B"), [&](In& i) { i.read(items, 0, true); }), "ok");
  EXPECT_EQ(items.size(), 300u);
  // A budget shared with an enclosing decode counts what that one took.
  const std::vector<uint8_t> few = listOf(10, "06 00");
  In is(few.data(), few.size());
  is.setDecodeBudget(1000, 1000 - 10 * sizeof(std::string) + 1);
  EXPECT_THROW(is.read(strings, 0, true), loam::MoxDecodeInvalidValue);
}

}  // namespace
