// Directory finder over scandir and its factory.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "publiclib/pi/file/iFileFinder.h"
#include "publiclib/pi/utility/cIRefObjectImpl.h"

namespace publiclib {

struct cFileEntry {
  std::string name;
  bool isDirectory;
};

class cFileFinder : public cIRefObjectImpl<iFileFinder> {
 public:
  cFileFinder();
  ~cFileFinder() override {}

  uint64_t Search(const char* pszPath, uint32_t flags) override;
  void Reset() override { mPos = 0; }
  std::string Path() override;
  std::string Name() override;
  cFile* File(uint32_t flags) override;
  bool IsDirectory() override;
  bool End() override { return mPos >= mEntries.size(); }
  bool MoveNext() override;
  uint64_t Size() override { return mluCount; }

 private:
  std::vector<cFileEntry> mEntries;
  size_t mPos;
  uint64_t mluCount;
  std::string mPath;
};

// An empty finder (at its end) with a count of 0, or null.
cFileFinder* piCreateFileFinder();

}  // namespace publiclib
