// The folding pass of the Rust/Go plugin and the error-code statistics.
#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/infra_tools_common/span.hpp"
#include "plugins/rust_go_plugin/types.hpp"

namespace ql::plugins::rust_go_plugin {

namespace utils = core::utils;

const utils::Regex& test_result_re() {
  static const utils::Regex re(R"((\d+)\s+passed;\s+(\d+)\s+failed;\s+(\d+)\s+ignored)");
  return re;
}
const utils::Regex& dot_progress_re() {
  static const utils::Regex re(R"(^[.iIsSuUeEfF]{1,}(?:\s+\d+/\d+)?$)");
  return re;
}
const utils::Regex& warn_render_noise_re() {
  static const utils::Regex re(R"(^\s*(\d+\s+)?\|[\s^]*$)");
  return re;
}
const utils::Regex& error_pattern_re() {
  static const utils::Regex re(R"(error\[(?P<code>E\d+)\])");
  return re;
}

namespace {

// Decimal digits, optionally after one "+", that fit in 64 bits.
std::optional<uint64_t> parse_count(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

bool is_render_noise_line(std::string_view line) {
  // Blanks, a line number and blanks after it (or none), '|', then only blanks and '^' to the end. Of
  // ASCII bytes \s reads blank, tab, line feed, vertical tab, form feed and carriage return. The pattern's
  // \s and \d read characters past ASCII too: a line is left to it once the reading meets a byte past
  // ASCII. An ASCII byte the reading turns away before that is one the pattern cannot read there either
  // (each part of it is followed by a class the part's own characters are not in), so it answers alone.
  const auto past_ascii = [&](size_t at) { return at < line.size() && static_cast<unsigned char>(line[at]) >= 0x80; };
  size_t i = 0;
  while (i < line.size() && utils::is_ascii_space(line[i])) ++i;
  const size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i > digits) {
    const size_t blanks = i;
    while (i < line.size() && utils::is_ascii_space(line[i])) ++i;
    if (past_ascii(i)) return warn_render_noise_re().is_match(line);
    if (i == blanks) return false;
  }
  if (past_ascii(i)) return warn_render_noise_re().is_match(line);
  if (i == line.size() || line[i] != '|') return false;
  for (++i; i < line.size(); ++i) {
    const char c = line[i];
    if (utils::is_ascii_space(c) || c == '^') continue;
    return past_ascii(i) && warn_render_noise_re().is_match(line);
  }
  return true;
}

bool is_progress_byte(char c) {
  static constexpr std::array<bool, 256> kProgress = [] {
    std::array<bool, 256> t{};
    for (char p : std::string_view(".iIsSuUeEfF")) t[static_cast<unsigned char>(p)] = true;
    return t;
  }();
  return kProgress[static_cast<unsigned char>(c)];
}

bool is_progress_line(std::string_view trimmed) {
  if (trimmed.empty()) return false;
  // Every progress line starts with one of the progress characters: skip the pattern otherwise.
  if (!is_progress_byte(trimmed[0])) return false;
  // After the run, white space opens the count, or the line ends: a prose line ("src/...", "Some words",
  // "user@host") is turned away by the byte after its run.
  size_t run = 1;
  while (run < trimmed.size() && is_progress_byte(trimmed[run])) ++run;
  if (run < trimmed.size()) {
    const auto next = static_cast<unsigned char>(trimmed[run]);
    if (next < 0x80 && next != ' ' && (next < '\t' || next > '\r')) return false;
  }
  return dot_progress_re().is_match(trimmed);
}

namespace {

void append_line(std::string& out, std::string_view content) {
  out.append(content);
  out.push_back('\n');
}

}  // namespace

bool is_cargo_test_head(std::string_view line) {
  if (!utils::begins_with(line, "running ")) return false;
  const std::vector<std::string_view> words = utils::split_white_space(line.substr(8));
  if (words.size() < 2) return false;
  if (!parse_count(words[0])) return false;
  return words[1] == "test" || words[1] == "tests";
}

std::optional<TestCounts> parse_test_result(std::string_view line) {
  if (line.find("passed;") == std::string_view::npos) return std::nullopt;
  auto caps = test_result_re().captures(line);
  if (!caps) return std::nullopt;
  auto p = parse_count((*caps)[1]);
  auto f = parse_count((*caps)[2]);
  auto ig = parse_count((*caps)[3]);
  if (!p || !f || !ig) return std::nullopt;
  return TestCounts{*p, *f, *ig};
}

bool is_cargo_compiling_line(std::string_view trimmed) {
  if (!utils::begins_with(trimmed, "Compiling ")) return false;
  const std::string_view rest = trimmed.substr(10);
  size_t name = 0;
  while (name < rest.size() && (utils::is_ascii_alnum(rest[name]) || rest[name] == '_' || rest[name] == '-')) {
    ++name;
  }
  return name > 0 && utils::begins_with(rest.substr(name), " v") && rest.size() > name + 2 &&
         utils::is_ascii_digit(rest[name + 2]);
}

Block fold_cargo_compiling(const std::vector<TextLine>& lines, size_t i) {
  infra_tools_common::TimingSpan span("fold_cargo_compiling");
  uint32_t count = 0;
  size_t j = i;
  std::optional<std::string_view> finished;
  for (; j < lines.size(); ++j) {
    // A compiling line reads the same without its trailing white space (its version's digit stands
    // before it): only the line after the run is trimmed at the end.
    const std::string_view left = utils::trim_start(lines[j].content);
    if (is_cargo_compiling_line(left)) {
      ++count;
      continue;
    }
    if (const std::string_view t = utils::trim_end(left); count > 0 && utils::begins_with(t, "Finished ")) finished = t;
    break;
  }
  if (count == 0) return {};
  Block block;
  // Written in place: a run is mostly one line long, and each temporary of a sum would be an allocation.
  block.text.reserve(64 + (finished ? finished->size() : 0));
  block.text += "[CARGO] Compiling ";
  block.text += std::to_string(count);
  block.text += " crates (details suppressed)\n";
  block.consumed = count;
  if (finished) {
    block.text += "[CARGO] ";
    append_line(block.text, *finished);
    ++block.consumed;
  }
  return block;
}

Block compress_cargo_warning(const std::vector<TextLine>& lines, size_t i) {
  infra_tools_common::TimingSpan span("compress_cargo_warning");
  if (i >= lines.size() || !utils::begins_with(utils::trim_start(lines[i].content), "warning:")) return {};
  Block block;
  // Room for a usual warning block at once: the lines below are appended one by one.
  block.text.reserve(256);
  append_line(block.text, utils::trim_end(lines[i].content));
  block.consumed = 1;
  std::vector<std::string_view> notes;
  for (size_t j = i + 1; j < lines.size(); ++j) {
    const std::string_view te = utils::trim_end(lines[j].content);
    const std::string_view ts = utils::trim_start(te);
    if (ts.empty()) break;  // a blank line ends the block
    ++block.consumed;
    if (ts.find('|') != std::string_view::npos && is_render_noise_line(te)) continue;
    if (utils::begins_with(ts, "= note") || utils::begins_with(ts, "= help")) {
      std::string_view note = ts;
      while (note.starts_with('=')) note.remove_prefix(1);
      notes.push_back(utils::trim_start(note));
      continue;
    }
    append_line(block.text, te);
  }
  for (std::string_view note : notes) {
    block.text += "  = ";
    append_line(block.text, note);
  }
  return block;
}

Block compress_cargo_test(const std::vector<TextLine>& lines, size_t i) {
  infra_tools_common::TimingSpan span("compress_cargo_test");
  std::optional<uint64_t> total;
  size_t j = i;
  if (i < lines.size()) {
    std::string_view rest = lines[i].content;
    if (utils::begins_with(rest, "running ")) {
      rest.remove_prefix(8);
      if (rest.ends_with(" tests")) {
        rest.remove_suffix(6);
      } else if (rest.ends_with(" test")) {
        rest.remove_suffix(5);
      } else {
        rest = {};
      }
      total = parse_count(utils::trim(rest));
    }
    if (total) j = i + 1;
  }
  if (!total) return {};  // the head line would end the scan at once

  // The run's own result line, when it comes before the next run: up to it every line belongs to the run,
  // and whatever the tests printed (a panic message under --nocapture) stays, in order, under the summary.
  size_t result_at = lines.size();
  for (size_t k = j; k < lines.size(); ++k) {
    if (utils::begins_with(lines[k].content, "test result:")) {
      result_at = k;
      break;
    }
    if (is_cargo_test_head(lines[k].content)) break;
  }
  const bool bounded = result_at < lines.size();

  std::vector<std::string_view> failed_names;
  std::vector<std::string_view> details;  // panics and test output, as written
  uint64_t ok_lines = 0, ignored_lines = 0, ok_marks = 0, failed_marks = 0, ignored_marks = 0;
  std::optional<TestCounts> result;
  size_t consumed = 1;
  auto names_a_failed_test = [&](std::string_view t) {
    return std::find(failed_names.begin(), failed_names.end(), t) != failed_names.end();
  };
  for (; j < lines.size(); ++j) {
    const std::string_view line = lines[j].content;
    const std::string_view t = utils::trim(line);
    if (is_progress_line(t)) {
      for (char c : t.substr(0, t.find_first_of(" \t"))) {
        if (c == '.') {
          ++ok_marks;
        } else if (c == 'F' || c == 'f' || c == 'E' || c == 'e') {
          ++failed_marks;
        } else {
          ++ignored_marks;
        }
      }
    } else if (utils::begins_with(line, "test result:")) {
      ++consumed;
      result = parse_test_result(line);
      break;
    } else if (utils::begins_with(line, "test ")) {
      if (line.find(" ... FAILED") != std::string_view::npos) {
        std::string_view name = line.substr(5);
        const size_t sep = name.find(" ... ");
        if (sep != std::string_view::npos) name = name.substr(0, sep);
        failed_names.push_back(name);
      } else if (line.ends_with(" ... ignored") || line.find(" ... ignored,") != std::string_view::npos) {
        ++ignored_lines;
      } else if (line.ends_with(" ... ok")) {
        ++ok_lines;
      }
    } else if (utils::begins_with(line, "failures:") || t.empty() ||
               (utils::begins_with(line, "    ") && names_a_failed_test(t))) {
      // Headings, blank lines and the list of failed names repeat what the summary says.
    } else if (bounded || utils::begins_with(line, "thread") || utils::begins_with(line, "    ")) {
      details.push_back(line);
    } else {
      break;
    }
    ++consumed;
  }

  TestCounts counts;
  if (result) {
    counts = *result;
  } else {
    // Without a result line the counts come from the test lines and progress marks read; when they do not
    // account for every test of the head, the run is left as written.
    counts.passed = ok_lines + ok_marks;
    counts.failed = std::max<uint64_t>(failed_names.size(), failed_marks);
    counts.ignored = ignored_lines + ignored_marks;
    if (counts.passed + counts.failed + counts.ignored != *total) return {};
  }
  Block block;
  block.consumed = consumed;
  block.text = "[TEST] Running " + std::to_string(*total) + " tests\n";
  block.text += "[TEST] " + std::to_string(counts.passed) + " passed, " + std::to_string(counts.failed) + " failed, " +
                std::to_string(counts.ignored) + " ignored";
  if (!failed_names.empty()) block.text += " (details below)";
  block.text.push_back('\n');
  for (std::string_view name : failed_names) {
    block.text += "test ";
    block.text.append(name);
    block.text += " ... FAILED\n";
  }
  for (std::string_view line : details) append_line(block.text, line);
  return block;
}

namespace {

// The top-level test of a go test name ("TestB" of "TestB/sub").
std::string_view top_level_test(std::string_view name) { return name.substr(0, name.find('/')); }

// The test name after a go test status prefix, up to the first blank.
std::string_view go_test_name(std::string_view rest) { return rest.substr(0, rest.find(' ')); }

// The top-level test named by an event line ("=== RUN   TestB/sub", "=== CONT  TestA") without its
// indentation; empty when the line names none.
std::string_view go_event_test(std::string_view trimmed) {
  const std::string_view rest = trimmed.substr(4);
  const size_t blank = rest.find(' ');
  if (blank == std::string_view::npos) return {};
  return top_level_test(go_test_name(utils::trim_start(rest.substr(blank))));
}

}  // namespace

Block compress_go_test(const std::vector<TextLine>& lines, size_t i) {
  infra_tools_common::TimingSpan span("compress_go_test");
  uint32_t passed = 0;
  uint32_t failed = 0;
  std::vector<std::string_view> failed_names;
  // What each top-level test printed (failure messages, failed subtests), as written; written back under
  // the tests that failed.
  std::unordered_map<std::string_view, std::vector<std::string_view>> output;
  std::string_view current;
  std::string_view duration;
  size_t consumed = 0;
  for (size_t j = i; j < lines.size(); ++j) {
    const std::string_view line = lines[j].content;
    if (utils::begins_with(line, "=== RUN   ")) {
      current = go_event_test(line);
      ++consumed;
    } else if (utils::begins_with(line, "--- PASS: ")) {
      ++passed;
      ++consumed;
    } else if (utils::begins_with(line, "--- FAIL: ")) {
      ++failed;
      failed_names.push_back(go_test_name(line.substr(10)));
      ++consumed;
    } else if (utils::begins_with(line, "PASS") || utils::begins_with(line, "FAIL")) {
      ++consumed;
      break;
    } else if (utils::begins_with(line, "ok  \t")) {
      const std::vector<std::string_view> words = utils::split_white_space(line);
      if (!words.empty()) duration = words.back();
      ++consumed;
      break;
    } else if (utils::trim(line).empty()) {
      ++consumed;
    } else if (utils::begins_with(line, "    ")) {
      const std::string_view t = utils::trim_start(line);
      if (utils::begins_with(t, "--- FAIL: ")) {
        output[top_level_test(go_test_name(t.substr(10)))].push_back(line);
      } else if (utils::begins_with(t, "=== ")) {
        current = go_event_test(t);
      } else if (!utils::begins_with(t, "--- PASS: ") && !utils::begins_with(t, "--- SKIP: ")) {
        output[current].push_back(line);
      }
      ++consumed;
    } else if (utils::begins_with(line, "=== ")) {
      // "=== PAUSE", "=== CONT" and "=== NAME": the named test's output follows.
      current = go_event_test(line);
      ++consumed;
    } else {
      break;
    }
  }
  if (consumed == 0) return {};
  Block block;
  block.consumed = consumed;
  block.text = "[GO TEST] " + std::to_string(passed) + " passed, " + std::to_string(failed) + " failed";
  if (!duration.empty()) {
    block.text += " (";
    block.text.append(duration);
    block.text += ")";
  }
  block.text.push_back('\n');
  for (std::string_view name : failed_names) {
    block.text += "=== RUN   ";
    block.text.append(name);
    block.text.push_back('\n');
    if (auto printed = output.find(name); printed != output.end()) {
      for (std::string_view line : printed->second) append_line(block.text, line);
    }
    block.text += "--- FAIL: ";
    block.text.append(name);
    block.text.push_back('\n');
  }
  return block;
}

std::string apply_advanced_compression(std::string_view text) {
  infra_tools_common::TimingSpan span("apply_advanced_compression");
  std::vector<TextLine> lines;
  // Room for lines of some 40 bytes: most slices fill it without regrowth.
  lines.reserve(text.size() / 40 + 4);
  utils::for_each_line(text, [&](const TextLine& line) {
    lines.push_back(line);
    return true;
  });
  std::string out;
  out.reserve(text.size());
  bool last_was_block = false;
  size_t i = 0;
  while (i < lines.size()) {
    const std::string_view raw = lines[i].content;
    const std::string_view left = utils::trim_start(raw);
    Block block;
    // The end's trim keeps the line's start: a line that does not open with the word is spared it.
    if (utils::begins_with(left, "Compiling ") && is_cargo_compiling_line(utils::trim_end(left))) {
      block = fold_cargo_compiling(lines, i);
    }
    if (block.consumed == 0 && utils::begins_with(left, "warning:")) block = compress_cargo_warning(lines, i);
    if (block.consumed == 0 && is_cargo_test_head(raw)) block = compress_cargo_test(lines, i);
    if (block.consumed == 0 && utils::begins_with(raw, "=== RUN   ")) block = compress_go_test(lines, i);
    if (block.consumed > 0) {
      out += block.text;
      i += block.consumed;
      last_was_block = true;
      continue;
    }
    out.append(raw);
    out.append(lines[i].end);
    last_was_block = false;
    ++i;
  }
  // A block always ends with "\n"; a text without a final line feed keeps none.
  if (last_was_block && !text.ends_with('\n') && out.ends_with('\n')) out.pop_back();
  return out;
}

namespace {

// Whether "error[E" stands in `text`. Its rare "[E" is searched for: a search for the whole word
// stops at every 'e' of the text.
bool holds_error_code(std::string_view text) {
  for (size_t at = text.find("[E"); at != std::string_view::npos; at = text.find("[E", at + 2)) {
    if (at >= 5 && text.substr(at - 5, 5) == "error") return true;
  }
  return false;
}

}  // namespace

std::string extract_error_code_stats(std::string_view text) {
  infra_tools_common::TimingSpan span("extract_error_code_stats");
  if (!holds_error_code(text)) return {};
  std::map<std::string_view, uint64_t> counts;  // ordered: codes of equal count come out by code
  utils::for_each_line(text, [&](const TextLine& line) {
    if (!holds_error_code(line.content)) return true;
    if (auto caps = error_pattern_re().captures(line.content)) ++counts[(*caps)[1]];
    return true;
  });
  std::vector<std::pair<std::string_view, uint64_t>> kept;
  for (const auto& [code, count] : counts) {
    if (count >= 2) kept.emplace_back(code, count);
  }
  if (kept.empty()) return {};
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> items;
  for (const auto& [code, count] : kept) {
    items.push_back("error[" + std::string(code) + "] occurred " + std::to_string(count) + " times");
  }
  utils::for_each_line(text, [&](const TextLine& line) {
    const std::string_view t = utils::trim(line.content);
    if (utils::begins_with(t, "error:") || utils::begins_with(t, "For more information")) items.emplace_back(t);
    return true;
  });
  std::string out = "[ERROR_STATS] ";
  for (size_t k = 0; k < items.size(); ++k) {
    if (k > 0) out += "; ";
    out += items[k];
  }
  out.push_back('\n');
  return out;
}

}  // namespace ql::plugins::rust_go_plugin
