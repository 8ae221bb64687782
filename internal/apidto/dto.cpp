/*
 * Writes job and run records as JSON text and reads them back. On the way out, single records and
 * lists end in the AppendJobJSON and AppendRunJSON templates, while a request is written member by
 * member so that unset ones can be left out; raw JSON members pass through SafeRawJSON on both
 * paths. On the way in, a parser builds a table of Field entries, each a key with a decoder that
 * writes through a pointer into a local record, and DecodeObject runs the object's members against
 * it. The first error ends the parse, and no half-filled record is returned.
 */
#include "internal/apidto/dto.h"

#include <charconv>
#include <functional>
#include <type_traits>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace vellicor::apidto {

namespace json = base::json;

// ---------------------------------------------------------------------------
// Writing

std::string SafeRawJSON(std::string_view raw) {
  // The result is pasted unquoted into a larger document, so text that is not JSON would break the
  // whole answer; null keeps it readable.
  if (!json::Valid(raw)) return "null";
  std::string compact = json::Compact(raw);
  if (!base::ValidUTF8(compact)) compact = base::SanitizeUTF8(compact);
  // In valid JSON these characters can only stand inside strings, so each
  // one is replaced where it stands.
  std::string out;
  // Only a lower bound: an escaped "<" grows from one byte to six.
  out.reserve(compact.size());
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < compact.size() && compact[i + 1] == '\x80' &&
               (compact[i + 2] == '\xa8' || compact[i + 2] == '\xa9')) {
      out += compact[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // Skips two of the three bytes; the loop's own step passes the third.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

namespace detail {

// Presence decides, not content: an empty text that is set is written as "" and only nullopt as
// null.
void AppendOptString(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    AppendQuoted(out, *s);
  } else {
    out += "null";
  }
}

// Gives null in two cases: the member is absent, or its text is not valid JSON.
void AppendOptRaw(std::string& out, const std::optional<std::string>& raw) {
  if (raw) {
    out += SafeRawJSON(*raw);
  } else {
    out += "null";
  }
}

void AppendInt(std::string& out, int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

void AppendOptInt(std::string& out, const std::optional<int64_t>& v) {
  if (v) {
    AppendInt(out, *v);
  } else {
    out += "null";
  }
}

// An RFC 3339 time has no character that needs escaping, so the quotes are simply put around it.
void AppendTime(std::string& out, base::Time t) {
  out += '"';
  out += base::FormatRFC3339(t);
  out += '"';
}

}  // namespace detail

void AppendJSON(std::string& out, const JobDTO& job) { AppendJobJSON(out, job); }
void AppendJSON(std::string& out, const RunDTO& run) { AppendRunJSON(out, run); }

std::string ToJSON(const JobDTO& job) {
  std::string out;
  AppendJobJSON(out, job);
  return out;
}

std::string ToJSON(const RunDTO& run) {
  std::string out;
  AppendRunJSON(out, run);
  return out;
}

namespace {
template <typename T>
std::string ListJSON(const std::vector<T>& items) {
  std::string out;
  // 768 bytes per record is an estimate and 2 is for the brackets, so ten records reserve 7682
  // bytes. It affects reallocation only; longer records still fit.
  out.reserve(items.size() * 768 + 2);
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    AppendJSON(out, items[i]);
  }
  out += ']';
  return out;
}
}  // namespace

std::string ToJSON(const std::vector<JobDTO>& jobs) { return ListJSON(jobs); }
std::string ToJSON(const std::vector<RunDTO>& runs) { return ListJSON(runs); }

// The reverse of ParseJobCreateRequest. The lambda runs once per entry of the field table, which
// therefore sets the order of the keys, and picks the writer call at compile time from the
// member's type and kind.
std::string ToJSON(const JobCreateRequest& q) {
  json::Writer w;
  w.BeginObject();
  ForEachJobField(
      [&]<typename F, typename T>(F, const T& v) {
        // A plain text has no absent state, so empty stands for "not given" and its key is left
        // out.
        if constexpr (std::is_same_v<T, std::string>) {
          if (!v.empty()) w.Key(F::kKey).String(v);
        } else if (v) {
          w.Key(F::kKey);
          // Must come before the text case. Raw members are optional strings too, and would
          // otherwise go out as quoted text instead of as the JSON value they hold.
          if constexpr (F::kKind == JobFieldKind::kRaw) {
            w.Raw(SafeRawJSON(*v));
          } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            w.String(*v);
          } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
            w.Bool(*v);
          } else {
            w.Int(*v);
          }
        }
      },
      q);
  w.EndObject();
  return w.Take();
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// Names the type by the first byte alone, which is enough for text already split out as one JSON
// value. Whatever matches no case, empty text included, counts as a number.
const char* KindOf(std::string_view raw) {
  switch (raw.empty() ? '\0' : raw.front()) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

base::Error TypeError(std::string_view raw, std::string_view key, std::string_view type) {
  return base::Errorf("json: cannot unmarshal {} into field \"{}\" of type {}", KindOf(raw), key,
                      type);
}

// Decoders of one member's raw value. A JSON null gives nullopt.
base::Result<std::optional<std::string>> DecodeText(std::string_view raw, std::string_view key) {
  // A JSON string still has its quotes here, so the text "null" in quotes is not mistaken for a
  // null.
  if (raw == "null") return std::optional<std::string>();
  if (raw.empty() || raw.front() != '"') return base::Unexpected(TypeError(raw, key, "string"));
  auto v = json::Parse(raw);
  if (!v || !v->is_string()) return base::Unexpected(TypeError(raw, key, "string"));
  return std::optional<std::string>(v->get<std::string>());
}

base::Result<std::optional<bool>> DecodeBool(std::string_view raw, std::string_view key) {
  if (raw == "null") return std::optional<bool>();
  if (raw == "true") return std::optional<bool>(true);
  if (raw == "false") return std::optional<bool>(false);
  return base::Unexpected(TypeError(raw, key, "bool"));
}

// Accepts only plain digits with an optional minus sign that fit in 64 bits. The text is converted
// directly, without passing through a floating-point value that could round it.
base::Result<std::optional<int64_t>> DecodeInt(std::string_view raw, std::string_view key) {
  if (raw == "null") return std::optional<int64_t>();
  int64_t v = 0;
  const char* end = raw.data() + raw.size();
  auto [ptr, ec] = std::from_chars(raw.data(), end, v);
  // Catches numbers that are too large or only partly read: for 1.5 or 1e2 the conversion takes
  // the 1 and stops before the end. These errors quote the number itself.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && ptr != end)) {
    if (std::string_view(KindOf(raw)) == "number") {
      return base::Unexpected(
          base::Errorf("json: cannot unmarshal number {} into field \"{}\" of type int", raw, key));
    }
  }
  // Strings, objects and bools end up here, since the conversion finds no digit at their start.
  if (ec != std::errc() || ptr != end) return base::Unexpected(TypeError(raw, key, "int"));
  return std::optional<int64_t>(v);
}

