/*
 * Turns argument lists into Redis commands and byte streams back into reply values, reporting
 * failures as texts rather than exceptions of its own. A reply is read recursively: each header
 * line comes through the buffered reader, its first byte selects the kind, and bulk bodies and
 * array elements are then taken from that same reader. Reader position is therefore shared state,
 * and replies have to be read in the order they arrive. Lengths are parsed and checked against the
 * limits before anything is read for them. Text from the peer that does not parse is quoted with
 * escapes before it enters an error message.
 */
#include "platform/resp.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vemo {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first, padding with zeros and dropping higher bits: 0x1F
// with 2 digits gives "1f", with 4 "001f".
void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes there are not valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t decodeUtf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
  // The caller guarantees i < s.size(). On a return of 0, `cp` may be unset or half built, so the
  // length must be tested first.
  auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  std::uint32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  // Must precede the loop, which reads up to s[i + len - 1].
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts with 0x2, becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms that the lead byte alone does not reveal: E0 80 80 decodes to 0,
  // below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Code points above ASCII that do not print: C1 controls, spaces other than the ASCII blank, separators,
// the common format characters, private use and non-characters. Other valid code points print as is.
bool isNonPrinting(std::uint32_t cp) {
  struct Range {
    std::uint32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x80, 0xA0},        {0xAD, 0xAD},     {0x600, 0x605},   {0x61C, 0x61C},     {0x6DD, 0x6DD},
      {0x70F, 0x70F},      {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},    {0x2066, 0x206F}, {0x3000, 0x3000}, {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF},    {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF},
  };
  if ((cp & 0xFFFE) == 0xFFFE) return true;  // U+nFFFE and U+nFFFF in every plane
  return std::any_of(std::begin(kRanges), std::end(kRanges),
                     [cp](const Range& r) { return cp >= r.lo && cp <= r.hi; });
}

RedisReply fail(std::string msg) {
  return RedisReply{RedisValue::nil(), std::move(msg)};
}

// The outermost reply has depth 0 and each array adds one, which bounds the recursion whatever the
// peer sends.
RedisReply readReplyAt(RespReader& reader, int depth) {
  if (depth > kRespMaxDepth) return fail("redis: reply nested too deeply");

  std::string line;
  if (auto err = reader.readLine(line)) return fail(std::move(*err));
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  // Also guards the substr(1) and line[0] below, which need at least one character.
  if (line.empty()) return fail("redis: empty reply");

  std::string_view rest = std::string_view(line).substr(1);
  switch (line[0]) {
    case '+':
      return RedisReply{RedisValue::ofText(std::string(rest)), std::nullopt};
    case '-':
      return fail("redis: " + std::string(rest));
    case ':': {
      auto n = parseRespInt(rest);
      if (!n) return RedisReply{RedisValue::ofInt(0), "redis: bad integer reply " + quoteText(rest)};
      return RedisReply{RedisValue::ofInt(*n), std::nullopt};
    }
    case '$': {
      auto n = parseRespInt(rest);
      if (!n) return fail("redis: bad bulk length " + quoteText(rest));
      // Any negative length, not just -1, gives an absent value without error. Length 0 goes on
      // and gives an empty text, which is not nil.
      if (*n < 0) return RedisReply{};
      if (*n > kRespMaxBulkLen) return fail("redis: bulk length too large");
      std::string body;
      // The two extra bytes are the closing CR LF: for "$3" five bytes are read and the body is
      // cut back to three. The limit check above keeps the cast and the addition in range.
      if (auto err = reader.readExact(static_cast<std::size_t>(*n) + 2, body)) return fail(std::move(*err));
      // The closing CR LF is consumed without being checked.
      body.resize(static_cast<std::size_t>(*n));
      return RedisReply{RedisValue::ofText(std::move(body)), std::nullopt};
    }
    case '*': {
      auto n = parseRespInt(rest);
      if (!n) return fail("redis: bad array length " + quoteText(rest));
      if (*n < 0) return RedisReply{};
      if (*n > kRespMaxArrayLen) return fail("redis: array length too large");
      RedisValue::List items;
      // Grow with the elements that actually arrive, not with the claimed count.
      items.reserve(static_cast<std::size_t>(std::min<std::int64_t>(*n, 64)));
      for (std::int64_t i = 0; i < *n; ++i) {
        RedisReply item = readReplyAt(reader, depth + 1);
        // One failed element, a '-' reply included, fails the whole array: items read so far are
        // dropped and later elements stay unread in the stream.
        if (item.error) return fail(std::move(*item.error));
        items.push_back(std::move(item.value));
      }
      return RedisReply{RedisValue::ofList(std::move(items)), std::nullopt};
    }
    default:
      return fail("redis: unknown reply " + quoteText(line));
  }
}

}  // namespace

