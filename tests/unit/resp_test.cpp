/*
 * Feeds exact bytes to the RESP reader and compares both the value and the error text it returns,
 * then checks the command writer, the integer parser and the text quoting against fixed tables. A
 * MemorySource hands bytes to a RespReader, and readReply takes one reply from that reader per
 * call. The reader keeps its buffer between calls, so replies on one stream have to go through the
 * same reader. Failures come back in RedisReply::error, and their texts are compared in full, so
 * rewording a message breaks these tests.
 */
#include "platform/resp.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vemo {
namespace {

using List = RedisValue::List;

RedisValue txt(const char* s) {
  return RedisValue::ofText(s);
}
RedisValue num(std::int64_t n) {
  return RedisValue::ofInt(n);
}

// A row without an error expects success. The value is compared on failure too: failed rows expect
// nil, except integers that do not parse, which expect 0 beside the error.
struct ReplyCase {
  std::string name;
  std::string input;
  RedisValue value;
  std::optional<std::string> error;
};

// The size rows sit on both sides of the limits. 512 MiB is 536870912 bytes, so that length is
// accepted and fails only because the input ends, while 536870913 is refused for its size.
// Likewise an array length of 16777216 passes the length check and fails on its missing second
// element.
std::vector<ReplyCase> replyCases() {
  return {
      {"simple string", "+OK\r\n", txt("OK"), std::nullopt},
      {"empty simple string", "+\r\n", txt(""), std::nullopt},
      {"bare line feed ending", "+PONG\n", txt("PONG"), std::nullopt},
      {"all trailing CR and LF removed", "+OK\r\r\n", txt("OK"), std::nullopt},
      {"bulk string", "$3\r\nabc\r\n", txt("abc"), std::nullopt},
      {"empty bulk string", "$0\r\n\r\n", txt(""), std::nullopt},
      {"bulk string with CR LF inside", "$4\r\na\r\nb\r\n", txt("a\r\nb"), std::nullopt},
      {"bulk closing bytes are not checked", "$3\r\nabcXY", txt("abc"), std::nullopt},
      {"null bulk string", "$-1\r\n", RedisValue::nil(), std::nullopt},
      {"any negative bulk length is null", "$-7\r\n", RedisValue::nil(), std::nullopt},
      {"null array", "*-1\r\n", RedisValue::nil(), std::nullopt},
      {"integer", ":5\r\n", num(5), std::nullopt},
      {"integer with plus sign", ":+7\r\n", num(7), std::nullopt},
      {"smallest integer", ":-9223372036854775808\r\n", num(INT64_MIN), std::nullopt},
      {"largest integer", ":9223372036854775807\r\n", num(INT64_MAX), std::nullopt},
      {"integer that does not parse", ":abc\r\n", num(0), "redis: bad integer reply \"abc\""},
      {"integer out of range", ":9223372036854775808\r\n", num(0),
       "redis: bad integer reply \"9223372036854775808\""},
      {"empty array", "*0\r\n", RedisValue::ofList({}), std::nullopt},
      {"array of text and integer", "*2\r\n$1\r\na\r\n:5\r\n", RedisValue::ofList({txt("a"), num(5)}),
       std::nullopt},
      {"nested arrays with null", "*3\r\n*1\r\n+x\r\n*-1\r\n$-1\r\n",
       RedisValue::ofList({RedisValue::ofList({txt("x")}), RedisValue::nil(), RedisValue::nil()}),
       std::nullopt},
      {"error reply", "-ERR wrong\r\n", RedisValue::nil(), "redis: ERR wrong"},
      {"failing element fails the array", "*2\r\n+a\r\n-ERR bad\r\n", RedisValue::nil(), "redis: ERR bad"},
      {"unknown first character", "?weird\r\n", RedisValue::nil(), "redis: unknown reply \"?weird\""},
      {"unknown reply quoted with escapes", "?a\t\"b\"\x01\r\n", RedisValue::nil(),
       "redis: unknown reply \"?a\\t\\\"b\\\"\\x01\""},
      {"empty line", "\r\n", RedisValue::nil(), "redis: empty reply"},
      {"only line ends", "\r\r\n", RedisValue::nil(), "redis: empty reply"},
      {"no input", "", RedisValue::nil(), "redis: unexpected end of reply"},
      {"line without line feed", "+OK", RedisValue::nil(), "redis: unexpected end of reply"},
      {"short bulk body", "$3\r\nab", RedisValue::nil(), "redis: unexpected end of reply"},
      {"bulk without closing bytes", "$3\r\nabc", RedisValue::nil(), "redis: unexpected end of reply"},
      {"array missing elements", "*2\r\n:1\r\n", RedisValue::nil(), "redis: unexpected end of reply"},
      {"bad bulk length", "$x\r\n", RedisValue::nil(), "redis: bad bulk length \"x\""},
      {"empty bulk length", "$\r\n", RedisValue::nil(), "redis: bad bulk length \"\""},
      {"bad array length", "*1.5\r\n", RedisValue::nil(), "redis: bad array length \"1.5\""},
      // Hostile lengths are refused before any allocation.
      {"bulk length above 512 MiB", "$536870913\r\n", RedisValue::nil(), "redis: bulk length too large"},
      {"huge bulk length", "$9223372036854775807\r\n", RedisValue::nil(), "redis: bulk length too large"},
      {"bulk of 512 MiB announced but not sent", "$536870912\r\nab", RedisValue::nil(),
       "redis: unexpected end of reply"},
      {"huge array length", "*9223372036854775807\r\n", RedisValue::nil(), "redis: array length too large"},
      {"huge array length, elements missing", "*16777216\r\n:1\r\n", RedisValue::nil(),
       "redis: unexpected end of reply"},
  };
}

TEST(RespReadReply, Cases) {
  for (const auto& c : replyCases()) {
    // Whole input at once, one byte per read, and a buffer small enough to split lines and bodies.
    struct Mode {
      std::size_t chunk, buf;
    };
    // With a 2-byte buffer even the header "$3\r\n" needs more than one fill, so the result must
    // not depend on a line or body lying in the buffer as a whole.
    for (Mode m : {Mode{SIZE_MAX, kRespReaderBufSize}, Mode{1, kRespReaderBufSize}, Mode{SIZE_MAX, 2}}) {
      // The expectations below do not name their row, so this trace is what tells which input and
      // mode failed.
      SCOPED_TRACE(c.name + " chunk=" + std::to_string(m.chunk) + " buf=" + std::to_string(m.buf));
      MemorySource src(c.input, m.chunk);
      RespReader reader(src, m.buf);
      RedisReply r = readReply(reader);
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(r.value, c.value);
    }
  }
}

// One read may fetch bytes of later replies as well. They must stay in the reader for the next
// call; a new reader per reply would lose them. The fourth call finds the input used up and
// reports that as an error.
TEST(RespReadReply, ConsecutiveRepliesShareTheBuffer) {
  MemorySource src("+A\r\n:1\r\n$1\r\nb\r\n");
  RespReader reader(src);
  EXPECT_EQ(readReply(reader).value, txt("A"));
  EXPECT_EQ(readReply(reader).value, num(1));
  EXPECT_EQ(readReply(reader).value, txt("b"));
  EXPECT_EQ(readReply(reader).error, "redis: unexpected end of reply");
}

// Wraps the integer 1 in the given number of one-element arrays: nested(2) gives
// "*1\r\n*1\r\n:1\r\n".
std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "*1\r\n";
  return s + ":1\r\n";
}