// Goes through DecodeText first, so a number in this place is reported as a wrong type for a
// string, and only a real string can fail as a malformed time.
base::Result<std::optional<base::Time>> DecodeTime(std::string_view raw, std::string_view key) {
  auto text = DecodeText(raw, key);
  if (!text) return base::Unexpected(text.error());
  if (!*text) return std::optional<base::Time>();
  auto t = base::ParseRFC3339(**text);
  if (!t) return base::Unexpected(t.error().Wrap(fmt::format("json: field \"{}\"", key)));
  return std::optional<base::Time>(*t);
}

// One known member of a record: what to do with its raw value.
struct Field {
  // A view: the key's text must outlive the Field.
  std::string_view key;
  // Writes into the destination captured when the Field was built, so that record must stay in
  // place until decoding is done.
  std::function<base::Status(std::string_view raw)> decode;
};

// Decodes the first value of `text` as an object into `fields`. A null
// value decodes to nothing; any other non-object is an error.
base::Status DecodeObject(std::string_view text, std::string_view record,
                          const std::vector<Field>& fields) {
  auto value = json::FirstValue(text);
  if (!value) return base::Unexpected(value.error());
  if (*value == "null") return {};
  if (value->front() != '{') {
    return base::Unexpected(
        base::Errorf("json: cannot unmarshal {} into a {}", KindOf(*value), record));
  }
  auto members = json::ScanObject(*value);
  if (!members) return base::Unexpected(members.error());
  for (const json::RawMember& m : *members) {
    for (const Field& f : fields) {
      // Unknown keys match no field and are dropped undecoded. A repeated key is decoded again
      // over the earlier value, so NAME "a" followed by name "b" leaves "b".
      if (!base::EqualFold(m.key, f.key)) continue;
      // Members before the failing one are already stored, so a caller must discard its record on
      // error.
      if (auto st = f.decode(m.raw); !st) return st;
      break;
    }
  }
  return {};
}

