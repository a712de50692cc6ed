#include "orders/dashboard_store.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

#include "frame/db.hpp"
#include "frame/paging.hpp"
#include "orders/search.hpp"
#include "platform/log.hpp"

namespace vemo {

namespace {

// Day figures compare the time with the day's range, so an index finds the day's rows; the totals and
// the instalment figures are the kept figures of schema/004_scale.sql (instalments of live orders only).
constexpr std::string_view kCountMembersToday =
    "SELECT COUNT(*) FROM MEMBER_INFO WHERE DELETED = 0 AND ADD_TIME >= CURDATE() AND "
    "ADD_TIME < CURDATE() + INTERVAL 1 DAY";
constexpr std::string_view kCountOrdersToday =
    "SELECT COUNT(*) FROM ORDER_INFO WHERE DELETED = 0 AND CREATE_DATE >= CURDATE() AND "
    "CREATE_DATE < CURDATE() + INTERVAL 1 DAY";
constexpr std::string_view kCountMembers = "SELECT COUNT(*) FROM MEMBER_INFO WHERE DELETED = 0";
constexpr std::string_view kCountOrders =
    "SELECT CAST(COALESCE(SUM(ORDERS), 0) AS SIGNED) FROM ORDER_FIGURES";
constexpr std::string_view kCountDueToday =
    "SELECT CAST(COALESCE(SUM(PLANS), 0) AS SIGNED) FROM PLAN_FIGURES WHERE ORDER_STATE = 0 "
    "AND STATUS_NULL = 0 AND STATUS = 0 AND DUE_NULL = 0 AND DUE_DAY = CURDATE()";
constexpr std::string_view kCountOverdue =
    "SELECT CAST(COALESCE(SUM(PLANS), 0) AS SIGNED) FROM PLAN_FIGURES WHERE ORDER_STATE = 0 "
    "AND STATUS_NULL = 0 AND STATUS = 0 AND DUE_NULL = 0 AND DUE_DAY < CURDATE()";
// Of the unpaid instalments of live orders, whether fewer are due from today on than before it.
constexpr std::string_view kFewerUnpaidFromToday =
    "SELECT COALESCE(SUM(IF(DUE_DAY >= CURDATE(), PLANS, -PLANS)), 0) < 0 FROM PLAN_FIGURES "
    "WHERE ORDER_STATE = 0 AND STATUS_NULL = 0 AND STATUS = 0 AND DUE_NULL = 0";
constexpr std::string_view kStatusCounts =
    "SELECT IF(STATUS_NULL = 1, NULL, STATUS) AS status, CAST(SUM(ORDERS) AS SIGNED) AS cnt "
    "FROM ORDER_FIGURES GROUP BY STATUS_NULL, STATUS HAVING SUM(ORDERS) <> 0 ORDER BY STATUS_NULL DESC, "
    "STATUS";

// The overdue page takes its keys through the (status, due date) index that holds the phone, the
// order's kept state (schema/006) and the order's name and phone kept on the instalment (schema/017, 018),
// so neither an instalment nor its order is read; a member's name is matched through the members whose
// name contains the text (the member join is on its key), or their keys read first.
constexpr std::string_view kOverdueKeysFrom =
    "ORDER_REPAY_PLAN p FORCE INDEX (IDX_ORDER_REPAY_PLAN_OVERDUE_STATE) ";
// Unpaid, due before today, of a live order (ORDER_STATE 0: the order row exists and DELETED is 0).
constexpr std::string_view kOverdueOf =
    "WHERE p.STATUS = 0 AND p.ORDER_STATE = 0 AND p.DUE_DATE IS NOT NULL AND p.DUE_DATE < CURDATE()";
constexpr std::string_view kOverdueKeysName =
    "(p.ORDER_NAME LIKE CONCAT('%', ?, '%') OR p.ORDER_PHONE IN (SELECT m.ID FROM MEMBER_INFO m WHERE m.NAME "
    "LIKE CONCAT('%', ?, '%')))";
// With the kept grams' candidates, the keys come from one part per alternative, each of which checks
// every condition itself on index entries alone: through the instalments' phone index, the instalments
// of the matching phones; through the order's name and phone kept on the instalments (schema/017), those
// of the orders of the matching names and those of the orders of the members holding them, found by the
// members' name index (schema/008). The order's state is kept on the instalment (schema/006). A part
// leaves out what the parts before it hold.
constexpr std::string_view kPhoneCandidates =
    " JOIN ORDER_REPAY_PLAN p FORCE INDEX (IDX_ORDER_REPAY_PLAN_PHONE_LISTING) ON p.PHONE = v.V";
constexpr std::string_view kOrderNameCandidates =
    " JOIN ORDER_REPAY_PLAN p FORCE INDEX (IDX_ORDER_REPAY_PLAN_ORDER_NAME) ON p.ORDER_NAME = v.V";
constexpr std::string_view kMemberNameCandidates =
    " JOIN MEMBER_INFO m FORCE INDEX (IDX_MEMBER_INFO_NAME) ON m.NAME = v.V JOIN ORDER_REPAY_PLAN p FORCE "
    "INDEX (IDX_ORDER_REPAY_PLAN_ORDER_PHONE) ON p.ORDER_PHONE = m.ID";
// Not held by an earlier part; a NULL column matches no "contains" filter.
constexpr std::string_view kNotPhone = "NOT COALESCE(p.PHONE LIKE CONCAT('%', ?, '%'), FALSE)";
constexpr std::string_view kNotOrderName = "NOT COALESCE(p.ORDER_NAME LIKE CONCAT('%', ?, '%'), FALSE)";
// The unpaid instalments of live orders due from today on whose phone contains the text: the overdue
// index's range past the overdue ones.
constexpr std::string_view kCountUnpaidFromTodayOfPhone =
    "SELECT COUNT(*) FROM ORDER_REPAY_PLAN p FORCE INDEX (IDX_ORDER_REPAY_PLAN_OVERDUE_STATE) WHERE "
    "p.STATUS = 0 AND p.ORDER_STATE = 0 AND p.DUE_DATE >= CURDATE() AND p.PHONE LIKE CONCAT('%', ?, '%')";
// The overdue instalments of a name filter alone, from the figures kept against a day (schema/012): only
// when that day is today are they today's overdue ones. The day is moved to today first when it is not.
constexpr std::string_view kOverdueDayIsToday = "SELECT DUE_BEFORE = CURDATE() FROM OVERDUE_DAY WHERE ID = 1";
constexpr std::string_view kMoveOverdueDay = "CALL VEMO_MOVE_OVERDUE_DAY(CURDATE())";
constexpr std::string_view kOverdueOfNames =
    "SELECT CAST(COALESCE(SUM(PLANS), 0) AS SIGNED) FROM OVERDUE_NAME_FIGURES WHERE NAME COLLATE "
    "utf8mb4_general_ci like ?";
// With the number of the members' pairs of phone and order name (011), that the first way of counting the
// part both names hold reads at most.
constexpr std::string_view kOverdueOfMembers =
    "SELECT CAST(COALESCE(SUM(f.PLANS), 0) AS SIGNED), CAST(COALESCE(SUM(g.NAMES), 0) AS SIGNED) FROM "
    "MEMBER_INFO m FORCE INDEX (IDX_MEMBER_INFO_NAME) JOIN MEMBER_ORDER_FIGURES g ON g.PHONE = m.ID "
    "LEFT JOIN OVERDUE_MEMBER_FIGURES f ON f.PHONE = m.ID WHERE m.NAME like ?";
// The same without the pairs, where no overdue instalment's own name holds the text: none holds it in both
// names then, and a look-up of each member's pairs would double the read (47 against 87 - 104 ms where
// 28,000 members of 100,000 match).
constexpr std::string_view kOverdueOfMembersAlone =
    "SELECT CAST(COALESCE(SUM(f.PLANS), 0) AS SIGNED) FROM MEMBER_INFO m FORCE INDEX (IDX_MEMBER_INFO_NAME) "
    "JOIN OVERDUE_MEMBER_FIGURES f ON f.PHONE = m.ID WHERE m.NAME like ?";
// The part both names hold: the matching members' pairs whose name holds the text, or the matching names'
// pairs whose member's name does (at most as many pairs as the names have overdue instalments).
constexpr std::string_view kOverdueOfBothFromMembers =
    "SELECT CAST(COALESCE(SUM(f.PLANS), 0) AS SIGNED) FROM MEMBER_INFO m FORCE INDEX (IDX_MEMBER_INFO_NAME) "
    "JOIN OVERDUE_PAIR_FIGURES f ON f.PHONE = m.ID WHERE m.NAME like ? AND f.NAME COLLATE utf8mb4_general_ci "
    "like ?";
// The overdue figures of the pairs of the names' figures read first, with the condition after it on the
// name and the member's name.
constexpr std::string_view kPairsOfNames =
    "SELECT CAST(COALESCE(SUM(f.PLANS), 0) AS SIGNED) FROM OVERDUE_NAME_FIGURES n STRAIGHT_JOIN "
    "OVERDUE_PAIR_FIGURES f FORCE INDEX (IDX_OVERDUE_PAIR_FIGURES_NAME) ON f.NAME = n.NAME "
    "JOIN MEMBER_INFO m ON m.ID = f.PHONE WHERE ";
const std::string kOverdueOfBothFromNames =
    std::string(kPairsOfNames) + "n.NAME COLLATE utf8mb4_general_ci like ? AND m.NAME like ?";
// Where the order names that do not hold the text have at most this many overdue instalments, the part
// whose member's name alone holds it is read from those few: their names' pairs, and the instalments of
// the orders without a name while those orders are at most as many.
constexpr int64_t kMaxOtherOverdue = 20000;
// The overdue instalments of the orders whose own name does not hold the text and whose member's name does:
// the pairs of the names the figures list as not holding it (at most as many pairs as those names have
// overdue instalments), and those of the orders without a name, through the order's name and phone kept on
// the instalments (schema/017).
const std::string kOverdueOfMemberNameOnly =
    std::string(kPairsOfNames) + "NOT (n.NAME COLLATE utf8mb4_general_ci like ?) AND m.NAME like ?";
constexpr std::string_view kLiveOrdersWithoutName =
    "SELECT COUNT(*) FROM (SELECT 1 FROM ORDER_INFO FORCE INDEX (IDX_ORDER_INFO_NAME_PAID_LISTING) WHERE "
    "NAME IS NULL AND DELETED = 0 LIMIT ?) x";
const std::string kOverdueOfUnnamedOrders =
    "SELECT COUNT(*) FROM ORDER_REPAY_PLAN p FORCE INDEX (IDX_ORDER_REPAY_PLAN_ORDER_NAME) " +
    std::string(kOverdueOf) +
    " AND p.ORDER_NAME IS NULL AND p.ORDER_PHONE IN (SELECT m.ID FROM MEMBER_INFO m WHERE m.NAME like ?)";
// A pair read through the members' name index costs about an eighth of one read through the pairs' name
// index and the member's key (measured at a million orders), so the members' side is taken up to four times
// the other side's bound. Neither side has more pairs than a walk of the overdue instalments has entries,
// each of which looks up its order, and either reads less than that walk.
constexpr int64_t kMemberPairsPerNamePlan = 4;
// The instalment's order's name or its member's holds the text (a NULL name holds none), and its negation.
constexpr std::string_view kNamed =
    "COALESCE((SELECT o.NAME LIKE CONCAT('%', ?, '%') OR o.PHONE IN (SELECT m.ID FROM MEMBER_INFO m WHERE "
    "m.NAME LIKE CONCAT('%', ?, '%')) FROM ORDER_INFO o WHERE o.ORDER_ID = p.ORDER_ID), FALSE)";
const std::string kNotNamed = "NOT " + std::string(kNamed);
// Overdue instalments without a phone, through the phone index (the phone filter never finds them).
constexpr std::string_view kOverdueWithoutPhone =
    "ORDER_REPAY_PLAN p FORCE INDEX (IDX_ORDER_REPAY_PLAN_PHONE_LISTING) WHERE p.PHONE IS NULL AND "
    "p.STATUS = 0 AND p.ORDER_STATE = 0 AND p.DUE_DATE IS NOT NULL AND p.DUE_DATE < CURDATE()";
// Oldest due date first; the same keys by the column names of the keys' result.
constexpr std::string_view kOverdueKeysSort = "p.DUE_DATE ASC, p.ID ASC";
constexpr std::string_view kOverdueKeysMerged = "DUE_DATE ASC, ID ASC";
constexpr std::string_view kOverduePhoneFilter = "p.PHONE LIKE CONCAT('%', ?, '%')";
// The order's name as kept on the instalment.
constexpr std::string_view kOrderNameFilter = "p.ORDER_NAME LIKE CONCAT('%', ?, '%')";
constexpr std::string_view kMemberNameFilter = "m.NAME LIKE CONCAT('%', ?, '%')";
constexpr std::string_view kOverduePage =
    "SELECT p.ID, p.ORDER_ID, p.PHONE, p.PERIOD_NO, p.AMOUNT, p.DUE_DATE, DATEDIFF(CURDATE(), p.DUE_DATE), "
    "o.NAME, m.NAME, o.STATUS FROM ORDER_REPAY_PLAN p JOIN k ON p.ID = k.ID "
    "INNER JOIN ORDER_INFO o ON p.ORDER_ID = o.ORDER_ID LEFT JOIN MEMBER_INFO m ON o.PHONE = m.ID "
    "ORDER BY k.DUE_DATE ASC, k.ID ASC";

std::vector<statusCount> statusCounts() {
  std::vector<statusCount> out;
  for (const auto& r : db().query(kStatusCounts)) out.push_back({r.str(0), r.i64(1).value_or(0)});
  return out;
}

// The candidates' parts (see kOverdueOf).
std::vector<orders::search::KeyPart> partsOfCandidates(const orders::search::Candidates& candidates,
                                                       const std::string& phone, const std::string& name) {
  namespace search = orders::search;
  std::vector<search::Alternative> alternatives;
  if (candidates.phones) {
    alternatives.push_back({kPhoneCandidates, *candidates.phones, kOverduePhoneFilter, kNotPhone, phone});
  }
  if (candidates.names) {
    alternatives.push_back({kOrderNameCandidates, *candidates.names, kOrderNameFilter, kNotOrderName, name});
    alternatives.push_back({kMemberNameCandidates, *candidates.names, kMemberNameFilter, "", name});
  }
  return search::disjointParts(alternatives, kOverdueOf, {});
}

// The candidates' parts of both texts; nullopt when no filter is given or one of them cannot be narrowed
// by the kept grams.
std::optional<std::vector<orders::search::KeyPart>> overdueParts(const std::string& phone,
                                                                 const std::string& name) {
  const auto candidates = orders::search::candidatesOf(phone, name, true);
  if (!candidates) return std::nullopt;
  return partsOfCandidates(*candidates, phone, name);
}

// The candidates' parts of a name filter alone whose matching values are read; with `rows` (those holding
// the names), only when they and the orders of the members holding the names are few.
std::optional<std::vector<orders::search::KeyPart>> namedCandidateParts(const std::string& name,
                                                                        const std::string& names,
                                                                        std::optional<int64_t> rows = {}) {
  const auto candidates = orders::search::candidatesOfNames(names, true);
  if (!candidates || (rows && *rows + candidates->memberOrders > orders::search::kFewNamedRows))
    return std::nullopt;
  return partsOfCandidates(*candidates, "", name);
}

// A phone filter that the kept grams cannot narrow: the matching phones' unpaid instalments (kept
// figures) less those due from today on, when those are fewer than the overdue ones, plus the rows of the
// parts that `besides` reads (disjoint from them) in the same snapshot; nullopt otherwise or when it reads
// none, and the overdue ones are walked.
using BesideParts = std::function<std::optional<std::vector<orders::search::KeyPart>>(Connection&)>;

std::optional<int64_t> overdueOfPhone(const std::string& phone, const BesideParts& besides = nullptr) {
  namespace search = orders::search;
  auto lease = db().acquire();
  // The figures, the range past today and the parts beside them read in one snapshot: the difference is a
  // count that existed.
  lease->exec(kRepeatableRead, {});
  Transaction tx(lease);
  std::optional<std::vector<search::KeyPart>> parts;
  if (besides) {
    parts = besides(*lease);
    if (!parts) return std::nullopt;
  }
  if (countOf(*lease, kFewerUnpaidFromToday) == 0) return std::nullopt;
  const int64_t unpaid =
      search::termFigure(*lease, search::Kind::phone, search::TermFigure::unpaidPlans, phone);
  int64_t total = unpaid - countOf(*lease, kCountUnpaidFromTodayOfPhone, {phone});
  if (parts) {
    SqlParams args;
    total += countOf(*lease, search::countOfParts(*parts, args), args);
  }
  tx.commit();
  return total;
}

// Whether the figures count today's overdue instalments; not when they have no day (not kept).
bool overdueDayIsToday(Connection& conn) {
  const Rows rows = conn.query(kOverdueDayIsToday, {});
  return !rows.empty() && rows[0].i64(0) == 1;
}

// Moves the figures' day to today, in a transaction of its own that waits for the writers counting against
// the old day; false when it could not (the figures are then not read).
bool overdueDayMovedToToday() {
  if (overdueDayIsToday(*db().acquire())) return true;
  try {
    auto lease = db().acquire();
    lease->exec(kReadCommitted, {});
    Transaction tx(lease);
    lease->exec(kMoveOverdueDay, {});
    tx.commit();
    return true;
  } catch (const DbError& e) {
    logLine(std::string("overdue figures: the day could not be moved: ") + e.what());
    return false;
  }
}

// A name filter matches an order's name or its member's: the overdue instalments of the orders holding
// the text in their own name, plus, where those are nearly all, the few others whose member's name holds
// it; else plus those of the orders whose member's name holds it, less those holding it in both (none
// where no own name holds it), through whichever side reads less; with the candidates of a phone filter
// beside it, plus those the phone finds and the name does not. All in one snapshot; nullopt when the figures
// do not count today's overdue ones.
std::optional<int64_t> overdueOfName(const std::string& name,
                                     const std::optional<orders::search::KeyPart>& phonePart = std::nullopt) {
  namespace search = orders::search;
  if (!overdueDayMovedToToday()) return std::nullopt;
  const std::string pattern = search::containsPattern(name);
  auto lease = db().acquire();
  lease->exec(kRepeatableRead, {});
  Transaction tx(lease);
  if (!overdueDayIsToday(*lease)) return std::nullopt;
  const int64_t ownName = countOf(*lease, kOverdueOfNames, {pattern});
  int64_t named = ownName;
  if (countOf(*lease, kCountOverdue) - ownName <= kMaxOtherOverdue &&
      countOf(*lease, kLiveOrdersWithoutName, {kMaxOtherOverdue + 1}) <= kMaxOtherOverdue) {
    // Nearly every overdue instalment's own name holds the text: the few others are read.
    named += countOf(*lease, kOverdueOfMemberNameOnly, {pattern, pattern}) +
             countOf(*lease, kOverdueOfUnnamedOrders, {pattern});
  } else if (ownName == 0) {
    named += countOf(*lease, kOverdueOfMembersAlone, {pattern});
  } else {
    const Rows members = lease->query(kOverdueOfMembers, {pattern});
    if (members.empty()) throw DbError("no overdue figures of the named members");
    const int64_t memberName = members[0].i64(0).value_or(0);
    const int64_t memberPairs = members[0].i64(1).value_or(0);
    const bool fromMembers = memberPairs <= kMemberPairsPerNamePlan * ownName;
    named += memberName - countOf(*lease, fromMembers ? kOverdueOfBothFromMembers : kOverdueOfBothFromNames,
                                  {pattern, pattern});
  }
  int64_t phoneOnly = 0;
  if (phonePart) {
    SqlParams params = phonePart->params;
    params.emplace_back(name);
    params.emplace_back(name);
    phoneOnly = countOf(*lease, "SELECT COUNT(*) FROM " + phonePart->from + " AND " + kNotNamed, params);
  }
  tx.commit();
  return named + phoneOnly;
}

// "(phone filter OR name filter)" of the texts given (at least one), its values appended to args; the
// name matched on the members of `members` where they were read.
std::string overdueFilter(const std::string& phone, const std::string& name, SqlParams& args,
                          const std::optional<orders::search::NamedMembers>& members = std::nullopt) {
  std::vector<std::string> alternatives;
  if (!phone.empty()) {
    alternatives.emplace_back(kOverduePhoneFilter);
    args.emplace_back(phone);
  }
  if (!name.empty()) {
    args.emplace_back(name);
    if (members) {
      alternatives.push_back(orders::search::nameOrMemberKeys(kOrderNameFilter, "p.ORDER_PHONE", *members));
      const SqlParams keys = textParams(members->keys);
      args.insert(args.end(), keys.begin(), keys.end());
    } else {
      alternatives.emplace_back(kOverdueKeysName);
      args.emplace_back(name);
    }
  }
  std::string sql = "(";
  for (size_t i = 0; i < alternatives.size(); ++i) sql += (i ? " OR " : "") + alternatives[i];
  return sql + ")";
}

// The part that reads every overdue instalment through the (status, due date) index: for filters the kept
// grams do not narrow. A name filter without a phone filter reads the matching members' keys first, where
// they are not too many, so the walk looks up no member (beside a phone filter an entry's phone mostly
// decides first, and the keys would cost more than they save).
orders::search::KeyPart overdueScan(const std::string& phone, const std::string& name) {
  SqlParams args;
  std::string sql = std::string(kOverdueKeysFrom) + std::string(kOverdueOf);
  if (phone.empty() && name.empty()) return {std::move(sql), std::move(args)};
  const auto members = phone.empty() ? orders::search::namedMembers(name, false)
                                     : std::optional<orders::search::NamedMembers>();
  sql += " AND " + overdueFilter(phone, name, args, members);
  return {std::move(sql), std::move(args)};
}

// The first entries of the overdue index in the window's direction, of which those the filters match are
// the first matches of the whole listing.
orders::search::KeyPart overdueFirstEntries(const std::string& phone, const std::string& name,
                                            const PageWindow& window, int64_t entries) {
  const std::string order = window.fromEnd ? reversedOrder(kOverdueKeysSort) : std::string(kOverdueKeysSort);
  SqlParams args;
  std::string sql = "(SELECT p.ID, p.DUE_DATE, p.PHONE, p.ORDER_NAME, p.ORDER_PHONE FROM " +
                    std::string(kOverdueKeysFrom) + std::string(kOverdueOf) + " ORDER BY " + order +
                    " LIMIT " + std::to_string(entries) + ") p WHERE ";
  sql += overdueFilter(phone, name, args);
  return {std::move(sql), std::move(args)};
}

// The instalments a page's keys come from, and their count.
struct OverdueListing {
  std::vector<orders::search::KeyPart> parts;  // empty: a name filter's, read when needed
  int64_t total = 0;
  // The first entries of the overdue index, to try first: exact when they yield the whole page.
  std::optional<orders::search::KeyPart> firstEntries;
  // The values matching a name filter alone, as read for the choice.
  std::optional<std::string> names;
};

OverdueListing candidateListing(std::vector<orders::search::KeyPart> parts) {
  OverdueListing listing;
  SqlParams args;
  listing.total = countOf(orders::search::countOfParts(parts, args), args);
  listing.parts = std::move(parts);
  return listing;
}

// The walk of every overdue instalment, counted from the kept figures where they tell.
OverdueListing scanListing(const std::string& phone, const std::string& name) {
  OverdueListing listing;
  listing.parts.push_back(overdueScan(phone, name));
  std::optional<int64_t> counted;
  if (phone.empty() && name.empty()) {
    counted = countOf(kCountOverdue);
  } else if (name.empty()) {
    counted = overdueOfPhone(phone);
  }
  const auto& walk = listing.parts.front();
  listing.total = counted ? *counted : countOf("SELECT COUNT(*) FROM " + walk.from, walk.params);
  return listing;
}

// Filters counted from the kept figures; the page is tried on the first entries of the overdue index where
// the matches look dense enough for its depth, else read from `parts`.
OverdueListing figureListing(const std::string& phone, const std::string& name, int64_t total,
                             std::vector<orders::search::KeyPart> parts, std::optional<std::string> names,
                             int64_t pageSize, int64_t offset) {
  OverdueListing listing{std::move(parts), total, std::nullopt, std::move(names)};
  const auto window = pageWindow(total, offset, pageSize);
  if (!window) return listing;
  if (const auto entries = orders::search::firstEntriesToRead(*window, total, countOf(kCountOverdue)))
    listing.firstEntries = overdueFirstEntries(phone, name, *window, *entries);
  return listing;
}

// A name filter alone: through the candidates when few rows hold the matching names (a member's name
// stands for every one of the member's orders, which the values' rows do not tell), else counted from the
// kept figures with the page tried on the first entries of the overdue index where the matches look dense
// enough for its depth; without the figures, as any filter.
OverdueListing namedListing(const std::string& name, int64_t pageSize, int64_t offset) {
  namespace search = orders::search;
  auto matches = search::matchingValuesWithRows(search::Kind::name, name);
  const std::optional<std::string> names = matches ? std::optional(std::move(matches->values)) : std::nullopt;
  if (matches && matches->rows <= search::kFewNamedRows) {
    if (auto parts = namedCandidateParts(name, *names, matches->rows))
      return candidateListing(std::move(*parts));
  }
  const auto total = overdueOfName(name);
  if (!total) {
    if (names) {
      if (auto parts = namedCandidateParts(name, *names)) return candidateListing(std::move(*parts));
    }
    return scanListing("", name);
  }
  return figureListing("", name, *total, {}, names, pageSize, offset);
}

// A phone filter beside a name filter (a row matches either): through the candidates of both when few rows
// hold the matching names (see namedListing), else counted from the name's figures and the phone's
// candidates, the page tried on the first entries where the matches look dense enough, else walked.
// nullopt when the phone cannot be narrowed.
std::optional<OverdueListing> phoneBesideNameListing(const std::string& phone, const std::string& name,
                                                     int64_t pageSize, int64_t offset) {
  namespace search = orders::search;
  const auto phones = search::matchingValues(search::Kind::phone, phone);
  if (!phones) return std::nullopt;
  const auto matches = search::matchingValuesWithRows(search::Kind::name, name);
  if (matches && matches->rows <= search::kFewNamedRows) {
    auto candidates = search::candidatesOfNames(matches->values, true);
    if (candidates && matches->rows + candidates->memberOrders <= search::kFewNamedRows) {
      candidates->phones = *phones;
      return candidateListing(partsOfCandidates(*candidates, phone, name));
    }
  }
  const auto phonePart = search::disjointParts(
      {{kPhoneCandidates, *phones, kOverduePhoneFilter, kNotPhone, phone}}, kOverdueOf, {});
  const auto total = overdueOfName(name, phonePart.front());
  if (!total) return std::nullopt;
  return figureListing(phone, name, *total, {overdueScan(phone, name)}, std::nullopt, pageSize, offset);
}

// A phone filter beside a name filter (a row matches either) whose phone nearly every phone holds, so that
// its matching values are too many to read and those it does not match are few: the phone's overdue
// instalments counted as for a phone alone, plus those of the phones it does not match and of no phone
// whose order's or member's name holds the text, through the phone index; the page tried on the first
// entries where the matches look dense enough, else walked. nullopt when the other phones are many or
// the phone's count is walked.
std::optional<OverdueListing> nearlyEveryPhoneBesideNameListing(const std::string& phone,
                                                                const std::string& name, int64_t pageSize,
                                                                int64_t offset) {
  namespace search = orders::search;
  // The phones the text does not match, read in the count's snapshot.
  const auto besides = [&](Connection& conn) -> std::optional<std::vector<search::KeyPart>> {
    const auto others =
        search::unmatchedValues(conn, search::Kind::phone, search::TermFigure::unpaidPlans, phone);
    if (!others) return std::nullopt;
    // A phone equal to an unmatched one in the column's collation may still hold the text: checked again.
    search::KeyPart otherPhones{search::distinctValues() + std::string(kPhoneCandidates) + " " +
                                    std::string(kOverdueOf) + " AND " + std::string(kNotPhone) + " AND " +
                                    std::string(kNamed),
                                {*others, phone, name, name}};
    search::KeyPart noPhone{std::string(kOverdueWithoutPhone) + " AND " + std::string(kNamed), {name, name}};
    return std::vector<search::KeyPart>{std::move(otherPhones), std::move(noPhone)};
  };
  const auto total = overdueOfPhone(phone, besides);
  if (!total) return std::nullopt;
  return figureListing(phone, name, *total, {overdueScan(phone, name)}, std::nullopt, pageSize, offset);
}

// The parts of a name filter alone when the first entries do not hold the page: the candidates, or the
// walk.
std::vector<orders::search::KeyPart> namedOverdueParts(const std::string& name,
                                                       const std::optional<std::string>& names) {
  if (names) {
    if (auto parts = namedCandidateParts(name, *names)) return std::move(*parts);
  }
  return {overdueScan("", name)};
}

OverdueListing overdueListing(const std::string& phone, const std::string& name, int64_t pageSize,
                              int64_t offset) {
  if (phone.empty() && !name.empty()) return namedListing(name, pageSize, offset);
  if (!phone.empty() && !name.empty()) {
    if (auto listing = phoneBesideNameListing(phone, name, pageSize, offset)) return std::move(*listing);
    if (auto listing = nearlyEveryPhoneBesideNameListing(phone, name, pageSize, offset))
      return std::move(*listing);
  }
  if (auto parts = overdueParts(phone, name)) return candidateListing(std::move(*parts));
  return scanListing(phone, name);
}

Rows overduePageRows(const std::vector<orders::search::KeyPart>& parts, const PageWindow& window) {
  SqlParams args;
  const std::string keys = orders::search::keysOfParts(parts, "p.ID, p.DUE_DATE", kOverdueKeysSort,
                                                       kOverdueKeysMerged, window, args);
  return db().query("WITH k AS (" + keys + ") " + std::string(kOverduePage), args);
}

}  // namespace

// A figure that cannot be read fails the whole answer (countOf): a figure shown as 0 would be a wrong one.
DashboardFigures dashboardFigures() {
  DashboardFigures f;
  f.dueToday = countOf(kCountDueToday);
  f.orderStatusCounts = statusCounts();
  f.overdue = countOf(kCountOverdue);
  f.todayMembers = countOf(kCountMembersToday);
  f.todayOrders = countOf(kCountOrdersToday);
  f.totalMembers = countOf(kCountMembers);
  f.totalOrders = countOf(kCountOrders);
  return f;
}

OverduePage overduePage(const std::string& phone, const std::string& name, int64_t pageSize, int64_t offset) {
  const OverdueListing listing = overdueListing(phone, name, pageSize, offset);
  OverduePage out{listing.total, {}};
  const auto window = pageWindow(listing.total, offset, pageSize);
  if (!window) return out;
  auto answer = [&out](const Rows& rows) {
    for (const auto& r : rows) {
      out.rows.push_back({r.i64(0), r.str(1), r.str(2), r.i64(3), r.dec2(4), r.time(5), r.i64(6), r.str(7),
                          r.str(8), r.str(9)});
    }
    return out;
  };
  if (listing.firstEntries) {
    const Rows rows = overduePageRows({*listing.firstEntries}, *window);
    if (rows.size() == static_cast<size_t>(std::min(window->limit, listing.total - window->offset)))
      return answer(rows);
  }
  return answer(overduePageRows(
      listing.parts.empty() ? namedOverdueParts(name, listing.names) : listing.parts, *window));
}

}  // namespace vemo
