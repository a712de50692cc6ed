#include "blacklist/rule_change.hpp"

#include "blacklist/deny_file.hpp"
#include "blacklist/lookup_keys.hpp"

namespace vemo {

void applyRuleChange(const std::function<RuleKeyChange()>& change) {
  {
    auto lock = ipbLockKeys();
    RuleKeyChange keys = change();
    ipbSyncOne(keys.ip, keys.blocked, keys.ttl);
  }
  // Outside the key lock: another change waits for the table and the keys only, never for nginx.
  ipbRegenerateNginxSilently();
}

}  // namespace vemo
