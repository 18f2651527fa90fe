/*
 * Stores equal-sized elements as raw bytes in one contiguous block that grows by reallocation. The
 * byte pointers in the handle are derived from the start, the element size, the size and the
 * capacity, so changes to size or storage go through two helpers that recompute them. Iterators
 * hold a raw position, which is checked against the current bounds and, where an index is needed,
 * converted to one before the storage changes. Insertion and removal shift the tail with memmove,
 * so elements must tolerate being moved bytewise. Growing can move the block and leave earlier
 * iterators and element pointers stale.
 */
#include "publiclib/containers/vector.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

const uint64_t kInitialCapacity = 16;

char* Start(const vector_t* v) { return static_cast<char*>(v->start); }
char* Finish(const vector_t* v) { return static_cast<char*>(v->finish); }

// Keeps finish equal to start plus size elements. It must run after start is updated, because
// finish is computed from it.
void SetSize(vector_t* v, uint64_t size) {
  v->size = size;
  v->finish = Start(v) + size * v->element_size;
}

// Reallocates the storage to exactly capacity elements: 0, or -1 when the
// byte size overflows or the memory cannot be had (the vector unchanged).
int Reallocate(vector_t* v, uint64_t capacity) {
  // Dividing instead of multiplying detects a byte size that would wrap. The element size cannot
  // be 0 here, as vector_create refuses it.
  if (capacity > SIZE_MAX / v->element_size) return -1;
  // The result is held in a local because a failed realloc leaves the old block valid, and
  // v->start must still refer to it. On a new vector start is null, and realloc then acts as
  // malloc.
  void* start = realloc(v->start, static_cast<size_t>(capacity * v->element_size));
  if (start == nullptr) return -1;
  v->start = start;
  v->capacity = capacity;
  v->end_of_storage = Start(v) + capacity * v->element_size;
  // The size is unchanged, but finish still points into the old block until it is recomputed.
  SetSize(v, v->size);
  return 0;
}

// Room for n elements: the larger of n and twice the capacity.
int GrowFor(vector_t* v, uint64_t n) {
  // Doubling keeps repeated appends cheap on average: needing 17 with capacity 16 gives 32, while
  // needing 100 gives exactly 100. The doubled value is capped instead of wrapping to a small
  // number.
  if (n <= v->capacity) return 0;
  uint64_t doubled = v->capacity <= UINT64_MAX / 2 ? 2 * v->capacity : UINT64_MAX;
  return Reallocate(v, n > doubled ? n : doubled);
}

vector_iterator_t MakeIt(vector_t* v, void* pos) {
  vector_iterator_t it;
  it.vector = v;
  it.pos = pos;
  return it;
}

// Position of a usable iterator inside start..finish; null otherwise.
char* ItPos(const vector_iterator_t* it) {
  if (it == nullptr || it->vector == nullptr || it->pos == nullptr) return nullptr;
  char* pos = static_cast<char*>(it->pos);
  if (pos < Start(it->vector) || pos > Finish(it->vector)) return nullptr;
  return pos;
}

// Index of a position on an element boundary within start..finish of v.
bool IndexOf(const vector_t* v, const void* p, uint64_t* index) {
  const char* pos = static_cast<const char*>(p);
  if (pos == nullptr || pos < Start(v) || pos > Finish(v)) return false;
  uint64_t offset = static_cast<uint64_t>(pos - Start(v));
  if (offset % v->element_size != 0) return false;
  *index = offset / v->element_size;
  return true;
}

}  // namespace

