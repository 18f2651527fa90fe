/*
 * Walks a flat directory and reduces its entries to data files, so that a video counts once
 * however many side files lie beside it. __ScanDir hands entries to a callback; the callbacks
 * first ask ListedEntry, which uses __isMatchFilename to turn an entry name into a data file name
 * and then drops duplicates. What is left goes through the untyped user pointer into a byte total
 * or a caller's list. The per-file queries prefer the final file and fall back to the ".tmp".
 * Nothing is locked, so a file may be renamed between two steps of one scan.
 */
#include "storage/DataFileScan.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CachePaths.h"
#include "publiclib/containers/list.h"
#include "storage/DataFile.h"
#include "storage/cinfo_file.h"

namespace dfs {
namespace {

const char* const kDataExtensions[] = {".msd", ".mp4", ".sd", ".hd", ".shd", ".fhd"};
// Longer names are cut here before matching; the cut name then no longer equals the entry, so
// ListedEntry drops it.
constexpr size_t kMaxScannedName = 511;
constexpr size_t kTptItemSize = 35;
constexpr size_t kTptFileIdOffset = 5;

bool IsDataExtension(const std::string& ext) {
  for (const char* known : kDataExtensions)
    if (strcasecmp(ext.c_str(), known) == 0) return true;
  return false;
}

// Position of the last '.', or npos when there is none or it is the first
// character.
size_t ExtensionAt(const std::string& name) {
  // "a.mp4" gives 1; ".mp4" gives npos, since a name that is only an extension has no stem to
  // stand for a file.
  size_t dot = name.rfind('.');
  return dot == 0 ? std::string::npos : dot;
}

// Cuts `suffix` (any case) when it is the extension; false when that leaves
// no usable '.'.
bool CutExtension(std::string& name, size_t& dot, const char* suffix) {
  // A different extension is no failure: name and dot stay as they are and the caller goes on to
  // its next suffix. After a cut, "a.mp4.tmp" becomes "a.mp4" and dot moves to 1.
  if (strcasecmp(name.c_str() + dot, suffix) != 0) return true;
  name.resize(dot);
  dot = ExtensionAt(name);
  return dot != std::string::npos;
}

// An empty path counts as no file, so callers can pass a built path on without checking it.
bool Exists(const std::string& path) { return !path.empty() && access(path.c_str(), F_OK) == 0; }

std::string SidePath(const char* dir, const std::string& name, const char* suffix) {
  return cachepaths::SideFile(dir, name, suffix);
}

// The data file an entry lists, or false. Only the final file itself, or its
// ".tmp" while the final file is not there, stands for a data file.
bool ListedEntry(const char* dir, const struct dirent* entry, std::string& name) {
  // Bit 4 is set in DT_DIR (4), and also in DT_BLK (6) and DT_SOCK (12). DT_UNKNOWN (0) passes, so
  // on file systems that report no type a directory with a matching name gets through.
  if ((entry->d_type & 4) != 0 || entry->d_name[0] == '\0') return false;
  if (!__isMatchFilename(entry->d_name, name) || name.empty()) return false;
  std::string finalPath = cachepaths::FileIn(dir, name);
  if (finalPath.empty()) return false;
  // The comparison is exact although matching ignores case: "a.mp4.TMP" matches as "a.mp4" but
  // equals neither accepted spelling, so it is left out.
  if (name == entry->d_name) return true;
  if (name + cachepaths::kTmpSuffix == entry->d_name) return !Exists(finalPath);
  return false;
}

// The TPT file id of a data file's TPT side file; false when there is no side
// file holding a whole 35-byte item.
bool ReadTptFileId(const char* dir, const std::string& name, uint64_t& id) {
  std::string path = SidePath(dir, name, cachepaths::kTptSuffix);
  int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t item[kTptItemSize];
  ssize_t got = pread(fd, item, sizeof(item), 0);
  close(fd);
  // A read error (-1) and a file shorter than 35 bytes both end here, with id unchanged.
  if (got != ssize_t(sizeof(item))) return false;
  uint32_t value;
  // Offset 5 is not aligned for a uint32_t, hence memcpy. Bytes 5 to 8 are taken in the machine's
  // byte order and widened to 64 bits.
  memcpy(&value, item + kTptFileIdOffset, sizeof(value));
  id = value;
  return true;
}

bool StatSize(const std::string& path, struct stat& st) {
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

struct TotalScan {
  uint64_t bytes = 0;
};

void AddDiskSize(const char* dir, const struct dirent* entry, void* user) {
  std::string name;
  if (!ListedEntry(dir, entry, name)) return;
  struct stat st;
  // The || stops at the first file found, so an entry adds one size and never the final file and
  // the ".tmp" together.
  if (StatSize(cachepaths::FileIn(dir, name), st) ||
      StatSize(SidePath(dir, name, cachepaths::kTmpSuffix), st))
    static_cast<TotalScan*>(user)->bytes += uint64_t(st.st_size);
}

void AppendInfo(const char* dir, const struct dirent* entry, void* user) {
  std::string name;
  if (!ListedEntry(dir, entry, name)) return;
  DataFileInfo info;
  // Clears the padding and the name's tail as well, because the struct is stored as raw bytes; the
  // zeros also stand for whatever the calls below leave unset.
  memset(&info, 0, sizeof(info));
  // The result is not checked: an unfinished file without a readable ".cfg" is still listed, with
  // its diskSize and accessTime but fileSize 0.
  GetDataFileSize(dir, name.c_str(), info.fileSize, info.diskSize, &info.accessTime);
  memcpy(info.name, name.c_str(),
         name.size() < sizeof(info.name) ? name.size() : sizeof(info.name));
  ReadTptFileId(dir, name, info.tptFileId);
  list_push_back(static_cast<list_t*>(user), &info, sizeof(info));
}

void AppendTptId(const char* dir, const struct dirent* entry, void* user) {
  std::string name;
  uint64_t id = 0;
  if (ListedEntry(dir, entry, name) && ReadTptFileId(dir, name, id))
    list_push_back(static_cast<list_t*>(user), &id, sizeof(id));
}

void AppendName(const char* dir, const struct dirent* entry, void* user) {
  std::string name;
  if (!ListedEntry(dir, entry, name)) return;
  // The extra byte carries the NUL, so an element can be read as a C string.
  list_push_back(static_cast<list_t*>(user), name.c_str(), name.size() + 1);
}

bool ScanInto(const char* dir, list_t* list, ScanCallback callback) {
  if (dir == nullptr || list == nullptr) return false;
  // Cleared before the directory is opened, so a failed open leaves an empty list rather than old
  // elements.
  list_clear(list);
  return __ScanDir(dir, callback, list) == 0;
}

}  // namespace

int __ScanDir(const char* dir, ScanCallback callback, void* user) {
  if (dir == nullptr || callback == nullptr) return vfsError_EINVAL;
  DIR* d = opendir(dir);
  if (d == nullptr) return errno;
  while (struct dirent* entry = readdir(d)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    // The callback returns nothing and so cannot end the scan early; user must point to the type
    // that callback casts it to.
    callback(dir, entry, user);
  }
  closedir(d);
  return 0;
}

bool __isMatchFilename(const char* name, std::string& dataFileName) {
  if (name == nullptr) return false;
  std::string rest(name, strnlen(name, kMaxScannedName));
  size_t dot = ExtensionAt(rest);
  if (dot == std::string::npos) return false;
  // The order matters: "a.mp4.tmv.tmp" is cut down to "a.mp4", but "a.mp4.tmp.tmv" loses only
  // ".tmv" and then fails on ".tmp".
  if (!CutExtension(rest, dot, cachepaths::kTmpSuffix)) return false;
  if (!CutExtension(rest, dot, ".tmv")) return false;
  if (!IsDataExtension(rest.substr(dot))) {
    dataFileName.clear();
    return false;
  }
  dataFileName = rest;
  // A ".mp4" behind another data extension is dropped too: "a.sd.mp4" yields "a.sd", while
  // "a.b.mp4" stays whole because ".b" is not in the table.
  if (strcasecmp(rest.c_str() + dot, ".mp4") == 0) {
    std::string inner = rest.substr(0, dot);
    size_t innerDot = ExtensionAt(inner);
    if (innerDot != std::string::npos && IsDataExtension(inner.substr(innerDot)))
      dataFileName = inner;
  }
  return true;
}

bool IsExistDataFile(const char* dir, const char* name) {
  if (dir == nullptr || name == nullptr) return false;
  // A ".tmp" alone is enough here, even without the ".cfg" that GetDataFileSize needs to succeed.
  return Exists(cachepaths::FileIn(dir, name)) ||
         Exists(SidePath(dir, name, cachepaths::kTmpSuffix));
}

bool GetDataFileSize(const char* dir, const char* name, uint64_t& fileSize, uint64_t& diskSize,
                     uint64_t* accessTime) {
  fileSize = diskSize = 0;
  if (dir == nullptr || name == nullptr) return false;
  struct stat st;
  // For a final file both sizes are the same and accessTime is not written, so the caller has to
  // preset it.
  if (StatSize(cachepaths::FileIn(dir, name), st)) {
    fileSize = diskSize = uint64_t(st.st_size);
    return true;
  }
  if (!StatSize(SidePath(dir, name, cachepaths::kTmpSuffix), st)) return false;
  // Set before the ".cfg" is looked at, so these values reach the caller even when the function
  // then returns false.
  diskSize = uint64_t(st.st_size);
  if (accessTime != nullptr) *accessTime = uint64_t(st.st_atime);
  std::string cfgPath = SidePath(dir, name, cachepaths::kCfgSuffix);
  if (!Exists(cfgPath)) return false;
  cinfo_file* cfg = nullptr;
  if (cinfo_file_open(&cfg, cfgPath.c_str(), 1) != 0) return false;
  fileSize = cfg->filesize;
  cinfo_file_close(cfg);
  return true;
}

bool DeleteDataFile(const char* dir, const char* name) {
  if (dir == nullptr || name == nullptr) return false;
  std::string tpt = std::string(name) + cachepaths::kTptSuffix;
  // The outcome is ignored; only the clip deletion decides the answer. The name doubles as
  // resource id, which forms no path in this layout.
  DataFile::DeleteTPTFile(eFileFormat_MP4, name, dir, tpt.c_str());
  return DataFile::DeleteClipFile(eFileFormat_MP4, name, dir, 0, name) == 0;
}

bool GetTotalDataDiskFileSize(const char* dir, uint64_t& bytes) {
  if (dir == nullptr) return false;
  TotalScan scan;
  bytes = 0;
  bool ok = __ScanDir(dir, AddDiskSize, &scan) == 0;
  // When the directory cannot be opened this stores 0 and the function returns false.
  bytes = scan.bytes;
  return ok;
}

bool GetAllDataFileInfo(const char* dir, _tag_list_s* list) {
  return ScanInto(dir, list, AppendInfo);
}

bool GetAllDataFileTptFileID(const char* dir, _tag_list_s* list) {
  return ScanInto(dir, list, AppendTptId);
}

bool GetDataFilenameListByTime(const char* dir, _tag_list_s* list) {
  return ScanInto(dir, list, AppendName);
}

}  // namespace dfs
