#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The grams a value must hold to match LIKE '%text%' with `text` as the service binds it (not escaped:
// "%" and "_" in it are wildcards, and a backslash escapes the next character). Only runs of plain
// characters give grams, and neither a backslash nor the character after it is taken as plain, so the
// grams hold whichever way the backslash is read. Three characters long where a run is that long, the
// whole run otherwise; at most `limit`, taken evenly from all of them. Empty when the text gives none
// (only wildcards) or is not valid UTF-8.
std::vector<Gram> patternGrams(std::string_view text, size_t limit);

// The values of `kind` that match LIKE '%text%', as a JSON array to bind; nullopt when the kept grams
// cannot narrow the search (the text gives no gram) or the values are held by more rows than reading them
// one by one would be worth. Every row that matches holds one of these values; the callers still check
// the real LIKE on each row.
std::optional<std::string> matchingValues(Kind kind, std::string_view text);

// Whether the members holding one of the names (a JSON array from matchingValues) have few enough
// orders to read them one by one: a name held by a few members can stand for many orders.
bool fewMemberOrders(const std::string& names);

// A table of one column V of the values bound as one JSON array, compared as the searched columns.
inline constexpr std::string_view kValueTable =
    "JSON_TABLE(?, '$[*]' COLUMNS (V VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci PATH "
    "'$')) j";

// The same values, those equal in that collation once ("ab" and "AB", "ab" and "ab "): a table v of one
// column V. Joined on the searched column, it finds each row once.
inline std::string distinctValues() {
  return "(SELECT DISTINCT j.V FROM " + std::string(kValueTable) + ") v";
}

}  // namespace vemo::orders::search
