// Hash map from byte-string keys to pointer-sized values, as plain functions.
//
// Power-of-two bucket tables (8 .. 2^31) with a maximum load factor. A bucket
// is one pointer, the head of a singly linked chain of its elements; the
// element list in insertion order is a link-layer list
// (publiclib/containers/list.h). Each element is one allocation holding its
// links, a copy of the key and the caller's value (what the value points to
// is neither copied nor freed unless a freeValue callback is given).
//
// Iterators and comparators see the key/value view of an element
// (hash_map_kv_t): key length, value, then the key bytes.
//
// No locks: a map is used by one thread at a time, its owner serialises.
// Allocation failures: create gives null, insert flag 0 with the end view,
// rehash keeps the old table. Nothing is printed.
#pragma once

#include <stdint.h>

#include "publiclib/containers/list.h"

extern "C" {

typedef uint64_t (*hash_map_hash_fn)(const void* key, uint64_t length);
// Non-zero when the keys are equal.
typedef int (*hash_map_equal_fn)(const void* a, uint64_t lengthA, const void* b, uint64_t lengthB);
typedef void (*hash_map_free_value_fn)(void* value);

typedef struct _tag_hash_map_opt_s {
  float max_load_factor;          // 0.75; below 0.5 is refused
  uint64_t initial_bucket_count;  // 8
  hash_map_hash_fn hash;          // hm_str_hash
  hash_map_equal_fn equal;        // __inline_equal_key
} hash_map_opt_t;

// What iterators and comparators see of an element; the key bytes follow.
typedef struct _tag_hash_map_kv_s {
  uint64_t key_length;
  void* value;
} hash_map_kv_t;

static inline const void* hash_map_kv_key(const hash_map_kv_t* kv) { return kv + 1; }

typedef struct _tag_hash_map_node_s {
  uint64_t hash;  // its bucket is hash & mask
  struct _tag_hash_map_node_s* bucket_next;
  list_node_t element_link;
  hash_map_kv_t kv;  // followed by the key bytes
} hash_map_node_t;

typedef struct _tag_hash_map_s {
  uint64_t bucket_count;
  uint64_t mask;
  hash_map_node_t end_node;   // element-list sentinel; its view is the end
  hash_map_node_t** buckets;  // chain heads, null for an empty bucket
  list_t elements;            // insertion order
  float max_load_factor;
  uint64_t initial_bucket_count;
  hash_map_hash_fn hash;
  hash_map_equal_fn equal;
} hash_map_t;

typedef struct _tag_hash_map_iterator_s {
  hash_map_t* map;
  hash_map_kv_t* kv;
} hash_map_iterator_t;

typedef struct _tag_hash_map_insert_result_s {
  int inserted;
  hash_map_t* map;
  hash_map_kv_t* kv;
} hash_map_insert_result_t;

// DJB2 in 64 bits over the bytes taken as signed 8-bit values.
uint64_t hm_str_hash(const void* key, uint64_t length);
int __inline_equal_key(const void* a, uint64_t lengthA, const void* b, uint64_t lengthB);

hash_map_opt_t* hash_map_opt_init(hash_map_opt_t* options);
// Makes a map in caller storage; null for a load factor below 0.5 or no memory.
hash_map_t* hash_map_init(hash_map_t* map, const hash_map_opt_t* options);
hash_map_t* hash_map_create(const hash_map_opt_t* options);
void hash_map_destroy(hash_map_t* map, hash_map_free_value_fn freeValue);
void hash_map_free(hash_map_t* map, hash_map_free_value_fn freeValue);
void hash_map_clear(hash_map_t* map, hash_map_free_value_fn freeValue);
void hash_map_swap(hash_map_t* a, hash_map_t* b);
float hash_map_get_max_load_factor(const hash_map_t* map);
// Previous factor, or -1.0 (and no change) for a factor below 0.5.
float hash_map_set_max_load_factor(hash_map_t* map, float factor);
void hash_map_rehash(hash_map_t* map, uint64_t n);
void hash_map_reserve(hash_map_t* map, uint64_t n);
int hash_map_empty(const hash_map_t* map);
uint64_t hash_map_size(const hash_map_t* map);
int hash_map_count(const hash_map_t* map, const void* key, uint64_t length);
hash_map_insert_result_t hash_map_insert(hash_map_t* map, const void* key, uint64_t length,
                                         void* value);
hash_map_iterator_t hash_map_erase(hash_map_t* map, hash_map_kv_t* element, void** value);
int hash_map_erase_key(hash_map_t* map, const void* key, uint64_t length, void** value);
hash_map_iterator_t hash_map_find(hash_map_t* map, const void* key, uint64_t length);
hash_map_iterator_t hash_map_begin(hash_map_t* map);
hash_map_iterator_t hash_map_end(hash_map_t* map);
int hash_map_next(hash_map_iterator_t* it);
int hash_map_prev(hash_map_iterator_t* it);
// Inline: it follows every lookup.
inline int hash_map_is_end(const hash_map_iterator_t* it) {
  return it != nullptr && it->map != nullptr && it->kv == &it->map->end_node.kv ? 1 : 0;
}
int hash_map_has_next(const hash_map_iterator_t* it);
int hash_map_has_prev(const hash_map_iterator_t* it);
// Sorts the insertion order; cmp receives hash_map_kv_t pointers.
void hash_map_sort(hash_map_t* map, list_cmp_fn cmp);
uint64_t hash_map_bucket_count(const hash_map_t* map);
uint64_t hash_map_bucket_index(const hash_map_t* map, const void* key, uint64_t length);
uint64_t hash_map_bucket_size(const hash_map_t* map, uint64_t index);

}  // extern "C"
