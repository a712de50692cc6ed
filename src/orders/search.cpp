#include "orders/search.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "frame/db.hpp"
#include "platform/json.hpp"

namespace vemo::orders::search {

namespace {

// Past these (the values, and the rows of every table the kind covers that hold them), counting and
// sorting the values' index entries costs more than a walk of the listing's index (bench/run-http scale).
constexpr size_t kMaxValues = 20000;
constexpr int64_t kMaxRows = 400000;
// Orders reached through the members of the matching names, read the same way.
constexpr int64_t kMaxMemberOrders = 100000;
// More grams narrow little further and each is one more join.
constexpr size_t kMaxGrams = 6;
// The order numbers not deleted that hold a text: every number's entry of the narrow index (the condition
// on the number goes between the two parts), or through the key those equal to it; and the length of the
// longest number (schema/010_order_id_length.sql).
constexpr std::string_view kOrderIdsOfIndex =
    "SELECT ORDER_ID FROM ORDER_INFO FORCE INDEX (IDX_ORDER_INFO_ID_PLANS) WHERE ";
constexpr std::string_view kLiveOrderIdsLimit = " AND (DELETED IS NULL OR DELETED = 0) LIMIT ?";
constexpr std::string_view kOrderIdsEqualTo =
    "SELECT ORDER_ID FROM ORDER_INFO WHERE ORDER_ID = ? AND ORDER_ID like ? AND (DELETED IS NULL OR DELETED "
    "= 0)";
constexpr std::string_view kLongestOrderId = "SELECT COALESCE(MAX(ORDER_ID_CHARS), 0) FROM ORDER_INFO";
// A text holding a character other than an ASCII digit is contained only in numbers holding one (no other
// character equals an ASCII digit in the collation), which the numbers' flag (schema/016) puts apart: the
// service's own numbers are digits, so these are few.
constexpr std::string_view kOrderIdsWithOtherChars =
    "SELECT ORDER_ID FROM ORDER_INFO FORCE INDEX (IDX_ORDER_INFO_ID_DIGITS) WHERE ORDER_ID_DIGITS = 0 AND "
    "ORDER_ID like ?";

// The values of a kind that match a pattern, read from the values' index with the pattern checked on each.
// A gram's posting read through the grams' key with the other grams and the value looked up costs about
// four values read this way (at 100,000 names: 1.5 against 0.4 us), so where the optimizer expects the
// rarest gram to drive more postings than a quarter of the kind's values, the values are read this way:
// the same values, as every value that matches holds every gram.
constexpr std::string_view kValuesOfKind =
    "SELECT t.VAL, t.REFS FROM SEARCH_TERM t FORCE INDEX (UK_SEARCH_TERM) WHERE t.KIND = ? AND "
    "t.VAL COLLATE utf8mb4_general_ci LIKE ? LIMIT ?";
constexpr int64_t kValuesPerPosting = 4;

// The optimizer's estimate of the rows its plan of a statement reads first (EXPLAIN's rows of the first
// table); nullopt when it gives none in the columns this server's EXPLAIN has.
std::optional<int64_t> firstRowsEstimate(Connection& conn, std::string_view sql, const SqlParams& params) {
  constexpr size_t kExplainColumns = 10;
  constexpr size_t kRowsColumn = 8;
  const Rows rows = conn.query("EXPLAIN " + std::string(sql), params);
  if (rows.empty() || rows[0].size() != kExplainColumns) return std::nullopt;
  return rows[0].i64(kRowsColumn);
}

// The rows' first column as a JSON array to bind; nullopt past kMaxValues rows (read up to one more).
std::optional<std::string> valuesArray(const Rows& rows) {
  if (rows.size() > kMaxValues) return std::nullopt;
  JsonWriter w;
  w.beginArray();
  for (const Row& r : rows) w.value(r.text(0));
  w.endArray();
  return w.str();
}

// Bytes of the UTF-8 character that starts at s[i]; 0 when it is not a valid one.
size_t charLength(std::string_view s, size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0)
    n = 2;
  else if ((lead & 0xF0) == 0xE0)
    n = 3;
  else if ((lead & 0xF8) == 0xF0)
    n = 4;
  else
    return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

bool asciiDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Characters of a UTF-8 text; nullopt when it is not valid UTF-8.
std::optional<size_t> charCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    const size_t n = charLength(s, i);
    if (n == 0) return std::nullopt;
    i += n;
  }
  return count;
}

}  // namespace

