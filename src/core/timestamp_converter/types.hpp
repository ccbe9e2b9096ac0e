// Rewrites a leading bracketed UTC stamp as an offset from the first one seen, "[T+<ms>ms]", and
// shortens a leading "[Pipeline]" tag to "$PL".
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/utils/cow_text.hpp"

namespace ql::core::timestamp_converter {

// A UTC instant with nanosecond precision. Seconds and nanoseconds are kept apart so that every
// four-digit year fits (a 64-bit nanosecond count covers only about 292 years).
struct UtcInstant {
  std::chrono::sys_seconds seconds{};
  uint32_t nanos = 0;  // 0 .. 999'999'999
  friend bool operator==(const UtcInstant&, const UtcInstant&) = default;
};

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z": four-digit year, valid calendar date, hours
// 00-23, minutes and seconds 00-59, an optional fraction of one or more digits (digits past the
// ninth are dropped) and the zone letter "Z" (upper case only). Anything else gives nullopt.
std::optional<UtcInstant> parse_rfc3339_utc(std::string_view text);

// The instant as RFC 3339 text in UTC with the offset written "+00:00" (never "Z"); a fraction
// only when non-zero: 3 digits for whole milliseconds, 6 for whole microseconds, else 9.
// Example: 2024-05-01T10:00:00.250+00:00.
std::string format_rfc3339(const UtcInstant& instant);

// Whole milliseconds from `base` to `t`, truncated toward zero (negative when t is earlier).
int64_t millis_between(const UtcInstant& base, const UtcInstant& t);

// One per compression road, used by one thread at a time.
class TimestampConverter {
 public:
  // The line (without its line end) with its leading stamp and/or "[Pipeline]" tag shortened, or
  // the same bytes borrowed when nothing applies. Never fails.
  utils::CowText convert_line(std::string_view line);

  // The prefixes found at the line's start, joined by one space, and the rest of the line (a view
  // into `line`, leading white space removed); nullopt when there is none.
  std::optional<std::pair<std::string, std::string_view>> extract_prefixes_and_rest(std::string_view line);

  // The first stamp converted on this road; it never changes until cleared.
  const std::optional<UtcInstant>& base_timestamp() const { return base_; }
  // The base stamp in the output document's text form, when there is one.
  std::optional<std::string> base_timestamp_text() const;
  // Forgets the base stamp (start of a compression road).
  void clear_base_timestamp() {
    base_.reset();
    converted_ = false;
  }
  // Starts with `base` as the base stamp, as if it had been converted first but without counting as a
  // conversion: parallel chunks all count their offsets from the stamp the whole document reports.
  void seed_base_timestamp(const UtcInstant& base) {
    base_ = base;
    converted_ = false;
  }
  // Whether a stamp was rewritten since the base was cleared or seeded.
  bool converted_any() const { return converted_; }

 private:
  std::optional<UtcInstant> base_;
  bool converted_ = false;
};

}  // namespace ql::core::timestamp_converter
