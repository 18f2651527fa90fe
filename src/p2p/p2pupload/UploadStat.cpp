/*
 * Keeps one row per file in a SQLite table and reads, ranks, updates and deletes those rows. Init
 * opens the database, creates the table and publishes the state in impl; the operations pick up
 * that pointer, take its mutex and share one connection and one statement buffer. Format writes
 * the SQL into the buffer, then Prepare compiles it or sqlite3_exec runs it, which must happen
 * before the next Format overwrites the text. A prepared statement is finalized before its
 * operation returns, on failure too.
 */
#include "p2p/p2pupload/UploadStat.h"

#include <sqlite3.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

// SQLite gives a column integer affinity when its declared type contains INT, as INTERGER does. A
// table that already exists is left as it is, so a column added here would not reach older
// databases.
const char UploadStatImpl::_kTbStructure[] =
    "CREATE TABLE IF NOT EXISTS %s (fileID TEXT PRIMARY KEY,cacheID TEXT,createTime "
    "INTERGER,lastUploadTime INTERGER,uploadSum INTERGER,weight REAL)";
// The order is fixed: ReadItem reads these columns by index 0 to 5 and AddUploadRecord binds them
// as parameters 1 to 6.
const char UploadStatImpl::_kAllColumns[] =
    "fileID,cacheID,createTime,lastUploadTime,uploadSum,weight";
const char UploadStatImpl::_kAllVals[] = "?,?,?,?,?,?";
// Column names cannot be bound as parameters, so ListIDs formats these constants straight into
// ORDER BY.
const char UploadStatImpl::ColumnLastUploadTime[] = "lastUploadTime";
const char UploadStatImpl::ColumnWeight[] = "weight";
const char UploadStatImpl::ColumnCreateTime[] = "createTime";

UploadStatImpl* UploadStat::impl = nullptr;

namespace {

// Most entries reserved up front for an id list; longer lists grow.
const int kMaxReserve = 4096;

// File ids are stored as their decimal text (what an integer bound to the
// TEXT column becomes) and compared as text, so ids above INT64_MAX match too.
struct IdText {
  explicit IdText(uint64_t id) {
    snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(id));
  }
  // The largest uint64 has 20 digits, which leaves room for the terminator.
  char text[24];
};

uint64_t ColumnId(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  // Read as text because sqlite3_column_int64 is signed and cannot hold ids above INT64_MAX. A
  // NULL gives 0, an id AddUploadRecord refuses.
  return text != nullptr ? strtoull(reinterpret_cast<const char*>(text), nullptr, 10) : 0;
}

// Init and Deinit run while no other thread uses the table: no lock.
void Destroy(UploadStatImpl* s) NO_THREAD_SAFETY_ANALYSIS {
  if (s == nullptr) return;
  // A failed sqlite3_open_v2 usually still yields a handle, which has to be closed as well.
  if (s->db != nullptr) sqlite3_close_v2(s->db);
  delete s;
}

// Formats a statement into sqlBuf; false when it does not fit whole.
bool Format(UploadStatImpl* s, const char* format, ...) REQUIRES(s->mutex) {
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(s->sqlBuf, sizeof(s->sqlBuf), format, args);
  va_end(args);
  // vsnprintf returns the length the whole text needs, so a result of kSqlBufSize or more means
  // the statement was cut and must not run.
  return n > 0 && n < UploadStatImpl::kSqlBufSize;
}

sqlite3_stmt* Prepare(UploadStatImpl* s) REQUIRES(s->mutex) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(s->db, s->sqlBuf, -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  return stmt;
}

// Reads the row of fileID: 1 found, 0 none, -1 failure.
int ReadItem(UploadStatImpl* s, uint64_t fileID, UploadStatItem& item) REQUIRES(s->mutex) {
  // The quotes matter: SQLite would read a bare number above INT64_MAX as floating point and lose
  // digits.
  if (!Format(s, "SELECT %s FROM %s WHERE fileID='%llu' LIMIT 1", UploadStatImpl::_kAllColumns,
              s->tableName.c_str(), static_cast<unsigned long long>(fileID)))
    return -1;
  sqlite3_stmt* stmt = Prepare(s);
  if (stmt == nullptr) return -1;
  int found = -1;
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    item.fileID = ColumnId(stmt, 0);
    const unsigned char* text = sqlite3_column_text(stmt, 1);
    // Asked for after the text, so that it counts the bytes of the UTF-8 form just fetched.
    const int bytes = sqlite3_column_bytes(stmt, 1);
    // Copying the cacheID may throw; catching it here lets the statement still be finalized. The
    // item then already has its fileID set.
    try {
      if (text != nullptr && bytes > 0)
        item.cacheID.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(bytes));
      else
        item.cacheID.clear();
      item.createTime = static_cast<uint64_t>(sqlite3_column_int64(stmt, 2));
      item.lastUploadTime = static_cast<uint64_t>(sqlite3_column_int64(stmt, 3));
      item.uploadSum = static_cast<uint64_t>(sqlite3_column_int64(stmt, 4));
      item.weight = sqlite3_column_double(stmt, 5);
      found = 1;
    } catch (...) {
      found = -1;
    }
  } else if (rc == SQLITE_DONE) {
    found = 0;
  }
  sqlite3_finalize(stmt);
  return found;
}

