/*
 * Runs update checks and installs on one background thread and mirrors their outcome into the menu
 * and the status record. Run does a first check, then sleeps until a click, an install request,
 * the periodic deadline or the recheck of a waiting install, and handles one event per turn. Check
 * results pass through Reflect, which offers the release or hands it to InstallAutomatically;
 * manual and automatic installs meet in DoInstall. Clicks, busy_ and periodic_ are shared under
 * mu_, which is released while an event is handled; pending_ and waiting_ belong to the loop's
 * thread.
 */
#include "internal/update/loop.h"

#include <random>

#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/update/config.h"
#include "internal/update/verify.h"
#include "internal/update/version.h"

namespace vellicor::update {
namespace {

constexpr auto kDefaultPeriodic = std::chrono::hours(6);

// Draws from [0, bound) in the duration's own ticks. A bound of zero or less returns zero first,
// because the distribution needs its upper end, bound - 1, to be no smaller than 0.
base::Duration UniformJitter(base::Duration bound) {
  if (bound.count() <= 0) return base::Duration::zero();
  static std::mutex mu;
  static std::mt19937_64 rng([] {
    const std::string seed = base::RandomBytes(8);
    uint64_t v = 0;
    for (unsigned char c : seed) v = v << 8 | c;
    return v;
  }());
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int64_t> dist(0, bound.count() - 1);
  return base::Duration(dist(rng));
}

}  // namespace

// The enum value is the index into items_, so UpdateItem must keep counting from 0 without gaps
// and items_ must grow with it.
void MenuState::SetTitle(UpdateItem item, const std::string& title) {
  std::lock_guard lock(mu_);
  items_[static_cast<int>(item)].title = title;
}
void MenuState::SetHidden(UpdateItem item, bool hidden) {
  std::lock_guard lock(mu_);
  items_[static_cast<int>(item)].hidden = hidden;
}
void MenuState::SetDisabled(UpdateItem item, bool disabled) {
  std::lock_guard lock(mu_);
  items_[static_cast<int>(item)].disabled = disabled;
}
void MenuState::SetChecked(UpdateItem item, bool checked) {
  std::lock_guard lock(mu_);
  items_[static_cast<int>(item)].checked = checked;
}
bool MenuState::Checked(UpdateItem item) const { return Get(item).checked; }
MenuState::Item MenuState::Get(UpdateItem item) const {
  std::lock_guard lock(mu_);
  return items_[static_cast<int>(item)];
}

bool InstallRequests::Offer() {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (pending_) return false;
    pending_ = true;
    notify = notify_;
  }
  // Called after the lock is released. UpdateLoop's function takes the loop's mu_, while WaitIdle
  // and Run call Pending with that mutex held; calling it inside this lock would take the two in
  // opposite orders and could deadlock.
  if (notify) notify();
  return true;
}

// Reads and clears the flag in one step, so an offer is handed out once. The next Offer is
// accepted from here on, even while the install it asked for is still running.
bool InstallRequests::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

bool InstallRequests::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

void InstallRequests::SetNotify(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  notify_ = std::move(fn);
}

std::string ShortReason(const base::Error& e) {
  std::string_view text = e.message();
  if (base::HasPrefix(text, "update: ")) text.remove_prefix(8);
  if (text.size() <= 90) return std::string(text);
  std::string out(base::TruncateUTF8(text, 45));
  // The tail moves forward past UTF-8 continuation bytes (10xxxxxx), so it can be a little shorter
  // than 40 bytes. With the 4 bytes of "… " the result is at most 45 + 4 + 40 = 89 bytes. A
  // 121-byte ASCII text keeps bytes 0 to 44 and 81 to 120.
  size_t start = text.size() - 40;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  out += "… ";
  out += text.substr(start);
  return out;
}

std::string DisplayVer(std::string_view v) {
  const std::string_view t = base::TrimSpace(v);
  return t.empty() || t == "dev" ? "dev" : std::string(v);
}

// The initializers read cfg_, since config is already moved from; cfg_ must stay declared before
// clock_. The checker shares the timer's clock, so a fake one drives both.
UpdateLoop::UpdateLoop(LoopConfig config, UpdateMenu& menu)
    : cfg_(std::move(config)),
      menu_(menu),
      clock_(cfg_.clock ? *cfg_.clock : static_cast<base::Clock&>(base::SystemClock::Get())) {
  checker_.ManifestURL = cfg_.ManifestURL;
  checker_.Binary = cfg_.Binary;
  checker_.clock = &clock_;
  if (!cfg_.Jitter) cfg_.Jitter = UniformJitter;
}

