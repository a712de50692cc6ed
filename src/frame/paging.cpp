/*
 * Turns a requested page number and size into the rows to skip, then into the SQL clause that
 * reads them. readPage takes the numbers from the body and pageOf applies the listing's rule to
 * get an offset. Once the total is known, pageWindow picks the end to count from and windowClause
 * writes the matching order. Offset products are computed in 128 bits and clamped, so huge numbers
 * cannot wrap around.
 */
#include "frame/paging.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

namespace vemo {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// (pageNum − 1) × pageSize as sent, clamped to the 64-bit range; none when the limit or offset is
// negative.
std::optional<int64_t> exactOffset(int64_t pageNum, int64_t pageSize) {
  __int128 offset = (static_cast<__int128>(pageNum) - 1) * pageSize;
  // The size is tested on its own because two negatives multiply to a positive: page -1 with size
  // -10 gives 20. Page 0 with size 10 gives -10, so none.
  if (pageSize < 0 || offset < 0) return std::nullopt;
  if (offset > kMax) return kMax;
  return static_cast<int64_t>(offset);
}

}  // namespace

int64_t pageOffset(int64_t pageNum, int64_t pageSize) {
  if (pageNum < 1) return 0;
  // The test above keeps pageNum - 1 from overflowing before the product is widened.
  __int128 off = static_cast<__int128>(pageNum - 1) * pageSize;
  if (off > kMax) return kMax;
  if (off < kMin) return kMin;
  return static_cast<int64_t>(off);
}

Page pageOf(int64_t pageNum, int64_t pageSize, PageRule rule, int64_t defaultSize) {
  Page p{pageNum, pageSize, std::nullopt};
  switch (rule) {
    case PageRule::Clamped:
    case PageRule::ClampedLenient:
      if (p.pageNum < 1) p.pageNum = 1;
      if (p.pageSize < 1) p.pageSize = defaultSize;
      p.offset = pageOffset(p.pageNum, p.pageSize);
      break;
    case PageRule::Exact:
      p.offset = exactOffset(pageNum, pageSize);
      break;
    case PageRule::ExactFromFirstRow:
      if (pageSize >= 0) p.offset = pageOffset(pageNum, pageSize);
      break;
  }
  return p;
}

Page readPage(const JsonBody& body, PageRule rule, int64_t defaultSize) {
  if (rule == PageRule::ClampedLenient) {
    return pageOf(jsonToInt(body.find("pageNum")), jsonToInt(body.find("pageSize")), rule, defaultSize);
  }
  // A missing number becomes 0, which Clamped then turns into page 1 or the default size.
  return pageOf(body.i64("pageNum").value_or(0), body.i64("pageSize").value_or(0), rule, defaultSize);
}

std::optional<PageWindow> pageWindow(int64_t total, int64_t offset, int64_t size) {
  if (size < 1 || offset < 0 || offset >= total) return std::nullopt;
  if (offset <= total / 2) return PageWindow{size, offset, false};
  // The last page may be short: total 95, offset 90, size 10 gives limit 5 and, from the far end,
  // offset 0.
  const int64_t limit = std::min(size, total - offset);
  return PageWindow{limit, total - offset - limit, true};
}

// Splits at every comma, so a term must not contain one itself, as a function call with two
// arguments would.
std::string reversedOrder(std::string_view orderBy) {
  auto trim = [](std::string_view t) {
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    return t;
  };
  auto endsWithWord = [](std::string_view t, std::string_view word) {
    // The word must follow a space, so a column whose name merely ends in "desc" is not cut.
    if (t.size() <= word.size() || t[t.size() - word.size() - 1] != ' ') return false;
    return std::equal(word.begin(), word.end(), t.end() - static_cast<std::ptrdiff_t>(word.size()),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(b)) == a; });
  };
  std::string out;
  size_t from = 0;
  while (from <= orderBy.size()) {
    const size_t comma = std::min(orderBy.find(',', from), orderBy.size());
    std::string_view term = trim(orderBy.substr(from, comma - from));
    bool descending = false;
    if (endsWithWord(term, "desc")) {
      descending = true;
      term = trim(term.substr(0, term.size() - 4));
    } else if (endsWithWord(term, "asc")) {
      term = trim(term.substr(0, term.size() - 3));
    }
    if (!out.empty()) out += ", ";
    out.append(term).append(descending ? " ASC" : " DESC");
    from = comma + 1;
  }
  return out;
}

std::string windowClause(std::string_view orderBy, const PageWindow& window) {
  // The limit is bound before the offset, both from the same window as the order.
  return " ORDER BY " + (window.fromEnd ? reversedOrder(orderBy) : std::string(orderBy)) +
         " LIMIT ? OFFSET ?";
}

int64_t pageCountOf(int64_t total, int64_t pageSize) {
  if (pageSize <= 0 || total <= 0) return 0;
  // Adding the remainder's page separately avoids the overflow that rounding up by total +
  // pageSize - 1 could cause.
  return total / pageSize + (total % pageSize != 0 ? 1 : 0);
}

}  // namespace vemo
