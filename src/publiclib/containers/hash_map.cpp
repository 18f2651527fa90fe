#include "publiclib/containers/hash_map.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

const uint64_t kMinBuckets = 8;
const uint64_t kMaxBuckets = uint64_t(1) << 31;
const float kDefaultMaxLoadFactor = 0.75f;
const float kMinLoadFactor = 0.5f;

hash_map_node_t* NodeOfElementLink(list_node_t* link) {
  return reinterpret_cast<hash_map_node_t*>(reinterpret_cast<char*>(link) -
                                            offsetof(hash_map_node_t, element_link));
}

hash_map_node_t* NodeOfKv(hash_map_kv_t* kv) {
  return reinterpret_cast<hash_map_node_t*>(reinterpret_cast<char*>(kv) -
                                            offsetof(hash_map_node_t, kv));
}

// Element view of the element list: an element link to its key/value view.
void* ElementView(list_node_t* link) { return &NodeOfElementLink(link)->kv; }

bool Usable(const hash_map_t* map) { return map != nullptr && map->buckets != nullptr; }

hash_map_kv_t* EndKv(hash_map_t* map) { return &map->end_node.kv; }

hash_map_iterator_t MakeIt(hash_map_t* map, hash_map_kv_t* kv) {
  hash_map_iterator_t it;
  it.map = map;
  it.kv = kv;
  return it;
}

// (count / factor) in single precision, then + 0.5 in double precision,
// truncated; saturates instead of overflowing the conversion.
uint64_t LoadTarget(uint64_t count, float factor) {
  float b = static_cast<float>(count) / factor;
  double d = static_cast<double>(b) + 0.5;
  if (!(d < 18446744073709551616.0)) return UINT64_MAX;
  return static_cast<uint64_t>(d);
}

// Smallest power of two >= n, at least 8, at most 2^31.
uint64_t InitialBuckets(uint64_t n) {
  if (n >= kMaxBuckets) return kMaxBuckets;
  uint64_t count = kMinBuckets;
  while (count < n) count <<= 1;
  return count;
}

// Eight bytes from p with the first byte in the low bits, on any host.
inline uint64_t LoadLE64(const unsigned char* p) {
  uint64_t v;
  memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

inline uint64_t Load64(const unsigned char* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

inline uint32_t Load32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

constexpr uint64_t kP1 = 33, kP2 = kP1 * 33, kP3 = kP2 * 33, kP4 = kP3 * 33, kP5 = kP4 * 33,
                   kP6 = kP5 * 33, kP7 = kP6 * 33, kP8 = kP7 * 33;
constexpr uint64_t kHighBits = 0x8080808080808080ull;
// 128 * (33^0 + ... + 33^7): what the 0x80 bias of every byte adds to a block.
constexpr uint64_t kBlockBias = 128 * (1 + kP1 + kP2 + kP3 + kP4 + kP5 + kP6 + kP7);

// Sum of byte j of w (first byte in the low bits, each taken as unsigned)
// times 33^(7-j): pairs in 16-bit lanes, then quads in 32-bit lanes, then the
// two halves. No lane overflows (at most 8670, then 9450300).
inline uint64_t BlockSum(uint64_t w) {
  const uint64_t m8 = 0x00FF00FF00FF00FFull, m16 = 0x0000FFFF0000FFFFull;
  const uint64_t pairs = (w & m8) * kP1 + ((w >> 8) & m8);
  const uint64_t quads = (pairs & m16) * kP2 + ((pairs >> 16) & m16);
  return (quads & 0xFFFFFFFFull) * kP4 + (quads >> 32);
}

// DJB2 over the bytes as signed 8-bit values: hash = hash * 33 + byte. Eight
// bytes at a time as hash * 33^8 + (the block's own sum), and the last r < 8
// bytes as hash * 33^r + (their own sum), which is the same number modulo 2^64
// with a far shorter dependency chain. A signed byte is (byte ^ 0x80) - 128,
// so a block's sum is that of its bytes flipped in the top bit, less
// kBlockBias; a byte that must not count is set to 0x80 after the flip.
inline uint64_t StrHash(const void* key, uint64_t length) {
  uint64_t hash = 5381;
  if (key == nullptr) return hash;
  const unsigned char* p = static_cast<const unsigned char*>(key);
  if (length < 8) {
    for (uint64_t i = 0; i < length; ++i)
      hash =
          hash * 33 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(p[i])));
    return hash;
  }
  uint64_t i = 0;
  for (; i + 8 <= length; i += 8)
    hash = hash * kP8 + (BlockSum(LoadLE64(p + i) ^ kHighBits) - kBlockBias);
  const uint64_t r = length - i;
  if (r == 0) return hash;
  static constexpr uint64_t kPow[8] = {1, kP1, kP2, kP3, kP4, kP5, kP6, kP7};
  // The last eight bytes, of which the first 8 - r were in the last block:
  // in place they carry exactly the weights 33^(r-1) .. 33^0 of the tail.
  const uint64_t keep = ~uint64_t(0) << (8 * (8 - r));
  const uint64_t x = ((LoadLE64(p + length - 8) ^ kHighBits) & keep) | (kHighBits & ~keep);
  return hash * kPow[r] + (BlockSum(x) - kBlockBias);
}

