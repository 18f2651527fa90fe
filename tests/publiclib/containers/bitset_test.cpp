/*
 * Checks the C bitset: bit order, text form, capacity, resizing and the combining operations. Bits
 * are numbered from the top of each byte, and the unused low bits of the last byte must stay zero,
 * because counting and the hex text work on whole bytes. Several tests therefore perform an
 * operation and then look at the raw bytes or the count for stray bits.
 */
#include "publiclib/containers/bitset.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct BitsetDeleter {
  void operator()(bitset_t* b) const { bitset_free(b); }
};
using BitsetPtr = std::unique_ptr<bitset_t, BitsetDeleter>;

std::string Hex(const bitset_t* b) {
  // One extra character makes room for the terminator, which the later resize drops again.
  std::string s(bitset_to_string_length(b) + 1, '?');
  bitset_to_string(b, &s[0], s.size());
  s.resize(s.size() - 1);
  return s;
}

TEST(BitsetTest, BitOrderFlipCountAndText) {
  EXPECT_EQ(nullptr, bitset_create(0));
  BitsetPtr b(bitset_create(10));
  ASSERT_NE(nullptr, b);
  // Ten bits fit in 2 bytes, but a small set gets a 16-byte buffer; byte size and capacity are
  // separate numbers.
  EXPECT_EQ(16u, b->capacity);
  EXPECT_EQ(2u, bitset_byte_size(b.get()));
  EXPECT_EQ(1, bitset_none(b.get()));
  bitset_set(b.get(), 0, 1);
  EXPECT_EQ(0x80, b->data[0]);
  // The answer is the masked bit and not 1, so callers should test it against zero.
  EXPECT_EQ(0x80, bitset_test(b.get(), 0));
  bitset_set(b.get(), 10, 1);  // past the bit count: ignored
  EXPECT_EQ(0, bitset_test(b.get(), 10));
  EXPECT_EQ(0, b->data[1]);
  bitset_flip(b.get());
  EXPECT_EQ(0x7F, b->data[0]);
  // Only bits 8 and 9 belong to the second byte, so the flip gives 0xC0 and not 0xFF. The count is
  // 7 + 2 = 9.
  EXPECT_EQ(0xC0, b->data[1]);
  EXPECT_EQ(9u, bitset_count(b.get()));
  bitset_reset(b.get());
  EXPECT_EQ(0, bitset_any(b.get()));

  bitset_set(b.get(), 0, 1);
  bitset_set(b.get(), 9, 1);
  EXPECT_EQ("8040", Hex(b.get()));
  char small[4] = {'x', 'x', 'x', 'x'};
  bitset_to_string(b.get(), small, sizeof(small));  // too short: untouched
  EXPECT_EQ('x', small[0]);
  bitset_set(b.get(), 9, 0);
  EXPECT_EQ(0, bitset_test(b.get(), 9));
  EXPECT_EQ(1, bitset_none(nullptr));
  EXPECT_EQ(0u, bitset_byte_size(nullptr));

  // From 128 bits on the buffer is exactly the bytes needed.
  BitsetPtr big(bitset_create(129));
  EXPECT_EQ(17u, big->capacity);
  BitsetPtr at127(bitset_create(127));
  EXPECT_EQ(16u, at127->capacity);
}

TEST(BitsetTest, ResizeCopyAndCombine) {
  BitsetPtr b(bitset_create(24));
  for (uint64_t i = 0; i < 24; ++i) bitset_set(b.get(), i, 1);
  // Shrinking must discard bits 8 to 23 for good; growing back may not bring the old ones into
  // view.
  ASSERT_EQ(b.get(), bitset_resize(b.get(), 8));
  ASSERT_EQ(b.get(), bitset_resize(b.get(), 24));
  EXPECT_EQ(8u, bitset_count(b.get()));
  for (uint64_t i = 8; i < 24; ++i) EXPECT_EQ(0, bitset_test(b.get(), i)) << i;
  EXPECT_EQ(nullptr, bitset_resize(b.get(), 0));
  ASSERT_EQ(b.get(), bitset_resize(b.get(), 300));  // grows, new bytes zero
  EXPECT_EQ(38u, b->capacity);
  EXPECT_EQ(8u, bitset_count(b.get()));
  ASSERT_EQ(b.get(), bitset_resize(b.get(), 3));  // partial byte cleared
  EXPECT_EQ("E0", Hex(b.get()));

  BitsetPtr wide(bitset_create(256));
  for (uint64_t i = 0; i < 256; i += 3) bitset_set(wide.get(), i, 1);
  BitsetPtr narrow(bitset_create(64));
  for (uint64_t i = 0; i < 64; ++i) bitset_set(narrow.get(), i, 1);
  BitsetPtr copy(bitset_create(1));
  ASSERT_EQ(copy.get(), bitset_copy(copy.get(), wide.get()));
  EXPECT_EQ(Hex(wide.get()), Hex(copy.get()));
  bitset_and(copy.get(), narrow.get());
  // The narrow set has 8 bytes, so the and treats everything beyond them as zero.
  for (int i = 8; i < 32; ++i) EXPECT_EQ(0, copy->data[i]) << i;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(wide->data[i], copy->data[i]) << i;

  // Or and xor work over the common bytes and keep a's spare bits clear.
  BitsetPtr a(bitset_create(10));
  bitset_or(a.get(), narrow.get());
  EXPECT_EQ("FFC0", Hex(a.get()));
  EXPECT_EQ(10u, bitset_count(a.get()));
  bitset_xor(a.get(), narrow.get());
  EXPECT_EQ(0u, bitset_count(a.get()));

  bitset_t inPlace;
  ASSERT_EQ(&inPlace, bitset_init(&inPlace, 5));
  bitset_swap(&inPlace, a.get());
  // The swap exchanges buffers as well as bit counts, so the destroy below releases the buffer
  // that came from the 10-bit set.
  EXPECT_EQ(5u, a->bits);
  EXPECT_EQ(10u, inPlace.bits);
  bitset_destroy(&inPlace);
  EXPECT_EQ(0u, inPlace.bits);
  EXPECT_EQ(nullptr, inPlace.data);
  EXPECT_EQ(0u, bitset_count(&inPlace));
  ASSERT_EQ(&inPlace, bitset_resize(&inPlace, 12));  // a destroyed set can grow again
  EXPECT_EQ(16u, inPlace.capacity);
  EXPECT_EQ(0u, bitset_count(&inPlace));
  bitset_destroy(&inPlace);
}

}  // namespace
