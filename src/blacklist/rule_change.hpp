#pragma once

// The one way a blacklist rule changes, so its lookup keys, this instance's deny file and nginx, and the
// other instances all follow the table the same way whichever route changed it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vemo {

// What a change left of one rule, for its lookup keys: the rule text whose keys follow it, whether the
// rule blocks now, and the time-to-live of its keys when it does (none: no end).
struct RuleKeyChange {
  std::string ip;
  bool blocked = false;
  std::optional<int64_t> ttl;
};

// Runs `change` with the key lock held, so no other change or key rewrite comes between the table and
// the keys; it writes the table and says what became of the rule, or throws (a Refusal, a DbError) and
// then nothing else happens. Then the rule's keys are written, the lock let go, the deny file rewritten,
// nginx reloaded and the other instances told.
void applyRuleChange(const std::function<RuleKeyChange()>& change);

}  // namespace vemo
