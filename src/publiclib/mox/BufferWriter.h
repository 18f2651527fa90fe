// Growable byte buffer under a Mox writer. Starts empty with no array; an
// append that would pass the capacity reallocates to 2 x (length + n) bytes.
// Used by one thread at a time. writeBuf throws std::bad_alloc when the array
// cannot be allocated (the packet layer turns that into an encode failure).
#pragma once

#include <stdint.h>

namespace loam {

class BufferWriter {
 public:
  BufferWriter() = default;
  ~BufferWriter() { delete[] m_buf; }
  BufferWriter(const BufferWriter&) = delete;
  BufferWriter& operator=(const BufferWriter&) = delete;

  // Appends `len` raw bytes.
  void writeBuf(const void* src, uint64_t len);

  const uint8_t* data() const { return m_buf; }
  uint64_t length() const { return m_len; }
  uint64_t capacity() const { return m_cap; }

  // Hands the array (allocated with new[]) to the caller, who frees it with
  // delete[]; the writer is empty afterwards.
  uint8_t* release();
  // Forgets the written bytes, keeping the array.
  void clear() { m_len = 0; }

 private:
  uint8_t* m_buf = nullptr;
  uint64_t m_len = 0;
  uint64_t m_cap = 0;
};

}  // namespace loam
