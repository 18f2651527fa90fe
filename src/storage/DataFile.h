// One cached data file of the storage layer, written block by block while it
// is downloaded and read back while it is uploaded.
//
// While unfinished the data lives in "<name>.tmp" beside the progress file
// "<name>.cfg" (storage/cinfo_file.h); SetFinish renames the ".tmp" to the
// final name and removes the ".cfg". "<name>.tpt" holds an opaque blob of the
// P2P layer. Deletion renames a file to "<path>.del_<random>" and unlinks it.
//
// Progress is saved in batches after its data: Write sets a block's bit in
// memory when the block's bytes are written (reads, uploads and the finish
// tests see it at once); the ".cfg" on disk gets the bit in a progress save,
// which first syncs the data file (fdatasync), so no block is marked on disk
// whose bytes might not be there. Saves come at most once a second (from
// Write, or from the owner, SetSavesByOwner), and at SetFinish and Close.
// After a crash at most the blocks written since the last save are missing.
// Writes, syncs, renames and unlinks go through storage::Disk().
//
// Threads: any. Every operation holds the object's own recursive mutex (lock
// order: VFS, storage system, resource, data file); objects share no lock.
// Results: 0, a system errno below 60000, or one of vfsError below. A file
// name, resource id or TPT name that is not a plain file name (empty, '/',
// NUL, leading '.') or does not fit its field is refused with 22; in layout 1
// the resource id names no path and is only cut to its field.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "publiclib/Mutex.h"
#include "storage/cinfo_file.h"

enum eFileFormat {
  eFileFormat_MP4 = 1,      // one flat file per video in the save directory
  eFileFormat_ClipDir = 2,  // a directory per video holding one file per clip
  eFileFormat_HLSDir = 3,   // that directory split into 30-clip directories
};

enum vfsError {
  vfsError_EINVAL = 22,
  vfsError_ENOMEM = 12,
  vfsError_ResourceNotLoad = 60002,
  vfsError_FileNotOpen = 60003,
  vfsError_BlockNotFinish = 60004,
  vfsError_OpenCfgFile = 60005,
  vfsError_CreateCfgFile = 60006,
  vfsError_FileInUse = 60007,
  vfsError_NotFinish = 60008,
};

// Moves path to "<path>.del_<random>", then unlinks that name. 0 when done or
// when there is no file; otherwise prints the failed step and returns errno
// (a failed unlink leaves the file under its temporary name).
int __rename_and_delete(const char* path);

class DataFile {
 public:
  static constexpr uint32_t kPathSize = 4351;  // path buffers
  static constexpr size_t kMaxFileName = 127;  // without the NUL
  static constexpr size_t kMaxResourceId = 63;
  static constexpr size_t kMaxSaveDir = 4350;

  // Path builders of the three layouts: 0, or 22 for a missing argument, a
  // bad format or clip number, a name that is not plain, or a buffer that the
  // path does not fit (never cut).
  static int GetClipFilePath(eFileFormat format, const char* resourceId, const char* saveDir,
                             uint32_t clipNo, const char* filename, const char* suffix,
                             char* buffer, uint32_t size);
  // The final clip file when it exists, else its ".tmp" (existing or not).
  static int GetFirstClipFilePath(eFileFormat format, const char* resourceId, const char* saveDir,
                                  uint32_t clipNo, const char* filename, char* buffer,
                                  uint32_t size);
  static int GetClipFileDir(eFileFormat format, const char* resourceId, const char* saveDir,
                            uint32_t clipNo, char* buffer, uint32_t size);
  static int GetGuideFileDir(eFileFormat format, const char* resourceId, const char* saveDir,
                             char* buffer, uint32_t size);
  static int GetGuideFilePath(eFileFormat format, const char* resourceId, const char* saveDir,
                              char* buffer, uint32_t size);
  static int GetTPTFileDir(eFileFormat format, const char* resourceId, const char* saveDir,
                           char* buffer, uint32_t size);
  static int GetTPTFilePath(eFileFormat format, const char* resourceId, const char* saveDir,
                            const char* tptName, char* buffer, uint32_t size);