// Weight after adding bytes to the stored row.
double NewWeight(const UploadStatItem& row, uint64_t bytes) {
  const uint64_t total = row.uploadSum + bytes;
  // Without this check the unsigned subtraction below could wrap to a huge number of days.
  if (row.lastUploadTime < row.createTime) return UploadStatImpl::kFirstDayWeight;
  // Days are counted from 1, using the stored last upload. Created at 1000 and last uploaded at
  // 173800 gives 259200 / 86400 = 3 days; a total of 1000 bytes then weighs 333, as the division
  // is integral. Up to 86399 seconds after creation it is still day 1, and the weight is the total
  // plus kFirstDayWeight.
  const uint64_t days = (row.lastUploadTime + 86400u - row.createTime) / 86400u;
  if (days <= 1) return static_cast<double>(total) + UploadStatImpl::kFirstDayWeight;
  return static_cast<double>(total / days);
}

bool ListIDs(UploadStatImpl* s, const char* column, bool desc, int offset, int count,
             std::vector<uint64_t>& ids) {
  ids.clear();
  // SQLite takes a negative LIMIT as no limit, so a negative count is refused rather than listing
  // the whole table.
  if (s == nullptr || count < 0) return false;
  publiclib::AutoLock lock(s->mutex);
  if (s->db == nullptr) return false;
  if (!Format(s, "SELECT fileID FROM %s ORDER BY %s %s LIMIT %d, %d", s->tableName.c_str(), column,
              desc ? "DESC" : "ASC", offset, count))
    return false;
  sqlite3_stmt* stmt = Prepare(s);
  if (stmt == nullptr) return false;
  bool ok = true;
  int rc;
  try {
    // The cap keeps a huge count from reserving memory for rows that may not exist.
    ids.reserve(static_cast<size_t>(count < kMaxReserve ? count : kMaxReserve));
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) ids.push_back(ColumnId(stmt, 0));
    ok = rc == SQLITE_DONE;
  } catch (...) {
    ok = false;
  }
  sqlite3_finalize(stmt);
  // After a failure partway, ids still holds the rows read so far. An offset past the end also
  // answers false.
  return ok && !ids.empty();
}

}  // namespace

