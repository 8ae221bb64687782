// GET /api/about, POST /api/settings, POST /api/update/check and
// POST /api/update/install: what the dashboard's System and Updates panel
// shows and steers. The self-update machinery lives in internal/update;
// these handlers only call it.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "internal/api/server.h"
#include "internal/api/version.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/clerkauth/clerkauth.h"
#include "internal/platform/process.h"
#include "internal/runnerid/runnerid.h"
#include "internal/update/check.h"
#include "internal/update/config.h"
#include "internal/update/loop.h"
#include "internal/update/settings.h"
#include "internal/update/verify.h"
#include "internal/update/version.h"
#include "vellicor/build_info.h"

namespace vellicor::api {
namespace {

namespace json = base::json;

// The buffer is zeroed and gethostname gets one byte less than its size, so the last byte stays
// zero and the text ends even if the name was cut short. On failure the empty string makes
// HandleAbout leave out "machine".
std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// A time of the about document: local with its offset, the zero time as
// "0001-01-01T00:00:00Z".
std::string AboutTime(base::Time t) {
  // The zero time skips the local conversion, so "never happened" reads the same whatever offset
  // the host has.
  return t.IsZero() ? base::FormatRFC3339(t) : base::FormatRFC3339Local(t);
}

// The stored check result, when it names a valid release newer than this
// build: what the install route may hand to the update loop.
std::optional<update::Manifest> InstallableRelease(const update::CheckState& st) {
  const update::Manifest& m = st.Result.Manifest;
  // The comparison is with the running build, not with the build that did the check. A stored
  // 0.3.42 stops being offered once 0.3.42 itself is running.
  if (!st.Result.Available || !update::IsNewer(update::Version(), m.Version)) return std::nullopt;
  // Validated again at the time of use, because the stored state may have changed since the check
  // wrote it.
  if (!m.Validate("vellicor")) return std::nullopt;
  return m;
}

// Whether the snapshot's latest version is ready to install: offered, newer
// than this build, and not given up.
bool UpdateReady(const update::CheckStateSnapshot& snap) {
  // The failure count belongs to FailedVersion, so three failures of 0.3.42 do not hold back
  // 0.3.43. The empty test keeps two unset versions from matching each other.
  const bool gave_up = !snap.LatestVersion.empty() && snap.FailedVersion == snap.LatestVersion &&
                       snap.FailedAttempts >= update::kMaxInstallAttemptsPerVersion;
  return snap.Available && !gave_up && update::IsNewer(update::Version(), snap.LatestVersion) &&
         update::CanInstallUpdates();
}

}  // namespace

// The one-line wording of the last update result.
std::string LastResultLine(std::string_view phase, const update::CheckStateSnapshot& snap) {
  // The order of the tests decides the wording. The phase, which tells of work at hand, goes
  // before what the stored snapshot says, and the first match wins.
  if (phase == update::kPhaseFailed) return "Last attempt failed";
  for (std::string_view p :
       {update::kPhaseChecking, update::kPhaseDownloading, update::kPhaseVerifying,
        update::kPhaseInstalling, update::kPhaseRestarting}) {
    if (phase == p) return "In progress (" + std::string(phase) + ")";
  }
  // Needs no completed check: it looks at the failed version and its count alone. With fewer
  // failures than the limit the line falls through to the later wordings.
  if (!snap.FailedVersion.empty() && snap.FailedAttempts >= update::kMaxInstallAttemptsPerVersion) {
    return fmt::format("Gave up on {} after {} failed attempts", snap.FailedVersion,
                       snap.FailedAttempts);
  }
  if (!snap.IncompleteUpdate.empty()) {
    return "The previous self-update did not complete: " + snap.IncompleteUpdate;
  }
  // Builds that cannot install stop here, so the wordings below concern builds that can.
  if (!update::CanInstallUpdates()) return "Updates need a signed build";
  if (!snap.HadResult) return "No check has completed yet";
  if (UpdateReady(snap)) {
    return "Update available: " + snap.LatestVersion;
  }
  // Also reached when a result exists but offers nothing newer, as on a development build, which
  // then reads "Up to date (dev)".
  return "Up to date (" + update::DisplayVer(update::Version()) + ")";
}

// Until this is called, HandleAbout writes a reduced update section, the settings and check routes
// answer 503, and an authorized install request gets 501.
Server& Server::WithUpdateInfo(UpdateInfo info) {
  update_info_ = std::move(info);
  return *this;
}

// The server keeps the bare pointer and does not own the queue, so the queue must outlive the
// server's use of it. With a null pointer the install route answers 501.
Server& Server::WithInstallRequests(update::InstallRequests* requests) {
  install_requests_ = requests;
  return *this;
}

// The routes are registered whether or not the update wiring is attached; each handler deals with
// missing wiring itself, so the caller gets an explanation instead of an unknown route. The
// lambdas hold this, so the server must stay in place while the router can call them.
void Server::BuildUpdateRoutes() {
  router_.Handle("GET", "/api/about", [this](const Request& r) { return HandleAbout(r); });
  router_.Handle("POST", "/api/settings", [this](const Request& r) { return HandleSettings(r); });
  router_.Handle("POST", "/api/update/check",
                 [this](const Request& r) { return HandleUpdateCheck(r); });
  router_.Handle("POST", "/api/update/install",
                 [this](const Request& r) { return HandleUpdateInstall(r); });
}

// Writes the document from start to end in one pass, so each BeginObject needs its EndObject
// before the next section starts. Several optional values are left out when unset rather than
// written empty.
Response Server::HandleAbout(const Request&) {
  std::string exe = platform::OwnExecutable();
  if (!exe.empty()) {
    char resolved[PATH_MAX];
    // Resolving symbolic links makes the directory and the canonical-install test below refer to
    // the real file. If realpath fails, the unresolved path is kept.
    if (realpath(exe.c_str(), resolved) != nullptr) exe = resolved;
  }
  const std::string exe_dir = exe.empty() ? "" : base::DirName(exe);
  const std::string_view update_version = base::TrimSpace(update::Version());
  // Either sign is enough: a development version string, or a CMakeLists.txt in the executable's
  // own directory, as when it runs from a source tree.
  const bool dev_build =
      update::IsDev(update_version) ||
      (!exe_dir.empty() && access(base::JoinPath(exe_dir, "CMakeLists.txt").c_str(), F_OK) == 0);

  json::Writer w;
  w.BeginObject();
  w.Key("version").String(Version());
  w.Key("update_version").String(update::Version());
  // These are C strings, so dereferencing looks at the first character and an empty one drops the
  // key.
  if (*build::kRevision) w.Key("build_commit").String(build::kRevision);
  if (*build::kCommitTime) w.Key("build_time").String(build::kCommitTime);
  w.Key("build_modified").Bool(build::kDirty);
  w.Key("executable_path").String(exe);
  w.Key("executable_dir").String(exe_dir);
  w.Key("canonical_install_dir").String(update::CanonicalInstallDir());
  w.Key("is_canonical").Bool(!exe.empty() && update::IsCanonicalInstall(exe));
  w.Key("looks_like_dev_build").Bool(dev_build);
  w.Key("config_dir").String(update_info_ ? update_info_->config_dir : "");
  if (update_info_ && !update_info_->log_file.empty())
    w.Key("log_path").String(update_info_->log_file);
  if (update_info_ && update_info_->port != 0) w.Key("port").Int(update_info_->port);
  w.Key("started_at").String(base::FormatRFC3339(started_at_));

  // Without auth_ a default state stands in, so the "user" object is still written.
  const clerkauth::State user = auth_ ? auth_->State() : clerkauth::State{};
  w.Key("user").BeginObject().Key("signed_in").Bool(user.SignedIn);
  if (!user.Email.empty()) w.Key("email").String(user.Email);
  w.EndObject();
  // The machine goes by its first runner name, else by the host's name.
  std::string machine;
  std::vector<std::string> orgs;
  // The conditional yields a vector by value, and the loop keeps it alive until it ends. A null
  // identity_ gives an empty list.
  for (const runnerid::Identity& id :
       identity_ != nullptr ? identity_->List() : std::vector<runnerid::Identity>{}) {
    // Unnamed registrations are passed over. With acme (no name) followed by beta ("Studio Mac"),
    // the machine is "Studio Mac" and the orgs are acme, beta.
    if (machine.empty()) machine = id.name;
    // The linear search drops repeated slugs while keeping the order in which they were first
    // seen, which a set would not.
    if (!id.org_slug.empty() && std::find(orgs.begin(), orgs.end(), id.org_slug) == orgs.end()) {
      orgs.push_back(id.org_slug);
    }
  }
  if (machine.empty()) machine = HostName();
  w.Key("context").BeginObject();
  if (!machine.empty()) w.Key("machine").String(machine);
  w.Key("orgs").BeginArray();
  for (const std::string& org : orgs) w.String(org);
  w.EndArray().EndObject();

  w.Key("update").BeginObject();
  if (update_info_) {
    // The idle phase stands when there is no reporter; otherwise the snapshot replaces the whole
    // status.
    update::Status status;
    status.Phase = "idle";
    if (update_info_->reporter) status = update_info_->reporter->Snapshot();
    // Loaded anew for each request, so a check or failure recorded in between shows in the next
    // answer.
    const update::CheckStateSnapshot snap =
        update::LoadCheckStateSnapshot(update_info_->state_path);
    const update::Settings settings = update::EffectiveSettings(update_info_->settings_path);
    w.Key("phase").String(status.Phase);
    if (!status.Detail.empty()) w.Key("detail").String(status.Detail);
    w.Key("check_automatically").Bool(settings.CheckAutomatically);
    w.Key("auto_install").Bool(settings.AutoInstall);
    w.Key("last_checked").String(AboutTime(snap.LastChecked));
    w.Key("last_failure").String(AboutTime(snap.LastFailure));
    // The stored version wins over the reporter's, which fills in while the stored state names
    // none.
    const std::string latest =
        snap.LatestVersion.empty() ? status.LatestVersion : snap.LatestVersion;
    if (!latest.empty()) w.Key("latest_version").String(latest);
    w.Key("update_ready").Bool(UpdateReady(snap));
    w.Key("can_install").Bool(update::CanInstallUpdates());
    w.Key("last_result").String(LastResultLine(status.Phase, snap));
    if (!snap.FailedVersion.empty()) w.Key("failed_version").String(snap.FailedVersion);
    if (snap.FailedAttempts != 0) w.Key("failed_attempts").Int(snap.FailedAttempts);
  } else {
    // Writes the same keys the wired branch writes unconditionally, so a client can read them in
    // both cases. can_install depends on the build, not the wiring, and is still asked for.
    w.Key("phase").String("idle");
    w.Key("check_automatically").Bool(false);
    w.Key("auto_install").Bool(false);
    w.Key("last_checked").String(AboutTime({}));
    w.Key("last_failure").String(AboutTime({}));
    w.Key("update_ready").Bool(false);
    w.Key("can_install").Bool(update::CanInstallUpdates());
    w.Key("last_result").String("unknown (update wiring not attached)");
  }
  if (const update::InterimStatus interim = update::InterimUnsignedStatus();
      interim.Configured && !interim.Day.IsZero()) {
    // The day is read in UTC so that the host's offset cannot move it. Month 4 and day 9 print as
    // "04" and "09".
    const base::Civil c = interim.Day.UTC();
    w.Key("interim_unsigned_until")
        .String(fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day));
  }
  w.EndObject();

