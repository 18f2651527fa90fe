// Fixed-size array of equal-size elements, as plain functions. Element bytes
// are copied in and out; the array knows nothing of their type.
//
// No locks: an array is used by one thread at a time. Results: 0 success,
// -1 allocation failure (the array unchanged), -2 an index outside the array,
// -5 a missing argument. Iterators are handle + element address, returned by
// value and passed by pointer to the moving functions.
#pragma once

#include <stdint.h>

extern "C" {

typedef struct _tag_array_s {
  uint64_t element_size;
  uint64_t count;
  void* data;  // count * element_size bytes
  void* end;   // just past the data
} array_t;

typedef struct _tag_array_iterator_s {
  array_t* array;
  void* pos;
} array_iterator_t;

// Contents undefined; null when count * elementSize does not fit or no memory.
array_t* array_create(uint64_t elementSize, uint64_t count);
void array_free(array_t* array);
int array_resize(array_t* array, uint64_t count);
uint64_t array_size(const array_t* array);
void array_swap(array_t* a, array_t* b);
array_iterator_t array_begin(array_t* array);
array_iterator_t array_last(array_t* array);  // the first when empty
array_iterator_t array_end(array_t* array);
int array_next(array_iterator_t* it);
int array_prev(array_iterator_t* it);
int array_has_next(const array_iterator_t* it);
int array_has_prev(const array_iterator_t* it);
int array_is_end(const array_iterator_t* it);
// Null for an index at or past the count.
void* array_at(array_t* array, uint64_t index);
int array_get(const array_t* array, uint64_t index, void* out);
int array_set(array_t* array, uint64_t index, const void* in);
// The iterator at the element, or the end iterator when nothing was copied.
array_iterator_t array_assign(array_t* array, uint64_t index, const void* in);

}  // extern "C"