std::vector<Gram> patternGrams(std::string_view text, size_t limit) {
  // Runs of plain characters, each character as its bytes.
  std::vector<std::vector<std::string_view>> runs(1);
  bool escaped = false;
  for (size_t i = 0; i < text.size();) {
    const size_t n = charLength(text, i);
    if (n == 0) return {};
    const std::string_view c = text.substr(i, n);
    i += n;
    if (escaped || c == "%" || c == "_" || c == "\\") {
      escaped = !escaped && c == "\\";
      if (!runs.back().empty()) runs.emplace_back();
      continue;
    }
    runs.back().push_back(c);
  }
  const bool longRun = std::any_of(runs.begin(), runs.end(), [](const auto& r) { return r.size() >= 3; });
  std::vector<Gram> all;
  auto add = [&all](const std::vector<std::string_view>& run, size_t from, size_t length) {
    Gram g{static_cast<int>(length), ""};
    for (size_t k = from; k < from + length; ++k) g.text += run[k];
    const bool seen = std::any_of(all.begin(), all.end(),
                                  [&g](const Gram& o) { return o.length == g.length && o.text == g.text; });
    if (!seen) all.push_back(std::move(g));
  };
  for (const auto& run : runs) {
    if (longRun) {
      for (size_t k = 0; k + 3 <= run.size(); ++k) add(run, k, 3);
    } else if (!run.empty()) {
      add(run, 0, run.size());
    }
  }
  if (all.size() <= limit || limit == 0) return limit == 0 ? std::vector<Gram>{} : all;
  std::vector<Gram> picked;
  for (size_t k = 0; k < limit; ++k) {
    picked.push_back(all[limit == 1 ? 0 : k * (all.size() - 1) / (limit - 1)]);
  }
  return picked;
}

std::optional<std::string> singleCharacter(std::string_view text) {
  std::vector<Gram> grams = patternGrams(text, 1);
  if (grams.size() != 1 || grams[0].length != 1 || grams[0].text != text) return std::nullopt;
  return std::move(grams[0].text);
}

std::optional<std::string> matchingValues(Kind kind, std::string_view text) {
  auto matches = matchingValuesWithRows(kind, text);
  if (!matches) return std::nullopt;
  return std::move(matches->values);
}

std::optional<Matches> matchingValuesWithRows(Kind kind, std::string_view text) {
  const std::vector<Gram> grams = patternGrams(text, kMaxGrams);
  if (grams.empty()) return std::nullopt;
  const auto k = static_cast<int64_t>(kind);
  // The values that hold every gram, driven by the rarest gram's postings (the optimizer's choice), or
  // those of the kind read from their index where those postings are many.
  std::string sql = "SELECT t.VAL, t.REFS FROM SEARCH_GRAM g0 ";
  SqlParams params;
  for (size_t i = 1; i < grams.size(); ++i) {
    const std::string g = "g" + std::to_string(i);
    sql += "JOIN SEARCH_GRAM " + g + " ON " + g + ".KIND = g0.KIND AND " + g + ".N = ? AND " + g +
           ".GRAM = ? AND " + g + ".TERM_ID = g0.TERM_ID ";
    params.emplace_back(static_cast<int64_t>(grams[i].length));
    params.emplace_back(grams[i].text);
  }
  sql +=
      "JOIN SEARCH_TERM t ON t.ID = g0.TERM_ID WHERE g0.KIND = ? AND g0.N = ? AND g0.GRAM = ? AND "
      "t.VAL COLLATE utf8mb4_general_ci LIKE ? LIMIT ?";
  params.emplace_back(k);
  params.emplace_back(static_cast<int64_t>(grams[0].length));
  params.emplace_back(grams[0].text);
  params.emplace_back(containsPattern(text));
  params.emplace_back(static_cast<int64_t>(kMaxValues + 1));
  auto lease = db().acquire();
  const SqlParams ofKind{k, containsPattern(text), static_cast<int64_t>(kMaxValues + 1)};
  const auto postings = firstRowsEstimate(*lease, sql, params);
  const auto kindValues = firstRowsEstimate(*lease, kValuesOfKind, ofKind);
  const bool byValues = postings && kindValues && *postings * kValuesPerPosting > *kindValues;
  const Rows rows = byValues ? lease->query(kValuesOfKind, ofKind) : lease->query(sql, params);
  auto values = valuesArray(rows);
  if (!values) return std::nullopt;
  int64_t held = 0;
  for (const Row& r : rows) held += r.i64(1).value_or(0);
  if (held > kMaxRows) return std::nullopt;
  return Matches{std::move(*values), held};
}

