/*
 * Serves the paged list, full list, add, update and delete of the order status words. A request
 * body is decoded into one record, checked for size and turned into the columns of an insert or
 * update; reads turn rows back into records and then into JSON. Delete just sets a flag, so a
 * deleted word keeps its code and a new word cannot take it. Adds run under a named lock because
 * the new code is computed from the stored ones. The column list, the column count and the
 * positions read in scanWords belong together and must change together.
 */
#include "settings/words.hpp"

#include <charconv>
#include <limits>

#include "frame/db.hpp"
#include "frame/response.hpp"
#include "platform/row_lock.hpp"

namespace vemo {

namespace settings::words {

// Uses the same DELETED=0 filter as the page select, so the total counts the rows that the pages
// can show.
constexpr std::string_view kCountWords = "SELECT COUNT(*) FROM CONFIG_ORDER_WORDS WHERE DELETED=0";
// The columns in the order `scanWords` reads them.
constexpr std::string_view kWordsColumns =
    "TIPS_ID, TIPS_NAME, TIPS_NAME_EN, TIPS_NAME_TW, TIPS_NAME_MS, TIPS_NAME_ES, LOAN_ORDER_CONTENT, "
    "LOAN_ORDER_CONTENT_EN, LOAN_ORDER_CONTENT_TW, LOAN_ORDER_CONTENT_MS, LOAN_ORDER_CONTENT_ES, "
    "LOAN_ORDER_STATUS, ORDER_MESSAGE_CONTENT, ORDER_MESSAGE_STATUS, WITHDRAW_CONTENT, WITHDRAW_STATUS, "
    "DELETED";
// Must stay above kSelectWordsPage, which is built from it: within one source file such objects
// are initialised in order of definition. Sorting by the key also keeps the order of rows fixed
// from one page to the next.
const std::string kSelectAllWords =
    "SELECT " + std::string(kWordsColumns) + " FROM CONFIG_ORDER_WORDS WHERE DELETED=0 ORDER BY TIPS_ID";
const std::string kSelectWordsPage = kSelectAllWords + " LIMIT ? OFFSET ?";
// Every code, deleted ones too: a deleted word keeps its row and its key.
constexpr std::string_view kSelectAllCodes = "SELECT TIPS_ID FROM CONFIG_ORDER_WORDS";
constexpr std::string_view kSoftDeleteWords = "UPDATE CONFIG_ORDER_WORDS SET DELETED=1 WHERE TIPS_ID=?";
constexpr std::string_view kWordsTable = "CONFIG_ORDER_WORDS";

// Equals the number of names in kWordsColumns, and scanWords refuses a row of another width.
constexpr size_t kWordsColumnCount = 17;
constexpr size_t kNameChars = 255;
constexpr std::string_view kAddLock = "order_words_add";

constexpr std::string_view kTipsIdRequired = "tipsId required";
constexpr std::string_view kIdRequired = "id required";

// The record as a request body; `decoded` is false when a key has the wrong JSON type.
struct WordsInput {
  bool decoded = false;
  ConfigOrderWords w;
};

// The record is filled even when a key has the wrong type, so callers must test `decoded` before
// they use `w`.
WordsInput wordsInput(const Request& req) {
  JsonBody b(req.body);
  WordsInput in;
  in.decoded = b.complete() && keysHaveKinds(b, {{"tipsId", JsonKind::String},
                                                 {"tipsName", JsonKind::String},
                                                 {"tipsNameEn", JsonKind::String},
                                                 {"tipsNameTw", JsonKind::String},
                                                 {"tipsNameMs", JsonKind::String},
                                                 {"tipsNameEs", JsonKind::String},
                                                 {"loanOrderContent", JsonKind::String},
                                                 {"loanOrderContentEn", JsonKind::String},
                                                 {"loanOrderContentTw", JsonKind::String},
                                                 {"loanOrderContentMs", JsonKind::String},
                                                 {"loanOrderContentEs", JsonKind::String},
                                                 {"loanOrderStatus", JsonKind::Integer},
                                                 {"orderMessageContent", JsonKind::String},
                                                 {"orderMessageStatus", JsonKind::Integer},
                                                 {"withdrawContent", JsonKind::String},
                                                 {"withdrawStatus", JsonKind::Integer},
                                                 {"deleted", JsonKind::Integer}});
  ConfigOrderWords& w = in.w;
  // A missing code becomes empty text: handleUpdate refuses that, and handleAdd does not read it
  // because it computes its own.
  w.tipsId = b.str("tipsId").value_or("");
  w.tipsName = b.str("tipsName");
  w.tipsNameEn = b.str("tipsNameEn");
  w.tipsNameTw = b.str("tipsNameTw");
  w.tipsNameMs = b.str("tipsNameMs");
  w.tipsNameEs = b.str("tipsNameEs");
  w.loanOrderContent = b.str("loanOrderContent");
  w.loanOrderContentEn = b.str("loanOrderContentEn");
  w.loanOrderContentTw = b.str("loanOrderContentTw");
  w.loanOrderContentMs = b.str("loanOrderContentMs");
  w.loanOrderContentEs = b.str("loanOrderContentEs");
  w.loanOrderStatus = b.i64("loanOrderStatus");
  w.orderMessageContent = b.str("orderMessageContent");
  w.orderMessageStatus = b.i64("orderMessageStatus");
  w.withdrawContent = b.str("withdrawContent");
  w.withdrawStatus = b.i64("withdrawStatus");
  w.deleted = b.i64("deleted");
  return in;
}

// Both writers call this before they touch the database, and handleAdd does so before taking the
// lock. The five names share the 255 limit; the seven longer texts go through the separate
// large-text check.
void refuseOversizedTexts(const ConfigOrderWords& w) {
  for (const auto* name : {&w.tipsName, &w.tipsNameEn, &w.tipsNameTw, &w.tipsNameMs, &w.tipsNameEs}) {
    refuseLongText(*name, kNameChars);
  }
  for (const auto* text :
       {&w.loanOrderContent, &w.loanOrderContentEn, &w.loanOrderContentTw, &w.loanOrderContentMs,
        &w.loanOrderContentEs, &w.orderMessageContent, &w.withdrawContent}) {
    refuseLargeText(*text);
  }
}

// The fifteen data columns, present fields only, in table order.
void addDataColumns(SelectiveColumns& cols, const ConfigOrderWords& w) {
  // TIPS_ID and DELETED are left out on purpose of the shared list: the add sets its own code, and
  // an update can neither renumber a word nor bring a deleted one back, even though the body may
  // carry `deleted`.
  cols.add("TIPS_NAME", w.tipsName)
      .add("TIPS_NAME_EN", w.tipsNameEn)
      .add("TIPS_NAME_TW", w.tipsNameTw)
      .add("TIPS_NAME_MS", w.tipsNameMs)
      .add("TIPS_NAME_ES", w.tipsNameEs)
      .add("LOAN_ORDER_CONTENT", w.loanOrderContent)
      .add("LOAN_ORDER_CONTENT_EN", w.loanOrderContentEn)
      .add("LOAN_ORDER_CONTENT_TW", w.loanOrderContentTw)
      .add("LOAN_ORDER_CONTENT_MS", w.loanOrderContentMs)
      .add("LOAN_ORDER_CONTENT_ES", w.loanOrderContentEs)
      .add("LOAN_ORDER_STATUS", w.loanOrderStatus)
      .add("ORDER_MESSAGE_CONTENT", w.orderMessageContent)
      .add("ORDER_MESSAGE_STATUS", w.orderMessageStatus)
      .add("WITHDRAW_CONTENT", w.withdrawContent)
      .add("WITHDRAW_STATUS", w.withdrawStatus);
}

void handleList(Request& req, Response& res) {
  JsonBody body(req.body);
  Page page = readPage(body, PageRule::Exact, 0);
  auto count = db().queryOne(kCountWords);
  // COUNT(*) yields one row even for an empty table, so a missing row is an error and not a total
  // of zero.
  if (!count) throw DbError("no count row");
  int64_t total = count->i64(0).value_or(0);
  // The offset is dereferenced in the select below, so a page without one has to end here.
  if (!page.offset) return writeSysErr(res);
  // The values follow the placeholders: LIMIT takes the page size first, then OFFSET.
  auto rows = scanWords(db().query(kSelectWordsPage, {page.pageSize, *page.offset}));
  writePage(res,
            PageMeta{0, "success", total, pageCountOf(total, page.pageSize), page.pageNum, page.pageSize},
            itemsWrapper(encodeList(rows)));
}

void handleAll(Request&, Response& res) {
  writeData(res, 0, "SUCCESS", itemsWrapper(encodeList(scanWords(db().query(kSelectAllWords)))));
}

void handleAdd(Request& req, Response& res) {
  WordsInput in = wordsInput(req);
  if (!in.decoded) return writeSysErr(res);
  refuseOversizedTexts(in.w);
  // The code is the largest one plus one, so adds run one after the other from reading the codes to
  // the insert; otherwise adds at the same moment would all compute the same code.
  auto lease = db().acquire();
  // Declared after the lease and therefore destroyed before it, so the connection still exists
  // when the lock is given up. The read of the codes and the insert use that same lease.
  RowLock lock(lease, kAddLock);
  std::vector<std::string> codes;
  for (const auto& row : lease->query(kSelectAllCodes, {})) codes.push_back(row.text(0));
  auto code = nextTipsId(codes);
  // Without a free code the handler leaves before the commit, and nothing has been inserted.
  if (!code) return writeSysErr(res);
  SelectiveColumns cols;
  cols.addValue("TIPS_ID", *code);
  addDataColumns(cols, in.w);
  lease->exec(cols.insertSql(kWordsTable, ",", ","), cols.params());
  // Has to follow the insert: if the lock ended earlier, another add could read the codes without
  // this new one and compute the same code.
  lock.commit();
  writeResult(res, 0, "SUCCESS");
}

void handleUpdate(Request& req, Response& res) {
  WordsInput in = wordsInput(req);
  if (!in.decoded) return writeSysErr(res);
  if (in.w.tipsId.empty()) return writeResult(res, 1, kTipsIdRequired);
  refuseOversizedTexts(in.w);
  SelectiveColumns cols;
  addDataColumns(cols, in.w);
  // Without a data field there is nothing to put after SET, so the statement is skipped and the
  // request still succeeds.
  if (!cols.empty()) {
    // Appended after the column values because the WHERE placeholder is the last one in the
    // statement.
    cols.params().emplace_back(in.w.tipsId);
    db().exec(cols.updateSql(kWordsTable, "=?", " WHERE TIPS_ID=?", ","), cols.params());
  }
  writeResult(res, 0, "SUCCESS");
}

void handleDelete(Request& req, Response& res) {
  std::string id = JsonBody(req.body).str("id").value_or("");
  if (id.empty()) return writeResult(res, 1, kIdRequired);
  // Setting the flag again changes nothing, so repeating a delete is harmless and gets the same
  // answer.
  db().exec(kSoftDeleteWords, {id});
  writeResult(res, 0, "SUCCESS");
}

}  // namespace settings::words

void writeJson(JsonWriter& w, const ConfigOrderWords& c) {
  // These keys are the ones wordsInput reads, so a renamed key must change in both places.
  w.beginObject()
      .field("tipsId", c.tipsId)
      .field("tipsName", c.tipsName)
      .field("tipsNameEn", c.tipsNameEn)
      .field("tipsNameTw", c.tipsNameTw)
      .field("tipsNameMs", c.tipsNameMs)
      .field("tipsNameEs", c.tipsNameEs)
      .field("loanOrderContent", c.loanOrderContent)
      .field("loanOrderContentEn", c.loanOrderContentEn)
      .field("loanOrderContentTw", c.loanOrderContentTw)
      .field("loanOrderContentMs", c.loanOrderContentMs)
      .field("loanOrderContentEs", c.loanOrderContentEs)
      .field("loanOrderStatus", c.loanOrderStatus)
      .field("orderMessageContent", c.orderMessageContent)
      .field("orderMessageStatus", c.orderMessageStatus)
      .field("withdrawContent", c.withdrawContent)
      .field("withdrawStatus", c.withdrawStatus)
      .field("deleted", c.deleted)
      .endObject();
}

std::vector<ConfigOrderWords> scanWords(const Rows& rows) {
  std::vector<ConfigOrderWords> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    // Checked before the reads by position, so a changed select fails here and does not shift
    // texts into the wrong fields.
    if (r.size() != settings::words::kWordsColumnCount) throw DbError("expected 17 words columns");
    ConfigOrderWords c;
    // The code must be present, while NULL in the other columns becomes an absent field.
    c.tipsId = r.required(0);
    c.tipsName = r.str(1);
    c.tipsNameEn = r.str(2);
    c.tipsNameTw = r.str(3);
    c.tipsNameMs = r.str(4);
    c.tipsNameEs = r.str(5);
    c.loanOrderContent = r.str(6);
    c.loanOrderContentEn = r.str(7);
    c.loanOrderContentTw = r.str(8);
    c.loanOrderContentMs = r.str(9);
    c.loanOrderContentEs = r.str(10);
    c.loanOrderStatus = r.i64(11);
    c.orderMessageContent = r.str(12);
    c.orderMessageStatus = r.i64(13);
    c.withdrawContent = r.str(14);
    c.withdrawStatus = r.i64(15);
    c.deleted = r.i64(16);
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<std::string> nextTipsId(const std::vector<std::string>& codes) {
  // Starting at zero makes negative codes irrelevant: {"-5"} gives "1". Values are compared as
  // numbers, so {"2", "10", "abc"} gives "11", although "2" sorts after "10" as text.
  int64_t largest = 0;
  for (const auto& code : codes) {
    std::string_view digits = code;
    // A signed decimal integer: one optional sign, then digits only.
    if (digits.starts_with('+') && !digits.substr(1).starts_with('-')) digits.remove_prefix(1);
    int64_t value = 0;
    // from_chars accepts a minus but no plus, which is why a leading plus was removed above: "+7"
    // counts as 7. For "+-7" the plus stays, so the text is refused and not read as -7.
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Skips text that is not a number in full, such as "12a", where parsing stops at the letter,
    // and numbers too large for 64 bits.
    if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty()) continue;
    if (value > largest) largest = value;
  }
  // Adding one to the largest 64-bit value would overflow, so no code is returned and handleAdd
  // answers with an error.
  if (largest == std::numeric_limits<int64_t>::max()) return std::nullopt;
  return std::to_string(largest + 1);
}

}  // namespace vemo