// Field builders over a destination.
Field TextField(std::string_view key, std::string* dst) {
  return {key, [key, dst](std::string_view raw) -> base::Status {
            auto v = DecodeText(raw, key);
            if (!v) return base::Unexpected(v.error());
            if (*v) *dst = std::move(**v);  // null leaves a plain text as it was
            return {};
          }};
}
// Null resets the destination, so a later null also undoes an earlier value of the same key.
// TextField would keep that value.
Field OptTextField(std::string_view key, std::optional<std::string>* dst) {
  return {key, [key, dst](std::string_view raw) -> base::Status {
            auto v = DecodeText(raw, key);
            if (!v) return base::Unexpected(v.error());
            *dst = std::move(*v);
            return {};
          }};
}
// Cannot fail and keeps the bytes as they came, spacing included. The destination is set whenever
// the key is present, which lets a request tell null from a missing key.
Field RawField(std::string_view key, std::optional<std::string>* dst) {
  return {key, [dst](std::string_view raw) -> base::Status {
            *dst = std::string(raw);
            return {};
          }};
}
// A raw member whose JSON null means absent (the output records).
Field RawOrNullField(std::string_view key, std::optional<std::string>* dst) {
  return {key, [dst](std::string_view raw) -> base::Status {
            if (raw == "null") {
              dst->reset();
            } else {
              *dst = json::Compact(raw);
            }
            return {};
          }};
}
Field OptBoolField(std::string_view key, std::optional<bool>* dst) {
  return {key, [key, dst](std::string_view raw) -> base::Status {
            auto v = DecodeBool(raw, key);
            if (!v) return base::Unexpected(v.error());
            *dst = *v;
            return {};
          }};
}
// A plain bool cannot be absent, so null leaves the record's default. IntField and TimeField do
// the same, while their Opt forms reset to nullopt.
Field BoolField(std::string_view key, bool* dst) {
  return {key, [key, dst](std::string_view raw) -> base::Status {
            auto v = DecodeBool(raw, key);
            if (!v) return base::Unexpected(v.error());
            if (*v) *dst = **v;
            return {};
          }};
}
Field OptIntField(std::string_view key, std::optional<int64_t>* dst) {
  return {key, [key, dst](std::string_view raw) -> base::Status {
            auto v = DecodeInt(raw, key);
            if (!v) return base::Unexpected(v.error());
            *dst = *v;
            return {};
          }};
}
Field IntField(std::string_view key, int64_t* dst) {
  return {key, [key, dst](std::string_view raw) -> base::Status {
            auto v = DecodeInt(raw, key);
            if (!v) return base::Unexpected(v.error());
            if (*v) *dst = **v;
            return {};
          }};
}
Field TimeField(std::string_view key, base::Time* dst) {
  return {key, [key, dst](std::string_view raw) -> base::Status {
            auto v = DecodeTime(raw, key);
            if (!v) return base::Unexpected(v.error());
            if (*v) *dst = **v;
            return {};
          }};
}
Field OptTimeField(std::string_view key, std::optional<base::Time>* dst) {
  return {key, [key, dst](std::string_view raw) -> base::Status {
            auto v = DecodeTime(raw, key);
            if (!v) return base::Unexpected(v.error());
            *dst = *v;
            return {};
          }};
}

// What a raw member's JSON null becomes: the text "null" in a request,
// where it clears what is stored, or absent in a record.
enum class RawNull { kAsText, kAsAbsent };

