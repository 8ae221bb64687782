// Entry point of every test binary. Each test process gets a fresh
// temporary home so that nothing a test writes can reach the real user's
// configuration, and so that tests run in parallel never share files.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Writes to a closed pipe must fail with EPIPE in tests, as in the daemon.
  signal(SIGPIPE, SIG_IGN);

  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vellicor-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    perror("mkdtemp");
    return 2;
  }
  const std::string root = pattern;
  const std::string home = root + "/home";
  const std::string config = home + "/.config";
  std::filesystem::create_directories(config);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("VELLICOR_TEST_ROOT", root.c_str(), 1);
  setenv("VELLICOR_DB", (root + "/vellicor.db").c_str(), 1);
  unsetenv("VELLICOR_PORT");
  unsetenv("VELLICOR_HOST");
  unsetenv("NO_COLOR");

  int rc = RUN_ALL_TESTS();

  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  // Threads that outlive their test by design (a run's output copy, held
  // open by a background child) may still be running: end here, without
  // destroying the statics they may use.
  fflush(stdout);
  fflush(stderr);
  _exit(rc);
}
