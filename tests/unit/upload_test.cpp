/*
 * Tests the steps that turn an uploaded file into a stored, publicly reachable one. The name
 * yields a lower-case extension or a refusal, and the content must begin with a known signature.
 * The day folder and a random name make up the storage path, which is then mapped to a path under
 * /files.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "uploads/upload.hpp"

namespace vemo {
namespace {

using namespace std::string_literals;

const std::string kBadName = "文件名格式不正确";
const std::string kBadType = "不支持的文件类型，仅允许上传 jpg/jpeg/png/gif/bmp/webp/pdf";

TEST(Upload, Extension) {
  struct Case {
    std::string filename;
    std::string ext;      // the accepted extension, or empty
    std::string refusal;  // the refusal message, or empty
  };
  // The s suffix keeps the bytes after an embedded NUL. What follows the last dot decides: "../"
  // has a dot and so fails on its type, while "noext" has none and fails on its name.
  const std::vector<Case> cases = {
      {"photo.JPG", "jpg", ""},
      {"a.jpeg", "jpeg", ""},
      {"a.PnG", "png", ""},
      {"a.gif", "gif", ""},
      {"a.bmp", "bmp", ""},
      {"a.webp", "webp", ""},
      {"scan.tar.pdf", "pdf", ""},
      {".png", "png", ""},
      {"../../etc/passwd.png", "png", ""},
      {"a.exe\0.png"s, "png", ""},
      {"a.png\0.exe"s, "", kBadType},
      {"a.png/../../x", "", kBadType},
      {"a.", "", kBadType},
      {"a.svg", "", kBadType},
      {"a.jpg ", "", kBadType},
      {"a.pdf.exe", "", kBadType},
      {"noext", "", kBadName},
      {"", "", kBadName},
      {"../", "", kBadType},
  };
  for (const auto& c : cases) {
    auto got = uploadExtension(c.filename);
    if (c.refusal.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.filename;
      EXPECT_EQ(std::get<std::string>(got), c.ext) << c.filename;
    } else {
      ASSERT_TRUE(std::holds_alternative<Result>(got)) << c.filename;
      EXPECT_EQ(std::get<Result>(got).code, 7000) << c.filename;
      EXPECT_EQ(std::get<Result>(got).msg, c.refusal) << c.filename;
    }
  }
}

TEST(Upload, Signature) {
  struct Case {
    std::string content;
    bool ok;
  };
  // Without the s suffix "BM\0\0" would shrink to two bytes and be refused for its length. "xBM\0"
  // has the required four bytes, so it fails because the signature is not at the start.
  const std::vector<Case> cases = {
      {"\xFF\xD8\xFF\xE0", true},
      {"\x89PNG\r\n", true},
      {"GIF89a", true},
      {"BM\0\0"s, true},
      {"RIFF\0\0\0\0WEBP"s, true},
      {"%PDF-1.7", true},
      {"\xFF\xD8\xFF", false},  // a signature alone is shorter than the 4 bytes required
      {"GIF", false},
      {"BM", false},
      {"", false},
      {"hello world", false},
      {"\x89PNX", false},
      {"%pdf-1.7", false},
      {"xBM\0"s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasUploadSignature(c.content), c.ok) << c.content;
}

TEST(Upload, PublicPath) {
  struct Case {
    std::string folder, file, want;
  };
  // With or without a trailing slash, and with backslashes too, the folder gives the same public
  // path.
  const std::vector<Case> cases = {
      {"/srv/files", "/srv/files/20240305/ab.png", "/files/20240305/ab.png"},
      {"/srv/files/", "/srv/files/20240305/ab.png", "/files/20240305/ab.png"},
      {"/", "/20240305/ab.png", "/files/20240305/ab.png"},
      {"C:\\up\\files", "C:\\up\\files\\20240305\\ab.png", "/files/20240305/ab.png"},
      // A file outside the folder (cannot happen with the layout) falls back to day and name.
      {"/srv/files", "/elsewhere/ab.png", "/files/20240305/ab.png"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(publicUploadPath(c.folder, c.file, "20240305", "ab.png"), c.want) << c.folder << " " << c.file;
}

TEST(Upload, DayFolderAndRandomName) {
  // tm_mon counts from 0, so 2 is March. The time is local and close to midnight: in a zone west
  // of UTC, a name built from UTC would already say 20240306.
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  // -1 lets mktime work out whether daylight saving time applies.
  tm.tm_isdst = -1;
  EXPECT_EQ(dayFolderName(std::mktime(&tm)), "20240305");

  const std::regex hex("^[0-9a-f]{32}$");
  std::string a = uuidHex(), b = uuidHex();
  EXPECT_TRUE(std::regex_match(a, hex)) << a;
  EXPECT_TRUE(std::regex_match(b, hex)) << b;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vemo
