/*
 * Stores cache items as rows of one SQLite table and reads them back by field mask. A mask becomes
 * a FieldMap, whose iteration order fixes the column list, the parameter numbers and the result
 * columns alike. Changes go through ChangedFields, FormatInto, RunChange and then the observer;
 * searches end in ReadRows, which turns each row into an item. The methods share one connection
 * and one SQL buffer under mMutex, so a statement is formatted and prepared within a single locked
 * call. Init must succeed first; without a connection the operations return errDbNotInit.
 */
#include "media_cache_system/CCacheDB.h"

#include <limits.h>
#include <sqlite3.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "log/LogService.h"
#include "media_cache_system/MCSError.h"
#include "publiclib/pi/file/piPath.h"

namespace NXMediaCacheSystem {

const char CCacheDB::DefaultTableName[] = "CacheTable";

namespace {

// printf into buf of kSqlBufSize characters; false when it does not fit.
bool FormatInto(char* buf, const char* format, ...) __attribute__((format(printf, 2, 3)));
// buf must hold kSqlBufSize bytes. vsnprintf returns the length the full text needs without its
// terminator, so a result equal to kSqlBufSize already means the text was cut. Callers give up
// then, since a truncated statement could still parse and mean something else.
bool FormatInto(char* buf, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(buf, CCacheDB::kSqlBufSize, format, ap);
  va_end(ap);
  return n >= 0 && n < CCacheDB::kSqlBufSize;
}

const char* Col(uint64_t flag) { return FieldMetaMap().at(flag).name; }

// "a,b,c" of the map's columns and "?,?,?" of as many parameters.
void ColumnLists(const FieldMap& map, std::string* names, std::string* marks) {
  // Names and marks come from one pass, so they match in number and order: two entries give "a,b"
  // and "?,?". BindToStmt and GetFromStmt walk the same map in the same order, which is what ties
  // a value to its column.
  for (const auto& entry : map) {
    if (!names->empty()) names->push_back(',');
    names->append(Col(entry.first));
    if (marks != nullptr) {
      if (!marks->empty()) marks->push_back(',');
      marks->push_back('?');
    }
  }
}

// The texts are copied by SQLite, so temporaries may be passed.
bool BindTexts(sqlite3_stmt* stmt, int first, const std::vector<std::string>& args) {
  // SQLite numbers parameters from 1, so args[0] goes to parameter first and args[i] to first + i.
  // Sizes are checked because the length is passed as an int.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].size() > INT_MAX) return false;
    if (sqlite3_bind_text(stmt, first + static_cast<int>(i), args[i].data(),
                          static_cast<int>(args[i].size()), SQLITE_TRANSIENT) != SQLITE_OK)
      return false;
  }
  return true;
}

// The columns of mask, typed as in a new item, and their name list; false
// when mask selects none.
bool SelectColumns(uint64_t mask, FieldMap& cols, std::string& names) {
  // The temporary item supplies just the set of fields. Its values are not used: GetFromStmt
  // overwrites type, length and value of each entry before a row is dumped from the map.
  CCacheItem().BindToFieldVal(cols, mask);
  ColumnLists(cols, &names, nullptr);
  return !cols.empty();
}

std::atomic<CCacheDB::ChangeObserver> g_changeObserver{nullptr};

// The pointer is loaded once, so an observer removed by another thread between the test and the
// call cannot lead to a null call. Insert and Update call this with mMutex held, so the observer
// runs on the changing thread and holds up other users of the database until it returns.
void Changed(const CCacheItem& item, uint64_t mask) {
  if (CCacheDB::ChangeObserver observer = g_changeObserver.load()) observer(item, mask);
}

}  // namespace

void CCacheDB::SetChangeObserver(ChangeObserver observer) { g_changeObserver.store(observer); }

// The table name comes out as "CacheTable_1". It is part of the stored format: with another
// suffix, rows of an existing database would no longer be found.
CCacheDB::CCacheDB() {
  char name[64];
  snprintf(name, sizeof(name), "%s_%d", DefaultTableName, 1);
  tableName = name;
  sqlBuf[0] = '\0';
}

CCacheDB::~CCacheDB() {
  publiclib::AutoLock lock(mMutex);
  CloseLocked();
}

// The caller holds mMutex. sqlite3_close_v2 accepts a connection that still has open statements
// and frees it after the last one is finalized. Clearing mDb makes later operations answer
// errDbNotInit.
void CCacheDB::CloseLocked() {
  if (mDb != nullptr) sqlite3_close_v2(mDb);
  mDb = nullptr;
}

