// Removing members takes their orders and instalments with them. These routes sit above the members and
// orders areas and call each one's store, so each table keeps a single writer.

#include <filesystem>
#include <vector>

#include "frame/db.hpp"
#include "frame/response.hpp"
#include "members/store.hpp"
#include "orders/removal.hpp"
#include "platform/files.hpp"
#include "removal/handlers.hpp"

namespace vemo {

namespace removal {

// Each step removes at most kClearChunk rows and commits on its own, so a large table is cleared in steps
// that each fit the statement time limit, and a stop leaves whole steps done.
constexpr int64_t kClearChunk = 5000;
using ClearStep = uint64_t (*)(int64_t limit);
// Instalments before their orders, details before their members.
constexpr ClearStep kClearSteps[] = {instalmentsDeleteSome, ordersDeleteSome, memberDetailsDeleteSome,
                                     membersDeleteSome, ipRecordsDeleteSome};

// One batch deletion is one transaction; a larger list is refused rather than left half done when it
// cannot finish within the request's database time.
constexpr size_t kMaxBatchDelete = 1000;

constexpr std::string_view kClearConfirmation = "清空";

template <class Step>
void ignoringFailure(Step step) {
  try {
    step();
  } catch (const DbError&) {
    // The deletes go on step by step whatever one of them reports.
  }
}

void handleDelete(Request& req, Response& res) {
  std::string id = JsonBody(req.body).str("id").value_or("");
  removeFilesQuietly(memberPhotoFiles(id));
  ignoringFailure([&] { memberDetailDelete(id); });
  ignoringFailure([&] { ordersDeleteOfMember(id); });
  ignoringFailure([&] { memberDelete(id); });
  writeResult(res, 0, "SUCCESS");
}

// The members go with their details, orders and instalments in one transaction: all of them or, when
// the database fails, none (answered as a failure). Photo files are removed once that is committed.
void handleBatchDelete(Request& req, Response& res) {
  std::vector<std::string> ids;
  JsonBody body(req.body);
  if (const auto* list = body.find("ids"); list && list->is_array()) {
    for (const auto& v : *list) {
      if (v.is_string()) ids.push_back(v.get<std::string>());
    }
  }
  if (ids.empty()) return writeResult(res, 0, "SUCCESS");
  if (ids.size() > kMaxBatchDelete) {
    return writeResult(res, 7000,
                       "一次最多删除" + std::to_string(kMaxBatchDelete) + "个用户，未删除任何用户");
  }
  std::vector<std::filesystem::path> files;
  for (const auto& id : ids) {
    auto some = memberPhotoFiles(id);
    files.insert(files.end(), some.begin(), some.end());
  }
  try {
    auto lease = db().acquire();
    Transaction tx(lease);
    memberDetailsDeleteIn(*lease, ids);
    ordersDeleteOfMembers(*lease, ids);
    membersDeleteIn(*lease, ids);
    tx.commit();
  } catch (const DbError&) {
    return writeResult(res, 7000, "删除失败，未删除任何用户");
  }
  removeFilesQuietly(files);
  writeResult(res, 0, "SUCCESS");
}

// Clears in chunks until every table is empty. When the database fails or the request's database time
// runs out before that, the answer is a failure that says so; what was deleted stays deleted, and a
// second request carries on.
void handleClearAllData(Request& req, Response& res) {
  if (JsonBody(req.body).str("confirm") != kClearConfirmation) {
    return writeResult(res, 7000, "确认文字不匹配，拒绝清空");
  }
  uint64_t removed = 0;
  try {
    for (ClearStep step : kClearSteps) {
      for (;;) {
        uint64_t n = step(kClearChunk);
        removed += n;
        if (n < static_cast<uint64_t>(kClearChunk)) break;
      }
    }
  } catch (const DbError&) {
    return writeResult(res, 7000,
                       "清空未完成：已删除" + std::to_string(removed) + "条记录，其余数据仍在，请重新清空");
  }
  writeResult(res, 0, "SUCCESS");
}

}  // namespace removal

}  // namespace vemo
