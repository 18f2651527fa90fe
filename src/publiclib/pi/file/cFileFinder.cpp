/*
 * Reads a directory into a sorted list in memory and walks it by position. Search fills the list
 * and rewinds; the accessors and MoveNext check End first, so they are harmless on an empty list.
 * The list is a snapshot: deleting entries on disk during a walk does not disturb it.
 */
#include "publiclib/pi/file/cFileFinder.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <new>

#include "publiclib/pi/file/iFile.h"
#include "publiclib/pi/utility/piAssert.h"
#include "publiclib/pi/utility/piSystem.h"

namespace publiclib {

namespace {

// Drops "." and ".." as well, so a recursive walk cannot re-enter its own directory or climb to
// the parent.
int SkipHidden(const struct dirent* entry) { return entry->d_name[0] != '.'; }

// Plain strcmp keeps the order independent of the locale, unlike alphasort.
int ByteOrder(const struct dirent** a, const struct dirent** b) {
  return strcmp((*a)->d_name, (*b)->d_name);
}

}  // namespace

cFileFinder::cFileFinder() : mPos(0), mluCount(0) {}

uint64_t cFileFinder::Search(const char* pszPath, uint32_t flags) {
  mPos = 0;
  piAssert(pszPath != NULL, 0);
  piClearErrno();
  mEntries.clear();
  struct dirent** names = NULL;
  const int n = scandir(pszPath, &names, SkipHidden, ByteOrder);
  if (n < 0) return 0;
  // Taken before the filter below: 3 files and 2 directories give 5 even when only the files are
  // listed.
  mluCount = static_cast<uint64_t>(n);
  const bool descending = (flags & PI_FIND_DESCENDING) != 0;
  for (int k = 0; k < n; ++k) {
    const struct dirent* entry = names[descending ? n - 1 - k : k];
    bool isDir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      // Some file systems report no type: ask for the entry's own status.
      struct stat st;
      const std::string full = std::string(pszPath) + "/" + entry->d_name;
      // lstat, so a link to a directory is no directory; an unreadable status also counts as none.
      isDir = lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isDir || (flags & PI_FIND_DIRECTORIES) != 0) {
      cFileEntry e;
      e.name = entry->d_name;
      e.isDirectory = isDir;
      mEntries.push_back(e);
    }
  }
  // scandir allocates the names one by one and the array separately.
  for (int k = 0; k < n; ++k) free(names[k]);
  free(names);
  mPos = 0;
  mPath = pszPath;
  return mluCount;
}

std::string cFileFinder::Path() {
  if (End()) return std::string();
  return mPath + "/" + mEntries[mPos].name;
}

std::string cFileFinder::Name() {
  if (End()) return std::string();
  return mEntries[mPos].name;
}

cFile* cFileFinder::File(uint32_t flags) {
  if (End()) return NULL;
  return piCreateFile(Path().c_str(), flags);
}

bool cFileFinder::IsDirectory() { return !End() && mEntries[mPos].isDirectory; }

bool cFileFinder::MoveNext() {
  if (End()) return false;
  ++mPos;
  return true;
}

cFileFinder* piCreateFileFinder() { return new (std::nothrow) cFileFinder(); }

}  // namespace publiclib
