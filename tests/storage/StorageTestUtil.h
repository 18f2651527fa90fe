// File helpers shared by the storage tests.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace storagetest {

// A file that cannot be opened reads as an empty string, so a test that must tell a missing file
// from an empty one needs Exists or SizeOf as well.
inline std::string ReadAll(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, size_t(n));
  close(fd);
  return out;
}

inline void WriteAll(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ssize_t(bytes.size()), write(fd, bytes.data(), bytes.size()));
  close(fd);
}

// Follows symbolic links, so a link whose target is gone counts as absent.
inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// -1 marks a missing file, as 0 is a valid size.
inline int64_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

// Names in a directory other than "." and "..", sorted.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Runs fn and returns what it printed on standard output.
template <class Fn>
std::string StdoutOf(Fn fn) {
  // Google Test allows one capture at a time, so calls must not be nested. A failed EXPECT inside
  // fn still fails the test, but its message lands in the returned text.
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

}  // namespace storagetest
