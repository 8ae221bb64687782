// Small helpers shared by the tests: a private temporary folder per test and
// scoped changes of environment variables.
#pragma once

#include <optional>
#include <string>

namespace vellicor::testutil {

// A folder below the test process's temporary root, removed when the object
// goes out of scope, also when an assertion failed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Join(const std::string& name) const;

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the lifetime
// of the object and restores the previous value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFileOrEmpty(const std::string& path);
// Writes a whole file, creating it with the given mode; aborts the test
// process on failure (a fixture that cannot be written is a broken test).
void WriteFileOrDie(const std::string& path, const std::string& data, int mode = 0644);

}  // namespace vellicor::testutil
