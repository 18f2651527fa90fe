/*
 * Stores bits in a zero-initialized heap buffer and combines, counts and prints them a byte at a
 * time. The whole-byte loops are correct only while the spare bits after the last used one stay 0,
 * so flip, or and xor clear them afterwards, and shrinking clears the bits it drops. Loops take
 * their bounds from bitset_byte_size, which is 0 for a null or destroyed set, so they then do
 * nothing.
 */
#include "publiclib/containers/bitset.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

const uint64_t kMinBufferBytes = 16;

// Adding the remainder separately cannot wrap, as bits + 7 would near the 64-bit limit. 17 bits
// give 2 + 1 = 3 bytes.
uint64_t BytesFor(uint64_t bits) { return bits / 8 + (bits % 8 != 0 ? 1 : 0); }

// Bit 10 lies in byte 1 under 0x80 >> 2 = 0x20.
unsigned char Mask(uint64_t i) { return static_cast<unsigned char>(0x80u >> (i % 8)); }

// Clears the spare bits of the last used byte.
void ClearTail(bitset_t* bitset) {
  // For 13 bits, rest is 5 and the mask 0xFF << 3 is cut to 0xF8, keeping the top five bits of
  // byte 1. With rest 0 there are no spare bits, and bits / 8 would index past the used bytes.
  uint64_t rest = bitset->bits % 8;
  if (rest != 0 && bitset->data != nullptr)
    bitset->data[bitset->bits / 8] &= static_cast<unsigned char>(0xFFu << (8 - rest));
}

// Clears bits from..to-1 (to <= capacity * 8).
void ClearRange(bitset_t* bitset, uint64_t from, uint64_t to) {
  // Single bits up to a byte boundary, then whole bytes, then the remaining bits. Clearing 13 to
  // 29 (to = 30) takes bits 13-15 singly, byte 2 by memset and bits 24-29 singly.
  while (from < to && from % 8 != 0) {
    bitset->data[from / 8] &= static_cast<unsigned char>(~Mask(from));
    ++from;
  }
  uint64_t wholeEnd = to / 8;
  if (from / 8 < wholeEnd) {
    memset(bitset->data + from / 8, 0, static_cast<size_t>(wholeEnd - from / 8));
    from = wholeEnd * 8;
  }
  for (; from < to; ++from) bitset->data[from / 8] &= static_cast<unsigned char>(~Mask(from));
}

uint64_t Min(uint64_t a, uint64_t b) { return a < b ? a : b; }

}  // namespace

