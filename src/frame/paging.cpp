#include "frame/paging.hpp"

#include <limits>

namespace vemo {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// (pageNum − 1) × pageSize as sent, clamped to the 64-bit range; none when the limit or offset is
// negative.
std::optional<int64_t> exactOffset(int64_t pageNum, int64_t pageSize) {
  __int128 offset = (static_cast<__int128>(pageNum) - 1) * pageSize;
  if (pageSize < 0 || offset < 0) return std::nullopt;
  if (offset > kMax) return kMax;
  return static_cast<int64_t>(offset);
}

}  // namespace

int64_t pageOffset(int64_t pageNum, int64_t pageSize) {
  if (pageNum < 1) return 0;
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
  return pageOf(body.i64("pageNum").value_or(0), body.i64("pageSize").value_or(0), rule, defaultSize);
}

int64_t pageCountOf(int64_t total, int64_t pageSize) {
  if (pageSize <= 0 || total <= 0) return 0;
  return total / pageSize + (total % pageSize != 0 ? 1 : 0);
}

}  // namespace vemo
