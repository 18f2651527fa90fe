/*
 * Owns one heap block from the C allocator behind a reference-counted object. A new zeroed block
 * is set up through piCreateRefObject, which drops the object again when Init fails; binding
 * adopts a buffer the caller already has. The destructor frees whatever is still held, so Detach
 * must come first if the block is to outlive the object.
 */
#include "publiclib/pi/utility/cMemory.h"

#include <stdint.h>
#include <stdlib.h>

#include <new>

#include "publiclib/pi/utility/piAssert.h"

namespace publiclib {

cMemory::cMemory() : mpBase(NULL), mluSize(0) {}

cMemory::~cMemory() {
  if (mpBase != NULL) free(mpBase);
}

bool cMemory::Init(uint64_t luSize) {
  piAssert(luSize > 0, false);
  if (luSize <= SIZE_MAX) mpBase = calloc(1, static_cast<size_t>(luSize));
  piAssert(mpBase != NULL, false);
  mluSize = luSize;
  return true;
}

void cMemory::Bind(void* buf, uint64_t bufLen) {
  mpBase = buf;
  mluSize = bufLen;
}

void* cMemory::Detach() {
  void* p = mpBase;
  mpBase = NULL;
  mluSize = 0;
  return p;
}

bool cMemory::Resize(uint64_t luSize) {
  piAssert(luSize > 0, false);
  if (luSize > SIZE_MAX) return false;
  void* p = realloc(mpBase, static_cast<size_t>(luSize));
  // A failed realloc leaves the old block valid, so mpBase and the size change only after this
  // check.
  if (p == NULL) return false;
  mpBase = p;
  mluSize = luSize;
  return true;
}

cMemory* piCreateMemory(uint64_t luSize) {
  return piCreateRefObject(new (std::nothrow) cMemory(),
                           [luSize](cMemory* m) { return m->Init(luSize); });
}

cMemory* piCreateMemoryBind(void* buf, uint64_t bufLen) {
  piAssert(bufLen > 0, NULL);
  piAssert(buf != NULL, NULL);
  cMemory* raw = new (std::nothrow) cMemory();
  if (raw == NULL) return NULL;
  raw->Bind(buf, bufLen);
  return raw;
}

}  // namespace publiclib
