/*
 * Turns C++ values into JSON text and reads loosely typed JSON back with fallbacks. Output goes
 * through JsonWriter, whose first_ stack and afterKey_ flag decide where commas go; writeAny walks
 * a parsed value and drives the same writer. Input goes into JsonBody, which checks nesting,
 * repairs bytes that are not UTF-8, parses, and then hides what lies from a bad money key onwards;
 * the typed getters read through find(), which applies that limit. JsonBody also keeps the source
 * text, so that rawObjectMembers can give back a number's digits as sent where a double would
 * round them.
 */
#include "platform/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace vemo {

// Builds the code point while checking the bytes, since the range tests at the end need its value:
// E2 82 AC gives 0x2, then 0x82, then 0x20AC, and the result is 3. The caller must pass i <
// s.size(), as the lead byte is read unchecked.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  size_t len;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xe0) == 0xc0) {
    len = 2;
    cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3;
    cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this test also keeps the loop's reads
  // inside s.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
      (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return len;
}

namespace {

void appendNumber(std::string& out, double v) {
  // Integral-looking values below 1e21 and the ordinary range print in fixed form, tiny and huge ones in
  // exponent form, both shortest round-trip.
  if (!std::isfinite(v)) {
    // JSON has no literal for NaN or infinity.
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" -> "1e-7", the shorter exponent form.
    auto e = s.find('e');
    // to_chars writes at least two exponent digits, so the one after the sign can be a padding
    // zero; 1e+21 has none and stays as it is.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    out += s;
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// Rejects documents nested deeper than a sane bound, so later recursive walks cannot exhaust the stack.
bool nestingWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the escaped character, so that an escaped quote does not end the string and make
      // brackets in the text count as nesting.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '{' || c == '[') {
      // With a bound of 64 the 64th open container passes and the 65th fails. Whether the brackets
      // match is left to the parser.
      if (++depth > maxDepth) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

constexpr int kMaxNesting = 64;

// Clients send bytes, not always UTF-8: invalid sequences read as U+FFFD instead of failing the body.
std::string replaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t len = utf8SequenceLength(text, i);
    if (len == 0) {
      out += "\xef\xbf\xbd";
      // Steps one byte, not the length the lead byte promised, so the bytes after it are judged on
      // their own: a cut-off E2 82 becomes two U+FFFD, while E2 followed by the letter A keeps the
      // A.
      ++i;
    } else {
      out.append(text.data() + i, len);
      i += len;
    }
  }
  return out;
}

bool validUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len = utf8SequenceLength(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace

namespace {

// ASCII that goes out as it is: printable, and none of the characters escaped below.
constexpr bool plainJsonByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Most text is plain ASCII: copied a run at a time.
    size_t run = i;
    while (run < s.size() && plainJsonByte(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t len = utf8SequenceLength(s, i);
      if (len == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
      if (len == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
        // The mask above lets both A8 and A9 through; this picks the escape that belongs to the
        // last byte.
        out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.data() + i, len);
      }
      i += len;
      continue;
    }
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
      default:
        // The other control characters, and < > & so that a value cannot close a script element.
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
    ++i;
  }
  out += '"';
}

// Uses fixed form at any size, so 1e21 comes out as a 1 and 21 zeros where appendNumber would
// write an exponent. The buffer has to hold the long cases: 309 digits for the largest double, 326
// characters for 5e-324. NaN and infinity give 0.
std::string shortestDecimal(double v) {
  if (!std::isfinite(v)) return "0";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Runs before each key, value or opening bracket. A value right after its key takes no comma, as
// the key has already settled it; otherwise a comma is written unless this is the container's
// first element. For {"a":1,"b":2} the comma comes from key("b"). At the top level first_ is empty
// and nothing is written.
void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

// separate() must run before the push: the comma belongs to the parent's entry, and the new
// container starts with one of its own.
JsonWriter& JsonWriter::beginObject() {
  separate();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

// Needs a matching beginObject(), whose entry it pops. The parent's entry then counts again, and
// it was already marked as having an element.
JsonWriter& JsonWriter::endObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

// Settles the comma for the whole pair, then sets afterKey_ so that the value's own separate()
// adds none. Exactly one value has to follow.
JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  appendJsonString(out_, k);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
  separate();
  appendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::value(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::integer(int64_t v) {
  separate();
  // INT64_MIN is the longest case at 20 characters, so the buffer cannot run out.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::value(double v) {
  separate();
  appendNumber(out_, v);
  return *this;
}

JsonWriter& JsonWriter::value(Dec2 v) {
  separate();
  out_ += formatDec2(v.value);
  return *this;
}

// The text is copied unchecked: it must be one complete JSON value, or the document around it
// breaks.
JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

// A template because json and ordered_json are distinct types sharing the same type tags. It
// recurses once per nesting level, so stack use follows the depth of the value.
template <class J>
static void writeAny(JsonWriter& w, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      w.null();
      break;
    case nlohmann::json::value_t::boolean:
      w.value(v.template get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      w.value(v.template get<long long>());
      break;
    case nlohmann::json::value_t::number_unsigned: {
      auto u = v.template get<uint64_t>();
      // Goes through raw() because integer() takes an int64_t, in which 18446744073709551615 would
      // come out as -1.
      w.raw(std::to_string(u));
      break;
    }
    case nlohmann::json::value_t::number_float:
      w.value(v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      w.value(v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array:
      w.beginArray();
      for (const auto& e : v) writeAny(w, e);
      w.endArray();
      break;
    case nlohmann::json::value_t::object:
      w.beginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.key(it.key());
        writeAny(w, it.value());
      }
      w.endObject();
      break;
    // JSON text has no form for binary data, so it becomes null.
    case nlohmann::json::value_t::binary:
      w.null();
      break;
  }
}

// Plain json keeps its keys sorted (byte order), as maps are written; ordered_json keeps insertion order.
JsonWriter& JsonWriter::value(const nlohmann::json& v) {
  writeAny(*this, v);
  return *this;
}

JsonWriter& JsonWriter::value(const ordered_json& v) {
  writeAny(*this, v);
  return *this;
}

std::string encodeJson(const ordered_json& v) {
  JsonWriter w;
  w.value(v);
  return w.take();
}

// is_number_integer() is true for unsigned values too, so the unsigned case is asked first: a value
// above INT64_MAX would otherwise wrap to a negative number.
std::string encodeJson(const nlohmann::json& v) {
  JsonWriter w;
  w.value(v);
  return w.take();
}

std::string encodeString(std::string_view text) {
  JsonWriter w;
  w.value(text);
  return w.take();
}

// Strings come back without quotes or escapes, while arrays and objects come back as JSON text. A
// float without a fraction loses its point: 2.0 gives 2.
std::string jsonToStr(const ordered_json* v) {
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
  if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
  if (v->is_number_float()) return shortestDecimal(v->get<double>());
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  return encodeJson(*v);
}

// Whatever cannot be read as a number gives 0: null, booleans, arrays, objects and text that is
// not a plain whole number. Callers cannot tell these from a real 0.
int64_t jsonToInt(const ordered_json* v) {
  if (!v || v->is_null()) return 0;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    // Drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
    double d = std::trunc(v->get<double>());
    // Beyond the 64-bit range a number is clamped to it, like an over-long text.
    if (!(d < 9223372036854775808.0)) return INT64_MAX;
    // -2^63 is itself a valid int64_t, so only values below it are clamped, while 2^63 is already
    // one too many. Both tests must come before the cast, which is undefined out of range.
    if (d < -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    size_t b = s.find_first_not_of(" \t\n\r\v\f");
    if (b == std::string::npos) return 0;
    size_t e = s.find_last_not_of(" \t\n\r\v\f");
    std::string_view t(s.data() + b, e - b + 1);
    bool neg = false;
    if (t[0] == '+' || t[0] == '-') {
      neg = t[0] == '-';
      t.remove_prefix(1);
    }
    if (t.empty()) return 0;
    for (char c : t) {
      // The whole text must be digits after the sign: "12abc" and "1.5" give 0, not 12 or 1.
      if (c < '0' || c > '9') return 0;
    }
    uint64_t acc = 0;
    // A negative number may have a magnitude of 2^63, one more than INT64_MAX.
    const uint64_t limit = neg ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
    for (char c : t) {
      acc = acc * 10 + static_cast<uint64_t>(c - '0');
      if (acc > limit) return neg ? INT64_MIN : INT64_MAX;
    }
    // 2^63 does not fit an int64_t and so cannot be negated there; INT64_MIN is returned directly.
    if (neg) return acc == limit ? INT64_MIN : -static_cast<int64_t>(acc);
    return static_cast<int64_t>(acc);
  }
  return 0;
}

std::string anyToStr(const ordered_json* v) {
  // A JSON null is no value at all, like an absent key (a session without an id has no identity).
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
  if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
  if (v->is_number_float()) return shortestDecimal(v->get<double>());
  // Strings and numbers have returned above; a boolean or a container takes its JSON text, so true
  // gives "true".
  std::string s = encodeJson(*v);
  size_t b = s.find_first_not_of('"');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of('"');
  return s.substr(b, e - b + 1);
}

// Each early return leaves doc_ an empty object and limit_ at 0, so the getters find nothing and
// complete() is false. The depth test comes first, before a tree is built from the text.
JsonBody::JsonBody(std::string_view text, std::initializer_list<std::string_view> moneyKeys) {
  if (!nestingWithin(text, kMaxNesting)) {
    complete_ = false;
    return;
  }
  std::string repaired;
  if (!validUtf8(text)) {
    repaired = replaceInvalidUtf8(text);
    // text now views the local string, which has to live until text_ has copied it below.
    text = repaired;
  }
  // The last argument turns parse exceptions off; a syntax error comes back as a discarded value
  // instead.
  auto parsed = ordered_json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    complete_ = false;
    return;
  }
  doc_ = std::move(parsed);
  // Keeps the text that was parsed, repairs included, so that the raw member texts agree with
  // doc_.
  text_ = std::string(text);
  cut(moneyKeys);
}

JsonBody JsonBody::fromValue(const ordered_json* v, std::initializer_list<std::string_view> moneyKeys) {
  JsonBody b;
  if (!v || !v->is_object()) {
    // An absent or null value makes an empty but complete body; a value of another type, such as
    // 5, makes an incomplete one.
    b.complete_ = v == nullptr || v->is_null();
    return b;
  }
  // text_ stays empty here, which numberText() and object() take to mean that no source digits
  // exist.
  b.doc_ = *v;
  b.cut(moneyKeys);
  return b;
}

// Finds the first money key holding something other than a number or null and hides it with all
// that follows. With the money key "price", {"id":1,"price":"x","note":"n"} sets limit_ to 1, so
// only "id" can be found. doc_ itself keeps the hidden members.
void JsonBody::cut(std::initializer_list<std::string_view> moneyKeys) {
  limit_ = doc_.size();
  size_t pos = 0;
  for (auto it = doc_.begin(); it != doc_.end(); ++it, ++pos) {
    for (auto k : moneyKeys) {
      if (it.key() == k && !it.value().is_null() && !it.value().is_number()) {
        limit_ = pos;
        complete_ = false;
        return;
      }
    }
  }
}

// Searches in document order and stops at limit_. The pointer leads into doc_, so it must not
// outlive this body.
const ordered_json* JsonBody::find(std::string_view key) const {
  size_t pos = 0;
  for (auto it = doc_.begin(); it != doc_.end() && pos < limit_; ++it, ++pos) {
    if (it.key() == key) return &it.value();
  }
  return nullptr;
}

std::optional<std::string> JsonBody::str(std::string_view key) const {
  const auto* v = find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Unlike jsonToInt(), this does not convert or clamp: 5.0, "5" and values above INT64_MAX all read
// as absent.
std::optional<int64_t> JsonBody::i64(std::string_view key) const {
  const auto* v = find(key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
    return std::nullopt;
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

// A number outside the range of int, such as 3000000000, reads as absent rather than being cut
// down.
std::optional<int> JsonBody::i32(std::string_view key) const {
  auto v = i64(key);
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*v);
}

// Integers count as well; beyond 2^53 they may be rounded to the nearest double.
std::optional<double> JsonBody::f64(std::string_view key) const {
  const auto* v = find(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<bool> JsonBody::boolean(std::string_view key) const {
  const auto* v = find(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<Dec2> JsonBody::dec2(std::string_view key) const {
  auto v = f64(key);
  if (!v) return std::nullopt;
  return Dec2{*v};
}

// find() is asked first so that a key hidden by cut() stays absent, although rawMembers_ lists
// every member of the text. For {"price":1.10} the result is 1.10, where a double would give 1.1.
std::optional<std::string> JsonBody::numberText(std::string_view key) const {
  const auto* v = find(key);
  if (!v || !v->is_number()) return std::nullopt;
  // A body made from a decoded value has no text left: its integers are still exact.
  if (text_.empty()) return v->dump();
  // Splits the text once and caches it, so this const method writes to the body on first use. A
  // failed split is kept as an empty list, and dump() below then supplies the number.
  if (!rawMembers_) rawMembers_ = rawObjectMembers(text_).value_or(decltype(rawMembers_)::value_type{});
  for (const auto& [name, raw] : *rawMembers_) {
    if (name == key) return raw;
  }
  return v->dump();
}

JsonBody JsonBody::object(std::string_view key, std::initializer_list<std::string_view> moneyKeys) const {
  const ordered_json* v = find(key);
  if (v && v->is_object() && !text_.empty()) {
    // Decoded again from its own text, so its amounts keep the digits the client sent.
    if (!rawMembers_) rawMembers_ = rawObjectMembers(text_).value_or(decltype(rawMembers_)::value_type{});
    for (const auto& [name, raw] : *rawMembers_) {
      if (name == key) return JsonBody(raw, moneyKeys);
    }
  }
  // Reached for an absent key, a value that is not an object, or a body without source text;
  // fromValue() decides which of these counts as complete.
  return fromValue(v, moneyKeys);
}

// Keys hidden by a bad money key look absent and so pass here; complete() is what tells a caller
// about them.
bool keysHaveKinds(const JsonBody& body, std::initializer_list<std::pair<std::string_view, JsonKind>> kinds) {
  for (const auto& [key, kind] : kinds) {
    const ordered_json* v = body.find(key);
    if (!v || v->is_null()) continue;
    bool ok = false;
    switch (kind) {
      case JsonKind::String:
        ok = v->is_string();
        break;
      case JsonKind::Integer:
        // The library counts unsigned values as integers too, so those above INT64_MAX are ruled
        // out separately. 5.0 is stored as a float and fails.
        ok = v->is_number_integer() &&
             !(v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX));
        break;
      case JsonKind::Number:
        ok = v->is_number();
        break;
      case JsonKind::Boolean:
        ok = v->is_boolean();
        break;
    }
    if (!ok) return false;
  }
  return true;
}

namespace {

bool jsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skipJsonSpace(std::string_view s, size_t i) {
  while (i < s.size() && jsonSpace(s[i])) ++i;
  return i;
}

// End of the string literal starting at i (the opening quote); the text is known to be valid JSON.
size_t skipJsonString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// End of the value starting at i; the text is known to be valid JSON.
size_t skipJsonValue(std::string_view s, size_t i) {
  if (s[i] == '"') return skipJsonString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves both kinds of bracket, because valid text closes them in order.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        // Jumps over whole strings, so that the brace inside {"a":"}"} is not counted.
        i = skipJsonString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !jsonSpace(s[i])) ++i;
  return i;
}

}  // namespace

// Checks the whole text first, because the skip helpers trust it to be valid. It then walks the
// top level only, slicing out each value unparsed: {"a": 1.50, "b":[2]} gives a with 1.50 and b
// with [2]. An empty object gives an empty list, not nullopt.
std::optional<std::vector<std::pair<std::string, std::string>>> rawObjectMembers(std::string_view text) {
  if (!nestingWithin(text, kMaxNesting) || !ordered_json::accept(text.begin(), text.end()))
    return std::nullopt;
  size_t i = skipJsonSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  std::vector<std::pair<std::string, std::string>> members;
  std::unordered_map<std::string, size_t> index;
  i = skipJsonSpace(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    size_t keyEnd = skipJsonString(text, i);
    std::string key = ordered_json::parse(text.substr(i, keyEnd - i)).get<std::string>();
    i = skipJsonSpace(text, keyEnd) + 1;  // past ':'
    i = skipJsonSpace(text, i);
    size_t valueEnd = skipJsonValue(text, i);
    std::string raw(text.substr(i, valueEnd - i));
    // index maps a key to its place in members. It takes a copy of the key, which is why the key
    // can still be moved below. {"a":1,"b":2,"a":3} ends as a with 3, then b with 2.
    auto [at, fresh] = index.try_emplace(key, members.size());
    if (fresh) {
      members.emplace_back(std::move(key), std::move(raw));
    } else {
      members[at->second].second = std::move(raw);
    }
    i = skipJsonSpace(text, valueEnd);
    // After the last member i rests on the closing brace, which ends the loop.
    if (i < text.size() && text[i] == ',') i = skipJsonSpace(text, i + 1);
  }
  return members;
}

// Counts the bytes that are not continuation bytes, so C3 A9 counts as one. The text is not
// validated.
size_t utf8Length(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace vemo
