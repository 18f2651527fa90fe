/*
 * Keeps equal-size elements in one heap block beside a separately allocated handle. Creation and
 * resizing go through the same overflow check and set data, count and end together, since every
 * later bounds check relies on these agreeing. Index access checks against count, while iterator
 * moves go through ItPos, which checks a position against data and end before it is used.
 */
#include "publiclib/containers/array.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

// count * size as a byte count that malloc can take; false when it cannot.
bool ByteSize(uint64_t size, uint64_t count, size_t* bytes) {
  // Dividing avoids the overflow that multiplying first could hide: with size 8 and a 64-bit
  // size_t, counts up to 2^61 - 1 pass and 2^61 is refused. Size 0 is tested first to avoid
  // dividing by zero.
  if (size != 0 && count > SIZE_MAX / size) return false;
  *bytes = static_cast<size_t>(size * count);
  return true;
}

char* Data(const array_t* array) { return static_cast<char*>(array->data); }
char* End(const array_t* array) { return static_cast<char*>(array->end); }

array_iterator_t MakeIt(array_t* array, void* pos) {
  array_iterator_t it;
  it.array = array;
  it.pos = pos;
  return it;
}

// Position of a usable iterator, inside data..end; null otherwise.
char* ItPos(const array_iterator_t* it) {
  if (it == nullptr || it->array == nullptr || it->pos == nullptr) return nullptr;
  char* pos = static_cast<char*>(it->pos);
  // The end position is accepted, because array_prev and array_is_end must work from there;
  // callers that need an element test for it themselves.
  if (pos < Data(it->array) || pos > End(it->array)) return nullptr;
  return pos;
}

}  // namespace

extern "C" {

array_t* array_create(uint64_t elementSize, uint64_t count) {
  size_t bytes = 0;
  if (!ByteSize(elementSize, count, &bytes)) return nullptr;
  array_t* array = static_cast<array_t*>(malloc(sizeof(array_t)));
  if (array == nullptr) return nullptr;
  // malloc(0) may return null, which would look like a failure, so an empty array still gets one
  // byte.
  array->data = malloc(bytes != 0 ? bytes : 1);
  if (array->data == nullptr) {
    free(array);
    return nullptr;
  }
  array->element_size = elementSize;
  array->count = count;
  array->end = Data(array) + bytes;
  return array;
}

void array_free(array_t* array) {
  if (array == nullptr) return;
  free(array->data);
  free(array);
}

int array_resize(array_t* array, uint64_t count) {
  if (array == nullptr) return -5;
  size_t bytes = 0;
  if (!ByteSize(array->element_size, count, &bytes)) return -1;
  void* data = realloc(array->data, bytes != 0 ? bytes : 1);
  if (data == nullptr) return -1;
  // realloc may have moved the block, so element pointers and iterators taken earlier must not be
  // used after a resize. When the count grows, the added elements are uninitialized.
  array->data = data;
  array->count = count;
  array->end = Data(array) + bytes;
  return 0;
}

uint64_t array_size(const array_t* array) { return array != nullptr ? array->count : 0; }

void array_swap(array_t* a, array_t* b) {
  if (a == nullptr || b == nullptr || a == b) return;
  array_t keep = *a;
  *a = *b;
  *b = keep;
}

array_iterator_t array_begin(array_t* array) {
  return MakeIt(array, array != nullptr ? array->data : nullptr);
}

array_iterator_t array_last(array_t* array) {
  if (array == nullptr) return MakeIt(nullptr, nullptr);
  // Stepping back from end would land before data here, so an empty array gives data, which equals
  // end.
  if (array->count == 0) return MakeIt(array, array->data);
  return MakeIt(array, End(array) - array->element_size);
}

array_iterator_t array_end(array_t* array) {
  return MakeIt(array, array != nullptr ? array->end : nullptr);
}

int array_next(array_iterator_t* it) {
  char* pos = ItPos(it);
  if (pos == nullptr || pos >= End(it->array)) return 0;
  // From the last element this lands on end and still returns 1; the next call returns 0.
  it->pos = pos + it->array->element_size;
  return 1;
}

int array_prev(array_iterator_t* it) {
  char* pos = ItPos(it);
  if (pos == nullptr || pos <= Data(it->array)) return 0;
  it->pos = pos - it->array->element_size;
  return 1;
}

int array_has_next(const array_iterator_t* it) {
  char* pos = ItPos(it);
  return pos != nullptr && pos < End(it->array) ? 1 : 0;
}

int array_has_prev(const array_iterator_t* it) {
  char* pos = ItPos(it);
  return pos != nullptr && pos > Data(it->array) ? 1 : 0;
}

int array_is_end(const array_iterator_t* it) {
  char* pos = ItPos(it);
  return pos != nullptr && pos == End(it->array) ? 1 : 0;
}

void* array_at(array_t* array, uint64_t index) {
  if (array == nullptr || index >= array->count) return nullptr;
  return Data(array) + index * array->element_size;
}

int array_get(const array_t* array, uint64_t index, void* out) {
  if (array == nullptr || out == nullptr) return -5;
  if (index >= array->count) return -2;
  // memmove allows out to point into the array itself, even overlapping the element.
  memmove(out, Data(array) + index * array->element_size, static_cast<size_t>(array->element_size));
  return 0;
}

int array_set(array_t* array, uint64_t index, const void* in) {
  if (array == nullptr || in == nullptr) return -5;
  if (index >= array->count) return -2;
  memmove(Data(array) + index * array->element_size, in, static_cast<size_t>(array->element_size));
  return 0;
}

array_iterator_t array_assign(array_t* array, uint64_t index, const void* in) {
  // array_set has checked everything by the time the address is computed below; array_end copes
  // with a null array.
  if (array_set(array, index, in) != 0) return array_end(array);
  return MakeIt(array, Data(array) + index * array->element_size);
}

}  // extern "C"
