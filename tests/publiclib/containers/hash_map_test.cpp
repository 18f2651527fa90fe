/*
 * Pins down the C hash map: its string hash, caller-supplied hash and compare functions, growth,
 * erasing, iteration order and, last, long random runs against a standard container. Elements can
 * be reached in two ways, through buckets for lookup and through one ordered sequence for
 * iteration, so many tests change the map and then check both. Values are integers carried in the
 * pointer slot, which lets a test recognise an element or add up what was freed without allocating
 * anything. Many expected bucket counts follow from the default load factor of 0.75.
 */
#include "publiclib/containers/hash_map.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct MapDeleter {
  // With no value function only the map's own memory is released. The values are integers and not
  // allocations, so there is nothing behind them to free.
  void operator()(hash_map_t* map) const { hash_map_free(map, nullptr); }
};
using MapPtr = std::unique_ptr<hash_map_t, MapDeleter>;

std::string KeyOf(const hash_map_kv_t* kv) {
  return std::string(static_cast<const char*>(hash_map_kv_key(kv)), kv->key_length);
}

// Carries an integer as a pointer; the result may be stored and compared but not dereferenced.
void* V(uintptr_t v) { return reinterpret_cast<void*>(v); }

// The length comes from the string and not from a terminator, so keys with NUL bytes inside go in
// whole.
hash_map_insert_result_t Insert(hash_map_t* map, const std::string& key, uintptr_t value) {
  return hash_map_insert(map, key.data(), key.size(), V(value));
}

// Walks from the first element to the end, so the result shows the iteration sequence and not the
// bucket layout.
std::vector<std::string> Order(hash_map_t* map) {
  std::vector<std::string> keys;
  for (hash_map_iterator_t it = hash_map_begin(map); !hash_map_is_end(&it); hash_map_next(&it))
    keys.push_back(KeyOf(it.kv));
  return keys;
}

// Adds up the bucket sizes. Comparing the total with the map's size reveals an element that
// dropped out of its bucket, or stayed in one, after an erase or a rehash.
uint64_t BucketTotal(const hash_map_t* map) {
  uint64_t total = 0;
  for (uint64_t i = 0; i < hash_map_bucket_count(map); ++i) total += hash_map_bucket_size(map, i);
  return total;
}

TEST(HashMapTest, HashValues) {
  struct Case {
    std::string key;
    uint64_t hash;
  };
  // The hash starts at 5381 and takes h * 33 + byte for each byte, so "a" gives 5381 * 33 + 97 =
  // 177670. Bytes count as signed: 0xFF adds -1 and 0x80 adds -128. The explicit length keeps the
  // NUL in the last key, where it adds nothing but still multiplies by 33.
  const Case cases[] = {
      {"", 5381},
      {"a", 5381ull * 33 + 97},
      {"\xff", 5381ull * 33 - 1},
      {"\x80", 5381ull * 33 - 128},
      {"ab", (5381ull * 33 + 97) * 33 + 98},
      {std::string("a\0b", 3), ((5381ull * 33 + 97) * 33 + 0) * 33 + 98},
  };
  for (const Case& c : cases) EXPECT_EQ(c.hash, hm_str_hash(c.key.data(), c.key.size()));
  // 64-bit wrap-around of a long key matches the same arithmetic done here.
  std::string longKey(64, 'z');
  uint64_t h = 5381;
  for (char ch : longKey) h = h * 33 + static_cast<uint64_t>(ch);
  EXPECT_EQ(h, hm_str_hash(longKey.data(), longKey.size()));

  EXPECT_EQ(1, __inline_equal_key("ab", 2, "ab", 2));
  EXPECT_EQ(0, __inline_equal_key("ab", 2, "ab", 1));
  EXPECT_EQ(0, __inline_equal_key("ab", 2, "ac", 2));
  // A null pointer is a valid key only at length 0; with a length of 2 it must compare unequal
  // without being read.
  EXPECT_EQ(1, __inline_equal_key(nullptr, 0, nullptr, 0));
  EXPECT_EQ(0, __inline_equal_key(nullptr, 2, "ab", 2));
}

