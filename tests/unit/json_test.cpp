/*
 * Pins both directions of the JSON layer. On the way out, text and values go through
 * appendJsonString and JsonWriter, and whole strings are compared, so escaping, number notation
 * and member order all count. On the way in, the conversions turn one parsed value into an integer
 * or text, and JsonBody decodes a text and then answers typed lookups by key, where absent stands
 * for a missing key as well as a wrong type. Its complete() tells whether the text was decoded to
 * the end.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vemo {
namespace {

// The string and number conversions clamp to these two bounds, so inputs just past them and far
// past them give the same result.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Starts from an empty string because appendJsonString adds to what it is given. The result
// includes the surrounding quotes, which the table test therefore puts around its expected text.
std::string jsonLiteral(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

TEST(JsonWriterEscaping, StringTable) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;  // the JSON literal without its surrounding quotes
  };
  const std::vector<Case> cases = {
      {"html characters", "<a>&b", R"(\u003ca\u003e\u0026b)"},
      {"line separator", "x\xe2\x80\xa8y", R"(x\u2028y)"},
      {"paragraph separator", "\xe2\x80\xa9", R"(\u2029)"},
      {"neighbour of the separators kept", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
      {"lone continuation byte", "a\x80z", R"(a\ufffdz)"},
      {"truncated sequence at the end", "a\xe4\xb8", R"(a\ufffd\ufffd)"},
      {"truncated sequence before ascii", "\xe4\xb8x", R"(\ufffd\ufffdx)"},
      {"overlong slash", "\xc0\xaf", R"(\ufffd\ufffd)"},
      {"overlong three bytes", "\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},
      {"surrogate half", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"byte never valid", "\xff", R"(\ufffd)"},
      {"quote and backslash", "\"\\", R"(\"\\)"},
      {"common controls", "\n\r\t", R"(\n\r\t)"},
      {"other controls", std::string("\x01\x1f\0", 3), R"(\u0001\u001f\u0000)"},
      {"delete kept", "\x7f", "\x7f"},
      {"valid multi-byte kept", "中文é😀\xf4\x8f\xbf\xbf", "中文é😀\xf4\x8f\xbf\xbf"},
      {"plain runs around escapes", "ab\"cd\\ef\ngh<ij", R"(ab\"cd\\ef\ngh\u003cij)"},
      {"plain runs around multi-byte",
       "a中b\xff"
       "c",
       R"(a中b\ufffdc)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonLiteral(c.in), "\"" + c.want + "\"") << c.name;
  }
}

TEST(JsonWriterEscaping, KeysAreEscapedLikeValues) {
  JsonWriter w;
  // Both sides hold characters from the escape table, so a key written raw would show up here.
  w.beginObject().field("<k>", "v&").endObject();
  EXPECT_EQ(w.str(), R"({"\u003ck\u003e":"v\u0026"})");
}

TEST(JsonWriterValues, MapsSortKeysByteWiseOrderedKeepsInsertion) {
  // nlohmann::json keeps object members in a sorted map, so the order written here is lost.
  // Comparison is by byte: B is 0x42 and comes before a at 0x61, and é starts with 0xC3 and so
  // lands after z.
  nlohmann::json map = {{"b", 1}, {"a", 2}, {"B", 3}, {"é", 4}, {"z", nlohmann::json::array({1, "x"})}};
  JsonWriter mw;
  mw.value(map);
  EXPECT_EQ(mw.str(), R"({"B":3,"a":2,"b":1,"z":[1,"x"],"é":4})");

  // ordered_json remembers insertion order instead, which is why b stays ahead of a. The writer
  // has to follow the order of the container it is given and not sort on its own.
  ordered_json rec = ordered_json::object();
  rec["b"] = 1;
  rec["a"] = nullptr;
  rec["B"] = "<";
  JsonWriter ow;
  ow.value(rec);
  EXPECT_EQ(ow.str(), R"({"b":1,"a":null,"B":"\u003c"})");
}

// Mixes optional and plain fields of different types, so one record shows how each is written when
// present and, for the optional ones, when absent.
struct Sample {
  std::optional<std::string> name;
  std::optional<int64_t> count;
  Dec2 amount;
  std::optional<Dec2> fee;
  bool flag = false;
  double rate = 0;
};

// The member names and their order in the expected list texts come from this chain of calls, not
// from the order of the struct's fields. Changing a call here means changing the texts in
// RecordsAndLists.
void writeJson(JsonWriter& w, const Sample& s) {
  w.beginObject()
      .field("name", s.name)
      .field("count", s.count)
      .field("amount", s.amount)
      .field("fee", s.fee)
      .field("flag", s.flag)
      .field("rate", s.rate)
      .endObject();
}

TEST(JsonWriterValues, RecordsAndLists) {
  struct Case {
    std::string name;
    std::vector<Sample> rows;
    std::string want;
  };
  // An absent optional is still written, as null, so each record has the same six keys. A Dec2 is
  // a JSON number with two decimals: 3 becomes 3.00 and 1234567.891 becomes 1234567.89. The fee
  // 0.125 lies exactly between two results, being exact in binary, and is expected as 0.12, not
  // 0.13.
  const std::vector<Case> cases = {
      {"empty list", {}, "[]"},
      {"absent fields are null, Dec2 has two decimals",
       {Sample{std::nullopt, std::nullopt, Dec2{12.5}, std::nullopt, false, 0.1}},
       R"([{"name":null,"count":null,"amount":12.50,"fee":null,"flag":false,"rate":0.1}])"},
      {"present fields",
       {Sample{"x", 7, Dec2{3}, Dec2{0.125}, true, 100},
        Sample{"", -1, Dec2{-2.5}, Dec2{1234567.891}, false, 1e21}},
       R"([{"name":"x","count":7,"amount":3.00,"fee":0.12,"flag":true,"rate":100},)"
       R"({"name":"","count":-1,"amount":-2.50,"fee":1234567.89,"flag":false,"rate":1e+21}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeList(c.rows), c.want) << c.name;
  }
}

TEST(JsonWriterValues, NullAndEmptyListDiffer) {
  // A reader can tell no value from a list without entries, so neither form may stand in for the
  // other, whether written alone or as a member.
  EXPECT_EQ(encodeJson(ordered_json(nullptr)), "null");
  EXPECT_EQ(encodeJson(ordered_json::array()), "[]");
  JsonWriter w;
  w.beginObject()
      .field("none", std::optional<std::string>{})
      .key("empty")
      .beginArray()
      .endArray()
      .endObject();
  EXPECT_EQ(w.str(), R"({"none":null,"empty":[]})");
}

TEST(JsonWriterValues, Numbers) {
  struct Case {
    double v;
    std::string want;
  };
  // The notation changes at fixed sizes: 1e20 is still written in full while 1e21 gets an
  // exponent, and 0.000001 is written out while 1e-7 is not. Whole doubles carry no decimal point,
  // so 12 does not become 12.0.
  const std::vector<Case> cases = {
      {0, "0"},
      {12, "12"},
      {1.5, "1.5"},
      {-0.25, "-0.25"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {123456.789, "123456.789"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.value(c.v);
    EXPECT_EQ(w.str(), c.want) << c.v;
  }
}

// Parses a JSON text as the single value the conversions receive.
ordered_json val(const std::string& text) {
  return ordered_json::parse(text);
}

TEST(JsonConversions, JsonToInt) {
  struct Case {
    std::string json;
    int64_t want;
  };
  // Text counts only if, after trimming the blanks around it, an optional sign and decimal digits
  // are left; otherwise it gives 0, so 4.5 as text is 0 while the number 4.9 is cut towards zero
  // to 4. Values out of range are clamped, not wrapped: 18446744073709551615 gives kMax, where a
  // plain cast would give -1. Booleans, null and containers give 0.
  const std::vector<Case> cases = {
      {R"(" 42 ")", 42},
      {R"("\t7\n")", 7},
      {R"("-17")", -17},
      {R"("+8")", 8},
      {R"("4.5")", 0},
      {R"("12abc")", 0},
      {R"("1 2")", 0},
      {R"("- 5")", 0},
      {R"("+")", 0},
      {R"("")", 0},
      {R"("   ")", 0},
      {R"("0x10")", 0},
      {R"("1e3")", 0},
      {R"("9223372036854775807")", kMax},
      {R"("9223372036854775808")", kMax},
      {R"("99999999999999999999999")", kMax},
      {R"("-9223372036854775808")", kMin},
      {R"("-9223372036854775809")", kMin},
      {R"("-99999999999999999999999")", kMin},
      {"42", 42},
      {"-42", -42},
      {"4.9", 4},
      {"-4.9", -4},
      {"1e30", kMax},
      {"-1e30", kMin},
      {"18446744073709551615", kMax},
      {"9223372036854775807", kMax},
      {"true", 0},
      {"false", 0},
      {"null", 0},
      {R"({"a":1})", 0},
      {"[1]", 0},
  };
  for (const auto& c : cases) {
    ordered_json v = val(c.json);
    EXPECT_EQ(jsonToInt(&v), c.want) << c.json;
  }
  // A null pointer is what find returns for a missing key, so a lookup can be passed straight on
  // and reads as 0.
  EXPECT_EQ(jsonToInt(nullptr), 0);
}

TEST(JsonConversions, JsonToStr) {
  struct Case {
    std::string json;
    std::string want;
  };
  // Numbers come out without an exponent, unlike in JsonWriter: 1e21 becomes a one with 21 zeros.
  // A text is returned bare and unescaped, but the same characters inside an object or list are
  // escaped, because the container is encoded as JSON.
  const std::vector<Case> cases = {
      {"12", "12"},
      {"-42", "-42"},
      {"12.0", "12"},
      {"1.5", "1.5"},
      {"-0.5", "-0.5"},
      {"0.1", "0.1"},
      {"1e21", "1000000000000000000000"},
      {"1e-7", "0.0000001"},
      {"18446744073709551615", "18446744073709551615"},
      {"true", "true"},
      {"false", "false"},
      {"null", ""},
      {R"("abc")", "abc"},
      {R"("<&>")", "<&>"},
      {R"({"a":[1,"<"],"b":null})", R"({"a":[1,"\u003c"],"b":null})"},
      {R"([1,"x"])", R"([1,"x"])"},
  };
  for (const auto& c : cases) {
    ordered_json v = val(c.json);
    EXPECT_EQ(jsonToStr(&v), c.want) << c.json;
  }
  EXPECT_EQ(jsonToStr(nullptr), "");
}

TEST(JsonConversions, AnyToStr) {
  struct Case {
    std::string json;
    std::string want;
  };
  // Where an input also stands in the jsonToStr table, both functions give the same text.
  const std::vector<Case> cases = {
      {"15", "15"},
      {"2.5", "2.5"},
      {"1e21", "1000000000000000000000"},
      {"18446744073709551615", "18446744073709551615"},
      {"true", "true"},
      {"false", "false"},
      {"null", ""},
      {R"("abc")", "abc"},
      {R"("\"x\"")", "\"x\""},  // a text is itself, quotes included
      {R"({"a":"b"})", R"({"a":"b"})"},
      {R"(["a"])", R"(["a"])"},
  };
  for (const auto& c : cases) {
    ordered_json v = val(c.json);
    EXPECT_EQ(anyToStr(&v), c.want) << c.json;
  }
  EXPECT_EQ(anyToStr(nullptr), "");
}

TEST(JsonBodyDecoding, BodiesThatAreNotObjectsGiveEverythingAbsent) {
  // Two different reasons lead to the same result: some texts are malformed, such as the trailing
  // comma or the x after the object, and others are valid JSON whose top level is not an object.
  // The malformed ones that hold an a must not leak it.
  const std::vector<std::string> bodies = {"",     "{",      R"({"a":1,})", "[1]",
                                           "null", R"("a")", "12",          R"({"a":1} x)"};
  for (const auto& text : bodies) {
    JsonBody body(text);
    EXPECT_FALSE(body.complete()) << text;
    EXPECT_EQ(body.find("a"), nullptr) << text;
    EXPECT_EQ(body.i64("a"), std::nullopt) << text;
  }
}

TEST(JsonBodyDecoding, WrongTypesReadAsAbsent) {
  JsonBody body(
      R"({"s":"x","n":5,"f":1.5,"b":true,"neg":-3,"big":18446744073709551615,"wide":3000000000,"nul":null,)"
      R"("o":{},"l":[]})");
  // Wrong types are found when a key is read, not while decoding, so the body still counts as
  // complete. Without that the absent results below would prove nothing.
  ASSERT_TRUE(body.complete());
  struct Case {
    std::string key;
    std::optional<std::string> str;
    std::optional<int64_t> i64;
    std::optional<int> i32;
    std::optional<double> f64;
    std::optional<bool> boolean;
  };
  // Reading does not convert between types, except that f64 also takes whole numbers. Range
  // matters as well: 3000000000 is beyond 32 bits, so only i64 and f64 return it, and
  // 18446744073709551615 is beyond int64_t, which leaves f64 alone.
  const std::vector<Case> cases = {
      {"s", "x", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"n", std::nullopt, 5, 5, 5.0, std::nullopt},
      {"f", std::nullopt, std::nullopt, std::nullopt, 1.5, std::nullopt},
      {"b", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
      {"neg", std::nullopt, -3, -3, -3.0, std::nullopt},
      {"big", std::nullopt, std::nullopt, std::nullopt, 18446744073709551615.0, std::nullopt},
      {"wide", std::nullopt, 3000000000, std::nullopt, 3000000000.0, std::nullopt},
      {"nul", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"o", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"l", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"missing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(body.str(c.key), c.str) << c.key;
    EXPECT_EQ(body.i64(c.key), c.i64) << c.key;
    EXPECT_EQ(body.i32(c.key), c.i32) << c.key;
    EXPECT_EQ(body.f64(c.key), c.f64) << c.key;
    EXPECT_EQ(body.boolean(c.key), c.boolean) << c.key;
  }
  EXPECT_NE(body.find("nul"), nullptr);  // null is present for the raw readers
  EXPECT_EQ(body.find("missing"), nullptr);
}

TEST(JsonBodyDecoding, MoneyKeyCutsDecodingInDocumentOrder) {
  struct Case {
    std::string name;
    std::string text;
    bool complete;
    std::optional<std::string> before;
    std::optional<double> balance;
    std::optional<int64_t> after;
  };
  // A money key whose value is neither a number nor null stops decoding at that point: keys before
  // it stay readable, later ones are absent and complete() is false. With a, balance as text and
  // c, a is found and c is not; with c first it is the other way round. In the last row the valid
  // balance is kept and withdrawal does the cutting.
  const std::vector<Case> cases = {
      {"number", R"({"a":"1","balance":12.5,"c":3})", true, "1", 12.5, 3},
      {"string cuts", R"({"a":"1","balance":"12","c":3})", false, "1", std::nullopt, std::nullopt},
      {"bool cuts", R"({"a":"1","balance":true,"c":3})", false, "1", std::nullopt, std::nullopt},
      {"object cuts", R"({"a":"1","balance":{},"c":3})", false, "1", std::nullopt, std::nullopt},
      {"null is absent without cutting", R"({"a":"1","balance":null,"c":3})", true, "1", std::nullopt, 3},
      {"keys after follow document order", R"({"c":3,"balance":"x","a":"1"})", false, std::nullopt,
       std::nullopt, 3},
      {"second money key cuts too", R"({"a":"1","balance":1,"withdrawal":"2","c":3})", false, "1", 1.0,
       std::nullopt},
  };
  for (const auto& c : cases) {
    JsonBody body(c.text, {"balance", "withdrawal"});
    EXPECT_EQ(body.complete(), c.complete) << c.name;
    EXPECT_EQ(body.str("a"), c.before) << c.name;
    // Unwrapped to a plain double so that a row can state the balance as a number, or nullopt
    // where it was null or cut.
    auto dec = body.dec2("balance");
    EXPECT_EQ(dec ? std::optional<double>(dec->value) : std::nullopt, c.balance) << c.name;
    EXPECT_EQ(body.i64("c"), c.after) << c.name;
  }
  // Without naming it a money key, a string "balance" is just a wrong type.
  JsonBody plain(R"({"balance":"12","c":3})");
  EXPECT_TRUE(plain.complete());
  EXPECT_EQ(plain.dec2("balance"), std::nullopt);
  EXPECT_EQ(plain.i64("c"), 3);
}

TEST(JsonBodyDecoding, NestedObject) {
  JsonBody body(R"({"pageNum":2,"param":{"phone":"138","amount":"x","n":5},"p2":"text"})");
  JsonBody param = body.object("param");
  EXPECT_EQ(param.str("phone"), "138");
  EXPECT_EQ(param.i64("n"), 5);
  EXPECT_TRUE(param.complete());

  // The same object read twice: above, the text in amount was merely a wrong type and n was found.
  // Named as a money key, it cuts off n, which stands behind it, but keeps phone, which stands
  // before it.
  JsonBody cut = body.object("param", {"amount"});
  EXPECT_EQ(cut.str("phone"), "138");
  EXPECT_EQ(cut.i64("n"), std::nullopt);
  EXPECT_FALSE(cut.complete());

  for (std::string_view key : {"p2", "missing", "pageNum"}) {
    JsonBody other = body.object(key);
    EXPECT_EQ(other.str("phone"), std::nullopt) << key;
  }
  // A missing object is not an error, so it reads as complete, unlike a top-level text that is no
  // object.
  EXPECT_TRUE(body.object("missing").complete());
}

TEST(JsonBodyDecoding, NumberTextKeepsTheDigitsSent) {
  struct Case {
    std::string body;
    std::optional<std::string> text;
  };
  // The digits are returned exactly as sent, with exponent and trailing zeros, because a double
  // could not hold 9999999999999999.99. Only a number at the body's own level counts: the a inside
  // x is skipped in favour of the outer 3.
  const std::vector<Case> cases = {
      {R"({"a":9999999999999999.99})", "9999999999999999.99"},
      {R"({"a":0.1})", "0.1"},
      {R"({"a":12345678901234567})", "12345678901234567"},
      {R"({"a" : -1.50e+2 , "b":1})", "-1.50e+2"},
      {R"({"a":1,"a":0.30000000000000004})", "0.30000000000000004"},  // the last one counts
      {R"({"a":"12.5"})", std::nullopt},
      {R"({"a":null})", std::nullopt},
      {R"({"b":1})", std::nullopt},
      {R"({"x":{"a":2},"a":3})", "3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonBody(c.body).numberText("a"), c.text) << c.body;
  }
  // A key cut off behind a malformed amount stays absent.
  EXPECT_EQ(JsonBody(R"({"m":"x","a":1.25})", {"m"}).numberText("a"), std::nullopt);
  // Nested objects keep their digits too.
  JsonBody nested(R"({"p":{"a":10000000000000001.01}})");
  EXPECT_EQ(nested.object("p").numberText("a"), "10000000000000001.01");
}

TEST(JsonBodyDecoding, DeepNestingIsRefusedWithoutCrashing) {
  // A parser that recurses once per bracket could run out of stack on these. The third body is
  // balanced and valid, so it must be refused for its depth alone, while the first two are also
  // unfinished.
  const std::vector<std::string> bodies = {
      std::string(100000, '['),
      R"({"a":)" + std::string(100000, '{'),
      R"({"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
  };
  for (const auto& text : bodies) {
    JsonBody body(text);
    EXPECT_FALSE(body.complete());
    EXPECT_EQ(body.find("a"), nullptr);
  }
  // Ordinary nesting, and brackets inside strings, still decode.
  JsonBody ok(
      R"({"a":[[[[{"b":[1]}]]]],"s":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})");
  EXPECT_TRUE(ok.complete());
  EXPECT_NE(ok.find("a"), nullptr);
  EXPECT_EQ(ok.str("s")->size(), 73u);
}

TEST(JsonBodyDecoding, InvalidUtf8InStringsReadsAsReplacement) {
  // Each of the three bad bytes becomes its own U+FFFD, encoded as ef bf bd, and decoding goes on:
  // the body is complete and b after it is still read.
  JsonBody body("{\"a\":\"x\xff\xe4\xb8\",\"b\":1}");
  ASSERT_TRUE(body.complete());
  EXPECT_EQ(body.str("a"), "x\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(body.i64("b"), 1);
}

}  // namespace
}  // namespace vemo
