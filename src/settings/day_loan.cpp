#include "settings/day_loan.hpp"

#include <charconv>
#include <cmath>

#include "frame/db.hpp"
#include "frame/response.hpp"

namespace vemo {

namespace settings::dayloans {

constexpr std::string_view kSelectAllDayLoan =
    "SELECT ID, MIN_AMOUNT, MAX_AMOUNT, FEE_7DAY, FEE_14DAY FROM CONFIG_DAY_LOAN ORDER BY MIN_AMOUNT ASC";
constexpr std::string_view kInsertDayLoan =
    "INSERT INTO CONFIG_DAY_LOAN (MIN_AMOUNT, MAX_AMOUNT, FEE_7DAY, FEE_14DAY) VALUES (?,?,?,?)";
constexpr std::string_view kDeleteDayLoan = "DELETE FROM CONFIG_DAY_LOAN WHERE ID=?";
constexpr std::string_view kSelectDayLoanByAmount =
    "SELECT ID, MIN_AMOUNT, MAX_AMOUNT, FEE_7DAY, FEE_14DAY FROM CONFIG_DAY_LOAN WHERE MIN_AMOUNT<=? AND "
    "MAX_AMOUNT>=? LIMIT 1";

constexpr size_t kBandColumnCount = 5;
// The band columns are DECIMAL(20,2): amounts from 0 up to (not including) 10^18.
constexpr double kBandAmountLimit = 1e18;
constexpr std::string_view kIdRequired = "id required";

// A band read from a request; the four amounts are money keys, so a value that is not a JSON number
// leaves the body incomplete.
struct BandInput {
  bool decoded = false;
  std::optional<int64_t> id;
  std::optional<Dec2> minAmount, maxAmount, fee7day, fee14day;
};

BandInput bandInput(const Request& req) {
  JsonBody b(req.body, {"minAmount", "maxAmount", "fee7day", "fee14day"});
  BandInput in;
  in.decoded = b.complete() && keysHaveKinds(b, {{"id", JsonKind::Integer}});
  in.id = b.i64("id");
  in.minAmount = b.dec2("minAmount");
  in.maxAmount = b.dec2("maxAmount");
  in.fee7day = b.dec2("fee7day");
  in.fee14day = b.dec2("fee14day");
  return in;
}

void refuseOutOfRange(const std::optional<Dec2>& amount) {
  if (amount && !(amount->value >= 0 && amount->value < kBandAmountLimit)) {
    throw Refusal{kRefusalCode, std::string(kAmountOutOfRange)};
  }
}

void refuseOutOfRange(const BandInput& in) {
  refuseOutOfRange(in.minAmount);
  refuseOutOfRange(in.maxAmount);
  refuseOutOfRange(in.fee7day);
  refuseOutOfRange(in.fee14day);
}

// A zero amount (or an absent one) leaves its column as it is.
std::optional<Dec2> nonZero(const std::optional<Dec2>& v) {
  if (!v || v->value == 0) return std::nullopt;
  return v;
}

void handleList(Request&, Response& res) {
  writeData(res, 0, "SUCCESS", itemsWrapper(encodeList(queryAllDayLoan())));
}

void handleAdd(Request& req, Response& res) {
  BandInput in = bandInput(req);
  if (!in.decoded) return writeSysErr(res);
  refuseOutOfRange(in);
  auto value = [](const std::optional<Dec2>& v) { return v ? v->value : 0.0; };
  db().exec(kInsertDayLoan,
            {value(in.minAmount), value(in.maxAmount), value(in.fee7day), value(in.fee14day)});
  writeResult(res, 0, "SUCCESS");
}

void handleUpdate(Request& req, Response& res) {
  BandInput in = bandInput(req);
  if (!in.decoded) return writeSysErr(res);
  if (in.id.value_or(0) == 0) return writeResult(res, 1, kIdRequired);
  refuseOutOfRange(in);
  SelectiveColumns cols;
  cols.add("MIN_AMOUNT", nonZero(in.minAmount))
      .add("MAX_AMOUNT", nonZero(in.maxAmount))
      .add("FEE_7DAY", nonZero(in.fee7day))
      .add("FEE_14DAY", nonZero(in.fee14day));
  if (!cols.empty()) {
    cols.params().emplace_back(*in.id);
    db().exec(cols.updateSql("CONFIG_DAY_LOAN", "=?", " WHERE ID=?", ", "), cols.params());
  }
  writeResult(res, 0, "SUCCESS");
}

void handleDelete(Request& req, Response& res) {
  std::string id = formParam(req, "id");
  if (id.empty()) return writeResult(res, 1, kIdRequired);
  // Bound as a number: the server would read a text such as "1abc" as 1 and delete that band.
  int64_t value = 0;
  auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  if (ec != std::errc() || p != id.data() + id.size()) return writeResult(res, kRefusalCode, kParamInvalid);
  db().exec(kDeleteDayLoan, {value});
  writeResult(res, 0, "SUCCESS");
}

void handleByAmount(Request& req, Response& res) {
  std::string amount = formParam(req, "amount");
  std::string_view text = amount;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return writeSysErr(res);
  // Only a finite decimal number is compared; anything else the server would silently read as 0 or as
  // its leading digits.
  if (!parseJsonNumber(text)) return writeResult(res, kRefusalCode, kParamInvalid);
  auto bands = scanDayLoans(db().query(kSelectDayLoanByAmount, {amount, amount}));
  if (bands.empty()) return writeData(res, 0, "SUCCESS");
  writeData(res, 0, "SUCCESS", encodeRecord(bands.front()));
}

}  // namespace settings::dayloans

void writeJson(JsonWriter& w, const DayLoanRow& d) {
  w.beginObject()
      .field("id", d.id)
      .field("minAmount", d.minAmount)
      .field("maxAmount", d.maxAmount)
      .field("fee7day", d.fee7day)
      .field("fee14day", d.fee14day)
      .endObject();
}

std::vector<DayLoanRow> scanDayLoans(const Rows& rows) {
  std::vector<DayLoanRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    if (r.size() != settings::dayloans::kBandColumnCount) throw DbError("expected 5 band columns");
    DayLoanRow d;
    auto id = r.i64(0);
    if (!id) throw DbError("band without ID");
    d.id = *id;
    d.minAmount = r.dec2(1).value_or(Dec2{});
    d.maxAmount = r.dec2(2).value_or(Dec2{});
    d.fee7day = r.dec2(3).value_or(Dec2{});
    d.fee14day = r.dec2(4).value_or(Dec2{});
    out.push_back(d);
  }
  return out;
}

std::vector<DayLoanRow> queryAllDayLoan() {
  return scanDayLoans(db().query(settings::dayloans::kSelectAllDayLoan));
}

}  // namespace vemo
