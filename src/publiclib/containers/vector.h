// Growable vector of equal-size elements, as plain functions. Element bytes
// are copied in and out; the vector knows nothing of their type.
//
// No locks: a vector is used by one thread at a time. Results: 0 success,
// -1 allocation failure or size overflow (the vector unchanged), -2 an index
// or position outside the vector, -3 an empty vector, -5 a missing argument.
// An element to insert may lie inside the vector itself.
#pragma once

#include <stdint.h>

extern "C" {

typedef struct _tag_vector_s {
  uint64_t element_size;
  uint64_t size;
  uint64_t capacity;  // in elements
  void* start;
  void* finish;  // just past the last element
  void* end_of_storage;
} vector_t;

typedef struct _tag_vector_iterator_s {
  vector_t* vector;
  void* pos;
} vector_iterator_t;

// Empty, capacity 16; null for element size 0 or no memory.
vector_t* vector_create(uint64_t elementSize);
void vector_free(vector_t* vector);
uint64_t vector_type_size(const vector_t* vector);
uint64_t vector_size(const vector_t* vector);
uint64_t vector_capacity(const vector_t* vector);
int vector_empty(const vector_t* vector);
void vector_clear(vector_t* vector);
int vector_reserve(vector_t* vector, uint64_t n);
int vector_resize(vector_t* vector, uint64_t n);    // new elements zeroed
void* vector_at(vector_t* vector, uint64_t index);  // null at or past the size
void vector_swap(vector_t* a, vector_t* b);
vector_iterator_t vector_begin(vector_t* vector);
vector_iterator_t vector_last(vector_t* vector);  // the first when empty
vector_iterator_t vector_end(vector_t* vector);
int vector_next(vector_iterator_t* it);
int vector_prev(vector_iterator_t* it);
int vector_has_next(const vector_iterator_t* it);
int vector_has_prev(const vector_iterator_t* it);
int vector_is_end(const vector_iterator_t* it);
int vector_it_equal(const vector_iterator_t* a, const vector_iterator_t* b);
int vector_push_back(vector_t* vector, const void* element);
int vector_insert_at(vector_t* vector, uint64_t index, const void* element);
int vector_insert(vector_t* vector, vector_iterator_t position, const void* element);
int vector_pop_back(vector_t* vector);
int vector_remove(vector_t* vector, uint64_t index);
int vector_remove_n(vector_t* vector, uint64_t index, uint64_t n);
// The iterator at the same position (now the next element), or the end.
vector_iterator_t vector_erase(vector_t* vector, vector_iterator_t position);
int vector_assign(vector_t* vector, vector_iterator_t first, vector_iterator_t last);

}  // extern "C"
