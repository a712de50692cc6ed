#include "platform/crypto.hpp"

#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "domain/passwords.hpp"

namespace {

const std::string kPassword = "bench-Passw0rd!";

// One cost-10 hash: the work of a registration, a password change or a legacy-password upgrade, and the
// ceiling the administrator login is measured against (bench/run-http reads this benchmark's rate).
void BM_BcryptCost10(benchmark::State& state) {
  for (auto _ : state) {
    auto hash = vemo::bcryptHash(kPassword);
    if (!hash) {
      state.SkipWithError("bcryptHash failed");
      break;
    }
    benchmark::DoNotOptimize(hash);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BcryptCost10)->UseRealTime()->Threads(1)->Threads(2);

// The login's check of a stored bcrypt hash.
void BM_BcryptVerifyCost10(benchmark::State& state) {
  static const std::string stored = [] {
    auto hash = vemo::bcryptHash(kPassword);
    if (!hash) throw std::runtime_error("bcryptHash failed");
    return *hash;
  }();
  for (auto _ : state) {
    bool ok = vemo::verifyAdminPassword(kPassword, stored);
    if (!ok) {
      state.SkipWithError("stored hash did not verify");
      break;
    }
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BcryptVerifyCost10)->UseRealTime()->Threads(1)->Threads(2);

// Legacy stored forms are checked without bcrypt; this shows how much cheaper they are.
void BM_VerifyLegacyMd5(benchmark::State& state) {
  const std::string stored = vemo::md5Hex(kPassword);
  for (auto _ : state) {
    bool ok = vemo::verifyAdminPassword(kPassword, stored);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyLegacyMd5);

void BM_SessionToken(benchmark::State& state) {
  for (auto _ : state) {
    std::string token = vemo::newSessionToken();
    benchmark::DoNotOptimize(token);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionToken);

}  // namespace