// The hash of every length, each byte value in every position, against the
// byte-at-a-time recurrence: whole blocks, tails of 1..7 bytes and short keys.
TEST(HashMapTest, HashMatchesTheByteRecurrenceAtEveryLength) {
  // The fixed seed makes a failing length and round repeatable.
  std::mt19937 rng(3);
  for (size_t length = 0; length <= 80; ++length) {
    // Round 0 counts up from 0x80, so its bytes are all negative as signed chars. Round 1 is all
    // 0x7F, the largest positive one, and the remaining 18 rounds are random.
    for (int round = 0; round < 20; ++round) {
      std::string key(length, '\0');
      for (size_t i = 0; i < length; ++i)
        key[i] = static_cast<char>(round < 2 ? (round == 0 ? 0x80 + i : 0x7F) : rng());
      uint64_t h = 5381;
      for (char ch : key) h = h * 33 + static_cast<uint64_t>(static_cast<int64_t>(ch));
      ASSERT_EQ(h, hm_str_hash(key.data(), key.size()))
          << "length " << length << " round " << round;
    }
  }
}

// Keys with the same hash reach the byte compare: raising one byte by 1 and
// lowering the next by 33 keeps the hash. Such a key is not found until it is
// inserted, then each finds its own value; covers the word-wise compare's
// overlapping last word and the short forms below 8 bytes.
TEST(HashMapTest, KeysWithEqualHashesAreToldApartByTheirBytes) {
  for (size_t length = 2; length <= 40; ++length) {
    std::string key(length, 'k');
    for (size_t i = 0; i < length; ++i) key[i] = static_cast<char>('a' + i % 26);
    // The altered pair moves through the whole key, so a compare that skips some position is
    // caught. For "ab" the twin is "bA": 97 * 33 + 98 and 98 * 33 + 65 are both 3299.
    for (size_t i = 0; i + 1 < length; ++i) {
      MapPtr map(hash_map_create(nullptr));
      ASSERT_EQ(1, Insert(map.get(), key, 1).inserted);
      std::string twin = key;
      twin[i] = static_cast<char>(twin[i] + 1);
      twin[i + 1] = static_cast<char>(twin[i + 1] - 33);
      // This must hold first; with different hashes the lookups below could succeed without the
      // bytes ever being compared.
      ASSERT_EQ(hm_str_hash(key.data(), key.size()), hm_str_hash(twin.data(), twin.size()));
      EXPECT_EQ(0, hash_map_count(map.get(), twin.data(), twin.size())) << length << " at " << i;
      ASSERT_EQ(1, Insert(map.get(), twin, 2).inserted);
      EXPECT_EQ(V(1), hash_map_find(map.get(), key.data(), key.size()).kv->value);
      EXPECT_EQ(V(2), hash_map_find(map.get(), twin.data(), twin.size()).kv->value);
    }
    MapPtr map(hash_map_create(nullptr));
    ASSERT_EQ(1, Insert(map.get(), key, 1).inserted);
    // A key one byte longer or shorter must miss too, although all the shared bytes agree.
    const std::string longer = key + "x";
    EXPECT_EQ(0, hash_map_count(map.get(), longer.data(), longer.size()));
    EXPECT_EQ(0, hash_map_count(map.get(), key.data(), length - 1));
  }
}

// Caller-supplied hash and compare are used for every operation: here keys
// are equal when they match ignoring ASCII case.
uint64_t CaseFoldHash(const void* key, uint64_t length) {
  // Setting bit 0x20 turns A to Z into a to z. It also merges a few other characters, which costs
  // only collisions. The rule to keep is that keys the compare calls equal have equal hashes, or a
  // lookup would search the wrong bucket.
  uint64_t h = 7;
  for (uint64_t i = 0; i < length; ++i)
    h = h * 31 + (static_cast<const unsigned char*>(key)[i] | 0x20);
  return h;
}

int CaseFoldEqual(const void* a, uint64_t lengthA, const void* b, uint64_t lengthB) {
  return lengthA == lengthB && strncasecmp(static_cast<const char*>(a), static_cast<const char*>(b),
                                           static_cast<size_t>(lengthA)) == 0
             ? 1
             : 0;
}

