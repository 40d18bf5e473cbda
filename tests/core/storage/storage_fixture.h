#pragma once
// Helpers of the local data tests: a throw-away data folder and services over it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/storage/crypto_service.h"
#include "core/storage/storage_service.h"
#include "tests/core/support.h"

namespace tarnel::testing {

// A fresh folder under the system temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnel-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The failure text of an action, or "(no error)".
inline std::string errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

inline Json testFingerprint(int screenW = 1280) {
  return {{"ua", "Mozilla/5.0 (X11; Linux x86_64) TarnelTest"},
          {"lang", "en-GB"},
          {"screenW", screenW},
          {"screenH", 800},
          {"colorDepth", 24},
          {"pixelDepth", 24},
          {"timezone", "Europe/Berlin"},
          {"hardwareConcurrency", 8}};
}

// A crypto service whose key is derived from the given fingerprint.
inline std::unique_ptr<CryptoService> initializedCrypto(
    asio::io_context& loop, const Json& fingerprint = testFingerprint()) {
  auto crypto = std::make_unique<CryptoService>(loop.get_executor());
  crypto->setFingerprint(fingerprint);
  run(loop, crypto->initialize());
  return crypto;
}

inline std::string fileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Raw SQL against one of the files, for arranging states the service would not make.
inline void rawSql(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  std::string text = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

// The first column of every row of a query, as text.
inline std::vector<std::string> rawQuery(const std::filesystem::path& file,
                                         const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_exec(
      db, sql.c_str(),
      [](void* out, int, char** values, char**) {
        static_cast<std::vector<std::string>*>(out)->push_back(values[0] ? values[0] : "NULL");
        return 0;
      },
      &rows, nullptr);
  sqlite3_close(db);
  return rows;
}

}  // namespace tarnel::testing
