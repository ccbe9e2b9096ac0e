// Rewrites a leading bracketed UTC stamp as an offset from the first one seen, "[T+<ms>ms]", and
// shortens a leading "[Pipeline]" tag to "$PL". Writes a CI runner's line stamps in an exact short form.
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

// ---- A CI runner's line stamps -------------------------------------------------------------------------
//
// The GitHub Actions and Azure Pipelines runners stamp every line of a raw log
// "2024-05-01T08:30:00.1234567Z " (seven fraction digits, "Z", a blank): 18 tokens in front of each line.
// The short form keeps every stamp exactly and reads about 10: the document's first stamped line is
// written "[T0=<stamp>] <rest>", every later one "[T+<s>[.<fraction>]s] <rest>", its offset from that base
// in seconds ("[T+-<s>...s]" for an earlier time), the fraction's trailing zeros dropped:
//
//   2024-05-01T08:30:00.1234567Z Run npm ci      [T0=2024-05-01T08:30:00.1234567Z] Run npm ci
//   2024-05-01T08:30:12.6234567Z added 812 pkgs   [T+12.5s] added 812 pkgs
//
// The two tags are record tags (utils/record_tags.hpp): a user's line that starts with one is escaped
// before the short forms are written, so restoring only ever meets short forms written here, and gives
// each stamp back byte for byte. The short form is written only when at least two lines carry a stamp
// (one base line alone reads longer).
inline constexpr std::string_view kRunnerBaseTag = "[T0=";
inline constexpr std::string_view kRunnerOffsetTag = "[T+";

// The stamp a line starts with, in the runner's layout exactly and followed by a blank; nothing otherwise.
std::optional<UtcInstant> parse_runner_stamp(std::string_view line);
// The runner's text of an instant: "YYYY-MM-DDTHH:MM:SS.fffffffZ" (nanoseconds below 100 are dropped).
std::string format_runner_stamp(const UtcInstant& instant);

// What the lines of a text say about runner stamps: the first one, and how many lines carry one (counted
// up to two, all the short form needs to know).
struct RunnerStampScan {
  std::optional<UtcInstant> first;
  size_t lines = 0;
};
RunnerStampScan scan_runner_stamps(std::string_view text);

// How a text (or one chunk of it) is written: the document's base stamp, and whether this text holds the
// document's first stamped line, which names the base.
struct RunnerStampPlan {
  UtcInstant base;
  bool names_base = true;
};
// The plan of a whole text, when its stamps are worth shortening.
std::optional<RunnerStampPlan> plan_runner_stamps(std::string_view text);

// Writing side, on a text whose record tags are already escaped: every line that starts with a runner
// stamp gets its short form. Nothing when no line starts with one.
std::optional<std::string> shorten_runner_stamps(std::string_view text, const RunnerStampPlan& plan);
// Reading side, before the record tags are restored: every short form at a line start (no backslash in
// front) becomes its stamp again, offsets counted from the first base line. A short form that names no
// valid time, or an offset in a text without a base line, stays as it is. Nothing when nothing changes.
std::optional<std::string> restore_runner_stamps(std::string_view text);

}  // namespace ql::core::timestamp_converter
