/*
 * Checks a C vector that stores fixed-size elements by value in one growing block. The tests share
 * two helpers, Make to fill a vector of int32_t and Items to read it back, so a result is compared
 * as a plain list. Iterators are a vector and a raw position in its block. Failures are told apart
 * by code: -5 for unusable arguments, -2 for positions or counts outside the vector, -3 for
 * popping an empty one and -1 for a size that can't be allocated.
 */
#include "publiclib/containers/vector.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <memory>
#include <vector>

namespace {

struct VectorDeleter {
  void operator()(vector_t* v) const { vector_free(v); }
};
using VectorPtr = std::unique_ptr<vector_t, VectorDeleter>;

std::vector<int32_t> Items(vector_t* v) {
  std::vector<int32_t> out;
  for (vector_iterator_t it = vector_begin(v); !vector_is_end(&it); vector_next(&it))
    out.push_back(*static_cast<int32_t*>(it.pos));
  return out;
}

VectorPtr Make(const std::vector<int32_t>& items) {
  VectorPtr v(vector_create(sizeof(int32_t)));
  for (int32_t x : items) EXPECT_EQ(0, vector_push_back(v.get(), &x));
  return v;
}

TEST(VectorTest, GrowthResizeAndReserve) {
  EXPECT_EQ(nullptr, vector_create(0));
  VectorPtr v(vector_create(4));
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(16u, vector_capacity(v.get()));
  EXPECT_EQ(1, vector_empty(v.get()));
  // Sixteen pushes fill the initial capacity without growing; the seventeenth doubles it to 32.
  for (int32_t i = 0; i < 16; ++i) ASSERT_EQ(0, vector_push_back(v.get(), &i));
  EXPECT_EQ(16u, vector_capacity(v.get()));
  int32_t x = 16;
  ASSERT_EQ(0, vector_push_back(v.get(), &x));
  EXPECT_EQ(32u, vector_capacity(v.get()));
  EXPECT_EQ(17u, vector_size(v.get()));
  EXPECT_EQ(16, *static_cast<int32_t*>(vector_at(v.get(), 16)));
  EXPECT_EQ(nullptr, vector_at(v.get(), 17));

  VectorPtr r = Make({7, 8});
  ASSERT_EQ(0, vector_resize(r.get(), 5));
  EXPECT_EQ((std::vector<int32_t>{7, 8, 0, 0, 0}), Items(r.get()));
  ASSERT_EQ(0, vector_resize(r.get(), 40));  // larger than twice 16: exactly 40
  EXPECT_EQ(40u, vector_capacity(r.get()));
  ASSERT_EQ(0, vector_resize(r.get(), 1));
  EXPECT_EQ((std::vector<int32_t>{7}), Items(r.get()));
  vector_clear(r.get());
  EXPECT_EQ(0u, vector_size(r.get()));
  EXPECT_EQ(40u, vector_capacity(r.get()));

  EXPECT_EQ(-5, vector_reserve(nullptr, 1));
  // Unlike a growing push, reserve takes the exact figure: 50, not the doubled 80.
  EXPECT_EQ(0, vector_reserve(r.get(), 50));
  EXPECT_EQ(50u, vector_capacity(r.get()));
  EXPECT_EQ(0, vector_reserve(r.get(), 10));  // never shrinks
  EXPECT_EQ(50u, vector_capacity(r.get()));
  // A byte size that overflows is refused and changes nothing.
  EXPECT_EQ(-1, vector_reserve(r.get(), UINT64_MAX / 2));
  EXPECT_EQ(-1, vector_resize(r.get(), UINT64_MAX / 2));
  EXPECT_EQ(50u, vector_capacity(r.get()));
  EXPECT_EQ(0u, vector_size(r.get()));
  // A new vector starts with room for 16 elements, and 16 times UINT64_MAX / 8 doesn't fit in 64
  // bits, although a single element's size does.
  EXPECT_EQ(nullptr, vector_create(UINT64_MAX / 8));
  EXPECT_EQ(0u, vector_capacity(nullptr));
}

TEST(VectorTest, InsertRemoveResults) {
  VectorPtr v = Make({1, 2, 3});
  int32_t e = 9;
  struct Case {
    const char* name;
    uint64_t index;
    int result;
    std::vector<int32_t> after;
  };
  // The rows run in order on one vector, so each expected content builds on the row before. An
  // index equal to the size appends; after that first row the size is 4, so index 5 is refused.
  const Case inserts[] = {{"at size appends", 3, 0, {1, 2, 3, 9}},
                          {"past size", 5, -2, {1, 2, 3, 9}},
                          {"front", 0, 0, {9, 1, 2, 3, 9}},
                          {"middle", 2, 0, {9, 1, 9, 2, 3, 9}}};
  for (const Case& c : inserts) {
    EXPECT_EQ(c.result, vector_insert_at(v.get(), c.index, &e)) << c.name;
    EXPECT_EQ(c.after, Items(v.get())) << c.name;
  }
  EXPECT_EQ(-5, vector_insert_at(v.get(), 0, nullptr));
  EXPECT_EQ(-5, vector_push_back(v.get(), nullptr));
  EXPECT_EQ(-5, vector_push_back(nullptr, &e));

  VectorPtr other = Make({5});
  EXPECT_EQ(-2, vector_insert(v.get(), vector_begin(other.get()), &e));
  // One byte past the start is inside the block but not at a multiple of the four-byte element
  // size, so it names no element.
  vector_iterator_t misaligned{v.get(), static_cast<char*>(vector_begin(v.get()).pos) + 1};
  EXPECT_EQ(-2, vector_insert(v.get(), misaligned, &e));
  int32_t seven = 7;
  EXPECT_EQ(0, vector_insert(v.get(), vector_end(v.get()), &seven));
  EXPECT_EQ((std::vector<int32_t>{9, 1, 9, 2, 3, 9, 7}), Items(v.get()));

  const Case removes[] = {{"n past the end", 5, -2, {9, 1, 9, 2, 3, 9, 7}},
                          {"two from 1", 1, 0, {9, 2, 3, 9, 7}},
                          {"zero anywhere", 100, 0, {9, 2, 3, 9, 7}}};
  // The n for each row of removes. Three from index 5 would need eight elements and there are
  // seven; zero elements are accepted even at index 100.
  const uint64_t counts[] = {3, 2, 0};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(removes[i].result, vector_remove_n(v.get(), removes[i].index, counts[i]))
        << removes[i].name;
    EXPECT_EQ(removes[i].after, Items(v.get())) << removes[i].name;
  }
  // 1 + UINT64_MAX wraps to 0, which a plain comparison of the sum with the size would let
  // through.
  EXPECT_EQ(-2, vector_remove_n(v.get(), 1, UINT64_MAX));  // index + n wraps
  EXPECT_EQ(0, vector_remove(v.get(), 0));
  EXPECT_EQ(-2, vector_remove(v.get(), 4));

