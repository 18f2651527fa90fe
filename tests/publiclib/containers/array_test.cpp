/*
 * Exercises the C array through indexed reads and writes, iterators, resizing, zero elements and
 * swapping. One array of three 64-bit values runs through the whole test, so later checks rest on
 * earlier writes: the value put at index 1 must still be there after the resize.
 */
#include "publiclib/containers/array.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <memory>

namespace {

struct ArrayDeleter {
  void operator()(array_t* a) const { array_free(a); }
};
using ArrayPtr = std::unique_ptr<array_t, ArrayDeleter>;

TEST(ArrayTest, ElementsIndexesAndIterators) {
  ArrayPtr a(array_create(sizeof(int64_t), 3));
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(3u, array_size(a.get()));
  for (int64_t i = 0; i < 3; ++i) ASSERT_EQ(0, array_set(a.get(), i, &i));
  int64_t out = -1;
  ASSERT_EQ(0, array_get(a.get(), 2, &out));
  EXPECT_EQ(2, out);
  // This value needs more than 32 bits, so copying only part of the 8-byte element would show.
  int64_t big = int64_t(1) << 40;
  array_iterator_t at = array_assign(a.get(), 1, &big);
  EXPECT_EQ(big, *static_cast<int64_t*>(at.pos));
  EXPECT_EQ(at.pos, array_at(a.get(), 1));

  // An index at or past the count is refused, not written.
  EXPECT_EQ(-2, array_set(a.get(), 3, &big));
  EXPECT_EQ(-2, array_get(a.get(), 3, &out));
  EXPECT_EQ(nullptr, array_at(a.get(), 3));
  array_iterator_t refused = array_assign(a.get(), 3, &big);
  EXPECT_EQ(1, array_is_end(&refused));
  EXPECT_EQ(-5, array_set(a.get(), 0, nullptr));
  EXPECT_EQ(-5, array_get(nullptr, 0, &out));

  array_iterator_t it = array_begin(a.get());
  EXPECT_EQ(0, array_has_prev(&it));
  EXPECT_EQ(0, array_prev(&it));
  int steps = 0;
  while (array_next(&it)) ++steps;
  // The third step moves from the last element to the end and still answers 1; one step back from
  // there must give the last element.
  EXPECT_EQ(3, steps);
  EXPECT_EQ(1, array_is_end(&it));
  EXPECT_EQ(0, array_has_next(&it));
  EXPECT_EQ(1, array_prev(&it));
  array_iterator_t last = array_last(a.get());
  EXPECT_EQ(last.pos, it.pos);
  array_iterator_t broken{nullptr, nullptr};
  EXPECT_EQ(0, array_next(&broken));
  EXPECT_EQ(0, array_is_end(&broken));

  ASSERT_EQ(0, array_resize(a.get(), 5));
  EXPECT_EQ(5u, array_size(a.get()));
  EXPECT_EQ(0, array_get(a.get(), 1, &out));
  EXPECT_EQ(big, out);
  EXPECT_EQ(-1, array_resize(a.get(), UINT64_MAX / 4));  // byte size overflows
  EXPECT_EQ(5u, array_size(a.get()));
  EXPECT_EQ(nullptr, array_create(16, UINT64_MAX / 8));

  ArrayPtr empty(array_create(4, 0));
  ASSERT_NE(nullptr, empty);
  array_iterator_t eb = array_begin(empty.get());
  array_iterator_t el = array_last(empty.get());
  EXPECT_EQ(eb.pos, el.pos);
  EXPECT_EQ(1, array_is_end(&eb));
  // The contents change places while each handle stays valid, so each deleter still frees its own
  // pointer once.
  array_swap(a.get(), empty.get());
  EXPECT_EQ(0u, array_size(a.get()));
  EXPECT_EQ(5u, array_size(empty.get()));
}

}  // namespace
