// The eight stages of the Node.js line walk: installs, tsc, ESLint, webpack, Jest and Vitest.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <map>

#include "core/utils/regex.hpp"
#include "core/utils/summary_note.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/nodejs_plugin/types.hpp"

namespace ql::plugins::nodejs_plugin {

namespace utils = core::utils;

namespace {

// Each mark is three UTF-8 bytes; the first three constants add a blank, making four bytes, which
// is the offset is_vitest_summary_line skips by number. kHeavyX has no blank.
constexpr std::string_view kCheck = "\xE2\x9C\x93 ";  // "✓ "
constexpr std::string_view kCross = "\xE2\x9C\x97 ";  // "✗ "
constexpr std::string_view kDown = "\xE2\x86\x93 ";   // "↓ "
constexpr std::string_view kHeavyX = "\xE2\x9C\x96";  // "✖"

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// An unsigned 64-bit decimal word: ASCII digits after at most one leading "+".
std::optional<uint64_t> read_u64(std::string_view word) {
  // std::from_chars takes no leading plus, so one is removed here: "+12" reads as 12, while "++12"
  // and a lone "+" give nullopt.
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // The digits must fill the word, so "3," and "12ms" are refused, as is a value too large for 64
  // bits. Callers rely on this to pass over words that merely begin with a digit.
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// A decimal word's value as a signed 32-bit number: 0 when it does not fit.
int32_t as_i32(uint64_t value) {
  return value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? 0 : static_cast<int32_t>(value);
}

// Words that are not numbers are passed over: "Tests: 3 passed" gives 3. The first word that reads
// as a number ends the search even when it exceeds 32 bits, and then the result is 0, not nullopt.
std::optional<int32_t> first_decimal_word(std::string_view text) {
  for (std::string_view word : utils::split_white_space(text)) {
    if (auto v = read_u64(word)) return as_i32(*v);
  }
  return std::nullopt;
}

std::string_view first_word(std::string_view text) {
  const auto words = utils::split_white_space(text);
  return words.empty() ? std::string_view{} : words.front();
}

std::string_view second_word(std::string_view text) {
  const auto words = utils::split_white_space(text);
  return words.size() < 2 ? std::string_view{} : words[1];
}

// The piece after the first " in ", up to the next " in " or the end.
std::string_view after_in(std::string_view line) {
  // "added 120 packages in 3s" gives "3s". The blanks are part of the match, so "in" inside a word
  // does not count; an empty result means no duration was written.
  const size_t at = line.find(" in ");
  if (at == std::string_view::npos) return {};
  std::string_view rest = line.substr(at + 4);
  const size_t next = rest.find(" in ");
  return next == std::string_view::npos ? rest : rest.substr(0, next);
}

// ASCII is settled on the first byte, and only a non-ASCII lead byte is decoded. The line walk
// makes the same test on the line after a path before it asks the ESLint stage, so the two must
// agree on what opens a problem row.
bool begins_numeric(std::string_view t) {
  if (t.empty()) return false;
  if (t.front() >= '0' && t.front() <= '9') return true;
  if (static_cast<unsigned char>(t.front()) < 0x80) return false;
  size_t pos = 0;
  return utils::is_numeric(utils::decode_utf8(t, pos));
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// The walk adds `scanned` to its position to learn when it may ask this stage again. At least one
// line is reported so that this mark lies beyond the line just refused.
StageResult declined(size_t scanned) { return StageResult{std::nullopt, std::max<size_t>(scanned, 1)}; }

// `taken` is the number of lines the summary stands for. The walk reads a summary with zero lines
// taken as a refusal, so a stage must consume something for its summary to be used.
StageResult accepted(std::string summary, size_t taken) {
  return StageResult{std::make_pair(std::move(summary), taken), std::max<size_t>(taken, 1)};
}

// A summary replaces the lines only when it is shorter than they were.
StageResult if_shorter(std::string summary, size_t taken, size_t byte_total) {
  // Equal size is a refusal too. The lone line "added 120 packages in 3s" is 24 bytes plus its
  // line feed, and its summary is the same 25 bytes, so the line stays as written.
  if (summary.size() < byte_total) return accepted(std::move(summary), taken);
  return declined(taken);
}

}  // namespace

// A mark followed by a digit. The walk drops such a line on its own and tests for it before it
// tries the Vitest stage, so it does not open a Vitest block there; inside a block already begun
// it counts as a mark.
bool is_vitest_summary_line(std::string_view line) {
  const std::string_view s = utils::trim_start(line);
  if (!s.starts_with(kCheck) && !s.starts_with(kCross)) return false;
  const std::string_view rest = utils::trim_start(s.substr(4));
  return !rest.empty() && rest.front() >= '0' && rest.front() <= '9';
}

// Takes the counts by value because it sorts them. Larger counts come first and equal ones go by
// name, which keeps the output the same from run to run: a=2, b=5, c=2 with n=2 gives "b (5)", "a
// (2)".
std::vector<std::string> top_rules(std::vector<std::pair<std::string, uint64_t>> counts, size_t n) {
  std::sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < counts.size() && i < n; ++i) {
    out.push_back(counts[i].first + " (" + std::to_string(counts[i].second) + ")");
  }
  return out;
}

// ---- Installs -----------------------------------------------------------------------------------------
// Only the lines taken count towards the byte total: the line that ends a block stays in the output.

// pnpm's deprecation warning as pnpm writes it: "WARN  deprecated name@version: ..." or "WARN  3 deprecated
// subdependencies found: ...". A service log's "WARN ... deprecated ..." line is not one.
bool is_pnpm_deprecation(std::string_view t) {
  // The pattern is anchored at the start, so `t` has to be trimmed already. It is built once, and
  // the plain prefix test below spares other lines the regex.
  static const utils::Regex re(R"(^WARN\s+(?:deprecated \S+@\S|\d+ deprecated subdependenc))");
  return t.starts_with("WARN") && re.is_match(t);
}

// Walks forward while lines belong to an install and remembers only the latest "Packages:" and
// "Progress:" lines, so a long run of progress updates shrinks to its final state. "Done in" is
// taken and closes the block; an unknown line ends it untaken. Two deprecations and "Packages:
// +120" become "[PNPM] install deprecated=2 Packages: +120".
StageResult compress_pnpm_install(Lines lines) {
  uint64_t deprecated = 0;
  std::string_view packages, progress, done;
  size_t taken = 0, total = 0;
  while (taken < lines.size()) {
    const std::string_view line = lines[taken];
    const std::string_view t = utils::trim(line);
    bool stop = false;
    if (is_pnpm_deprecation(t)) {
      ++deprecated;
    } else if (t.starts_with("Packages: ")) {
      packages = t;
    } else if (t.starts_with("Progress: ")) {
      progress = t;
    } else if (t.starts_with("Done in ")) {
      done = t;
      stop = true;
    } else if (!(t.empty() || t.starts_with("Lockfile is up to date") || t.starts_with("Already up to date") ||
                 t.starts_with("Resolution step") || t.starts_with("Packages are"))) {
      break;
    }
    // The one added byte stands for the line feed, which the view leaves out. The summary's size
    // includes its own line feeds, so the comparison in if_shorter is like for like.
    total += line.size() + 1;
    ++taken;
    if (stop) break;
  }
  // Progress, "Done in" or lockfile lines alone do not prove a pnpm install; a package line or a
  // deprecation has to be among the lines taken.
  if (packages.empty() && deprecated == 0) return declined(taken);
  std::string summary = "[PNPM] install deprecated=" + std::to_string(deprecated);
  if (!packages.empty()) summary.append(" ").append(packages);
  summary += '\n';
  if (!progress.empty()) summary.append(progress).append("\n");
  if (!done.empty()) summary.append(done).append("\n");
  return if_shorter(std::move(summary), taken, total);
}

// Same walk as the pnpm stage, but warnings and "[n/4]" steps are reduced to counts, and "success"
// and "info" lines are taken without a trace. Only the "Done in" line is carried over word for
// word.
StageResult compress_yarn_install(Lines lines) {
  uint64_t warnings = 0, steps = 0;
  std::string_view done;
  size_t taken = 0, total = 0;
  while (taken < lines.size()) {
    const std::string_view line = lines[taken];
    const std::string_view t = utils::trim(line);
    bool stop = false;
    if (t.starts_with("yarn install") || t.empty()) {
    } else if (t.starts_with("warning ")) {
      ++warnings;
    } else if (t.starts_with("[") && contains(t, "/4]")) {
      ++steps;
    } else if (t.starts_with("success ") || t.starts_with("info ")) {
    } else if (t.starts_with("Done in ")) {
      done = t;
      stop = true;
    } else {
      break;
    }
    total += line.size() + 1;
    ++taken;
    if (stop) break;
  }
  // A "yarn install" heading with neither a warning nor a step under it has nothing to count, so
  // it stays as written.
  if (warnings == 0 && steps == 0) return declined(taken);
  std::string summary = "[YARN] install warnings=" + std::to_string(warnings) + " steps=" + std::to_string(steps) + "\n";
  if (!done.empty()) summary.append(done).append("\n");
  return if_shorter(std::move(summary), taken, total);
}

// Tests most lines untrimmed, unlike the two stages above: an indented "added 120 packages" ends
// the block instead of being read. The vulnerabilities line is the closing one and is taken before
// the loop stops.
StageResult compress_npm_install(Lines lines) {
  int32_t deprecations = 0;
  uint64_t added = 0;
  std::string_view duration, vulnerabilities;
  size_t taken = 0, total = 0;
  while (taken < lines.size()) {
    const std::string_view line = lines[taken];
    bool stop = false;
    if (contains(line, "npm WARN deprecated")) {
      if (deprecations < std::numeric_limits<int32_t>::max()) ++deprecations;
    } else if (line.starts_with(">")) {
    } else if (line.starts_with("added ") && contains(line, " packages")) {
      // The count is the second word: "added 120 packages in 3s" gives 120. If that word is not a
      // number, the earlier value of `added` stands.
      if (auto n = read_u64(second_word(line))) added = *n;
      if (contains(line, " in ")) duration = utils::trim(after_in(line));
    } else if (contains(line, "packages are looking for funding") || contains(line, "run `npm fund`")) {
    } else if (contains(line, "found ") && contains(line, " vulnerabilities")) {
      vulnerabilities = utils::trim(line);
      stop = true;
    } else if (!utils::trim(line).empty()) {
      break;
    }
    total += line.size() + 1;
    ++taken;
    if (stop) break;
  }
  // The summary is built around the package count, so a block without one, or with a count of
  // zero, is refused even when deprecation warnings were seen.
  if (added == 0) return declined(taken);
  std::string summary;
  // From three warnings on, the count gets a line of its own; with one or two the summary begins
  // at the "added" line.
  if (deprecations >= 3) summary = "[NPM] " + std::to_string(deprecations) + " deprecation warnings suppressed\n";
  summary += "added " + std::to_string(added) + " packages";
  if (!duration.empty()) summary.append(" in ").append(duration);
  summary += '\n';
  if (!vulnerabilities.empty()) summary.append(vulnerabilities).append("\n");
  return if_shorter(std::move(summary), taken, total);
}

// ---- tsc, ESLint, webpack -----------------------------------------------------------------------------

namespace {

// tsc's plain form, "src/a.ts(3,7): error TS2322: ...": the kind right after a "(line,column):".
bool is_plain_tsc_diagnostic(std::string_view line) {
  // In "src/a.ts(3,7): error TS2322" the kind is found at the closing parenthesis, byte 12, and
  // the search back from there finds the opening one at byte 8, leaving "3,7" between them. An
  // opening parenthesis at byte 0 is refused because no file name precedes it.
  for (std::string_view kind : {std::string_view("): error TS"), std::string_view("): warning TS")}) {
    const size_t at = line.find(kind);
    if (at == std::string_view::npos) continue;
    const size_t open = line.rfind('(', at);
    if (open == std::string_view::npos || open == 0) continue;
    const std::string_view position = line.substr(open + 1, at - open - 1);
    const size_t comma = position.find(',');
    // Empty parts fail, so "(3)", "(,7)" and "(3,)" are not positions. A second comma fails as
    // well, since it would fall among the column's digits.
    auto digits = [](std::string_view d) {
      return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (comma != std::string_view::npos && digits(position.substr(0, comma)) && digits(position.substr(comma + 1))) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_tsc_diagnostic(std::string_view line) {
  // Every form holds "TS": a line without it is none (one search where there would be four).
  if (!contains(line, "TS")) return false;
  return contains(line, " - error TS") || contains(line, " - warning TS") || is_plain_tsc_diagnostic(line);
}

// Each turn of the outer loop takes one diagnostic with the lines that belong to it, or the
// closing "Found N errors" line, or stops. The summary gives both counts and then the first five
// diagnostics without their code frames.
StageResult compress_tsc_output_v2(Lines lines) {
  const auto& is_diagnostic = is_tsc_diagnostic;
  uint64_t errors = 0, warnings = 0;
  std::vector<std::string_view> kept;
  size_t i = 0, total = 0;
  while (i < lines.size()) {
    const std::string_view line = lines[i];
    if (is_diagnostic(line)) {
      if (contains(line, " - error TS") || contains(line, "): error TS")) {
        ++errors;
      } else {
        ++warnings;
      }
      if (kept.size() < 5) kept.push_back(line);
      total += line.size() + 1;
      ++i;
      // The code frame under the diagnostic; under the plain form, only its indented lines (the message's
      // chain and related places), so that the text after the diagnostics stays as written.
      const bool plain = is_plain_tsc_diagnostic(line) && !contains(line, " - error TS") && !contains(line, " - warning TS");
      // Under the form with " - error TS", lines are taken up to the next diagnostic, a "Found "
      // line or an "error Command" line, whether indented or not. The plain form also stops at the
      // first line without a leading blank or tab, an empty line included.
      while (i < lines.size() && !is_diagnostic(lines[i]) && !lines[i].starts_with("Found ") &&
             !lines[i].starts_with("error Command") &&
             (!plain || lines[i].starts_with(' ') || lines[i].starts_with('\t'))) {
        total += lines[i].size() + 1;
        ++i;
      }
      continue;
    }
    if (line.starts_with("Found ") && contains(line, " errors")) {
      // tsc's own total: a block whose count it contradicts is left as written.
      const auto found = first_decimal_word(line.substr(6));
      // With two errors counted and "Found 3 errors" read, the stage refuses. Reporting i + 1
      // lines covers the total line too, so the walk does not ask again from a later diagnostic of
      // the same block, where the count would be lower still.
      if (found && static_cast<uint64_t>(*found) != errors) return declined(i + 1);
      total += line.size() + 1;
      ++i;
    }
    break;
  }
  std::string summary = "[TSC] " + std::to_string(errors) + " errors, " + std::to_string(warnings) + " warnings\n";
  for (std::string_view line : kept) summary.append(line).append("\n");
  // `kept` holds one entry per counted diagnostic up to five, so the unsigned subtraction cannot
  // wrap: seven diagnostics leave 2 not shown.
  utils::append_more_not_shown(summary, errors + warnings - kept.size(), "diagnostics");
  return if_shorter(std::move(summary), i, total);
}

// Takes path lines, blank lines and rows that open with a number, up to the footer or the first
// foreign line. Totals come from the rows themselves; the footer's numbers are not read.
StageResult compress_eslint_output(Lines lines) {
  constexpr size_t kShown = 5;
  int32_t errors = 0, warnings = 0;
  std::map<std::string, uint64_t, std::less<>> rules;  // by rule id, for a fixed order of equal counts
  std::vector<std::string_view> kept;
  int64_t problems_shown = 0;
  // Paths and problem rows share the five places, but only rows counted as problems raise
  // `problems_shown`. One path followed by six errors keeps the path and four errors, and the
  // remainder is then 6 - 4 = 2.
  auto keep = [&](std::string_view line, bool counted) {
    if (kept.size() >= kShown) return;
    kept.push_back(line);
    if (counted) ++problems_shown;
  };
  size_t i = 0;
  for (; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (!line.empty() && line.front() == '/' && contains(line, ".js")) {
      keep(line, false);
      continue;
    }
    const std::string_view t = utils::trim(line);
    if (t.empty()) continue;
    if (begins_numeric(t)) {
      bool counted = false;
      // Two blanks on each side separate the level column from a message that merely mentions the
      // word. In "3:7  error  'x' is not defined  no-undef" the last word, "no-undef", is taken as
      // the rule.
      if (contains(line, "  error  ")) {
        if (errors < std::numeric_limits<int32_t>::max()) ++errors;
        const auto words = utils::split_white_space(t);
        auto [it, fresh] = rules.try_emplace(std::string(words.back()), 0);
        ++it->second;
        counted = true;
      } else if (contains(line, "  warning  ")) {
        if (warnings < std::numeric_limits<int32_t>::max()) ++warnings;
        counted = true;
      }
      keep(line, counted);
      continue;
    }
    // The footer with the totals closes the block.
    if (line.size() >= 3 && line.starts_with(kHeavyX) && contains(line, " problems")) ++i;
    break;
  }
  if (errors == 0 && warnings == 0) return declined(i);
  // Widened to 64 bits before the addition, since two counts that each fit in 32 bits can have a
  // sum that does not.
  const int64_t problems = static_cast<int64_t>(errors) + warnings;
  std::string summary = "[ESLINT] " + std::to_string(problems) + " problems (" + std::to_string(errors) + " errors, " +
                        std::to_string(warnings) + " warnings)\n";
  // Only error rows feed `rules`, so a block of warnings alone has nothing to rank and gets no
  // "Top errors" line.
  if (errors > 0) {
    std::vector<std::pair<std::string, uint64_t>> counts(rules.begin(), rules.end());
    summary += "[ESLINT] Top errors: " + join(top_rules(std::move(counts), 2), ", ") + "\n";
  }
  for (std::string_view line : kept) summary.append(line).append("\n");
  utils::append_more_not_shown(summary, static_cast<uint64_t>(problems - problems_shown), "problems");
  return accepted(std::move(summary), i);
}

// Gathers assets and module counts until the "webpack ... compiled" line, which is taken as the
// last one. Blank lines and lines indented by two spaces are dropped on the way; other lines end
// the block untaken. Unlike the install and tsc stages, this one accepts without comparing sizes.
StageResult compress_webpack_output(Lines lines) {
  uint64_t modules = 0;
  std::vector<std::string> assets;
  std::string_view duration;
  size_t i = 0;
  for (; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.starts_with("asset ")) {
      // Only the first two assets in the order printed are named. Later asset lines are still
      // taken, so they leave the output.
      if (assets.size() < 2) {
        const auto words = utils::split_white_space(line.substr(6));
        if (words.size() >= 2) assets.push_back(std::string(words[0]) + " (" + std::string(words[1]) + ")");
      }
      continue;
    }
    if (contains(line, " modules")) {
      if (auto n = read_u64(first_word(line))) {
        // Tests the room left before adding, so the sum stops at the largest value instead of
        // wrapping to a small one. A module line whose first word is not a number is taken but
        // adds nothing.
        modules = *n > std::numeric_limits<uint64_t>::max() - modules ? std::numeric_limits<uint64_t>::max()
                                                                       : modules + *n;
      }
      continue;
    }
    if (contains(line, "webpack ") && contains(line, " compiled")) {
      if (contains(line, " in ")) duration = first_word(after_in(line));
      ++i;
      break;
    }
    if (utils::trim(line).empty() || line.starts_with("  ")) continue;
    break;
  }
  if (assets.empty() && modules == 0) return declined(i);
  std::string summary;
  if (modules > 0) {
    summary = "[WEBPACK] Built " + std::to_string(modules) + " modules";
    // The time is printed only when "ms" is attached to a number: "1234ms" leaves "1234", which
    // becomes " in 1.234s". With no duration or a malformed one, the summary omits the time.
    const size_t ms = duration.rfind("ms");
    const std::string_view number = ms == std::string_view::npos ? std::string_view{} : duration.substr(0, ms);
    double value = 0;
    if (!number.empty()) {
      auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
      if (ec == std::errc() && end == number.data() + number.size()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, " in %.3fs", value / 1000.0);
        summary += buf;
      }
    }
    summary += " (details suppressed)\n";
  }
  if (!assets.empty()) summary += "[WEBPACK] Main assets: " + join(assets, ", ") + "\n";
  return accepted(std::move(summary), i);
}

// ---- Jest and Vitest ----------------------------------------------------------------------------------

StageResult compress_jest_output(Lines lines) {
  // Works in two passes. The first reads the PASS and FAIL lines up to "Test Suites:", the second
  // reads the totals that follow. The counts printed come from the totals; the file counts only
  // show that there was a run at all.
  uint64_t passed_files = 0, failed_files = 0;
  int32_t passed = 0, failed = 0, skipped = 0, total = 0;
  std::vector<std::string> failed_names;
  std::vector<std::string_view> details;
  std::string_view time;
  bool in_failure = false;
  bool read_tests_line = false;
  size_t i = 0;
  for (; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::string_view t = utils::trim(line);
    if (t.starts_with("PASS ")) {
      ++passed_files;
    } else if (t.starts_with("FAIL ")) {
      ++failed_files;
      // Never reset, so from the first FAIL on, lines are copied to `details`, blanks included,
      // until "Test Suites:". PASS and FAIL lines met meanwhile are still counted and not copied.
      // Before a failure, an unknown line ends the block instead.
      in_failure = true;
      const std::string_view name = first_word(t.substr(5));
      if (!name.empty()) failed_names.emplace_back(name);
    } else if (line.starts_with("Test Suites:")) {
      ++i;
      break;
    } else if (in_failure) {
      details.push_back(line);
    } else if (!t.empty()) {
      break;
    }
  }
  size_t taken = i;
  // Looks at no more than five lines, blank ones among them, so the search for totals cannot run
  // into unrelated output.
  for (size_t k = i; k < lines.size() && k < i + 5; ++k) {
    const std::string_view line = lines[k];
    if (line.starts_with("Tests:")) {
      read_tests_line = true;
      size_t start = 0;
      const std::string_view rest = line;
      // The last piece has no comma after it, so `comma` becomes the line's size and `start` one
      // more, which ends the loop. "Tests: 1 failed, 5 passed, 6 total" sets failed=1, passed=5,
      // total=6, and `skipped` keeps its 0.
      while (start <= rest.size()) {
        size_t comma = rest.find(',', start);
        if (comma == std::string_view::npos) comma = rest.size();
        const std::string_view piece = rest.substr(start, comma - start);
        int32_t* slot = contains(piece, " passed")    ? &passed
                        : contains(piece, " failed")  ? &failed
                        : contains(piece, " skipped") ? &skipped
                        : contains(piece, " total")   ? &total
                                                      : nullptr;
        if (slot) {
          if (auto v = first_decimal_word(piece)) *slot = *v;
        }
        start = comma + 1;
      }
    } else if (line.starts_with("Time:")) {
      time = second_word(line);
    } else if (line.starts_with("Snapshots:") || line.starts_with("Ran all")) {
    } else if (utils::trim(line).empty()) {
      continue;
    } else {
      break;
    }
    // Moves only after a recognised line. The blank-line branch skips this, so blanks after the
    // last total stay in the output.
    taken = k + 1;
  }
  // Without Jest's "Tests:" line the counts are unknown: the suite lines stay as written.
  if ((passed_files == 0 && failed_files == 0) || !read_tests_line) return declined(i);
  std::string summary = "[JEST] Tests: " + std::to_string(passed) + " passed, " + std::to_string(failed) + " failed, " +
                        std::to_string(skipped) + " skipped (" + std::to_string(total) + " total";
  if (!time.empty()) summary.append(", ").append(time);
  summary += ")\n";
  if (!failed_names.empty()) summary += "[JEST] Failed suites: " + join(failed_names, ", ") + " (see details below)\n";
  for (std::string_view line : details) summary.append(line).append("\n");
  return accepted(std::move(summary), taken);
}

StageResult compress_vitest_output(Lines lines) {
  // Same two passes as the Jest stage, with "Test Files" as the border. Passed and failed marks
  // only show that tests were listed; the printed counts come from the "Tests" line, except for
  // skipped tests, which are counted by their marks.
  uint64_t passed_marks = 0, failed_marks = 0;
  int32_t passed = 0, failed = 0, total = 0;
  uint32_t skipped_marks = 0;
  std::vector<std::string> failed_names;
  std::vector<std::string_view> details;
  std::string_view duration;
  bool in_failure = false;
  bool read_tests_line = false;
  size_t i = 0;
  for (; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::string_view s = utils::trim_start(line);
    if (s.starts_with(kCheck)) {
      ++passed_marks;
    } else if (s.starts_with(kCross)) {
      ++failed_marks;
      // Cuts the name at the first " (", so "adds numbers (3 ms)" is listed as "adds numbers".
      // Without one, find gives npos and substr keeps the whole name.
      std::string_view name = utils::trim_end(s.substr(kCross.size()));
      name = name.substr(0, name.find(" ("));
      if (!name.empty()) failed_names.emplace_back(name);
    } else if (s.starts_with(kDown)) {
      if (skipped_marks < std::numeric_limits<uint32_t>::max()) ++skipped_marks;
    } else if (s.size() >= 6 && s.starts_with("FAIL  ")) {
      details.push_back(line);
      in_failure = true;
    } else if (s.starts_with("Test Files")) {
      ++i;
      break;
    } else if (in_failure) {
      details.push_back(line);
    } else if (!utils::trim(s).empty()) {
      break;
    }
  }
  size_t taken = i;
  for (size_t k = i; k < lines.size() && k < i + 10; ++k) {
    const std::string_view s = utils::trim_start(lines[k]);
    if (s.empty()) continue;
    // The labels looked for below are all longer than four bytes, so a shorter line that is not
    // blank ends the totals.
    if (s.size() <= 4) break;
    if (s.starts_with("Test Files")) {
    } else if (s.starts_with("Tests")) {
      read_tests_line = true;
      const std::string_view rest = s.substr(5);
      // In "Tests  5 passed | 1 failed (6)" the last parenthesis holds the total, 6. Without
      // parentheses, the first word after the label is read instead, and a word that is no number
      // gives 0.
      const size_t open = rest.rfind('(');
      std::string_view inner = open == std::string_view::npos ? rest : rest.substr(open + 1);
      inner = utils::trim(inner.substr(0, inner.find(')')));
      const std::string_view word = first_word(inner);
      if (!word.empty()) {
        const auto v = read_u64(word);
        total = v ? as_i32(*v) : 0;
      }
      size_t start = 0;
      // Pieces are split at '|': the first gives passed=5, the second failed=1. The "(6)" in the
      // last piece is no decimal word, so it cannot be mistaken for a count.
      while (start <= rest.size()) {
        size_t bar = rest.find('|', start);
        if (bar == std::string_view::npos) bar = rest.size();
        const std::string_view piece = rest.substr(start, bar - start);
        if (contains(piece, " passed")) {
          passed = first_decimal_word(piece).value_or(0);
        } else if (contains(piece, " failed")) {
          failed = first_decimal_word(piece).value_or(0);
        }
        start = bar + 1;
      }
    } else if (s.starts_with("Duration")) {
      duration = second_word(s);
    } else {
      // The "FAIL ... Tests failed" footer belongs to the run and is taken along with it, but
      // nothing after it is. The walk drops the same footer when it meets it outside a block.
      if (s.starts_with("FAIL") && contains(s, "Tests failed")) taken = k + 1;
      break;
    }
    taken = k + 1;
  }
  // Marks alone are no test run (a bundler prints "✓ built in 1.2s" too): a closing "Tests" line must be read.
  if ((passed_marks == 0 && failed_marks == 0) || !read_tests_line) return declined(i);
  std::string summary = "[VITEST] Tests: " + std::to_string(passed) + " passed, " + std::to_string(failed) + " failed";
  if (skipped_marks > 0) summary += ", " + std::to_string(skipped_marks) + " skipped";
  // The duration is written inside the parentheses of the total, so without a known total neither
  // appears.
  if (total >= 1) {
    summary += " (" + std::to_string(total) + " total";
    if (!duration.empty()) summary.append(", ").append(duration);
    summary += ")";
  }
  summary += '\n';
  if (!failed_names.empty()) summary += "[VITEST] Failed: " + join(failed_names, ", ") + " (see details below)\n";
  for (std::string_view line : details) summary.append(line).append("\n");
  return accepted(std::move(summary), taken);
}

}  // namespace ql::plugins::nodejs_plugin
