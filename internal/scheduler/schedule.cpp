/*
 * Turns a job's schedule type and the JSON text of its configuration into a fire-time trigger and,
 * for cron, an optional business-day gate. BuildTrigger and ParseGate each split the text into raw
 * members and decode the keys they know. BuildTrigger joins the five cron fields into one
 * expression for the cron parser, while ParseGate reads the business-day keys and the zone.
 * Failures travel back as error values, so the first one found is the one reported.
 * CronTrigger::Next later filters the times that the parsed schedule yields.
 */
#include "internal/scheduler/schedule.h"

#include <fmt/format.h>

#include <charconv>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace vellicor::scheduler {
namespace {

using base::Error;
using base::Errorf;
using base::Result;
using base::Status;
using base::Time;
using base::Unexpected;
namespace json = base::json;

// The members of a configuration object in document order, or none for an
// absent, empty or null configuration. Later members of the same key are
// applied after earlier ones, so the last one wins.
Result<std::vector<json::RawMember>> Members(const std::optional<std::string>& config) {
  if (!config || config->empty()) return std::vector<json::RawMember>{};
  if (base::TrimSpace(*config) == "null") return std::vector<json::RawMember>{};
  return json::ScanObject(*config);
}

// The raw text keeps its quotes, so the JSON string "null" is six characters long and does not
// count as null.
bool IsNull(std::string_view raw) { return raw == "null"; }

// A JSON string member's text; nullopt when the raw value is not a string.
std::optional<std::string> StringValue(std::string_view raw) {
  if (raw.empty() || raw[0] != '"') return std::nullopt;
  auto v = json::Parse(raw);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A JSON number written as a decimal 64-bit integer (no fraction, no
// exponent); nullopt otherwise.
std::optional<int64_t> WholeNumber(std::string_view raw) {
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // Both checks are needed: "1.5" and "1e3" parse as 1 and stop early, which only ptr shows, while
  // 99999999999999999999 is consumed whole and fails through ec.
  if (ec != std::errc() || ptr != raw.data() + raw.size()) return std::nullopt;
  return v;
}

bool LooksLikeNumber(std::string_view raw) {
  return !raw.empty() && (raw[0] == '-' || (raw[0] >= '0' && raw[0] <= '9'));
}

// Null leaves the field as it was, so a 5 followed by a null for the same key keeps 5. A string is
// stored unchecked, and a whole number keeps its own digits: -5 becomes "-5" and is left for the
// cron parser to reject.
Status DecodeCronField(std::string_view raw, std::string& field) {
  if (IsNull(raw)) return {};
  if (auto s = StringValue(raw)) {
    field = *s;
    return {};
  }
  if (!LooksLikeNumber(raw)) {
    return Unexpected(Errorf("cron field must be a string or a number, got {}", raw));
  }
  if (!WholeNumber(raw))
    return Unexpected(Errorf("cron field must be a whole number, got {}", raw));
  field = std::string(raw);
  return {};
}

// An optional text member: null clears it, a string sets it.
Status DecodeOptionalText(std::string_view key, std::string_view raw,
                          std::optional<std::string>& out) {
  if (IsNull(raw)) {
    out.reset();
    return {};
  }
  auto s = StringValue(raw);
  if (!s) return Unexpected(Errorf("{} must be a string, got {}", key, raw));
  out = std::move(*s);
  return {};
}

struct CronFields {
  std::string minute = "*";
  std::string hour = "*";
  std::string day = "*";
  std::string month = "*";
  std::string day_of_week = "*";
  std::optional<std::string> tz;
};

// The business-day keys are passed over here like unknown ones; ParseGate reads them. A bad value
// fails the whole decode even if a later duplicate is good.
Result<CronFields> DecodeCronFields(const std::optional<std::string>& config) {
  VL_ASSIGN_OR_RETURN(auto members, Members(config));
  CronFields f;
  struct Slot {
    std::string_view key;
    std::string* field;
  };
  // The slots point into f, so f has to outlive the loop and must not be replaced while they are
  // in use.
  const Slot slots[] = {{"minute", &f.minute},
                        {"hour", &f.hour},
                        {"day", &f.day},
                        {"month", &f.month},
                        {"day_of_week", &f.day_of_week}};
  for (const json::RawMember& m : members) {
    if (base::EqualFold(m.key, "tz")) {
      VL_RETURN_IF_ERROR(DecodeOptionalText("tz", m.raw, f.tz));
      continue;
    }
    for (const Slot& slot : slots) {
      if (!base::EqualFold(m.key, slot.key)) continue;
      VL_RETURN_IF_ERROR(DecodeCronField(m.raw, *slot.field));
    }
  }
  // Runs after all members, so an empty string undoes an earlier value. It also keeps the joined
  // expression at five parts and makes an empty hour count as "*" when fixed_hour is worked out.
  for (std::string* field : {&f.minute, &f.hour, &f.day, &f.month, &f.day_of_week}) {
    if (field->empty()) field->push_back('*');  // an empty field means every value
  }
  return f;
}

// Unlike a cron field, null puts the default back: 15 followed by null gives 60. The range is left
// to BuildTrigger, so 0 and -5 pass here.
Result<int64_t> DecodeIntervalSeconds(const std::optional<std::string>& config) {
  VL_ASSIGN_OR_RETURN(auto members, Members(config));
  int64_t seconds = kDefaultIntervalSeconds;
  for (const json::RawMember& m : members) {
    if (!base::EqualFold(m.key, "seconds")) continue;
    if (IsNull(m.raw)) {
      seconds = kDefaultIntervalSeconds;
      continue;
    }
    auto v = WholeNumber(m.raw);
    if (!v) return Unexpected(Errorf("seconds must be a whole number, got {}", m.raw));
    seconds = *v;
  }
  return seconds;
}

bool IsCalendarCode(std::string_view s) {
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  // The emptiness test has to come before s[0] is read. Only the first character is barred from
  // being a hyphen, so "LSE-1" passes and "-XNYS" does not.
  if (s.empty() || s.size() > 32 || !alnum(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!alnum(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

Time CronTrigger::Next(Time from) const {
  Time n = schedule_.Next(from);
  // With minute 30 and hour 1 in New York, the fire after 2026-11-01T05:30Z would be 06:30Z, which
  // is 01:30 again; it is dropped and 06:30Z on the 2nd is returned. The zero time ends the loop
  // before the zone is asked about it.
  while (fixed_hour_ && !n.IsZero() && schedule_.zone().IsRepeatedLocalTime(n)) {
    n = schedule_.Next(n);
  }
  return n;
}

bool IsRepeatedLocalTime(Time inst, const CronZone& loc) { return loc.IsRepeatedLocalTime(inst); }

Result<std::shared_ptr<const CronZone>> CronLocation(const std::optional<std::string>& tz) {
  if (!tz || tz->empty()) return CronZone::UTC();
  auto zone = CronZone::Load(*tz);
  if (!zone)
    return Unexpected(zone.error().WrapAs(
        fmt::format("invalid tz {}: {}", base::Quote(*tz), zone.error().message())));
  return zone;
}

// The type is compared exactly, so "CRON" is unknown although keys ignore case. Success may still
// carry a null pointer, so a caller must test the pointer as well as the result.
Result<std::shared_ptr<const Trigger>> BuildTrigger(std::string_view schedule_type,
                                                    const std::optional<std::string>& config) {
  if (schedule_type == kScheduleManual) return std::shared_ptr<const Trigger>();
  if (schedule_type == kScheduleInterval) {
    auto seconds = DecodeIntervalSeconds(config);
    if (!seconds) return Unexpected(seconds.error().Wrap("invalid interval schedule_config"));
    // A period that does not move the fire time forward would fire without
    // end; one beyond the 64-bit nanosecond range cannot be held.
    if (*seconds < 1 || *seconds > kMaxIntervalSeconds) {
      return Unexpected(Errorf("interval seconds must be between 1 and {}", kMaxIntervalSeconds));
    }
    // The upper bound keeps the nanosecond count in range: 9223372036 seconds is
    // 9223372036000000000 ns, below the limit of 9223372036854775807, and one second more would
    // exceed it.
    return std::shared_ptr<const Trigger>(
        std::make_shared<IntervalTrigger>(base::SecondsToDuration(*seconds)));
  }
  if (schedule_type == kScheduleCron) {
    auto fields = DecodeCronFields(config);
    if (!fields) return Unexpected(fields.error().Wrap("invalid cron schedule_config"));
    VL_ASSIGN_OR_RETURN(auto zone, CronLocation(fields->tz));
    // Fields are joined by spaces without a look inside them, so a minute of "1 2" yields six
    // parts and the parser refuses the expression.
    const std::string expr = fmt::format("{} {} {} {} {}", fields->minute, fields->hour,
                                         fields->day, fields->month, fields->day_of_week);
    auto schedule = CronSchedule::Parse(expr, zone);
    if (!schedule) {
      return Unexpected(schedule.error().WrapAs(fmt::format(
          "invalid cron expression {}: {}", base::Quote(expr), schedule.error().message())));
    }
    const bool fixed_hour = fields->hour.find('*') == std::string::npos;
    return std::shared_ptr<const Trigger>(
        std::make_shared<CronTrigger>(std::move(*schedule), fixed_hour));
  }
  return Unexpected(Errorf("unknown schedule_type {}", base::Quote(schedule_type)));
}

// There are three outcomes: an error, success without a gate, and a gate. The cron fields are not
// checked here.
Result<std::optional<BusinessDayGate>> ParseGate(std::string_view schedule_type,
                                                 const std::optional<std::string>& config) {
  if (schedule_type != kScheduleCron || !config || config->empty()) {
    return std::optional<BusinessDayGate>();
  }
  auto members = Members(config);
  if (!members) return Unexpected(members.error().Wrap("invalid cron schedule_config"));
  std::optional<std::string> calendar, unknown, tz;
  for (const json::RawMember& m : *members) {
    // Starts out as success, so a key that matches none of the branches passes.
    Status st;
    if (base::EqualFold(m.key, "business_days")) {
      st = DecodeOptionalText("business_days", m.raw, calendar);
    } else if (base::EqualFold(m.key, "business_days_unknown")) {
      st = DecodeOptionalText("business_days_unknown", m.raw, unknown);
    } else if (base::EqualFold(m.key, "tz")) {
      st = DecodeOptionalText("tz", m.raw, tz);
    }
    if (!st) return Unexpected(st.error().Wrap("invalid cron schedule_config"));
  }
  if (calendar && !calendar->empty()) {
    if (!IsCalendarCode(*calendar)) {
      return Unexpected(Errorf("invalid business_days calendar {}", base::Quote(*calendar)));
    }
    BusinessDayGate gate;
    gate.calendar = base::ToUpperASCII(*calendar);
    // Values are matched with case, so "Skip" is refused, and so is an empty string. Null has
    // already cleared the option and therefore means "run".
    if (unknown && *unknown == "skip") {
      gate.skip_unknown = true;
    } else if (unknown && *unknown != "run") {
      return Unexpected(Errorf("business_days_unknown must be \"run\" or \"skip\", got {}",
                               base::Quote(*unknown)));
    }
    VL_ASSIGN_OR_RETURN(gate.zone, CronLocation(tz));
    return std::optional<BusinessDayGate>(std::move(gate));
  }
  // Presence alone matters here: even "run" or an empty string is refused when the calendar is
  // absent or empty.
  if (unknown) return Unexpected(Error("business_days_unknown needs business_days"));
  return std::optional<BusinessDayGate>();
}

Status ValidateSchedule(std::string_view schedule_type,
                        const std::optional<std::string>& schedule_config) {
  // Has to come first, because ParseGate answers an unknown type with success and no gate.
  VL_RETURN_IF_ERROR(BuildTrigger(schedule_type, schedule_config));
  VL_RETURN_IF_ERROR(ParseGate(schedule_type, schedule_config));
  return {};
}

}  // namespace vellicor::scheduler
