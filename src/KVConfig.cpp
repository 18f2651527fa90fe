/*
 * Keeps text values under text keys in an SQLite table through one shared connection. Init builds
 * a KVConfigImpl, opens the database and creates the table; the data calls fetch the static impl
 * pointer, give up if it is null, then hold its mutex while they use the connection and the shared
 * statement buffer. Reads and deletes put the quoted key into the SQL text, while SetValue binds
 * key and value as parameters.
 */
#include "KVConfig.h"

#include <sqlite3.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "publiclib/Mutex.h"

struct KVConfigImpl {
  static const int kSqlBufSize = 5120;
  std::string dbPath;
  std::string tableName = "tb_kv_config_v1";
  publiclib::Mutex mutex;
  sqlite3* db GUARDED_BY(mutex) = nullptr;
  char sqlBuf[kSqlBufSize] GUARDED_BY(mutex);
};

KVConfigImpl* KVConfig::impl = nullptr;

namespace {

// Init and DeInit run while no other thread uses the store: no lock.
void Destroy(KVConfigImpl* state) NO_THREAD_SAFETY_ANALYSIS {
  if (state == nullptr) return;
  // A failed sqlite3_open_v2 usually still yields a handle, which has to be closed as well; Init
  // brings it here too.
  if (state->db != nullptr) sqlite3_close_v2(state->db);
  delete state;
}

// Builds "<format with table and quoted key>" into sqlBuf; false when the
// statement is empty or too long to be sure it was not cut.
bool BuildKeyStatement(KVConfigImpl* s, const char* format, const char* key) REQUIRES(s->mutex) {
  // %q doubles each single quote, so the key it's becomes it''s and stays inside its literal.
  sqlite3_snprintf(KVConfigImpl::kSqlBufSize, s->sqlBuf, format, s->tableName.c_str(), key);
  const size_t len = strlen(s->sqlBuf);
  // sqlite3_snprintf cuts silently and always ends with a NUL, so a full buffer is the only sign
  // of a cut: 5119 characters are refused, 5118 pass.
  return len > 0 && len < static_cast<size_t>(KVConfigImpl::kSqlBufSize - 1);
}

// Runs the SELECT of GetValue; 1 found, 0 not found, -1 failure.
int QueryValue(KVConfigImpl* s, const char* key, std::string& value) {
  publiclib::AutoLock lock(s->mutex);
  if (s->db == nullptr) return -1;
  if (!BuildKeyStatement(s, "SELECT c_value FROM %s WHERE c_key='%q' LIMIT 1", key)) return -1;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(s->db, s->sqlBuf, -1, &stmt, nullptr) != SQLITE_OK || stmt == nullptr)
    return -1;
  int result = -1;
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    // The text is fetched before its byte count, because the fetch may convert the value and
    // change its size. The pointer dies with the statement, so the copy is made before the
    // finalize.
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    const int bytes = sqlite3_column_bytes(stmt, 0);
    if (text != nullptr && bytes > 0)
      value.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(bytes));
    else
      value.clear();
    result = 1;
  } else if (rc == SQLITE_DONE) {
    result = 0;
  }
  sqlite3_finalize(stmt);
  return result;
}

}  // namespace

