// Schedule descriptions: whether and when a job fires next, and its
// schedule in one line of English. Nothing here validates a schedule:
// whatever is stored is described as well as the rules allow, and what
// they do not recognise falls back to a literal listing.
#include "internal/scheduler/schedule.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <array>

#include "internal/base/jobvalues.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/scheduler/cron.h"
#include "internal/status/internal.h"

namespace vellicor::status::internal {

namespace json = base::json;

namespace {

// Indexed directly by the civil weekday, with Sunday as 0. Months count from 1, so LocalText
// subtracts 1 for the next table.
constexpr std::array<const char*, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The members of a configuration object as written; none when the text is
// absent or no object. Keys match without regard to case; the last wins.
class Config {
 public:
  // Absent text and text that is no object both leave the member list empty, so every later lookup
  // finds nothing and the callers use their defaults.
  explicit Config(const std::optional<std::string>& text) {
    if (!text) return;
    auto members = json::ScanObject(*text);
    if (!members) return;
    ok_ = true;
    members_ = std::move(*members);
  }
  bool ok() const { return ok_; }
  std::optional<std::string_view> Raw(std::string_view key) const {
    std::optional<std::string_view> found;
    for (const json::RawMember& m : members_) {
      // No early exit: a later duplicate must overwrite an earlier one for the last to win.
      if (base::EqualFold(m.key, key)) found = m.raw;
    }
    return found;
  }
  // A text member's value; none for any other JSON type.
  std::optional<std::string> Text(std::string_view key) const {
    auto raw = Raw(key);
    if (!raw) return std::nullopt;
    auto v = json::Parse(*raw);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  }

