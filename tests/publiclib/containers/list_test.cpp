/*
 * Exercises a C list at two levels: lists of copied byte blocks reached through element pointers,
 * and the bare link layer on nodes the caller owns. A test builds a list of records, applies an
 * operation and compares the contents read back through Recs or Keys. Recs walks both directions
 * and checks the count, so a content check also covers the links. Sorting and merging are measured
 * against the standard library's stable algorithms, with a sequence number in each record exposing
 * any swap of equal keys.
 */
#include "publiclib/containers/list.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/AllocCounter.h"

namespace {

// A record whose key decides the order and whose seq tells equal keys apart.
struct Rec {
  int key;
  int seq;
};

bool operator==(const Rec& a, const Rec& b) { return a.key == b.key && a.seq == b.seq; }

// Iterators and comparators deliver element pointers, which address the length in front of the
// data. The record therefore has to be fetched through list_element_data; a direct cast would read
// the length as the key. The reference points into the list and ends with the element.
const Rec& RecAt(const void* element) {
  return *static_cast<const Rec*>(list_element_data(const_cast<void*>(element)));
}

// Looks at the key alone, so records with equal keys compare as 0 and their seq shows whether an
// operation kept their order. Comparing instead of subtracting avoids int overflow for keys far
// apart.
int ByKey(const void* a, const void* b) {
  int ka = RecAt(a).key;
  int kb = RecAt(b).key;
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

int PushRecs(list_t* list, const std::vector<Rec>& recs) {
  for (const Rec& r : recs) {
    int rc = list_push_back(list, &r, sizeof(r));
    if (rc != 0) return rc;
  }
  return 0;
}

// Walks the list forwards and backwards; the two walks and the count agree.
std::vector<Rec> Recs(list_t* list) {
  std::vector<Rec> out;
  for (list_iterator_t it = list_begin(list); !list_is_end(&it); list_next(&it))
    out.push_back(RecAt(it.element));
  std::vector<Rec> back;
  // The end position has no record, so each round steps back before it reads. On an empty list the
  // first list_prev returns 0 and nothing is read.
  list_iterator_t it = list_end(list);
  while (list_prev(&it)) back.push_back(RecAt(it.element));
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(out, back);
  EXPECT_EQ(out.size(), list_size(list));
  return out;
}

struct ListDeleter {
  void operator()(list_t* list) const { list_free(list); }
};
using ListPtr = std::unique_ptr<list_t, ListDeleter>;

// The seq is the position in keys: {3, 1, 2, 1} becomes the records {3,0}, {1,1}, {2,2}, {1,3}. A
// failed push is reported with EXPECT because gtest's ASSERT macros can't be used in a function
// that returns a value.
ListPtr MakeList(const std::vector<int>& keys) {
  ListPtr list(list_create());
  int seq = 0;
  for (int k : keys) {
    Rec r{k, seq++};
    EXPECT_EQ(0, list_push_back(list.get(), &r, sizeof(r)));
  }
  return list;
}

std::vector<int> Keys(list_t* list) {
  std::vector<int> keys;
  for (const Rec& r : Recs(list)) keys.push_back(r.key);
  return keys;
}

TEST(ListTest, ElementLayoutAndInsertResults) {
  ListPtr list(list_create());
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(1, list_empty(list.get()));
  // The sentinel's element reads length 0.
  EXPECT_EQ(0u, list_element_len(list_end(list.get()).element));

  ASSERT_EQ(0, list_push_back(list.get(), "abc", 3));
  void* e = list_begin(list.get()).element;
  EXPECT_EQ(3u, list_element_len(e));
  const unsigned char* bytes = static_cast<const unsigned char*>(list_element_data(e));
  EXPECT_EQ(0, memcmp(bytes, "abc", 3));
  // An element of length 3 is expected to own its storage up to byte 7, with the rest zeroed,
  // although list_element_len reports only 3.
  for (int i = 3; i < 8; ++i) EXPECT_EQ(0, bytes[i]) << i;
  // The element pointer addresses the length, the bytes follow directly.
  EXPECT_EQ(static_cast<char*>(e) + sizeof(uint64_t), static_cast<const void*>(bytes));

  struct Case {
    const char* name;
    list_t* list;
    const void* data;
    uint64_t len;
  };
  list_t destroyed;
  ASSERT_EQ(&destroyed, list_init(&destroyed));
  // The handle itself lives on the stack and outlives its contents, so it can still be passed in
  // below to check that pushing to a destroyed list is refused.
  list_destroy(&destroyed);
  const Case cases[] = {{"length 0", list.get(), "x", 0},
                        {"null data", list.get(), nullptr, 4},
                        {"null list", nullptr, "x", 1},
                        {"destroyed list", &destroyed, "x", 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(-5, list_push_back(c.list, c.data, c.len)) << c.name;
    EXPECT_EQ(-5, list_push_front(c.list, c.data, c.len)) << c.name;
  }
  EXPECT_EQ(1u, list_size(list.get()));
  EXPECT_EQ(-5, list_insert(nullptr, "x", 1));
  list_iterator_t noElement{list.get(), nullptr};
  EXPECT_EQ(-5, list_insert(&noElement, "x", 1));

  // Null handles are tolerated where a result is given.
  EXPECT_EQ(1, list_empty(nullptr));
  EXPECT_EQ(0u, list_size(nullptr));
  EXPECT_EQ(nullptr, list_copy(nullptr));
  EXPECT_EQ(nullptr, list_init(nullptr));
  list_free(nullptr);
  list_clear(nullptr);
}

TEST(ListTest, IteratorBoundaries) {
  ListPtr one = MakeList({7});
  ListPtr two = MakeList({1, 2});
  ListPtr none = MakeList({});

  // A list of one has two positions, the element and the end. Stepping onto the end counts as a
  // move and returns 1; the next call returns 0 and leaves the iterator there, so stepping back is
  // still possible.
  list_iterator_t it = list_begin(one.get());
  EXPECT_EQ(1, list_has_next(&it));
  EXPECT_EQ(0, list_has_prev(&it));
  EXPECT_EQ(1, list_next(&it));
  EXPECT_EQ(1, list_is_end(&it));
  EXPECT_EQ(0, list_next(&it));
  EXPECT_EQ(1, list_has_prev(&it));

  struct Case {
    const char* name;
    list_t* list;
    int start;  // 0 begin, 1 last, 2 end
    int op;     // 0 next_n, 1 prev_n
    uint64_t n;
    int result;
    int landsAtKey;  // -1: at the end
  };
  // The result is 1 only if all n steps were made, so n = 0 succeeds in place. Otherwise the
  // iterator stops at the limit with 0: on {1, 2}, five steps forward from the begin halt at the
  // end after two, and five steps back from the end halt at key 1.
  const Case cases[] = {
      {"next_n past the end stops at the end", two.get(), 0, 0, 5, 0, -1},
      {"next_n exactly to the end", two.get(), 0, 0, 2, 1, -1},
      {"next_n zero", two.get(), 0, 0, 0, 1, 1},
      {"prev from end reaches last", two.get(), 2, 1, 1, 1, 2},
      {"prev_n never passes the first", two.get(), 2, 1, 5, 0, 1},
      {"prev from first", two.get(), 0, 1, 1, 0, 1},
      {"prev_n zero", two.get(), 1, 1, 0, 1, 2},
      {"empty list: begin is end", none.get(), 0, 0, 1, 0, -1},
      {"empty list: no prev from end", none.get(), 2, 1, 1, 0, -1},
  };
  for (const Case& c : cases) {
    list_iterator_t i = c.start == 0   ? list_begin(c.list)
                        : c.start == 1 ? list_last(c.list)
                                       : list_end(c.list);
    int r = c.op == 0 ? list_next_n(&i, c.n) : list_prev_n(&i, c.n);
    EXPECT_EQ(c.result, r) << c.name;
    if (c.landsAtKey < 0) {
      EXPECT_EQ(1, list_is_end(&i)) << c.name;
    } else {
      ASSERT_EQ(0, list_is_end(&i)) << c.name;
      EXPECT_EQ(c.landsAtKey, RecAt(i.element).key) << c.name;
    }
  }

  // Missing iterators, lists or element pointers.
  list_iterator_t broken{two.get(), nullptr};
  list_iterator_t orphan{nullptr, list_begin(two.get()).element};
  for (list_iterator_t* p : {static_cast<list_iterator_t*>(nullptr), &broken, &orphan}) {
    EXPECT_EQ(0, list_next(p));
    EXPECT_EQ(0, list_prev(p));
    EXPECT_EQ(0, list_has_next(p));
    EXPECT_EQ(0, list_has_prev(p));
    // An unusable iterator isn't reported as the end either, so 0 from list_is_end alone does not
    // prove that there is an element to read.
    EXPECT_EQ(0, list_is_end(p));
  }

  list_iterator_t a = list_begin(two.get());
  list_iterator_t b = list_begin(two.get());
  list_iterator_t c = list_end(two.get());
  EXPECT_EQ(1, list_equal_it(&a, &a));
  EXPECT_EQ(1, list_equal_it(&a, &b));
  EXPECT_EQ(0, list_equal_it(&a, &c));
  list_iterator_t otherList = list_begin(one.get());
  EXPECT_EQ(0, list_equal_it(&a, &otherList));
  EXPECT_EQ(0, list_equal_it(&a, nullptr));
  // On an empty list begin, last and end are the same position.
  list_iterator_t eb = list_begin(none.get());
  list_iterator_t el = list_last(none.get());
  list_iterator_t ee = list_end(none.get());
  EXPECT_EQ(1, list_equal_it(&eb, &ee));
  EXPECT_EQ(1, list_equal_it(&el, &ee));
}

TEST(ListTest, InsertEraseReverse) {
  ListPtr list = MakeList({2, 4});
  Rec r{1, 100};
  ASSERT_EQ(0, list_push_front(list.get(), &r, sizeof(r)));
  list_iterator_t it = list_last(list.get());
  r = {3, 101};
  ASSERT_EQ(0, list_insert(&it, &r, sizeof(r)));  // before 4
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), Keys(list.get()));

  // Erasing the last element gives the end; erasing the end gives nothing.
  list_iterator_t next = list_erase(list.get(), list_last(list.get()).element);
  EXPECT_EQ(1, list_is_end(&next));
  list_iterator_t none = list_erase(list.get(), list_end(list.get()).element);
  EXPECT_EQ(nullptr, none.element);
  EXPECT_EQ(nullptr, list_erase(nullptr, next.element).element);
  next = list_erase(list.get(), list_begin(list.get()).element);
  EXPECT_EQ(2, RecAt(next.element).key);
  EXPECT_EQ((std::vector<int>{2, 3}), Keys(list.get()));

  ListPtr rev = MakeList({1, 2, 3, 4, 5});
  list_reverse(rev.get());
  EXPECT_EQ((std::vector<int>{5, 4, 3, 2, 1}), Keys(rev.get()));
  list_clear(rev.get());
  EXPECT_EQ(1, list_empty(rev.get()));
  // Reversing an empty list has to leave the sentinel linked to itself, because the push that
  // follows relies on those links.
  list_reverse(rev.get());
  EXPECT_EQ(0, list_push_back(rev.get(), &r, sizeof(r)));  // still usable
  EXPECT_EQ(1u, list_size(rev.get()));
}

TEST(ListTest, CopyAndAssign) {
  ListPtr list(list_create());
  std::string big(100, 'z');
  ASSERT_EQ(0, list_push_back(list.get(), "a", 1));
  ASSERT_EQ(0, list_push_back(list.get(), "12345678", 8));
  ASSERT_EQ(0, list_push_back(list.get(), big.data(), big.size()));
  ListPtr copy(list_copy(list.get()));
  ASSERT_NE(nullptr, copy);
  ASSERT_EQ(3u, list_size(copy.get()));
  list_iterator_t a = list_begin(list.get());
  list_iterator_t b = list_begin(copy.get());
  // Only a is tested for the end; the size check above ensures that b has an element for each
  // step.
  for (; !list_is_end(&a); list_next(&a), list_next(&b)) {
    ASSERT_EQ(list_element_len(a.element), list_element_len(b.element));
    EXPECT_NE(a.element, b.element);
    EXPECT_EQ(0, memcmp(list_element_data(a.element), list_element_data(b.element),
                        list_element_len(a.element)));
  }

  ListPtr src = MakeList({1, 2, 3, 4});
  ListPtr dst = MakeList({9});
  // The range is half-open: first stands on 2 and last on 4, so 2 and 3 are copied and the old 9
  // is dropped.
  list_iterator_t first = list_begin(src.get());
  list_next(&first);
  list_iterator_t last = list_last(src.get());
  EXPECT_EQ(dst.get(), list_assign(dst.get(), first, last));
  EXPECT_EQ((std::vector<int>{2, 3}), Keys(dst.get()));
  // Refused: same list as the source, iterators of two lists.
  EXPECT_EQ(nullptr, list_assign(src.get(), first, last));
  EXPECT_EQ(nullptr, list_assign(dst.get(), first, list_end(dst.get())));
  EXPECT_EQ((std::vector<int>{2, 3}), Keys(dst.get()));
}

TEST(ListTest, SortSmallExampleAndSortedTest) {
  ListPtr list = MakeList({3, 1, 2, 1});  // the second 1 is seq 3
  list_sort(list.get(), ByKey);
  EXPECT_EQ((std::vector<Rec>{{1, 1}, {1, 3}, {2, 2}, {3, 0}}), Recs(list.get()));

  struct Case {
    std::vector<int> keys;
    int sorted;
  };
  // Equal neighbours count as sorted, and a list with fewer than two elements has no pair that
  // could be out of order.
  const Case cases[] = {{{1, 3, 2}, 0}, {{1, 2, 2}, 1}, {{}, 1}, {{5}, 1}, {{2, 1}, 0}};
  for (const Case& c : cases) {
    ListPtr l = MakeList(c.keys);
    EXPECT_EQ(c.sorted, list_is_sorted(l.get(), ByKey)) << ::testing::PrintToString(c.keys);
  }
}

TEST(ListTest, SortIsStableAndAllocatesNothing) {
  if (vidhub_test::AllocCounterAvailable()) {
    // The counter sees the one allocation of an element.
    ListPtr probe(list_create());
    // The probe list is created before counting starts, so only the element's allocation is
    // counted. Without this proof that the counter works, the zero expected after sorting would
    // mean nothing.
    vidhub_test::AllocCounterScope counter;
    ASSERT_EQ(0, list_push_back(probe.get(), "x", 1));
    ASSERT_EQ(1u, counter.Count());
  }
  std::mt19937 rng(12345);
  for (int size : {0, 1, 2, 3, 7, 64, 65, 1000, 4099}) {
    // With range 3 the keys are 0 to 2, so any list longer than three holds equal keys and an
    // unstable sort could show; range 1000 spreads them out.
    for (int range : {3, 1000}) {
      std::vector<Rec> recs;
      for (int i = 0; i < size; ++i) recs.push_back({static_cast<int>(rng() % range), i});
      ListPtr list(list_create());
      ASSERT_EQ(0, PushRecs(list.get(), recs));
      std::vector<void*> before;
      for (list_iterator_t it = list_begin(list.get()); !list_is_end(&it); list_next(&it))
        before.push_back(it.element);
      uint64_t allocations = 0;
      {
        vidhub_test::AllocCounterScope counter;
        list_sort(list.get(), ByKey);
        // Read inside the scope and checked after it, so that gtest's own allocations stay out of
        // the count.
        allocations = counter.Count();
      }
      if (vidhub_test::AllocCounterAvailable()) {
        EXPECT_EQ(0u, allocations) << size;
      }

      std::stable_sort(recs.begin(), recs.end(),
                       [](const Rec& a, const Rec& b) { return a.key < b.key; });
      EXPECT_EQ(recs, Recs(list.get())) << "size " << size << " range " << range;
      EXPECT_EQ(1, list_is_sorted(list.get(), ByKey));
      // Nodes were relinked, not copied.
      std::vector<void*> after;
      for (list_iterator_t it = list_begin(list.get()); !list_is_end(&it); list_next(&it))
        after.push_back(it.element);
      std::sort(before.begin(), before.end());
      std::sort(after.begin(), after.end());
      EXPECT_EQ(before, after);
    }
  }
}

TEST(ListTest, MergeSpliceSwapCounts) {
  {
    ListPtr a = MakeList({1, 3});
    ListPtr b(list_create());
    Rec r2{2, 10}, r3{3, 11};
    list_push_back(b.get(), &r2, sizeof(r2));
    list_push_back(b.get(), &r3, sizeof(r3));
    // Of the two records with key 3, the one already in a comes first. The elements of b move
    // over, leaving it empty.
    list_merge(a.get(), b.get(), ByKey);
    EXPECT_EQ((std::vector<Rec>{{1, 0}, {2, 10}, {3, 1}, {3, 11}}), Recs(a.get()));
    EXPECT_EQ(0u, list_size(b.get()));
    EXPECT_EQ(1, list_empty(b.get()));
    list_merge(a.get(), a.get(), ByKey);  // itself: nothing
    EXPECT_EQ(4u, list_size(a.get()));
  }
  {
    // Random sorted runs merge like std::merge, stable between the two.
    std::mt19937 rng(7);
    // Either run may be empty, since the length is rng() % 50. The seq values of y start at 1000
    // and those of x stay below 50, so a misplaced tie shows its source.
    for (int round = 0; round < 20; ++round) {
      std::vector<Rec> x, y;
      for (int i = 0, n = rng() % 50; i < n; ++i) x.push_back({static_cast<int>(rng() % 10), i});
      for (int i = 0, n = rng() % 50; i < n; ++i)
        y.push_back({static_cast<int>(rng() % 10), 1000 + i});
      auto less = [](const Rec& p, const Rec& q) { return p.key < q.key; };
      std::stable_sort(x.begin(), x.end(), less);
      std::stable_sort(y.begin(), y.end(), less);
      ListPtr a(list_create()), b(list_create());
      PushRecs(a.get(), x);
      PushRecs(b.get(), y);
      list_merge(a.get(), b.get(), ByKey);
      std::vector<Rec> expect;
      std::merge(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(expect), less);
      EXPECT_EQ(expect, Recs(a.get()));
      EXPECT_EQ(0u, list_size(b.get()));
    }
  }
  {
    ListPtr a = MakeList({1, 2});
    ListPtr b = MakeList({10, 11, 12, 13});
    list_iterator_t first = list_begin(b.get());
    list_next(&first);
    list_iterator_t last = list_last(b.get());
    list_iterator_t pos = list_last(a.get());
    list_splice(a.get(), pos, b.get(), first, last);  // 11, 12 before 2
    EXPECT_EQ((std::vector<int>{1, 11, 12, 2}), Keys(a.get()));
    EXPECT_EQ((std::vector<int>{10, 13}), Keys(b.get()));

    // Refused: pos not of the list, range not of the other list, last before
    // first, pos inside the range of the same list.
    list_splice(a.get(), list_begin(b.get()), b.get(), list_begin(b.get()), list_end(b.get()));
    list_splice(a.get(), list_begin(a.get()), b.get(), list_begin(a.get()), list_end(b.get()));
    list_splice(a.get(), list_begin(a.get()), b.get(), list_last(b.get()), list_begin(b.get()));
    // mid stands on 11, inside the range from begin to end of the same list; moving the range in
    // front of one of its own elements has no meaning.
    list_iterator_t mid = list_begin(a.get());
    list_next(&mid);
    list_splice(a.get(), mid, a.get(), list_begin(a.get()), list_end(a.get()));
    EXPECT_EQ((std::vector<int>{1, 11, 12, 2}), Keys(a.get()));
    EXPECT_EQ((std::vector<int>{10, 13}), Keys(b.get()));

    list_splice_list(a.get(), list_begin(a.get()), b.get());
    EXPECT_EQ((std::vector<int>{10, 13, 1, 11, 12, 2}), Keys(a.get()));
    EXPECT_EQ(0u, list_size(b.get()));
    list_splice_list(a.get(), list_end(a.get()), a.get());  // itself: nothing
    EXPECT_EQ(6u, list_size(a.get()));

    ListPtr c = MakeList({5});
    list_swap(a.get(), c.get());
    EXPECT_EQ((std::vector<int>{5}), Keys(a.get()));
    EXPECT_EQ(6u, list_size(c.get()));
    list_swap(a.get(), b.get());  // with an empty list
    EXPECT_EQ(0u, list_size(a.get()));
    EXPECT_EQ((std::vector<int>{5}), Keys(b.get()));
    list_swap(b.get(), b.get());
    EXPECT_EQ(1u, list_size(b.get()));
  }
}

// Link layer on caller-provided nodes.
struct Node {
  // Must stay the first member: the comparator and the walk below treat a node's address as the
  // address of its Node.
  list_node_t link;
  int value;
};
int g_freed = 0;
// Counts instead of freeing, because these nodes and the sentinel live on the test's stack.
void CountFree(list_t*, list_node_t*) { ++g_freed; }
// The difference can't overflow for the values 1 to 5 used here; it could for ints far apart.
int ByValue(const void* a, const void* b) {
  return static_cast<const Node*>(a)->value - static_cast<const Node*>(b)->value;
}

TEST(ListTest, LinkLayerWithoutView) {
  list_t list;
  list_node_t sentinel;
  ASSERT_EQ(&list, list_op_init(&list, &sentinel, nullptr));
  Node nodes[5] = {{{}, 4}, {{}, 2}, {{}, 5}, {{}, 2}, {{}, 1}};
  // Inserting at the sentinel appends, so the list starts in array order 4, 2, 5, 2, 1.
  for (Node& n : nodes) list_op_insert(&list, &sentinel, &n.link);
  EXPECT_EQ(5u, list.count);
  list_op_sort(&list, ByValue);  // the comparator sees the nodes themselves
  std::vector<const Node*> order;
  // The links form a ring, so the walk ends on returning to the sentinel rather than at a null
  // pointer.
  for (list_node_t* p = sentinel.next; p != &sentinel; p = p->next)
    order.push_back(reinterpret_cast<Node*>(p));
  // Values 1, 2, 2, 4, 5. The two 2s come as nodes[1] and nodes[3], in the order of insertion.
  EXPECT_EQ((std::vector<const Node*>{&nodes[4], &nodes[1], &nodes[3], &nodes[0], &nodes[2]}),
            order);
  EXPECT_EQ(5u, list.count);
  EXPECT_EQ(nullptr, list_op_erase(&list, &sentinel));
  EXPECT_EQ(&nodes[1].link, list_op_erase(&list, &nodes[4].link));
  EXPECT_EQ(4u, list.count);
  g_freed = 0;
  list_op_destroy(&list, CountFree);
  EXPECT_EQ(5, g_freed);  // four nodes and the sentinel
  EXPECT_EQ(0u, list.count);
  EXPECT_EQ(nullptr, list.sentinel);
}

}  // namespace