std::optional<std::string> matchingOrderIds(std::string_view text) {
  if (text.empty() || text.find_first_of("%_\\ ") != std::string_view::npos) return std::nullopt;
  const std::string pattern = containsPattern(text);
  // A text at least as long as the longest number is contained only in numbers equal to it: equal in the
  // collation, as LIKE compares, and the text holds no space, so trailing spaces make no two equal.
  const auto chars = charCount(text);
  const bool whole = chars && static_cast<int64_t>(*chars) >= countOf(kLongestOrderId);
  if (whole) return valuesArray(db().query(kOrderIdsEqualTo, {std::string(text), pattern}));
  const std::string sql = asciiDigits(text) ? std::string(kOrderIdsOfIndex) + orderIdLike("ORDER_ID", text)
                                            : std::string(kOrderIdsWithOtherChars);
  return valuesArray(
      db().query(sql + std::string(kLiveOrderIdsLimit), {pattern, static_cast<int64_t>(kMaxValues + 1)}));
}

std::string orderIdLike(std::string_view column, std::string_view text) {
  return asciiDigits(text) ? "CAST(" + std::string(column) + " AS BINARY) like ?"
                           : std::string(column) + " like ?";
}

namespace {

// The column of TERM_FIGURES that holds a figure.
std::string_view figureColumn(TermFigure figure) {
  // In the order of TermFigure.
  constexpr std::array<std::string_view, 5> kColumns = {"LIVE_ORDERS", "PLANNED_ORDERS", "LISTED_PLANS",
                                                        "UNPAID_PLANS", "LISTED_PAID_PLANS"};
  return kColumns.at(static_cast<size_t>(figure));
}

std::string figureSum(TermFigure figure) {
  return "CAST(COALESCE(SUM(" + std::string(figureColumn(figure)) + "), 0) AS SIGNED)";
}

constexpr std::string_view kMatchingFigures =
    " FROM TERM_FIGURES WHERE KIND = ? AND VAL COLLATE utf8mb4_general_ci LIKE ?";
// The figures of the values bound as one JSON array, each value once, compared byte for byte as the
// figures keep them.
constexpr std::string_view kFiguresOfValues =
    " FROM (SELECT DISTINCT j.V FROM JSON_TABLE(?, '$[*]' COLUMNS (V VARCHAR(255) CHARACTER SET utf8mb4 "
    "COLLATE utf8mb4_nopad_bin PATH '$')) j) v JOIN TERM_FIGURES f ON f.KIND = ? AND f.VAL = v.V";

std::pair<int64_t, int64_t> twoFigures(const Rows& rows) {
  if (rows.empty()) throw DbError("no figures read");
  return {rows.front().i64(0).value_or(0), rows.front().i64(1).value_or(0)};
}

}  // namespace

int64_t termFigure(Connection& conn, Kind kind, TermFigure figure, std::string_view text) {
  return countOf(conn, "SELECT " + figureSum(figure) + std::string(kMatchingFigures),
                 {static_cast<int64_t>(kind), containsPattern(text)});
}

std::pair<int64_t, int64_t> termFigures(Connection& conn, Kind kind,
                                        std::pair<TermFigure, TermFigure> figures, std::string_view text) {
  const Rows rows = conn.query(
      "SELECT " + figureSum(figures.first) + ", " + figureSum(figures.second) + std::string(kMatchingFigures),
      {static_cast<int64_t>(kind), containsPattern(text)});
  return twoFigures(rows);
}

