// The media cache index: one SQLite connection to the table CacheTable_1,
// one row per cache (see CCacheItem). Reference counted; the media cache
// system and every open cache file hold it.
//
// Any thread. Every operation takes the object's recursive mutex for its
// whole run (it also guards the connection and the statement buffer); callers
// may hold their own locks while calling in, the index never calls out.
// Results are MCSError codes: 30 before a successful Init, 25 for an empty
// id, 37 for a query without rows, 32 when a statement does not fit the
// 5120-character buffer. Failures are logged at level 4 as
// "<Operation>.<errName>...". Every value reaches SQLite as a bound
// parameter; no statement opens a transaction.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "media_cache_system/CCacheItem.h"
#include "publiclib/Mutex.h"
#include "publiclib/pi/utility/cIRefObjectImpl.h"

struct sqlite3;
struct sqlite3_stmt;

namespace NXMediaCacheSystem {

class CCacheDB : public publiclib::cIRefObjectImpl<publiclib::iRefObject> {
 public:
  static const char DefaultTableName[];  // "CacheTable"
  static const int kSqlBufSize = 5120;

  CCacheDB();
  ~CCacheDB() override;  // closes the connection under the mutex

  // Opens (creating) the database at dbPath, making its directory and
  // parents when missing (29 when that fails), and creates the table. 25 for
  // an empty path, 31 when SQLite cannot open it (no connection is kept).
  int Init(const std::string& dbPath);
  // Creates the table when missing; an existing one is left as it is.
  int InitTable();

  // Adds the item's row (34 when its id is present already; 35 when SQLite
  // reports other than one changed row).
  int Insert(const CCacheItem& item);
  // Rewrites the columns in mask of the item's row; 39 for an empty mask,
  // 35 when no row has the id.
  int Update(const CCacheItem& item, uint64_t mask);
  // Removes the row; a missing row is 0. 33 when the statement fails.
  int Delete(const std::string& cacheId);

  // Queries: out is emptied and receives one item per row, holding the
  // columns of mask (others as in a new item). 39 for an empty mask.
  //
  // FindByWhere and FindByOrder splice `where` / `order` into the statement
  // as SQL text. Only this module's own fixed fragments may reach them
  // (FindByCacheId, FindByTag, Find_OrderByCreateTime); never pass text from
  // outside. Values belong in `args`, bound in order to the clause's '?'.
  int FindByWhere(std::vector<CCacheItem>& out, const std::string& where, uint64_t mask,
                  const std::vector<std::string>& args = std::vector<std::string>());
  // Replaces every member of out with the row's when exactly one row matched.
  int FindByCacheId(CCacheItem& out, const std::string& cacheId, uint64_t mask);
  int FindByTag(std::vector<CCacheItem>& out, int tag, uint64_t mask);
  int FindAll(std::vector<CCacheItem>& out, uint64_t mask);
  // offset -1: no limit; else skips offset rows and returns up to count.
  int FindByOrder(std::vector<CCacheItem>& out, const std::string& order, int offset, int count,
                  uint64_t mask);
  int Find_OrderByCreateTime(std::vector<CCacheItem>& out, bool ascending, int offset, int count,
                             uint64_t mask);
  // Sum of fileSize over all rows (an empty table gives 0; a table without
  // a result row leaves total untouched).
  int GetAllCacheFilesize(int64_t& total);

  // Binds the map's values to parameters 1..n in ascending mask order (25
  // without statement or values, 38 for an unknown type, 36 when SQLite
  // refuses a value). The bound bytes must outlive the statement's step.
  int BindToStmt(sqlite3_stmt* stmt, const FieldMap& map);
  // Reads columns 0..n-1 into the map in ascending mask order; text and blob
  // values point into the statement until its next step. 25 as above.
  int GetFromStmt(sqlite3_stmt* stmt, FieldMap& map);

  // Test seam, process-wide: called after each Insert (mask FIELD_ALL) or
  // Update that changed its row, with the item and the fields written, under
  // the index's mutex; it must not call into the index. Null: none.
  typedef void (*ChangeObserver)(const CCacheItem& item, uint64_t mask);
  static void SetChangeObserver(ChangeObserver observer);

  const std::string& DbPath() const { return dbPath; }
  const std::string& TableName() const { return tableName; }

 private:
  struct ChangeTexts {  // log formats of one INSERT / UPDATE, each taking one %d
    const char* prepare;
    const char* bind;
    const char* step;
    const char* notEffect;
  };

  void CloseLocked();
  // Prepares the statement in sqlBuf; null (logged with failFormat and
  // SQLite's code when it is set) on failure.
  sqlite3_stmt* PrepareBuf(const char* failFormat);
  // The item's values of mask for an INSERT / UPDATE: 25 for an empty id,
  // 39 for no column, each logged with its text.
  int ChangedFields(const CCacheItem& item, uint64_t mask, const char* noIdText,
                    const char* noFieldText, FieldMap& map);
  // Prepares sqlBuf, binds map (and *key after it), steps once and expects
  // one changed row.
  int RunChange(const ChangeTexts& texts, const FieldMap& map, const std::string* key);
  // Empties out, builds "SELECT <columns of mask> FROM <table><clause>" in
  // sqlBuf, binds its parameters with `bind` and appends the rows to out.
  // `op` names the operation in log lines. The caller holds mMutex and has
  // checked mDb.
  int ReadRows(const char* op, uint64_t mask, const std::string& clause,
               const std::function<bool(sqlite3_stmt*)>& bind, std::vector<CCacheItem>& out);

  std::string dbPath;
  std::string tableName;
  publiclib::Mutex mMutex;
  sqlite3* mDb = nullptr;
  char sqlBuf[kSqlBufSize];
};

}  // namespace NXMediaCacheSystem
