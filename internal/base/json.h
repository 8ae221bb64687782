// JSON reading and writing with the system's rules; the writer alone, which
// needs no parser, is in json_writer.h.
//
// Writing: as json_writer.h says; Dump writes keys in insertion order.
//
// Reading: invalid UTF-8 inside strings reads as U+FFFD; duplicate keys are
// kept in document order so that readers can let the last one win; `Find`
// matches keys without regard to ASCII case. Raw members are cut out of the
// input byte for byte (`ScanObject`) and compacted by removing white space
// between tokens, never by parsing and dumping.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_writer.h"

namespace vellicor::base::json {

using Json = nlohmann::ordered_json;

// Compact text.
std::string Dump(const Json& value);
// Indented by `indent` spaces per level, as documents on disk are.
std::string DumpIndent(const Json& value, int indent = 2);

// Exactly one JSON value, surrounded by optional white space.
Result<Json> Parse(std::string_view text);
// The first JSON value of text; whatever follows it is ignored (request
// bodies are read leniently).
Result<Json> ParseFirst(std::string_view text);
// The first JSON value of text as an object, the rule for a request body
// that carries members: null reads as an empty object, any other value that
// is not an object is an error.
Result<Json> ParseFirstObject(std::string_view text);

// The value of the last member named `key` without regard to ASCII case;
// nullptr when obj is not an object or has no such member.
const Json* Find(const Json& obj, std::string_view key);
// The same with an exact key.
const Json* FindExact(const Json& obj, std::string_view key);

// Lenient readers of one member (found as Find finds it): a missing or null
// member leaves *out as it is; false when the member has another type or a
// number does not fit.
bool ReadMember(const Json& obj, std::string_view key, std::string* out);
bool ReadMember(const Json& obj, std::string_view key, bool* out);
bool ReadMember(const Json& obj, std::string_view key, int64_t* out);
bool ReadMember(const Json& obj, std::string_view key, uint16_t* out);

// One member of an object as it stands in the input.
struct RawMember {
  std::string key;       // decoded
  std::string_view raw;  // the value's bytes, a view into the scanned text
};
// The members of the object that `text` holds (white space around it
// allowed), in document order, duplicates included.
Result<std::vector<RawMember>> ScanObject(std::string_view text);
// The first JSON value of text as it stands there, without the white space
// around it; what follows is not read. The error names the first byte that
// is not JSON and why, as Go's encoding/json does:
//   invalid character "x" at byte 7 (after object key)
// or says "unexpected end of JSON input".
Result<std::string_view> FirstValue(std::string_view text);
// The elements of the array that `array` holds, as they stand in it.
// REQUIRES: array is one JSON value (FirstValue's).
Result<std::vector<std::string_view>> ScanArray(std::string_view array);
// Whether text is exactly one valid JSON value (white space around allowed).
bool Valid(std::string_view text);
// Valid JSON text with insignificant white space removed.
std::string Compact(std::string_view valid_json);
// Valid compact or loose JSON text re-indented, `indent` spaces per level,
// strings untouched.
std::string Indent(std::string_view valid_json, int indent = 2);

// A parsed value written by w, compacted.
Writer& WriteValue(Writer& w, const Json& v);

}  // namespace vellicor::base::json