extern "C" {

bitset_t* bitset_init(bitset_t* bitset, uint64_t bits) {
  if (bitset == nullptr || bits == 0) return nullptr;
  uint64_t capacity = BytesFor(bits);
  if (capacity < kMinBufferBytes) capacity = kMinBufferBytes;
  // Matters where size_t is narrower than 64 bits: the cast below would otherwise cut the size.
  if (capacity > SIZE_MAX) return nullptr;
  unsigned char* data = static_cast<unsigned char*>(calloc(static_cast<size_t>(capacity), 1));
  if (data == nullptr) return nullptr;
  bitset->capacity = capacity;
  bitset->bits = bits;
  bitset->data = data;
  return bitset;
}

bitset_t* bitset_create(uint64_t bits) {
  if (bits == 0) return nullptr;
  bitset_t* bitset = static_cast<bitset_t*>(malloc(sizeof(bitset_t)));
  if (bitset == nullptr) return nullptr;
  if (bitset_init(bitset, bits) == nullptr) {
    free(bitset);
    return nullptr;
  }
  return bitset;
}

void bitset_destroy(bitset_t* bitset) {
  if (bitset == nullptr) return;
  free(bitset->data);
  // With null data and zero counts a second destroy is harmless, and bitset_resize can allocate
  // afresh, since realloc of null acts as malloc.
  bitset->data = nullptr;
  bitset->capacity = 0;
  bitset->bits = 0;
}

void bitset_free(bitset_t* bitset) {
  if (bitset == nullptr) return;
  bitset_destroy(bitset);
  free(bitset);
}

void bitset_swap(bitset_t* a, bitset_t* b) {
  if (a == nullptr || b == nullptr || a == b) return;
  bitset_t keep = *a;
  *a = *b;
  *b = keep;
}

bitset_t* bitset_resize(bitset_t* bitset, uint64_t bits) {
  if (bitset == nullptr || bits == 0) return nullptr;
  uint64_t need = BytesFor(bits);
  // The buffer only ever grows; a smaller size keeps the capacity for later use.
  if (need > bitset->capacity) {
    uint64_t capacity = need < kMinBufferBytes ? kMinBufferBytes : need;
    if (capacity > SIZE_MAX) return nullptr;
    unsigned char* data =
        static_cast<unsigned char*>(realloc(bitset->data, static_cast<size_t>(capacity)));
    // The old buffer is still valid and owned by the set when realloc fails, so bitset->data is
    // replaced only after this check.
    if (data == nullptr) return nullptr;
    // realloc leaves the added bytes undefined. Zeroing them here, with spare bits already 0,
    // makes newly exposed bits read as 0.
    memset(data + bitset->capacity, 0, static_cast<size_t>(capacity - bitset->capacity));
    bitset->data = data;
    bitset->capacity = capacity;
  }
  // Must run while bitset->bits still holds the old count. Going from 20 bits to 10 clears bits 10
  // to 19, so growing back to 20 shows zeros there.
  if (bits < bitset->bits) ClearRange(bitset, bits, bitset->bits);
  bitset->bits = bits;
  return bitset;
}

bitset_t* bitset_copy(bitset_t* target, const bitset_t* source) {
  if (target == nullptr || source == nullptr) return nullptr;
  if (target == source) return target;
  // Resizing first gives both sets the same bit count, so the byte size of source fits target, and
  // the zero spare bits come along with the copy.
  if (bitset_resize(target, source->bits) == nullptr) return nullptr;
  memcpy(target->data, source->data, static_cast<size_t>(bitset_byte_size(source)));
  return target;
}

void bitset_set(bitset_t* bitset, uint64_t i, int value) {
  if (bitset == nullptr || i >= bitset->bits) return;
  if (value)
    bitset->data[i / 8] |= Mask(i);
  else
    bitset->data[i / 8] &= static_cast<unsigned char>(~Mask(i));
}

int bitset_test(const bitset_t* bitset, uint64_t i) {
  if (bitset == nullptr || i >= bitset->bits) return 0;
  return bitset->data[i / 8] & Mask(i);
}

void bitset_reset(bitset_t* bitset) {
  if (bitset == nullptr || bitset->data == nullptr) return;
  // Clears the full capacity but leaves the bit count as it is.
  memset(bitset->data, 0, static_cast<size_t>(bitset->capacity));
}

int bitset_any(const bitset_t* bitset) {
  uint64_t bytes = bitset_byte_size(bitset);
  for (uint64_t i = 0; i < bytes; ++i) {
    // A nonzero byte proves a set bit only because spare bits are kept at 0; bitset_count depends
    // on the same rule.
    if (bitset->data[i] != 0) return 1;
  }
  return 0;
}

int bitset_none(const bitset_t* bitset) { return bitset_any(bitset) ? 0 : 1; }

uint64_t bitset_count(const bitset_t* bitset) {
  uint64_t bytes = bitset_byte_size(bitset);
  uint64_t count = 0;
  for (uint64_t i = 0; i < bytes; ++i)
    count += static_cast<uint64_t>(__builtin_popcount(bitset->data[i]));
  return count;
}

void bitset_flip(bitset_t* bitset) {
  uint64_t bytes = bitset_byte_size(bitset);
  for (uint64_t i = 0; i < bytes; ++i)
    bitset->data[i] = static_cast<unsigned char>(~bitset->data[i]);
  // Inverting turned the spare zeros into ones. The test also keeps a null handle away from
  // ClearTail, which dereferences it.
  if (bytes != 0) ClearTail(bitset);
}

void bitset_or(bitset_t* a, const bitset_t* b) {
  if (a == nullptr || b == nullptr) return;
  uint64_t n = Min(bitset_byte_size(a), bitset_byte_size(b));
  for (uint64_t i = 0; i < n; ++i) a->data[i] |= b->data[i];
  ClearTail(a);  // b's bits past a's count must not show up in a
}

void bitset_xor(bitset_t* a, const bitset_t* b) {
  if (a == nullptr || b == nullptr) return;
  uint64_t n = Min(bitset_byte_size(a), bitset_byte_size(b));
  for (uint64_t i = 0; i < n; ++i) a->data[i] ^= b->data[i];
  ClearTail(a);
}

void bitset_and(bitset_t* a, const bitset_t* b) {
  if (a == nullptr || b == nullptr) return;
  uint64_t bytesA = bitset_byte_size(a);
  uint64_t n = Min(bytesA, bitset_byte_size(b));
  for (uint64_t i = 0; i < n; ++i) a->data[i] &= b->data[i];
  // Bits that b lacks count as 0, so the rest of a is cleared. No ClearTail is needed, as an and
  // cannot set a bit.
  if (n < bytesA) memset(a->data + n, 0, static_cast<size_t>(bytesA - n));
}

uint64_t bitset_byte_size(const bitset_t* bitset) {
  return bitset != nullptr && bitset->data != nullptr ? BytesFor(bitset->bits) : 0;
}

uint64_t bitset_to_string_length(const bitset_t* bitset) { return 2 * bitset_byte_size(bitset); }

int bitset_to_string(const bitset_t* bitset, char* buffer, uint64_t length) {
  static const char kHex[] = "0123456789ABCDEF";
  uint64_t bytes = bitset_byte_size(bitset);
  // Equality is refused too, leaving room for the NUL: 12 bits take 2 bytes, four digits and a
  // length of at least 5. The buffer is untouched when it is too short.
  if (buffer == nullptr || length <= 2 * bytes) return 0;
  for (uint64_t i = 0; i < bytes; ++i) {
    buffer[2 * i] = kHex[bitset->data[i] >> 4];
    buffer[2 * i + 1] = kHex[bitset->data[i] & 0x0F];
  }
  buffer[2 * bytes] = '\0';
  return 0;
}

}  // extern "C"
