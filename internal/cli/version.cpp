// The build's version-control values, kept in one file so that a new
// revision recompiles only this one.
#include "internal/cli/commands.h"
#include "vellicor/build_info.h"

namespace vellicor::cli {

std::string ShortCommit() { return ShortCommitOf(build::kRevision); }

std::string BuildFingerprint() {
  return BuildFingerprintOf(build::kRevision, build::kDirty, build::kCommitTime);
}

}  // namespace vellicor::cli