// Exactly kRespMaxDepth arrays must still parse, and the integer inside the innermost one does not
// count as a further level.
TEST(RespReadReply, NestingDepthIsBounded) {
  {
    std::string in = nested(kRespMaxDepth);
    MemorySource src(in);
    RespReader reader(src);
    RedisReply r = readReply(reader);
    // The message is evaluated only when the assertion fails, so the error is dereferenced only
    // when there is one.
    ASSERT_TRUE(r.ok()) << *r.error;
    // Points into r.value and steps one array inwards per round, so r has to outlive the walk.
    const RedisValue* v = &r.value;
    for (int i = 0; i < kRespMaxDepth; ++i) {
      // These are assertions, not expectations, because going on would take element 0 of something
      // that is no list or is empty.
      ASSERT_TRUE(v->isList());
      ASSERT_EQ(v->list().size(), 1u);
      v = &v->list()[0];
    }
    EXPECT_EQ(*v, num(1));
  }
  {
    // Far deeper than the bound: refused, not a stack overflow.
    std::string in = nested(100000);
    MemorySource src(in);
    RespReader reader(src);
    EXPECT_EQ(readReply(reader).error, "redis: reply nested too deeply");
  }
}

// The limit counts the whole line with its type character and line end. The first input has 1 +
// kRespMaxLineLen + 2 bytes and is refused; the second has 1 + (kRespMaxLineLen - 3) + 2, exactly
// kRespMaxLineLen, and passes.
TEST(RespReadReply, OverlongLineIsRefused) {
  std::string in = "+" + std::string(kRespMaxLineLen, 'a') + "\r\n";
  MemorySource src(in);
  RespReader reader(src);
  EXPECT_EQ(readReply(reader).error, "redis: reply line too long");

  std::string fits = "+" + std::string(kRespMaxLineLen - 3, 'a') + "\r\n";
  MemorySource src2(fits);
  RespReader reader2(src2);
  RedisReply r = readReply(reader2);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.text().size(), kRespMaxLineLen - 3);
}

