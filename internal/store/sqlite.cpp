/*
 * Wraps the SQLite C API so that failures come back as error values carrying the SQLite result
 * code. A connection is opened on a path, prepares statements into a cache keyed by SQL text, and
 * hands out uses of those cached statements. Callers bind parameters, step through rows and read
 * columns, while one-off SQL goes through the direct execution path, which transactions also use.
 * Cached statements belong to the connection, so they are finalized before its handle is closed.
 */
#include "internal/store/sqlite.h"

#include <climits>

namespace vellicor::store::sqlite {

// Masking with 0xff strips the extended part of a code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
// 0xff is 5, SQLITE_BUSY, so the two count as the same failure.
base::Error SqliteError(sqlite3* db, int rc) {
  // The connection's message is only about rc when it holds the same
  // primary code; otherwise (a failed close, no connection) SQLite's generic
  // text for the code is the truth.
  if (db != nullptr && (sqlite3_errcode(db) & 0xff) == (rc & 0xff)) {
    return base::Error::WithPayload(sqlite3_errmsg(db), Code{sqlite3_extended_errcode(db)});
  }
  return base::Error::WithPayload(sqlite3_errstr(rc), Code{rc});
}

// An error without a Code payload, such as Prepare's "statement too long", also yields SQLITE_OK,
// so that result does not mean success.
int CodeOf(const base::Error& e) {
  const Code* code = e.As<Code>();
  return code ? code->value : SQLITE_OK;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::BindText(int index, std::string_view value) {
  // SQLITE_TRANSIENT copies the bytes: callers pass views of temporaries.
  // A non-null pointer keeps the empty text apart from NULL.
  sqlite3_bind_text64(stmt_, index, value.empty() ? "" : value.data(), value.size(),
                      SQLITE_TRANSIENT, SQLITE_UTF8);
}

void Statement::BindInt64(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

void Statement::BindNull(int index) { sqlite3_bind_null(stmt_, index); }

void Statement::BindOptionalText(int index, const std::optional<std::string>& value) {
  if (value) {
    BindText(index, std::string_view(*value));
  } else {
    BindNull(index);
  }
}

void Statement::BindOptionalInt64(int index, std::optional<int64_t> value) {
  if (value) {
    BindInt64(index, *value);
  } else {
    BindNull(index);
  }
}

// True means a row is ready for the column getters; false means the statement has finished.
base::Result<bool> Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Unexpected(SqliteError(db_, rc));
}

base::Status Statement::Run() {
  for (;;) {
    VL_ASSIGN_OR_RETURN(auto row, Step());
    if (!row) return {};
  }
}

void Statement::Reset() {
  // The return code only repeats the last step's failure, which Step has already reported.
  // Resetting keeps bindings, so they are cleared separately.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int64_t Statement::Int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::Text(int column) const {
  // Fetch the text before its byte count: the call may convert the value to UTF-8 and change its
  // length.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (p == nullptr) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::OptionalText(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Text(column);
}

std::optional<int64_t> Statement::OptionalInt64(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Int64(column);
}

base::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path, Access access) {
  sqlite3* db = nullptr;
  // NOMUTEX: the store serialises every use of the connection itself.
  const int flags = (access == Access::kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                    SQLITE_OPEN_NOMUTEX;
  // Neither mode passes SQLITE_OPEN_CREATE, so a missing file is an error instead of a new empty
  // database.
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The message is read from the handle, so this must precede the close.
    base::Error err = SqliteError(db, rc);
    sqlite3_close(db);
    return base::Unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  cache_.clear();
  // close_v2 frees the handle as soon as nothing uses it, also when an
  // earlier Close failed.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

base::Status Connection::Exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not guarantee.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string msg = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return base::Unexpected(
      base::Error::WithPayload(std::move(msg), Code{sqlite3_extended_errcode(db_)}));
}

// Identical SQL text yields the same Statement, so overlapping uses would share bindings and row
// position. Failed prepares are not cached.
base::Result<StatementUse> Connection::Prepare(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it == cache_.end()) {
    if (sql.size() > static_cast<size_t>(INT_MAX)) {
      return base::Unexpected(base::Error("statement too long"));
    }
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return base::Unexpected(SqliteError(db_, rc));
    it = cache_.emplace(std::string(sql), std::make_unique<Statement>(db_, stmt)).first;
  }
  return StatementUse(it->second.get());
}

int64_t Connection::Changes() const { return sqlite3_changes64(db_); }

base::Status Connection::Close() {
  cache_.clear();
  // SQLite refuses with SQLITE_BUSY while statements remain unfinalized; db_ then stays set for
  // the destructor.
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return base::Unexpected(SqliteError(db_, rc));
  db_ = nullptr;
  return {};
}

Transaction::~Transaction() { Rollback(); }

base::Status Transaction::Begin() {
  // IMMEDIATE takes the write lock now, so contention shows up here and not at the first write.
  auto st = conn_.Exec("BEGIN IMMEDIATE");
  if (st) open_ = true;
  return st;
}

base::Status Transaction::Commit() {
  auto st = conn_.Exec("COMMIT");
  // A failed COMMIT (busy) leaves the transaction open; the destructor or
  // the caller rolls it back.
  if (st) open_ = false;
  return st;
}

void Transaction::Rollback() {
  if (!open_) return;
  // Cleared first, so the destructor does nothing after an explicit rollback, even a failed one.
  open_ = false;
  (void)conn_.Exec("ROLLBACK");
}

}  // namespace vellicor::store::sqlite
