/*
 * Holds the small parsers and header operations that HTTP messages need. Header access goes
 * through equalsIgnoreCase, and parseUrlEncoded builds on percentDecode. Malformed numbers and
 * escapes give an empty optional, while a missing header or cookie gives an empty text, the same
 * as one present without a value.
 */
#include "platform/http.hpp"

#include <algorithm>
#include <charconv>

namespace vemo {

// Folds ASCII letters only, so the result does not depend on the locale.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// The whole text must be a number within range: "+5" gives 5, while "12x", " 12" and an
// overflowing value give none. from_chars takes no plus sign, so it is stripped here, and "+-5" is
// refused before it could read as -5.
std::optional<int64_t> parseInt64(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The first match wins. The view points into the stored headers, so it must not outlive them or a
// change to them.
std::string_view Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return {};
}

// Searches every Cookie header in order and returns the first match; cookie names, unlike header
// names, are case-sensitive. With a=1; b="x y" a request for b skips the first part and returns x
// y without the quotes.
std::string Request::cookie(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (!equalsIgnoreCase(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = trimBlanks(rest.substr(0, semi));
      // Moved past this part before the tests below, so that their continue still makes progress.
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || trimBlanks(part.substr(0, eq)) != name) continue;
      std::string_view value = trimBlanks(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return {};
}

// Removes every header of that name, then appends the new one at the end. Old entries go first, so
// the arguments must not be views into them.
void Response::setHeader(std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
  headers.emplace_back(name, value);
}

// Keeps existing headers of the same name, as repeated ones like Set-Cookie need.
void Response::addHeader(std::string_view name, std::string_view value) {
  headers.emplace_back(name, value);
}

std::string_view Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return {};
}

std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two digits must follow the percent sign: "%41" becomes "A", while "%4" fails the whole
      // text.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Keeps order and duplicates: "a=1&b&a=2" gives a=1, b with an empty value, then a=2. A pair that
// contains a raw semicolon or a bad escape is dropped alone, and the rest still count.
std::vector<std::pair<std::string, std::string>> parseUrlEncoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (key && value) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// Resolves the path by text alone, without looking at the disk: "/a/./b/../c/" becomes "/a/c/".
// The result starts with a slash even when the input does not.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    std::string_view seg =
        path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    i = slash == std::string_view::npos ? path.size() : slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // At the root there is nothing to drop, so "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  // A closing slash survives, but the root returned above never gets a second one.
  if (path.back() == '/') out += '/';
  return out;
}

}  // namespace vemo