// The source's own error text must come through unchanged, not be replaced by the "unexpected end
// of reply" that cut-off input gives.
TEST(RespReadReply, TransportErrorIsReturned) {
  struct FailingSource : ByteSource {
    ByteRead read(char*, std::size_t) override { return ByteRead{0, "redis: read timeout"}; }
  } src;
  RespReader reader(src);
  EXPECT_EQ(readReply(reader).error, "redis: read timeout");
}

// A command goes out as an array of bulk strings: the argument count, then a byte length before
// each argument. An empty argument still takes its place as "$0" with an empty body, and no
// arguments at all give "*0".
TEST(RespWriteCmd, Bytes) {
  struct Case {
    std::vector<std::string> args;
    std::string bytes;
  };
  // The row with a NUL byte passes explicit lengths, since a string built from a plain literal
  // would stop at the NUL. Its 22 bytes are 4 for "*2", 4 and 5 for GET, and 4 and 5 for the
  // three-byte argument, line ends included.
  const std::vector<Case> cases = {
      {{}, "*0\r\n"},
      {{"PING"}, "*1\r\n$4\r\nPING\r\n"},
      {{"SELECT", "5"}, "*2\r\n$6\r\nSELECT\r\n$1\r\n5\r\n"},
      {{"SET", "k", ""}, "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$0\r\n\r\n"},
      // Lengths count bytes, and argument bytes pass unchanged.
      {{"SET", "a\r\nb", "\xe4\xb8\xad"}, "*3\r\n$3\r\nSET\r\n$4\r\na\r\nb\r\n$3\r\n\xe4\xb8\xad\r\n"},
      {{"GET", std::string("x\0y", 3)}, std::string("*2\r\n$3\r\nGET\r\n$3\r\nx\0y\r\n", 22)},
  };
  for (const auto& c : cases) EXPECT_EQ(writeCmd(c.args), c.bytes);
}

TEST(RespWriteCmd, RoundTripsThroughReadReply) {
  std::vector<std::string> args = {"SETEX", "global:login:token:abc", "604800", std::string(5000, 'z')};
  std::string bytes = writeCmd(args);
  // Reads of 7 bytes cut the stream at awkward places: the first ends after "*4\r\n$5\r", between
  // the CR and LF of the first length line.
  MemorySource src(bytes, 7);
  RespReader reader(src);
  RedisReply r = readReply(reader);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.value.isList());
  // A shorter list has to stop the test here, because the loop below indexes it by the argument
  // count.
  ASSERT_EQ(r.value.list().size(), args.size());
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(r.value.list()[i].text(), args[i]);
}

// The whole text must be one decimal number with at most one sign. Blanks, fractions and hex
// prefixes give no value, and a number outside 64 bits gives none either instead of being clamped
// to the nearest end.
TEST(RespParseInt, Cases) {
  struct Case {
    const char* in;
    std::optional<std::int64_t> out;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"5", 5},
      {"-1", -1},
      {"+3", 3},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"abc", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRespInt(c.in), c.out) << c.in;
}

TEST(RespQuoteText, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"?weird", "\"?weird\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
      {"\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80", "\"\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80\""},
      {"\xff", "\"\\xff\""},
      {"a\xc3", "\"a\\xc3\""},                           // truncated sequence
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                    // overlong form
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},           // surrogate
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // above U+10FFFF
      {"\xc2\x85", "\"\\u0085\""},                       // C1 control
      {"\xc2\xa0", "\"\\u00a0\""},                       // no-break space
      {"\xef\xbb\xbf", "\"\\ufeff\""},                   // byte order mark
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},           // private use plane
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},              // the replacement character prints
  };
  for (const auto& c : cases) EXPECT_EQ(quoteText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vemo
