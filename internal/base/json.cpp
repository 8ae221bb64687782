/*
 * Reads, checks and writes JSON in two ways: as nlohmann trees and as text left in place. Parsing
 * repairs the text, then feeds Builder through the library's SAX interface so that duplicate keys
 * survive; the Find and ReadMember functions look into the resulting tree. Scanner walks raw text
 * without building a tree and serves the functions that return slices or a yes or no. Tree output
 * and Writer share the same code for quoting strings and for floating-point numbers, so both come
 * out alike.
 */
#include "internal/base/json.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace vellicor::base::json {
namespace {

constexpr int kMaxDepth = 512;

// Signed and unsigned integers are read by their own type, so values above INT64_MAX print in
// full. JSON has no text for infinity or NaN, so these become null.
void AppendNumber(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      out += fmt::format("{}", v.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += fmt::format("{}", v.get<uint64_t>());
      break;
    default: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) {
        out += "null";
      } else {
        out += Json(d).dump();  // shortest text that reads back the same
      }
    }
  }
}

// Writes v recursively; depth is the number of containers around it and sets the indentation. An
// indent of 0 or less gives one line without spaces. Binary and discarded values, which JSON text
// cannot express, become null, and an empty container takes no line break.
void DumpTo(std::string& out, const Json& v, int indent, int depth) {
  auto newline = [&](int level) {
    if (indent <= 0) return;
    out += '\n';
    out.append(static_cast<size_t>(level * indent), ' ');
  };
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::string:
      AppendQuoted(out, v.get_ref<const std::string&>());
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      AppendNumber(out, v);
      break;
    case Json::value_t::binary:
      out += "null";
      break;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        DumpTo(out, e, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendQuoted(out, key);
        out += indent > 0 ? ": " : ":";
        DumpTo(out, e, indent, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
  }
}

// Builds an ordered_json tree and keeps duplicate keys (in document order)
// instead of overwriting the first occurrence.
class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // sax_parse calls these in document order, and a false return stops it. Scalars go straight into
  // the waiting slot; a start also keeps its container on the stack until the matching end.
  bool null() { return Put(Json(nullptr)); }
  bool boolean(bool v) { return Put(Json(v)); }
  bool number_integer(number_integer_t v) { return Put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return Put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return Put(Json(v)); }
  bool string(string_t& v) { return Put(Json(std::move(v))); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(Json::object()); }
  bool key(string_t& k) {
    Json* obj = stack_.back();
    // ordered_json keeps its members in a vector of pairs. Appending to that vector directly
    // avoids the lookup by key, so {"a":1,"a":2} keeps both members.
    auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(
        obj->get_ref<Json::object_t&>());
    members.emplace_back(std::move(k), Json());
    pending_ = &members.back().second;
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& e) {
    // The library's text quotes the last token it read, which may be a
    // secret on its way to a log: keep only the reason and the position.
    std::string_view what = e.what();
    if (auto cut = what.find("; last read"); cut != std::string_view::npos)
      what = what.substr(0, cut);
    if (auto tag = what.find("] "); tag != std::string_view::npos) what.remove_prefix(tag + 2);
    error_ = fmt::format("invalid JSON at byte {}: {}", pos, what);
    return false;
  }

  Json root;
  std::string error_;

 private:
  // Finds where the next value goes: the root, a new last element of the open array, or the member
  // that key() has just added. pending_ is cleared so that it serves one value.
  Json* Slot() {
    if (stack_.empty()) return &root;
    Json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(Json());
      return &top->back();
    }
    Json* slot = pending_;
    pending_ = nullptr;
    return slot;
  }
  bool Put(Json v) {
    *Slot() = std::move(v);
    return true;
  }
  bool Open(Json v) {
    // 512 containers may be open at once and the next one is refused. error_ is set here because
    // the library does not call parse_error when a callback returns false.
    if (stack_.size() >= kMaxDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    Json* slot = Slot();
    *slot = std::move(v);
    stack_.push_back(slot);
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  // The open containers, outermost first. These pointers into the tree stay valid because only the
  // innermost container grows; its parents get no new elements until it is closed.
  std::vector<Json*> stack_;
  Json* pending_ = nullptr;
};

// The value of a hex digit, or -1.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of four hex digits at s[at], or -1.
int Hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    const int d = HexDigit(s[k]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// An escaped surrogate without its partner is read as U+FFFD, as the other
// readers here read it; nlohmann would refuse the whole text.
void ReplaceLoneSurrogates(std::string& s) {
  if (s.find("\\u") == std::string::npos) return;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != '\\') continue;
    if (s[i + 1] != 'u') {
      ++i;  // a two-character escape, "\\\\" among them
      continue;
    }
    const int unit = Hex4(s, i + 2);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 7 < s.size() && s[i + 6] == '\\' &&
        s[i + 7] == 'u') {
      const int low = Hex4(s, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // A pair has 12 characters: 11 are skipped here and one by the loop.
        i += 11;  // a whole pair
        continue;
      }
    }
    // The replacement has the same length, so the offsets still hold. Broken hex digits give -1
    // and are left for the parser to refuse.
    if (unit >= 0xD800 && unit <= 0xDFFF) s.replace(i + 2, 4, "fffd");
    if (unit >= 0) i += 5;
  }
}