  // Deletes the final clip file when it exists (nothing else); otherwise the
  // ".tmp" and the ".cfg", answering for the ".tmp" (0 when there was none).
  static int DeleteClipFile(eFileFormat format, const char* resourceId, const char* saveDir,
                            uint32_t clipNo, const char* filename);
  // Deletes the TPT file; 0 when there is none.
  static int DeleteTPTFile(eFileFormat format, const char* resourceId, const char* saveDir,
                           const char* tptName);
  // Sizes from the ".cfg" of an unfinished clip: errno when the ".tmp" or the
  // ".cfg" is missing, 60005 when the ".cfg" cannot be opened. cfgPathOut,
  // when given, receives the ".cfg" path.
  static int GetProgressSizes(eFileFormat format, const char* resourceId, const char* saveDir,
                              uint32_t clipNo, const char* filename, int64_t& fileSize,
                              int64_t& downloadedSize, std::string* cfgPathOut);
  // The TPT file tptName in the layout's TPT directory, written (replacing
  // the old blob whole; the directory is created when missing) and read
  // whole. 22 for a missing or empty argument.
  static int GetTPTFileSize(eFileFormat format, const char* resourceId, const char* saveDir,
                            const char* tptName, int64_t& size);
  static int WriteTPTFile(eFileFormat format, const char* resourceId, const char* saveDir,
                          const char* tptName, const void* data, uint64_t length);
  static int ReadTPTFile(eFileFormat format, const char* resourceId, const char* saveDir,
                         const char* tptName, void* buffer, uint64_t size, uint64_t& read);

  DataFile();
  ~DataFile();  // closes; syncs the data only when bits are unsaved
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;

  // Closes what is open, stores the identity and opens: a finished file
  // read-only; an unfinished one from its ".tmp" and ".cfg" (geometry from
  // the ".cfg"); nothing when either is missing (size not known yet). A ".cfg"
  // without usable progress counts as missing, so the download starts over.
  int Init(eFileFormat format, const char* resourceId, const char* saveDir, uint32_t clipNo,
           const char* filename);
  // Every value > 0 and (blockNum - 1) * blockSize + lastBlockSize ==
  // fileSize, else 22. Another size or geometry deletes what is on disk and
  // creates a fresh ".tmp" and ".cfg".
  int SetFileSize(int64_t fileSize, uint32_t blockNum, uint32_t blockSize, uint32_t lastBlockSize);
  // offset on a block boundary, the end on a block boundary or at the file
  // end and never past it (else 22); the write, then every block the write
  // covers whole is marked in the progress file (in memory; see above).
  // The bytes go in writes of at most 64 KiB (a short write goes on).
  // 60003 when not open (or when it was closed or made anew while the
  // bytes were written: they then mark nothing). The write itself runs
  // without the mutex, so reads of other blocks need not wait for the disk.
  int Write(uint64_t offset, const void* buffer, uint64_t size, uint64_t& written);
  // Any range of a finished file; otherwise a block-aligned offset and every
  // covered block complete (60004). 60003 when not open.
  int Read(uint64_t offset, void* buffer, uint64_t size, uint64_t& read);
  // 60008 (with the bitmap printed) while a block is missing; syncs the data
  // (without the mutex; its errno when that fails: nothing changes), renames
  // the ".tmp", removes the ".cfg" and reopens the final file read-write.
  int SetFinish();
  bool IsFinishDownload();
  bool IsFinishDownloadBlock(uint32_t index);
  int CheckBlockFinish(uint32_t index, bool& done);
  // Setting a bit is saved with the next progress save; clearing one
  // rewrites the ".cfg" at once (without the bits still unsaved).
  int SetBlockFinish(uint32_t index, bool value);