std::pair<int64_t, int64_t> valuesFigures(Connection& conn, Kind kind,
                                          std::pair<TermFigure, TermFigure> figures,
                                          const std::string& values) {
  const Rows rows = conn.query(
      "SELECT " + figureSum(figures.first) + ", " + figureSum(figures.second) + std::string(kFiguresOfValues),
      {values, static_cast<int64_t>(kind)});
  return twoFigures(rows);
}

int64_t termFigure(Kind kind, TermFigure figure, std::string_view text) {
  auto lease = db().acquire();
  return termFigure(*lease, kind, figure, text);
}

std::optional<std::string> unmatchedValues(Connection& conn, Kind kind, TermFigure figure,
                                           std::string_view text) {
  const Rows rows =
      conn.query("SELECT VAL FROM TERM_FIGURES WHERE KIND = ? AND " + std::string(figureColumn(figure)) +
                     " > 0 AND NOT (VAL COLLATE utf8mb4_general_ci LIKE ?) LIMIT ?",
                 {static_cast<int64_t>(kind), containsPattern(text), static_cast<int64_t>(kMaxValues + 1)});
  return valuesArray(rows);
}

namespace {

// A key of digits and spaces alone.
bool plainMemberKey(std::string_view key) {
  return std::all_of(key.begin(), key.end(), [](char c) { return c == ' ' || (c >= '0' && c <= '9'); });
}

}  // namespace

std::optional<NamedMembers> namedMembers(std::string_view text, bool liveOrders) {
  static constexpr std::string_view kKeys =
      "SELECT m.ID, 0 FROM MEMBER_INFO m FORCE INDEX (IDX_MEMBER_INFO_NAME) WHERE m.NAME like ? LIMIT ?";
  static constexpr std::string_view kKeysAndOrders =
      "SELECT m.ID, COALESCE(f.LIVE_ORDERS, 0) FROM MEMBER_INFO m FORCE INDEX (IDX_MEMBER_INFO_NAME) "
      "LEFT JOIN MEMBER_ORDER_FIGURES f ON f.PHONE = m.ID WHERE m.NAME like ? LIMIT ?";
  const Rows rows = db().query(liveOrders ? kKeysAndOrders : kKeys,
                               {containsPattern(text), static_cast<int64_t>(kMaxNamedMembers + 1)});
  if (rows.size() > kMaxNamedMembers) return std::nullopt;
  NamedMembers members;
  members.keys.reserve(rows.size());
  std::vector<std::string> others;
  size_t bytes = 0;
  for (const Row& r : rows) {
    std::string key = r.text(0);
    bytes += key.size();
    if (bytes > kMaxNamedMemberBytes) return std::nullopt;
    (plainMemberKey(key) ? members.keys : others).push_back(std::move(key));
    members.liveOrders += r.i64(1).value_or(0);
  }
  members.plainKeys = members.keys.size();
  std::move(others.begin(), others.end(), std::back_inserter(members.keys));
  return members;
}

std::string nameOrMemberKeys(std::string_view nameCondition, std::string_view phoneColumn,
                             const NamedMembers& members) {
  std::string sql = "(" + std::string(nameCondition);
  const size_t others = members.keys.size() - members.plainKeys;
  if (members.plainKeys > 0)
    sql += " OR " + std::string(phoneColumn) + " COLLATE utf8mb4_bin IN (" +
           placeholderList(members.plainKeys) + ")";
  if (others > 0) sql += " OR " + std::string(phoneColumn) + " IN (" + placeholderList(others) + ")";
  return sql + ")";
}

namespace {

// The orders of the members holding the names, counted up to one past the bound; nullopt past it.
std::optional<int64_t> fewMemberOrders(const std::string& names) {
  // Index entries only (the members' names, the orders' phones), and no more than one past the bound.
  const std::string sql =
      "SELECT COUNT(*) FROM (SELECT 1 FROM " + std::string(kValueTable) +
      " JOIN MEMBER_INFO m ON m.NAME = j.V JOIN ORDER_INFO o2 ON o2.PHONE = m.ID LIMIT ?) x";
  const auto row = db().queryOne(sql, {names, kMaxMemberOrders + 1});
  const int64_t orders = row ? row->i64(0).value_or(kMaxMemberOrders + 1) : kMaxMemberOrders + 1;
  if (orders > kMaxMemberOrders) return std::nullopt;
  return orders;
}

}  // namespace

