#pragma once
// A thin RAII layer over libsqlite3: a connection and its prepared
// statements. Every statement that carries a value is prepared once and
// given its values by binding, never by splicing text into SQL, so no value
// (a file name, a mark's label) can change what a statement does. Failures
// come back as AppError with SQLite's own message.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace auralith {

class SqliteStatement {
 public:
  SqliteStatement() = default;
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~SqliteStatement();
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  // Parameters are numbered from 1, as SQLite numbers them. Binding starts a
  // fresh execution: the statement is reset first when it ran before.
  SqliteStatement& bind(int index, int64_t value);
  SqliteStatement& bind(int index, std::string_view text);
  SqliteStatement& bind_null(int index);
  SqliteStatement& bind(int index, const std::optional<int64_t>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }

  // The next row: true while there is one, false once done.
  Result<bool> step();
  // Runs to the end, ignoring rows.
  Status run();

  int64_t column_int(int i) const { return sqlite3_column_int64(stmt_, i); }
  bool column_is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
  std::optional<int64_t> column_optional_int(int i) const {
    if (column_is_null(i)) return std::nullopt;
    return column_int(i);
  }
  std::string column_text(int i) const;

 private:
  void reset_if_ran();
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool ran_ = false;
};

class SqliteDb {
 public:
  // Opens `path` (raw bytes); with `create` a missing file is created.
  static Result<SqliteDb> open(const std::string& path, bool create);
  // Opens `path` for reading only. `immutable`: no other connection writes
  // it and it has no write-ahead log, so no lock is taken and no -wal or
  // -shm file is made beside it.
  static Result<SqliteDb> open_read_only(const std::string& path, bool immutable);
  ~SqliteDb();
  SqliteDb(SqliteDb&& other) noexcept;
  SqliteDb& operator=(SqliteDb&& other) noexcept;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  // Runs SQL text that carries no values (schema, pragmas, transactions).
  Status exec(const char* sql);
  Result<SqliteStatement> prepare(std::string_view sql);
  int64_t last_insert_id() const { return sqlite3_last_insert_rowid(db_); }
  sqlite3* handle() const { return db_; }

 private:
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// "SQLite: <message>" for the connection's last failure.
AppError sqlite_error(sqlite3* db);

}  // namespace auralith