  // Saves the bits set since the last save: syncs the data file, then
  // rewrites and syncs the ".cfg" with the bits whose bytes that sync
  // covered. 0 (also when nothing was unsaved or another save is under way),
  // else the errno of the failed step (the bits stay unsaved). Called without
  // the mutex held, the data sync runs outside it, so writes go on meanwhile.
  int SaveProgress();
  // Milliseconds until a save is due (0: due now); -1 when nothing is unsaved.
  int64_t ProgressDueInMs();
  // byOwner true: Write never saves; the owner calls SaveProgress when due.
  void SetSavesByOwner(bool byOwner);
  // The least time between two saves, 1000 ms unless a test changes it.
  static void SetSaveIntervalMs(int ms);
  // From the object, its progress handle, or the ".cfg" on disk (60005 when
  // it cannot be opened).
  int GetFileSize(int64_t& fileSize, int64_t& downloadedSize);
  int GetDiskFileSize(int64_t& size);
  int GetFilePath(uint32_t clipNo, char* buffer, uint32_t size);
  bool IsOpen();
  bool isDataFileOpen();
  bool GetFilename(char* buffer, uint32_t size);
  bool GetResourceID(char* buffer, uint32_t size);
  uint32_t GetClipNo();
  eFileFormat GetFormat();
  int GetRefCount();
  int IncRefCount();  // returns the count before
  int DecRefCount();  // returns the count before; never below 0

  // The TPT side file "<name>.tpt", written and read whole. WriteTPT
  // replaces the old blob (no old tail is kept).
  int GetTPTSize(int64_t& size);
  int WriteTPT(const void* data, uint64_t length);
  int ReadTPT(void* buffer, uint64_t size, uint64_t& read);
  int DeleteTPT();

  // Syncs and closes the data file and the progress file (which gets every
  // bit whose bytes the sync covered); 0.
  int Close();
  // Close, then DeleteClipFile of this file (the TPT file stays).
  int Delete();
  // Moves a finished file to toDir (60008 unfinished).
  int MoveTo(const char* toDir);
  bool checkWriteBlockData(uint32_t index, uint32_t size);

 private:
  int openFile() REQUIRES(m_mutex);
  void closeFiles(bool sync) REQUIRES(m_mutex);
  // The bytes of the first `durable` unsaved blocks synced: rewrites and
  // syncs the ".cfg" without the other unsaved bits.
  int writeProgress(size_t durable) REQUIRES(m_mutex);
  int clipPath(const char* suffix, std::string& out) const REQUIRES(m_mutex);
  std::string tptName() const REQUIRES(m_mutex);
  // The block holding byte pos of the file (the last block runs to the end).
  uint64_t blockOf(uint64_t pos) const REQUIRES(m_mutex);

  uint32_t m_clipNo GUARDED_BY(m_mutex) = 0;
  int64_t m_fileSize GUARDED_BY(m_mutex) = 0;
  uint32_t m_blockNum GUARDED_BY(m_mutex) = 0;
  uint32_t m_blockSize GUARDED_BY(m_mutex) = 0;
  uint32_t m_lastBlockSize GUARDED_BY(m_mutex) = 0;
  std::string m_fileName GUARDED_BY(m_mutex);
  bool m_finished GUARDED_BY(m_mutex) = false;
  int m_refCount GUARDED_BY(m_mutex) = 0;
  int m_fd GUARDED_BY(m_mutex) = -1;
  cinfo_file* m_cfg GUARDED_BY(m_mutex) = nullptr;
  std::vector<uint32_t> m_unsaved GUARDED_BY(m_mutex);  // bits set in memory since the last save
  int64_t m_lastSaveMs GUARDED_BY(m_mutex) = 0;         // monotonic
  uint64_t m_epoch GUARDED_BY(m_mutex) = 0;             // raised whenever the open files change
  bool m_saving GUARDED_BY(m_mutex) = false;            // a save's data sync is under way
  bool m_savesByOwner GUARDED_BY(m_mutex) = false;
  eFileFormat m_format GUARDED_BY(m_mutex) = eFileFormat(0);
  std::string m_resourceId GUARDED_BY(m_mutex);
  std::string m_saveDir GUARDED_BY(m_mutex);
  publiclib::Mutex m_mutex;
};
