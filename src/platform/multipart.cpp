/*
 * Splits a multipart/form-data body into parts and hands them to a sink, and on top of that picks
 * one file field out of a body held in memory. Input runs through a state machine: feed calls the
 * handler of the current state, which consumes bytes from the front or changes the state, until
 * the input is used up. A delimiter leads to its line, then to a header block, then to data, until
 * "--" after a boundary ends the body. State between calls lives in members, so a token may be
 * split across feeds. Callers feed first and then call finish, since only finish can tell a
 * complete body from a truncated one.
 */
#include "platform/multipart.hpp"

#include <algorithm>
#include <functional>

#include "platform/http.hpp"

namespace vemo {

namespace {

constexpr std::string_view kTSpecials = "()<>@,;:\\\"/[]?=";
constexpr size_t kMaxBoundary = 70;

bool isTSpecial(char c) {
  return kTSpecials.find(c) != std::string_view::npos;
}

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // Control characters, space, DEL and bytes from 0x80 up are all outside this range, so takeToken
  // has to admit UTF-8 bytes itself.
  return u > 32 && u < 127 && !isTSpecial(c);
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// Changes ASCII letters only and ignores the locale, so UTF-8 bytes pass through unaltered.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

void skipBlanks(std::string_view& v) {
  while (!v.empty() && isBlank(v.front())) v.remove_prefix(1);
}

// A quoted-string at the front of `v` (which starts with the quote). A backslash escapes the next
// character only when that is a special one: some clients send Windows paths with bare backslashes.
std::optional<std::string> takeQuoted(std::string_view& v) {
  std::string out;
  // Index 0 is the opening quote. `v` moves only when the closing quote is found; on failure it
  // stays where it was.
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      v.remove_prefix(i + 1);
      return out;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    // In "C:\dir\a.txt" the backslashes precede ordinary letters and stay, while \" yields a quote
    // without ending the string and a doubled backslash yields one.
    if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) c = v[++i];
    out += c;
  }
  return std::nullopt;
}

// An unquoted value: token characters, and UTF-8 bytes, which some clients send unquoted in file names.
std::string takeToken(std::string_view& v) {
  // May return an empty string and leave `v` unmoved, which the caller has to check.
  size_t n = 0;
  while (n < v.size() && (isTokenChar(v[n]) || static_cast<unsigned char>(v[n]) >= 0x80)) ++n;
  std::string out(v.substr(0, n));
  v.remove_prefix(n);
  return out;
}

// charset'language'percent-encoded text; only UTF-8 and US-ASCII are understood.
std::optional<std::string> decodeExtendedValue(std::string_view v) {
  size_t a = v.find('\'');
  if (a == std::string_view::npos) return std::nullopt;
  // The language between the two quotes is skipped. For utf-8'en'%41 the quotes are at 5 and 8, so
  // decoding starts at 9 with %41.
  size_t b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  std::string charset = lower(v.substr(0, a));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return percentDecode(v.substr(b + 1), false);
}

}  // namespace