TEST(HashMapTest, CustomHashAndCompare) {
  hash_map_opt_t opt;
  // Filling in the defaults first leaves the load factor and bucket count valid when only the two
  // functions are replaced.
  hash_map_opt_init(&opt);
  opt.hash = CaseFoldHash;
  opt.equal = CaseFoldEqual;
  MapPtr map(hash_map_create(&opt));
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(1, Insert(map.get(), "Key" + std::to_string(i), i).inserted);
  // This matches the stored "Key7", so nothing is inserted and the value 7 stays.
  EXPECT_EQ(0, Insert(map.get(), "KEY7", 99).inserted);
  EXPECT_EQ(V(7), hash_map_find(map.get(), "kEy7", 4).kv->value);
  EXPECT_EQ(1, hash_map_count(map.get(), "KEY42", 5));
  // The bucket is the hash masked with the count minus one, which needs a power of two. After 100
  // inserts there are 512 buckets, so the mask is 511.
  EXPECT_EQ(CaseFoldHash("key42", 5) & (hash_map_bucket_count(map.get()) - 1),
            hash_map_bucket_index(map.get(), "KEY42", 5));
  EXPECT_EQ(1, hash_map_erase_key(map.get(), "key42", 5, nullptr));
  EXPECT_EQ(0, hash_map_count(map.get(), "Key42", 5));
  EXPECT_EQ(99u, hash_map_size(map.get()));
}

TEST(HashMapTest, CreateOptionsAndGrowthSequence) {
  hash_map_opt_t opt;
  ASSERT_EQ(&opt, hash_map_opt_init(&opt));
  EXPECT_FLOAT_EQ(0.75f, opt.max_load_factor);
  EXPECT_EQ(8u, opt.initial_bucket_count);
  EXPECT_EQ(nullptr, hash_map_opt_init(nullptr));

  struct Case {
    float factor;
    uint64_t initial;
    uint64_t buckets;  // 0: refused
  };
  // Factors below 0.5 are refused and 0.5 itself is accepted. Initial counts round up to a power
  // of two, with 8 as the least: 3 gives 8, 9 gives 16 and 100 gives 128.
  const Case cases[] = {{0.4f, 8, 0},   {0.75f, 100, 128}, {0.75f, 0, 8}, {0.75f, 9, 16},
                        {0.5f, 64, 64}, {0.75f, 3, 8},     {0.49f, 8, 0}};
  for (const Case& c : cases) {
    opt.max_load_factor = c.factor;
    opt.initial_bucket_count = c.initial;
    MapPtr map(hash_map_create(&opt));
    if (c.buckets == 0) {
      EXPECT_EQ(nullptr, map) << c.factor;
    } else {
      ASSERT_NE(nullptr, map);
      EXPECT_EQ(c.buckets, hash_map_bucket_count(map.get())) << c.initial;
    }
  }

  // Defaults: 8 buckets; the 7th insert grows to 32, the 25th to 128, the
  // 97th to 512.
  MapPtr map(hash_map_create(nullptr));
  ASSERT_NE(nullptr, map);
  EXPECT_EQ(8u, hash_map_bucket_count(map.get()));
  // Records which insert caused each growth and the count it led to. The map grows fourfold when
  // an insert would pass 0.75 of the buckets: 8 allow 6 elements, 32 allow 24, 128 allow 96. The
  // 512 buckets allow 384, so 200 inserts cause no fourth growth.
  std::vector<std::pair<int, uint64_t>> growth;
  uint64_t last = hash_map_bucket_count(map.get());
  for (int i = 1; i <= 200; ++i) {
    ASSERT_EQ(1, Insert(map.get(), "key" + std::to_string(i), i).inserted);
    if (hash_map_bucket_count(map.get()) != last) {
      last = hash_map_bucket_count(map.get());
      growth.push_back({i, last});
    }
  }
  EXPECT_EQ((std::vector<std::pair<int, uint64_t>>{{7, 32}, {25, 128}, {97, 512}}), growth);
  // After three growths each element must still sit in exactly one bucket.
  EXPECT_EQ(200u, BucketTotal(map.get()));
}

