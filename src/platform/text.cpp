/*
 * Trims blanks from the ends of text and replaces substrings. Both trims return views into the
 * caller's characters, so a result lives no longer than they do, while the replacement edits its
 * own copy. The Unicode trim asks one helper for the byte length of the blank at an end and cuts
 * that many bytes until the answer is 0.
 */
#include "platform/text.hpp"

#include <array>

namespace vemo {

namespace {

// UTF-8 forms of the white space characters beyond ASCII.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white space character at the start (atEnd false) or end of s; 0 when there is none.
size_t spaceLength(std::string_view s, bool atEnd) {
  if (s.empty()) return 0;
  if (isAsciiSpace(atEnd ? s.back() : s.front())) return 1;
  auto matches = [&](std::string_view w) { return atEnd ? s.ends_with(w) : s.starts_with(w); };
  for (auto w : kWideSpaces) {
    if (matches(w)) return w.size();
  }
  return 0;
}

}  // namespace

std::string_view trimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

std::string_view trimWhiteSpace(std::string_view s) {
  while (size_t n = spaceLength(s, false)) s.remove_prefix(n);
  while (size_t n = spaceLength(s, true)) s.remove_suffix(n);
  return s;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again: "aa" with "a" to "aa" gives "aaaa" and ends.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace vemo
