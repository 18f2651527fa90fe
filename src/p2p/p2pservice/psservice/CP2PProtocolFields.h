// Field helpers of the old peer-server body writers and readers (members of
// CP2PProtocol, one calling thread at a time). A writer's required key that
// is absent or not numeric makes Put false; a reader stores 0 for a field
// whose bytes are not there, without consuming them.
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

#include "p2p/p2pservice/psservice/CKeyVal.h"
#include "p2p/p2pservice/psservice/CStreamPack.h"

namespace psfields {

typedef CKeyVal<unsigned int> Bag;
typedef std::vector<unsigned char> Bytes;

// Writes a required key at width W; false when it is absent or not numeric.
template <typename W>
bool Put(const Bag& bag, unsigned int key, CStreamPack& out) {
  W v = 0;
  if (!bag.GetKey(key, v)) return false;
  out << v;
  return true;
}

// Writes an optional key at width W when it is set; true when written.
template <typename W>
bool PutOpt(const Bag& bag, unsigned int key, CStreamPack& out) {
  return bag.HasKey(key) && Put<W>(bag, key, out);
}

// Writes key at width W, or def when the key is absent.
template <typename W>
void PutOr(const Bag& bag, unsigned int key, W def, CStreamPack& out) {
  W v = def;
  if (!bag.GetKey(key, v)) v = def;
  out << v;
}

// uint32 length then the bytes of a required byte-string key.
inline bool PutLenBytes(const Bag& bag, unsigned int key, CStreamPack& out) {
  Bytes v;
  if (!bag.GetKey(key, v) || v.size() > static_cast<size_t>(CStreamPack::kMaxLen)) return false;
  out << static_cast<uint32_t>(v.size());
  return out.pack(reinterpret_cast<const char*>(v.data()), static_cast<int>(v.size()));
}

// Element i of a byte-string key read as an array of uint32 (4 bytes each,
// in the caller's memory form).
inline uint32_t ArrayU32(const Bytes& v, size_t i) {
  uint32_t x;
  memcpy(&x, v.data() + 4 * i, 4);
  return x;
}

// A field of a fixed sequence: key and width in bytes (1, 2 or 4; a reader
// skips one byte for width 0).
struct Field {
  unsigned int key;
  uint8_t width;
};

// Writes every field of a sequence, all required.
inline bool PutAll(const Bag& bag, const Field* fields, size_t n, CStreamPack& out) {
  for (size_t i = 0; i < n; ++i) {
    const Field& f = fields[i];
    const bool ok = f.width == 1   ? Put<uint8_t>(bag, f.key, out)
                    : f.width == 2 ? Put<uint16_t>(bag, f.key, out)
                                   : Put<uint32_t>(bag, f.key, out);
    if (!ok) return false;
  }
  return true;
}

// Reads a field of width W (0 when the bytes are not there) into key.
template <typename W>
W Take(CStreamUnpack& in, Bag& bag, unsigned int key) {
  W v = 0;
  in >> v;
  bag.SetKey(key, v);
  return v;
}

// Reads every field of a sequence; width 0 skips one byte when it is there.
inline void TakeAll(CStreamUnpack& in, Bag& bag, const Field* fields, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const Field& f = fields[i];
    if (f.width == 0)
      in.Skip(1);
    else if (f.width == 1)
      Take<uint8_t>(in, bag, f.key);
    else if (f.width == 2)
      Take<uint16_t>(in, bag, f.key);
    else
      Take<uint32_t>(in, bag, f.key);
  }
}

// Reads n bytes into key when all n remain; false (nothing read) otherwise.
inline bool TakeBytes(CStreamUnpack& in, Bag& bag, unsigned int key, size_t n) {
  if (n > in.Remaining()) return false;
  Bytes v(n);
  in >> v;
  bag.SetKey(key, v);
  return true;
}

}  // namespace psfields
