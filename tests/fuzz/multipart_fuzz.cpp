// Multipart parsing over arbitrary bytes: fed whole and in uneven pieces, the parser must never crash and
// must find exactly the same parts either way; the file collector must agree with the parts found.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/multipart.hpp"

namespace {

constexpr std::string_view kBoundary = "vemo";

struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string data;
  bool ended = false;
  bool operator==(const Part&) const = default;
};

class Recorder : public vemo::MultipartSink {
 public:
  std::vector<Part> parts;
  void partBegin(const vemo::MultipartPartHeader& h) override {
    parts.push_back({h.name, h.filename, "", false});
  }
  void partData(std::string_view b) override {
    if (parts.empty() || parts.back().ended) throw std::logic_error("data outside a part");
    parts.back().data.append(b);
  }
  void partEnd() override {
    if (parts.empty() || parts.back().ended) throw std::logic_error("end outside a part");
    parts.back().ended = true;
  }
};

bool parse(std::string_view body, size_t chunk, Recorder& rec) {
  vemo::MultipartParser parser(kBoundary, rec, vemo::MultipartLimits{256, 64});
  for (size_t i = 0; i < body.size(); i += chunk) parser.feed(body.substr(i, chunk));
  return parser.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size, so the splits move around the delimiters and header blocks.
  size_t chunk = 1 + data[0] % 23;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  Recorder whole, pieces;
  bool okWhole = parse(body, body.size() + 1, whole);
  bool okPieces = parse(body, chunk, pieces);
  if (okWhole != okPieces) throw std::logic_error("outcome depends on the split");
  if (okWhole && whole.parts != pieces.parts) throw std::logic_error("parts depend on the split");

  vemo::FormFileResult r = vemo::findFormFile(body, kBoundary, "file", 8, vemo::MultipartLimits{256, 64});
  if ((r.status == vemo::FormFileStatus::Malformed) == okWhole) throw std::logic_error("collector outcome");
  if (r.status == vemo::FormFileStatus::Found) {
    const Part* first = nullptr;
    for (const auto& p : whole.parts) {
      if (p.name == "file" && p.filename) {
        first = &p;
        break;
      }
    }
    if (!first || r.file.filename != *first->filename || r.file.size != first->data.size() ||
        r.file.content() != std::string_view(first->data).substr(0, 8))
      throw std::logic_error("collector disagrees with the parts");
  }

  (void)vemo::multipartBoundary(body);
  (void)vemo::parseHeaderParams(body);
  return 0;
}
