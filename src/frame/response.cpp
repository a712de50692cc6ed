/*
 * Builds the JSON answers and the page descriptions sent to clients. The write functions for
 * results, data and pages each encode an envelope and pass it to writeJSON, which sets header,
 * status and body; they use HTTP status 200 even for failures, since the outcome is told by the
 * code field. Separately, buildPageInfo computes paging fields from row counts and writeJson
 * encodes them. Row data arrives already encoded and is inserted unchanged.
 */
#include "frame/response.hpp"

#include <limits>

namespace vemo {

Result sysErr() {
  return {8000, std::string(kSysErrMsg)};
}

// Counts characters, not bytes, unlike refuseLargeText: "参数" counts as 2 here and as 6 there. An
// absent text passes both.
void refuseLongText(const std::optional<std::string>& text, size_t maxChars) {
  if (text && utf8Length(*text) > maxChars) throw Refusal{kRefusalCode, std::string(kParamTooLong)};
}

void refuseLargeText(const std::optional<std::string>& text, size_t maxBytes) {
  if (text && text->size() > maxBytes) throw Refusal{kRefusalCode, std::string(kParamTooLong)};
}

void writeJSON(Response& res, int status, std::string_view encodedJson) {
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  res.status = status;
  res.body.assign(encodedJson);
  res.body += '\n';
}

void writeResult(Response& res, int code, std::string_view msg) {
  JsonWriter w;
  w.beginObject().field("code", code).field("msg", msg).endObject();
  writeJSON(res, 200, w.str());
}

void writeSysErr(Response& res) {
  writeResult(res, 8000, kSysErrMsg);
}

// The data text goes into the object verbatim, so it must be one complete JSON value; an empty or
// broken text would make the whole answer unreadable.
void writeData(Response& res, int code, std::string_view msg, std::string_view dataJson) {
  JsonWriter w;
  w.beginObject().field("code", code).field("msg", msg).key("data").raw(dataJson).endObject();
  writeJSON(res, 200, w.str());
}

void writePage(Response& res, const PageMeta& m, std::string_view dataJson) {
  JsonWriter w;
  w.beginObject()
      .field("code", m.code)
      .field("msg", m.msg)
      .field("allCount", m.allCount)
      .field("pageCount", m.pageCount)
      .field("pageNum", m.pageNum)
      .field("pageSize", m.pageSize)
      .key("data")
      .raw(dataJson)
      .endObject();
  writeJSON(res, 200, w.str());
}

std::string itemsWrapper(std::string_view listJson) {
  JsonWriter w;
  w.beginObject().key("items").raw(listJson).endObject();
  return w.take();
}

pageInfoResp buildPageInfo(std::string listJson, int64_t size, int64_t pageNum, int64_t pageSize,
                           int64_t total) {
  // Must equal the default of pageInfoResp::navigatePages, which is sent to the client but not set
  // here.
  constexpr int64_t kNavigatePages = 8;
  pageInfoResp p;
  p.list = std::move(listJson);
  p.size = size;
  p.pageNum = pageNum;
  p.pageSize = pageSize;
  p.total = total;
  p.pages = pageCountOf(total, pageSize);
  // An empty page keeps startRow and endRow at 0. Otherwise rows count from 1: an offset of 20
  // with 5 rows gives 21 to 25.
  if (size != 0) {
    int64_t offset = pageOffset(pageNum, pageSize);
    p.startRow = offset + 1;
    p.endRow = offset + size;
  }
  if (p.pages <= kNavigatePages) {
    for (int64_t i = 1; i <= p.pages; ++i) p.navigatepageNums.push_back(i);
  } else {
    // start = pageNum - 4 and end = pageNum + 4, compared without forming them: the page number comes
    // from the client and may sit at either end of the 64-bit range.
    constexpr int64_t kHalf = kNavigatePages / 2;
    // The window is shifted at both ends so that it holds eight existing pages. With 20 pages,
    // page 3 shows 1 to 8, page 10 shows 6 to 13 and page 18 shows 13 to 20.
    int64_t first = pageNum < 1 + kHalf         ? 1
                    : pageNum > p.pages - kHalf ? p.pages - kNavigatePages + 1
                                                : pageNum - kHalf;
    for (int64_t i = 0; i < kNavigatePages; ++i) p.navigatepageNums.push_back(first + i);
  }
  // With no pages, the first, last, previous and next page numbers stay 0. The check also keeps
  // front() and back() off an empty vector.
  if (!p.navigatepageNums.empty()) {
    p.navigateFirstPage = p.navigatepageNums.front();
    p.navigateLastPage = p.navigatepageNums.back();
    if (pageNum > 1) p.prePage = pageNum - 1;
    if (pageNum < p.pages) p.nextPage = pageNum + 1;
  }
  p.isFirstPage = pageNum == 1;
  // An empty result counts as its own last page, whatever page number was asked for.
  p.isLastPage = pageNum == p.pages || p.pages == 0;
  p.hasPreviousPage = pageNum > 1;
  p.hasNextPage = pageNum < p.pages;
  return p;
}

// Keys are written in ascending byte order, so navigatePages comes before navigatepageNums. The
// list is inserted as encoded JSON.
void writeJson(JsonWriter& w, const pageInfoResp& p) {
  w.beginObject()
      .field("endRow", p.endRow)
      .field("hasNextPage", p.hasNextPage)
      .field("hasPreviousPage", p.hasPreviousPage)
      .field("isFirstPage", p.isFirstPage)
      .field("isLastPage", p.isLastPage)
      .key("list")
      .raw(p.list)
      .field("navigateFirstPage", p.navigateFirstPage)
      .field("navigateLastPage", p.navigateLastPage)
      .field("navigatePages", p.navigatePages)
      .key("navigatepageNums")
      .beginArray();
  for (auto n : p.navigatepageNums) w.value(n);
  w.endArray()
      .field("nextPage", p.nextPage)
      .field("pageNum", p.pageNum)
      .field("pageSize", p.pageSize)
      .field("pages", p.pages)
      .field("prePage", p.prePage)
      .field("size", p.size)
      .field("startRow", p.startRow)
      .field("total", p.total)
      .endObject();
}

}  // namespace vemo
