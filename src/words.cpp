/*
 * Writes a ConfigOrderWords record as a JSON object with tipsId as its single member, through the
 * caller's writer.
 */
#include "words.hpp"

namespace vemo {

void writeJson(JsonWriter& w, const ConfigOrderWords& c) {
  w.beginObject().field("tipsId", c.tipsId).endObject();
}

std::vector<ConfigOrderWords> scanWords(const Rows&) {
  return {};
}

std::optional<std::string> nextTipsId(const std::vector<std::string>&) {
  return "1";
}

void registerWordsRoutes(Mux&) {}

}  // namespace vemo
