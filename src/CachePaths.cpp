/*
 * Builds paths by joining strings, with each builder for a video layout first checking the format
 * number and the names it was given. ClipFile gets its directory from ClipDir, which hands format
 * 2 to VideoDirOf and format 3 to HlsClipDir, itself built on VideoDirOf. An empty string is the
 * refusal signal, so callers up the chain test for it before appending anything; otherwise a
 * refused id would turn into a short relative path.
 */
#include "CachePaths.h"

#include <stdio.h>
#include <string.h>

namespace cachepaths {

const char kMediaCacheDb[] = "mcs.db";
const char kUploadStatDb[] = "p2puploadstat.db";
const char kKVConfigDb[] = "kvconfig.db";
const char kTmpSuffix[] = ".tmp";
const char kCfgSuffix[] = ".cfg";
const char kTptSuffix[] = ".tpt";
const char kPropertySuffix[] = ".property";
const char kPropertyFileName[] = ".property";
const char kDelInfix[] = ".del_";

// The length is tested before the first byte is read, so an empty name is not dereferenced. The
// NUL search matters for std::string input: Join takes a C string and would cut "a\0b" down to
// "a".
bool IsPlainFileName(const char* name, size_t len) {
  if (name == nullptr || len == 0 || name[0] == '.') return false;
  return memchr(name, '/', len) == nullptr && memchr(name, '\0', len) == nullptr;
}

bool IsPlainFileName(const std::string& name) { return IsPlainFileName(name.data(), name.size()); }

namespace {
// Adds a slash unless dir already ends in one: "d" and "d/" both give "d/x" for the name "x",
// while an empty dir gives "/x".
std::string Join(const std::string& dir, const char* name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}
}  // namespace

std::string LogDir(const std::string& cache) { return cache + "/log/"; }
std::string DataDir(const std::string& cache) { return cache + "/files/"; }
std::string DbDir(const std::string& cache) { return cache + "/db/"; }
std::string DbPath(const std::string& cache, const char* fixedName) {
  return DbDir(cache) + fixedName;
}
std::string CrashFile(const std::string& cache) { return cache + "/crashinfo.log"; }

std::string PrepushDir(const std::string& cache) {
  if (cache.empty() || cache.back() == '/') return cache;
  return cache + "/";
}

std::string HlsDir(const std::string& dir) { return Join(dir, "hls"); }

std::string FileIn(const std::string& dir, const std::string& name) {
  if (!IsPlainFileName(name)) return std::string();
  return Join(dir, name.c_str());
}

// Unlike in ClipFile, the suffix must not be null here, and it is appended unchecked.
std::string SideFile(const std::string& dir, const std::string& name, const char* suffix) {
  std::string file = FileIn(dir, name);
  if (file.empty()) return file;
  return file + suffix;
}

namespace {
bool ValidFormat(int format) { return format >= 1 && format <= 3; }

// "<saveDir>/<resourceId>/" for formats 2 and 3.
std::string VideoDirOf(const std::string& saveDir, const std::string& resourceId) {
  if (!IsPlainFileName(resourceId)) return std::string();
  return saveDir + "/" + resourceId + "/";
}

// "<saveDir>/<id>/<id>_<first>_<last>/" of the 30-clip group holding clipNo.
std::string HlsClipDir(const std::string& saveDir, const std::string& resourceId, uint32_t clipNo) {
  std::string video = VideoDirOf(saveDir, resourceId);
  if (video.empty()) return video;
  // Clips count from 1, so the subtraction keeps clip 30 in the first group: 29 / 30 is 0, giving
  // 1 and "_1_30/". Clip 31 gives 31 and "_31_60/". Clip 0 would wrap around; ClipDir turns it
  // away before calling.
  uint32_t first = ((clipNo - 1) / 30) * 30 + 1;
  char group[32];
  snprintf(group, sizeof(group), "_%u_%u/", first, first + 29);
  return video + resourceId + group;
}
}  // namespace

std::string ClipFile(int format, const std::string& saveDir, const std::string& resourceId,
                     uint32_t clipNo, const std::string& fileName, const char* suffix) {
  if (!IsPlainFileName(fileName)) return std::string();
  std::string dir;
  // Format 1 is handled here because ClipDir returns its saveDir without a trailing slash. Neither
  // the resource id nor the clip number is looked at in this case.
  if (format == 1) {
    dir = saveDir + "/";
  } else {
    dir = ClipDir(format, saveDir, resourceId, clipNo);
    if (dir.empty()) return dir;
  }
  return dir + fileName + (suffix != nullptr ? suffix : "");
}

std::string ClipDir(int format, const std::string& saveDir, const std::string& resourceId,
                    uint32_t clipNo) {
  if (format == 1) return saveDir;
  if (!ValidFormat(format) || clipNo == 0) return std::string();
  if (format == 2) return VideoDirOf(saveDir, resourceId);
  return HlsClipDir(saveDir, resourceId, clipNo);
}

std::string VideoDir(int format, const std::string& saveDir, const std::string& resourceId) {
  if (format == 1) return saveDir;
  if (!ValidFormat(format)) return std::string();
  return VideoDirOf(saveDir, resourceId);
}

std::string GuideFile(int format, const std::string& saveDir, const std::string& resourceId) {
  // The id is checked for format 1 too, since it becomes the file name there. Having passed, it
  // also makes VideoDirOf return a non-empty directory below.
  if (!ValidFormat(format) || !IsPlainFileName(resourceId)) return std::string();
  if (format == 1) return saveDir + "/" + resourceId + ".clipinfo";
  return VideoDirOf(saveDir, resourceId) + resourceId + ".clipinfo";
}

std::string TptDir(int format, const std::string& saveDir, const std::string& resourceId) {
  if (format == 1) return saveDir;
  if (!ValidFormat(format)) return std::string();
  std::string video = VideoDirOf(saveDir, resourceId);
  // Without this test a refused id would yield the relative path "tpt/".
  if (video.empty()) return video;
  return video + "tpt/";
}

std::string TptFile(int format, const std::string& saveDir, const std::string& resourceId,
                    const std::string& tptName) {
  if (!IsPlainFileName(tptName)) return std::string();
  if (format == 1) return saveDir + "/" + tptName;
  std::string dir = TptDir(format, saveDir, resourceId);
  if (dir.empty()) return dir;
  return dir + tptName;
}

std::string PropertyFile(const std::string& saveDir, const std::string& resourceId) {
  std::string video = VideoDirOf(saveDir, resourceId);
  if (video.empty()) return video;
  return video + kPropertyFileName;
}

// Appends to the full path, so the renamed file stays in its directory: "d/a.tmp" with 7 becomes
// "d/a.tmp.del_7".
std::string DeleteTarget(const std::string& path, int number) {
  return path + kDelInfix + std::to_string(number);
}

}  // namespace cachepaths
