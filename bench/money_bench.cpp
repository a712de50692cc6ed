/*
 * Times the parsing, multiplying and formatting of money values, one benchmark per operation or
 * chain. Inputs are built before each timed loop, and every result passes through DoNotOptimize so
 * the compiler cannot drop the work being measured.
 */
#include "platform/money.hpp"

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

// Typical request work: a typed amount times a rate or a share, rounded to cents.
const std::vector<std::pair<std::string, std::string>> kAmounts = {
    {"5000", "0.0125"},      // principal x fee rate
    {"12345.67", "1/12"},    // total / months
    {"999999.99", "1.035"},  // amount x (1 + rate)
    {"  300.5 ", "7/100"},   // padded text, percentage
};

void BM_ParseMulFmt(benchmark::State& state) {
  const auto& [amount, factor] = kAmounts[static_cast<size_t>(state.range(0))];
  // Parsed once outside the loop, so an iteration pays for parsing the amount, the rational
  // product and the formatting, but not for parsing the factor.
  const mpq_class y = vemo::parseDec(factor);
  for (auto _ : state) {
    std::string out = vemo::fmtDec(vemo::parseDec(amount) * y, 2);
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(amount + " x " + factor);
}
// DenseRange includes both ends, hence the - 1: four pairs give arguments 0 to 3, each a valid
// index into kAmounts.
BENCHMARK(BM_ParseMulFmt)->DenseRange(0, static_cast<int>(kAmounts.size()) - 1);

void BM_ParseDec(benchmark::State& state) {
  const std::string text = "12345.67";
  for (auto _ : state) {
    mpq_class v = vemo::parseDec(text);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ParseDec);

void BM_FormatDec2(benchmark::State& state) {
  const std::vector<double> values = {0, 12.5, 321.891, 1234567.89, -3, 0.125};
  size_t i = 0;
  for (auto _ : state) {
    std::string out = vemo::formatDec2(values[i]);
    benchmark::DoNotOptimize(out);
    // Steps through the six values and wraps from index 5 to 0, so the reported time is an average
    // over them.
    i = i + 1 == values.size() ? 0 : i + 1;
  }
}
BENCHMARK(BM_FormatDec2);

void BM_ParseJsonNumber(benchmark::State& state) {
  const std::string text = "1234567.89";
  for (auto _ : state) {
    auto v = vemo::parseJsonNumber(text);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ParseJsonNumber);

}  // namespace
