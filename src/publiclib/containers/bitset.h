// Growable bit set, as plain functions. Bit i is in byte i / 8 under the mask
// 0x80 >> (i % 8), most significant bit first; bits past the bit count stay 0.
// The buffer holds at least 16 bytes, exactly (bits + 7) / 8 from 128 bits on.
//
// No locks: a set is used by one thread at a time. Allocation failures give
// null and leave the set as it was. Nothing is printed.
#pragma once

#include <stdint.h>

extern "C" {

typedef struct _tag_bitset_s {
  uint64_t capacity;  // bytes in data
  uint64_t bits;
  unsigned char* data;
} bitset_t;

// A zeroed set; null for 0 bits, a null handle or no memory.
bitset_t* bitset_init(bitset_t* bitset, uint64_t bits);
bitset_t* bitset_create(uint64_t bits);
void bitset_destroy(bitset_t* bitset);  // frees the buffer, resets the counts
void bitset_free(bitset_t* bitset);
void bitset_swap(bitset_t* a, bitset_t* b);
bitset_t* bitset_resize(bitset_t* bitset, uint64_t bits);
bitset_t* bitset_copy(bitset_t* target, const bitset_t* source);
void bitset_set(bitset_t* bitset, uint64_t i, int value);  // ignored for i >= bits
int bitset_test(const bitset_t* bitset, uint64_t i);       // the bit's mask, or 0
void bitset_reset(bitset_t* bitset);
int bitset_any(const bitset_t* bitset);
int bitset_none(const bitset_t* bitset);
uint64_t bitset_count(const bitset_t* bitset);
void bitset_flip(bitset_t* bitset);
// Combine b into a over the bytes both hold; and clears a's further bytes.
void bitset_or(bitset_t* a, const bitset_t* b);
void bitset_xor(bitset_t* a, const bitset_t* b);
void bitset_and(bitset_t* a, const bitset_t* b);
uint64_t bitset_byte_size(const bitset_t* bitset);
uint64_t bitset_to_string_length(const bitset_t* bitset);
// Upper-case hex of every byte and a NUL, only when length > 2 * byte size.
int bitset_to_string(const bitset_t* bitset, char* buffer, uint64_t length);

}  // extern "C"