  vector_iterator_t it = vector_begin(v.get());
  vector_next(&it);
  vector_iterator_t at = vector_erase(v.get(), it);
  // Erasing shifts the tail down in place, so the same address now holds the follower: {2, 3, 9,
  // 7} loses 3 and 9 takes its slot.
  EXPECT_EQ(it.pos, at.pos);
  EXPECT_EQ(9, *static_cast<int32_t*>(at.pos));
  vector_iterator_t end = vector_erase(v.get(), vector_end(v.get()));
  EXPECT_EQ(1, vector_is_end(&end));
  EXPECT_EQ((std::vector<int32_t>{2, 9, 7}), Items(v.get()));

  ASSERT_EQ(0, vector_pop_back(v.get()));
  ASSERT_EQ(0, vector_pop_back(v.get()));
  ASSERT_EQ(0, vector_pop_back(v.get()));
  EXPECT_EQ(-3, vector_pop_back(v.get()));
  EXPECT_EQ(-5, vector_pop_back(nullptr));
}

TEST(VectorTest, InsertingItsOwnElementAcrossGrowth) {
  // The element lies inside the storage that the growth reallocates and the
  // tail move shifts.
  VectorPtr v(vector_create(sizeof(int32_t)));
  for (int32_t i = 0; i < 16; ++i) vector_push_back(v.get(), &i);
  // The vector is full at 16, so this push has to grow the block while its argument points into
  // it. The value 3 must survive the growth.
  ASSERT_EQ(0, vector_push_back(v.get(), vector_at(v.get(), 3)));
  EXPECT_EQ(3, *static_cast<int32_t*>(vector_at(v.get(), 16)));
  // Opening a gap at 0 shifts the source too: index 5 would then hold 4, so getting 5 shows that
  // the value before the shift was used.
  ASSERT_EQ(0, vector_insert_at(v.get(), 0, vector_at(v.get(), 5)));
  EXPECT_EQ(5, *static_cast<int32_t*>(vector_at(v.get(), 0)));
  ASSERT_EQ(0, vector_insert_at(v.get(), 10, vector_at(v.get(), 2)));  // before the tail move
  EXPECT_EQ(1, *static_cast<int32_t*>(vector_at(v.get(), 10)));
  // Nineteen elements plus 14 make 33, so the last push grows 32 to 64 with its source at index 0.
  for (int32_t i = 0; i < 14; ++i) vector_push_back(v.get(), vector_at(v.get(), 0));
  EXPECT_EQ(33u, vector_size(v.get()));
  EXPECT_EQ(64u, vector_capacity(v.get()));
  EXPECT_EQ(5, *static_cast<int32_t*>(vector_at(v.get(), 32)));
}

