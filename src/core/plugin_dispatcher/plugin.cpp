/*
 * Gives plugin errors and parse tiers their text form and writes a tier, with its reason, into a
 * result's metadata; only the timeout and other errors carry a variable part after the colon.
 */
#include "core/plugin_dispatcher/plugin.hpp"


namespace ql::core::plugin_dispatcher {

namespace {

// A duration as a decimal number without trailing zeros and the largest unit in which it is at least 1.
std::string format_duration(uint64_t ns) {
  struct Unit {
    uint64_t per;
    const char* name;
  };
  // Largest unit first, as the loop returns at the first one that fits.
  static constexpr Unit kUnits[] = {{1000000000ULL, "s"}, {1000000ULL, "ms"}, {1000ULL, "µs"}, {1ULL, "ns"}};
  for (const auto& u : kUnits) {
    // The second test lets 0 through at the last unit, giving "0ns".
    if (ns >= u.per || u.per == 1) {
      uint64_t whole = ns / u.per, frac = ns % u.per;
      std::string out = std::to_string(whole);
      if (frac != 0) {
        // Adding `per` puts a 1 in front that keeps the fraction's leading zeros: 1050 ns leaves
        // 50, "1050" becomes "050", then "05", so "1.05µs".
        std::string digits = std::to_string(u.per + frac).substr(1);
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        out += '.';
        out += digits;
      }
      return out + u.name;
    }
  }
  return "0ns";
}

}  // namespace

std::string ExecutionError::to_string() const {
  switch (kind) {
    case Kind::PluginPanic:
      return "E_EXECUTION_PLUGIN_PANIC";
    case Kind::Timeout:
      return "E_EXECUTION_TIMEOUT:" + format_duration(timeout_ns);
    case Kind::InvalidResult:
      return "E_EXECUTION_INVALID_RESULT";
    case Kind::Other:
      return "E_EXECUTION_OTHER:" + detail;
  }
  return {};
}

std::string_view parse_tier_text(ParseTier tier) {
  switch (tier) {
    case ParseTier::Full:
      return "full";
    case ParseTier::Degraded:
      return "degraded";
    case ParseTier::Passthrough:
      return "passthrough";
  }
  return "full";
}

CompressResult with_parse_tier(CompressResult result, ParseTier tier, std::string_view reason) {
  // Only when absent, since emplace would discard entries already there; earlier values of the two
  // keys are overwritten.
  if (!result.metadata) result.metadata.emplace();
  (*result.metadata)["parse_tier"] = std::string(parse_tier_text(tier));
  (*result.metadata)["parse_reason"] = std::string(reason);
  return result;
}

}  // namespace ql::core::plugin_dispatcher