TEST(HashMapTest, InsertFindEraseBasics) {
  MapPtr map(hash_map_create(nullptr));
  hash_map_insert_result_t first = Insert(map.get(), "alpha", 1);
  ASSERT_EQ(1, first.inserted);
  EXPECT_EQ(map.get(), first.map);
  EXPECT_EQ("alpha", KeyOf(first.kv));
  EXPECT_EQ(V(1), first.kv->value);

  // An existing key: flag 0, the same element, the old value kept.
  hash_map_insert_result_t again = Insert(map.get(), "alpha", 2);
  EXPECT_EQ(0, again.inserted);
  // The same address is expected, so the caller gets the stored element and not a copy.
  EXPECT_EQ(first.kv, again.kv);
  EXPECT_EQ(V(1), again.kv->value);
  EXPECT_EQ(1u, hash_map_size(map.get()));

  // Keys are byte strings: the empty key and embedded NULs are keys too.
  EXPECT_EQ(1, hash_map_insert(map.get(), nullptr, 0, V(3)).inserted);
  EXPECT_EQ(1, Insert(map.get(), std::string("a\0b", 3), 4).inserted);
  EXPECT_EQ(1, Insert(map.get(), std::string("a\0c", 3), 5).inserted);
  // The key went in as a null pointer with length 0 and is found through "", since at length 0 the
  // pointer does not matter.
  EXPECT_EQ(1, hash_map_count(map.get(), "", 0));
  EXPECT_EQ(V(5), hash_map_find(map.get(), "a\0c", 3).kv->value);
  // A null key with a length is refused everywhere.
  hash_map_insert_result_t bad = hash_map_insert(map.get(), nullptr, 4, V(9));
  EXPECT_EQ(0, bad.inserted);
  // A refused insert hands back the end element and not a null one, so callers must look at the
  // flag before using the value.
  EXPECT_EQ(hash_map_end(map.get()).kv, bad.kv);
  EXPECT_EQ(0, hash_map_count(map.get(), nullptr, 4));
  hash_map_iterator_t nf = hash_map_find(map.get(), nullptr, 4);
  EXPECT_EQ(1, hash_map_is_end(&nf));

  hash_map_iterator_t missing = hash_map_find(map.get(), "beta", 4);
  EXPECT_EQ(1, hash_map_is_end(&missing));
  EXPECT_EQ(0, hash_map_count(map.get(), "beta", 4));

  // erase_key with no value pointer frees the element and answers 1.
  EXPECT_EQ(1, hash_map_erase_key(map.get(), "alpha", 5, nullptr));
  EXPECT_EQ(0, hash_map_count(map.get(), "alpha", 5));
  // The variable starts with a marker so that the miss has to write null into it; a value left
  // untouched would be noticed.
  void* value = V(77);
  EXPECT_EQ(0, hash_map_erase_key(map.get(), "alpha", 5, &value));
  EXPECT_EQ(nullptr, value);
  EXPECT_EQ(1, hash_map_erase_key(map.get(), "a\0b", 3, &value));
  EXPECT_EQ(V(4), value);

  // Erasing the end gives the end and a null value.
  value = V(77);
  hash_map_iterator_t end = hash_map_erase(map.get(), hash_map_end(map.get()).kv, &value);
  EXPECT_EQ(1, hash_map_is_end(&end));
  EXPECT_EQ(nullptr, value);
  // Erasing by element gives the next in insertion order.
  hash_map_iterator_t next = hash_map_erase(map.get(), hash_map_begin(map.get()).kv, &value);
  // "alpha" and the first key with a NUL are gone by now, so the empty key with value 3 is the
  // first element and the other NUL key follows it.
  EXPECT_EQ(V(3), value);
  EXPECT_EQ(std::string("a\0c", 3), KeyOf(next.kv));
  EXPECT_EQ(1u, hash_map_size(map.get()));
  EXPECT_EQ(1u, BucketTotal(map.get()));

  // Null maps are tolerated.
  EXPECT_EQ(1, hash_map_empty(nullptr));
  EXPECT_EQ(0u, hash_map_size(nullptr));
  EXPECT_EQ(0, hash_map_insert(nullptr, "a", 1, nullptr).inserted);
  EXPECT_EQ(0, hash_map_erase_key(nullptr, "a", 1, nullptr));
  hash_map_free(nullptr, nullptr);
}