TEST(VectorTest, IteratorsAssignSwap) {
  VectorPtr v = Make({1, 2, 3, 4});
  vector_iterator_t b = vector_begin(v.get());
  vector_iterator_t l = vector_last(v.get());
  vector_iterator_t e = vector_end(v.get());
  EXPECT_EQ(1, vector_has_next(&b));
  EXPECT_EQ(0, vector_has_prev(&b));
  EXPECT_EQ(0, vector_prev(&b));
  EXPECT_EQ(4, *static_cast<int32_t*>(l.pos));
  EXPECT_EQ(1, vector_is_end(&e));
  EXPECT_EQ(0, vector_next(&e));
  EXPECT_EQ(1, vector_prev(&e));
  EXPECT_EQ(1, vector_it_equal(&e, &l));
  EXPECT_EQ(0, vector_it_equal(&b, &l));
  EXPECT_EQ(0, vector_it_equal(&b, nullptr));
  vector_iterator_t outside{v.get(), static_cast<char*>(vector_end(v.get()).pos) + 4};
  EXPECT_EQ(0, vector_has_next(&outside));
  EXPECT_EQ(0, vector_has_prev(&outside));
  EXPECT_EQ(0, vector_next(&outside));

  VectorPtr empty(vector_create(4));
  vector_iterator_t el = vector_last(empty.get());
  vector_iterator_t eb = vector_begin(empty.get());
  EXPECT_EQ(1, vector_it_equal(&el, &eb));

  // Assign from another vector and from a range of itself.
  VectorPtr dst = Make({9, 9});
  vector_iterator_t first = vector_begin(v.get());
  vector_next(&first);
  EXPECT_EQ(0, vector_assign(dst.get(), first, vector_end(v.get())));
  EXPECT_EQ((std::vector<int32_t>{2, 3, 4}), Items(dst.get()));
  vector_iterator_t self = vector_begin(dst.get());
  vector_next(&self);
  EXPECT_EQ(0, vector_assign(dst.get(), self, vector_end(dst.get())));
  EXPECT_EQ((std::vector<int32_t>{3, 4}), Items(dst.get()));
  // Refused ranges: end before begin, iterators of two vectors, and further down an element size
  // of 8 against 4.
  EXPECT_EQ(-5, vector_assign(dst.get(), vector_end(v.get()), vector_begin(v.get())));
  EXPECT_EQ(-5, vector_assign(dst.get(), vector_begin(v.get()), vector_end(dst.get())));
  VectorPtr wide(vector_create(8));
  EXPECT_EQ(-5, vector_assign(wide.get(), vector_begin(v.get()), vector_end(v.get())));
  EXPECT_EQ((std::vector<int32_t>{3, 4}), Items(dst.get()));

  vector_swap(v.get(), dst.get());
  EXPECT_EQ((std::vector<int32_t>{3, 4}), Items(v.get()));
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4}), Items(dst.get()));
  EXPECT_EQ(4u, vector_type_size(v.get()));
}

}  // namespace
