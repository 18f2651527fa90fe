// Every path under the daemon's cache directory is built here, so the layout
// lives in one place: "log/", "files/" with the data files and their ".tmp",
// ".cfg", ".tpt" and ".property" side files, "db/*.db", "crashinfo.log", the
// prepush storage path and the external module's "hls" directory.
//
// Pure functions of their arguments: any thread, no lock, no file-system
// access. A builder that takes a name from outside (a cache key, a resource
// id, a file name) answers "" when the name is not a plain file name.
#pragma once

#include <stdint.h>

#include <string>

namespace cachepaths {

// True for a plain file name: not empty, no '/', no NUL within `len` bytes,
// and not starting with '.' (so neither "." nor ".." nor a hidden side file).
bool IsPlainFileName(const char* name, size_t len);
bool IsPlainFileName(const std::string& name);

// "<cache>/log/" (trailing '/').
std::string LogDir(const std::string& cache);
// "<cache>/files/" (trailing '/'): the P2P data directory.
std::string DataDir(const std::string& cache);
// "<cache>/db/" and "<cache>/db/<name>" for the fixed database names below.
std::string DbDir(const std::string& cache);
std::string DbPath(const std::string& cache, const char* fixedName);
extern const char kMediaCacheDb[];  // "mcs.db"
extern const char kUploadStatDb[];  // "p2puploadstat.db"
extern const char kKVConfigDb[];    // "kvconfig.db"
// "<cache>/crashinfo.log".
std::string CrashFile(const std::string& cache);
// The prepush storage path: the cache path ending in '/' ("" stays "").
std::string PrepushDir(const std::string& cache);
// "<dir>hls" for a directory that ends in '/', "<dir>/hls" otherwise.
std::string HlsDir(const std::string& dir);

// A file named `name` inside `dir` (joined with one '/'), and its side files
// "<file>.tmp", "<file>.cfg", "<file>.tpt", "<file>.property". "" when
// `name` is not a plain file name.
std::string FileIn(const std::string& dir, const std::string& name);
std::string SideFile(const std::string& dir, const std::string& name, const char* suffix);
extern const char kTmpSuffix[];       // ".tmp"
extern const char kCfgSuffix[];       // ".cfg"
extern const char kTptSuffix[];       // ".tpt"
extern const char kPropertySuffix[];  // ".property"

// Layouts of the storage layer below a save directory. `format` 1 is one flat
// file per video, 2 a directory per video named after the resource id, 3 that
// directory split into clip directories "<id>_<first>_<last>" of 30 clips.
// Every builder answers "" for another format, for clip number 0 in formats
// 2 and 3, or when a resource id, file name or TPT name it uses is not a
// plain file name. Directories of formats 2 and 3 end in '/'.
std::string ClipFile(int format, const std::string& saveDir, const std::string& resourceId,
                     uint32_t clipNo, const std::string& fileName, const char* suffix);
std::string ClipDir(int format, const std::string& saveDir, const std::string& resourceId,
                    uint32_t clipNo);
std::string VideoDir(int format, const std::string& saveDir, const std::string& resourceId);
std::string GuideFile(int format, const std::string& saveDir, const std::string& resourceId);
std::string TptDir(int format, const std::string& saveDir, const std::string& resourceId);
std::string TptFile(int format, const std::string& saveDir, const std::string& resourceId,
                    const std::string& tptName);
// "<saveDir>/<resourceId>/.property" of a video directory.
std::string PropertyFile(const std::string& saveDir, const std::string& resourceId);
// "<path>.del_<number>": the name a file is moved to before it is unlinked.
std::string DeleteTarget(const std::string& path, int number);
extern const char kPropertyFileName[];  // ".property"
extern const char kDelInfix[];          // ".del_"

}  // namespace cachepaths