std::optional<std::string> HeaderParams::get(std::string_view name) const {
  for (const auto& [k, v] : params) {
    // Stored names are lower case, so `name` must be too. Asking for "filename" matches
    // "filename*" here, wherever it stands among the parameters.
    if (k.size() == name.size() + 1 && k.starts_with(name) && k.back() == '*') {
      if (auto decoded = decodeExtendedValue(v)) return decoded;
      // Names are unique after parsing, so no later entry can match; an undecodable extended value
      // falls back to the plain parameter below.
      break;
    }
  }
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::optional<HeaderParams> parseHeaderParams(std::string_view v) {
  HeaderParams out;
  skipBlanks(v);
  // The slash is a special character that isTokenChar refuses, so it is admitted here for types
  // such as "multipart/form-data".
  size_t n = 0;
  while (n < v.size() && (isTokenChar(v[n]) || v[n] == '/')) ++n;
  if (n == 0) return std::nullopt;
  out.type = lower(v.substr(0, n));
  v.remove_prefix(n);
  for (;;) {
    skipBlanks(v);
    if (v.empty()) return out;
    if (v.front() != ';') return std::nullopt;
    v.remove_prefix(1);
    skipBlanks(v);
    if (v.empty()) return out;  // a trailing semicolon
    n = 0;
    while (n < v.size() && isTokenChar(v[n])) ++n;
    if (n == 0) return std::nullopt;
    std::string name = lower(v.substr(0, n));
    v.remove_prefix(n);
    skipBlanks(v);
    if (v.empty() || v.front() != '=') return std::nullopt;
    v.remove_prefix(1);
    skipBlanks(v);
    std::string value;
    // A quoted value may be empty, an unquoted one may not: name="" is accepted and name= is
    // refused.
    if (!v.empty() && v.front() == '"') {
      auto quoted = takeQuoted(v);
      if (!quoted) return std::nullopt;
      value = std::move(*quoted);
    } else {
      value = takeToken(v);
      if (value.empty()) return std::nullopt;
    }
    // "filename" and "filename*" count as different names, so a header may carry both.
    for (const auto& [k, ignored] : out.params) {
      if (k == name) return std::nullopt;
    }
    out.params.emplace_back(std::move(name), std::move(value));
  }
}

std::optional<std::string> multipartBoundary(std::string_view contentType) {
  auto parsed = parseHeaderParams(contentType);
  if (!parsed || parsed->type != "multipart/form-data") return std::nullopt;
  auto boundary = parsed->get("boundary");
  // takeQuoted already refuses raw line breaks, but the value may also come from a percent-encoded
  // "boundary*", so the decoded text is checked again.
  if (!boundary || boundary->empty() || boundary->size() > kMaxBoundary ||
      boundary->find_first_of("\r\n") != std::string::npos)
    return std::nullopt;
  return boundary;
}

// The sink is held by reference and must outlive the parser.
MultipartParser::MultipartParser(std::string_view boundary, MultipartSink& sink, MultipartLimits limits)
    : delimiter_("\r\n--" + std::string(boundary)), sink_(sink), limits_(limits) {
  // The first delimiter may open the body without a line break before it: scan as if one preceded it.
  hold_ = "\r\n";
}

void MultipartParser::fail(std::string why) {
  state_ = State::Failed;
  error_ = std::move(why);
}

bool MultipartParser::feed(std::string_view bytes) {
  std::string_view in = bytes;
  while (!in.empty()) {
    switch (state_) {
      case State::Preamble:
      case State::Data:
        scan(in);
        break;
      case State::AfterDelimiter:
        afterDelimiter(in);
        break;
      case State::DelimiterLine:
        delimiterLine(in);
        break;
      case State::Headers:
        headers(in);
        break;
      case State::Epilogue:
      case State::Failed:
        in = {};
        break;
    }
  }
  // The pointer refers to the caller's buffer, which need not outlive this call. A candidate still
  // undecided is later replayed from delimiter_ instead.
  delimiterAt_ = nullptr;
  return !failed();
}

// Nothing is required after the closing "--", not even a line break. When the input stops inside a
// part, the sink has had partBegin but gets no partEnd.
bool MultipartParser::finish() {
  if (state_ == State::Epilogue) return true;
  if (!failed()) fail("the body ends before the closing delimiter");
  return false;
}

void MultipartParser::emit(std::string_view bytes) {
  // Preamble bytes take the same path as data and are dropped here, so state_ must be right before
  // emit is called.
  if (state_ == State::Data && !bytes.empty()) sink_.partData(bytes);
}

void MultipartParser::scan(std::string_view& in) {
  const std::string_view d = delimiter_;
  if (!hold_.empty()) {
    // The held bytes begin the delimiter (only its first byte is a CR, so nothing later in them can).
    size_t need = d.size() - hold_.size();
    // With boundary XYZ the delimiter has 7 bytes; if 5 are held, 2 more are needed, and a shorter
    // input is compared as far as it goes.
    size_t m = std::min(need, in.size());
    if (in.substr(0, m) == d.substr(hold_.size(), m)) {
      if (m < need) {
        hold_.append(in);
        in = {};
        return;
      }
      hold_.clear();
      in.remove_prefix(need);
      // Part of this delimiter came from earlier input, so there is no single place in the current
      // buffer to point at.
      matchedDelimiter(nullptr);
      return;
    }
    emit(hold_);
    hold_.clear();
  }
  size_t at = in.find(d);
  if (at != std::string_view::npos) {
    emit(in.substr(0, at));
    const char* where = in.data() + at;
    in.remove_prefix(at + d.size());
    matchedDelimiter(where);
    return;
  }
  // Hold back the longest tail that could begin a delimiter.
  size_t keep = 0;
  // A whole delimiter was ruled out above, so at most size - 1 bytes can matter. With boundary
  // XYZ, "abc\r\n--X" emits "abc" and holds the other 5 bytes until the next feed.
  for (size_t t = std::min(in.size(), d.size() - 1); t > 0; --t) {
    if (d.starts_with(in.substr(in.size() - t))) {
      keep = t;
      break;
    }
  }
  emit(in.substr(0, in.size() - keep));
  hold_.assign(in.substr(in.size() - keep));
  in = {};
}

void MultipartParser::matchedDelimiter(const char* inInput) {
  // Remembers whether a part was open: this decides if partEnd is due, and which state to resume
  // if the candidate proves to be data.
  scanning_ = state_;
  state_ = State::AfterDelimiter;
  delimiterAt_ = inInput;
  sawDash_ = false;
}

// What follows the boundary decides: "--" closes the body, blanks or a line break end a delimiter
// line, anything else makes the candidate part of the data.
void MultipartParser::afterDelimiter(std::string_view& in) {
  if (!sawDash_) {
    char c = in.front();
    if (c == '-') {
      sawDash_ = true;
      in.remove_prefix(1);
      // The second dash may come with the next feed; sawDash_ carries the first one over.
      if (in.empty()) return;
    } else if (isBlank(c) || c == '\r' || c == '\n') {
      if (scanning_ == State::Data) sink_.partEnd();
      state_ = State::DelimiterLine;
      sawCr_ = false;
      // The character is left for delimiterLine to judge. A bare line feed gets this far but is
      // refused there.
      return;
    } else {
      return notADelimiter(0);
    }
  }
  if (in.front() != '-') return notADelimiter(1);
  in.remove_prefix(1);
  if (scanning_ == State::Data) sink_.partEnd();
  state_ = State::Epilogue;
}

void MultipartParser::notADelimiter(size_t extra) {
  // The state is restored first, because emit passes bytes on only in the Data state.
  state_ = scanning_;
  if (delimiterAt_) {
    // `extra` is 1 when a dash was already consumed after the boundary. Emitting from the input
    // itself keeps the pieces adjacent, which lets FormFile::append extend its view rather than
    // copy.
    emit(std::string_view(delimiterAt_, delimiter_.size() + extra));
  } else {
    emit(delimiter_);
    if (extra) emit("-");
  }
  delimiterAt_ = nullptr;
}

void MultipartParser::delimiterLine(std::string_view& in) {
  while (!in.empty()) {
    char c = in.front();
    in.remove_prefix(1);
    // The flag is a member because CR and LF may arrive in different feeds.
    if (sawCr_) {
      if (c != '\n') return fail("a boundary line does not end in CRLF");
      state_ = State::Headers;
      headerBuf_.clear();
      return;
    }
    if (c == '\r') {
      sawCr_ = true;
    } else if (!isBlank(c)) {
      return fail("unexpected text after a boundary");
    }
  }
}

void MultipartParser::headers(std::string_view& in) {
  const size_t before = headerBuf_.size();
  // The extra 4 bytes leave room for the terminator after a block of exactly maxHeaderBytes. A
  // longer buffer has already failed below, so the subtraction stays positive.
  const size_t take = std::min(in.size(), limits_.maxHeaderBytes + 4 - before);
  headerBuf_.append(in.substr(0, take));
  size_t end = std::string::npos;
  size_t terminator = 4;
  // The delimiter line's own CRLF is already consumed, so a part without headers starts with just
  // the blank line.
  if (headerBuf_.starts_with("\r\n")) {
    end = 0;
    terminator = 2;
  } else {
    // The terminator may straddle two feeds, so the search backs up 3 bytes.
    end = headerBuf_.find("\r\n\r\n", before < 3 ? 0 : before - 3);
  }
  if (end == std::string::npos) {
    if (headerBuf_.size() >= limits_.maxHeaderBytes + 4) return fail("a part's header block is too long");
    in.remove_prefix(take);
    return;
  }
  // Only bytes of the current input are removed. With 10 bytes buffered before and the terminator
  // found at 7, that is 7 + 4 - 10 = 1 byte; the rest stays as part data.
  in.remove_prefix(end + terminator - before);
  std::string block = headerBuf_.substr(0, end);
  headerBuf_.clear();
  // On failure the state is already Failed and must not be overwritten with Data.
  if (!beginPart(block)) return;
  state_ = State::Data;
}

bool MultipartParser::beginPart(std::string_view block) {
  // Every part counts, whether or not the sink has a use for it.
  if (++parts_ > limits_.maxParts) {
    fail("too many parts");
    return false;
  }
  std::vector<std::pair<std::string, std::string>> fields;
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
    if (line.empty() || line.find_first_of("\r\n") != std::string_view::npos) {
      fail("malformed part header line");
      return false;
    }
    if (isBlank(line.front())) {
      // A folded line continues the previous field.
      if (fields.empty()) {
        fail("malformed part header line");
        return false;
      }
      // The fold becomes one space, whatever its indentation was.
      fields.back().second += ' ';
      fields.back().second += trimBlanks(line);
      continue;
    }
    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    // A blank before the colon, as in "Name :", is not a token character and fails the whole body.
    if (colon == std::string_view::npos || name.empty() ||
        !std::all_of(name.begin(), name.end(), isTokenChar)) {
      fail("malformed part header line");
      return false;
    }
    fields.emplace_back(lower(name), std::string(trimBlanks(line.substr(colon + 1))));
  }

  MultipartPartHeader header;
  bool sawDisposition = false, sawType = false;
  for (const auto& [name, value] : fields) {
    // The first field of each kind wins; repeats are ignored.
    if (name == "content-disposition" && !sawDisposition) {
      sawDisposition = true;
      // A part without a usable form-data disposition has no field name and is skipped by readers.
      auto disposition = parseHeaderParams(value);
      if (disposition && disposition->type == "form-data") {
        header.name = disposition->get("name").value_or("");
        header.filename = disposition->get("filename");
      }
    } else if (name == "content-type" && !sawType) {
      sawType = true;
      header.contentType = value;
    }
  }
  sink_.partBegin(header);
  return true;
}