  // On this platform a signed build is one that names the key its
  // releases are signed with: the running file carries no signature.
  w.Key("signature").BeginObject();
  // An empty name means unsigned, and decides whether "publisher" or "detail" follows.
  const std::string publisher = update::PinnedSignerName();
  w.Key("signed").Bool(!publisher.empty());
  if (!publisher.empty()) {
    w.Key("publisher").String(publisher);
  } else {
    w.Key("detail").String(update::kNeedsSignedBuild);
  }
  w.EndObject();
  w.EndObject();
  return JSONResponse(200, w.Take());
}

// Both values are checked before anything is saved, so a wrong type in one key leaves the other
// unchanged too.
Response Server::HandleSettings(const Request& r) {
  if (!update_info_) return ErrorResponse(503, "update settings are not available on this build");
  // A null body changes nothing, like a body whose keys are all null.
  auto body = json::ParseFirstObject(r.body);
  if (base::TrimSpace(r.body).empty() || !body) return ErrorResponse(400, "invalid request body");
  // The optional tells a key that is absent or null, which keeps the stored value, from an
  // explicit false.
  std::optional<bool> values[2];
  const char* keys[2] = {"check_automatically", "auto_install"};
  for (int i = 0; i < 2; ++i) {
    const json::Json* v = json::Find(*body, keys[i]);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_boolean()) return ErrorResponse(400, "invalid request body");
    values[i] = v->get<bool>();
  }
  bool auto_install_turned_on = false;
  auto s = update::ChangeSettings(update_info_->settings_path, [&](update::Settings& cur) {
    // Must run before AutoInstall is overwritten below, since it compares the old value with the
    // new. Stored false and sent true counts as turning on; stored true and sent true does not,
    // and leaves the failure count alone.
    auto_install_turned_on = !cur.AutoInstall && values[1].value_or(false);
    cur.CheckAutomatically = values[0].value_or(cur.CheckAutomatically);
    cur.AutoInstall = values[1].value_or(cur.AutoInstall);
  });
  // Returning here keeps the recorded failures when the save failed, so a version is not retried
  // on a setting that was never stored.
  if (!s) return ErrorResponse(500, "could not save settings: " + s.error().message());
  // Off and on again is how the user asks to try a given-up version.
  if (auto_install_turned_on) update::ClearInstallFailures(update_info_->state_path);
  json::Writer w;
  w.BeginObject().Key("check_automatically").Bool(s->CheckAutomatically);
  w.Key("auto_install").Bool(s->AutoInstall).EndObject();
  return JSONResponse(200, w.Take());
}

