#include "settings/day_loan.hpp"

#include <charconv>

#include "frame/db.hpp"
#include "frame/response.hpp"
#include "platform/row_lock.hpp"

namespace vemo {

namespace settings::dayloans {

constexpr std::string_view kSelectAllDayLoan =
    "SELECT ID, MIN_AMOUNT, MAX_AMOUNT, FEE_7DAY, FEE_14DAY FROM CONFIG_DAY_LOAN ORDER BY MIN_AMOUNT ASC";
constexpr std::string_view kInsertDayLoan =
    "INSERT INTO CONFIG_DAY_LOAN (MIN_AMOUNT, MAX_AMOUNT, FEE_7DAY, FEE_14DAY) VALUES (?,?,?,?)";
constexpr std::string_view kDeleteDayLoan = "DELETE FROM CONFIG_DAY_LOAN WHERE ID=?";
constexpr std::string_view kSelectDayLoanByAmount =
    "SELECT ID, MIN_AMOUNT, MAX_AMOUNT, FEE_7DAY, FEE_14DAY FROM CONFIG_DAY_LOAN WHERE "
    "MIN_AMOUNT<=CAST(? AS DECIMAL(22,2)) AND MAX_AMOUNT>=CAST(? AS DECIMAL(22,2)) "
    "ORDER BY MIN_AMOUNT ASC, ID ASC LIMIT 1";
constexpr std::string_view kSelectBandRanges = "SELECT ID, MIN_AMOUNT, MAX_AMOUNT FROM CONFIG_DAY_LOAN";
// Band writes run one after the other from the overlap check to the commit, so of two simultaneous writes
// the second checks its range against the first one's. (Locking the band rows themselves is not enough:
// on an empty table every writer gets the same gap lock, and their inserts then deadlock.)
constexpr std::string_view kBandWriteLock = "day_loan_bands";

constexpr size_t kBandColumnCount = 5;
constexpr std::string_view kIdRequired = "id required";
constexpr std::string_view kBandsOverlap = "金额区间与已有区间重叠";

// A band read from a request; the four amounts are money keys, so a value that is not a JSON number
// leaves the body incomplete. The amounts are read from the digits sent, never through a double.
struct BandInput {
  bool decoded = false;
  std::optional<int64_t> id;
  std::optional<mpq_class> minAmount, maxAmount, fee7day, fee14day;
};

[[noreturn]] void refuseAmount() {
  throw Refusal{kRefusalCode, std::string(kAmountOutOfRange)};
}

// The band columns are DECIMAL(20,2): amounts from 0 up to (not including) 10^18.
std::optional<mpq_class> bandAmount(const JsonBody& b, std::string_view key) {
  auto text = b.numberText(key);
  if (!text) return std::nullopt;
  auto amount = readDec(*text);
  if (!amount || *amount < 0 || !fitsMoneyColumn(*amount)) refuseAmount();
  return roundHalfUp(*amount, 2);
}

BandInput bandInput(const Request& req) {
  JsonBody b(req.body, {"minAmount", "maxAmount", "fee7day", "fee14day"});
  BandInput in;
  in.decoded = b.complete() && keysHaveKinds(b, {{"id", JsonKind::Integer}});
  if (!in.decoded) return in;
  in.id = b.i64("id");
  in.minAmount = bandAmount(b, "minAmount");
  in.maxAmount = bandAmount(b, "maxAmount");
  in.fee7day = bandAmount(b, "fee7day");
  in.fee14day = bandAmount(b, "fee14day");
  return in;
}

std::string amountText(const std::optional<mpq_class>& v) {
  return fmtDec(v.value_or(0), 2);
}

// A zero amount (or an absent one) leaves its column as it is.
std::optional<std::string> nonZero(const std::optional<mpq_class>& v) {
  if (!v || *v == 0) return std::nullopt;
  return fmtDec(*v, 2);
}

struct StoredBand {
  int64_t id;
  mpq_class min, max;
};

// Reads every band's range; the caller holds the band write lock.
std::vector<StoredBand> storedBands(Connection& conn) {
  std::vector<StoredBand> out;
  for (const Row& r : conn.query(kSelectBandRanges, {})) {
    out.push_back({r.i64(0).value_or(0), parseDec(r.text(1)), parseDec(r.text(2))});
  }
  return out;
}

// Two inclusive ranges overlap when each starts no later than the other ends: a principal in both would
// make the fee depend on which band a look-up happens to find.
void refuseOverlap(const std::vector<StoredBand>& bands, std::optional<int64_t> self, const mpq_class& min,
                   const mpq_class& max) {
  for (const auto& b : bands) {
    if (self && b.id == *self) continue;
    if (b.min <= max && b.max >= min) throw Refusal{kRefusalCode, std::string(kBandsOverlap)};
  }
}

void handleList(Request&, Response& res) {
  writeData(res, 0, "SUCCESS", itemsWrapper(encodeList(queryAllDayLoan())));
}

void handleAdd(Request& req, Response& res) {
  BandInput in = bandInput(req);
  if (!in.decoded) return writeSysErr(res);
  auto lease = db().acquire();
  RowLock lock(lease, kBandWriteLock);
  refuseOverlap(storedBands(*lease), std::nullopt, in.minAmount.value_or(0), in.maxAmount.value_or(0));
  lease->exec(kInsertDayLoan, {amountText(in.minAmount), amountText(in.maxAmount), amountText(in.fee7day),
                               amountText(in.fee14day)});
  lock.commit();
  writeResult(res, 0, "SUCCESS");
}

void handleUpdate(Request& req, Response& res) {
  BandInput in = bandInput(req);
  if (!in.decoded) return writeSysErr(res);
  if (in.id.value_or(0) == 0) return writeResult(res, 1, kIdRequired);
  SelectiveColumns cols;
  cols.add("MIN_AMOUNT", nonZero(in.minAmount))
      .add("MAX_AMOUNT", nonZero(in.maxAmount))
      .add("FEE_7DAY", nonZero(in.fee7day))
      .add("FEE_14DAY", nonZero(in.fee14day));
  if (!cols.empty()) {
    auto lease = db().acquire();
    RowLock lock(lease, kBandWriteLock);
    auto bands = storedBands(*lease);
    for (const auto& b : bands) {
      if (b.id != *in.id) continue;
      // The range the band will have: the bounds sent (when not zero) over the stored ones.
      mpq_class min = in.minAmount && *in.minAmount != 0 ? *in.minAmount : b.min;
      mpq_class max = in.maxAmount && *in.maxAmount != 0 ? *in.maxAmount : b.max;
      refuseOverlap(bands, in.id, min, max);
    }
    cols.params().emplace_back(*in.id);
    lease->exec(cols.updateSql("CONFIG_DAY_LOAN", "=?", " WHERE ID=?", ", "), cols.params());
    lock.commit();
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
  auto exact = readDec(text);
  if (!exact) return writeResult(res, kRefusalCode, kParamInvalid);
  if (!bandAmountComparable(*exact)) return writeData(res, 0, "SUCCESS");
  auto bands = scanDayLoans(db().query(kSelectDayLoanByAmount, {centsFloor(*exact), centsCeil(*exact)}));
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

bool bandAmountComparable(const mpq_class& amount) {
  static const mpq_class kLimit("1000000000000000000");  // 10^18: beyond every DECIMAL(20,2) bound
  return amount < kLimit && amount > -kLimit;
}

std::vector<DayLoanRow> queryAllDayLoan() {
  return scanDayLoans(db().query(settings::dayloans::kSelectAllDayLoan));
}

}  // namespace vemo
