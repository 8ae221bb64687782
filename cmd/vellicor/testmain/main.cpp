// The daemon as the tests run it: the same start-up, pointed at loopback
// fakes of the outside services. Only the test tree builds this program;
// the release main holds none of these names.
//
// Self-update seams, all from the environment:
//   VELLICOR_TEST_UPDATE_BASE_URL, VELLICOR_TEST_UPDATE_CA_FILE: the
//     release host and the CA file that its certificate passes;
//   VELLICOR_TEST_UPDATE_PUBLIC_KEY: the release signing key (hex) that
//     the release build leaves empty; the tests make a throw-away one;
//   VELLICOR_TEST_UPDATE_FAST=1: the helper's waits shortened;
//   VELLICOR_TEST_FAULT_VERSION, VELLICOR_TEST_FAULT: when this build has
//     that version and an update helper started it, fail its start-up:
//     "exit" (at once), "ack-exit" (acknowledge, then exit),
//     "wrong-version" and "wrong-token" (a bad acknowledgement), "no-ack"
//     (serve, never acknowledge), "exit-remove-backup" (take the backup
//     away, then exit: no rollback possible), "exit-restored-exits" (exit,
//     and the build a rollback restores exits too: nothing runs);
//     "pause-in-swap": a helper of that version writes <exe>.swap-paused
//     between the backup and the replacement and stops there for good.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "cmd/vellicor/daemon.h"
#include "internal/api/version.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/platform/process.h"
#include "internal/update/apply.h"
#include "internal/update/config.h"
#include "internal/update/handshake.h"
#include "internal/update/verify.h"

namespace {

namespace update = vellicor::update;
namespace base = vellicor::base;

std::string Env(const char* name) {
  const char* v = getenv(name);
  return v != nullptr ? v : "";
}

void SetUpUpdateSeams() {
  if (const std::string url = Env("VELLICOR_TEST_UPDATE_BASE_URL"); !url.empty()) {
    update::SetTestEndpoint(url, Env("VELLICOR_TEST_UPDATE_CA_FILE"));
  }
  if (const std::string key = Env("VELLICOR_TEST_UPDATE_PUBLIC_KEY"); !key.empty()) {
    update::SetTestBuildValues(key, "");
  }
  if (Env("VELLICOR_TEST_FAULT") == "pause-in-swap" &&
      Env("VELLICOR_TEST_FAULT_VERSION") == vellicor::api::Version()) {
    update::Hooks().after_backup = [] {
      (void)base::WriteFileAtomic(vellicor::platform::OwnExecutable() + ".swap-paused", "", 0600);
      for (;;) pause();
    };
  }
  if (Env("VELLICOR_TEST_UPDATE_FAST") == "1") {
    update::HelperHooks& h = update::Hooks();
    h.readiness_timeout = std::chrono::seconds(8);
    h.readiness_poll = std::chrono::milliseconds(20);
    h.readiness_stability = std::chrono::milliseconds(300);
    h.exit_probe = std::chrono::milliseconds(10);
    h.rename_retry_delay = std::chrono::milliseconds(10);
  }
}

void WriteAck(const update::UpdateEnvironment& env, const std::string& version,
              const std::string& token) {
  (void)base::WriteFileAtomic(
      env.ack_path,
      "{\"version\":\"" + version + "\",\"token\":\"" + token + "\",\"healthy\":true}", 0600);
}

// A start-up fault scripted for this version, when a helper started it.
void MaybeFail() {
  const std::string fault = Env("VELLICOR_TEST_FAULT");
  if (fault.empty()) return;
  if (Env("VELLICOR_TEST_FAULT_VERSION") != vellicor::api::Version()) {
    // A build that a rollback restored finds the helper's result.
    if (fault == "exit-restored-exits" &&
        access((vellicor::platform::OwnExecutable() + ".update-result.json").c_str(), F_OK) == 0) {
      _exit(3);
    }
    return;
  }
  const update::UpdateEnvironment env = update::TakeUpdateEnvironment();
  if (env.ack_path.empty()) return;
  if (fault == "exit" || fault == "exit-restored-exits") _exit(3);
  if (fault == "exit-remove-backup") {
    (void)unlink((vellicor::platform::OwnExecutable() + ".old").c_str());
    _exit(3);
  }
  if (fault == "ack-exit") {
    WriteAck(env, update::Version(), env.ack_token);
    _exit(3);
  }
  if (fault == "wrong-version" || fault == "wrong-token") {
    WriteAck(env, fault == "wrong-version" ? "v0.0.1" : update::Version(),
             fault == "wrong-token" ? "bad" : env.ack_token);
    for (;;) pause();
  }
  if (fault == "no-ack") update::SetUpdateEnvironmentForTesting({});
}

}  // namespace

int main(int argc, char** argv) {
  (void)vellicor::platform::OwnExecutable();
#ifdef VELLICOR_TEST_VERSION
  vellicor::api::SetVersion(VELLICOR_TEST_VERSION);
#endif
  update::SetVersion("v" + std::string(vellicor::api::Version()));
  SetUpUpdateSeams();
  if (!(argc >= 2 && std::string_view(argv[1]) == update::kApplySwitch)) MaybeFail();
  vellicor::cmd::DaemonOptions options;
  options.backend_url = Env("VELLICOR_TEST_BACKEND_URL");
  options.clerk_url = Env("VELLICOR_TEST_CLERK_URL");
  const int status = vellicor::cmd::RunDaemon(argc, argv, options);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