UpdateLoop::~UpdateLoop() {
  Stop();
  // The notify function holds this loop's address, so it is taken out of the request queue, which
  // can outlive the loop.
  if (cfg_.Requests) cfg_.Requests->SetNotify(nullptr);
}

void UpdateLoop::Start() {
  if (thread_.joinable()) return;
  menu_.SetTitle(UpdateItem::kStatus, "Checking for updates…");
  menu_.SetDisabled(UpdateItem::kStatus, true);
  menu_.SetHidden(UpdateItem::kInstallNow, true);
  menu_.SetHidden(UpdateItem::kRetry, true);
  if (cfg_.Requests) {
    cfg_.Requests->SetNotify([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }
  {
    // Set before the thread exists, so that a WaitIdle right after Start waits for the first
    // check.
    std::lock_guard lock(mu_);
    busy_ = true;  // the first check runs before anything else
  }
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void UpdateLoop::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  {
    // Taking mu_ before the notify keeps the wake-up from falling between the loop's test and its
    // wait.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  thread_.join();
}

void UpdateLoop::Click(UpdateItem item) {
  std::lock_guard lock(mu_);
  clicks_.push_back(item);
  cv_.notify_all();
}

// False when the limit passes first. Run takes a click or request and sets busy_ under one hold of
// mu_, so there is no moment at which a taken event looks idle.
bool UpdateLoop::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    return !busy_ && clicks_.empty() && !(cfg_.Requests && cfg_.Requests->Pending());
  });
}

base::Time UpdateLoop::NextPeriodic() const {
  std::lock_guard lock(mu_);
  return periodic_;
}

base::Context UpdateLoop::Ctx() const {
  return base::Context::Background().WithStopToken(thread_.get_stop_token());
}

base::Time UpdateLoop::NextPeriodicFrom(base::Time now) const {
  const base::Duration interval =
      cfg_.PeriodicInterval.count() > 0 ? cfg_.PeriodicInterval : base::Duration(kDefaultPeriodic);
  // With the defaults the next check falls between 6 hours and just under 6 hours 20 minutes after
  // now.
  return now + interval + cfg_.Jitter(kJitterEvery);
}

void UpdateLoop::Run(std::stop_token stop) {
  InterimNote();
  ScheduledCheck();
  // The next call out is hours away: the idle daemon keeps nothing of this
  // one's connection.
  Client().ReleaseIdle();
  std::unique_lock lock(mu_);
  periodic_ = NextPeriodicFrom(clock_.Now());
  busy_ = false;
  cv_.notify_all();
  while (!stop.stop_requested()) {
    const base::Time wake = waiting_ ? std::min(periodic_, recheck_) : periodic_;
    clock_.WaitUntil(lock, cv_, stop, wake, [&] {
      return !clicks_.empty() || (cfg_.Requests && cfg_.Requests->Pending());
    });
    if (stop.stop_requested()) break;
    std::optional<UpdateItem> click;
    bool request = false;
    bool timer = false;
    bool recheck = false;
    // Clicks go first, then requests, the periodic check and the recheck. What is left over is
    // seen on the next turn, since its queue entry, flag or deadline still stands.
    if (!clicks_.empty()) {
      click = clicks_.front();
      clicks_.pop_front();
    } else if (cfg_.Requests && cfg_.Requests->Take()) {
      request = true;
    } else if (clock_.Now() >= periodic_) {
      timer = true;
    } else if (waiting_ && clock_.Now() >= recheck_) {
      recheck = true;
    } else {
      continue;
    }
    busy_ = true;
    lock.unlock();
    // Handled without the lock, so that clicks queue up meanwhile.
    if (click) {
      Handle(*click);
    } else if (request) {
      HandleInstallRequest();
    } else if (timer) {
      ScheduledCheck();
    } else if (recheck) {
      HandleWaitingInstall();
    }
    Client().ReleaseIdle();
    lock.lock();
    // Counted from the end of the check, so a slow one does not shorten the pause. Clicks and
    // requests leave the deadline where it was.
    if (timer) periodic_ = NextPeriodicFrom(clock_.Now());
    busy_ = false;
    cv_.notify_all();
  }
}

