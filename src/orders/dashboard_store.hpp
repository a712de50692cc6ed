#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/money.hpp"

namespace vemo {

// The dashboard's reads: the day's and the kept figures, and the overdue instalments.

struct statusCount {
  std::optional<std::string> status;
  int64_t cnt = 0;
};

struct overdueRow {
  std::optional<int64_t> id;
  std::optional<std::string> orderId;
  std::optional<std::string> phone;
  std::optional<int64_t> periodNo;
  std::optional<Dec2> amount;
  std::optional<std::string> dueDate;
  std::optional<int64_t> overdueDays;
  std::optional<std::string> orderName;
  std::optional<std::string> memberName;
  std::optional<std::string> orderStatus;
};

// The figures of the dashboard. A figure that cannot be read fails the whole answer (DbError): a
// figure shown as 0 would be a wrong one.
struct DashboardFigures {
  int64_t dueToday = 0;
  std::vector<statusCount> orderStatusCounts;
  int64_t overdue = 0;
  int64_t todayMembers = 0;
  int64_t todayOrders = 0;
  int64_t totalMembers = 0;
  int64_t totalOrders = 0;
};
DashboardFigures dashboardFigures();

// One page of the unpaid instalments of live orders due before today, oldest first; `phone` and `name`
// (either matches) narrow them when not empty. Throws DbError.
struct OverduePage {
  int64_t total = 0;
  std::vector<overdueRow> rows;
};
OverduePage overduePage(const std::string& phone, const std::string& name, int64_t pageSize, int64_t offset);

}  // namespace vemo
