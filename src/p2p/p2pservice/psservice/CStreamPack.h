// Big-endian writer and reader of old peer-server packets. CStreamPack
// writes into its own fixed buffer; a packet is at most 4095 bytes, a write
// that would pass that size is dropped and remembered (Overflowed()), so
// that the codec refuses the packet instead of sending it truncated.
// CStreamUnpack reads a caller's buffer, which it does not own: a field for
// which fewer bytes remain than its width reads as 0 and consumes nothing.
// Both belong to one thread at a time.
#pragma once

#include <stdint.h>

#include <vector>

class CStreamPack {
 public:
  static const int kBufSize = 4096;
  static const int kMaxLen = kBufSize - 1;

  CStreamPack() : m_len(0), m_overflow(false) {}
  virtual ~CStreamPack() {}

  void Reset() {
    m_len = 0;
    m_overflow = false;
  }
  CStreamPack& operator<<(uint8_t v);
  CStreamPack& operator<<(uint16_t v);
  CStreamPack& operator<<(uint32_t v);
  // Appends len bytes; false (nothing written) when they do not fit.
  bool pack(const char* src, int len);

  int16_t GetLength() const { return m_len; }
  // Sets the length (at most kMaxLen) after bytes were written in place.
  void SetLength(int len) {
    m_len = static_cast<int16_t>(len < 0 ? 0 : (len > kMaxLen ? kMaxLen : len));
  }
  // Writes v big-endian at pos without changing the length.
  void PutU16At(int pos, uint16_t v);
  bool Overflowed() const { return m_overflow; }
  char* GetBuffer() { return m_buf; }
  const char* GetBuffer() const { return m_buf; }

 private:
  bool Room(int width);

  int16_t m_len;
  bool m_overflow;
  char m_buf[kBufSize];
};

class CStreamUnpack {
 public:
  CStreamUnpack() : m_size(0), m_pos(0), m_data(nullptr) {}
  virtual ~CStreamUnpack() {}

  void Attach(const char* data, uint32_t size) {
    m_data = data;
    m_size = data != nullptr ? size : 0;
    m_pos = 0;
  }
  uint32_t Remaining() const { return m_size - m_pos; }
  uint32_t Position() const { return m_pos; }
  const char* Current() const { return m_data + m_pos; }

  // Copies len bytes and advances; false (nothing read) when fewer remain.
  bool Unpack(char* dst, int len);
  // Skips len bytes when that many remain.
  bool Skip(uint32_t len);
  CStreamUnpack& operator>>(uint8_t& v);
  CStreamUnpack& operator>>(uint16_t& v);
  CStreamUnpack& operator>>(uint32_t& v);
  // Reads exactly v.size() bytes when that many remain, nothing otherwise.
  CStreamUnpack& operator>>(std::vector<unsigned char>& v);

 private:
  uint32_t m_size;
  uint32_t m_pos;
  const char* m_data;
};
