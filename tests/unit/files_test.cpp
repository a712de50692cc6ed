#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace vemo {
namespace {

namespace fs = std::filesystem;

// A folder of its own for each test, removed afterwards.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vemo-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Every entry of a folder, so a temporary file left behind shows.
  static std::vector<std::string> entries(const fs::path& p) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(p)) names.push_back(e.path().filename().string());
    return names;
  }

  fs::path dir_;
};

TEST_F(FilesTest, WritesANewFileInFoldersItMakes) {
  fs::path path = dir_ / "a" / "b" / "deny.conf";
  EXPECT_EQ(writeFileAtomically(path.string(), "one\ntwo\n"), std::nullopt);
  EXPECT_EQ(read(path), "one\ntwo\n");
  EXPECT_EQ(entries(path.parent_path()), std::vector<std::string>{"deny.conf"});
}

TEST_F(FilesTest, ReplacesTheWholeOldFile) {
  fs::path path = dir_ / "deny.conf";
  ASSERT_EQ(writeFileAtomically(path.string(), std::string(10000, 'x')), std::nullopt);
  EXPECT_EQ(writeFileAtomically(path.string(), "short\n"), std::nullopt);
  EXPECT_EQ(read(path), "short\n");
  EXPECT_EQ(writeFileAtomically(path.string(), ""), std::nullopt);
  EXPECT_EQ(read(path), "");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"deny.conf"});
}

TEST_F(FilesTest, AFailureNamesTheStepAndLeavesNoTemporaryFile) {
  // A folder where the file should be: the new text is written, but cannot take its place.
  fs::path taken = dir_ / "deny.conf";
  fs::create_directory(taken);
  std::ofstream(taken / "inside") << "kept";
  auto err = writeFileAtomically(taken.string(), "text");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->rfind("rename " + taken.string() + ": ", 0), 0u) << *err;
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"deny.conf"});
  EXPECT_EQ(read(taken / "inside"), "kept");

  // A file where a folder should be: nothing is written.
  std::ofstream(dir_ / "plain") << "x";
  err = writeFileAtomically((dir_ / "plain" / "deny.conf").string(), "text");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->rfind("mkdir ", 0), 0u) << *err;
  EXPECT_EQ(read(dir_ / "plain"), "x");
}

}  // namespace
}  // namespace vemo
