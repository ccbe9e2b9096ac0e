#include <date/date.h>

#include <cstdio>

#include "core/timestamp_converter/types.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/pipeline_marker.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"

namespace ql::core::timestamp_converter {

namespace {

constexpr size_t kMinStampLineBytes = 20;
constexpr size_t kMaxStampBytes = 28;  // between the brackets
using utils::kPipelineTag;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `pos`.
std::optional<unsigned> read_digits(std::string_view text, size_t& pos, size_t n) {
  if (pos + n > text.size()) return std::nullopt;
  unsigned v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  pos += n;
  return v;
}

bool expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

constexpr size_t kRunnerStampBytes = 28;       // "2024-05-01T08:30:00.1234567Z"
constexpr int64_t kTicksPerSecond = 10'000'000;  // the runner writes tenths of a microsecond
constexpr size_t kMaxOffsetSecondDigits = 12;    // past any four-digit year

}  // namespace

std::optional<UtcInstant> parse_rfc3339_utc(std::string_view text) {
  size_t pos = 0;
  auto year = read_digits(text, pos, 4);
  if (!year || !expect(text, pos, '-')) return std::nullopt;
  auto month = read_digits(text, pos, 2);
  if (!month || !expect(text, pos, '-')) return std::nullopt;
  auto day = read_digits(text, pos, 2);
  if (!day || !expect(text, pos, 'T')) return std::nullopt;
  auto hour = read_digits(text, pos, 2);
  if (!hour || !expect(text, pos, ':')) return std::nullopt;
  auto minute = read_digits(text, pos, 2);
  if (!minute || !expect(text, pos, ':')) return std::nullopt;
  auto second = read_digits(text, pos, 2);
  if (!second) return std::nullopt;
  uint32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < text.size() && is_digit(text[pos])) {
      if (digits < 9) nanos = nanos * 10 + static_cast<uint32_t>(text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  if (!expect(text, pos, 'Z') || pos != text.size()) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  date::year_month_day ymd{date::year{static_cast<int>(*year)}, date::month{*month}, date::day{*day}};
  if (!ymd.ok()) return std::nullopt;
  UtcInstant out;
  out.seconds = date::sys_days(ymd) + std::chrono::hours{*hour} + std::chrono::minutes{*minute} +
                std::chrono::seconds{*second};
  out.nanos = nanos;
  return out;
}

namespace {

// "YYYY-MM-DDTHH:MM:SS" of the instant's whole seconds.
std::string date_and_time_text(const UtcInstant& instant) {
  const auto day = date::floor<date::days>(instant.seconds);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::seconds> tod{instant.seconds - day};
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  return buf;
}

}  // namespace

std::string format_rfc3339(const UtcInstant& instant) {
  char buf[64];
  std::string out = date_and_time_text(instant);
  const uint32_t ns = instant.nanos;
  if (ns != 0) {
    if (ns % 1'000'000 == 0) {
      std::snprintf(buf, sizeof(buf), ".%03u", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      std::snprintf(buf, sizeof(buf), ".%06u", ns / 1'000);
    } else {
      std::snprintf(buf, sizeof(buf), ".%09u", ns);
    }
    out += buf;
  }
  out += "+00:00";
  return out;
}

int64_t millis_between(const UtcInstant& base, const UtcInstant& t) {
  const __int128 ns = static_cast<__int128>((t.seconds - base.seconds).count()) * 1'000'000'000 +
                      (static_cast<int64_t>(t.nanos) - static_cast<int64_t>(base.nanos));
  return static_cast<int64_t>(ns / 1'000'000);  // truncates toward zero
}

std::optional<std::pair<std::string, std::string_view>> TimestampConverter::extract_prefixes_and_rest(
    std::string_view line) {
  if (line.empty()) return std::nullopt;
  std::string prefixes;
  std::string_view rest = line;

  if (line.size() >= kMinStampLineBytes && line.front() == '[') {
    const size_t close = line.find(']', 1);
    if (close != std::string_view::npos && close - 1 <= kMaxStampBytes) {
      // Told on the bracket's bytes where they lie: most bracketed heads (a build's "[ 42%]") are no stamp.
      const std::string_view inside = line.substr(1, close - 1);
      const bool looks_like_stamp = inside.find('T') != std::string_view::npos &&
                                    inside.find_first_of(":-") != std::string_view::npos;
      if (looks_like_stamp) {
        std::string candidate(inside);
        // A stamp without a zone is read as UTC; one with a numeric offset then fails to parse.
        if (candidate.back() != 'Z') candidate += 'Z';
        if (auto t = parse_rfc3339_utc(candidate)) {
          if (!base_) base_ = *t;
          converted_ = true;
          prefixes = "[T+" + std::to_string(millis_between(*base_, *t)) + "ms]";
          rest = utils::trim_start(line.substr(close + 1));
        }
      }
    }
  }

  if (rest.size() >= kPipelineTag.size() && rest.substr(0, kPipelineTag.size()) == kPipelineTag) {
    if (!prefixes.empty()) prefixes += ' ';
    prefixes += utils::kPipelineMarker;
    rest = utils::trim_start(rest.substr(kPipelineTag.size()));
  }

  if (prefixes.empty()) return std::nullopt;
  return std::make_pair(std::move(prefixes), rest);
}

utils::CowText TimestampConverter::convert_line(std::string_view line) {
  auto found = extract_prefixes_and_rest(line);
  if (!found) return utils::CowText::borrowed(line);
  std::string out = std::move(found->first);
  if (!found->second.empty()) {
    // Right after a bare offset prefix the rest stands at a marker position: a "$PL" of the line's own
    // must not read as a shortened tag on restore. After "$PL " nothing is a marker position.
    const bool after_tag = out.ends_with(utils::kPipelineMarker);
    out += ' ';
    if (after_tag) {
      out += found->second;
    } else {
      out += utils::escape_leading_pipeline_marker(found->second);
    }
  }
  return utils::CowText::owned(std::move(out));
}

std::optional<std::string> TimestampConverter::base_timestamp_text() const {
  if (!base_) return std::nullopt;
  return format_rfc3339(*base_);
}

// ---- A CI runner's line stamps ---------------------------------------------------------------------------

namespace {

// Fraction digits at 10..16 and 27 the "Z", "-", "T", ":" and "." in place: the layout the parse checks
// field by field.
bool has_runner_layout(std::string_view s) {
  if (s.size() < kRunnerStampBytes) return false;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddddddZ";
  for (size_t i = 0; i < kRunnerStampBytes; ++i) {
    if (kShape[i] == 'd' ? !is_digit(s[i]) : s[i] != kShape[i]) return false;
  }
  return true;
}

// Tenths of a microsecond from `base` to `t`.
int64_t ticks_between(const UtcInstant& base, const UtcInstant& t) {
  return (t.seconds - base.seconds).count() * kTicksPerSecond +
         (static_cast<int64_t>(t.nanos) - static_cast<int64_t>(base.nanos)) / 100;
}

// "[T+<s>[.<fraction>]s] " for the offset of `t` from `base`.
void append_offset_tag(std::string& out, const UtcInstant& base, const UtcInstant& t) {
  const int64_t ticks = ticks_between(base, t);
  const uint64_t magnitude = ticks < 0 ? 0 - static_cast<uint64_t>(ticks) : static_cast<uint64_t>(ticks);
  out += kRunnerOffsetTag;
  if (ticks < 0) out += '-';
  out += std::to_string(magnitude / kTicksPerSecond);
  uint64_t fraction = magnitude % kTicksPerSecond;
  if (fraction != 0) {
    char digits[8];
    std::snprintf(digits, sizeof(digits), "%07u", static_cast<unsigned>(fraction));
    size_t n = 7;
    while (digits[n - 1] == '0') --n;
    out += '.';
    out.append(digits, n);
  }
  out += "s] ";
}

// The instant of an offset tag's body "[-]<s>[.<fraction>]" from `base`, when it names a time the runner
// can write (a four-digit year).
std::optional<UtcInstant> apply_offset(const UtcInstant& base, std::string_view body) {
  size_t pos = 0;
  const bool earlier = !body.empty() && body[0] == '-';
  if (earlier) ++pos;
  const size_t digits_start = pos;
  int64_t seconds = 0;
  while (pos < body.size() && is_digit(body[pos])) seconds = seconds * 10 + (body[pos++] - '0');
  const size_t digits = pos - digits_start;
  if (digits == 0 || digits > kMaxOffsetSecondDigits) return std::nullopt;
  int64_t fraction = 0;
  if (pos < body.size()) {
    if (body[pos] != '.') return std::nullopt;
    const size_t from = ++pos;
    while (pos < body.size() && is_digit(body[pos])) fraction = fraction * 10 + (body[pos++] - '0');
    const size_t n = pos - from;
    if (n == 0 || n > 7 || pos != body.size()) return std::nullopt;
    for (size_t i = n; i < 7; ++i) fraction *= 10;
  }
  int64_t whole = earlier ? -seconds : seconds;
  int64_t ticks = static_cast<int64_t>(base.nanos / 100) + (earlier ? -fraction : fraction);
  if (ticks < 0) {
    ticks += kTicksPerSecond;
    --whole;
  } else if (ticks >= kTicksPerSecond) {
    ticks -= kTicksPerSecond;
    ++whole;
  }
  UtcInstant out;
  out.seconds = base.seconds + std::chrono::seconds{whole};
  out.nanos = static_cast<uint32_t>(ticks * 100);
  static const date::sys_seconds kFirst = date::sys_days{date::year{0} / 1 / 1};
  static const date::sys_seconds kEnd = date::sys_days{date::year{10000} / 1 / 1};
  if (out.seconds < kFirst || out.seconds >= kEnd) return std::nullopt;
  return out;
}

}  // namespace

std::optional<UtcInstant> parse_runner_stamp(std::string_view line) {
  if (line.size() <= kRunnerStampBytes || line[kRunnerStampBytes] != ' ' || !has_runner_layout(line)) {
    return std::nullopt;
  }
  auto t = parse_rfc3339_utc(line.substr(0, kRunnerStampBytes));
  // The layout fixes every digit, so a stamp that parses is written back the same; checked all the same.
  if (!t || format_runner_stamp(*t) != line.substr(0, kRunnerStampBytes)) return std::nullopt;
  return t;
}

std::string format_runner_stamp(const UtcInstant& instant) {
  char fraction[16];
  std::snprintf(fraction, sizeof(fraction), ".%07uZ", instant.nanos / 100);
  return date_and_time_text(instant) + fraction;
}

RunnerStampScan scan_runner_stamps(std::string_view text) {
  RunnerStampScan scan;
  // A stamped line reads "Z " right after its stamp's fraction, and no line feed comes before that: only
  // the lines starting where such a "Z " says a stamp would are read, in order, each once. A text
  // without the two bytes is not cut into lines at all.
  constexpr size_t kZone = kRunnerStampBytes - 1;  // the 'Z' of a stamp at a line's start
  for (size_t at = text.find("Z ", kZone); at != std::string_view::npos; at = text.find("Z ", at + 1)) {
    size_t start = at - kZone;
    if (start != 0 && text[start - 1] != '\n') continue;
    if (auto t = parse_runner_stamp(utils::line_at(text, start).content)) {
      if (!scan.first) scan.first = t;
      if (++scan.lines == 2) break;
    }
  }
  return scan;
}

std::optional<RunnerStampPlan> plan_runner_stamps(std::string_view text) {
  const RunnerStampScan scan = scan_runner_stamps(text);
  if (scan.lines < 2) return std::nullopt;
  return RunnerStampPlan{*scan.first, true};
}

std::optional<std::string> shorten_runner_stamps(std::string_view text, const RunnerStampPlan& plan) {
  bool base_named = !plan.names_base;
  return utils::rewrite_lines(text, [&](std::string_view line, std::string& out) {
    if (line.empty() || !is_digit(line[0])) return false;
    const auto t = parse_runner_stamp(line);
    if (!t) return false;
    if (!base_named && *t == plan.base) {
      base_named = true;
      out += kRunnerBaseTag;
      out.append(line.substr(0, kRunnerStampBytes));
      out += "] ";
    } else {
      append_offset_tag(out, plan.base, *t);
    }
    out.append(line.substr(kRunnerStampBytes + 1));
    return true;
  });
}

std::optional<std::string> restore_runner_stamps(std::string_view text) {
  if (utils::find_text(text, kRunnerBaseTag) == std::string_view::npos) return std::nullopt;
  // The base: the stamp the first base line names.
  std::optional<UtcInstant> base;
  utils::for_each_line_starting_with(text, kRunnerBaseTag, [&](const utils::TextLine& line) {
    const std::string_view stamp = line.content.substr(kRunnerBaseTag.size());
    if (stamp.size() < kRunnerStampBytes + 1 || stamp[kRunnerStampBytes] != ']' || !has_runner_layout(stamp)) {
      return true;
    }
    base = parse_rfc3339_utc(stamp.substr(0, kRunnerStampBytes));
    return !base;
  });
  if (!base) return std::nullopt;
  // Lines come in bursts within one second: its text is written once.
  std::optional<std::chrono::sys_seconds> second;
  std::string second_text;
  // Only the lines opening with "[T" carry a short form: the others are passed over unread.
  return utils::rewrite_lines_starting_with(text, "[T", [&](std::string_view line, std::string& out) {
    if (line.size() < 5 || line[0] != '[' || line[1] != 'T') return false;
    std::optional<UtcInstant> t;
    size_t close = std::string_view::npos;
    if (line.starts_with(kRunnerBaseTag)) {
      const std::string_view stamp = line.substr(kRunnerBaseTag.size());
      if (stamp.size() > kRunnerStampBytes && stamp[kRunnerStampBytes] == ']' && has_runner_layout(stamp)) {
        t = parse_rfc3339_utc(stamp.substr(0, kRunnerStampBytes));
        close = kRunnerBaseTag.size() + kRunnerStampBytes;
      }
    } else if (line.starts_with(kRunnerOffsetTag)) {
      close = line.find("s]", kRunnerOffsetTag.size());
      if (close != std::string_view::npos) {
        t = apply_offset(*base, line.substr(kRunnerOffsetTag.size(), close - kRunnerOffsetTag.size()));
        ++close;
      }
    }
    if (!t) return false;
    // The blank after the tag is the stamp's own; a clean-up that trimmed a line of nothing but the stamp
    // took it along.
    std::string_view rest = line.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ' ') return false;
      rest.remove_prefix(1);
    }
    if (second != t->seconds) {
      second = t->seconds;
      second_text = date_and_time_text(*t);
    }
    char fraction[16];
    std::snprintf(fraction, sizeof(fraction), ".%07uZ ", t->nanos / 100);
    out += second_text;
    out += fraction;
    out.append(rest);
    return true;
  });
}

}  // namespace ql::core::timestamp_converter
