#include "CachePaths.h"

#include <string.h>

namespace cachepaths {

const char kMediaCacheDb[] = "mcs.db";
const char kUploadStatDb[] = "p2puploadstat.db";
const char kKVConfigDb[] = "kvconfig.db";
const char kTmpSuffix[] = ".tmp";
const char kCfgSuffix[] = ".cfg";
const char kTptSuffix[] = ".tpt";
const char kPropertySuffix[] = ".property";

bool IsPlainFileName(const char* name, size_t len) {
  if (name == nullptr || len == 0 || name[0] == '.') return false;
  return memchr(name, '/', len) == nullptr && memchr(name, '\0', len) == nullptr;
}

bool IsPlainFileName(const std::string& name) { return IsPlainFileName(name.data(), name.size()); }

namespace {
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

std::string SideFile(const std::string& dir, const std::string& name, const char* suffix) {
  std::string file = FileIn(dir, name);
  if (file.empty()) return file;
  return file + suffix;
}

}  // namespace cachepaths