// Equality of n bytes at a and b (neither null when n > 0) in word loads, the
// last word overlapping the one before; no call for any length.
inline bool SameBytes(const void* a, const void* b, uint64_t n) {
  const unsigned char* x = static_cast<const unsigned char*>(a);
  const unsigned char* y = static_cast<const unsigned char*>(b);
  if (n >= 8) {
    const uint64_t last = n - 8;
    for (uint64_t i = 0; i < last; i += 8) {
      if (Load64(x + i) != Load64(y + i)) return false;
    }
    return Load64(x + last) == Load64(y + last);
  }
  if (n >= 4) return Load32(x) == Load32(y) && Load32(x + n - 4) == Load32(y + n - 4);
  if (n == 0) return true;
  return x[0] == y[0] && x[n / 2] == y[n / 2] && x[n - 1] == y[n - 1];
}

inline int EqualKey(const void* a, uint64_t lengthA, const void* b, uint64_t lengthB) {
  if (lengthA != lengthB) return 0;
  if (a == b) return 1;
  if (a == nullptr || b == nullptr) return 0;
  return SameBytes(a, b, lengthA) ? 1 : 0;
}

// The map's hash; the default is computed inline.
inline uint64_t HashOf(const hash_map_t* map, const void* key, uint64_t length) {
  return map->hash == hm_str_hash ? StrHash(key, length) : map->hash(key, length);
}

// Allocates n empty buckets; null when the memory cannot be had.
hash_map_node_t** AllocBuckets(uint64_t n) {
  if (n > SIZE_MAX / sizeof(hash_map_node_t*)) return nullptr;
  return static_cast<hash_map_node_t**>(calloc(static_cast<size_t>(n), sizeof(hash_map_node_t*)));
}

// The element with `key` whose hash is `hash`, or null.
__attribute__((noinline)) hash_map_node_t* Lookup(const hash_map_t* map, const void* key,
                                                  uint64_t length, uint64_t hash) {
  for (hash_map_node_t* node = map->buckets[hash & map->mask]; node != nullptr;
       node = node->bucket_next) {
    if (node->hash != hash) continue;
    const void* stored = hash_map_kv_key(&node->kv);
    if (map->equal == __inline_equal_key ? EqualKey(stored, node->kv.key_length, key, length)
                                         : map->equal(stored, node->kv.key_length, key, length))
      return node;
  }
  return nullptr;
}

// Whether the map uses the default hash and compare, which are run inline.
inline bool DefaultFunctions(const hash_map_t* map) {
  return map->hash == hm_str_hash && map->equal == __inline_equal_key;
}

// The element with `key` under the default hash and compare, or null: hash,
// bucket, then per element the cached hash, the length and the bytes; no
// call on the way.
inline __attribute__((always_inline)) hash_map_node_t* FindDefault(const hash_map_t* map,
                                                                   const void* key,
                                                                   uint64_t length) {
  const uint64_t hash = StrHash(key, length);
  for (hash_map_node_t* node = map->buckets[hash & map->mask]; node != nullptr;
       node = node->bucket_next) {
    if (node->hash == hash && node->kv.key_length == length &&
        SameBytes(hash_map_kv_key(&node->kv), key, length))
      return node;
  }
  return nullptr;
}

