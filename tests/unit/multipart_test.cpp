/*
 * Checks a streaming multipart/form-data parser, the reader of the boundary parameter and the
 * lookup of one uploaded file in a complete body. The parser is fed bytes in pieces and reports
 * parts to a sink through begin, data and end calls; whether the body was well formed is known
 * after finish. The tests record these calls and compare them with expected parts while cutting
 * the same body in different places, since the result must not depend on how the bytes arrive. The
 * lookup tests also check that the file content refers to the body's own bytes and that its size
 * is counted beyond the amount kept.
 */
#include "platform/multipart.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vemo {
namespace {

using namespace std::string_literals;

// ended belongs to the comparison: the helpers that build expected parts set it to true, so a
// parser that forgets partEnd fails even when name and data match.
struct Part {
  std::string name;
  // Absent means a plain form value, while an empty string means a file sent with an empty name;
  // the two must not be merged.
  std::optional<std::string> filename;
  std::string contentType;
  std::string data;
  bool ended = false;
  bool operator==(const Part&) const = default;
};

struct Outcome {
  bool ok = false;
  std::vector<Part> parts;
};

// Collects the parser's calls into parts and checks their order: data may arrive only after
// partBegin and before partEnd.
class Recorder : public MultipartSink {
 public:
  std::vector<Part> parts;
  void partBegin(const MultipartPartHeader& h) override {
    parts.push_back({h.name, h.filename, h.contentType, "", false});
  }
  void partData(std::string_view b) override {
    ASSERT_FALSE(parts.empty());
    ASSERT_FALSE(parts.back().ended);
    // Appends, because the data of one part may come in several calls, depending on how the body
    // was cut.
    parts.back().data.append(b);
  }
  void partEnd() override { parts.back().ended = true; }
};

// Feeds the body in pieces of `chunk` bytes (0: all at once).
Outcome parse(const std::string& body, const std::string& boundary, size_t chunk,
              MultipartLimits limits = {}) {
  Recorder rec;
  MultipartParser parser(boundary, rec, limits);
  // Zero needs its own branch: as a step in the loop below it would not advance i.
  if (chunk == 0) {
    parser.feed(body);
  } else {
    for (size_t i = 0; i < body.size(); i += chunk) parser.feed(std::string_view(body).substr(i, chunk));
  }
  // Braced initialisation evaluates from left to right, so finish runs before the parts are copied
  // and anything it still delivers is included.
  return {parser.finish(), rec.parts};
}

Part field(std::string name, std::string data) {
  return {std::move(name), std::nullopt, "", std::move(data), true};
}

Part fileOf(std::string name, std::string filename, std::string type, std::string data) {
  return {std::move(name), std::move(filename), std::move(type), std::move(data), true};
}

// Ends with a semicolon and a blank, so a case can append its parameters directly.
const std::string kDisp = "Content-Disposition: form-data; ";

// Bodies use the one-letter boundary "b", which makes near misses such as "--bx" easy to place
// inside the data. limits is the last member, so cases that do not care about it can leave it out.
TEST(MultipartParser, Table) {
  struct Case {
    std::string what;
    std::string body;
    bool ok;
    std::vector<Part> parts;
    MultipartLimits limits{};
  };
  // The s suffix is needed for the embedded NUL bytes: as a plain C string the literal would end
  // at the first one. The tail "--bz" begins like the delimiter "--b" and has to be handed over as
  // data.
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\r\n--bz"s;  // binary data with CRLFs and a near-boundary
  // After "--b" the next bytes decide: CRLF, with optional blanks before it, starts a part, and
  // "--" closes the body. Other text directly behind the boundary, as in "--bx" or "--b-y", makes
  // the line data, but blanks followed by text make the body malformed. In the limits, the first
  // number bounds the header block (64 is too little for a 100-character name) and the second the
  // number of parts, so a third part fails at 2.
  const std::vector<Case> cases = {
      {"one field", "--b\r\n" + kDisp + "name=\"a\"\r\n\r\nhello\r\n--b--\r\n", true, {field("a", "hello")}},
      {"file with type",
       "--b\r\n" + kDisp + "name=\"file\"; filename=\"a.png\"\r\nContent-Type: image/png\r\n\r\n" + png +
           "\r\n--b--",
       true,
       {fileOf("file", "a.png", "image/png", png)}},
      {"unquoted parameters",
       "--b\r\n" + kDisp + "name=file; filename=a.png\r\n\r\nx\r\n--b--",
       true,
       {fileOf("file", "a.png", "", "x")}},
      {"odd spacing and case",
       "--b\r\ncontent-DISPOSITION:Form-Data ; NAME = \"file\" ;filename=\"x.png\" ;\r\n\r\nx\r\n--b--",
       true,
       {fileOf("file", "x.png", "", "x")}},
      {"two parts, preamble and epilogue",
       "ignored\r\n--b\r\n" + kDisp + "name=\"a\"\r\n\r\n1\r\n--b\r\n" + kDisp +
           "name=\"c\"\r\n\r\n2\r\n--b--\r\ntail",
       true,
       {field("a", "1"), field("c", "2")}},
      {"missing final boundary", "--b\r\n" + kDisp + "name=\"a\"\r\n\r\nhello", false, {}},
      {"part delimiter but no close", "--b\r\n" + kDisp + "name=\"a\"\r\n\r\nhello\r\n--b\r\n", false, {}},
      {"CRLF and dashes inside data",
       "--b\r\n" + kDisp + "name=\"a\"\r\n\r\nx\r\n\r\n--\r\n-b\r\n--c\r\n--b--",
       true,
       {field("a", "x\r\n\r\n--\r\n-b\r\n--c")}},
      {"boundary followed by text is data",
       "--b\r\n" + kDisp + "name=\"a\"\r\n\r\n1\r\n--bx\r\n--b-y\r\n--b--",
       true,
       {field("a", "1\r\n--bx\r\n--b-y")}},
      {"blanks after a boundary",
       "--b \t\r\n" + kDisp + "name=\"a\"\r\n\r\n1\r\n--b\t\r\n" + kDisp + "name=\"c\"\r\n\r\n2\r\n--b--",
       true,
       {field("a", "1"), field("c", "2")}},
      {"junk after a boundary", "--b \tx\r\n" + kDisp + "name=\"a\"\r\n\r\n1\r\n--b--", false, {}},
      {"LF-only lines", "--b\n" + kDisp + "name=\"a\"\n\n1\n--b--", false, {}},
      {"file name with ../ and NUL kept exactly",
       "--b\r\n" + kDisp + "name=\"file\"; filename=\"../../etc/x\0.png\"\r\n\r\nx\r\n--b--"s,
       true,
       {fileOf("file", "../../etc/x\0.png"s, "", "x")}},
      {"escaped quote and bare backslashes",
       "--b\r\n" + kDisp + "name=\"file\"; filename=\"C:\\dir\\a\\\"b.png\"\r\n\r\nx\r\n--b--",
       true,
       {fileOf("file", "C:\\dir\\a\"b.png", "", "x")}},
      {"extended file name wins",
       "--b\r\n" + kDisp +
           "name=\"file\"; filename=\"x.png\"; filename*=UTF-8''%E5%9B%BE.png\r\n\r\nx\r\n--b--",
       true,
       {fileOf("file", "图.png", "", "x")}},
      {"empty file name is still a file",
       "--b\r\n" + kDisp + "name=\"file\"; filename=\"\"\r\n\r\n\r\n--b--",
       true,
       {fileOf("file", "", "", "")}},
      {"folded header line",
       "--b\r\nContent-Disposition: form-data;\r\n name=\"file\";\r\n\tfilename=\"a.gif\"\r\n\r\nx\r\n--b--",
       true,
       {fileOf("file", "a.gif", "", "x")}},
      {"header line without colon", "--b\r\nContent-Disposition form-data\r\n\r\nx\r\n--b--", false, {}},
      {"no headers at all", "--b\r\n\r\nx\r\n--b--", true, {field("", "x")}},
      {"unusable disposition leaves the part nameless",
       "--b\r\n" + kDisp +
           "name=\"unterminated\r\n\r\nx\r\n--b\r\nContent-Disposition: attachment; "
           "name=\"a\"\r\n\r\ny\r\n--b--",
       true,
       {field("", "x"), field("", "y")}},
      {"no parts", "--b--\r\n", true, {}},
      {"no delimiter at all", "just text", false, {}},
      {"empty body", "", false, {}},
      {"header block too long",
       "--b\r\n" + kDisp + "name=\"" + std::string(100, 'a') + "\"\r\n\r\nx\r\n--b--",
       false,
       {},
       MultipartLimits{64, 10}},
      {"too many parts",
       "--b\r\n\r\n1\r\n--b\r\n\r\n2\r\n--b\r\n\r\n3\r\n--b--",
       false,
       {},
       MultipartLimits{64, 2}},
  };
  for (const auto& c : cases) {
    // Feeding single bytes splits each delimiter, header line and escape at every possible place;
    // 0 passes the body whole. The other sizes make the cuts fall at varying offsets.
    for (size_t chunk : {0, 1, 2, 3, 5, 13}) {
      Outcome got = parse(c.body, "b", chunk, c.limits);
      EXPECT_EQ(got.ok, c.ok) << c.what << " / chunk " << chunk;
      // Parts are compared for well-formed bodies alone, since some may already have been recorded
      // before an error shows up.
      if (c.ok) {
        EXPECT_EQ(got.parts, c.parts) << c.what << " / chunk " << chunk;
      }
    }
  }
}

TEST(MultipartParser, LongBoundarySplitEverywhere) {
  // A 70-byte boundary and data that repeatedly begins it, fed at every split point.
  const std::string boundary(70, 'z');
  // The data holds a delimiter that is one byte short, then a complete one followed by "y", and
  // ends in a lone CR right before the real CRLF. The parser has to give back bytes it held as a
  // possible delimiter and start matching again without losing any.
  const std::string data = "\r\n--" + std::string(69, 'z') + "\r\n--" + boundary + "y\r";
  const std::string body =
      "--" + boundary + "\r\n" + kDisp + "name=\"a\"\r\n\r\n" + data + "\r\n--" + boundary + "--";
  // Both ends are included, so the first or the second piece can be empty.
  for (size_t split = 0; split <= body.size(); ++split) {
    Recorder rec;
    MultipartParser parser(boundary, rec);
    parser.feed(std::string_view(body).substr(0, split));
    parser.feed(std::string_view(body).substr(split));
    ASSERT_TRUE(parser.finish()) << split << ": " << parser.error();
    ASSERT_EQ(rec.parts.size(), 1u) << split;
    EXPECT_EQ(rec.parts[0].data, data) << split;
  }
}

TEST(MultipartBoundary, Table) {
  struct Case {
    std::string contentType;
    std::optional<std::string> want;
  };
  // A boundary may have 1 to 70 characters: 70 are accepted, 71 and an empty one are not. Type and
  // parameter names ignore case, and quotes allow blanks and colons in the value. Two boundary
  // parameters are refused instead of picking one.
  const std::vector<Case> cases = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; BOUNDARY=\"a b:c\"", "a b:c"},
      {"multipart/form-data; charset=utf-8; boundary=xyz", "xyz"},
      {"multipart/form-data;boundary=abc;", "abc"},
      {"multipart/form-data; boundary=" + std::string(70, 'q'), std::string(70, 'q')},
      {"multipart/form-data; boundary=" + std::string(71, 'q'), std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=\"open", std::nullopt},
      {"multipart/form-data; boundary=a; boundary=b", std::nullopt},
      {"multipart/form-data boundary=a", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
      {"application/x-www-form-urlencoded", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(multipartBoundary(c.contentType), c.want) << c.contentType;
}

// Builds three parts: a plain value "note", the file a.png with the given content, and a second
// file under the same field name. The last one shows whether the lookup stops at the first match.
std::string fileBody(const std::string& content) {
  return "--b\r\n" + kDisp + "name=\"note\"\r\n\r\nhi\r\n--b\r\n" + kDisp +
         "name=\"file\"; filename=\"a.png\"\r\nContent-Type: image/png\r\n\r\n" + content + "\r\n--b\r\n" +
         kDisp + "name=\"file\"; filename=\"second.png\"\r\n\r\nsecond\r\n--b--\r\n";
}

TEST(FindFormFile, FirstFileOfTheFieldAsAViewIntoTheBody) {
  const std::string content = "\x89PNG\r\n--b-\r\n--c";
  // Kept in a variable because the address checks below compare the content against the range of
  // this very string.
  const std::string body = fileBody(content);
  FormFileResult r = findFormFile(body, "b", "file", 1000);
  ASSERT_EQ(r.status, FormFileStatus::Found);
  EXPECT_EQ(r.file.filename, "a.png");
  EXPECT_EQ(r.file.contentType, "image/png");
  EXPECT_EQ(r.file.size, content.size());
  EXPECT_EQ(r.file.content(), content);
  // Held once: the content is the body's own bytes, not a copy.
  EXPECT_GE(r.file.content().data(), body.data());
  EXPECT_LE(r.file.content().data() + r.file.content().size(), body.data() + body.size());
}

// size reports the full 100 bytes while content() holds the first 10, so a size above the bound
// tells the caller that the file was too large.
TEST(FindFormFile, CountsButDoesNotKeepContentBeyondTheBound) {
  const std::string content(100, 'x');
  FormFileResult r = findFormFile(fileBody(content), "b", "file", 10);
  ASSERT_EQ(r.status, FormFileStatus::Found);
  EXPECT_EQ(r.file.size, 100u);
  EXPECT_EQ(r.file.content(), std::string(10, 'x'));
}

TEST(FindFormFile, MissingAndMalformed) {
  // A value without a file name does not count as the file.
  std::string valueOnly = "--b\r\n" + kDisp + "name=\"file\"\r\n\r\nx\r\n--b--";
  EXPECT_EQ(findFormFile(valueOnly, "b", "file", 10).status, FormFileStatus::Missing);
  EXPECT_EQ(findFormFile(fileBody("x"), "b", "other", 10).status, FormFileStatus::Missing);
  std::string cut = fileBody("x");
  // The body ends in a nine-byte closing sequence, CRLF, "--b--", CRLF. Removing eight bytes
  // leaves a lone CR, so no closing delimiter remains. The result is Malformed although the wanted
  // file came earlier and was complete.
  cut.resize(cut.size() - 8);
  FormFileResult r = findFormFile(cut, "b", "file", 10);
  EXPECT_EQ(r.status, FormFileStatus::Malformed);
  EXPECT_FALSE(r.error.empty());
  // With a boundary that does not occur in the body there is no delimiter at all, which counts as
  // Malformed and not as Missing.
  EXPECT_EQ(findFormFile(fileBody("x"), "wrong", "file", 10).status, FormFileStatus::Malformed);
}

TEST(FindFormFile, ContentFedInPiecesIsCopiedWhole) {
  const std::string content = "0123456789\r\n--b";
  const std::string body = fileBody(content + "tail");
  FormFile file;
  // The pieces point into content and not into body, so they cannot be expressed as a view of body
  // and have to be copied. Fifteen bytes in steps of three make five calls, which also checks that
  // later pieces are joined to earlier ones.
  for (size_t i = 0; i < content.size(); i += 3) file.append(std::string_view(content).substr(i, 3), body);
  EXPECT_EQ(file.content(), content);
}

}  // namespace
}  // namespace vemo
