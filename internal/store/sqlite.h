// A thin RAII layer over the SQLite C API for the store: one connection,
// its prepared statements (cached, reset after each use), and the one place
// where SQLite return codes become errors.
//
// Not thread-safe: the store serialises every use of a Connection and of its
// statements under its own mutex.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/base/error.h"

namespace vellicor::store::sqlite {

// The SQLite result code (extended when available) that an error carries as
// its payload.
struct Code {
  int value;
};

// The error of a failed call: the connection's message ("UNIQUE constraint
// failed: jobs.name"), carrying the extended result code. A null connection,
// or one whose message does not belong to rc, gives SQLite's text for rc.
base::Error SqliteError(sqlite3* db, int rc);

// The result code an error carries, or SQLITE_OK when it carries none.
int CodeOf(const base::Error& e);

// One prepared statement; finalized on destruction. Parameter indexes are
// 1-based, column indexes 0-based, as in SQLite.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binding failures are programming errors (a wrong index); they surface
  // as the error of the next Step.
  void BindText(int index, std::string_view value);
  void BindInt64(int index, int64_t value);
  void BindNull(int index);
  // NULL when absent.
  void BindOptionalText(int index, const std::optional<std::string>& value);
  void BindOptionalInt64(int index, std::optional<int64_t> value);

  // True with a row to read, false when done.
  [[nodiscard]] base::Result<bool> Step();
  // Steps until done; for statements that return no rows.
  [[nodiscard]] base::Status Run();
  // Resets the statement and clears its bindings so that the next use
  // starts clean and no read transaction stays open.
  void Reset();

  bool IsNull(int column) const;
  int64_t Int64(int column) const;
  std::string Text(int column) const;
  std::optional<std::string> OptionalText(int column) const;
  std::optional<int64_t> OptionalInt64(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// A statement in use: the cached statement, reset when the use ends.
class StatementUse {
 public:
  explicit StatementUse(Statement* stmt) : stmt_(stmt) {}
  ~StatementUse() {
    if (stmt_ != nullptr) stmt_->Reset();
  }
  StatementUse(StatementUse&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  StatementUse& operator=(StatementUse&&) = delete;
  Statement* operator->() const { return stmt_; }
  Statement& operator*() const { return *stmt_; }

 private:
  Statement* stmt_;
};

// One open database connection; closed on destruction.
class Connection {
 public:
  enum class Access { kReadWrite, kReadOnly };
  // Opens `path` (it must exist; creating it is the caller's business, so
  // that the caller chooses its mode). A read-only connection refuses every
  // write.
  static base::Result<std::unique_ptr<Connection>> Open(const std::string& path,
                                                        Access access = Access::kReadWrite);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements without parameters.
  [[nodiscard]] base::Status Exec(std::string_view sql);
  // The cached prepared statement for sql, prepared on first use. Hold the
  // returned use for as long as the statement is read.
  [[nodiscard]] base::Result<StatementUse> Prepare(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  // Finalizes every statement and closes the connection.
  [[nodiscard]] base::Status Close();

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
};

// A transaction begun with BEGIN IMMEDIATE (the write lock is taken at once,
// so a read inside it cannot go stale); rolled back on destruction unless
// committed.
class Transaction {
 public:
  explicit Transaction(Connection& conn) : conn_(conn) {}
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  [[nodiscard]] base::Status Begin();
  [[nodiscard]] base::Status Commit();
  // Rolls back now; the error of a failed rollback is dropped, as the
  // caller is already returning an error of its own.
  void Rollback();

 private:
  Connection& conn_;
  bool open_ = false;
};

}  // namespace vellicor::store::sqlite