// No other thread uses the table meanwhile (see the header): no lock.
bool UploadStat::Init(const char* dbPath) NO_THREAD_SAFETY_ANALYSIS {
  if (dbPath == nullptr || dbPath[0] == '\0') return false;
  Deinit();
  UploadStatImpl* s = new (std::nothrow) UploadStatImpl();
  if (s == nullptr) return false;
  bool ok = sqlite3_open_v2(dbPath, &s->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
                SQLITE_OK &&
            s->db != nullptr && Format(s, UploadStatImpl::_kTbStructure, s->tableName.c_str());
  if (ok) {
    char* err = nullptr;
    ok = sqlite3_exec(s->db, s->sqlBuf, nullptr, nullptr, &err) == SQLITE_OK;
    sqlite3_free(err);
  }
  if (ok) {
    try {
      // The copy may throw; the catch leads to Destroy, so the open database is not leaked.
      s->dbPath = dbPath;
    } catch (...) {
      ok = false;
    }
  }
  if (!ok) {
    Destroy(s);
    return false;
  }
  // Published last, so impl never points to a state whose table failed to open.
  impl = s;
  return true;
}

bool UploadStat::Deinit() {
  UploadStatImpl* s = impl;
  impl = nullptr;
  Destroy(s);
  return true;
}

bool UploadStat::AddUploadRecord(uint64_t fileID, const char* cacheID, uint64_t createTime,
                                 uint64_t lastUploadTime, uint64_t uploadSum, double weight) {
  UploadStatImpl* s = impl;
  if (s == nullptr || fileID == 0 || cacheID == nullptr || cacheID[0] == '\0') return false;
  publiclib::AutoLock lock(s->mutex);
  if (s->db == nullptr) return false;
  if (!Format(s, "INSERT INTO %s (%s) VALUES (%s)", s->tableName.c_str(),
              UploadStatImpl::_kAllColumns, UploadStatImpl::_kAllVals))
    return false;
  sqlite3_stmt* stmt = Prepare(s);
  if (stmt == nullptr) return false;
  const IdText id(fileID);
  // SQLITE_STATIC makes SQLite keep the pointers without copying, so id and cacheID must stay
  // valid until the statement is finalized.
  bool ok = sqlite3_bind_text(stmt, 1, id.text, -1, SQLITE_STATIC) == SQLITE_OK &&
            sqlite3_bind_text(stmt, 2, cacheID, -1, SQLITE_STATIC) == SQLITE_OK &&
            sqlite3_bind_int64(stmt, 3, static_cast<sqlite3_int64>(createTime)) == SQLITE_OK &&
            sqlite3_bind_int64(stmt, 4, static_cast<sqlite3_int64>(lastUploadTime)) == SQLITE_OK &&
            sqlite3_bind_int64(stmt, 5, static_cast<sqlite3_int64>(uploadSum)) == SQLITE_OK &&
            sqlite3_bind_double(stmt, 6, weight) == SQLITE_OK;
  // A fileID already present breaks the primary key, so the step does not return SQLITE_DONE.
  if (ok) ok = sqlite3_step(stmt) == SQLITE_DONE && sqlite3_changes(s->db) == 1;
  sqlite3_finalize(stmt);
  return ok;
}

bool UploadStat::AccumulateUpload(uint64_t fileID, uint64_t uploadTime, uint64_t bytes) {
  UploadStatImpl* s = impl;
  if (s == nullptr) return false;
  publiclib::AutoLock lock(s->mutex);
  if (s->db == nullptr) return false;
  UploadStatItem row;
  // The read and the update share one hold of the mutex, so no other thread's call can change the
  // row after its weight was computed. ReadItem also uses sqlBuf, so the UPDATE is formatted after
  // it.
  if (ReadItem(s, fileID, row) != 1) return false;
  const double weight = NewWeight(row, bytes);
  if (!Format(s,
              "UPDATE %s SET lastUploadTime=?,uploadSum=uploadSum+?,weight=? WHERE fileID='%llu'",
              s->tableName.c_str(), static_cast<unsigned long long>(fileID)))
    return false;
  sqlite3_stmt* stmt = Prepare(s);
  if (stmt == nullptr) return false;
  bool ok = sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(uploadTime)) == SQLITE_OK &&
            sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(bytes)) == SQLITE_OK &&
            sqlite3_bind_double(stmt, 3, weight) == SQLITE_OK;
  if (ok) ok = sqlite3_step(stmt) == SQLITE_DONE && sqlite3_changes(s->db) == 1;
  sqlite3_finalize(stmt);
  return ok;
}

int UploadStat::GetTotalRecordCount() {
  UploadStatImpl* s = impl;
  if (s == nullptr) return 0;
  publiclib::AutoLock lock(s->mutex);
  if (s->db == nullptr || !Format(s, "SELECT COUNT(fileID) FROM %s ", s->tableName.c_str()))
    return 0;
  sqlite3_stmt* stmt = Prepare(s);
  if (stmt == nullptr) return 0;
  // A 0 can mean an empty table as well as a failure.
  const int count = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : 0;
  sqlite3_finalize(stmt);
  return count;
}

bool UploadStat::DeleteRecord(uint64_t fileID) {
  UploadStatImpl* s = impl;
  if (s == nullptr) return false;
  publiclib::AutoLock lock(s->mutex);
  if (s->db == nullptr || !Format(s, "DELETE FROM %s WHERE fileID='%llu'", s->tableName.c_str(),
                                  static_cast<unsigned long long>(fileID)))
    return false;
  char* err = nullptr;
  const int rc = sqlite3_exec(s->db, s->sqlBuf, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) fprintf(stderr, "SQL ERROR %s\n", err != nullptr ? err : "");
  // The message is allocated by SQLite and must be released by it; null is allowed.
  sqlite3_free(err);
  return rc == SQLITE_OK;
}

bool UploadStat::GetUploadItemByFileID(uint64_t fileID, UploadStatItem& item) {
  UploadStatImpl* s = impl;
  if (s == nullptr) return false;
  publiclib::AutoLock lock(s->mutex);
  if (s->db == nullptr) return false;
  // A missing row and a failed read both give false; a missing row leaves item untouched.
  return ReadItem(s, fileID, item) == 1;
}

bool UploadStat::GetFileIDsByLastUploadTime(bool desc, int offset, int count,
                                            std::vector<uint64_t>& ids) {
  return ListIDs(impl, UploadStatImpl::ColumnLastUploadTime, desc, offset, count, ids);
}

bool UploadStat::GetFileIDsByWeight(bool desc, int offset, int count, std::vector<uint64_t>& ids) {
  return ListIDs(impl, UploadStatImpl::ColumnWeight, desc, offset, count, ids);
}

bool UploadStat::GetFileIDsByCreateTime(bool desc, int offset, int count,
                                        std::vector<uint64_t>& ids) {
  return ListIDs(impl, UploadStatImpl::ColumnCreateTime, desc, offset, count, ids);
}