// May be called again to switch databases. An empty path leaves the current connection as it was,
// but from CloseLocked on the old one is gone, so a failed directory creation or open leaves the
// object without a database.
int CCacheDB::Init(const std::string& path) {
  publiclib::AutoLock lock(mMutex);
  if (path.empty()) {
    LOG_AT(LOG_ERROR, "Init.errParamInvalid");
    return errParamInvalid;
  }
  CloseLocked();
  // "/data/v/cache.db" needs the directory "/data/v". A bare file name, or a file directly under
  // the root such as "/cache.db", has no directory to create.
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = path.substr(0, slash);
    if (!publiclib::piDirectoryExists(dir.c_str()) &&
        !publiclib::piCreateDirectory(dir.c_str(), publiclib::PI_DIR_CREATE_PARENTS)) {
      LOG_AT(LOG_ERROR, "Init.errCreateDirFailed");
      return errCreateDirFailed;
    }
  }
  dbPath = path;
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may hand back a handle even on failure; it must not be used.
    if (db != nullptr) sqlite3_close_v2(db);
    LOG_AT(LOG_ERROR, "Init.errSqliteOpenErr.ret: %d.", rc);
    return errSqliteOpenErr;
  }
  mDb = db;
  // InitTable works on mDb, so it is set first. The nested call locks mMutex again on the same
  // thread, as the Find methods do too, so the mutex has to be recursive.
  return InitTable();
}

int CCacheDB::InitTable() {
  publiclib::AutoLock lock(mMutex);
  if (mDb == nullptr) return errDbNotInit;
  // SQLite gives integer affinity to a declared type containing "INT", so those columns hold and
  // compare numbers. An existing table is left as it is: editing this text does not add columns to
  // databases already on disk.
  if (!FormatInto(sqlBuf,
                  "CREATE TABLE IF NOT EXISTS %s (%s TEXT PRIMARY KEY,%s INTERGER,%s INTERGER,%s "
                  "TEXT NOT NULL,%s INTERGER,%s INTERGER,%s INTERGER,%s BLOB,%s BLOB,%s TEXT,%s "
                  "TEXT,%s INTERGER)",
                  tableName.c_str(), Col(FIELD_CACHE_ID), Col(FIELD_TAG), Col(FIELD_FILE_TYPE),
                  Col(FIELD_TARGET_PATH), Col(FIELD_FILE_SIZE), Col(FIELD_BLOCK_COUNT),
                  Col(FIELD_BLOCK_SIZE), Col(FIELD_TPT_DATA), Col(FIELD_BLK_BITSET),
                  Col(FIELD_SEG_INFO), Col(FIELD_EXT_XML_INFO), Col(FIELD_CREATE_TIME))) {
    LOG_AT(LOG_ERROR, "InitTable.errSqlBufOverflow");
    return errSqlBufOverflow;
  }
  char* errMsg = nullptr;
  if (sqlite3_exec(mDb, sqlBuf, nullptr, nullptr, &errMsg) != SQLITE_OK) {
    LOG_AT(LOG_ERROR, "InitTable.errSqlExcuteError.errMsg: %s.\n%s",
           errMsg != nullptr ? errMsg : "", sqlBuf);
    sqlite3_free(errMsg);
    return errSqlExcuteError;
  }
  sqlite3_free(errMsg);
  return errOK;
}

// Compiles the text now in sqlBuf, so mMutex must stay held from formatting to here. The caller
// owns the returned statement and must finalize it. failFormat has to take exactly one int, the
// SQLite code; null leaves the logging to the caller. A null statement with SQLITE_OK, which
// SQLite gives for blank text, also counts as failure.
sqlite3_stmt* CCacheDB::PrepareBuf(const char* failFormat) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(mDb, sqlBuf, static_cast<int>(strlen(sqlBuf)), &stmt, nullptr);
  if (rc == SQLITE_OK && stmt != nullptr) return stmt;
  if (failFormat != nullptr) LOG_AT(LOG_ERROR, failFormat, rc);
  sqlite3_finalize(stmt);
  return nullptr;
}

