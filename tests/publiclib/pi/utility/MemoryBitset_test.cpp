/*
 * Tests the counted memory block, the bitset and a few string helpers. The memory tests follow who
 * owns the buffer through create, resize, detach and bind. The bitset tests fix the bit numbering,
 * the difference between valid and stored bits, and the results of combining sets of unequal size.
 * Refused arguments are checked through the captured assertion text together with the value
 * returned.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "publiclib/pi/utility/cBitset.h"
#include "publiclib/pi/utility/cMemory.h"
#include "publiclib/pi/utility/cSmartPtr.h"
#include "publiclib/pi/utility/piString.h"
#include "support/PiAssertCapture.h"

using namespace publiclib;
using testsupport::HasAssertLine;
using testsupport::StderrOf;

namespace {}  // namespace

TEST(MemoryTest, CreateZeroedBlockAndPreconditions) {
  cMemory* raw = nullptr;
  std::string err = StderrOf([&] { raw = piCreateMemory(0); });
  EXPECT_EQ(nullptr, raw);
  EXPECT_TRUE(HasAssertLine(err, "luSize > 0")) << err;

  raw = piCreateMemory(10);
  ASSERT_NE(nullptr, raw);
  EXPECT_EQ(0, raw->GetRefCount());
  cSmartPtr<iMemory> mem(raw);
  EXPECT_EQ(1, mem->GetRefCount());
  ASSERT_EQ(10u, mem->Size());
  const unsigned char zeros[10] = {0};
  EXPECT_EQ(0, memcmp(zeros, mem->Ptr(), 10));

  bool ok = true;
  // A refused resize must leave the block usable, so the size is checked to be 10 afterwards.
  err = StderrOf([&] { ok = mem->Resize(0); });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(HasAssertLine(err, "luSize > 0")) << err;
  EXPECT_EQ(10u, mem->Size());
}

TEST(MemoryTest, ResizeKeepsDataDetachEmptiesBindOwns) {
  cSmartPtr<iMemory> mem(piCreateMemory(4));
  memcpy(mem->Ptr(), "abcd", 4);
  ASSERT_TRUE(mem->Resize(4096));
  EXPECT_EQ(4096u, mem->Size());
  EXPECT_EQ(0, memcmp("abcd", mem->Ptr(), 4));

  // Detach gives the buffer to the caller, who releases it with free; the object keeps neither
  // pointer nor size, so it won't free the same memory again.
  void* block = mem->Detach();
  EXPECT_EQ(nullptr, mem->Ptr());
  EXPECT_EQ(0u, mem->Size());
  free(block);
  ASSERT_TRUE(mem->Resize(8));  // an empty object can grow again
  EXPECT_NE(nullptr, mem->Ptr());

  // Binding passes ownership of buf to the object, so this test must not free it, and the buffer
  // has to come from malloc.
  void* buf = malloc(16);
  cSmartPtr<iMemory> bound(piCreateMemoryBind(buf, 16));
  ASSERT_FALSE(bound.IsNull());
  EXPECT_EQ(buf, bound->Ptr());  // no copy; freed by the object

  cMemory* none = nullptr;
  std::string err = StderrOf([&] { none = piCreateMemoryBind(nullptr, 16); });
  EXPECT_EQ(nullptr, none);
  EXPECT_TRUE(HasAssertLine(err, "buf != NULL")) << err;
  // A stack array can be passed here because length 0 is refused; a successful bind would make the
  // object free it.
  char stack[4];
  err = StderrOf([&] { none = piCreateMemoryBind(stack, 0); });
  EXPECT_EQ(nullptr, none);
  EXPECT_TRUE(HasAssertLine(err, "bufLen > 0")) << err;
}

// Bit 0 is the highest bit of byte 0, so 3F C1 reads 0011 1111 1100 0001. The run of ones from bit
// 2 crosses the byte boundary: six in the first byte and two in the second make 8. Zeros from bit
// 10 reach bit 14, giving 5, and the ones total 6 + 3 = 9. A run asked for at a bit of the other
// value is 0.
TEST(BitsetTest, RunLengthsOfTheWorkedExample) {
  const uint8_t bytes[2] = {0x3F, 0xC1};
  cSmartPtr<iBitset> set(piCreateBitsetEx(bytes, 2));
  ASSERT_FALSE(set.IsNull());
  EXPECT_EQ(16u, set->ValidBitsCount());
  EXPECT_EQ(8u, set->GetBitsSetFrom(2));
  EXPECT_EQ(0u, set->GetBitsSetFrom(0));
  EXPECT_EQ(1u, set->GetBitsSetFrom(15));
  EXPECT_EQ(2u, set->GetBitsZeroFrom(0));
  EXPECT_EQ(5u, set->GetBitsZeroFrom(10));
  EXPECT_EQ(9u, set->GetBitsSet());

  const uint8_t half[2] = {0xFF, 0x00};
  cSmartPtr<iBitset> h(piCreateBitsetEx(half, 2));
  EXPECT_EQ(8u, h->GetBitsSetFrom(0));
  EXPECT_EQ(8u, h->GetBitsZeroFrom(8));
  EXPECT_EQ(8u, h->GetBitsSet());
}

TEST(BitsetTest, SpareBitsValidLimitAndRangeChecks) {
  cSmartPtr<iBitset> set(piCreateBitset(10));
  ASSERT_FALSE(set.IsNull());
  EXPECT_EQ(10u, set->ValidBitsCount());
  EXPECT_EQ(16u, set->GetBitsCount());
  EXPECT_EQ(2u, set->Size());
  // Ten requested bits are stored in two bytes, leaving bits 10 to 15 spare. A zero run from 0
  // stops at the valid limit of 10, and one from 10 is already there. A start beyond the limit
  // runs to the end of storage: 16 - 12 = 4.
  EXPECT_EQ(10u, set->GetBitsZeroFrom(0));
  EXPECT_EQ(0u, set->GetBitsZeroFrom(10));
  EXPECT_EQ(4u, set->GetBitsZeroFrom(12));
  EXPECT_EQ(0u, set->GetBitsSetFrom(0));

  set->Set(12, true);  // a spare bit
  EXPECT_TRUE(set->IsSet(12));
  EXPECT_EQ(1u, set->GetBitsSet());
  // Bit 12 is bit 4 of byte 1 counted from the top, hence 0x80 >> 4 = 0x08. GetBitsSet includes
  // spare bits.
  EXPECT_EQ(0x08, set->Data()[1]);

  // Index checks use the 16 stored bits, not the 10 valid ones, so 16 is the first index refused.
  // The out variables below start with values the failing calls must replace.
  std::string err = StderrOf([&] { set->Set(16, true); });
  EXPECT_TRUE(HasAssertLine(err, "i < mluBits")) << err;
  EXPECT_EQ(1u, set->GetBitsSet());
  bool bit = true;
  err = StderrOf([&] { bit = set->IsSet(16); });
  EXPECT_FALSE(bit);
  EXPECT_TRUE(HasAssertLine(err, "i < mluBits")) << err;
  uint64_t run = 1;
  err = StderrOf([&] { run = set->GetBitsZeroFrom(1000); });
  EXPECT_EQ(0u, run);
  EXPECT_TRUE(HasAssertLine(err, "i < mluBits")) << err;

  set->Set(0, true);
  set->Set(0, false);
  EXPECT_FALSE(set->IsSet(0));
  set->Clear();
  EXPECT_EQ(0u, set->GetBitsSet());

  cBitset* none = nullptr;
  err = StderrOf([&] { none = piCreateBitset(0); });
  EXPECT_EQ(nullptr, none);
  EXPECT_TRUE(HasAssertLine(err, "luBits > 0")) << err;
}

// The result takes the longer operand's size, and the shorter one counts as zeros past its end. So
// 80 or 00 00 01 gives 80 00 01, while the and gives all zeros. Running both operand orders shows
// that the size doesn't come from the first argument.
TEST(BitsetTest, AndOrXorOfUnequalSizes) {
  const uint8_t one[1] = {0x80};
  const uint8_t three[3] = {0x00, 0x00, 0x01};
  cSmartPtr<iBitset> a(piCreateBitsetEx(one, 1));
  cSmartPtr<iBitset> b(piCreateBitsetEx(three, 3));

  struct Case {
    cBitset* (*op)(iBitset*, iBitset*);
    uint8_t expect[3];
  } cases[] = {
      {piBitsetOr, {0x80, 0x00, 0x01}},
      {piBitsetAnd, {0x00, 0x00, 0x00}},
      {piBitsetXor, {0x80, 0x00, 0x01}},
  };
  for (const Case& c : cases) {
    for (int swap = 0; swap < 2; ++swap) {
      cSmartPtr<iBitset> r(swap ? c.op(b.Get(), a.Get()) : c.op(a.Get(), b.Get()));
      ASSERT_FALSE(r.IsNull());
      EXPECT_EQ(3u, r->Size());
      EXPECT_EQ(24u, r->ValidBitsCount());
      EXPECT_EQ(24u, r->GetBitsCount());
      EXPECT_EQ(0, memcmp(c.expect, r->Data(), 3));
    }
  }
  cBitset* none = nullptr;
  std::string err = StderrOf([&] { none = piBitsetOr(a.Get(), nullptr); });
  EXPECT_EQ(nullptr, none);
  EXPECT_NE(std::string::npos, err.find("piAssert failed:")) << err;
}

TEST(PiStringTest, HexFormatAndEmptiness) {
  const uint8_t bytes[2] = {0x0A, 0xFF};
  EXPECT_EQ("0aff", piBinToHexString(bytes, 2, false));
  EXPECT_EQ("0AFF", piBinToHexString(bytes, 2, true));
  EXPECT_EQ("", piBinToHexString(nullptr, 2, true));
  EXPECT_EQ("", piBinToHexString(bytes, 0, true));

  EXPECT_EQ("x=42 y", piFormatString("x=%d %s", 42, "y"));
  // Formatted output is cut at 4095 characters: 5000 in gives the first 4095, and a text of
  // exactly 4095 comes back whole.
  const std::string longText(5000, 'q');
  EXPECT_EQ(longText.substr(0, 4095), piFormatString("%s", longText.c_str()));
  const std::string exact(4095, 'r');
  EXPECT_EQ(exact, piFormatString("%s", exact.c_str()));

  EXPECT_TRUE(piIsStringUTF8Empty(nullptr));
  EXPECT_TRUE(piIsStringUTF8Empty(""));
  EXPECT_FALSE(piIsStringUTF8Empty("a"));
}