std::optional<Candidates> candidatesOf(const std::string& phone, const std::string& name, bool memberNames) {
  if (phone.empty() && name.empty()) return std::nullopt;
  std::optional<std::string> phones;
  if (!phone.empty() && !(phones = matchingValues(Kind::phone, phone))) return std::nullopt;
  std::optional<Candidates> c = Candidates{};
  if (!name.empty()) {
    auto names = matchingValues(Kind::name, name);
    if (!names || !(c = candidatesOfNames(std::move(*names), memberNames))) return std::nullopt;
  }
  c->phones = std::move(phones);
  return c;
}

std::optional<Candidates> candidatesOfNames(std::string names, bool memberNames) {
  Candidates c{std::nullopt, std::move(names)};
  if (memberNames) {
    const auto orders = fewMemberOrders(*c.names);
    if (!orders) return std::nullopt;
    c.memberOrders = *orders;
  }
  return c;
}

std::vector<KeyPart> disjointParts(const std::vector<Alternative>& alternatives, std::string_view where,
                                   const SqlParams& whereParams) {
  std::vector<KeyPart> parts;
  for (size_t i = 0; i < alternatives.size(); ++i) {
    const Alternative& a = alternatives[i];
    KeyPart part{
        distinctValues() + std::string(a.joins) + " " + std::string(where) + " AND " + std::string(a.match),
        {a.values}};
    part.params.insert(part.params.end(), whereParams.begin(), whereParams.end());
    part.params.emplace_back(a.text);
    for (size_t k = 0; k < i; ++k) {
      part.from += " AND " + std::string(alternatives[k].unmatched);
      part.params.emplace_back(alternatives[k].text);
    }
    parts.push_back(std::move(part));
  }
  return parts;
}

std::string countOfParts(const std::vector<KeyPart>& parts, SqlParams& params) {
  std::string sql = "SELECT ";
  for (size_t i = 0; i < parts.size(); ++i) {
    sql += std::string(i ? " + " : "") + "(SELECT COUNT(*) FROM " + parts[i].from + ")";
    params.insert(params.end(), parts[i].params.begin(), parts[i].params.end());
  }
  return sql;
}

std::optional<int64_t> firstEntriesToRead(const PageWindow& window, int64_t matches, int64_t entries) {
  constexpr double kFewest = 5000;
  constexpr double kMost = 50000;
  if (matches <= 0) return std::nullopt;
  const double spread =
      2.0 * static_cast<double>(window.end()) * static_cast<double>(entries) / static_cast<double>(matches);
  if (spread > kMost) return std::nullopt;
  return static_cast<int64_t>(std::max(kFewest, spread));
}

std::string keysOfParts(const std::vector<KeyPart>& parts, std::string_view columns, std::string_view order,
                        std::string_view merged, const PageWindow& window, SqlParams& params) {
  if (parts.size() == 1) {
    params.insert(params.end(), parts[0].params.begin(), parts[0].params.end());
    params.emplace_back(window.limit);
    params.emplace_back(window.offset);
    return "SELECT " + std::string(columns) + " FROM " + parts[0].from + windowClause(order, window);
  }
  const int64_t upTo = window.end();
  const std::string partOrder = window.fromEnd ? reversedOrder(order) : std::string(order);
  std::string sql = "SELECT * FROM (";
  for (size_t i = 0; i < parts.size(); ++i) {
    sql += std::string(i ? " UNION ALL " : "") + "(SELECT " + std::string(columns) + " FROM " +
           parts[i].from + " ORDER BY " + partOrder + " LIMIT ?)";
    params.insert(params.end(), parts[i].params.begin(), parts[i].params.end());
    params.emplace_back(upTo);
  }
  sql += ") c" + windowClause(merged, window);
  params.emplace_back(window.limit);
  params.emplace_back(window.offset);
  return sql;
}

}  // namespace vemo::orders::search
