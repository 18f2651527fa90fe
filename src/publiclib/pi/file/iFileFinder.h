// Sorted listing of one directory, held by reference count. Used by one
// thread at a time. Each Search replaces the whole list.
#pragma once

#include <stdint.h>

#include <string>

#include "publiclib/pi/utility/iRefObject.h"

namespace publiclib {

class cFile;

// Flags of Search.
enum {
  PI_FIND_DIRECTORIES = 0x02,  // list directories too
  PI_FIND_DESCENDING = 0x08,   // sort descending (byte-wise) instead of ascending
};

class iFileFinder : public virtual iRefObject {
 public:
  // Lists pszPath without names that begin with '.'; returns the number of
  // names found (directories included even when not listed), 0 on failure.
  virtual uint64_t Search(const char* pszPath, uint32_t flags) = 0;
  virtual void Reset() = 0;
  // Search path + "/" + current name; empty at the end.
  virtual std::string Path() = 0;
  // Current name; empty at the end.
  virtual std::string Name() = 0;
  // piCreateFile of Path() with flags; null at the end or when it fails.
  virtual cFile* File(uint32_t flags) = 0;
  // True for a directory; a symbolic link never counts as one.
  virtual bool IsDirectory() = 0;
  virtual bool End() = 0;
  // False at the end, else advances and returns true.
  virtual bool MoveNext() = 0;
  // The count of the last successful Search.
  virtual uint64_t Size() = 0;
};

}  // namespace publiclib
