// Scans and per-file queries of a flat data directory (layout 1): which data
// files are there, their sizes, access times and TPT file ids, and their
// deletion. Every query reads the directory anew; nothing is cached.
//
// No lock: the scans read files that DataFile objects of other threads may be
// writing (a progress file caught mid-rewrite reads as no progress). Names
// passed in must be plain file names; directories are given without a
// trailing '/'. Functions answer true on success unless said otherwise.
//
// A data file with a ".tmp" entry is listed once: a ".tmp" entry is left out
// when the finished file exists, and other spellings of a data file's name
// (".tmv", case variants) are never listed beside the file they name.
#pragma once

#include <dirent.h>
#include <stdint.h>

#include <string>

struct _tag_list_s;

// One data file of a scan, copied whole into a list element.
struct DataFileInfo {
  uint64_t fileSize;    // final file's size, or the progress file's filesize
  uint64_t diskSize;    // bytes on disk of the final or ".tmp" file
  uint64_t accessTime;  // last access of the ".tmp" file; 0 for a final file
  char name[128];       // NUL-padded (a 128-character name has no NUL)
  uint64_t tptFileId;   // 32-bit value at offset 5 of a TPT file of >= 35 bytes
};

namespace dfs {

using ScanCallback = void (*)(const char* dir, const struct dirent* entry, void* user);

// Calls callback for every entry but "." and ".." in directory order. 22 for
// a missing argument, errno when the directory cannot be opened, else 0.
int __ScanDir(const char* dir, ScanCallback callback, void* user);
// True when the entry name is a data file's name or one of its side names
// (".tmp", ".tmv"); dataFileName then holds the data file's name, or is
// empty when the extension is not a data-file extension.
bool __isMatchFilename(const char* name, std::string& dataFileName);

bool IsExistDataFile(const char* dir, const char* name);
// Sizes from the final file, or from the ".tmp" and the ".cfg" (accessTime,
// when given, from the ".tmp"). Both sizes are 0 first.
bool GetDataFileSize(const char* dir, const char* name, uint64_t& fileSize, uint64_t& diskSize,
                     uint64_t* accessTime);
// The TPT side file, then the final file or the ".tmp" and ".cfg".
bool DeleteDataFile(const char* dir, const char* name);
bool GetTotalDataDiskFileSize(const char* dir, uint64_t& bytes);
// Clears the list and appends one DataFileInfo per data file.
bool GetAllDataFileInfo(const char* dir, _tag_list_s* list);
// Clears the list and appends the TPT file id (uint64) of every TPT file.
bool GetAllDataFileTptFileID(const char* dir, _tag_list_s* list);
// Clears the list and appends every data file's name (with its NUL), in
// directory order.
bool GetDataFilenameListByTime(const char* dir, _tag_list_s* list);

}  // namespace dfs