// Runs the check within the request and answers with its outcome. The reporter goes from checking
// to failed, available or up to date, so the about document follows along.
Response Server::HandleUpdateCheck(const Request& r) {
  if (!update_info_) return ErrorResponse(503, "update checking is not available on this build");
  update::StatusReporter* reporter = update_info_->reporter;
  // A build that could install nothing offers nothing.
  if (!update::CanInstallUpdates()) {
    if (reporter) reporter->Set(update::kPhaseIdle, update::kNeedsSignedBuild);
    return ErrorResponse(503, std::string(update::kNeedsSignedBuild));
  }
  // Set before the check starts, so about reads "In progress (checking)" meanwhile. Both the
  // failure and success paths below replace this phase.
  if (reporter) reporter->Set(update::kPhaseChecking, "");
  const update::Checker checker{update::LatestReleaseManifestURL(update::kManifestAsset),
                                "vellicor"};
  // Besides returning the result, this updates the state at state_path, which the install route
  // reads later.
  auto result = checker.ForceCheck(r.ctx, update::Version(), update_info_->state_path);
  if (!result) {
    const std::string detail = "check failed: " + result.error().message();
    if (reporter) reporter->Set(update::kPhaseFailed, detail);
    return ErrorResponse(502, detail);
  }
  if (reporter) {
    reporter->SetLatest(result->Manifest.Version);
    if (result->Available) {
      reporter->Set(update::kPhaseAvailable, result->Manifest.Version);
    } else {
      reporter->Set(update::kPhaseUpToDate, "");
    }
  }
  json::Writer w;
  w.BeginObject().Key("available").Bool(result->Available);
  w.Key("current").String(update::Version());
  w.Key("latest").String(result->Manifest.Version).EndObject();
  return JSONResponse(200, w.Take());
}

