#pragma once

// The blacklist's Redis lookup keys: written per rule on a change, rewritten whole at start-up and after
// Redis lost them, and asked by the IP filter.

#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vemo {

// Written after every full rewrite of the lookup keys. A Redis that lost its data (restarted without
// persistence, flushed) lacks it, and the filter then rewrites the keys from the table.
inline constexpr std::string_view kIpbKeySynced = "ip_blacklist:synced";

// Whole seconds from now until the expiry, at least 1; none without an expiry.
std::optional<int64_t> ttlSecondsOf(std::optional<std::time_t> expiry);

// Held from a rule's change in the table until its keys are written, and by the full rewrite of the
// keys: otherwise two changes close together could leave the keys of the earlier one, or a rewrite
// could restore the keys of a rule just switched off.
std::unique_lock<std::mutex> ipbLockKeys();

// Writes (SETEX with the ttl in whole minutes, or SET) or deletes the lookup keys of one rule. A key
// that another active rule writes too keeps that rule's life (the longer one) rather than being deleted
// or shortened. Redis errors are ignored. Needs ipbLockKeys.
void ipbSyncOne(const std::string& ip, bool blocked, std::optional<int64_t> ttl = std::nullopt);

// True when a lookup key of the address exists; false when Redis fails.
bool ipbBlocked(std::string_view address);

// Start-up: retire expired rules and rewrite the Redis lookup keys. Failures never stop the start.
void refreshBlacklistCache();

}  // namespace vemo