// No other thread uses the store meanwhile (see the header): no lock.
bool KVConfig::Init(const char* dbPath) NO_THREAD_SAFETY_ANALYSIS {
  // Checked before DeInit, so a refused path leaves an open store open; an open that fails later
  // has already closed it.
  if (dbPath == nullptr || dbPath[0] == '\0') return false;
  // A second Init must not leak the earlier connection.
  DeInit();
  KVConfigImpl* s = new (std::nothrow) KVConfigImpl();
  if (s == nullptr) return false;
  impl = s;
  if (sqlite3_open_v2(dbPath, &s->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
          SQLITE_OK &&
      s->db != nullptr) {
    const int n = snprintf(s->sqlBuf, sizeof(s->sqlBuf),
                           "CREATE TABLE IF NOT EXISTS %s (c_key TEXT PRIMARY KEY,c_value TEXT)",
                           s->tableName.c_str());
    if (n > 0 && n < KVConfigImpl::kSqlBufSize) {
      char* err = nullptr;
      const int rc = sqlite3_exec(s->db, s->sqlBuf, nullptr, nullptr, &err);
      sqlite3_free(err);
      if (rc == SQLITE_OK) {
        s->dbPath = dbPath;
        return true;
      }
    }
  }
  impl = nullptr;
  Destroy(s);
  return false;
}

bool KVConfig::DeInit() {
  KVConfigImpl* s = impl;
  impl = nullptr;
  Destroy(s);
  return true;
}

bool KVConfig::HasKey(const char* key) {
  KVConfigImpl* s = impl;
  if (s == nullptr || key == nullptr || key[0] == '\0') return false;
  publiclib::AutoLock lock(s->mutex);
  if (s->db == nullptr) return false;
  if (!BuildKeyStatement(s, "SELECT COUNT(c_key) AS t_cnt FROM %s WHERE c_key='%q'", key))
    return false;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(s->db, s->sqlBuf, -1, &stmt, nullptr) != SQLITE_OK || stmt == nullptr)
    return false;
  int count = 0;
  bool ok = true;
  const int rc = sqlite3_step(stmt);
  // COUNT gives one row even for a missing key, with 0 in it; since c_key is the primary key, the
  // count is 0 or 1.
  if (rc == SQLITE_ROW)
    count = sqlite3_column_int(stmt, 0);
  else if (rc != SQLITE_DONE)
    ok = false;
  sqlite3_finalize(stmt);
  return ok && count > 0;
}

bool KVConfig::DeleteKey(const char* key) {
  KVConfigImpl* s = impl;
  if (s == nullptr || key == nullptr || key[0] == '\0') return false;
  publiclib::AutoLock lock(s->mutex);
  if (s->db == nullptr) return false;
  if (!BuildKeyStatement(s, "DELETE FROM %s WHERE c_key='%q'", key)) return false;
  char* err = nullptr;
  const int rc = sqlite3_exec(s->db, s->sqlBuf, nullptr, nullptr, &err);
  sqlite3_free(err);
  return rc == SQLITE_OK;
}

bool KVConfig::SetValue(const char* key, const char* value) {
  KVConfigImpl* s = impl;
  if (s == nullptr || key == nullptr || value == nullptr || key[0] == '\0') return false;
  publiclib::AutoLock lock(s->mutex);
  if (s->db == nullptr) return false;
  const int n = snprintf(s->sqlBuf, sizeof(s->sqlBuf), "REPLACE INTO %s (%s) VALUES (%s)",
                         s->tableName.c_str(), "c_key,c_value", "?,?");
  if (n <= 0 || n >= KVConfigImpl::kSqlBufSize) return false;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(s->db, s->sqlBuf, -1, &stmt, nullptr) != SQLITE_OK || stmt == nullptr)
    return false;
  // Parameter numbers start at 1. SQLITE_STATIC makes SQLite use the caller's memory without a
  // copy, which holds because the statement is finalized before this method returns.
  bool ok =
      sqlite3_bind_text(stmt, 1, key, static_cast<int>(strlen(key)), SQLITE_STATIC) == SQLITE_OK &&
      sqlite3_bind_text(stmt, 2, value, static_cast<int>(strlen(value)), SQLITE_STATIC) ==
          SQLITE_OK;
  // SQLite leaves the row that REPLACE removes out of the count, so both an insert and an
  // overwrite report 1. The lock keeps another statement from changing the count first.
  if (ok) ok = sqlite3_step(stmt) == SQLITE_DONE && sqlite3_changes(s->db) == 1;
  sqlite3_finalize(stmt);
  return ok;
}

bool KVConfig::GetValue(const char* key, std::string& value) {
  KVConfigImpl* s = impl;
  if (s == nullptr || key == nullptr || key[0] == '\0') return false;
  return QueryValue(s, key, value) == 1;
}

std::string KVConfig::GetValue(const char* key, const char* defaultValue) {
  KVConfigImpl* s = impl;
  if (s == nullptr) return std::string();
  const std::string fallback = defaultValue != nullptr ? defaultValue : "";
  if (key == nullptr || key[0] == '\0') return fallback;
  std::string value;
  // A failed statement (-1) and a missing key (0) both end in the fallback.
  return QueryValue(s, key, value) == 1 ? value : fallback;
}
