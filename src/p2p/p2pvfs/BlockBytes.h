// The bytes of one block in memory, shared by reference between the block
// and the disk writer while a write of it is queued, so a block goes to disk
// without a copy. The count is atomic; the bytes are not: the block changes
// them only while it holds the one reference (Unique), and the writer only
// reads them. Moving or copying a handle is safe on any thread; one handle
// is used by one thread at a time.
#pragma once

#include <stddef.h>
#include <stdlib.h>

#include <atomic>
#include <new>

class BlockBytes {
 public:
  BlockBytes() = default;
  // size bytes (not cleared); an empty handle when memory cannot be had.
  static BlockBytes Make(size_t size) {
    BlockBytes b;
    void* mem = malloc(sizeof(Rep) + size);
    if (mem != nullptr) b.rep = new (mem) Rep(size);
    return b;
  }
  BlockBytes(const BlockBytes& o) : rep(o.rep) {
    if (rep != nullptr) rep->refs.fetch_add(1, std::memory_order_relaxed);
  }
  BlockBytes(BlockBytes&& o) noexcept : rep(o.rep) { o.rep = nullptr; }
  BlockBytes& operator=(BlockBytes o) noexcept {
    Rep* t = rep;
    rep = o.rep;
    o.rep = t;
    return *this;
  }
  ~BlockBytes() { reset(); }

  void reset() {
    Rep* r = rep;
    rep = nullptr;
    // The last holder frees the bytes; acq_rel orders every holder's use
    // before it.
    if (r != nullptr && r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      r->~Rep();
      free(r);
    }
  }
  explicit operator bool() const { return rep != nullptr; }
  char* data() const { return rep != nullptr ? rep->bytes() : nullptr; }
  size_t size() const { return rep != nullptr ? rep->size : 0; }
  // True when this handle holds the only reference: every other holder's
  // reads of the bytes happened before (acquire), so they may change.
  bool Unique() const { return rep != nullptr && rep->refs.load(std::memory_order_acquire) == 1; }

 private:
  struct Rep {
    explicit Rep(size_t n) : size(n) {}
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
    std::atomic<int> refs{1};
    size_t size;
  };
  Rep* rep = nullptr;
};
