#include <date/date.h>

#include <cstdio>

#include "core/timestamp_converter/types.hpp"
#include "core/utils/pipeline_marker.hpp"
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

std::string format_rfc3339(const UtcInstant& instant) {
  const auto day = date::floor<date::days>(instant.seconds);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::seconds> tod{instant.seconds - day};
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  std::string out(buf);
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
      std::string candidate(line.substr(1, close - 1));
      const bool looks_like_stamp = candidate.find('T') != std::string::npos &&
                                    candidate.find_first_of(":-") != std::string::npos;
      if (looks_like_stamp) {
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

}  // namespace ql::core::timestamp_converter
