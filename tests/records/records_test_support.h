#pragma once
// A record store in a folder of its own, and a look at its file that goes around the store
// (read-only SQLite), so that a test sees what the file holds rather than what the store says.

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "records/record_store.h"

namespace records_test {

class StoreFolder {
public:
  StoreFolder() : dir_(test_support::make_temp_dir("vuv-records-")) {}
  ~StoreFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::u8path(dir_), ignored);
  }
  StoreFolder(const StoreFolder&) = delete;
  StoreFolder& operator=(const StoreFolder&) = delete;

  std::string path(const std::string& name = "records.db") const { return dir_ + "/" + name; }

private:
  std::string dir_;
};

// Each row of sql's result as texts (NULL as "NULL"), read without the store.
inline std::vector<std::vector<std::string>> query(const std::string& path, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string>& row = rows.emplace_back();
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          const unsigned char* text = sqlite3_column_text(stmt, i);
          row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(db);
  return rows;
}

inline std::string file_bytes(const std::string& path) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// An attempt as a burn would record it.
inline records::Record attempt(const std::string& emulator, const std::string& outcome,
                               const std::string& reason = "") {
  records::Record r;
  r.station = "line-1";
  r.emulator = emulator;
  r.job = "J";
  r.job_checksum = "5d41402abc4b2a76";
  r.file_sha256 = std::string(64, '0');
  r.cksum = 0xe457;
  r.mode = "4K";
  r.position = 1;
  r.outcome = outcome;
  r.reason_code = reason;
  r.duration_ms = 840;
  return r;
}

}  // namespace records_test