void FormFile::append(std::string_view bytes, std::string_view body) {
  if (bytes.empty()) return;
  // The built-in <= gives no dependable order for pointers into different buffers, while
  // std::less_equal guarantees one.
  std::less_equal<const char*> le;
  bool inBody = le(body.data(), bytes.data()) && le(bytes.data() + bytes.size(), body.data() + body.size());
  if (!owned_ && inBody) {
    if (view_.empty()) {
      view_ = bytes;
      return;
    }
    // Adjacent pieces merge without copying: a view of bytes 100 to 199 grows when the next piece
    // starts at 200.
    if (view_.data() + view_.size() == bytes.data()) {
      view_ = std::string_view(view_.data(), view_.size() + bytes.size());
      return;
    }
  }
  // A gap or bytes from outside the body force a copy. What was viewed so far goes in first, and
  // later pieces are then always appended to the copy.
  if (!owned_) owned_.emplace(view_);
  owned_->append(bytes);
}

namespace {

class FileCollector : public MultipartSink {
 public:
  FileCollector(std::string_view body, std::string_view field, size_t keep, FormFile& file)
      : body_(body), field_(field), keep_(keep), file_(file) {}

  bool found() const { return found_; }

  void partBegin(const MultipartPartHeader& h) override {
    // A part of the same field without a filename is passed over, while an empty filename still
    // counts as a file.
    inTarget_ = !found_ && h.filename && h.name == field_;
    if (!inTarget_) return;
    found_ = true;
    file_.filename = *h.filename;
    file_.contentType = h.contentType;
  }

