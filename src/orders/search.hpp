#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/paging.hpp"
#include "platform/sql.hpp"

namespace vemo::orders::search {

// The searched columns whose values are kept with their grams (schema/005_search.sql): the phones of
// orders and instalments, and the names of orders and members.
enum class Kind : int { phone = 1, name = 2 };

// One substring that every value matching a "contains" pattern holds: its length in characters and its
// text.
struct Gram {
  int length = 0;
  std::string text;
};

// The LIKE pattern of a "contains" filter: the text between two "%", bound as the service always did
// ("%" and "_" in it are wildcards, a backslash escapes).
inline std::string containsPattern(std::string_view text) {
  return "%" + std::string(text) + "%";
}

// The condition "`column` like ?" of an order number filter with `text`. A text of ASCII digits alone is
// compared byte for byte: no other character equals an ASCII digit in the columns' collation (a test checks
// it on the server), so the rows are the same, and a scan of a million numbers takes half the time.
std::string orderIdLike(std::string_view column, std::string_view text);

// The grams a value must hold to match LIKE '%text%' with `text` as the service binds it (not escaped:
// "%" and "_" in it are wildcards, and a backslash escapes the next character). Only runs of plain
// characters give grams, and neither a backslash nor the character after it is taken as plain, so the
// grams hold whichever way the backslash is read. Three characters long where a run is that long, the
// whole run otherwise; at most `limit`, taken evenly from all of them. Empty when the text gives none
// (only wildcards) or is not valid UTF-8.
std::vector<Gram> patternGrams(std::string_view text, size_t limit);

// The character of a text that is one plain character (not a wildcard or a backslash): LIKE '%text%' then
// holds exactly where a value holds a character equal to it in the columns' collation. nullopt otherwise.
std::optional<std::string> singleCharacter(std::string_view text);

// The values of `kind` that match LIKE '%text%', as a JSON array to bind; nullopt when the kept grams
// cannot narrow the search (the text gives no gram) or the values are too many, or held by more rows than
// reading their index entries would be worth. Every row that matches holds one of these values; the
// callers still check the real LIKE on each row, on index entries that hold every column the listing
// reads (schema/008).
std::optional<std::string> matchingValues(Kind kind, std::string_view text);

// The same with the rows that hold those values (of every table the kind covers, as SEARCH_TERM counts
// them): what reading the candidates would cost.
struct Matches {
  std::string values;
  int64_t rows = 0;
};
std::optional<Matches> matchingValuesWithRows(Kind kind, std::string_view text);

// The numbers of the orders not deleted (DELETED 0 or NULL) that match LIKE '%text%', as a JSON array
// to bind, read from the narrow (ORDER_ID, DELETED, PLAN_COUNT) index alone; nullopt past as many as
// matchingValues takes. Order numbers keep no grams, so this reads the whole index (about 0.2 s at a
// million orders) where a listing's walk would read every instalment or wider order entries, unless the
// text is as long as the longest number (then the key finds the numbers equal to it) or holds a character
// other than an ASCII digit (then only the numbers holding one are read). Only for a
// text of plain characters (no wildcard, backslash or space): LIKE then answers alike for numbers equal
// in the collation (case, trailing spaces), so an instalment's order number matches exactly when its
// order's does.
std::optional<std::string> matchingOrderIds(std::string_view text);

// The figures kept for every value of a kind (schema/009_term_figures.sql): the live orders holding a phone
// or name, the live orders with instalments holding one, the listed instalments holding a phone or whose
// order holds a name, the unpaid instalments of live orders with a due date holding a phone, and the
// repaid ones of the listed instalments whose order holds a name.
enum class TermFigure { liveOrders, plannedOrders, listedPlans, unpaidPlans, listedPaidPlans };

// A figure summed over the values of `kind` that match LIKE '%text%': the count of a "contains" filter on
// that one column, whatever the number of matching values and rows (it reads the values, some hundred
// thousand at most, and not the rows). The second form reads on the caller's connection, the third two
// figures in one read.
int64_t termFigure(Kind kind, TermFigure figure, std::string_view text);
int64_t termFigure(Connection& conn, Kind kind, TermFigure figure, std::string_view text);
std::pair<int64_t, int64_t> termFigures(Connection& conn, Kind kind,
                                        std::pair<TermFigure, TermFigure> figures, std::string_view text);
// The same two figures summed over the matching values of a text as matchingValues gives them: a look-up
// of each value's figures, where the sum over the text reads every value of the kind.
std::pair<int64_t, int64_t> valuesFigures(Connection& conn, Kind kind,
                                          std::pair<TermFigure, TermFigure> figures,
                                          const std::string& values);
// The values of `kind` whose figure is above 0 that do NOT match LIKE '%text%', as a JSON array to bind;
// nullopt past as many as matchingValues takes. For a text that nearly every value holds: the rows it does
// not find hold one of these values (or a value equal to one in the column's collation) or none.
std::optional<std::string> unmatchedValues(Connection& conn, Kind kind, TermFigure figure,
                                           std::string_view text);

// The keys of the members whose name matches LIKE '%text%', read from the members' name index, as values to
// bind one each in an IN list; nullopt past kMaxNamedMembers of them or kMaxNamedMemberBytes of keys. A walk
// of a listing checks each entry's phone against them where it would look up each entry's member by its key
// (1.6 - 2 us at a million orders); reading them costs about 1 us each. With `liveOrders`, also the sum of
// their live orders from the kept figures (schema/011), in the same read (about twice the time). The bounds
// keep a statement binding them under the protocol's 65,535 values and well under the server's smallest
// usual packet limit (4 MiB).
//
// The keys of digits and spaces alone come first: no other character weighs as a digit or a space in the
// phone columns' collation, which pads with spaces, so a phone equals such a key there exactly when it
// equals it byte for byte but for trailing spaces, which the binary collation (padding too) checks about
// three times faster (0.16 against 0.5 us an entry at 28,000 keys, over the whole overdue index). The
// others keep the column's collation (a letter matches either case).
struct NamedMembers {
  std::vector<std::string> keys;
  size_t plainKeys = 0;
  int64_t liveOrders = 0;
};
inline constexpr size_t kMaxNamedMembers = 50000;
inline constexpr size_t kMaxNamedMemberBytes = 1 << 20;
std::optional<NamedMembers> namedMembers(std::string_view text, bool liveOrders);
// The condition of a walk with those keys, "(<name condition> OR <phone column> COLLATE utf8mb4_bin IN (?,
// ...) OR <phone column> IN (?, ...))", one placeholder per key, bound in their order after the name
// condition's values; the name condition alone without keys.
std::string nameOrMemberKeys(std::string_view nameCondition, std::string_view phoneColumn,
                             const NamedMembers& members);

// The matching values of a "phone or name" filter (either may be empty: not filtered).
struct Candidates {
  std::optional<std::string> phones;  // JSON arrays from matchingValues
  std::optional<std::string> names;
  // With the names matched on members too: the orders of the members holding them.
  int64_t memberOrders = 0;
};

// The candidates of both texts; nullopt when neither is given, or one given cannot be narrowed, or (with
// memberNames, when the names are matched on members too) the members holding the names have too many
// orders to read through the members' and orders' indexes: a name held by a few members can stand for
// many orders, which the values' kept counts do not tell.
std::optional<Candidates> candidatesOf(const std::string& phone, const std::string& name, bool memberNames);

// The candidates of a name filter alone whose matching values are already read (matchingValuesWithRows),
// with the same check of the members' orders.
std::optional<Candidates> candidatesOfNames(std::string names, bool memberNames);

// Rows holding a name filter's matching values up to which its candidates are counted and sorted at less
// cost than the kept figures are read (bench/run-http scale).
inline constexpr int64_t kFewNamedRows = 10000;
// The entries of a listing's index a page may read first, before candidates are sorted: the matches among
// the first entries in the page's direction are the first matches of the whole listing. Twice the entries
// that `matches` spread evenly over a listing of `entries` would fill the window within, from 5,000 (as
// cheap as fewer) to 50,000 (about 60 ms at a million rows); nullopt past that.
std::optional<int64_t> firstEntriesToRead(const PageWindow& window, int64_t matches, int64_t entries);

// A table of one column V of the values bound as one JSON array, compared as the searched columns.
inline constexpr std::string_view kValueTable =
    "JSON_TABLE(?, '$[*]' COLUMNS (V VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci PATH "
    "'$')) j";

// The same values, those equal in that collation once ("ab" and "AB", "ab" and "ab "): a table v of one
// column V. Joined on the searched column, it finds each row once.
inline std::string distinctValues() {
  return "(SELECT DISTINCT j.V FROM " + std::string(kValueTable) + ") v";
}

// One part of a filter whose alternatives ("phone or name") are read through different indexes: the
// FROM and WHERE of a statement over rows no other part holds, with its values. Disjoint parts need no
// union that removes duplicates: their counts add up, and a page is merged from each part's first rows.
struct KeyPart {
  std::string from;
  SqlParams params;
};

// One alternative of a "phone or name" filter: the rows holding its matching values, read after the
// values table v through `joins`, that meet `match`. `unmatched` is its negation with NULL counted as not
// matching, which the parts after it add (empty only for the last alternative). Both take `text` as
// their one value.
struct Alternative {
  std::string_view joins;
  std::string values;
  std::string_view match;
  std::string_view unmatched;
  std::string text;
};

// One part per alternative, in their order: its rows that no alternative before it holds, under the
// listing's own conditions `where` ("WHERE ...", its values in whereParams).
std::vector<KeyPart> disjointParts(const std::vector<Alternative>& alternatives, std::string_view where,
                                   const SqlParams& whereParams);

// SELECT of the sum of the parts' counts; their values are appended to params.
std::string countOfParts(const std::vector<KeyPart>& parts, SqlParams& params);

// SELECT of `columns` of the window's rows, read as the first offset + limit rows of each part in the
// window's direction: `order` sorts a part in listing order ("o.CREATE_DATE desc, o.ORDER_ID desc"),
// `merged` the same keys by the result's column names ("CREATE_DATE desc, ORDER_ID desc"). One part is
// read with its offset in one statement.
std::string keysOfParts(const std::vector<KeyPart>& parts, std::string_view columns, std::string_view order,
                        std::string_view merged, const PageWindow& window, SqlParams& params);

}  // namespace vemo::orders::search