Settings UpdateLoop::ReadSettings() {
  const Settings s = EffectiveSettings(cfg_.SettingsPath);
  menu_.SetChecked(UpdateItem::kCheckAuto, s.CheckAutomatically);
  menu_.SetChecked(UpdateItem::kAutoInstall, s.AutoInstall);
  return s;
}

// The flip also runs on a copy, so the wanted value is known when nothing can be stored. Without a
// settings path it holds for this event alone.
Settings UpdateLoop::Toggle(const Settings& current, const std::function<void(Settings&)>& flip) {
  Settings wanted = current;
  flip(wanted);
  if (cfg_.SettingsPath.empty()) return wanted;
  auto s = ChangeSettings(cfg_.SettingsPath, flip);
  if (!s) {
    // The new value still acts for this event.
    base::Logf("tray: could not persist update settings: {}", s.error());
    return wanted;
  }
  return *s;
}

void UpdateLoop::SetStatus(std::string_view phase, const std::string& label) {
  if (cfg_.Status) cfg_.Status->Set(phase, "");
  if (!label.empty()) menu_.SetTitle(UpdateItem::kStatus, label);
}

void UpdateLoop::InterimNote() {
  if (auto warning = MaybeInterimWarning(cfg_.StatePath)) base::Logf("tray: {}", *warning);
}

void UpdateLoop::Handle(UpdateItem item) {
  const Settings settings = ReadSettings();
  switch (item) {
    case UpdateItem::kCheckNow:
      if (!CanInstall()) return SayNeedsSignedBuild();
      SetStatus(kPhaseChecking, "Checking for updates…");
      Reflect(checker_.ForceCheck(Ctx(), cfg_.CurrentVersion, cfg_.StatePath));
      return;
    case UpdateItem::kInstallNow:
    case UpdateItem::kRetry: {
      // Asked again at the click, since a later check may have replaced or withdrawn the release
      // shown. The clicked item stays disabled while the install occupies this thread.
      const std::optional<Manifest> m = Pending();
      if (!m) return;
      const bool retry = item == UpdateItem::kRetry;
      menu_.SetTitle(UpdateItem::kStatus, retry ? "Retrying…" : "Starting update…");
      menu_.SetDisabled(item, true);
      DoInstall(*m, true);
      menu_.SetDisabled(item, false);
      return;
    }
    case UpdateItem::kViewLog:
      if (!cfg_.LogPath.empty() && cfg_.OpenPath) cfg_.OpenPath(cfg_.LogPath);
      return;
    case UpdateItem::kCheckAuto: {
      const Settings s =
          Toggle(settings, [](Settings& s) { s.CheckAutomatically = !s.CheckAutomatically; });
      menu_.SetChecked(UpdateItem::kCheckAuto, s.CheckAutomatically);
      if (!s.CheckAutomatically) {
        SetStatus(kPhaseIdle, "Automatic checks are off");
      } else if (!CanInstall()) {
        SayNeedsSignedBuild();
      } else {
        SetStatus(kPhaseChecking, "Checking for updates…");
        Reflect(checker_.ForceCheck(Ctx(), cfg_.CurrentVersion, cfg_.StatePath));
      }
      return;
    }
    case UpdateItem::kAutoInstall: {
      const Settings s = Toggle(settings, [](Settings& s) { s.AutoInstall = !s.AutoInstall; });
      menu_.SetChecked(UpdateItem::kAutoInstall, s.AutoInstall);
      // Off and on again is how the user asks to try a given-up version.
      if (!settings.AutoInstall && s.AutoInstall) ClearInstallFailures(cfg_.StatePath);
      // Turning the switch off also ends a wait for running jobs; turning it on installs the
      // release already pending without a new check.
      if (!s.AutoInstall) {
        waiting_ = false;
        return;
      }
      if (const std::optional<Manifest> m = Pending()) InstallAutomatically(*m);
      return;
    }
    case UpdateItem::kStatus:
      return;
  }
}

// The API answered 202 from the stored result, which Pending reads.
void UpdateLoop::HandleInstallRequest() {
  if (const std::optional<Manifest> m = Pending()) {
    menu_.SetTitle(UpdateItem::kInstallNow, "Download and install " + m->Version);
  }
  Handle(UpdateItem::kInstallNow);
}

bool UpdateLoop::CanInstall() const {
  return cfg_.CanInstall ? cfg_.CanInstall() : CanInstallUpdates();
}

