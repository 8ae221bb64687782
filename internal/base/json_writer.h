// Writing JSON text with the system's rules, without the parser (json.h),
// so that code that only writes documents does not compile nlohmann's.
//
// Keys in the order written (documents declare a fixed order), "<", ">"
// and "&" escaped as \u003c, \u003e and \u0026 (and U+2028/U+2029), each
// invalid UTF-8 byte written as \ufffd; never throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellicor::base::json {

// A JSON string literal for s, with the escaping rules above.
std::string Quote(std::string_view s);
// The same literal appended to out.
void AppendQuoted(std::string& out, std::string_view s);

// A streaming writer for documents with raw members or a fixed key order.
// Commas are placed automatically.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // Valid JSON text, written compacted. Empty text writes null.
  Writer& Raw(std::string_view valid_json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

}  // namespace vellicor::base::json