TEST(HashMapTest, IterationOrderAndSort) {
  MapPtr map(hash_map_create(nullptr));
  for (const char* k : {"c", "a", "b"}) Insert(map.get(), k, 0);
  EXPECT_EQ((std::vector<std::string>{"c", "a", "b"}), Order(map.get()));
  // The comparator receives two elements, not bare keys, and answers with the sign of their order.
  // Reading the key through its length keeps the comparison right for keys without a terminator.
  hash_map_sort(map.get(), [](const void* a, const void* b) {
    std::string ka = KeyOf(static_cast<const hash_map_kv_t*>(a));
    std::string kb = KeyOf(static_cast<const hash_map_kv_t*>(b));
    return ka.compare(kb);
  });
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), Order(map.get()));
  // Sorting changes the sequence only; lookup by hash must still find each key.
  for (const char* k : {"a", "b", "c"}) EXPECT_EQ(1, hash_map_count(map.get(), k, 1));

  // Iterator boundaries.
  hash_map_iterator_t it = hash_map_end(map.get());
  // The end is a real position behind the last element, so a backward walk can start from it.
  EXPECT_EQ(1, hash_map_has_prev(&it));
  EXPECT_EQ(0, hash_map_has_next(&it));
  EXPECT_EQ(0, hash_map_next(&it));
  ASSERT_EQ(1, hash_map_prev(&it));
  EXPECT_EQ("c", KeyOf(it.kv));
  it = hash_map_begin(map.get());
  EXPECT_EQ(0, hash_map_has_prev(&it));
  // A refused step leaves the iterator where it was, which the next check confirms.
  EXPECT_EQ(0, hash_map_prev(&it));
  EXPECT_EQ("a", KeyOf(it.kv));

  MapPtr empty(hash_map_create(nullptr));
  hash_map_iterator_t eb = hash_map_begin(empty.get());
  EXPECT_EQ(1, hash_map_is_end(&eb));
  EXPECT_EQ(0, hash_map_has_prev(&eb));
  EXPECT_EQ(0, hash_map_prev(&eb));
  // An iterator with no map and no element cannot move, yet it does not count as the end either,
  // so a loop that tests only for the end would not stop on it.
  hash_map_iterator_t broken{nullptr, nullptr};
  EXPECT_EQ(0, hash_map_next(&broken));
  EXPECT_EQ(0, hash_map_prev(&broken));
  EXPECT_EQ(0, hash_map_is_end(&broken));
  EXPECT_EQ(0, hash_map_next(nullptr));
}

TEST(HashMapTest, RehashReserveAndLoadFactor) {
  MapPtr map(hash_map_create(nullptr));
  for (int i = 0; i < 20; ++i) Insert(map.get(), "k" + std::to_string(i), i);
  // The seventh insert grew the map to 32 buckets, which hold up to 24 elements, so 20 cause no
  // further growth.
  ASSERT_EQ(32u, hash_map_bucket_count(map.get()));
  // The request for 3 becomes the minimum of 8. Twenty elements in 8 buckets is a load of 2.5, far
  // above the limit, so lookups now depend on buckets that hold several elements.
  hash_map_rehash(map.get(), 3);  // shrinks, whatever the load
  EXPECT_EQ(8u, hash_map_bucket_count(map.get()));
  for (int i = 0; i < 20; ++i) {
    std::string k = "k" + std::to_string(i);
    hash_map_iterator_t it = hash_map_find(map.get(), k.data(), k.size());
    ASSERT_EQ(0, hash_map_is_end(&it)) << k;
    EXPECT_EQ(V(i), it.kv->value);
    EXPECT_LT(hash_map_bucket_index(map.get(), k.data(), k.size()), 8u);
  }
  EXPECT_EQ(20u, BucketTotal(map.get()));
  // Index 8 is one past the last bucket and answers 0 instead of reading beyond the table.
  EXPECT_EQ(0u, hash_map_bucket_size(map.get(), 8));

  struct Case {
    uint64_t n;
    uint64_t buckets;
  };
  // Powers of two stay as they are and other requests round up. The map keeps its 20 elements
  // throughout, so the same data is redistributed at each size.
  const Case rehashes[] = {{0, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 32}, {1000, 1024}};
  for (const Case& c : rehashes) {
    hash_map_rehash(map.get(), c.n);
    EXPECT_EQ(c.buckets, hash_map_bucket_count(map.get())) << c.n;
    EXPECT_EQ(20u, BucketTotal(map.get()));
  }
  // Insertion order survives rehashing.
  EXPECT_EQ("k0", Order(map.get()).front());
  EXPECT_EQ("k19", Order(map.get()).back());

  // Going back to 8 buckets shows that the reserve below does nothing because of the element
  // count, even though the table is already overloaded.
  hash_map_rehash(map.get(), 8);
  hash_map_reserve(map.get(), 10);  // already holds 20: nothing
  EXPECT_EQ(8u, hash_map_bucket_count(map.get()));
  hash_map_reserve(map.get(), 100);  // 100 / 0.75 + 0.5 = 133 -> 256
  EXPECT_EQ(256u, hash_map_bucket_count(map.get()));

  // A refused factor answers -1 and leaves the setting alone, while an accepted one answers with
  // the previous factor.
  EXPECT_FLOAT_EQ(-1.0f, hash_map_set_max_load_factor(map.get(), 0.4f));
  EXPECT_FLOAT_EQ(0.75f, hash_map_get_max_load_factor(map.get()));
  // Starts from 8 buckets again, since with the 256 left by the reserve the lower factor would
  // need no growth.
  hash_map_rehash(map.get(), 8);
  // 21 / 0.5 + 0.5 = 42.5 -> 42 > 8: rehash with 84 -> 128.
  EXPECT_FLOAT_EQ(0.75f, hash_map_set_max_load_factor(map.get(), 0.5f));
  EXPECT_FLOAT_EQ(0.5f, hash_map_get_max_load_factor(map.get()));
  EXPECT_EQ(128u, hash_map_bucket_count(map.get()));
}