// Runs the INSERT or UPDATE in sqlBuf. The map fills parameters 1 to n and key, when given, n + 1:
// with three fields set, the WHERE value is parameter 4. BindToStmt does not copy texts and blobs,
// so the memory the map points to must stay unchanged until the statement is finalized.
int CCacheDB::RunChange(const ChangeTexts& texts, const FieldMap& map, const std::string* key) {
  sqlite3_stmt* stmt = PrepareBuf(texts.prepare);
  if (stmt == nullptr) return errSqlPrepareErr;
  int bind = BindToStmt(stmt, map);
  if (bind == errOK && key != nullptr && !BindTexts(stmt, static_cast<int>(map.size()) + 1, {*key}))
    bind = errSqlBindDataError;
  if (bind != errOK) {
    LOG_AT(LOG_ERROR, texts.bind, bind);
    sqlite3_finalize(stmt);
    return bind;
  }
  const int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) {
    LOG_AT(LOG_ERROR, texts.step, rc);
    sqlite3_finalize(stmt);
    return errSqlStepError;
  }
  // Read while the lock is still held, because the count belongs to the connection and another
  // change would replace it. An UPDATE whose id matches no row completes normally with 0 changes,
  // and this check turns that into errSqlNotEffect.
  const int changes = sqlite3_changes(mDb);
  sqlite3_finalize(stmt);
  if (changes != 1) {
    LOG_AT(LOG_ERROR, texts.notEffect, changes);
    return errSqlNotEffect;
  }
  return errOK;
}

int CCacheDB::ChangedFields(const CCacheItem& item, uint64_t mask, const char* noIdText,
                            const char* noFieldText, FieldMap& map) {
  if (item.cacheId.empty()) {
    LOG_AT(LOG_ERROR, "%s", noIdText);
    return errParamInvalid;
  }
  item.BindToFieldVal(map, mask);
  if (map.empty()) {
    LOG_AT(LOG_ERROR, "%s", noFieldText);
    return errFeildIsEmpty;
  }
  return errOK;
}

// Adds a new row and does not replace one: the cache id is the primary key, so a duplicate id
// fails in sqlite3_step and returns errSqlStepError with the stored row unchanged. The observer
// hears of successful inserts alone.
int CCacheDB::Insert(const CCacheItem& item) {
  publiclib::AutoLock lock(mMutex);
  if (mDb == nullptr) return errDbNotInit;
  FieldMap map;
  const int fields = ChangedFields(item, FIELD_ALL, "Insert.errParamInvalid.cacheid is empty",
                                   "Insert.errFeildIsEmpty", map);
  if (fields != errOK) return fields;
  std::string names, marks;
  ColumnLists(map, &names, &marks);
  if (!FormatInto(sqlBuf, "INSERT INTO %s (%s) VALUES (%s)", tableName.c_str(), names.c_str(),
                  marks.c_str())) {
    LOG_AT(LOG_ERROR, "Insert.errSqlBufOverflow.");
    return errSqlBufOverflow;
  }
  static const ChangeTexts kTexts = {
      "Insert.errSqlPrepareErr. ret: %d.", "Insert.BindToStmt.Error: %d.",
      "Insert.errSqlStepError.ret: %d.", "Insert.errSqlNotEffect.ret: %d."};
  const int r = RunChange(kTexts, map, nullptr);
  if (r == errOK) Changed(item, FIELD_ALL);
  return r;
}

int CCacheDB::Update(const CCacheItem& item, uint64_t mask) {
  publiclib::AutoLock lock(mMutex);
  if (mDb == nullptr) return errDbNotInit;
  FieldMap map;
  const int fields = ChangedFields(item, mask, "Update.errParamInvalid item",
                                   "Update.errFeildIsEmpty fieldFlag", map);
  if (fields != errOK) return fields;
  // Two fields give "a=?,b=?". The id's mark follows in the WHERE clause, which is why RunChange
  // binds the key after the map's values.
  std::string sets;
  for (const auto& entry : map) {
    if (!sets.empty()) sets.push_back(',');
    sets.append(Col(entry.first));
    sets.append("=?");
  }
  if (!FormatInto(sqlBuf, "UPDATE %s SET %s WHERE %s=?", tableName.c_str(), sets.c_str(),
                  Col(FIELD_CACHE_ID))) {
    LOG_AT(LOG_ERROR, "Update.errSqlBufOverflow");
    return errSqlBufOverflow;
  }
  static const ChangeTexts kTexts = {"Update.errSqlPrepareErr. res:%d.", "BindToStmt err.%d.",
                                     "Update.errSqlStepError.res: %d.",
                                     "Update.errSqlNotEffect.res:%d."};
  const int r = RunChange(kTexts, map, &item.cacheId);
  if (r == errOK) Changed(item, mask);
  return r;
}

