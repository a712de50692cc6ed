/*
 * Serves and changes the loan settings, which live in the single CONFIG_LOAN row whose L_ID is
 * '1'. Reading goes from the query through scanLoan into a ConfigLoanRow, which handleInfo merges
 * with the day-loan bands into one JSON object. Updating fills the same struct from the request
 * body, runs the checks on it and then writes just the columns that were sent.
 */
#include "settings/loan.hpp"

#include "frame/db.hpp"
#include "frame/response.hpp"
#include "settings/day_loan.hpp"

namespace vemo {

namespace settings::loans {

// scanLoan reads these columns by position, so a change to their order or number must be made
// there and in kLoanColumnCount too.
constexpr std::string_view kSelectConfigLoan =
    "SELECT L_ID, MIN_AMOUNT, MAX_AMOUNT, RATE, FEE_RATES, REPAYMENT_DAY, ALLOW_MONTH, DEF_MONTH, DEF_AMOUNT "
    "FROM CONFIG_LOAN WHERE L_ID='1'";
constexpr std::string_view kLoanTable = "CONFIG_LOAN";
// Holds no placeholder, so the update's parameters are the column values alone; the band update,
// by contrast, has to append its ID.
constexpr std::string_view kWhereProductRow = " WHERE L_ID='1'";

constexpr size_t kLoanColumnCount = 9;
// Column sizes of CONFIG_LOAN.
constexpr size_t kRateChars = 255;
constexpr size_t kRepaymentDayChars = 255;
constexpr size_t kAllowMonthChars = 255;
constexpr size_t kDefMonthChars = 64;

void handleInfo(Request&, Response& res) {
  auto loan = queryConfigLoan();
  // The product row is provisioned with the database; without it there is nothing to offer.
  if (!loan) return writeSysErr(res);
  // The bands come from a second query, in ascending MIN_AMOUNT order, and a DbError from it fails
  // the whole answer.
  auto bands = queryAllDayLoan();
  JsonWriter w;
  // Built by hand instead of through writeJson because the bands are nested in it and lId is left
  // out.
  w.beginObject()
      .field("allowMonth", loan->allowMonth)
      .key("dayLoanList")
      .raw(encodeList(bands))
      .field("defAmount", loan->defAmount)
      .field("defMonth", loan->defMonth)
      .field("feeRates", loan->feeRates)
      .field("maxAmount", loan->maxAmount)
      .field("minAmount", loan->minAmount)
      .field("rate", loan->rate)
      .field("repaymentDay", loan->repaymentDay)
      .endObject();
  writeData(res, 0, "SUCCESS", w.str());
}

// An absent amount and 0 both pass; -1 throws the Refusal, which ends the request.
void refuseNegative(const std::optional<int64_t>& amount) {
  if (amount && *amount < 0) throw Refusal{kRefusalCode, std::string(kAmountOutOfRange)};
}

void handleUpdate(Request& req, Response& res) {
  JsonBody body(req.body);
  // A body of the wrong shape ends here, before a field is read. The update goes to the row with
  // L_ID '1' whatever lId the body carries.
  if (!body.complete() || !keysHaveKinds(body, {{"lId", JsonKind::String},
                                                {"minAmount", JsonKind::Integer},
                                                {"maxAmount", JsonKind::Integer},
                                                {"rate", JsonKind::String},
                                                {"feeRates", JsonKind::String},
                                                {"repaymentDay", JsonKind::String},
                                                {"allowMonth", JsonKind::String},
                                                {"defMonth", JsonKind::String},
                                                {"defAmount", JsonKind::Integer}})) {
    return writeSysErr(res);
  }
  ConfigLoanRow in;
  in.minAmount = body.i64("minAmount");
  in.maxAmount = body.i64("maxAmount");
  in.rate = body.str("rate");
  in.feeRates = body.str("feeRates");
  in.repaymentDay = body.str("repaymentDay");
  in.allowMonth = body.str("allowMonth");
  in.defMonth = body.str("defMonth");
  in.defAmount = body.i64("defAmount");
  // The checks all run before the statement is built, so a refused request leaves the row
  // untouched even if its other fields were fine.
  refuseNegative(in.minAmount);
  refuseNegative(in.maxAmount);
  refuseNegative(in.defAmount);
  refuseLongText(in.rate, kRateChars);
  refuseLargeText(in.feeRates);
  refuseLongText(in.repaymentDay, kRepaymentDayChars);
  refuseLongText(in.allowMonth, kAllowMonthChars);
  refuseLongText(in.defMonth, kDefMonthChars);

  // The amounts are passed on without the zero filter that band updates use, so a 0 sent here is a
  // value to store, and only an absent field keeps its column.
  SelectiveColumns cols;
  cols.add("MIN_AMOUNT", in.minAmount)
      .add("MAX_AMOUNT", in.maxAmount)
      .add("RATE", in.rate)
      .add("FEE_RATES", in.feeRates)
      .add("REPAYMENT_DAY", in.repaymentDay)
      .add("ALLOW_MONTH", in.allowMonth)
      .add("DEF_MONTH", in.defMonth)
      .add("DEF_AMOUNT", in.defAmount);
  // With no settings in the body there is nothing to set, so no statement is sent and the answer
  // is still SUCCESS.
  if (!cols.empty()) db().exec(cols.updateSql(kLoanTable, "=?", kWhereProductRow, ","), cols.params());
  writeResult(res, 0, "SUCCESS");
}

}  // namespace settings::loans

void writeJson(JsonWriter& w, const ConfigLoanRow& c) {
  w.beginObject()
      .field("lId", c.lId)
      .field("minAmount", c.minAmount)
      .field("maxAmount", c.maxAmount)
      .field("rate", c.rate)
      .field("feeRates", c.feeRates)
      .field("repaymentDay", c.repaymentDay)
      .field("allowMonth", c.allowMonth)
      .field("defMonth", c.defMonth)
      .field("defAmount", c.defAmount)
      .endObject();
}

// No rows gives nullopt, which handleInfo answers as a system error; a row of the wrong width
// throws instead. The width is checked before any column is read by position.
std::optional<ConfigLoanRow> scanLoan(const Rows& rows) {
  if (rows.empty()) return std::nullopt;
  const Row& r = rows.front();
  if (r.size() != settings::loans::kLoanColumnCount) throw DbError("expected 9 loan settings columns");
  ConfigLoanRow c;
  c.lId = r.required(0);
  // A NULL amount stays absent here, whereas a NULL in a band reads as 0.
  c.minAmount = r.i64(1);
  c.maxAmount = r.i64(2);
  c.rate = r.str(3);
  c.feeRates = r.str(4);
  c.repaymentDay = r.str(5);
  c.allowMonth = r.str(6);
  c.defMonth = r.str(7);
  c.defAmount = r.i64(8);
  return c;
}

std::optional<ConfigLoanRow> queryConfigLoan() {
  return scanLoan(db().query(settings::loans::kSelectConfigLoan));
}

}  // namespace vemo