TEST(HashMapTest, ClearSwapDestroyAndFreeValues) {
  // The counter is static so that the lambda can reach it without a capture; only a lambda without
  // captures converts to a plain function pointer. It is reset separately because a static
  // initialiser would not run again if the test were repeated.
  static int freed;
  freed = 0;
  auto freeValue = [](void* v) { freed += static_cast<int>(reinterpret_cast<uintptr_t>(v)); };

  MapPtr a(hash_map_create(nullptr));
  MapPtr b(hash_map_create(nullptr));
  for (int i = 0; i < 10; ++i) Insert(a.get(), "a" + std::to_string(i), 1);
  Insert(b.get(), "b", 100);
  // Taken before the swap, to compare with the end of the same map afterwards.
  hash_map_iterator_t endA = hash_map_end(a.get());
  hash_map_swap(a.get(), b.get());
  EXPECT_EQ((std::vector<std::string>{"b"}), Order(a.get()));
  EXPECT_EQ(10u, hash_map_size(b.get()));
  EXPECT_EQ(32u, hash_map_bucket_count(b.get()));
  EXPECT_EQ(8u, hash_map_bucket_count(a.get()));
  EXPECT_EQ(endA.kv, hash_map_end(a.get()).kv);  // each keeps its end node
  // Lookups after the swap show that the buckets moved together with the elements.
  EXPECT_EQ(1, hash_map_count(a.get(), "b", 1));
  EXPECT_EQ(1, hash_map_count(b.get(), "a3", 2));
  EXPECT_EQ(0, hash_map_count(b.get(), "b", 1));

  hash_map_clear(b.get(), freeValue);
  // Ten elements of value 1 were freed, so the sum is 10; an element skipped or freed twice would
  // change it.
  EXPECT_EQ(10, freed);
  EXPECT_EQ(1, hash_map_empty(b.get()));
  EXPECT_EQ(0u, BucketTotal(b.get()));
  EXPECT_EQ(1, Insert(b.get(), "again", 5).inserted);  // still usable

  hash_map_t inPlace;
  ASSERT_EQ(&inPlace, hash_map_init(&inPlace, nullptr));
  Insert(&inPlace, "x", 1000);
  // Destroy releases what the map holds but not the struct, which lives on the stack here. The
  // value 1000 brings the sum to 1010.
  hash_map_destroy(&inPlace, freeValue);
  EXPECT_EQ(1010, freed);
  EXPECT_EQ(0, hash_map_count(&inPlace, "x", 1));
  hash_map_destroy(&inPlace, freeValue);  // twice is harmless

  // Releasing the pointer first keeps the deleter from freeing the map a second time. After the
  // swap this map holds "b" with value 100, which gives 1110.
  hash_map_free(a.release(), freeValue);
  EXPECT_EQ(1110, freed);
}