// strict refuses anything but space after the first value; without it the rest is ignored. Byte
// positions in the error count in the repaired copy, not in text.
Result<Json> ParseImpl(std::string_view text, bool strict) {
  std::string clean = SanitizeUTF8(text);
  ReplaceLoneSurrogates(clean);
  Builder b;
  bool ok = false;
  try {
    ok = Json::sax_parse(clean, &b, Json::input_format_t::json, strict);
  } catch (const std::exception& e) {
    b.error_ = e.what();
    ok = false;
  }
  if (!ok) {
    if (b.error_.empty()) b.error_ = "invalid JSON";
    return Unexpected(Error(b.error_));
  }
  // root is a member, so without std::move the whole tree would be copied.
  return std::move(b.root);
}

// Goes through all members instead of stopping at a match, so the last of several wins: "a" in
// {"a":1,"a":2} gives 2. With fold, EqualFold decides what matches, and a later match wins even
// over an earlier exact one. The pointer leads into obj and is good only while obj lives
// unchanged.
const Json* FindImpl(const Json& obj, std::string_view key, bool fold) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  for (const auto& [k, v] : obj.items()) {
    if (fold ? EqualFold(k, key) : k == key) found = &v;
  }
  return found;
}

// A validating scanner over JSON text: Value() consumes one value and
// leaves pos_ after it. A failure leaves pos_ at the first byte that is not
// JSON and error() saying where and why, in the words the API's answers
// quote (see FirstValue).
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool Value(int depth = 0) {
    // The top-level value is at depth 0. Each level is a recursive call, so the limit also bounds
    // the use of the call stack.
    if (depth > kMaxDepth) return Fail("exceeded max depth");
    SkipSpace();
    if (AtEnd()) return Fail("");
    switch (s_[pos_]) {
      case '{': {
        ++pos_;
        SkipSpace();
        if (Consume('}')) return true;
        // A comma leads back to the top, where a key is required, so {"a":1,} fails at the closing
        // brace.
        for (;;) {
          SkipSpace();
          if (!Peek('"')) return Fail("looking for beginning of object key string");
          if (!String(nullptr)) return false;
          SkipSpace();
          if (!Consume(':')) return Fail("after object key");
          if (!Value(depth + 1)) return false;
          SkipSpace();
          if (Consume(',')) continue;
          if (Consume('}')) return true;
          return Fail("after object key:value pair");
        }
      }
      case '[': {
        ++pos_;
        SkipSpace();
        if (Consume(']')) return true;
        for (;;) {
          if (!Value(depth + 1)) return false;
          SkipSpace();
          if (Consume(',')) continue;
          if (Consume(']')) return true;
          // In [1 2] this fails at byte 3, the 2, after the space has been skipped.
          return Fail("after array element");
        }
      }
      case '"':
        return String(nullptr);
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }
  // A string literal; decodes it into *out when out is given.
  bool String(std::string* out) {
    if (!Consume('"')) return Fail("");
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return Fail("in string literal");
      if (c != '\\') {
        if (out) *out += c;
        ++pos_;
        continue;
      }
      if (++pos_ >= s_.size()) return Fail("");
      // pos_ is now past the escape letter, which is why the default case steps back before it
      // reports.
      const char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          if (out) *out += e;
          break;
        case 'b':
          if (out) *out += '\b';
          break;
        case 'f':
          if (out) *out += '\f';
          break;
        case 'n':
          if (out) *out += '\n';
          break;
        case 'r':
          if (out) *out += '\r';
          break;
        case 't':
          if (out) *out += '\t';
          break;
        case 'u': {
          char32_t r = 0;
          if (!Hex4(&r)) return false;
          if (r >= 0xD800 && r < 0xDC00 && pos_ + 1 < s_.size() && s_[pos_] == '\\' &&
              s_[pos_ + 1] == 'u') {
            // A pair only when a low surrogate follows; otherwise the next
            // escape is read again on its own.
            const size_t save = pos_;
            pos_ += 2;
            char32_t lo = 0;
            if (Hex4(&lo) && lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              // Hex4 can move pos_ even when it fails. Back at the backslash, the loop decodes the
              // second escape on its own or fails on it with the right position.
              pos_ = save;
              r = kReplacementChar;
            }
          } else if (r >= 0xD800 && r < 0xE000) {
            r = kReplacementChar;
          }
          if (out) AppendRune(*out, r);
          break;
        }
        default:
          --pos_;
          return Fail("in string escape code");
      }
    }
    return Fail("");
  }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  // Steps over c when it comes next.
  bool Consume(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  size_t pos() const { return pos_; }
  bool AtEnd() const { return pos_ >= s_.size(); }
  const std::string& error() const { return error_; }

 private:
  // Takes the character and position from pos_, so callers must have it at the offending byte
  // first. At the end of the text the context is left out of the message. The result is false so
  // that callers can return it directly.
  bool Fail(std::string_view context) {
    if (AtEnd()) {
      error_ = "unexpected end of JSON input";
    } else {
      // base::Quote, Go's %q: json::Quote would escape differently.
      error_ =
          fmt::format("invalid character {} at byte {}", base::Quote(s_.substr(pos_, 1)), pos_);
      if (!context.empty()) error_ += fmt::format(" ({})", context);
    }
    return false;
  }
  // The four hex digits of a \u escape at pos_.
  bool Hex4(char32_t* r) {
    char32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
      if (pos_ + i >= s_.size()) {
        // Moving to the end makes Fail report a text cut short and not a bad character.
        pos_ = s_.size();
        return Fail("");
      }
      const int d = HexDigit(s_[pos_ + i]);
      if (d < 0) {
        pos_ += i;
        return Fail("in \\u hexadecimal character escape");
      }
      v = v << 4 | static_cast<char32_t>(d);
    }
    pos_ += 4;
    *r = v;
    return true;
  }
  bool Literal(std::string_view lit) {
    for (char want : lit) {
      // Going letter by letter leaves pos_ at the first wrong one: in "trux" that is byte 3.
      if (!Consume(want)) return Fail("in literal");
    }
    return true;
  }
  bool Digits() {
    const size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }
  bool Number() {
    Consume('-');
    // A leading zero stands alone: "01" is read as 0, and the 1 is left for the caller to accept
    // or refuse.
    if (!Consume('0') && !Digits()) return Fail("looking for beginning of value");
    if (Consume('.') && !Digits()) return Fail("after decimal point in numeric literal");
    if (Consume('e') || Consume('E')) {
      if (!Consume('+')) Consume('-');
      if (!Digits()) return Fail("in exponent of numeric literal");
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

std::string Dump(const Json& value) {
  std::string out;
  DumpTo(out, value, 0, 0);
  return out;
}

std::string DumpIndent(const Json& value, int indent) {
  std::string out;
  DumpTo(out, value, indent, 0);
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Bytes that stand for themselves: printable ASCII (and DEL) but for the
  // quote, the backslash and the characters HTML gives a meaning.
  auto plain = [](unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  };
  out += '"';
  while (!s.empty()) {
    // Most texts are one plain run: copied whole.
    size_t run = 0;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data(), run);
    s.remove_prefix(run);
    if (s.empty()) break;
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:  // "<", ">", "&" and the other control bytes
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      s.remove_prefix(1);
      continue;
    }
    size_t n;
    const char32_t r = DecodeRune(s, &n);
    // A length of 1 marks a byte that does not decode; a real U+FFFD in the text is three bytes
    // long and is copied as it is below.
    if (r == kReplacementChar && n == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      // JSON allows these two in a string, but older JavaScript took them for line ends.
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data(), n);
    }
    s.remove_prefix(n);
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

Result<Json> Parse(std::string_view text) { return ParseImpl(text, true); }
Result<Json> ParseFirst(std::string_view text) { return ParseImpl(text, false); }

Result<Json> ParseFirstObject(std::string_view text) {
  VL_ASSIGN_OR_RETURN(Json v, ParseFirst(text));
  if (v.is_null()) return Json::object();
  if (!v.is_object()) return Unexpected(Errorf("json: cannot read {} as an object", v.type_name()));
  return v;
}

const Json* Find(const Json& obj, std::string_view key) { return FindImpl(obj, key, true); }
const Json* FindExact(const Json& obj, std::string_view key) { return FindImpl(obj, key, false); }

Result<std::vector<RawMember>> ScanObject(std::string_view text) {
  // Validate the whole text first so that a bad tail is refused too; the
  // walk below can then skip the checks.
  {
    Scanner check(text);
    if (!check.Value()) return Unexpected(Error("json: invalid JSON"));
    check.SkipSpace();
    if (!check.AtEnd()) return Unexpected(Error("json: invalid character after top-level value"));
  }
  Scanner sc(text);
  sc.SkipSpace();
  if (!sc.Peek('{')) return Unexpected(Error("json: not an object"));
  std::vector<RawMember> members;
  // pos, after_colon, start and end are offsets in text, while each Scanner counts from the start
  // of its own slice. In {"a": 1} pos is 1, the key scanner stops at 3, after_colon is 1 + 3 + 1 =
  // 5, start is 6 and end is 7, so raw is "1".
  size_t pos = sc.pos() + 1;
  for (;;) {
    Scanner key(text.substr(pos));
    key.SkipSpace();
    if (key.Peek('}')) break;
    RawMember m;
    key.String(&m.key);
    key.SkipSpace();
    const size_t after_colon = pos + key.pos() + 1;
    Scanner value(text.substr(after_colon));
    value.SkipSpace();
    const size_t start = after_colon + value.pos();
    value.Value();
    const size_t end = after_colon + value.pos();
    m.raw = text.substr(start, end - start);
    members.push_back(std::move(m));
    Scanner after(text.substr(end));
    after.SkipSpace();
    pos = end + after.pos() + 1;  // past ',' or '}'
    if (!after.Peek(',')) break;
  }
  return members;
}

// Only the first value is checked; what follows it is ignored. The result is a view into text
// without the space before the value, so the characters behind text must outlive it.
Result<std::string_view> FirstValue(std::string_view text) {
  Scanner sc(text);
  sc.SkipSpace();
  const size_t start = sc.pos();
  if (!sc.Value()) return Unexpected(Error(sc.error()));
  return text.substr(start, sc.pos() - start);
}

Result<std::vector<std::string_view>> ScanArray(std::string_view array) {
  Scanner sc(array);
  sc.SkipSpace();
  if (!sc.Consume('[')) return Unexpected(Error("json: not an array"));
  std::vector<std::string_view> out;
  sc.SkipSpace();
  // An empty array has to be caught here, since Value refuses a closing bracket.
  if (sc.Peek(']')) return out;
  for (;;) {
    sc.SkipSpace();
    const size_t start = sc.pos();
    if (!sc.Value()) return Unexpected(Error(sc.error()));
    out.push_back(array.substr(start, sc.pos() - start));
    sc.SkipSpace();
    if (!sc.Consume(',')) break;
  }
  return out;
}

bool Valid(std::string_view text) {
  Scanner sc(text);
  if (!sc.Value()) return false;
  sc.SkipSpace();
  return sc.AtEnd();
}

std::string Compact(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      out += c;
      // An escape is copied as a pair, so the quote in \" does not end the string.
      if (c == '\\' && i + 1 < s.size()) {
        out += s[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

// Works on characters without checking them, so s must be well-formed JSON: depth follows the
// brackets and relies on their balance. {"a":[1]} with indent 2 puts "a" after two spaces and 1
// after four. Compacting first lets an empty container be recognised by looking one character
// ahead.
std::string Indent(std::string_view s, int indent) {
  const std::string compact = Compact(s);
  std::string out;
  int depth = 0;
  bool in_string = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth * indent), ' ');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];  // empty container stays on one line
          break;
        }
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Writes the comma where one is due. first_ holds a flag for each open container, true until its
// first element. A value after a key takes no comma, since Key has already dealt with it: for
// {"a":1,"b":2} the comma comes from the second Key.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  out_ += '}';
  // An end must match an earlier begin, as pop_back on an empty vector is undefined. The parent's
  // flag needs no change: it was cleared when this object was begun or its key was written.
  first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  out_ += fmt::format("{}", v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  out_ += fmt::format("{}", v);
  return *this;
}

Writer& Writer::Double(double v) {
  BeforeValue();
  AppendNumber(out_, Json(v));
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view valid_json) {
  BeforeValue();
  // Compact removes space but checks nothing, so the caller must pass valid JSON. An empty text
  // becomes null, because a key or comma already written needs a value after it.
  out_ += valid_json.empty() ? "null" : Compact(valid_json);
  return *this;
}

Writer& WriteValue(Writer& w, const Json& v) { return w.Raw(Dump(v)); }

bool ReadMember(const Json& obj, std::string_view key, std::string* out) {
  const Json* v = Find(obj, key);
  // Absent and null both count as success and leave *out as it was, so the caller sets the default
  // beforehand. A wrong type returns false, also without touching *out.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

bool ReadMember(const Json& obj, std::string_view key, bool* out) {
  const Json* v = Find(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  *out = v->get<bool>();
  return true;
}

bool ReadMember(const Json& obj, std::string_view key, int64_t* out) {
  const Json* v = Find(obj, key);
  if (v == nullptr || v->is_null()) return true;
  // This holds for signed and unsigned integers but not for floating-point numbers, so 1.0 is
  // refused.
  if (!v->is_number_integer()) return false;
  // An unsigned value above INT64_MAX does not fit: 9223372036854775808 would come out negative.
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return false;
  }
  *out = v->get<int64_t>();
  return true;
}

bool ReadMember(const Json& obj, std::string_view key, uint16_t* out) {
  // Starting from *out carries the default through a member that is absent or null, and the range
  // check lets it pass since it came from 16 bits. A value of 65536 or -1 is refused and *out
  // stays as it was.
  int64_t n = *out;
  if (!ReadMember(obj, key, &n)) return false;
  if (n < 0 || n > 65535) return false;
  *out = static_cast<uint16_t>(n);
  return true;
}

}  // namespace vellicor::base::json
