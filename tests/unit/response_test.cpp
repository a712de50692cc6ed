/*
 * Checks the paging arithmetic, the reading of page parameters from a JSON body, and the JSON
 * envelopes written to a Response. A page number and size become an offset, pageWindow turns
 * offset and total into a limit and a reading direction, and windowClause turns that into SQL.
 * buildPageInfo computes the navigation data sent back with the rows. Many rows use the ends of
 * the 64-bit range, where plain addition or multiplication would overflow. JSON is compared as
 * whole strings, so key order and escaping are part of what is fixed here.
 */
#include "frame/response.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace vemo {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Both ends are included, and a first above last gives an empty list. The last value must be below
// kMax, or the increment would overflow before the loop could end.
std::vector<int64_t> range(int64_t first, int64_t last) {
  std::vector<int64_t> out;
  for (int64_t i = first; i <= last; ++i) out.push_back(i);
  return out;
}

// Up to eight page numbers are shown, four before the current page and three after it: page 10 of
// 20 gives 6 to 13. Near an end the window shifts instead of shrinking, so page 18, which would
// give 14 to 21, gives 13 to 20. Page numbers outside the range get the window at the nearer end.
TEST(PageInfo, NavigationNumbers) {
  struct Case {
    int64_t pageNum;
    int64_t total;
    int64_t pageSize;
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases = {
      // 20 pages
      {10, 200, 10, range(6, 13)},
      {18, 200, 10, range(13, 20)},
      {2, 200, 10, range(1, 8)},
      {16, 200, 10, range(12, 19)},
      {1, 200, 10, range(1, 8)},
      {4, 200, 10, range(1, 8)},
      {5, 200, 10, range(1, 8)},
      {17, 200, 10, range(13, 20)},
      {20, 200, 10, range(13, 20)},
      {25, 200, 10, range(13, 20)},
      {0, 200, 10, range(1, 8)},
      // few pages: all of them, whatever the page number
      {1, 80, 10, range(1, 8)},
      {7, 21, 10, range(1, 3)},
      {1, 1, 10, range(1, 1)},
      {1, 0, 10, {}},
      {1, 5, 0, {}},
      // page numbers at the ends of the range must not overflow
      {kMax, 200, 10, range(13, 20)},
      {kMin, 200, 10, range(1, 8)},
  };
  for (const auto& c : cases) {
    pageInfoResp p = buildPageInfo("[]", 0, c.pageNum, c.pageSize, c.total);
    EXPECT_EQ(p.navigatepageNums, c.want) << "page " << c.pageNum << " of total " << c.total;
    // This stays 8 even when fewer numbers are listed, as it is the width of the window and not
    // the count of its entries.
    EXPECT_EQ(p.navigatePages, 8);
    // Without pages there is no first or last number to take, since front() and back() are
    // undefined on an empty vector; both fields are 0 then.
    if (c.want.empty()) {
      EXPECT_EQ(p.navigateFirstPage, 0);
      EXPECT_EQ(p.navigateLastPage, 0);
    } else {
      EXPECT_EQ(p.navigateFirstPage, c.want.front());
      EXPECT_EQ(p.navigateLastPage, c.want.back());
    }
  }
}

// Page 3 of 27 rows at size 10 starts at row 2 * 10 + 1 = 21 and ends at 27, not 30. Row numbers
// count from 1, and 0 stands for no rows. A page past the end is not the last page: page 9 of 3
// has isLast false. With no pages at all, even page 2 counts as last, and it has a previous page
// by its flag although prePage is 0.
TEST(PageInfo, RowsPagesAndFlags) {
  struct Case {
    std::string name;
    // The size is the number of rows on this page, given by the caller; pageSize is the number
    // asked for. They differ on a partial page, such as 7 against 10.
    int64_t size, pageNum, pageSize, total;
    int64_t pages, startRow, endRow, prePage, nextPage;
    bool isFirst, isLast, hasPrev, hasNext;
  };
  const std::vector<Case> cases = {
      {"no rows", 0, 1, 10, 0, 0, 0, 0, 0, 0, true, true, false, false},
      {"page size 0", 0, 1, 0, 5, 0, 0, 0, 0, 0, true, true, false, false},
      {"negative page size", 0, 2, -3, 5, 0, 0, 0, 0, 0, false, true, true, false},
      {"first of three", 10, 1, 10, 27, 3, 1, 10, 0, 2, true, false, false, true},
      {"middle", 10, 2, 10, 27, 3, 11, 20, 1, 3, false, false, true, true},
      {"last, partial", 7, 3, 10, 27, 3, 21, 27, 2, 0, false, true, true, false},
      {"exact multiple", 10, 2, 10, 20, 2, 11, 20, 1, 0, false, true, true, false},
      {"page 0 reads from the start", 10, 0, 10, 27, 3, 1, 10, 0, 1, false, false, false, true},
      {"past the end", 0, 9, 10, 27, 3, 0, 0, 8, 0, false, false, true, false},
  };
  for (const auto& c : cases) {
    pageInfoResp p = buildPageInfo("[]", c.size, c.pageNum, c.pageSize, c.total);
    EXPECT_EQ(p.pages, c.pages) << c.name;
    EXPECT_EQ(p.startRow, c.startRow) << c.name;
    EXPECT_EQ(p.endRow, c.endRow) << c.name;
    EXPECT_EQ(p.prePage, c.prePage) << c.name;
    EXPECT_EQ(p.nextPage, c.nextPage) << c.name;
    EXPECT_EQ(p.isFirstPage, c.isFirst) << c.name;
    EXPECT_EQ(p.isLastPage, c.isLast) << c.name;
    EXPECT_EQ(p.hasPreviousPage, c.hasPrev) << c.name;
    EXPECT_EQ(p.hasNextPage, c.hasNext) << c.name;
    // The inputs come back as given, so a page number of 0 or a page size of -3 is shown unchanged
    // and not corrected.
    EXPECT_EQ(p.size, c.size) << c.name;
    EXPECT_EQ(p.pageNum, c.pageNum) << c.name;
    EXPECT_EQ(p.pageSize, c.pageSize) << c.name;
    EXPECT_EQ(p.total, c.total) << c.name;
  }
}

// Keys stand in byte order, where capitals sort before small letters, so navigatePages comes
// before navigatepageNums. The row list is already JSON text and goes in as it is; quoting it
// would turn the array into a string.
TEST(PageInfo, JsonKeyOrder) {
  JsonWriter w;
  writeJson(w, buildPageInfo(R"([{"id":"a"}])", 1, 2, 1, 3));
  EXPECT_EQ(w.str(),
            R"({"endRow":2,"hasNextPage":true,"hasPreviousPage":true,"isFirstPage":false,"isLastPage":false,)"
            R"("list":[{"id":"a"}],"navigateFirstPage":1,"navigateLastPage":3,"navigatePages":8,)"
            R"("navigatepageNums":[1,2,3],"nextPage":3,"pageNum":2,"pageSize":1,"pages":3,"prePage":1,)"
            R"("size":1,"startRow":2,"total":3})");

  // An empty page still writes both lists as [] and not as null.
  JsonWriter empty;
  writeJson(empty, buildPageInfo("[]", 0, 1, 10, 0));
  EXPECT_EQ(
      empty.str(),
      R"({"endRow":0,"hasNextPage":false,"hasPreviousPage":false,"isFirstPage":true,"isLastPage":true,)"
      R"("list":[],"navigateFirstPage":0,"navigateLastPage":0,"navigatePages":8,"navigatepageNums":[],)"
      R"("nextPage":0,"pageNum":1,"pageSize":10,"pages":0,"prePage":0,"size":0,"startRow":0,"total":0})");
}

// Divides rounding up: 11 rows at size 10 make 2 pages. A negative total or a size below 1 gives
// 0. Rounding up by first adding pageSize - 1 to the total would overflow in the rows with kMax
// and a size above 1.
TEST(Paging, PageCountOf) {
  struct Case {
    int64_t total, pageSize, want;
  };
  const std::vector<Case> cases = {
      {0, 10, 0},      {1, 10, 1}, {10, 10, 1}, {11, 10, 2},     {27, 10, 3},
      {5, 0, 0},       {5, -1, 0}, {-5, 10, 0}, {kMax, 1, kMax}, {kMax, 2, kMax / 2 + 1},
      {kMax, kMax, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pageCountOf(c.total, c.pageSize), c.want) << c.total << " / " << c.pageSize;
  }
}

// The offset is (pageNum - 1) * pageSize, held at kMax or kMin when the product does not fit. Page
// numbers below 1 give 0, but a negative size is not corrected: page 2 at -10 gives -10, which
// pageWindow then refuses.
TEST(Paging, PageOffset) {
  struct Case {
    int64_t pageNum, pageSize, want;
  };
  const std::vector<Case> cases = {
      {1, 10, 0},    {2, 10, 10},        {3, 20, 40},     {0, 10, 0},       {-7, 10, 0},     {kMin, 10, 0},
      {2, -10, -10}, {kMax, kMax, kMax}, {kMax, 2, kMax}, {kMax, -2, kMin}, {2, kMax, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pageOffset(c.pageNum, c.pageSize), c.want) << c.pageNum << " x " << c.pageSize;
  }
}

// Past the middle, the page is counted from the other end so that fewer rows are skipped. At
// offset 51 of 100 with size 10, the page ends at row 61 and 39 rows follow it, so the reversed
// read skips 39. The limit must then be cut to the rows that exist: for offset 90 of 95 it is 5,
// as 10 would also pick up rows of the page before. No window means there is nothing to read.
TEST(Paging, WindowReadsTheLaterHalfFromTheFarEnd) {
  struct Case {
    int64_t total, offset, size;
    std::optional<PageWindow> want;
  };
  const std::vector<Case> cases = {
      {100, 0, 10, PageWindow{10, 0, false}},
      {100, 50, 10, PageWindow{10, 50, false}},
      {100, 51, 10, PageWindow{10, 39, true}},
      {100, 90, 10, PageWindow{10, 0, true}},
      {95, 90, 10, PageWindow{5, 0, true}},
      {1, 0, 10, PageWindow{10, 0, false}},
      {kMax, kMax - 1, kMax, PageWindow{1, 0, true}},
      {100, 100, 10, std::nullopt},
      {100, kMax, 10, std::nullopt},
      {0, 0, 10, std::nullopt},
      {100, 0, 0, std::nullopt},
      {100, -10, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = pageWindow(c.total, c.offset, c.size);
    // Both sides must agree on having a window before either is dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.total << " " << c.offset << " " << c.size;
    if (!got) continue;
    EXPECT_EQ(got->limit, c.want->limit) << c.total << " " << c.offset;
    EXPECT_EQ(got->offset, c.want->offset) << c.total << " " << c.offset;
    EXPECT_EQ(got->fromEnd, c.want->fromEnd) << c.total << " " << c.offset;
  }
}

// All terms have to turn together; if one kept its direction, rows equal in the earlier terms
// would come in another order and the far-end read would pick different rows. A term without a
// direction sorts ascending in SQL, so it becomes DESC.
TEST(Paging, ReversedOrderTurnsEveryTerm) {
  EXPECT_EQ(reversedOrder("o.CREATE_DATE desc, o.ORDER_ID desc"), "o.CREATE_DATE ASC, o.ORDER_ID ASC");
  EXPECT_EQ(reversedOrder("p.CREATE_TIME desc, p.PERIOD_NO asc, p.ID"),
            "p.CREATE_TIME ASC, p.PERIOD_NO DESC, p.ID DESC");
  EXPECT_EQ(reversedOrder("PIN,CREATE_DATE DESC"), "PIN DESC, CREATE_DATE ASC");
  // A column whose name ends in the word is still a column.
  EXPECT_EQ(reversedOrder("k.DESC_ASC"), "k.DESC_ASC DESC");
  const PageWindow fromEnd{5, 0, true};
  // Limit and offset stay placeholders, to be bound in that order, whatever numbers the window
  // holds.
  EXPECT_EQ(windowClause("DUE_DATE ASC, ID ASC", fromEnd),
            " ORDER BY DUE_DATE DESC, ID DESC LIMIT ? OFFSET ?");
  EXPECT_EQ(windowClause("DUE_DATE ASC, ID ASC", PageWindow{5, 0, false}),
            " ORDER BY DUE_DATE ASC, ID ASC LIMIT ? OFFSET ?");
}

// The clamped rules replace a page number below 1 by 1 and a size below 1 by the default, each on
// its own: a pageNum of 2.5 falls back to 1 while the size 5 beside it is kept. The lenient one
// also reads numbers in texts and cuts fractions, so 2.9 gives 2. Under Exact, page 0 at size 10
// means offset -10 and is refused, but an empty body gives 0 and 0, hence offset 0, and is
// accepted.
TEST(Paging, ReadPageUnderEachRule) {
  constexpr auto C = PageRule::Clamped;
  constexpr auto L = PageRule::ClampedLenient;
  constexpr auto E = PageRule::Exact;
  constexpr auto F = PageRule::ExactFromFirstRow;
  struct Case {
    PageRule rule;
    std::string body;
    int64_t defaultSize;
    int64_t pageNum, pageSize;
    // No value means the page is refused, which differs from offset 0, a valid read from the first
    // row. Page -2 at size -3 has the positive offset 9 and is still refused, for its negative
    // size.
    std::optional<int64_t> offset;
  };
  const std::vector<Case> cases = {
      {C, "{}", 10, 1, 10, 0},
      {C, "not json", 20, 1, 20, 0},
      {C, R"({"pageNum":3,"pageSize":25})", 10, 3, 25, 50},
      {C, R"({"pageNum":0,"pageSize":0})", 20, 1, 20, 0},
      {C, R"({"pageNum":-4,"pageSize":-1})", 10, 1, 10, 0},
      {C, R"({"pageNum":"2","pageSize":"5"})", 10, 1, 10, 0},
      {C, R"({"pageNum":2.5,"pageSize":5})", 10, 1, 5, 0},
      // Lenient numbers: texts and fractions count.
      {L, R"({"pageNum":"2","pageSize":" 5 "})", 10, 2, 5, 5},
      {L, R"({"pageNum":2.9,"pageSize":"x"})", 10, 2, 10, 10},
      {L, R"({"pageNum":-1})", 10, 1, 10, 0},
      // Exact: as sent, negative limit or offset refused, a huge offset clamped.
      {E, R"({"pageNum":2,"pageSize":10})", 0, 2, 10, 10},
      {E, "{}", 0, 0, 0, 0},
      {E, R"({"pageNum":0,"pageSize":10})", 0, 0, 10, std::nullopt},
      {E, R"({"pageNum":1,"pageSize":-1})", 0, 1, -1, std::nullopt},
      {E, R"({"pageNum":-2,"pageSize":-3})", 0, -2, -3, std::nullopt},
      {E, R"({"pageNum":9223372036854775807,"pageSize":9223372036854775807})", 0, kMax, kMax, kMax},
      // From the first row: page numbers below 1 read from the start but are shown as sent.
      {F, R"({"pageNum":0,"pageSize":10})", 0, 0, 10, 0},
      {F, R"({"pageNum":-3,"pageSize":10})", 0, -3, 10, 0},
      {F, R"({"pageNum":3,"pageSize":10})", 0, 3, 10, 20},
      {F, R"({"pageNum":1,"pageSize":-1})", 0, 1, -1, std::nullopt},
  };
  for (const auto& c : cases) {
    Page p = readPage(JsonBody(c.body), c.rule, c.defaultSize);
    EXPECT_EQ(p.pageNum, c.pageNum) << c.body;
    EXPECT_EQ(p.pageSize, c.pageSize) << c.body;
    EXPECT_EQ(p.offset, c.offset) << c.body;
  }
}

// The envelopes carry the outcome in their code field and send HTTP status 200 even for errors
// such as 401 or 8000.
TEST(Envelopes, Writers) {
  struct Case {
    std::string name;
    std::function<void(Response&)> write;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"result escapes <", [](Response& r) { writeResult(r, 7000, "a<b"); },
       R"({"code":7000,"msg":"a\u003cb"})"},
      {"system error", [](Response& r) { writeSysErr(r); }, R"({"code":8000,"msg":"系统繁忙，请稍后重试"})"},
      {"result from sysErr", [](Response& r) { writeResult(r, sysErr()); },
       R"({"code":8000,"msg":"系统繁忙，请稍后重试"})"},
      {"data absent is null", [](Response& r) { writeData(r, 401, "未登录"); },
       R"({"code":401,"msg":"未登录","data":null})"},
      {"data with items", [](Response& r) { writeData(r, 0, "SUCCESS", itemsWrapper("[]")); },
       R"({"code":0,"msg":"SUCCESS","data":{"items":[]}})"},
      {"page keys in order",
       [](Response& r) {
         // The numbers after the message are total rows, page count, page number and page size.
         // They are matched by position, so a swapped pair would still compile and show only in
         // the body.
         writePage(r, PageMeta{0, "success", 27, 3, 2, 10}, itemsWrapper(R"([1])"));
       },
       R"({"code":0,"msg":"success","allCount":27,"pageCount":3,"pageNum":2,"pageSize":10,"data":{"items":[1]}})"},
  };
  for (const auto& c : cases) {
    Response res;
    // A status and content type set beforehand show that the writer replaces both and does not
    // rely on a fresh response.
    res.status = 404;
    res.setHeader("Content-Type", "text/plain");
    c.write(res);
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_EQ(res.body, c.body + "\n") << c.name;
    EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8") << c.name;
    // Counts the header without regard to case, since looking it up by name would not reveal a
    // second one left beside it.
    size_t types = 0;
    for (const auto& h : res.headers) types += equalsIgnoreCase(h.first, "Content-Type") ? 1 : 0;
    EXPECT_EQ(types, 1u) << c.name;
  }
}

// Unlike the envelope writers above, this one sends the status it is given; it adds the same
// closing newline to the body.
TEST(Envelopes, WriteJsonKeepsGivenStatus) {
  Response res;
  writeJSON(res, 500, R"({"code":8000})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "{\"code\":8000}\n");
}

}  // namespace
}  // namespace vemo