void UpdateLoop::SayNeedsSignedBuild() {
  pending_.reset();
  waiting_ = false;
  menu_.SetHidden(UpdateItem::kInstallNow, true);
  menu_.SetHidden(UpdateItem::kRetry, true);
  if (cfg_.Status) cfg_.Status->Set(kPhaseIdle, kNeedsSignedBuild);
  menu_.SetTitle(UpdateItem::kStatus, "Updates need a signed build");
}

// A stored release that passes the tests replaces pending_, and a stored result that fails one
// clears it. Without a state path or a stored result, what the loop found itself stands.
std::optional<Manifest> UpdateLoop::Pending() {
  if (!cfg_.StatePath.empty()) {
    const CheckState st = LoadCheckState(cfg_.StatePath);
    if (st.HadResult) {
      const Manifest& m = st.Result.Manifest;
      if (st.Result.Available && IsNewer(cfg_.CurrentVersion, m.Version) &&
          m.Validate(cfg_.Binary)) {
        if (!pending_ || pending_->Version != m.Version) {
          if (cfg_.Status) cfg_.Status->SetLatest(m.Version);
        }
        // Copied even when the version is unchanged, so that a release published again under the
        // same number brings its new hash.
        pending_ = m;
      } else {
        pending_.reset();
      }
    }
  }
  return pending_;
}

// More than a test: for a given-up version it also ends any wait, hides both install items and
// says why. A false answer changes nothing.
bool UpdateLoop::GaveUp(const Manifest& m) {
  const CheckState st = LoadCheckState(cfg_.StatePath);
  if (!GaveUpOn(st, m.Version)) return false;
  waiting_ = false;
  menu_.SetHidden(UpdateItem::kInstallNow, true);
  menu_.SetHidden(UpdateItem::kRetry, true);
  SetStatus(kPhaseIdle, GaveUpLine(m.Version, st.FailedAttempts));
  return true;
}

void UpdateLoop::InstallAutomatically(const Manifest& m) {
  const std::vector<std::string> busy =
      cfg_.BusyRuns ? cfg_.BusyRuns() : std::vector<std::string>{};
  if (busy.empty()) {
    waiting_ = false;
    DoInstall(m, false);
    return;
  }
  // DoInstall makes this test itself; here it keeps a given-up version from being announced as
  // waiting.
  if (GaveUp(m)) return;
  if (!waiting_) {
    base::Logf("tray: update to {} waits for {} running job(s) to finish: {}", m.Version,
               busy.size(), base::JoinStrings(busy, ", "));
  }
  waiting_ = true;
  recheck_ = clock_.Now() + cfg_.BusyRecheck;
  const std::string detail = fmt::format("waiting for {} running job(s) to finish", busy.size());
  if (cfg_.Status) cfg_.Status->Set(kPhaseAvailable, detail);
  menu_.SetTitle(UpdateItem::kStatus, "Update to " + m.Version + " " + detail);
}

// Starts over from the stored result and the settings, so a release withdrawn or a switch turned
// off during the wait ends it. If jobs still run, InstallAutomatically sets waiting_ and the next
// recheck again.
void UpdateLoop::HandleWaitingInstall() {
  waiting_ = false;
  const std::optional<Manifest> m = Pending();
  if (!m || !ReadSettings().AutoInstall) return;
  InstallAutomatically(*m);
}

void UpdateLoop::ScheduledCheck() {
  InterimNote();
  if (!ReadSettings().CheckAutomatically) {
    SetStatus(kPhaseIdle, "Automatic checks are off");
    return;
  }
  if (InterimUnsignedStatus().Expired) {
    SetStatus(kPhaseIdle, "Updates paused — unsigned window ended");
    return;
  }
  // A build that could install nothing fetches nothing either.
  if (!CanInstall()) return SayNeedsSignedBuild();
  SetStatus(kPhaseChecking, "Checking for updates…");
  Reflect(checker_.CachedCheck(Ctx(), cfg_.CurrentVersion, cfg_.StatePath, cfg_.CheckInterval));
}