// hash_map_find with a caller's hash or compare, kept out of the default path.
__attribute__((noinline)) hash_map_iterator_t FindCustom(hash_map_t* map, const void* key,
                                                         uint64_t length) {
  hash_map_node_t* node = Lookup(map, key, length, HashOf(map, key, length));
  return MakeIt(map, node != nullptr ? &node->kv : EndKv(map));
}

void LinkToBucket(hash_map_node_t** buckets, uint64_t mask, hash_map_node_t* node) {
  hash_map_node_t** head = &buckets[node->hash & mask];
  node->bucket_next = *head;
  *head = node;
}

void UnlinkFromBucket(hash_map_t* map, hash_map_node_t* node) {
  for (hash_map_node_t** at = &map->buckets[node->hash & map->mask]; *at != nullptr;
       at = &(*at)->bucket_next) {
    if (*at == node) {
      *at = node->bucket_next;
      return;
    }
  }
}

// A key pointer may only be null for the empty key.
bool KeyUsable(const void* key, uint64_t length) { return key != nullptr || length == 0; }

void GrowFor(hash_map_t* map, uint64_t count) {
  uint64_t b = LoadTarget(count, map->max_load_factor);
  if (b > map->bucket_count) hash_map_rehash(map, (b >> 63) != 0 ? kMaxBuckets : 2 * b);
}

}  // namespace

