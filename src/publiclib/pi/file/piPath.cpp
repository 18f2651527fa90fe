/*
 * Wraps the system's path calls and adds lexical path handling on plain strings. Creating and
 * deleting directories are recursive: creation climbs to the nearest existing ancestor and makes
 * directories on the way back, while deletion empties a directory through a finder before removing
 * it.
 */
#include "publiclib/pi/file/piPath.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "publiclib/pi/file/cFileFinder.h"
#include "publiclib/pi/utility/cSmartPtr.h"
#include "publiclib/pi/utility/piAssert.h"
#include "publiclib/pi/utility/piString.h"
#include "publiclib/pi/utility/piSystem.h"

namespace publiclib {

bool piMoveFile(const char* pszOrigin, const char* pszNew) {
  piAssert(!piIsStringEmpty(pszOrigin), false);
  piAssert(!piIsStringEmpty(pszNew), false);
  // rename replaces an existing target file and fails across file systems.
  return rename(pszOrigin, pszNew) == 0;
}

bool piDeleteFile(const char* pszPath) {
  piAssert(pszPath != 0, false);
  return remove(pszPath) == 0;
}

int64_t piGetFileSize(const char* pszPath) {
  piAssert(!piIsStringUTF8Empty(pszPath), -1);
  struct stat st;
  // stat follows links, unlike the lstat of piFileExists: a link to a file has a size here but
  // does not exist there.
  if (stat(pszPath, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool piFileExists(const char* pszPath) {
  struct stat st;
  if (pszPath == NULL || lstat(pszPath, &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

bool piDirectoryExists(const char* pszPath) {
  piAssert(!piIsStringEmpty(pszPath), false);
  struct stat st;
  if (lstat(pszPath, &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

bool piCreateDirectory(const char* pszPath, uint32_t flags) {
  piAssert(!piIsStringEmpty(pszPath), false);
  if (piDirectoryExists(pszPath)) return true;
  piClearErrno();
  // piAbsPath drops a trailing '/', without which piGetDirectory would return the path itself.
  // "/a/b/" becomes "/a/b", then "/a/"; the kept '/' lets the check below follow a linked parent.
  const std::string parent = piGetDirectory(piAbsPath(pszPath).c_str());
  if (!piDirectoryExists(parent.c_str())) {
    if ((flags & PI_DIR_CREATE_PARENTS) == 0) return false;
    // The recursion ends at an existing ancestor, at the latest "/".
    if (!piCreateDirectory(parent.c_str(), flags)) return false;
  }
  return mkdir(pszPath, 0755) == 0;
}

bool piDeleteDirectory(const char* pszPath, bool recursive) {
  piAssert(pszPath != NULL, false);
  if (!piDirectoryExists(pszPath)) return true;
  piClearErrno();
  cSmartPtr<iFileFinder> finder(piCreateFileFinder());
  if (finder.IsNull()) return false;
  finder->Search(pszPath, PI_FIND_DIRECTORIES);
  for (; !finder->End(); finder->MoveNext()) {
    const std::string full = std::string(pszPath) + "/" + finder->Name();
    if (finder->IsDirectory()) {
      // Without recursive the subdirectory stays, and the rmdir below then fails because the
      // directory is not empty.
      if (recursive && !piDeleteDirectory(full.c_str(), true)) return false;
    } else if (!piDeleteFile(full.c_str())) {
      return false;
    }
  }
  return rmdir(pszPath) == 0;
}

std::string piGetWorkingDirectory() {
  // With a null buffer getcwd allocates the text itself, hence the free below.
  char* cwd = getcwd(NULL, 0);
  if (cwd == NULL) return "/proc/self/cwd/";
  std::string out(cwd);
  free(cwd);
  if (out.empty() || out[out.size() - 1] != '/') out.push_back('/');
  return out;
}

std::string piAbsPath(const char* pszPath) {
  piAssert(pszPath != NULL, std::string());
  const size_t luSize = strlen(pszPath);
  piAssert(luSize > 0, std::string());
  const std::string full =
      pszPath[0] == '/' ? std::string(pszPath) : piGetWorkingDirectory() + pszPath;
  std::vector<std::string> parts;
  size_t pos = 0;
  // "<=" lets the last pass see an empty tail; end + 1 then ends the loop. "/a/./b//../c" collects
  // a and b, drops b at "..", adds c and gives "/a/c".
  while (pos <= full.size()) {
    size_t end = full.find('/', pos);
    if (end == std::string::npos) end = full.size();
    const std::string part = full.substr(pos, end - pos);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  if (parts.empty()) return "/";
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += "/" + parts[i];
  return out;
}

std::string piGetDirectory(const char* pszPath) {
  piAssert(!piIsStringEmpty(pszPath), std::string());
  // "/a/b" gives "/a/", and "/a/" gives itself.
  const char* slash = strrchr(pszPath, '/');
  if (slash == NULL) return std::string();
  return std::string(pszPath, static_cast<size_t>(slash - pszPath) + 1);
}

std::string piGetBaseName(const char* pszPath) {
  if (pszPath == NULL) return std::string();
  // A path that ends in '/' gives an empty name.
  const char* slash = strrchr(pszPath, '/');
  return std::string(slash == NULL ? pszPath : slash + 1);
}

}  // namespace publiclib
