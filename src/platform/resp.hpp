#pragma once

// The Redis serialisation protocol: command encoding and reply parsing over any byte source.
// Standard library only, so the fuzz target links with this file alone.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vemo {

// One reply value: absent (null bulk string or null array), text, integer or a list of values.
struct RedisValue {
  using List = std::vector<RedisValue>;
  std::variant<std::monostate, std::string, std::int64_t, List> v;

  RedisValue() = default;
  static RedisValue nil() { return RedisValue(); }
  static RedisValue ofText(std::string s) { return RedisValue(std::move(s)); }
  static RedisValue ofInt(std::int64_t n) { return RedisValue(n); }
  static RedisValue ofList(List l) { return RedisValue(std::move(l)); }

  bool isNil() const { return std::holds_alternative<std::monostate>(v); }
  bool isText() const { return std::holds_alternative<std::string>(v); }
  bool isInt() const { return std::holds_alternative<std::int64_t>(v); }
  bool isList() const { return std::holds_alternative<List>(v); }
  // Accessors throw std::bad_variant_access on the wrong kind; check first.
  const std::string& text() const { return std::get<std::string>(v); }
  std::int64_t integer() const { return std::get<std::int64_t>(v); }
  const List& list() const { return std::get<List>(v); }

  friend bool operator==(const RedisValue&, const RedisValue&) = default;

 private:
  explicit RedisValue(std::string s) : v(std::move(s)) {}
  explicit RedisValue(std::int64_t n) : v(n) {}
  explicit RedisValue(List l) : v(std::move(l)) {}
};

// A reply and its error. With an error the value is absent, except for an integer reply that does not
// parse, which carries both (the value 0).
struct RedisReply {
  RedisValue value;
  std::optional<std::string> error;

  bool ok() const { return !error.has_value(); }
};

inline constexpr std::size_t kRespReaderBufSize = 4096;
// Limits on what a reply may claim; a peer sending more is broken or hostile, and honouring it would mean
// huge allocations or unbounded recursion.
inline constexpr std::int64_t kRespMaxBulkLen = 512LL * 1024 * 1024;
inline constexpr std::int64_t kRespMaxArrayLen = 1LL << 24;
inline constexpr int kRespMaxDepth = 64;
inline constexpr std::size_t kRespMaxLineLen = 64 * 1024;

// Where the reader gets its bytes from: a socket with a deadline, or memory in tests and the fuzzer.
struct ByteRead {
  std::size_t n = 0;                 // 0 without error: end of stream
  std::optional<std::string> error;  // transport failure (time-out, reset, ...)
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most `cap` (> 0) bytes into `dst`; blocks until at least one byte, the end or an error.
  virtual ByteRead read(char* dst, std::size_t cap) = 0;
};

// Serves a fixed text, at most `chunk` bytes per read (to exercise reads split across refills).
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view data, std::size_t chunk = SIZE_MAX) : data_(data), chunk_(chunk) {}
  ByteRead read(char* dst, std::size_t cap) override;

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
};

// Buffered reader over a ByteSource. Errors are returned as texts; nullopt means success.
class RespReader {
 public:
  explicit RespReader(ByteSource& src, std::size_t bufSize = kRespReaderBufSize);

  // Reads up to and including the next line feed into `line` (the line feed included). A stream that ends
  // before the line feed is an error, as is a line longer than `maxLen` bytes.
  std::optional<std::string> readLine(std::string& line, std::size_t maxLen = kRespMaxLineLen);
  // Reads exactly `n` bytes into `out`, growing `out` only as bytes arrive.
  std::optional<std::string> readExact(std::size_t n, std::string& out);
  // Bytes received but not yet consumed. After a complete reply there should be none: a peer that sent
  // more than was asked for is out of step with its requests.
  std::size_t buffered() const { return end_ - begin_; }

 private:
  std::optional<std::string> fill();

  ByteSource& src_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The command as one RESP array of bulk strings, ready for a single write.
std::string writeCmd(const std::vector<std::string>& args);

// Reads one complete reply.
RedisReply readReply(RespReader& reader);

// A signed 64-bit decimal integer: optional sign, then one or more ASCII digits, nothing else.
std::optional<std::int64_t> parseRespInt(std::string_view s);

// The text double-quoted with escapes: \" \\ \a \b \f \n \r \t \v, other control bytes and bytes that are
// not valid UTF-8 as \xHH, non-printing code points as \uHHHH; printable UTF-8 is kept as is.
std::string quoteText(std::string_view s);

}  // namespace vemo
