#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "frame/response.hpp"
#include "frame/router.hpp"
#include "platform/json.hpp"

namespace vemo {

// The largest upload: exactly this many bytes are accepted, one more is refused.
inline constexpr size_t kUploadMaxBytes = 10 * 1024 * 1024;
// Room around the largest upload for the multipart framing (boundaries, part headers, other fields).
inline constexpr size_t kUploadFramingBytes = 256 * 1024;
// The request body limit of the server: larger bodies are refused before they are read.
inline constexpr size_t kUploadBodyLimit = kUploadMaxBytes + kUploadFramingBytes;

// 32 lower-case hexadecimal digits from 16 bytes of the secure random source.
std::string uuidHex();

// The lower-cased extension of an upload's file name (the text after its last "."), when it is one of
// the allowed ones; otherwise the refusal of the name.
std::variant<std::string, Result> uploadExtension(std::string_view filename);

// True when the content is at least 4 bytes long and begins with the signature of an allowed format.
bool hasUploadSignature(std::string_view content);

// The day folder of an upload at `t`: the local date as eight digits, YYYYMMDD.
std::string dayFolderName(std::time_t t);

// The public path of a stored upload: "/files/" and the file's path below the upload folder.
std::string publicUploadPath(std::string folder, std::string filePath, std::string_view day,
                             std::string_view name);

}  // namespace vemo
