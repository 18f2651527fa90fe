// Path and directory functions of the pi layer. No locks; safe from any
// thread as far as the file system is. Preconditions print a piAssert line
// and return false, -1 or an empty text; failed system calls leave the
// system's error number for piGetErrno. Nothing is logged.
#pragma once

#include <stdint.h>

#include <string>

namespace publiclib {

// Flag of piCreateDirectory: create missing ancestors too.
enum { PI_DIR_CREATE_PARENTS = 0x08 };

bool piMoveFile(const char* pszOrigin, const char* pszNew);
// Removes a file, a symbolic link (not its target) or an empty directory.
bool piDeleteFile(const char* pszPath);
// Size following symbolic links; -1 when the status cannot be read.
int64_t piGetFileSize(const char* pszPath);
// True for a regular file; a final symbolic link is not followed.
bool piFileExists(const char* pszPath);
// True for a directory; a final symbolic link is followed only when the path
// ends in '/'.
bool piDirectoryExists(const char* pszPath);
// Creates pszPath (0755); with PI_DIR_CREATE_PARENTS also every missing
// ancestor. True when it exists as a directory afterwards.
bool piCreateDirectory(const char* pszPath, uint32_t flags);
// Deletes the entries (subdirectories too when recursive) and then the
// directory. Symbolic links among the entries are removed, never followed.
// True when pszPath is no directory (missing, or a link without a trailing
// '/'); false at the first failure (what was deleted stays deleted).
bool piDeleteDirectory(const char* pszPath, bool recursive);

// The working directory followed by '/'; "/proc/self/cwd/" when it cannot
// be read.
std::string piGetWorkingDirectory();
// Lexically absolute form: "." and empty components dropped, ".." removes the
// previous one (dropped at the root); no trailing '/'. Links not resolved.
std::string piAbsPath(const char* pszPath);
// Up to and including the last '/'; empty when there is none.
std::string piGetDirectory(const char* pszPath);
// After the last '/'; the whole path when there is none.
std::string piGetBaseName(const char* pszPath);

}  // namespace publiclib
