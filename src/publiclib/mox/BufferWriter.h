// Growable byte buffer under a Mox writer. Starts empty with no array (or
// with the capacity given to reserve); an append that would pass the capacity
// reallocates to 2 x (length + n) bytes. Appends are inline; only the growth
// is out of line. Used by one thread at a time. Appends throw std::bad_alloc
// when the array cannot be allocated (the packet layer turns that into an
// encode failure).
#pragma once

#include <stdint.h>
#include <string.h>

namespace loam {

class BufferWriter {
 public:
  BufferWriter() = default;
  ~BufferWriter() { delete[] m_buf; }
  BufferWriter(const BufferWriter&) = delete;
  BufferWriter& operator=(const BufferWriter&) = delete;
  // Moving hands the array over and leaves the source empty.
  BufferWriter(BufferWriter&& o) noexcept : m_buf(o.m_buf), m_len(o.m_len), m_cap(o.m_cap) {
    o.m_buf = nullptr;
    o.m_len = 0;
    o.m_cap = 0;
  }
  BufferWriter& operator=(BufferWriter&& o) noexcept {
    if (this != &o) {
      delete[] m_buf;
      m_buf = o.m_buf;
      m_len = o.m_len;
      m_cap = o.m_cap;
      o.m_buf = nullptr;
      o.m_len = 0;
      o.m_cap = 0;
    }
    return *this;
  }

  // Appends `len` raw bytes.
  void writeBuf(const void* src, uint64_t len) {
    if (len == 0) return;
    memcpy(extend(len), src, len);
  }
  void writeByte(uint8_t b) { *extend(1) = b; }
  // The low `n` bytes of v, most significant first.
  void writeBE(uint64_t v, unsigned n) {
    uint8_t* p = extend(n);
    for (unsigned i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  }
  // Appends `len` bytes left for the caller to fill; the pointer is valid
  // until the next append.
  uint8_t* extend(uint64_t len) {
    if (len > m_cap - m_len) {
      const Grown g = grow(m_buf, m_len, len);
      m_buf = g.buf;
      m_cap = g.cap;
    }
    uint8_t* p = m_buf + m_len;
    m_len += len;
    return p;
  }
  // Makes room for at least `cap` bytes in all.
  void reserve(uint64_t cap);
  // Drops the bytes from `len` on (len at most the length).
  void truncate(uint64_t len) {
    if (len < m_len) m_len = len;
  }

  const uint8_t* data() const { return m_buf; }
  uint8_t* data() { return m_buf; }
  uint64_t length() const { return m_len; }
  uint64_t capacity() const { return m_cap; }

  // Hands the array (allocated with new[]) to the caller, who frees it with
  // delete[]; the writer is empty afterwards.
  uint8_t* release();
  // Forgets the written bytes, keeping the array.
  void clear() { m_len = 0; }

 private:
  struct Grown {
    uint8_t* buf;
    uint64_t cap;
  };
  // A new array for `used` bytes of `buf` and `len` more (buf is freed).
  // Static, so that the writer itself is never handed to a call and its
  // fields can stay in registers.
  static Grown grow(uint8_t* buf, uint64_t used, uint64_t len);
  void moveTo(uint64_t cap);

  uint8_t* m_buf = nullptr;
  uint64_t m_len = 0;
  uint64_t m_cap = 0;
};

}  // namespace loam
