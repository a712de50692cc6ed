#pragma once

// The page a listing is asked for. Listings read `pageNum` and `pageSize` under one of these rules, and
// clients rely on each listing's own: what a page number below 1 or a negative size means differs.

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace vemo {

enum class PageRule {
  // A page number below 1 reads as 1, a size below 1 as the listing's default; only JSON integers count.
  Clamped,
  // The same, with numbers read leniently: numeric texts and fractions count (truncated).
  ClampedLenient,
  // Taken as sent (a missing number is 0); a negative limit or offset is a failed read.
  Exact,
  // Taken as sent and shown so, but a page number below 1 reads from the first row; a negative size is a
  // failed read.
  ExactFromFirstRow,
};

struct Page {
  int64_t pageNum = 1;
  int64_t pageSize = 10;
  // Rows to skip; none when the listing must answer the request as a failed read.
  std::optional<int64_t> offset;
};

Page readPage(const JsonBody& body, PageRule rule, int64_t defaultSize);
// The same over numbers already read from the body.
Page pageOf(int64_t pageNum, int64_t pageSize, PageRule rule, int64_t defaultSize);

// Rows divided by page size, rounded up; 0 when the size is not positive.
int64_t pageCountOf(int64_t total, int64_t pageSize);

// (pageNum − 1) × pageSize without overflow, 0 for page numbers below 1.
int64_t pageOffset(int64_t pageNum, int64_t pageSize);

// The rows a page of a listing of `total` rows reads. A page in the later half skips fewer rows from
// the far end: the listing's order reversed, from (total − offset − size) on; the statement that reads
// the page's rows puts them back in listing order. This holds only for an order that no two rows tie in.
struct PageWindow {
  int64_t limit = 0;
  int64_t offset = 0;
  bool fromEnd = false;
  // The rows up to the window's end (offset + limit, at most the largest integer).
  int64_t end() const { return offset > INT64_MAX - limit ? INT64_MAX : offset + limit; }
};

// None when the page holds no row (past the last row, or a size below 1): it is empty without a read.
std::optional<PageWindow> pageWindow(int64_t total, int64_t offset, int64_t size);

// An ORDER BY list with every direction turned ("a desc, b" gives "a ASC, b DESC"): NULLs, which sort
// first ascending, then come last.
std::string reversedOrder(std::string_view orderBy);

// " ORDER BY … LIMIT ? OFFSET ?" of a window: the listing's order, or its reversal from the far end.
std::string windowClause(std::string_view orderBy, const PageWindow& window);

}  // namespace vemo