// The decoders of a job record's members, from the field table.
template <typename R>
std::vector<Field> JobFields(R& r, RawNull raw_null) {
  // The entries point into r, so r must not be moved or destroyed while they are in use.
  std::vector<Field> fields;
  ForEachJobField(
      [&]<typename F, typename T>(F, T& m) {
        constexpr std::string_view key = F::kKey;
        // The kind is checked before the type because raw members share their type with optional
        // texts; DecodeText would refuse an object there.
        if constexpr (F::kKind == JobFieldKind::kRaw) {
          fields.push_back(raw_null == RawNull::kAsText ? RawField(key, &m)
                                                        : RawOrNullField(key, &m));
        } else if constexpr (std::is_same_v<T, std::string>) {
          fields.push_back(TextField(key, &m));
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          fields.push_back(OptTextField(key, &m));
        } else if constexpr (std::is_same_v<T, bool>) {
          fields.push_back(BoolField(key, &m));
        } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
          fields.push_back(OptBoolField(key, &m));
        } else if constexpr (std::is_same_v<T, int64_t>) {
          fields.push_back(IntField(key, &m));
        } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
          fields.push_back(OptIntField(key, &m));
        } else {
          // A member type without a decoder stops the build here instead of being skipped at run
          // time.
          static_assert(std::is_same_v<T, base::Time>);
          fields.push_back(TimeField(key, &m));
        }
      },
      r);
  return fields;
}

// Hands each element's text to the single-record parser. One bad element fails the whole list; a
// null element becomes a record with default values, as it does for that parser.
template <typename T>
base::Result<std::vector<T>> ParseList(std::string_view text,
                                       base::Result<T> (*parse)(std::string_view)) {
  auto value = json::FirstValue(text);
  if (!value) return base::Unexpected(value.error());
  std::vector<T> out;
  // A null in place of the array reads as an empty list.
  if (*value == "null") return out;
  auto elements = json::ScanArray(*value);
  if (!elements) return base::Unexpected(elements.error());
  for (std::string_view e : *elements) {
    auto item = parse(e);
    if (!item) return base::Unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace

base::Result<JobCreateRequest> ParseJobCreateRequest(std::string_view text) {
  JobCreateRequest q;
  // A raw null has to survive as text here, because in a request it means something other than a
  // missing key.
  const std::vector<Field> fields = JobFields(q, RawNull::kAsText);
  if (auto st = DecodeObject(text, "job request", fields); !st) return base::Unexpected(st.error());
  return q;
}

base::Result<JobDTO> ParseJobDTO(std::string_view text) {
  JobDTO j;
  const std::vector<Field> fields = JobFields(j, RawNull::kAsAbsent);
  if (auto st = DecodeObject(text, "job", fields); !st) return base::Unexpected(st.error());
  return j;
}

base::Result<RunDTO> ParseRunDTO(std::string_view text) {
  RunDTO r;
  std::optional<bool> truncated;
  // Written by hand, unlike the job tables: a key added to AppendRunJSON needs its entry here too,
  // or it is ignored as unknown.
  const std::vector<Field> fields = {
      TextField("id", &r.ID),
      TextField("job_id", &r.JobID),
      TextField("status", &r.Status),
      OptIntField("exit_code", &r.ExitCode),
      OptIntField("pid", &r.PID),
      TimeField("started_at", &r.StartedAt),
      OptTimeField("finished_at", &r.FinishedAt),
      TextField("triggered_by", &r.TriggeredBy),
      OptTextField("output", &r.Output),
      OptBoolField("output_truncated", &truncated),
  };
  if (auto st = DecodeObject(text, "run", fields); !st) return base::Unexpected(st.error());
  // The writer emits this key only when it is true, so a missing key, like a null, means false.
  r.OutputTruncated = truncated.value_or(false);
  return r;
}

base::Result<std::vector<JobDTO>> ParseJobDTOList(std::string_view text) {
  return ParseList<JobDTO>(text, &ParseJobDTO);
}

base::Result<std::vector<RunDTO>> ParseRunDTOList(std::string_view text) {
  return ParseList<RunDTO>(text, &ParseRunDTO);
}

}  // namespace vellicor::apidto
