// Doubly linked lists of copied variable-size elements, as plain functions.
//
// Two layers:
//  - the link layer (list_op_*): a ring of bare link nodes closed by a
//    sentinel, with a handle holding the count and an element-view function;
//    the hash map builds its bucket chains and element list on it;
//  - the element layer (list_*): every element is a copy of the caller's bytes
//    in a node of its own. The element pointer that callers see addresses the
//    element's length (uint64_t); the copied bytes follow it directly.
//
// No locks: a list is used by one thread at a time, its owner serialises.
// Inserting functions return 0, -1 when an allocation fails, -5 for a missing
// list, position or data or a length of 0. Moving operations (splice, merge,
// sort, reverse, swap) only relink nodes and never allocate.
#pragma once

#include <stdint.h>

extern "C" {

struct _tag_list_s;

typedef struct _tag_list_node_s {
  struct _tag_list_node_s* prev;
  struct _tag_list_node_s* next;
} list_node_t;

// Turns a node into what comparators and iterators see.
typedef void* (*list_view_fn)(list_node_t* node);
// Negative when a comes before b.
typedef int (*list_cmp_fn)(const void* a, const void* b);
typedef void (*list_free_node_fn)(struct _tag_list_s* list, list_node_t* node);
typedef list_node_t* (*list_copy_node_fn)(const list_node_t* node);

typedef struct _tag_list_s {
  uint64_t count;
  list_node_t* sentinel;  // the list is empty when sentinel->next == sentinel
  list_view_fn view;      // null in the hash map's bucket chains
} list_t;

// Element node of the element layer: links, length, then max(len, 8) bytes
// (zero padded). The element pointer is &len.
typedef struct _tag_list_data_node_s {
  list_node_t link;
  uint64_t len;
} list_data_node_t;

// Iterator: list handle and element pointer; the end is the sentinel's
// element pointer.
typedef struct _tag_list_iterator_s {
  list_t* list;
  void* element;
} list_iterator_t;

// Length stored at an element pointer, and its copied bytes.
static inline uint64_t list_element_len(const void* element) { return *(const uint64_t*)element; }
static inline void* list_element_data(void* element) { return (char*)element + sizeof(uint64_t); }

// ---- element layer ----
list_t* list_init(list_t* list);     // null for a null handle or no memory
list_t* list_destroy(list_t* list);  // frees nodes and sentinel, keeps handle
list_t* list_create(void);           // null on failure, nothing leaks
void list_free(list_t* list);
void list_clear(list_t* list);
list_t* list_copy(const list_t* list);  // null on a null list or no memory
list_t* list_assign(list_t* self, list_iterator_t first, list_iterator_t last);
int list_empty(const list_t* list);
uint64_t list_size(const list_t* list);
list_iterator_t list_begin(list_t* list);
list_iterator_t list_last(list_t* list);
list_iterator_t list_end(list_t* list);
int list_next(list_iterator_t* it);
int list_prev(list_iterator_t* it);
int list_next_n(list_iterator_t* it, uint64_t n);
int list_prev_n(list_iterator_t* it, uint64_t n);
int list_has_next(const list_iterator_t* it);
int list_has_prev(const list_iterator_t* it);
int list_is_end(const list_iterator_t* it);
int list_equal_it(const list_iterator_t* a, const list_iterator_t* b);
int list_push_back(list_t* list, const void* data, uint64_t len);
int list_push_front(list_t* list, const void* data, uint64_t len);
int list_insert(list_iterator_t* it, const void* data, uint64_t len);
list_iterator_t list_erase(list_t* list, void* element);
void list_reverse(list_t* list);
void list_swap(list_t* a, list_t* b);
void list_splice(list_t* list, list_iterator_t pos, list_t* other, list_iterator_t first,
                 list_iterator_t last);
void list_splice_list(list_t* list, list_iterator_t pos, list_t* other);
void list_merge(list_t* list, list_t* other, list_cmp_fn cmp);
void list_sort(list_t* list, list_cmp_fn cmp);
int list_is_sorted(const list_t* list, list_cmp_fn cmp);

// ---- link layer ----
list_t* list_op_init(list_t* list, list_node_t* sentinel, list_view_fn view);
void list_op_destroy(list_t* list, list_free_node_fn freeNode);
void list_op_clear(list_t* list, list_free_node_fn freeNode);
list_t* list_op_copy(const list_t* source, list_t* target, list_copy_node_fn copyNode);
void list_op_insert(list_t* list, list_node_t* position, list_node_t* node);
list_node_t* list_op_erase(list_t* list, list_node_t* node);
void list_op_reverse(list_t* list);
void list_op_swap(list_t* a, list_t* b);
void list_op_transfer(list_node_t* position, list_node_t* first, list_node_t* last);
// Does nothing when last cannot be reached from first inside source, or when
// position lies in first..last.
void list_op_splice(list_t* list, list_node_t* position, list_t* source, list_node_t* first,
                    list_node_t* last);
void list_op_splice_list(list_t* list, list_node_t* position, list_t* source);
void list_op_merge_node(list_node_t* first1, list_node_t* end1, list_node_t* first2,
                        list_node_t* end2, list_cmp_fn cmp, list_view_fn view);
void list_op_merge_only(list_t* list, list_t* other, list_cmp_fn cmp);
void list_op_merge(list_t* list, list_t* other, list_cmp_fn cmp);
void list_op_sort(list_t* list, list_cmp_fn cmp);
int list_op_is_sorted(const list_t* list, list_cmp_fn cmp);
int __list_insert(list_t* list, list_node_t* position, const void* data, uint64_t len);
void __free_op_node(list_t* list, list_node_t* node);
void* __trans_op_node_to_node_data(list_node_t* node);

}  // extern "C"