ByteRead MemorySource::read(char* dst, std::size_t cap) {
  // `pos_` never passes the end, so the subtraction cannot wrap. Once all is served n is 0, which
  // the reader takes as end of stream: 10 bytes in chunks of 4 come as 4, 4, 2, 0.
  std::size_t n = std::min({cap, chunk_, data_.size() - pos_});
  std::memcpy(dst, data_.data() + pos_, n);
  pos_ += n;
  return ByteRead{n, std::nullopt};
}

RespReader::RespReader(ByteSource& src, std::size_t bufSize)
    : src_(src), buf_(std::make_unique<char[]>(bufSize)), cap_(bufSize) {}

std::optional<std::string> RespReader::fill() {
  // Resetting both indices discards whatever is buffered, so callers refill only when begin_ ==
  // end_. After a failure the buffer counts as empty.
  begin_ = end_ = 0;
  ByteRead r = src_.read(buf_.get(), cap_);
  if (r.error) return r.error;
  if (r.n == 0) return std::string("redis: unexpected end of reply");
  end_ = r.n;
  return std::nullopt;
}

std::optional<std::string> RespReader::readLine(std::string& line, std::size_t maxLen) {
  line.clear();
  for (;;) {
    if (begin_ == end_) {
      if (auto err = fill()) return err;
    }
    const char* start = buf_.get() + begin_;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
    // Without a line feed in the buffer, all of it is taken and the loop refills, so a line may
    // span several reads.
    std::size_t take = nl ? static_cast<std::size_t>(nl - start) + 1 : end_ - begin_;
    // Tested before appending, so `line` never exceeds `maxLen`, line feed included.
    if (line.size() + take > maxLen) return std::string("redis: reply line too long");
    line.append(start, take);
    begin_ += take;
    if (nl) return std::nullopt;
  }
}

std::optional<std::string> RespReader::readExact(std::size_t n, std::string& out) {
  out.clear();
  while (out.size() < n) {
    if (begin_ == end_) {
      if (auto err = fill()) return err;
    }
    // Bytes beyond `n` stay buffered for the next call. With n = 0 the source is not touched at
    // all.
    std::size_t take = std::min(n - out.size(), end_ - begin_);
    out.append(buf_.get() + begin_, take);
    begin_ += take;
  }
  return std::nullopt;
}

std::string writeCmd(const std::vector<std::string>& args) {
  std::size_t size = 16;
  // 24 covers the '$', two CR LF pairs and up to 19 length digits; it is only a reservation, so a
  // low estimate would cost a reallocation, not correctness.
  for (const auto& a : args) size += a.size() + 24;
  std::string out;
  out.reserve(size);
  out += '*';
  out += std::to_string(args.size());
  out += "\r\n";
  for (const auto& a : args) {
    out += '$';
    // The length counts bytes, so an argument may itself contain CR LF or NUL unescaped. {"GET",
    // "k"} becomes *2, $3, GET, $1, k, each followed by CR LF.
    out += std::to_string(a.size());
    out += "\r\n";
    out += a;
    out += "\r\n";
  }
  return out;
}

RedisReply readReply(RespReader& reader) {
  return readReplyAt(reader, 0);
}

std::optional<std::int64_t> parseRespInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum value fits.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t acc = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Division truncates towards zero, so this is exactly the test for acc * 10 - d falling below
    // kMin, made before it can overflow. With acc = -922337203685477580, d = 8 passes and gives
    // kMin, while d = 9 is refused.
    if (acc < (kMin + d) / 10) return std::nullopt;
    acc = acc * 10 - d;
  }
  if (neg) return acc;
  // The minimum has no positive counterpart: 9223372036854775808 without a minus sign is out of
  // range, and negating it would overflow.
  if (acc == kMin) return std::nullopt;
  return -acc;
}

std::string quoteText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t len = decodeUtf8(s, i, cp);
    // Only one byte is escaped before decoding resumes, so valid text after a bad byte survives:
    // E2 followed by "(" gives \xe2(.
    if (len == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (cp < 0x80) {
      switch (cp) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            appendHex(out, cp, 2);
          } else {
            out += static_cast<char>(cp);
          }
      }
    } else if (isNonPrinting(cp)) {
      if (cp < 0x10000) {
        out += "\\u";
        appendHex(out, cp, 4);
      } else {
        out += "\\U";
        appendHex(out, cp, 8);
      }
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace vemo
