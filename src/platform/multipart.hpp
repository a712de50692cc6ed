#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemo {

// A header value of the form `type *(";" name "=" value)`, as Content-Type and Content-Disposition carry.
// The type and the parameter names are lower-cased; values are unquoted. Extended parameters
// (name*=charset'lang'%XX) are kept under their raw name, star included.
struct HeaderParams {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;

  // The value of a parameter: the decoded extended form "name*" (UTF-8 or US-ASCII) when present and
  // well formed, else the plain "name".
  std::optional<std::string> get(std::string_view name) const;
};

// Nullopt for a malformed value (bad token, unterminated quote, a line break, a repeated parameter).
std::optional<HeaderParams> parseHeaderParams(std::string_view value);

// The boundary of a "multipart/form-data" Content-Type value. Nullopt for any other media type, a
// missing boundary, or one that is empty, longer than 70 bytes or holds a line break.
std::optional<std::string> multipartBoundary(std::string_view contentType);

struct MultipartPartHeader {
  std::string name;                     // the form field ("name" of a form-data disposition), else empty
  std::optional<std::string> filename;  // present when the disposition names a file, exactly as sent
  std::string contentType;              // the part's Content-Type, empty when absent
};

struct MultipartLimits {
  size_t maxHeaderBytes = 16 * 1024;  // one part's header block
  size_t maxParts = 1000;
};

// Receives the parts of a body as the parser finds them. Data of one part may arrive in many pieces; a
// piece is only valid during the call.
class MultipartSink {
 public:
  virtual ~MultipartSink() = default;
  virtual void partBegin(const MultipartPartHeader& header) = 0;
  virtual void partData(std::string_view bytes) = 0;
  virtual void partEnd() = 0;
};

// Incremental multipart/form-data parser: the body may be fed in pieces of any size, split anywhere,
// and the parser never keeps more than one part's header block and the bytes that might begin a
// delimiter. Lines end in CRLF. A delimiter is CRLF "--" boundary; one followed by anything but "--",
// blanks or a line break is data. The preamble and the epilogue are ignored.
class MultipartParser {
 public:
  MultipartParser(std::string_view boundary, MultipartSink& sink, MultipartLimits limits = {});

  // Feeds the next bytes. False once the body is malformed; input after that is ignored.
  bool feed(std::string_view bytes);
  // Ends the input. True when the closing delimiter was seen and nothing was malformed.
  bool finish();

  bool failed() const { return state_ == State::Failed; }
  const std::string& error() const { return error_; }

 private:
  enum class State { Preamble, AfterDelimiter, DelimiterLine, Headers, Data, Epilogue, Failed };

  void fail(std::string why);
  // Each consumes from the front of `in` and returns when it needs more input or the state changed.
  void scan(std::string_view& in);
  void afterDelimiter(std::string_view& in);
  void delimiterLine(std::string_view& in);
  void headers(std::string_view& in);
  void matchedDelimiter(const char* inInput);
  void notADelimiter(size_t extra);
  void emit(std::string_view bytes);
  bool beginPart(std::string_view block);

  std::string delimiter_;  // CRLF "--" boundary
  MultipartSink& sink_;
  MultipartLimits limits_;
  State state_ = State::Preamble;
  State scanning_ = State::Preamble;  // the scanning state a delimiter candidate was found in
  std::string hold_;                  // tail of earlier input that may begin a delimiter
  std::string headerBuf_;
  const char* delimiterAt_ = nullptr;  // the candidate delimiter inside the current input, if it is there
  bool sawDash_ = false;
  bool sawCr_ = false;
  size_t parts_ = 0;
  std::string error_;
};

// The first file of a form field, read from a whole body held in memory.
class FormFile {
 public:
  std::string filename;  // exactly as sent
  std::string contentType;
  uint64_t size = 0;  // the full size of the content, also past what was kept

  // The kept content: at most the `keepBytes` given to findFormFile. It is a view into the body when
  // it lies there in one piece (the usual case), so it lives only as long as the body.
  std::string_view content() const { return owned_ ? std::string_view(*owned_) : view_; }

  void append(std::string_view bytes, std::string_view body);

 private:
  std::string_view view_;
  std::optional<std::string> owned_;
};

enum class FormFileStatus { Found, Missing, Malformed };

struct FormFileResult {
  FormFileStatus status = FormFileStatus::Malformed;
  FormFile file;
  std::string error;  // why the body is malformed
};

// Parses a whole multipart body and returns the first part of `field` that names a file. Content
// beyond `keepBytes` is counted in `size` but not kept.
FormFileResult findFormFile(std::string_view body, std::string_view boundary, std::string_view field,
                            size_t keepBytes, MultipartLimits limits = {});

}  // namespace vemo