  void partData(std::string_view bytes) override {
    if (!inTarget_) return;
    // The full piece is counted before clipping. With a limit of 10 and 8 bytes kept, a piece of 5
    // adds 5 to the size but only 2 to the content.
    file_.size += bytes.size();
    size_t kept = file_.content().size();
    if (kept < keep_) file_.append(bytes.substr(0, keep_ - kept), body_);
  }

  void partEnd() override { inTarget_ = false; }

 private:
  std::string_view body_;
  std::string_view field_;
  size_t keep_;
  FormFile& file_;
  bool inTarget_ = false;
  bool found_ = false;
};

}  // namespace

FormFileResult findFormFile(std::string_view body, std::string_view boundary, std::string_view field,
                            size_t keepBytes, MultipartLimits limits) {
  FormFileResult result;
  FileCollector collector(body, field, keepBytes, result.file);
  MultipartParser parser(boundary, collector, limits);
  // The result can be ignored because finish also returns false after a failure. Parsing goes on
  // past the wanted file, so damage later in the body still gives Malformed.
  parser.feed(body);
  if (!parser.finish()) {
    result.status = FormFileStatus::Malformed;
    result.error = parser.error();
    // Drops whatever was collected before the error, so a malformed body never returns a partial
    // file.
    result.file = FormFile{};
    return result;
  }
  result.status = collector.found() ? FormFileStatus::Found : FormFileStatus::Missing;
  return result;
}

}  // namespace vemo