void UpdateLoop::Reflect(const base::Result<CheckResult>& r) {
  if (!r) {
    base::Logf("tray: update check failed: {}", r.error());
    // A failed check says nothing about a release already found, so a pending one stays on offer.
    if (!pending_) SetStatus(kPhaseFailed, "Last check failed — Check now to retry");
    return;
  }
  const Manifest& m = r->Manifest;
  if (r->Available && IsNewer(cfg_.CurrentVersion, m.Version)) {
    pending_ = m;
    if (cfg_.Status) cfg_.Status->SetLatest(m.Version);
    SetStatus(kPhaseAvailable, "Update available: " + m.Version);
    if (ReadSettings().AutoInstall) {
      menu_.SetHidden(UpdateItem::kInstallNow, true);
      InstallAutomatically(m);
    } else {
      menu_.SetTitle(UpdateItem::kInstallNow, "Download and install " + m.Version);
      menu_.SetHidden(UpdateItem::kInstallNow, false);
      menu_.SetHidden(UpdateItem::kRetry, true);
    }
    return;
  }
  pending_.reset();
  waiting_ = false;
  menu_.SetHidden(UpdateItem::kInstallNow, true);
  menu_.SetHidden(UpdateItem::kRetry, true);
  if (cfg_.Status && !m.Version.empty()) cfg_.Status->SetLatest(m.Version);
  // Not offered because it was given up: say so, not "Up to date".
  if (IsNewer(cfg_.CurrentVersion, m.Version) && GaveUp(m)) return;
  SetStatus(kPhaseUpToDate, "Up to date (" + DisplayVer(cfg_.CurrentVersion) + ")");
}

void UpdateLoop::DoInstall(const Manifest& m, bool manual) {
  if (GaveUp(m)) return;
  if (!CanInstall()) {
    SayNeedsSignedBuild();
    return;
  }
  waiting_ = false;
  if (manual && cfg_.BusyRuns) {
    if (const std::vector<std::string> busy = cfg_.BusyRuns(); !busy.empty()) {
      base::Logf("tray: update to {} stops {} running job(s): {}", m.Version, busy.size(),
                 base::JoinStrings(busy, ", "));
    }
  }
  const std::string target = !cfg_.ExePath.empty() ? cfg_.ExePath : Hooks().own_executable();
  if (target.empty()) {
    const base::Error e("the running executable's path is unknown");
    base::Logf("tray: update: resolve executable path: {}", e);
    menu_.SetTitle(UpdateItem::kStatus, "Update failed: cannot resolve own path");
    if (cfg_.Status) cfg_.Status->Set(kPhaseFailed, e.message());
    menu_.SetHidden(UpdateItem::kViewLog, false);
    return;
  }
  const Progress progress = [this](const std::string& stage) {
    menu_.SetTitle(UpdateItem::kStatus, stage);
    if (cfg_.Status) cfg_.Status->Set(PhaseFromStage(stage), "");
  };
  // Under the loop's context, so that a shutdown cuts a download short.
  auto s = cfg_.Apply
               ? cfg_.Apply(m, target, progress)
               : ApplyWithOptions(Ctx(), m, target, progress,
                                  ApplyOptions{.Relaunch = true, .Arguments = cfg_.Arguments});
  // Nothing newer to install is no failure: it is not counted and no retry is offered.
  if (!s && s.error().Is(ErrNotNewer)) {
    menu_.SetHidden(UpdateItem::kInstallNow, true);
    menu_.SetHidden(UpdateItem::kRetry, true);
    if (cfg_.Status) cfg_.Status->Set(kPhaseUpToDate, "");
    menu_.SetTitle(UpdateItem::kStatus,
                   "Already up to date (" + DisplayVer(cfg_.CurrentVersion) + ")");
    return;
  }
  if (!s) {
    // Counted by version, so that GaveUp can refuse it later. Retry shows even after the third
    // failure; the click then meets GaveUp, which hides the item.
    RecordInstallFailure(cfg_.StatePath, m.Version);
    const std::string detail = ShortReason(s.error());
    base::Logf("tray: update to {} failed: {}", m.Version, s.error());
    if (cfg_.Status) cfg_.Status->Set(kPhaseFailed, detail);
    menu_.SetTitle(UpdateItem::kStatus, "Update failed: " + detail);
    menu_.SetTitle(UpdateItem::kRetry, "Retry update to " + m.Version);
    menu_.SetHidden(UpdateItem::kRetry, false);
    menu_.SetHidden(UpdateItem::kViewLog, false);
    return;
  }
  if (cfg_.Status) cfg_.Status->Set(kPhaseRestarting, "");
  menu_.SetTitle(UpdateItem::kStatus, "Restarting…");
  // Quit runs on the loop's own thread, so it must not call Stop, which would join the thread from
  // itself.
  if (cfg_.Quit) cfg_.Quit();
}

}  // namespace vellicor::update
