// Process-wide store of text values under text keys in one SQLite table
// ("tb_kv_config_v1": c_key TEXT PRIMARY KEY, c_value TEXT).
//
// Init and DeInit take no lock and must not run while another thread uses
// the store. Every other call may come from any thread and holds the store's
// recursive mutex, which guards the connection and the statement buffer.
// Nothing logs: a closed store, a null or empty key or a failed statement
// gives false (the defaulted GetValue: the default, or "" while closed).
#pragma once

#include <string>

struct KVConfigImpl;

class KVConfig {
 public:
  // Opens or creates the store; an open store is closed first. False for a
  // null or empty path or when the database or table cannot be opened.
  static bool Init(const char* dbPath);
  // Closes the store; always true.
  static bool DeInit();
  static bool HasKey(const char* key);
  // True when the statement ran, whether or not the key was there.
  static bool DeleteKey(const char* key);
  // Inserts or replaces; the value may be empty but not null.
  static bool SetValue(const char* key, const char* value);
  // True when the key was found; value is changed only then.
  static bool GetValue(const char* key, std::string& value);
  // The found value, else defaultValue; "" while the store is closed.
  static std::string GetValue(const char* key, const char* defaultValue);

 private:
  static KVConfigImpl* impl;
};
