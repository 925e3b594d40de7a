/*
 * Wraps a SQLite connection and its prepared statements in owning, move-only objects and turns
 * failures into AppError. A SqliteDb is opened, prepares statements, and each statement is bound,
 * stepped and read by column. The flag ran_ ties binding to stepping: it tells the next bind that
 * an old execution must be cleared first. Statements must be destroyed before their connection,
 * since sqlite3_close refuses to close one that still has them.
 */
#include "archive/sqlite_db.h"

#include <utility>

#include <fmt/format.h>

namespace auralith {

// SQLite leaves the handle null only when it could not allocate one, hence the fixed text.
AppError sqlite_error(sqlite3* db) {
  return AppError(fmt::format("SQLite: {}", db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

SqliteStatement::~SqliteStatement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), ran_(other.ran_) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    ran_ = other.ran_;
  }
  return *this;
}

// Clears the old values once, at the first bind after a run; the binds that follow find ran_ false
// and add to the new set. A parameter not bound again is NULL.
void SqliteStatement::reset_if_ran() {
  if (!ran_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  ran_ = false;
}

SqliteStatement& SqliteStatement::bind(int index, int64_t value) {
  reset_if_ran();
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's view may end after this
// call.
SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
  reset_if_ran();
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

SqliteStatement& SqliteStatement::bind_null(int index) {
  reset_if_ran();
  sqlite3_bind_null(stmt_, index);
  return *this;
}

// Columns may be read only after a true result, as the end resets the statement. ran_ stays true
// then, so a later step() repeats with the same bindings while a later bind() clears them.
Result<bool> SqliteStatement::step() {
  if (ran_ && sqlite3_stmt_busy(stmt_) == 0) {
    // A statement run to its end starts again with the same bindings.
    sqlite3_reset(stmt_);
  }
  ran_ = true;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    sqlite3_reset(stmt_);
    return false;
  }
  // The message is taken before the reset, another call on the connection that could change it.
  AppError error = sqlite_error(db_);
  sqlite3_reset(stmt_);
  return fail(std::move(error));
}

Status SqliteStatement::run() {
  for (;;) {
    Result<bool> row = step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return {};
  }
}

// NULL comes back as an empty string. The length is asked for after the text, so it fits the
// converted form and keeps embedded zero bytes.
std::string SqliteStatement::column_text(int i) const {
  const unsigned char* text = sqlite3_column_text(stmt_, i);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

Result<SqliteDb> SqliteDb::open(const std::string& path, bool create) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's own locking: a connection and its statements must not be used by
  // two threads at once.
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed.
    AppError error = sqlite_error(db);
    sqlite3_close(db);
    return fail(std::move(error));
  }
  // Another reader (the sqlite3 shell, `archive check`) may hold the file
  // for a moment: waited for rather than failed.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_extended_result_codes(db, 1);
  return SqliteDb(db);
}

Result<SqliteDb> SqliteDb::open_read_only(const std::string& path, bool immutable) {
  sqlite3* db = nullptr;
  // A URI carries the immutable flag; a path's '%', '?' and '#' are escaped in it.
  std::string uri = "file:";
  // Unescaped, '?' would begin the parameters and '#' a fragment: "a?b%" becomes "file:a%3Fb%25".
  for (const char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      uri += c;
    }
  }
  uri += immutable ? "?mode=ro&immutable=1" : "?mode=ro";
  const int rc = sqlite3_open_v2(
      uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    AppError error = sqlite_error(db);
    sqlite3_close(db);
    return fail(std::move(error));
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_extended_result_codes(db, 1);
  return SqliteDb(db);
}

SqliteDb::~SqliteDb() {
  if (db_ != nullptr) sqlite3_close(db_);
}

SqliteDb::SqliteDb(SqliteDb&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Status SqliteDb::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(sqlite_error(db_));
  return {};
}

// The length is passed, so `sql` needs no terminating zero. Only the first statement in the text
// is compiled.
Result<SqliteStatement> SqliteDb::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, nullptr) != SQLITE_OK) {
    return fail(sqlite_error(db_));
  }
  return SqliteStatement(db_, stmt);
}

}  // namespace auralith
