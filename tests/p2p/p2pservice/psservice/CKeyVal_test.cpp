/*
 * Tests CKeyPair, a cell that holds one typed value and its serial form, and CKeyVal, a map from
 * keys to such cells. A value enters through a constructor, Set or SetKey, and leaves through Get
 * or GetKey, which convert between number types but refuse to mix numbers, text and byte strings.
 * CKeyVal takes its cells from a pool that outlives Clear, which the tests follow through PoolSize
 * and an allocation counter. A replaced non-throwing operator new lets one test make a cell
 * allocation fail.
 */
#include "p2p/p2pservice/psservice/CKeyVal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "support/AllocCounter.h"

// Non-throwing allocations fail on this thread while the flag is set; all
// others go to the ordinary allocator.
namespace {
thread_local bool t_failNothrowNew = false;
}  // namespace

// A replacement operator new has to be a global function, which is why it stands between the two
// unnamed namespaces.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  if (t_failNothrowNew) return nullptr;
  // The function is noexcept, so a bad_alloc that escaped would end the program; it is turned into
  // a null pointer instead.
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

namespace {

typedef std::vector<unsigned char> Bytes;

// A serial form is one type byte and then the value, so an int takes 1 + 4 = 5 bytes. Text and
// byte strings carry a two-byte length as well: "abc" takes 1 + 2 + 3 + 1 = 7 with its NUL, and
// two bytes take 1 + 2 + 2 = 5.
TEST(CKeyPair, TypeCodesSizesAndSerialForms) {
  const struct {
    CKeyPair cell;
    int type;
    size_t size;
  } cases[] = {
      {CKeyPair(static_cast<char>(-3)), 0, 2},
      {CKeyPair(static_cast<unsigned char>(3)), 1, 2},
      {CKeyPair(static_cast<short>(-3)), 2, 3},
      {CKeyPair(static_cast<unsigned short>(3)), 3, 3},
      {CKeyPair(-3L), 4, 9},
      {CKeyPair(3UL), 5, 9},
      {CKeyPair(-3), 6, 5},
      {CKeyPair(3u), 7, 5},
      {CKeyPair(1.5f), 8, 5},
      {CKeyPair(2.5), 9, 9},
      {CKeyPair(std::string("abc")), 10, 7},  // type, length, "abc", NUL
      {CKeyPair(Bytes{1, 2}), 11, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.type, c.cell.GetType());
    EXPECT_EQ(c.size, c.cell.GetSize()) << c.type;
    Bytes serial;
    c.cell.AppendToBuffer(serial);
    ASSERT_EQ(c.size, serial.size()) << c.type;
    EXPECT_EQ(c.size, CKeyPair::GetRealBufSize(serial.data(), serial.size()));
    // One byte short of the full form gives size 0, which is how a cut-off buffer is reported.
    EXPECT_EQ(0u, CKeyPair::GetRealBufSize(serial.data(), serial.size() - 1)) << c.type;
    // Read back from the form, also from a vector at an offset.
    EXPECT_TRUE(CKeyPair(serial.data(), static_cast<int>(serial.size())) == c.cell) << c.type;
    Bytes shifted(serial.size() + 2, 0xEE);
    std::copy(serial.begin(), serial.end(), shifted.begin() + 2);
    EXPECT_TRUE(CKeyPair(shifted, 2) == c.cell) << c.type;
  }
}

TEST(CKeyPair, SerialFormChecks) {
  // Text whose last byte is not NUL; unknown type; byte string one short.
  const Bytes text{10, 3, 0, 'a', 'b', 'c'};
  EXPECT_EQ(0u, CKeyPair::GetRealBufSize(text.data(), text.size()));
  const Bytes unknown{12, 0, 0, 0};
  EXPECT_EQ(0u, CKeyPair::GetRealBufSize(unknown.data(), unknown.size()));
  // The length is stored low byte first: 4, 0 announces four bytes, but three follow.
  const Bytes bytes{11, 4, 0, 1, 2, 3};
  EXPECT_EQ(0u, CKeyPair::GetRealBufSize(bytes.data(), bytes.size()));
  CKeyPair cell(7u);
  EXPECT_FALSE(cell.Set(bytes.data(), static_cast<int>(bytes.size())));
  EXPECT_EQ(CKeyPair::kUInt, cell.GetType());  // unchanged

  // CheckSize compares a length with the smallest form of a type. Type 11 passes with 3 bytes, an
  // empty byte string, while type 10 needs 4 because of its NUL. An unknown type fails at any
  // length tried here.
  const struct {
    size_t len;
    int type;
    bool more;
  } checks[] = {{1, 0, false},  {2, 1, true},  {2, 3, false},  {3, 11, true},
                {4, 6, false},  {5, 8, true},  {8, 9, false},  {9, 4, true},
                {3, 10, false}, {4, 10, true}, {99, 12, false}};
  for (const auto& c : checks)
    EXPECT_EQ(c.more, CKeyPair::CheckSize(c.len, static_cast<uint8_t>(c.type))) << c.len << c.type;
}

TEST(CKeyPair, OverLongTextAndBytesAreRefusedByConstructors) {
  // A refused text leaves a valid cell: its type is still text and its value is empty.
  CKeyPair text(std::string(0xFFFE, 'x'));
  EXPECT_EQ(CKeyPair::kText, text.GetType());
  EXPECT_TRUE(text.Value().empty());
  // This length is on the accepted side, and the bytes are kept in full.
  CKeyPair bytes(Bytes(0xFFFD, 1));
  EXPECT_EQ(0xFFFDu, bytes.Value().size());
}

TEST(CKeyPair, NumericConversions) {
  unsigned char uc = 0;
  // Narrowing keeps the low bits: 0x0105 becomes 0x05, and -1 becomes 0xFFFF below.
  EXPECT_TRUE(CKeyPair(0x0105u).Get(uc));
  EXPECT_EQ(0x05, uc);
  unsigned short us = 0;
  EXPECT_TRUE(CKeyPair(-1).Get(us));
  EXPECT_EQ(0xFFFF, us);
  long l = 0;
  EXPECT_TRUE(CKeyPair(static_cast<char>(-2)).Get(l));  // sign-extended
  EXPECT_EQ(-2, l);
  EXPECT_TRUE(CKeyPair(static_cast<unsigned char>(0xFE)).Get(l));  // zero-extended
  EXPECT_EQ(0xFE, l);
  int i = 0;
  EXPECT_TRUE(CKeyPair(-2.75).Get(i));  // toward zero
  EXPECT_EQ(-2, i);
  EXPECT_TRUE(CKeyPair(1e30).Get(i));  // out of range clamps, no undefined result
  EXPECT_EQ(2147483647, i);
  double d = 0;
  EXPECT_TRUE(CKeyPair(7u).Get(d));
  EXPECT_EQ(7.0, d);

  // Wrong kinds leave the output unchanged.
  unsigned int u = 99;
  EXPECT_FALSE(CKeyPair(std::string("5")).Get(u));
  EXPECT_FALSE(CKeyPair(Bytes{5}).Get(u));
  EXPECT_EQ(99u, u);
  std::string s = "keep";
  EXPECT_FALSE(CKeyPair(5u).Get(s));
  EXPECT_EQ("keep", s);
  Bytes b{9};
  EXPECT_FALSE(CKeyPair(5u).Get(b));
  EXPECT_FALSE(CKeyPair(std::string("x")).Get(b));
  EXPECT_EQ(Bytes{9}, b);
  EXPECT_TRUE(CKeyPair(std::string("ab")).Get(s));
  EXPECT_EQ("ab", s);
}

TEST(CKeyVal, SetKeyReplacesTypeAndGetKeyConverts) {
  CKeyVal<unsigned int> bag;
  ASSERT_TRUE(bag.SetKey(48, 0));
  // The same key again, now with another type: the cell changes to unsigned char and the map keeps
  // one entry.
  ASSERT_TRUE(bag.SetKey(48, static_cast<unsigned char>(7)));
  EXPECT_EQ(CKeyPair::kUChar, bag.Find(48)->GetType());
  unsigned int v = 0;
  EXPECT_TRUE(bag.GetKey(48, v));
  EXPECT_EQ(7u, v);
  EXPECT_EQ(1u, bag.GetMap().size());

  unsigned int absent = 5;
  // Keys on both sides of 48 are tried, so a lookup that settles for a neighbour would show.
  EXPECT_FALSE(bag.GetKey(49, absent));
  EXPECT_FALSE(bag.GetKey(47, absent));
  EXPECT_EQ(5u, absent);
  Bytes bytes;
  EXPECT_FALSE(bag.GetKey(48, bytes));
}

TEST(CKeyVal, ClearedBagIsRefilledFromItsPool) {
  CKeyVal<unsigned int> bag;
  for (unsigned k = 1; k <= 20; ++k) ASSERT_TRUE(bag.SetKey(k, k));
  EXPECT_EQ(20u, bag.PoolSize());
  bag.Clear();
  EXPECT_TRUE(bag.GetMap().empty());
  unsigned int v = 0;
  EXPECT_FALSE(bag.GetKey(1, v));

  uint64_t allocations = 0;
  {
    vidhub_test::AllocCounterScope scope;
    // The new keys and the new value type must both be served by the 20 cells that Clear gave
    // back. Only SetKey runs while the counter is open.
    for (unsigned k = 101; k <= 120; ++k) bag.SetKey(k, static_cast<unsigned short>(k));
    allocations = scope.Count();
  }
  EXPECT_EQ(20u, bag.PoolSize());  // no new cell
  if (vidhub_test::AllocCounterAvailable()) {
    EXPECT_EQ(20u, allocations);  // map nodes only
  }
  EXPECT_TRUE(bag.GetKey(120, v));
  EXPECT_EQ(120u, v);
  // One more key than the pool holds takes a new cell.
  bag.SetKey(121, 1u);
  EXPECT_EQ(21u, bag.PoolSize());
}

TEST(CKeyVal, CellThatCannotBeAllocatedIsNotStored) {
  CKeyVal<unsigned int> bag;
  // The flag is up for this one call only, so the second SetKey below can show that the bag still
  // works after the failure.
  t_failNothrowNew = true;
  const bool stored = bag.SetKey(30, Bytes{1, 2, 3});
  t_failNothrowNew = false;
  EXPECT_FALSE(stored);
  EXPECT_FALSE(bag.HasKey(30));
  Bytes out;
  EXPECT_FALSE(bag.GetKey(30, out));
  EXPECT_TRUE(bag.SetKey(30, Bytes{1, 2, 3}));
  EXPECT_TRUE(bag.GetKey(30, out));
  EXPECT_EQ((Bytes{1, 2, 3}), out);
}

}  // namespace