extern "C" {

uint64_t hm_str_hash(const void* key, uint64_t length) { return StrHash(key, length); }

int __inline_equal_key(const void* a, uint64_t lengthA, const void* b, uint64_t lengthB) {
  return EqualKey(a, lengthA, b, lengthB);
}

hash_map_opt_t* hash_map_opt_init(hash_map_opt_t* options) {
  if (options == nullptr) return nullptr;
  options->max_load_factor = kDefaultMaxLoadFactor;
  options->initial_bucket_count = kMinBuckets;
  options->hash = hm_str_hash;
  options->equal = __inline_equal_key;
  return options;
}

hash_map_t* hash_map_init(hash_map_t* map, const hash_map_opt_t* options) {
  if (map == nullptr) return nullptr;
  hash_map_opt_t opt;
  hash_map_opt_init(&opt);
  if (options != nullptr) opt = *options;
  if (!(opt.max_load_factor >= kMinLoadFactor)) return nullptr;  // also refuses NaN
  if (opt.hash == nullptr) opt.hash = hm_str_hash;
  if (opt.equal == nullptr) opt.equal = __inline_equal_key;

  memset(map, 0, sizeof(*map));
  uint64_t count = InitialBuckets(opt.initial_bucket_count);
  map->buckets = AllocBuckets(count);
  if (map->buckets == nullptr) return nullptr;
  map->bucket_count = count;
  map->mask = count - 1;
  list_op_init(&map->elements, &map->end_node.element_link, ElementView);
  map->max_load_factor = opt.max_load_factor;
  map->initial_bucket_count = opt.initial_bucket_count;
  map->hash = opt.hash;
  map->equal = opt.equal;
  return map;
}

hash_map_t* hash_map_create(const hash_map_opt_t* options) {
  hash_map_t* map = static_cast<hash_map_t*>(malloc(sizeof(hash_map_t)));
  if (map == nullptr) return nullptr;
  if (hash_map_init(map, options) == nullptr) {
    free(map);
    return nullptr;
  }
  return map;
}

void hash_map_clear(hash_map_t* map, hash_map_free_value_fn freeValue) {
  if (!Usable(map)) return;
  list_node_t* s = map->elements.sentinel;
  list_node_t* link = s->next;
  while (link != s) {
    list_node_t* next = link->next;
    hash_map_node_t* node = NodeOfElementLink(link);
    if (freeValue != nullptr) freeValue(node->kv.value);
    free(node);
    link = next;
  }
  list_op_init(&map->elements, s, ElementView);
  memset(map->buckets, 0, static_cast<size_t>(map->bucket_count) * sizeof(hash_map_node_t*));
}

void hash_map_destroy(hash_map_t* map, hash_map_free_value_fn freeValue) {
  if (!Usable(map)) return;
  hash_map_clear(map, freeValue);
  free(map->buckets);
  map->buckets = nullptr;
  map->bucket_count = 0;
  map->mask = 0;
}

void hash_map_free(hash_map_t* map, hash_map_free_value_fn freeValue) {
  if (map == nullptr) return;
  hash_map_destroy(map, freeValue);
  free(map);
}

void hash_map_swap(hash_map_t* a, hash_map_t* b) {
  if (a == nullptr || b == nullptr || a == b) return;
  hash_map_t keepA = *a;
  a->bucket_count = b->bucket_count;
  a->mask = b->mask;
  a->buckets = b->buckets;
  a->max_load_factor = b->max_load_factor;
  a->initial_bucket_count = b->initial_bucket_count;
  a->hash = b->hash;
  a->equal = b->equal;
  b->bucket_count = keepA.bucket_count;
  b->mask = keepA.mask;
  b->buckets = keepA.buckets;
  b->max_load_factor = keepA.max_load_factor;
  b->initial_bucket_count = keepA.initial_bucket_count;
  b->hash = keepA.hash;
  b->equal = keepA.equal;
  // The element chains change handles; each end node stays with its map.
  list_op_swap(&a->elements, &b->elements);
}

float hash_map_get_max_load_factor(const hash_map_t* map) {
  return map != nullptr ? map->max_load_factor : 0.0f;
}

float hash_map_set_max_load_factor(hash_map_t* map, float factor) {
  if (map == nullptr || !(factor >= kMinLoadFactor)) return -1.0f;
  float previous = map->max_load_factor;
  map->max_load_factor = factor;
  if (Usable(map)) GrowFor(map, map->elements.count + 1);
  return previous;
}

void hash_map_rehash(hash_map_t* map, uint64_t n) {
  if (!Usable(map)) return;
  uint64_t target;
  if (n > kMaxBuckets - 1) {
    target = kMaxBuckets;
  } else if (n <= kMinBuckets) {
    target = kMinBuckets;
  } else {
    target = 16;
    while (target < n) target <<= 1;
  }
  if (target == map->bucket_count) return;

  hash_map_node_t** buckets = AllocBuckets(target);
  if (buckets == nullptr) return;  // keep the old table
  const uint64_t mask = target - 1;
  list_node_t* s = map->elements.sentinel;
  for (list_node_t* link = s->next; link != s; link = link->next)
    LinkToBucket(buckets, mask, NodeOfElementLink(link));
  free(map->buckets);
  map->buckets = buckets;
  map->bucket_count = target;
  map->mask = mask;
}

void hash_map_reserve(hash_map_t* map, uint64_t n) {
  if (!Usable(map) || map->elements.count >= n) return;
  hash_map_rehash(map, LoadTarget(n, map->max_load_factor));
}

int hash_map_empty(const hash_map_t* map) {
  return map == nullptr || map->elements.count == 0 ? 1 : 0;
}

uint64_t hash_map_size(const hash_map_t* map) { return map != nullptr ? map->elements.count : 0; }

int hash_map_count(const hash_map_t* map, const void* key, uint64_t length) {
  if (!Usable(map) || !KeyUsable(key, length)) return 0;
  const hash_map_node_t* node = DefaultFunctions(map)
                                    ? FindDefault(map, key, length)
                                    : Lookup(map, key, length, HashOf(map, key, length));
  return node != nullptr ? 1 : 0;
}

hash_map_insert_result_t hash_map_insert(hash_map_t* map, const void* key, uint64_t length,
                                         void* value) {
  hash_map_insert_result_t result;
  result.inserted = 0;
  result.map = map;
  result.kv = nullptr;
  if (map == nullptr) return result;
  result.kv = EndKv(map);
  if (!Usable(map) || !KeyUsable(key, length)) return result;

  const uint64_t hash = HashOf(map, key, length);
  hash_map_node_t* found = Lookup(map, key, length, hash);
  if (found != nullptr) {
    result.kv = &found->kv;
    return result;
  }
  GrowFor(map, map->elements.count + 1);

  if (length > SIZE_MAX - sizeof(hash_map_node_t)) return result;
  hash_map_node_t* node =
      static_cast<hash_map_node_t*>(malloc(sizeof(hash_map_node_t) + static_cast<size_t>(length)));
  if (node == nullptr) return result;
  node->hash = hash;
  node->kv.key_length = length;
  node->kv.value = value;
  if (length > 0) memcpy(&node->kv + 1, key, static_cast<size_t>(length));
  LinkToBucket(map->buckets, map->mask, node);
  list_op_insert(&map->elements, map->elements.sentinel, &node->element_link);
  result.inserted = 1;
  result.kv = &node->kv;
  return result;
}

hash_map_iterator_t hash_map_erase(hash_map_t* map, hash_map_kv_t* element, void** value) {
  if (value != nullptr) *value = nullptr;
  if (map == nullptr) return MakeIt(nullptr, nullptr);
  if (!Usable(map) || element == nullptr || element == EndKv(map)) return MakeIt(map, EndKv(map));
  hash_map_node_t* node = NodeOfKv(element);
  UnlinkFromBucket(map, node);
  list_node_t* next = list_op_erase(&map->elements, &node->element_link);
  if (value != nullptr) *value = node->kv.value;
  free(node);
  return MakeIt(map, static_cast<hash_map_kv_t*>(ElementView(next)));
}

int hash_map_erase_key(hash_map_t* map, const void* key, uint64_t length, void** value) {
  if (value != nullptr) *value = nullptr;
  if (!Usable(map) || !KeyUsable(key, length)) return 0;
  hash_map_node_t* node = Lookup(map, key, length, HashOf(map, key, length));
  if (node == nullptr) return 0;
  hash_map_erase(map, &node->kv, value);
  return 1;
}

hash_map_iterator_t hash_map_find(hash_map_t* map, const void* key, uint64_t length) {
  if (map == nullptr) return MakeIt(nullptr, nullptr);
  if (!Usable(map) || !KeyUsable(key, length)) return MakeIt(map, EndKv(map));
  if (!DefaultFunctions(map)) return FindCustom(map, key, length);
  hash_map_node_t* node = FindDefault(map, key, length);
  return MakeIt(map, node != nullptr ? &node->kv : EndKv(map));
}

hash_map_iterator_t hash_map_begin(hash_map_t* map) {
  if (map == nullptr) return MakeIt(nullptr, nullptr);
  return MakeIt(map, static_cast<hash_map_kv_t*>(ElementView(map->elements.sentinel->next)));
}

hash_map_iterator_t hash_map_end(hash_map_t* map) {
  if (map == nullptr) return MakeIt(nullptr, nullptr);
  return MakeIt(map, EndKv(map));
}

int hash_map_next(hash_map_iterator_t* it) {
  if (it == nullptr || it->map == nullptr || it->kv == nullptr || it->kv == EndKv(it->map))
    return 0;
  it->kv = static_cast<hash_map_kv_t*>(ElementView(NodeOfKv(it->kv)->element_link.next));
  return 1;
}

int hash_map_prev(hash_map_iterator_t* it) {
  if (it == nullptr || it->map == nullptr || it->kv == nullptr) return 0;
  list_node_t* prev = NodeOfKv(it->kv)->element_link.prev;
  if (prev == it->map->elements.sentinel) return 0;
  it->kv = static_cast<hash_map_kv_t*>(ElementView(prev));
  return 1;
}

int hash_map_has_next(const hash_map_iterator_t* it) {
  return it != nullptr && it->map != nullptr && it->kv != nullptr && it->kv != EndKv(it->map) ? 1
                                                                                              : 0;
}

int hash_map_has_prev(const hash_map_iterator_t* it) {
  if (it == nullptr || it->map == nullptr || it->kv == nullptr || it->map->elements.count == 0)
    return 0;
  return NodeOfKv(it->kv)->element_link.prev != it->map->elements.sentinel ? 1 : 0;
}

void hash_map_sort(hash_map_t* map, list_cmp_fn cmp) {
  if (map == nullptr) return;
  list_op_sort(&map->elements, cmp);
}

uint64_t hash_map_bucket_count(const hash_map_t* map) {
  return map != nullptr ? map->bucket_count : 0;
}

uint64_t hash_map_bucket_index(const hash_map_t* map, const void* key, uint64_t length) {
  if (!Usable(map) || !KeyUsable(key, length)) return 0;
  return HashOf(map, key, length) & map->mask;
}

uint64_t hash_map_bucket_size(const hash_map_t* map, uint64_t index) {
  if (!Usable(map) || index >= map->bucket_count) return 0;
  uint64_t n = 0;
  for (const hash_map_node_t* node = map->buckets[index]; node != nullptr; node = node->bucket_next)
    ++n;
  return n;
}

}  // extern "C"