extern "C" {

vector_t* vector_create(uint64_t elementSize) {
  if (elementSize == 0) return nullptr;
  // The zeroed handle matters: Reallocate reads start and size before anything else sets them.
  vector_t* v = static_cast<vector_t*>(calloc(1, sizeof(vector_t)));
  if (v == nullptr) return nullptr;
  v->element_size = elementSize;
  if (Reallocate(v, kInitialCapacity) != 0) {
    free(v);
    return nullptr;
  }
  return v;
}

void vector_free(vector_t* vector) {
  if (vector == nullptr) return;
  free(vector->start);
  free(vector);
}

uint64_t vector_type_size(const vector_t* vector) {
  return vector != nullptr ? vector->element_size : 0;
}

uint64_t vector_size(const vector_t* vector) { return vector != nullptr ? vector->size : 0; }

uint64_t vector_capacity(const vector_t* vector) {
  return vector != nullptr ? vector->capacity : 0;
}

int vector_empty(const vector_t* vector) { return vector == nullptr || vector->size == 0 ? 1 : 0; }

// The storage and capacity are kept for reuse.
void vector_clear(vector_t* vector) {
  if (vector != nullptr) SetSize(vector, 0);
}

int vector_reserve(vector_t* vector, uint64_t n) {
  if (vector == nullptr) return -5;
  // Never shrinks, and unlike GrowFor it asks for exactly n elements.
  if (n <= vector->capacity) return 0;
  return Reallocate(vector, n);
}

int vector_resize(vector_t* vector, uint64_t n) {
  if (vector == nullptr) return -5;
  if (GrowFor(vector, n) != 0) return -1;
  // Added elements are zeroed. This has to follow GrowFor, which may have moved finish to another
  // block; shrinking keeps the capacity.
  if (n > vector->size)
    memset(vector->finish, 0, static_cast<size_t>((n - vector->size) * vector->element_size));
  SetSize(vector, n);
  return 0;
}

void* vector_at(vector_t* vector, uint64_t index) {
  if (vector == nullptr || index >= vector->size) return nullptr;
  return Start(vector) + index * vector->element_size;
}

// Exchanges the handles' contents without copying elements. Existing iterators still name their
// old handle while their position now lies in the other vector's storage.
void vector_swap(vector_t* a, vector_t* b) {
  if (a == nullptr || b == nullptr || a == b) return;
  vector_t keep = *a;
  *a = *b;
  *b = keep;
}

vector_iterator_t vector_begin(vector_t* vector) {
  return MakeIt(vector, vector != nullptr ? vector->start : nullptr);
}

vector_iterator_t vector_last(vector_t* vector) {
  if (vector == nullptr) return MakeIt(nullptr, nullptr);
  // An empty vector has no last element, so the result equals the end.
  if (vector->size == 0) return MakeIt(vector, vector->start);
  return MakeIt(vector, Finish(vector) - vector->element_size);
}

vector_iterator_t vector_end(vector_t* vector) {
  return MakeIt(vector, vector != nullptr ? vector->finish : nullptr);
}

int vector_next(vector_iterator_t* it) {
  char* pos = ItPos(it);
  if (pos == nullptr || pos >= Finish(it->vector)) return 0;
  it->pos = pos + it->vector->element_size;
  return 1;
}

int vector_prev(vector_iterator_t* it) {
  char* pos = ItPos(it);
  if (pos == nullptr || pos <= Start(it->vector)) return 0;
  it->pos = pos - it->vector->element_size;
  return 1;
}

int vector_has_next(const vector_iterator_t* it) {
  char* pos = ItPos(it);
  return pos != nullptr && pos < Finish(it->vector) ? 1 : 0;
}

int vector_has_prev(const vector_iterator_t* it) {
  char* pos = ItPos(it);
  return pos != nullptr && pos > Start(it->vector) ? 1 : 0;
}

int vector_is_end(const vector_iterator_t* it) {
  char* pos = ItPos(it);
  return pos != nullptr && pos == Finish(it->vector) ? 1 : 0;
}

int vector_it_equal(const vector_iterator_t* a, const vector_iterator_t* b) {
  if (a == nullptr || b == nullptr) return 0;
  if (a == b) return 1;
  return ItPos(a) != nullptr && a->vector == b->vector && a->pos == b->pos ? 1 : 0;
}

int vector_push_back(vector_t* vector, const void* element) {
  if (vector == nullptr || element == nullptr) return -5;
  return vector_insert_at(vector, vector->size, element);
}

// Inserts before index, and an index equal to size appends. Results are -5 for a null argument, -2
// for an index beyond size and -1 when growing fails, in each case with the elements unchanged.
int vector_insert_at(vector_t* vector, uint64_t index, const void* element) {
  if (vector == nullptr || element == nullptr) return -5;
  if (index > vector->size) return -2;
  const uint64_t es = vector->element_size;
  // An element taken from this vector must survive the reallocation and the
  // move of the tail: keep it as an offset.
  const char* src = static_cast<const char*>(element);
  bool inside = src >= Start(vector) && src < static_cast<char*>(vector->end_of_storage);
  uint64_t offset = inside ? static_cast<uint64_t>(src - Start(vector)) : 0;
  if (GrowFor(vector, vector->size + 1) != 0) return -1;
  char* at = Start(vector) + index * es;
  // Opens a gap of one element; source and destination overlap, so memcpy would not do.
  memmove(at + es, at, static_cast<size_t>((vector->size - index) * es));
  if (inside) {
    // An element at or behind the gap has just moved up by one. With 4-byte elements, size 3 and
    // index 1, a source at offset 8 is now at 12, while one at offset 0 has stayed.
    if (offset >= index * es && offset < vector->size * es) offset += es;
    src = Start(vector) + offset;
  }
  memmove(at, src, static_cast<size_t>(es));
  SetSize(vector, vector->size + 1);
  return 0;
}

int vector_insert(vector_t* vector, vector_iterator_t position, const void* element) {
  if (vector == nullptr || element == nullptr || position.pos == nullptr) return -5;
  uint64_t index = 0;
  // The position is turned into an index because the insertion may move the storage it points
  // into.
  if (position.vector != vector || !IndexOf(vector, position.pos, &index)) return -2;
  return vector_insert_at(vector, index, element);
}

int vector_pop_back(vector_t* vector) {
  if (vector == nullptr) return -5;
  if (vector->size == 0) return -3;
  SetSize(vector, vector->size - 1);
  return 0;
}

int vector_remove(vector_t* vector, uint64_t index) { return vector_remove_n(vector, index, 1); }

int vector_remove_n(vector_t* vector, uint64_t index, uint64_t n) {
  if (vector == nullptr) return -5;
  if (n == 0) return 0;
  // Testing index first keeps the subtraction from wrapping, and comparing n with the remainder
  // avoids an overflow of index + n.
  if (index > vector->size || n > vector->size - index) return -2;
  const uint64_t es = vector->element_size;
  char* at = Start(vector) + index * es;
  // Closes the gap: with size 5, index 1 and n 2, the 2 elements from index 3 move down to index
  // 1.
  memmove(at, at + n * es, static_cast<size_t>((vector->size - index - n) * es));
  SetSize(vector, vector->size - n);
  return 0;
}

// Returns the same index, which now holds the following element or is the end if the last one was
// removed. A position that names no element also gives the end, with nothing removed.
vector_iterator_t vector_erase(vector_t* vector, vector_iterator_t position) {
  if (vector == nullptr) return MakeIt(nullptr, nullptr);
  uint64_t index = 0;
  if (position.vector != vector || !IndexOf(vector, position.pos, &index) || index >= vector->size)
    return vector_end(vector);
  vector_remove_n(vector, index, 1);
  return MakeIt(vector, Start(vector) + index * vector->element_size);
}

int vector_assign(vector_t* vector, vector_iterator_t first, vector_iterator_t last) {
  if (vector == nullptr || first.vector == nullptr || first.vector != last.vector ||
      first.vector->element_size != vector->element_size || first.pos == nullptr ||
      last.pos == nullptr || static_cast<char*>(last.pos) < static_cast<char*>(first.pos))
    return -5;
  vector_t* source = first.vector;
  uint64_t from = 0;
  uint64_t to = 0;
  if (!IndexOf(source, first.pos, &from) || !IndexOf(source, last.pos, &to)) return -2;
  const uint64_t n = to - from;
  const uint64_t es = vector->element_size;
  // Assigning a vector's own range keeps that range and drops the rest. It cannot need more room,
  // but the bytes may overlap, hence memmove; separate vectors have separate blocks.
  if (source == vector) {
    memmove(vector->start, Start(vector) + from * es, static_cast<size_t>(n * es));
  } else {
    if (GrowFor(vector, n) != 0) return -1;
    memcpy(vector->start, Start(source) + from * es, static_cast<size_t>(n * es));
  }
  SetSize(vector, n);
  return 0;
}

}  // extern "C"