// Deleting an id that has no row is a success, unlike in Update, because the number of changed
// rows is not checked. The change observer is not called.
int CCacheDB::Delete(const std::string& cacheId) {
  publiclib::AutoLock lock(mMutex);
  if (mDb == nullptr) return errDbNotInit;
  if (!FormatInto(sqlBuf, "DELETE FROM %s WHERE %s=?", tableName.c_str(), Col(FIELD_CACHE_ID))) {
    LOG_AT(LOG_ERROR, "Delete.errSqlBufOverflow");
    return errSqlBufOverflow;
  }
  sqlite3_stmt* stmt = PrepareBuf(nullptr);
  // The chain stops at the first failing step, so preparing, binding and stepping share one error
  // path. sqlite3_finalize accepts the null statement left by a failed prepare.
  const bool done =
      stmt != nullptr && BindTexts(stmt, 1, {cacheId}) && sqlite3_step(stmt) == SQLITE_DONE;
  sqlite3_finalize(stmt);
  if (!done) {
    LOG_AT(LOG_ERROR, "Delete.errSqlExcuteError.");
    const char* msg = sqlite3_errmsg(mDb);
    if (msg != nullptr && msg[0] != '\0') LOG_AT(LOG_ERROR, "errMsg: %s.", msg);
    return errSqlExcuteError;
  }
  return errOK;
}

// The caller must hold mMutex and have checked mDb. clause becomes part of the SQL text, while its
// values go in through bind. out is emptied before anything can fail; after an error in the middle
// of the result it keeps the rows read so far. No matching row is reported as errRecordNotFound,
// not as an empty success.
int CCacheDB::ReadRows(const char* op, uint64_t mask, const std::string& clause,
                       const std::function<bool(sqlite3_stmt*)>& bind,
                       std::vector<CCacheItem>& out) {
  out.clear();
  FieldMap cols;
  std::string names;
  if (!SelectColumns(mask, cols, names)) {
    LOG_AT(LOG_ERROR, "%s.errFeildIsEmpty", op);
    return errFeildIsEmpty;
  }
  if (!FormatInto(sqlBuf, "SELECT %s FROM %s%s", names.c_str(), tableName.c_str(),
                  clause.c_str())) {
    LOG_AT(LOG_ERROR, "%s.errSqlBufOverflow", op);
    return errSqlBufOverflow;
  }
  const std::string prepareText = std::string(op) + ".errSqlPrepareErr.ret: %d.";
  sqlite3_stmt* stmt = PrepareBuf(prepareText.c_str());
  if (stmt == nullptr) return errSqlPrepareErr;
  int result = errOK;
  if (!bind(stmt)) {
    LOG_AT(LOG_ERROR, "%s.errSqlBindDataError", op);
    result = errSqlBindDataError;
  }
  while (result == errOK) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      // Text and blob pointers placed in cols belong to SQLite and last only until the next step
      // or the finalize, so the row is dumped into its item at once. The map is then reused for
      // the next row.
      result = GetFromStmt(stmt, cols);
      if (result != errOK) {
        LOG_AT(LOG_ERROR, "%s.GetFromStmt.err: %d", op, result);
        break;
      }
      out.emplace_back();
      out.back().DumpFieldVal(cols);
    } else if (rc == SQLITE_DONE) {
      result = out.empty() ? errRecordNotFound : errOK;
      break;
    } else {
      LOG_AT(LOG_ERROR, "%s.errSqlStepError. ret: %d.", op, rc);
      result = errSqlStepError;
    }
  }
  sqlite3_finalize(stmt);
  return result;
}

// where is a condition without the WHERE keyword, and args fill its question marks from left to
// right. An empty where selects all rows.
int CCacheDB::FindByWhere(std::vector<CCacheItem>& out, const std::string& where, uint64_t mask,
                          const std::vector<std::string>& args) {
  publiclib::AutoLock lock(mMutex);
  if (mDb == nullptr) return errDbNotInit;
  return ReadRows(
      "FindByWhere", mask, where.empty() ? std::string() : " WHERE " + where,
      [&args](sqlite3_stmt* stmt) { return BindTexts(stmt, 1, args); }, out);
}