// Installs nothing itself: it passes a series of gates and then leaves a request for the update
// loop. The bearer test comes first, so a caller without the token gets 401 and learns nothing
// about the wiring or the update state.
Response Server::HandleUpdateInstall(const Request& r) {
  if (!Authorized(r)) return BearerRequired();
  if (!update_info_ || install_requests_ == nullptr) {
    return ErrorResponse(
        501, "installing from here is not available on this build; use the tray's Updates menu");
  }
  if (!update::CanInstallUpdates()) {
    return ErrorResponse(409, std::string(update::kNeedsSignedBuild));
  }
  // Loaded once, so the release, the give-up test and the attempt count in the message all come
  // from the same state.
  const update::CheckState st = update::LoadCheckState(update_info_->state_path);
  const auto release = InstallableRelease(st);
  if (!release) {
    return ErrorResponse(409, "there is no update ready to install; check for updates first");
  }
  if (update::GaveUpOn(st, release->Version)) {
    return ErrorResponse(
        409, fmt::format("gave up on {} after {} failed attempts; it is installed again only when "
                         "a newer version appears or automatic installs are turned off and on",
                         release->Version, st.FailedAttempts));
  }
  // A request already waiting stands for this one too.
  (void)install_requests_->Offer();
  json::Writer w;
  // The 202 means the request is queued; the outcome shows later through the about document.
  w.BeginObject().Key("status").String("installing").Key("version").String(release->Version);
  w.EndObject();
  return JSONResponse(202, w.Take());
}

}  // namespace vellicor::api
