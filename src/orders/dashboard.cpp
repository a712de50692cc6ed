/*
 * Answers the dashboard's two requests: the summary figures and the paged list of overdue
 * instalments. Each handler gets its data from the dashboard store, encodes it through the
 * writeJson overloads here and wraps it in the common response format.
 */
#include <string>
#include <vector>

#include "frame/response.hpp"
#include "orders/dashboard_store.hpp"
#include "orders/handlers.hpp"

namespace vemo {

void writeJson(JsonWriter& w, const statusCount& s) {
  w.beginObject().field("status", s.status).field("cnt", s.cnt).endObject();
}

void writeJson(JsonWriter& w, const overdueRow& r) {
  w.beginObject()
      .field("id", r.id)
      .field("orderId", r.orderId)
      .field("phone", r.phone)
      .field("periodNo", r.periodNo)
      .field("amount", r.amount)
      .field("dueDate", r.dueDate)
      .field("overdueDays", r.overdueDays)
      .field("orderName", r.orderName)
      .field("memberName", r.memberName)
      .field("orderStatus", r.orderStatus)
      .endObject();
}

namespace orders::dashboard {

void handleStats(Request&, Response& res) {
  // Every figure is read before any output is written, so an exception from the store leaves the
  // response untouched.
  const DashboardFigures f = dashboardFigures();
  JsonWriter w;
  // encodeList has already produced JSON text, so it goes in through raw under its own key.
  w.beginObject().field("dueToday", f.dueToday).key("orderStatusCounts").raw(encodeList(f.orderStatusCounts));
  w.field("overdue", f.overdue)
      .field("todayMembers", f.todayMembers)
      .field("todayOrders", f.todayOrders)
      .field("totalMembers", f.totalMembers)
      .field("totalOrders", f.totalOrders)
      .endObject();
  writeData(res, 0, "SUCCESS", w.str());
}

void handleOverdue(Request& req, Response& res) {
  JsonBody body(req.body);
  // The dereference of page.offset below relies on readPage having set it under this rule.
  Page page = readPage(body, PageRule::Clamped, 10);
  JsonBody param = body.object("param");
  std::string phone = jsonToStr(param.find("phone"));
  std::string name = jsonToStr(param.find("name"));

  // An empty phone or name means no filter on it, and with both given a row matching either is
  // listed. The total covers all matches, not just this page, and is still sent when the offset
  // leaves no rows to show.
  OverduePage overdue = overduePage(phone, name, page.pageSize, *page.offset);
  writePage(res,
            PageMeta{0, "success", overdue.total, pageCountOf(overdue.total, page.pageSize), page.pageNum,
                     page.pageSize},
            itemsWrapper(encodeList(overdue.rows)));
}

}  // namespace orders::dashboard

}  // namespace vemo
