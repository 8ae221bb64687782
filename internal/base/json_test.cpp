/*
 * Checks reading and writing of JSON through literal inputs and exact expected text. The JsonWrite
 * tests build values in memory and compare the dumped bytes, while the JsonRead tests parse text
 * and look at members, decoded strings or the error. The JsonRaw tests follow the path that cuts
 * values out of the input as bytes, compacts them and places them in a streamed document. The
 * tests share no state, so they can run in any order.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vellicor::base::json {
namespace {

TEST(JsonWrite, EscapesHtmlAndBadUTF8) {
  Json doc = Json::object();
  doc["b"] = "<script>&</script>";
  doc["a"] = std::string("bad\xff") + "\xe2\x80\xa8";
  doc["c"] = "tab\t\x01";
  // Insertion order is kept; nothing throws on the invalid byte.
  EXPECT_EQ(
      Dump(doc),
      R"({"b":"\u003cscript\u003e\u0026\u003c/script\u003e","a":"bad\ufffd\u2028","c":"tab\t\u0001"})");
}

TEST(JsonWrite, IndentedAndEmptyContainers) {
  Json doc = Json::object();
  doc["list"] = Json::array();
  doc["obj"] = Json::object();
  doc["n"] = 1;
  doc["x"] = Json::array({1, "two"});
  EXPECT_EQ(
      DumpIndent(doc),
      "{\n  \"list\": [],\n  \"obj\": {},\n  \"n\": 1,\n  \"x\": [\n    1,\n    \"two\"\n  ]\n}");
}

TEST(JsonWrite, NumbersAndLiterals) {
  EXPECT_EQ(Dump(Json(-5)), "-5");
  // This is 2^64 - 1, which fits neither int64_t nor a double exactly, so it shows that unsigned
  // values keep a path of their own.
  EXPECT_EQ(Dump(Json(uint64_t{18446744073709551615ULL})), "18446744073709551615");
  EXPECT_EQ(Dump(Json(1.5)), "1.5");
  EXPECT_EQ(Dump(Json(nullptr)), "null");
  EXPECT_EQ(Dump(Json(true)), "true");
}

TEST(JsonRead, LastDuplicateWinsWithoutCase) {
  auto doc = Parse(R"({"name":"a","Name":"c","NAME":"b"})");
  ASSERT_TRUE(doc.has_value());
  ASSERT_NE(Find(*doc, "name"), nullptr);
  // All three members match "name" without regard to case, so the last one, "NAME", decides. The
  // exact lookup below must pass over it and return the middle one.
  EXPECT_EQ(*Find(*doc, "name"), "b");
  EXPECT_EQ(*FindExact(*doc, "Name"), "c");
  EXPECT_EQ(Find(*doc, "missing"), nullptr);
  EXPECT_EQ(Find(Json(3), "name"), nullptr);
}

TEST(JsonRead, InvalidUTF8ReadsAsReplacement) {
  auto doc = Parse("{\"k\":\"a\xff\"}");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(Find(*doc, "k")->get<std::string>(), "a\xef\xbf\xbd");
}

TEST(JsonRead, LoneSurrogateEscapesReadAsReplacement) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {R"(["\ud800"])", "\xEF\xBF\xBD"},
      {R"(["\udc00x"])", "\xEF\xBF\xBDx"},
      {R"(["\uD800\u0041"])",
       "\xEF\xBF\xBD"
       "A"},
      {R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},  // a pair stays one character
      {R"(["\\ud800"])", "\\ud800"},                // an escaped backslash, no escape
      {R"(["a\"\ud800"])", "a\"\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message();
    EXPECT_EQ((*v)[0].get<std::string>(), c.want) << c.text;
    EXPECT_TRUE(Valid(c.text)) << c.text;
  }
  EXPECT_FALSE(Parse(R"(["\ud80"])").has_value());  // too few digits stays an error
}

TEST(JsonRead, StrictAndLenient) {
  EXPECT_FALSE(Parse(R"({"a":1} x)").has_value());
  EXPECT_FALSE(Parse(R"({"a":1}{"b":2})").has_value());
  EXPECT_FALSE(Parse("").has_value());
  auto first = ParseFirst(R"({"a":1} trailing)");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["a"], 1);
  std::string deep(100000, '[');
  EXPECT_FALSE(Parse(deep).has_value());  // refused, not a stack overflow
}

TEST(JsonRead, FirstObjectReadsNullAsEmpty) {
  struct Case {
    std::string text;
    std::optional<std::string> want;  // the object, compact; nullopt for an error
  } cases[] = {
      {R"({"a":1} trailing)", R"({"a":1})"},
      {"null", "{}"},
      {" null {}", "{}"},
      {"[]", std::nullopt},
      {"\"x\"", std::nullopt},
      {"1", std::nullopt},
      {"", std::nullopt},
      {"{", std::nullopt},
  };
  for (const Case& c : cases) {
    auto v = ParseFirstObject(c.text);
    // Must stay an ASSERT: it ends the test on a mismatch, so c.want is known to hold a value
    // wherever v does and can be dereferenced below.
    ASSERT_EQ(v.has_value(), c.want.has_value()) << c.text;
    if (v) {
      EXPECT_EQ(Dump(*v), *c.want) << c.text;
    }
  }
  EXPECT_EQ(ParseFirstObject("[1]").error().message(), "json: cannot read array as an object");
}

TEST(JsonRaw, ScanKeepsBytesAndCompacts) {
  // The raw members are views into this string, so it has to outlive them; scanning a temporary
  // would leave them dangling.
  const std::string text = "{ \"a\" : { \"x\" : [1, 2] } ,\"b\":\"s p\" , \"a\":null}";
  auto members = ScanObject(text);
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].key, "a");
  EXPECT_EQ((*members)[0].raw, "{ \"x\" : [1, 2] }");
  EXPECT_EQ((*members)[1].raw, "\"s p\"");
  EXPECT_EQ((*members)[2].raw, "null");
  EXPECT_EQ(Compact((*members)[0].raw), R"({"x":[1,2]})");
  // The escaped quote does not end the string, so the space after it is kept while those between
  // tokens go.
  EXPECT_EQ(Compact(R"( { "k" : "a \" b" } )"), R"({"k":"a \" b"})");
  EXPECT_FALSE(ScanObject("[1]").has_value());
  EXPECT_FALSE(ScanObject("{\"a\":1").has_value());
  auto escaped = ScanObject(R"({"\u0041b":1})");
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ((*escaped)[0].key, "Ab");
}

TEST(JsonRaw, WriterPlacesCommasAndRawMembers) {
  Writer w;
  w.BeginObject()
      .Key("schema")
      .String("vellicor.test/v1")
      .Key("payload")
      .Raw("{ \"b\" : 1,\n \"a\" : [ ] }")
      .Key("empty")
      .Raw("")
      .Key("list")
      .BeginArray()
      .Int(1)
      .Bool(false)
      .Null()
      .EndArray()
      .Key("v");
  // The chain above stops after Key("v"), and this call supplies the value. It returns the writer,
  // so EndObject can close the outer object.
  WriteValue(w, Json::object({{"k", "<"}})).EndObject();
  EXPECT_EQ(
      w.str(),
      R"({"schema":"vellicor.test/v1","payload":{"b":1,"a":[]},"empty":null,"list":[1,false,null],"v":{"k":"\u003c"}})");
  // The 35 characters end one space into the second member's indentation.
  EXPECT_EQ(Indent(w.str()).substr(0, 35), "{\n  \"schema\": \"vellicor.test/v1\",\n ");
}

TEST(JsonRaw, Valid) {
  EXPECT_TRUE(Valid(" {\"a\":[1,2.5e3,-0,true,null,\"x\"]} "));
  EXPECT_FALSE(Valid("{\"a\":01}"));
  EXPECT_FALSE(Valid("{'a':1}"));
  EXPECT_FALSE(Valid("[1,]"));
  // The C++ escape puts a raw 0x01 byte inside the JSON string, where control characters are
  // allowed only in escaped form.
  EXPECT_FALSE(Valid("\"ctl\x01\""));
}

}  // namespace
}  // namespace vellicor::base::json

namespace vellicor::base::json {
namespace {

TEST(JsonRead, ErrorsDoNotQuoteTheInput) {
  // The string is never closed, so the parse fails with the secret as its last token, which
  // nlohmann's own message would quote.
  auto bad = Parse(R"({"token":"sk_live_secret)");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().find("sk_live"), std::string::npos) << bad.error().message();
  // The literal goes wrong at the "3", with the word to keep out of the message right behind it.
  auto bad2 = Parse("{\"a\": tru3secret}");
  ASSERT_FALSE(bad2.has_value());
  EXPECT_EQ(bad2.error().message().find("secret"), std::string::npos) << bad2.error().message();
}

}  // namespace
}  // namespace vellicor::base::json
