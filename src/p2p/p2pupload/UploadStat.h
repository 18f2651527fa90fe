// Per-file upload statistics in one SQLite table ("tb_upload_stat_v1"):
// creation time, last upload time, bytes uploaded and a weight that ranks
// files by upload value, with id lists ordered by those columns.
//
// UploadStat is a set of static operations over one process-wide
// UploadStatImpl. Init and Deinit take no lock and must not run while
// another thread uses the table; every other operation may come from any
// thread and holds the implementation's recursive mutex for its whole run.
// Every operation answers false (0) while the table is not open, and on any
// SQLite failure; values are bound, only integer ids are formatted into the
// statements. File ids are kept as their decimal text, so the whole uint64
// range works.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "publiclib/Mutex.h"

struct sqlite3;

struct UploadStatItem {
  uint64_t fileID = 0;
  std::string cacheID;
  uint64_t createTime = 0;
  uint64_t lastUploadTime = 0;
  uint64_t uploadSum = 0;
  double weight = 0;
};

struct UploadStatImpl {
  static const int kSqlBufSize = 5120;
  static const char _kTbStructure[];
  static const char _kAllColumns[];
  static const char _kAllVals[];
  static const char ColumnLastUploadTime[];
  static const char ColumnWeight[];
  static const char ColumnCreateTime[];
  // Weight of a file uploaded only on its first day (50 MiB).
  static constexpr double kFirstDayWeight = 52428800.0;

  std::string dbPath;
  std::string tableName = "tb_upload_stat_v1";
  publiclib::Mutex mutex;
  sqlite3* db GUARDED_BY(mutex) = nullptr;
  char sqlBuf[kSqlBufSize] GUARDED_BY(mutex);
};

class UploadStat {
 public:
  // Opens (creating when missing) the database and the table; a table open
  // before is closed first. False for a null or empty path or any failure
  // (nothing stays open then).
  static bool Init(const char* dbPath);
  // Closes the table; true, also when nothing was open.
  static bool Deinit();

  // Inserts one row. False for fileID 0, a null or empty cacheID, or a
  // fileID already present (the row stays unchanged).
  static bool AddUploadRecord(uint64_t fileID, const char* cacheID, uint64_t createTime,
                              uint64_t lastUploadTime, uint64_t uploadSum, double weight);
  // Adds bytes to a row, sets its last upload time and its new weight: 50
  // MiB while the stored last upload lies on the first day (or before the
  // creation), else the average bytes per day. False without the row.
  static bool AccumulateUpload(uint64_t fileID, uint64_t uploadTime, uint64_t bytes);
  // Rows in the table; 0 on failure.
  static int GetTotalRecordCount();
  // True when the statement ran, also when no row matched.
  static bool DeleteRecord(uint64_t fileID);
  static bool GetUploadItemByFileID(uint64_t fileID, UploadStatItem& item);
  // Clear ids and list count file ids from offset, ordered by the column
  // (descending when desc). True when at least one id was read and the rows
  // ran to their end; false for a negative count.
  static bool GetFileIDsByLastUploadTime(bool desc, int offset, int count,
                                         std::vector<uint64_t>& ids);
  static bool GetFileIDsByWeight(bool desc, int offset, int count, std::vector<uint64_t>& ids);
  static bool GetFileIDsByCreateTime(bool desc, int offset, int count, std::vector<uint64_t>& ids);

 private:
  static UploadStatImpl* impl;
};