int CCacheDB::FindByCacheId(CCacheItem& out, const std::string& cacheId, uint64_t mask) {
  if (cacheId.empty()) return errParamInvalid;
  publiclib::AutoLock lock(mMutex);
  if (mDb == nullptr) return errDbNotInit;
  char where[kSqlBufSize];
  if (!FormatInto(where, " %s=?", Col(FIELD_CACHE_ID))) {
    LOG_AT(LOG_ERROR, "FindByCacheId.errSqlBufOverflow");
    return errSqlBufOverflow;
  }
  std::vector<CCacheItem> rows;
  const int result = FindByWhere(rows, where, mask, {cacheId});
  // The primary key allows at most one match. When none is found, out keeps its previous contents.
  if (rows.size() == 1) out = rows[0];
  return result;
}

int CCacheDB::FindByTag(std::vector<CCacheItem>& out, int tag, uint64_t mask) {
  publiclib::AutoLock lock(mMutex);
  if (mDb == nullptr) return errDbNotInit;
  char where[kSqlBufSize];
  if (!FormatInto(where, " %s=?", Col(FIELD_TAG))) {
    LOG_AT(LOG_ERROR, "FindByTag.errSqlBufOverflow");
    return errSqlBufOverflow;
  }
  // Bound as text; the column's integer affinity compares it as a number.
  return FindByWhere(out, where, mask, {std::to_string(tag)});
}

int CCacheDB::FindAll(std::vector<CCacheItem>& out, uint64_t mask) {
  return FindByWhere(out, std::string(), mask);
}

// An offset of -1 means no limit, and count is then ignored. Otherwise offset 20 with count 10
// skips 20 rows and returns up to 10; a page beyond the last row gives errRecordNotFound. order
// goes into the SQL text because column names and directions cannot be bound as parameters.
int CCacheDB::FindByOrder(std::vector<CCacheItem>& out, const std::string& order, int offset,
                          int count, uint64_t mask) {
  publiclib::AutoLock lock(mMutex);
  if (mDb == nullptr) return errDbNotInit;
  std::string clause;
  if (!order.empty()) clause = " ORDER BY " + order;
  if (offset != -1) clause += " LIMIT ?,?";
  return ReadRows(
      "FindByOrder", mask, clause,
      [offset, count](sqlite3_stmt* stmt) {
        // Without the LIMIT clause the statement has no parameters, and binding one would fail
        // with SQLITE_RANGE.
        return offset == -1 || (sqlite3_bind_int(stmt, 1, offset) == SQLITE_OK &&
                                sqlite3_bind_int(stmt, 2, count) == SQLITE_OK);
      },
      out);
}

int CCacheDB::Find_OrderByCreateTime(std::vector<CCacheItem>& out, bool ascending, int offset,
                                     int count, uint64_t mask) {
  publiclib::AutoLock lock(mMutex);
  if (mDb == nullptr) return errDbNotInit;
  char order[kSqlBufSize];
  if (!FormatInto(order, "%s %s", Col(FIELD_CREATE_TIME), ascending ? "ASC" : "DESC")) {
    LOG_AT(LOG_ERROR, "Find_OrderByCreateTime.errSqlBufOverflow");
    return errSqlBufOverflow;
  }
  return FindByOrder(out, order, offset, count, mask);
}

int CCacheDB::GetAllCacheFilesize(int64_t& total) {
  publiclib::AutoLock lock(mMutex);
  if (mDb == nullptr) return errDbNotInit;
  if (!FormatInto(sqlBuf, "SELECT SUM(%s) AS t_all_filesize FROM %s", Col(FIELD_FILE_SIZE),
                  tableName.c_str())) {
    LOG_AT(LOG_ERROR, "GetAllCacheFilesize.errSqlBufOverflow");
    return errSqlBufOverflow;
  }
  sqlite3_stmt* stmt = PrepareBuf("GetAllCacheFilesize.errSqlPrepareErr.ret: %d.");
  if (stmt == nullptr) return errSqlPrepareErr;
  const int rc = sqlite3_step(stmt);
  int result = errOK;
  // SUM over an empty table still yields one row, holding NULL, which sqlite3_column_int64 reads
  // as 0; an empty cache therefore gives total 0 and errOK. When an error is returned, total is
  // unchanged.
  if (rc == SQLITE_ROW) {
    total = sqlite3_column_int64(stmt, 0);
  } else if (rc != SQLITE_DONE) {
    LOG_AT(LOG_ERROR, "GetAllCacheFilesize.errSqlStepErr.ret: %d.", rc);
    result = errSqlStepError;
  }
  sqlite3_finalize(stmt);
  return result;
}