// Random operations against std::unordered_map plus a record of insertion
// order; checks size, values, order and bucket bookkeeping as it goes.
TEST(HashMapTest, ModelBasedRandomOperations) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    MapPtr map(hash_map_create(nullptr));
    // The standard map has no order of its own, so the vector beside it records the insertion
    // order; both must be updated together.
    std::unordered_map<std::string, uintptr_t> model;
    std::vector<std::string> order;
    auto randomKey = [&] {
      // Keys have 0 to 3 bytes drawn from six values, 0xFC to 0xFF, 0 and 1. That makes only 1 + 6
      // + 36 + 216 = 259 keys, so repeated inserts and successful erases are common.
      std::string k(rng() % 4, '\0');
      for (char& c : k) c = static_cast<char>(rng() % 6 + 0xFC);  // bytes with the top bit
      return k;
    };
    for (int step = 0; step < 3000; ++step) {
      std::string key = randomKey();
      int op = static_cast<int>(rng() % 100);
      // Half the steps insert, a quarter erase by key and a fifth look up. The last five in a
      // hundred rehash, reserve or erase through an iterator.
      if (op < 50) {
        uintptr_t value = rng();
        hash_map_insert_result_t r = Insert(map.get(), key, value);
        // Asked before the model changes; after the update below each key would look old.
        bool isNew = model.find(key) == model.end();
        ASSERT_EQ(isNew ? 1 : 0, r.inserted);
        if (isNew) {
          model[key] = value;
          order.push_back(key);
        }
        // Covers both cases: a new key shows its new value, a repeated one still shows the value
        // from its first insert.
        ASSERT_EQ(V(model[key]), r.kv->value);
      } else if (op < 75) {
        void* value = nullptr;
        int erased = hash_map_erase_key(map.get(), key.data(), key.size(), &value);
        auto found = model.find(key);
        ASSERT_EQ(found != model.end() ? 1 : 0, erased);
        if (erased) {
          ASSERT_EQ(V(found->second), value);
          // The value is compared before this line because erasing makes the iterator invalid.
          model.erase(found);
          order.erase(std::find(order.begin(), order.end(), key));
        }
      } else if (op < 95) {
        hash_map_iterator_t it = hash_map_find(map.get(), key.data(), key.size());
        auto found = model.find(key);
        ASSERT_EQ(found == model.end() ? 1 : 0, hash_map_is_end(&it));
        if (found != model.end()) {
          ASSERT_EQ(V(found->second), it.kv->value);
        }
      } else if (op < 98) {
        // Targets from 0 to 299 may shrink the table as well as grow it, in the middle of a run.
        hash_map_rehash(map.get(), rng() % 300);
      } else if (op < 99) {
        hash_map_reserve(map.get(), rng() % 300);
      } else if (!order.empty()) {
        // Erase through an iterator in the middle of the order.
        size_t index = rng() % order.size();
        hash_map_iterator_t it = hash_map_begin(map.get());
        for (size_t i = 0; i < index; ++i) hash_map_next(&it);
        hash_map_iterator_t next = hash_map_erase(map.get(), it.kv, nullptr);
        model.erase(order[index]);
        order.erase(order.begin() + static_cast<std::ptrdiff_t>(index));
        // After the removal the same index names the element that followed the erased one; if the
        // last was erased, the map must answer with its end.
        if (index < order.size()) {
          ASSERT_EQ(order[index], KeyOf(next.kv));
        } else {
          ASSERT_EQ(1, hash_map_is_end(&next));
        }
      }
      ASSERT_EQ(model.size(), hash_map_size(map.get()));
      // Size is checked at every step, but the full walk over order and buckets only at every
      // hundredth, to keep the run short.
      if (step % 100 == 0) {
        ASSERT_EQ(order, Order(map.get())) << "seed " << seed << " step " << step;
        ASSERT_EQ(model.size(), BucketTotal(map.get()));
      }
    }
    EXPECT_EQ(order, Order(map.get()));
  }
}

}  // namespace
