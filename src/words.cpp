#include "words.hpp"

namespace vemo {

void registerWordsRoutes(Mux&) {}

}  // namespace vemo