// Binds from parameter 1 in map order. The type comes from the field table, not from the value's
// own type, and a flag missing there becomes -1 and ends in errUnknowFDType. The statement stays
// the caller's to finalize, on failure too.
int CCacheDB::BindToStmt(sqlite3_stmt* stmt, const FieldMap& map) {
  publiclib::AutoLock lock(mMutex);
  if (stmt == nullptr || map.empty()) {
    LOG_AT(LOG_ERROR, "BindToStmt.errParamInvalid");
    return errParamInvalid;
  }
  const auto& meta = FieldMetaMap();
  int k = 1;
  for (const auto& entry : map) {
    const auto info = meta.find(entry.first);
    const int type = info == meta.end() ? -1 : info->second.type;
    const FieldVal& v = entry.second;
    int res = SQLITE_OK;
    switch (type) {
      case FD_INT32:
        res = sqlite3_bind_int(stmt, k, v.value.i32);
        break;
      case FD_INT64:
        res = sqlite3_bind_int64(stmt, k, v.value.i64);
        break;
      case FD_TEXT:
        // A negative length would make SQLite read up to a terminator, and one above INT_MAX would
        // change in the cast. SQLITE_TOOBIG sends both to the common error exit below.
        res = v.len < 0 || v.len > INT_MAX
                  ? SQLITE_TOOBIG
                  : sqlite3_bind_text(stmt, k, static_cast<const char*>(v.value.ptr),
                                      static_cast<int>(v.len), SQLITE_STATIC);
        break;
      case FD_BLOB:
        res = v.len < 0 || v.len > INT_MAX
                  ? SQLITE_TOOBIG
                  : sqlite3_bind_blob(stmt, k, v.value.ptr, static_cast<int>(v.len), SQLITE_STATIC);
        break;
      case FD_DOUBLE:
        res = sqlite3_bind_double(stmt, k, v.value.dbl);
        break;
      default:
        LOG_AT(LOG_ERROR, "BindToStmt.errUnknowFDType. type: %d.", type);
        return errUnknowFDType;
    }
    if (res != SQLITE_OK) {
      LOG_AT(LOG_ERROR, "BindToStmt.errSqlBindDataError. type: %d.res: %d.", type, res);
      return errSqlBindDataError;
    }
    ++k;
  }
  return errOK;
}

// Reads the current row, so the last sqlite3_step must have returned SQLITE_ROW. Result columns
// count from 0, while parameters in BindToStmt count from 1. A NULL number reads as 0.
int CCacheDB::GetFromStmt(sqlite3_stmt* stmt, FieldMap& map) {
  publiclib::AutoLock lock(mMutex);
  if (stmt == nullptr || map.empty()) {
    LOG_AT(LOG_ERROR, "GetFromStmt.errParamInvalid");
    return errParamInvalid;
  }
  const auto& meta = FieldMetaMap();
  int k = 0;
  for (auto& entry : map) {
    const auto info = meta.find(entry.first);
    const int type = info == meta.end() ? -1 : info->second.type;
    FieldVal& v = entry.second;
    v.type = type;
    v.len = 0;
    switch (type) {
      case FD_INT32:
        v.value.i32 = sqlite3_column_int(stmt, k);
        break;
      case FD_INT64:
        v.value.i64 = sqlite3_column_int64(stmt, k);
        break;
      case FD_DOUBLE:
        v.value.dbl = sqlite3_column_double(stmt, k);
        break;
      case FD_TEXT:
      case FD_BLOB: {
        // Fetch the bytes before their count, as SQLite recommends.
        const void* p = type == FD_TEXT ? static_cast<const void*>(sqlite3_column_text(stmt, k))
                                        : sqlite3_column_blob(stmt, k);
        v.len = sqlite3_column_bytes(stmt, k);
        // SQLite returns a non-null pointer for an empty text but null for an empty blob. Both end
        // up as a null pointer with length 0, the same as a NULL column.
        v.value.ptr = v.len != 0 ? p : nullptr;
        if (v.value.ptr == nullptr) v.len = 0;
        break;
      }
      default:
        LOG_AT(LOG_ERROR, "GetFromStmt.errUnknowFDType. type: %d.", type);
        return errUnknowFDType;
    }
    ++k;
  }
  return errOK;
}

}  // namespace NXMediaCacheSystem