 private:
  bool ok_ = false;
  std::vector<json::RawMember> members_;
};

// A text gives its text, a number its literal as written, anything else
// the empty text.
std::string FieldString(std::string_view raw) {
  if (raw.empty()) return "";
  const char c = raw.front();
  if (c == '-' || (c >= '0' && c <= '9')) return std::string(raw);  // a number as written
  if (c != '"') return "";
  auto v = json::Parse(raw);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// The empty text means "not recognised" and sends Describe to the literal listing. "mon,wed" gives
// "Mon, Wed", but "1,3" gives nothing, since of the numeric forms only "1-5" is known.
std::string DowText(std::string_view field) {
  const std::string v = base::ToLowerASCII(field);
  if (v == "*") return "Daily";
  if (v == "1-5" || v == "mon-fri") return "Weekdays";
  if (v == "sat,sun" || v == "sun,sat" || v == "sat-sun") return "Weekends";
  static const std::pair<const char*, const char*> kNames[] = {
      {"mon", "Mon"}, {"tue", "Tue"}, {"wed", "Wed"}, {"thu", "Thu"},
      {"fri", "Fri"}, {"sat", "Sat"}, {"sun", "Sun"}};
  std::vector<std::string> names;
  for (const std::string& part : base::Split(v, ',')) {
    const std::string_view p = base::TrimSpace(part);
    const char* name = nullptr;
    for (const auto& [k, n] : kNames) {
      if (p == k) name = n;
    }
    // One unknown part rejects the whole field, so a partial list of days is never shown as if it
    // were complete.
    if (!name) return "";
    names.emplace_back(name);
  }
  return base::JoinStrings(names, ", ");
}

// Uses the largest unit that divides evenly: 7200 gives "2 hours", 5400 gives "90 minutes" and 90
// gives "90 seconds". Zero and negative values skip the larger units and are printed as seconds.
// The text has to read well after "Every ".
std::string EveryText(int64_t seconds) {
  if (seconds > 0 && seconds % 3600 == 0) {
    return seconds == 3600 ? "hour" : fmt::format("{} hours", seconds / 3600);
  }
  if (seconds > 0 && seconds % 60 == 0) {
    return seconds == 60 ? "minute" : fmt::format("{} minutes", seconds / 60);
  }
  if (seconds == 1) return "second";
  return fmt::format("{} seconds", seconds);
}

// Hours 0 and 12 both show as 12: 0:05 is "12:05 AM", 12:05 is "12:05 PM" and 13:05 is "1:05 PM".
std::string TwelveHour(int hour, int minute) {
  return fmt::format("{}:{:02} {}", hour % 12 == 0 ? 12 : hour % 12, minute,
                     hour < 12 ? "AM" : "PM");
}

// The zone's abbreviation at `t` ("CET", "EDT"); the zone's name when the
// zone database cannot tell.
std::string Abbreviation(const std::string& zone, base::Time t) {
  if (zone == "UTC") return "UTC";
  // locate_zone throws for a name it does not know. Caught here so that a missing zone entry
  // changes only the label and does not fail the whole status.
  try {
    const auto info =
        date::locate_zone(zone)->get_info(date::sys_seconds(std::chrono::seconds(t.Unix())));
    return info.abbrev;
  } catch (const std::exception&) {
    return zone;
  }
}

std::string ZoneLabel(const std::string& zone, bool explicit_zone, std::optional<base::Time> next,
                      base::Time now) {
  if (!explicit_zone) return "UTC (no time zone set)";
  // The abbreviation depends on the date because of summer time, so it is taken at the next run
  // when there is one, and at `now` otherwise.
  return Abbreviation(zone, next.value_or(now));
}

// "Tue Mar 5, 9:07 AM CET": `t` read in the zone.
std::string LocalText(const scheduler::CronZone& zone, base::Time t) {
  // The offset is taken at `t` itself, then added so that the UTC calendar fields read as local
  // wall time. With an offset of 3600, 08:07 UTC reads as 9:07 AM.
  const int32_t offset = zone.PeriodAt(t.Unix()).offset;
  const base::Civil c = base::Time::FromUnix(t.Unix() + offset).UTC();
  return fmt::format("{} {} {}, {} {}", kWeekdays[c.weekday], kMonths[c.month - 1], c.day,
                     TwelveHour(c.hour, c.minute), Abbreviation(zone.name(), t));
}

// Begins with its own comma because it is appended to a finished description: a stored "us" gives
// ", US business days only".
std::string BusinessDaysSuffix(const store::Job& job, const Config& cfg) {
  if (job.ScheduleType != base::kScheduleCron) return "";
  auto days = cfg.Text("business_days");
  if (!days || days->empty()) return "";
  return ", " + base::ToUpperASCII(*days) + " business days only";
}

}  // namespace

namespace {

// Takes the parsed configuration so that ScheduleBlock, which also needs it for the zone and the
// suffix, parses the text only once.
std::string Describe(const store::Job& job, const Config& cfg, const std::string& zone_name,
                     bool explicit_zone, std::optional<base::Time> next, base::Time now) {
  if (job.ScheduleType == base::kScheduleInterval) {
    // A missing or non-integer "seconds" keeps this default and reads "Every minute".
    int64_t seconds = 60;
    if (auto raw = cfg.Raw("seconds")) {
      auto v = json::Parse(*raw);
      if (v && v->is_number_integer()) seconds = v->get<int64_t>();
    }
    return "Every " + EveryText(seconds);
  }
  if (job.ScheduleType != base::kScheduleCron) return job.ScheduleType;

  constexpr std::array<const char*, 5> kFields = {"minute", "hour", "day", "month", "day_of_week"};
  // A field that is missing or yields no text counts as "*", so it is treated as unrestricted and
  // left out of the listing.
  std::array<std::string, 5> f = {"*", "*", "*", "*", "*"};
  for (size_t i = 0; i < kFields.size(); ++i) {
    if (auto raw = cfg.Raw(kFields[i])) {
      std::string v = FieldString(*raw);
      if (!v.empty()) f[i] = std::move(v);
    }
  }
  const std::string& minute = f[0];
  const std::string& hour = f[1];
  const std::string zone = ZoneLabel(zone_name, explicit_zone, next, now);
  const std::string days = DowText(f[4]);
  // The English phrases cannot express a day of the month or a month, so they are used only when
  // both are open and the weekdays were recognised.
  if (f[2] == "*" && f[3] == "*" && !days.empty()) {
    const auto m = base::ParseInt(minute);
    const auto h = base::ParseInt(hour);
    const bool minute_ok = m && *m >= 0 && *m <= 59;
    const std::string suffix = days == "Daily" ? "" : ", " + days;
    // ParseInt fails on lists, ranges and steps, so only plain numbers get this form. Minute 30,
    // hour 14 and "mon-fri" give "Weekdays at 2:30 PM" and the zone label.
    if (minute_ok && h && *h >= 0 && *h <= 23) {
      return fmt::format("{} at {} {}", days,
                         TwelveHour(static_cast<int>(*h), static_cast<int>(*m)), zone);
    }
    if (minute_ok && hour == "*") return fmt::format("Hourly at :{:02}{}", *m, suffix);
    if (base::HasPrefix(minute, "*/") && hour == "*") {
      const auto n = base::ParseInt(std::string_view(minute).substr(2));
      if (n && *n > 0) return "Every " + EveryText(*n * 60) + suffix;
    }
  }
  std::vector<std::string> listed;
  for (size_t i = 0; i < kFields.size(); ++i) {
    // Shows only the restricted fields, as stored: minute 0, hour 9 and day 1 give "minute=0
    // hour=9 day=1".
    if (f[i] != "*") listed.push_back(fmt::format("{}={}", kFields[i], f[i]));
  }
  return fmt::format("Cron: {} ({})", base::JoinStrings(listed, " "), zone);
}

}  // namespace

std::string HumanSchedule(const store::Job& job, const std::string& zone_name, bool explicit_zone,
                          std::optional<base::Time> next, base::Time now) {
  return Describe(job, Config(job.ScheduleConfig), zone_name, explicit_zone, next, now);
}

Schedule ScheduleBlock(const store::Job& job, base::Time now, const Service::NextRuns& next) {
  Schedule s;
  s.Type = job.ScheduleType;
  s.Source = "job_config";
  // Returns before the zone, the next run and the enabled flag are looked at, so a disabled manual
  // job is still "not_applicable".
  if (job.ScheduleType == base::kScheduleManual) {
    s.State = "not_applicable";
    s.Human = "Manual";
    return s;
  }
  std::shared_ptr<const scheduler::CronZone> zone = scheduler::CronZone::UTC();
  const Config cfg(job.ScheduleConfig);
  if (job.ScheduleType == base::kScheduleCron) {
    auto tz = cfg.Text("tz");
    if (tz && !tz->empty()) {
      // A zone name that cannot be loaded leaves UTC in force and TZExplicit false, so the block
      // reads the same as for a job with no zone set.
      if (auto loaded = scheduler::CronLocation(*tz)) {
        zone = *loaded;
        s.TZExplicit = true;
      }
    }
    s.TZ = s.TZExplicit ? zone->name() : "UTC";
  }
  std::optional<base::Time> next_at;
  // A job missing from the map has no registered next run. Both next-run fields then stay unset,
  // and an enabled job gets the detail text below.
  if (auto it = next.find(job.ID); it != next.end()) {
    next_at = it->second;
    s.NextRunAt = next_at;
    if (job.ScheduleType == base::kScheduleCron) s.NextRunLocal = LocalText(*zone, *next_at);
  }
  s.Human =
      Describe(job, cfg, zone->name(), s.TZExplicit, next_at, now) + BusinessDaysSuffix(job, cfg);
  // Disabled takes precedence over any next run found in the map, and the source stays
  // "job_config" because the flag comes from the job itself.
  if (!job.Enabled) {
    s.State = "disabled";
  } else if (!next_at) {
    s.State = "enabled";
    s.Source = "scheduler";
    s.Detail = "enabled but not currently registered with the scheduler";
  } else {
    // A next run at exactly `now` already counts as due.
    s.State = *next_at > now ? "enabled" : "due";
    s.Source = "scheduler";
  }
  return s;
}

}  // namespace vellicor::status::internal
