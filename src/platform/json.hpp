#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/money.hpp"

namespace vemo {

using ordered_json = nlohmann::ordered_json;

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid (overlong forms, surrogates and
// values past U+10FFFF included).
size_t utf8SequenceLength(std::string_view s, size_t i);

// Appends the JSON string literal of `s`: <, >, & and U+2028/U+2029 escaped, invalid UTF-8 as U+FFFD.
void appendJsonString(std::string& out, std::string_view s);

// Number of characters (code points) of a UTF-8 text: what a VARCHAR(n) column counts.
size_t utf8Length(std::string_view s);

// Shortest decimal text that reads back to the same double, never with an exponent.
std::string shortestDecimal(double v);

// Builds one JSON text. Records write their fields in declaration order through it.
class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);

  JsonWriter& null();
  JsonWriter& value(std::string_view s);
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(bool b);
  JsonWriter& value(int v) { return integer(v); }
  JsonWriter& value(long v) { return integer(v); }
  JsonWriter& value(long long v) { return integer(v); }
  JsonWriter& value(unsigned v) { return integer(v); }
  JsonWriter& value(double v);
  JsonWriter& value(Dec2 v);
  JsonWriter& value(const nlohmann::json& v);
  JsonWriter& value(const ordered_json& v);
  template <class T>
  JsonWriter& value(const std::optional<T>& v) {
    return v ? value(*v) : null();
  }
  // Inserts an already encoded JSON text as the next value.
  JsonWriter& raw(std::string_view json);

  template <class T>
  JsonWriter& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  JsonWriter& integer(int64_t v);
  void separate();
  std::string out_;
  std::vector<bool> first_;  // one entry per open container: no element written yet
  bool afterKey_ = false;
};

// Encodes a list of records, each written by the record's `writeJson(JsonWriter&, const T&)`.
template <class T>
std::string encodeList(const std::vector<T>& items) {
  JsonWriter w;
  w.beginArray();
  for (const auto& item : items) writeJson(w, item);
  w.endArray();
  return w.take();
}

template <class T>
std::string encodeRecord(const T& item) {
  JsonWriter w;
  writeJson(w, item);
  return w.take();
}

// The value conversions handlers use on loosely typed request values. nullptr stands for absent.
std::string jsonToStr(const ordered_json* v);
int64_t jsonToInt(const ordered_json* v);
std::string anyToStr(const ordered_json* v);
std::string encodeJson(const ordered_json& v);
std::string encodeJson(const nlohmann::json& v);
std::string encodeString(std::string_view text);

// A request body decoded leniently. A body that is not a JSON object gives every key absent; a key of
// the wrong JSON type reads as absent; a money key (Dec2) whose value is not a JSON number ends the
// decoding there, so it and every later key (in document order) are absent.
class JsonBody {
 public:
  JsonBody() = default;
  explicit JsonBody(std::string_view text, std::initializer_list<std::string_view> moneyKeys = {});
  static JsonBody fromValue(const ordered_json* v, std::initializer_list<std::string_view> moneyKeys = {});
  // A body that did not decode: every key absent, not complete.
  static JsonBody invalid() {
    JsonBody b;
    b.complete_ = false;
    return b;
  }

  // False when the body did not decode completely (not an object, or cut short at a money key).
  bool complete() const { return complete_; }

  // The raw value of a key, or nullptr when absent (null counts as present here).
  const ordered_json* find(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }

  std::optional<std::string> str(std::string_view key) const;
  std::optional<int64_t> i64(std::string_view key) const;
  std::optional<int> i32(std::string_view key) const;
  std::optional<double> f64(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<Dec2> dec2(std::string_view key) const;
  // A key holding a JSON number, as the digits the client sent ("9999999999999999.99", "1e3"): for
  // amounts, which must reach the database exactly and never through a double. Nothing when the key is
  // absent, null or of another type.
  std::optional<std::string> numberText(std::string_view key) const;
  // A nested object, decoded with the same rules.
  JsonBody object(std::string_view key, std::initializer_list<std::string_view> moneyKeys = {}) const;

 private:
  void cut(std::initializer_list<std::string_view> moneyKeys);
  // The object's text as received (empty for a body made from a decoded value), and its members' raw
  // texts, split on first use.
  std::string text_;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> rawMembers_;
  ordered_json doc_ = ordered_json::object();
  size_t limit_ = 0;  // keys at positions >= limit_ are cut off
  bool complete_ = true;
};

// The kind a record's field expects of a request value.
enum class JsonKind { String, Integer, Number, Boolean };

// True when every listed key is absent, null or of its kind, so the body decodes as that record.
// Integer: a whole JSON number (no fraction or exponent) within the 64-bit signed range.
bool keysHaveKinds(const JsonBody& body, std::initializer_list<std::pair<std::string_view, JsonKind>> kinds);

// The members of a JSON object text as (decoded key, raw value text) in document order, a later
// duplicate key replacing the earlier one in place. The raw text is the value exactly as written (a
// string keeps its quotes and escapes, a number its notation). None when the text is not one JSON
// object.
std::optional<std::vector<std::pair<std::string, std::string>>> rawObjectMembers(std::string_view text);

}  // namespace vemo
