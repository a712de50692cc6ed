#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frame/paging.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"

namespace vemo {

inline constexpr std::string_view kSysErrMsg = "系统繁忙，请稍后重试";

// Business refusals of request values that decode but cannot be stored as given.
inline constexpr int kRefusalCode = 7000;
inline constexpr std::string_view kParamTooLong = "参数过长";
inline constexpr std::string_view kParamInvalid = "参数格式错误";
inline constexpr std::string_view kAmountOutOfRange = "金额超出范围";

// Column sizes a text must fit; the server runs in strict mode, so a longer value would fail the whole
// statement. Both throw Refusal{kRefusalCode, kParamTooLong} for a present text that does not fit.
inline constexpr size_t kTextColumnBytes = 65535;
void refuseLongText(const std::optional<std::string>& text, size_t maxChars);  // VARCHAR(maxChars)
void refuseLargeText(const std::optional<std::string>& text, size_t maxBytes = kTextColumnBytes);  // TEXT

struct Result {
  int code = 0;
  std::string msg;
};

Result sysErr();

// A refusal thrown by a handler; the route wrapper answers it as a `Result`.
struct Refusal {
  int code;
  std::string msg;
};

// The only writer of answers: JSON content type, the status, the encoded value and a line feed.
void writeJSON(Response& res, int status, std::string_view encodedJson);

void writeResult(Response& res, int code, std::string_view msg);
inline void writeResult(Response& res, const Result& r) {
  writeResult(res, r.code, r.msg);
}
void writeSysErr(Response& res);
// `DataResult`; `dataJson` is the encoded data value ("null" when absent).
void writeData(Response& res, int code, std::string_view msg, std::string_view dataJson = "null");

struct PageMeta {
  int code = 0;
  std::string msg;
  int64_t allCount = 0;
  int64_t pageCount = 0;
  int64_t pageNum = 0;
  int64_t pageSize = 0;
};
void writePage(Response& res, const PageMeta& meta, std::string_view dataJson);

// {"items": <list>}
std::string itemsWrapper(std::string_view listJson);

struct pageInfoResp {
  int64_t endRow = 0;
  bool hasNextPage = false;
  bool hasPreviousPage = false;
  bool isFirstPage = false;
  bool isLastPage = false;
  std::string list = "null";  // encoded rows of the page
  int64_t navigateFirstPage = 0;
  int64_t navigateLastPage = 0;
  int64_t navigatePages = 8;
  std::vector<int64_t> navigatepageNums;
  int64_t nextPage = 0;
  int64_t pageNum = 0;
  int64_t pageSize = 0;
  int64_t pages = 0;
  int64_t prePage = 0;
  int64_t size = 0;
  int64_t startRow = 0;
  int64_t total = 0;
};

pageInfoResp buildPageInfo(std::string listJson, int64_t size, int64_t pageNum, int64_t pageSize,
                           int64_t total);
void writeJson(JsonWriter& w, const pageInfoResp& p);

}  // namespace vemo
