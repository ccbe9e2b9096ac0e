// The CI-log summariser, the skin operations and the plugin.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

#include "core/utils/line_rewrite.hpp"
#include "core/utils/block_scan.hpp"
#include "core/utils/summary_note.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/tool_signs.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/ci_log_plugin/types.hpp"

namespace ql::plugins::ci_log_plugin {

namespace utils = core::utils;
using itc::contains_any;

namespace {

bool contains(std::string_view low, std::string_view word) { return low.find(word) != std::string_view::npos; }

// ---- Status ----------------------------------------------------------------------------------------

enum class Status : uint8_t { Unknown, Failed, Success, Unstable, Canceled };

std::string_view status_text(Status s) {
  switch (s) {
    case Status::Failed: return "failed";
    case Status::Success: return "success";
    case Status::Unstable: return "unstable";
    case Status::Canceled: return "canceled";
    case Status::Unknown: break;
  }
  return "unknown";
}

// Whether a "exit code N" / "exit status N" in the lower-cased line has a non-zero N.
bool has_nonzero_exit(std::string_view low) {
  for (std::string_view phrase : {"exit code", "exit status"}) {
    size_t at = 0;
    while ((at = low.find(phrase, at)) != std::string_view::npos) {
      size_t i = at + phrase.size();
      while (i < low.size() && (low[i] == ' ' || low[i] == ':' || low[i] == '=')) ++i;
      size_t end = i;
      while (end < low.size() && low[end] >= '0' && low[end] <= '9') ++end;
      if (end > i && low.find_first_not_of('0', i) < end) return true;
      at = end > at + 1 ? end : at + 1;
    }
  }
  return false;
}

// The verdict that ends a job; it replaces whatever was read before.
std::optional<Status> final_verdict(std::string_view low) {
  if (contains(low, "finished: success")) return Status::Success;
  if (contains(low, "finished: failure")) return Status::Failed;
  if (contains(low, "finished: unstable")) return Status::Unstable;
  if (contains(low, "buildstatus status='success'")) return Status::Success;
  if (contains(low, "buildstatus status='failure'")) return Status::Failed;
  if (contains(low, "travis job failed")) return Status::Failed;
  if (contains(low, "job succeeded")) return Status::Success;  // "travis job succeeded" included
  return std::nullopt;
}

bool is_failure_verdict(std::string_view t, std::string_view low) {
  return contains_any(low, {"process completed with exit code 1", "error: job failed", "finished: failure", "failed",
                            "exited with code 1", "exit status 1", "travis job failed",
                            "buildstatus status='failure'", "status='failure'", "##[error]"}) ||
         t.starts_with("::error") || has_nonzero_exit(low);
}

std::optional<Status> plain_verdict(std::string_view low) {
  if (contains_any(low, {"process completed with exit code 0", "finished: success", "job succeeded", "success",
                         "travis job succeeded", "buildstatus status='success'", "status='success'"})) {
    return Status::Success;
  }
  if (contains_any(low, {"finished: unstable", "unstable"})) return Status::Unstable;
  if (contains_any(low, {"canceled", "cancelled"})) return Status::Canceled;
  return std::nullopt;
}

bool has_zero_count(std::string_view low) {
  return contains_any(low, {"failures: 0", "failure: 0", "errors: 0", "failed: 0", "0 failed", "0 failures", "0 errors"});
}

bool is_error_word_line(std::string_view low) {
  return contains_any(low, {"::error", "##[error]", "error:", "failed", "failure", "exception", "exited with code",
                            "exit code 1", "finished: failure", "buildproblem", "status='error'",
                            "status='failure'", "errored", "the command"});
}

// `s` without the occurrences of `what` found left to right (one pass: removing one never joins a new one).
void erase_all(std::string& s, std::string_view what) {
  size_t at = s.find(what);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  size_t from = 0;
  for (; at != std::string::npos; at = s.find(what, from)) {
    out.append(s, from, at - from);
    from = at + what.size();
  }
  out.append(s, from, std::string::npos);
  s = std::move(out);
}

// The message quoted for an error line.
std::string error_message(std::string_view t) {
  std::string_view from = t;
  // A workflow command ("::error file=a.js,line=3::msg") is quoted from after its closing "::".
  if (t.starts_with("::")) {
    const size_t close = t.find("::", 2);
    if (close != std::string_view::npos) from = t.substr(close + 2);
  }
  std::string msg(from);
  for (std::string_view tag : {"::error::", "##[error]", "ERROR:", "Error:"}) erase_all(msg, tag);
  if (auto text = extract_service_value(msg, "text")) msg = std::string(*text);
  // Quoted whole: a cut message loses the very detail (symbol, file, expected value) a reader looks for.
  return itc::compact_spaces(msg);
}

// The count written right before an occurrence of `keyword` ("1 failed"), so that a verdict word before
// the counts ("FAILED. 3 passed; 1 failed") is not read as the keyword; otherwise the count nearest before
// its first occurrence.
std::optional<uint64_t> count_written_before(std::string_view text, std::string_view keyword) {
  for (size_t at = text.find(keyword); at != std::string_view::npos; at = text.find(keyword, at + 1)) {
    size_t end = at;
    while (end > 0 && text[end - 1] == ' ') --end;
    size_t start = end;
    while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(text.data() + start, text.data() + end, n);
    if (start < end && ec == std::errc() && p == text.data() + end) return n;
  }
  return parse_count_before_keyword(text, keyword);
}

// Stems of every phrase the line pass looks for (test results, cache, artifacts, retries, warnings,
// errors, verdicts and exit codes): a line holding none of them only counts as a step line.
const itc::AsciiWords& stems() {
  static const itc::AsciiWords kStems = {"exit",      "finish",  "status",       "job",         "fail",
                                         "error",     "success", "unstable",     "cancel",      "exception",
                                         "buildproblem", "the command", "cache",  "artifact",    "retry",
                                         "re-running", "warn",   "test result:"};
  return kStems;
}

// ---- Summariser state ------------------------------------------------------------------------------

struct Summary {
  StepRules rules;
  Status status = Status::Unknown;
  std::vector<CiStep> steps;
  std::map<std::string, size_t, std::less<>> step_index;
  size_t current = 0;
  bool in_step = false;
  uint64_t errors = 0, warnings = 0, artifacts = 0, caches = 0, retries = 0;
  std::optional<std::string> error_record;
  // Error lines the summary stands for (all of them, or only the frame's when the log was peeled and its
  // body is kept as written), and how many of those the one quoted record leaves out.
  bool quote_this_line = true;
  uint64_t unquoted_errors = 0;

  void record_error(std::string record) {
    if (!quote_this_line) return;
    if (!error_record) {
      error_record = std::move(record);
    } else {
      ++unquoted_errors;
    }
  }

  size_t push_step(std::string_view name) {
    auto it = step_index.find(name);
    if (it != step_index.end()) return it->second;
    steps.push_back(CiStep{std::string(name)});
    step_index.emplace(std::string(name), steps.size() - 1);
    return steps.size() - 1;
  }

  void set_status_from(std::string_view t, std::string_view low, CiStep& step) {
    if (has_zero_count(low)) return;
    if (auto verdict = final_verdict(low)) {
      status = *verdict;
      if (*verdict == Status::Failed) step.failed = true;
      return;
    }
    if (is_failure_verdict(t, low)) {
      status = Status::Failed;
      step.failed = true;
      return;
    }
    if (status == Status::Failed) return;  // a failure sticks
    if (auto verdict = plain_verdict(low)) status = *verdict;
  }

  // A "test result:" line with a passed count; false when the line is none.
  bool read_test_results(std::string_view low, CiStep& step) {
    const size_t at = low.find("test result:");
    if (at == std::string_view::npos) return false;
    const std::string_view rest = low.substr(at + 12);
    const auto passed = parse_count_before_keyword(rest, "passed");
    if (!passed) return false;
    const uint64_t failed = count_written_before(rest, "failed").value_or(0);
    step.tests_passed = *passed;
    step.tests_failed = failed;
    if (failed > 0) {
      step.failed = true;
      status = Status::Failed;
      ++errors;
      record_error("s=" + step.name + " msg=test failed: passed=" + std::to_string(*passed) +
                   " failed=" + std::to_string(failed));
    }
    return true;
  }

  // One trimmed, non-blank line; `scratch` holds its lower-cased copy when one is needed.
  void read_line(std::string_view t, std::string& scratch) {
    if (auto name = parse_step_name(t, rules)) {
      current = push_step(*name);
      in_step = true;
      return;
    }
    if (is_step_end(t)) {
      in_step = false;
      return;
    }
    const size_t index = in_step ? current : push_step("job");
    CiStep& step = steps[index];
    ++step.lines;
    // Every phrase read below holds one of the stems; most lines hold none and are done here.
    if (!stems().found_in(t)) return;
    itc::ascii_lower_into(t, scratch);
    const std::string_view low = scratch;
    if (read_test_results(low, step)) return;
    if (contains_any(low, {"restore cache", "restoring cache", "saving cache", "save cache", "cache hit", "cache miss",
                           "setting up build cache", "store cache"})) {
      ++caches;
    }
    if (contains_any(low, {"uploading artifact", "download artifact", "downloading artifact", "store_artifacts",
                           "artifacts uploaded", "publish artifacts", "publishing artifacts"})) {
      ++artifacts;
    }
    if (contains_any(low, {"retrying", "re-running", "job retry", "retry attempt"})) ++retries;
    if (contains_any(low, {"::warning", "##[warning]", "warning:", "warn ", "status='warning'"})) {
      ++warnings;
      ++step.warnings;
    }
    if (!has_zero_count(low) && is_error_word_line(low)) {
      ++errors;
      ++step.errors;
      step.failed = true;
      record_error("s=" + step.name + " msg=" + error_message(t));
    }
    set_status_from(t, low, step);
  }
};

std::string step_line(const CiStep& s) {
  std::string out = "CI|STEP|n=" + s.name + " st=" + (s.failed ? "failed" : "ok") + " l=" + std::to_string(s.lines) +
                    " e=" + std::to_string(s.errors) + " w=" + std::to_string(s.warnings);
  if (s.tests_passed != 0 || s.tests_failed != 0) {
    out += " t=" + std::to_string(s.tests_passed) + " f=" + std::to_string(s.tests_failed);
  }
  return out;
}

// ---- Skin ------------------------------------------------------------------------------------------

constexpr std::string_view kPipelineMarker = "[Pipeline] ";
constexpr size_t kStampZWindow = 20;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes of the leading time stamp ("2024-05-01T10:00:00.1234567Z ") of a line, or 0.
size_t stamp_length(std::string_view line) {
  if (line.size() <= 4 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2]) || !is_digit(line[3]) ||
      line[4] != '-') {
    return 0;
  }
  const size_t z = line.find('Z');
  if (z == std::string_view::npos || z + 1 >= line.size() || line[z + 1] != ' ') return 0;
  const size_t from = z > kStampZWindow ? z - kStampZWindow : 0;
  if (line.substr(from, z - from).find('T') == std::string_view::npos) return 0;
  return z + 2;
}

// Whether what follows a line's stamp is a CI runner's own frame line: a logging command ("##[group]"), a
// workflow command ("::group::", "::error ..."), a Jenkins or GitLab frame line.
bool is_runner_frame(std::string_view rest) {
  if (rest.starts_with("##[") || rest.starts_with(kPipelineMarker) || rest.starts_with("section_start:") ||
      rest.starts_with("section_end:")) {
    return true;
  }
  return rest.size() > 2 && rest.starts_with("::") && rest[2] >= 'a' && rest[2] <= 'z';
}

// Whether a line's stamp (of `stamp` bytes) goes: only in front of the CI runner's own frame lines. On
// any other line, a tool's output line in a runner's log included, the stamp is the time the line was
// written and stays. Read line by line, so every road (each parallel chunk unwrapped on its own) agrees.
bool is_runner_stamp(std::string_view line, size_t stamp) { return stamp > 0 && is_runner_frame(line.substr(stamp)); }

// Bytes of the prefix unwrap removes from a line.
size_t skin_length(std::string_view line) {
  size_t stamp = stamp_length(line);
  if (!is_runner_stamp(line, stamp)) stamp = 0;
  return line.substr(stamp).starts_with(kPipelineMarker) ? stamp + kPipelineMarker.size() : stamp;
}

// The line as the frame reads it: a raw log's frame line without the runner's stamp, as unwrapping leaves it
// (a short log is peeled before it is unwrapped).
std::string_view without_skin(std::string_view line) {
  const size_t stamp = stamp_length(line);
  return is_runner_stamp(line, stamp) ? line.substr(stamp) : line;
}

// Calls fn(piece, start) for each piece of the text cut at line feeds (the "\n" not included, a "\r"
// kept); a final line feed gives a last empty piece, which needs no visit.
template <class Fn>
void for_each_piece(std::string_view text, Fn&& fn) {
  size_t start = 0;
  while (start < text.size()) {
    const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
    const size_t end = nl == nullptr ? text.size() : static_cast<size_t>(static_cast<const char*>(nl) - text.data());
    if (!fn(text.substr(start, end - start), start)) return;
    start = end + 1;
  }
}

// Whether the trimmed line (not the first) belongs to the CI frame rather than to a tool's output.
bool is_frame_line(std::string_view t, StepRules rules) {
  return parse_step_name(t, rules) || is_step_end(t) || is_ci_skin_marker(t);
}

// The summary of a whole log. `peeled`: the log's body (every line but the first outside the frame) is
// kept as written next to the summary, so only the frame's error lines are quoted or counted as left out;
// the counts and the verdict still cover the whole log, body included, so the two never disagree.
std::string summarize_log(std::string_view text, bool peeled) {
  Summary sum;
  const std::string_view provider = detect_provider(text);
  sum.rules.buildkite = provider == "buildkite";
  std::string low;
  bool first = true;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    const std::string_view t = utils::trim(without_skin(line.content));
    const bool frame = first || is_frame_line(t, sum.rules);
    first = false;
    if (t.empty()) return true;
    sum.quote_this_line = !peeled || frame;
    sum.read_line(t, low);
    return true;
  });
  if (sum.status == Status::Unknown) sum.status = sum.errors > 0 ? Status::Failed : Status::Success;

  std::vector<std::string> lines;
  itc::push_anchor(lines, text);
  lines.push_back("CI|SUMMARY|provider=" + std::string(provider) + " status=" + std::string(status_text(sum.status)) +
                  " steps=" + std::to_string(sum.steps.size()) + " errors=" + std::to_string(sum.errors) +
                  " warn=" + std::to_string(sum.warnings) + " art=" + std::to_string(sum.artifacts) +
                  " cache=" + std::to_string(sum.caches) + " retry=" + std::to_string(sum.retries));
  auto notable = [](const CiStep& s) { return s.failed || s.errors > 0 || s.warnings > 0; };
  const bool any_notable = std::any_of(sum.steps.begin(), sum.steps.end(), notable);
  size_t listed = 0, unlisted = 0;
  for (const CiStep& s : sum.steps) {
    if (any_notable && !notable(s)) continue;
    if (listed == kMaxListedSteps) {
      unlisted += any_notable ? 1 : 0;
      continue;
    }
    lines.push_back(step_line(s));
    ++listed;
  }
  // Failed or warned steps past the listed ones are counted, so the summary never drops one unsaid.
  if (unlisted > 0) lines.push_back(utils::more_not_shown(unlisted, "steps"));
  if (sum.error_record) lines.push_back("!CI|ERROR|" + *sum.error_record);
  if (sum.unquoted_errors > 0) lines.push_back(utils::more_not_shown(sum.unquoted_errors, "errors"));
  return itc::fallback_if_anchor_only(std::move(lines), text);
}

}  // namespace

std::string compact_ci_log(std::string_view text) { return summarize_log(text, false); }

namespace {

// Which lines of a text have a prefix unwrap removes, asked of line starts in increasing order. Only a
// line opening with the Jenkins marker's '[' or a stamp's digit can have one, and a stamp ends at a 'Z':
// the next 'Z' is searched once and kept until passed, so a line starting with a digit but holding no
// 'Z' (a log's own time stamp) is told without a search to its end.
class SkinnedLines {
 public:
  explicit SkinnedLines(std::string_view text) : text_(text) {}
  bool at(size_t start) {
    const char c = text_[start];
    if (c == '[') return text_.substr(start).starts_with(kPipelineMarker);
    if (!is_digit(c)) return false;
    if (!looked_ || (next_z_ != std::string_view::npos && next_z_ < start)) {
      next_z_ = text_.find('Z', start);
      looked_ = true;
    }
    if (next_z_ == std::string_view::npos ||
        std::memchr(text_.data() + start, '\n', next_z_ - start) != nullptr) {
      return false;
    }
    const size_t nl = text_.find('\n', next_z_);
    return skin_length(text_.substr(start, nl == std::string_view::npos ? nl : nl - start)) != 0;
  }

 private:
  std::string_view text_;
  size_t next_z_ = 0;
  bool looked_ = false;
};

}  // namespace

std::optional<std::string> unwrap_ci_text(std::string_view text) {
  // Whether any line has a prefix, asked of a long text in blocks on the pool (a block reads the lines
  // that start in it); then one scan for the first. A text without any is not copied.
  const bool any = core::utils::any_block(text.size(), [&](size_t begin, size_t end) {
    size_t start = begin;
    if (begin > 0) {
      const size_t nl = text.find('\n', begin - 1);
      if (nl == std::string_view::npos) return false;
      start = nl + 1;
    }
    SkinnedLines skinned(text);
    return utils::first_line_start_where(text, start, end, [&](size_t at) { return skinned.at(at); }) !=
           std::string_view::npos;
  });
  if (!any) return std::nullopt;
  SkinnedLines skinned(text);
  const size_t first = utils::first_line_start_where(text, 0, text.size(), [&](size_t at) { return skinned.at(at); });
  if (first == std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, first));
  for_each_piece(text.substr(first), [&](std::string_view piece, size_t start) {
    if (start > 0) out += '\n';
    out.append(piece.substr(skin_length(piece)));
    return true;
  });
  if (text.ends_with('\n')) out += '\n';
  return out;
}

std::optional<std::pair<std::string, std::string>> peel_ci_document(std::string_view text) {
  const StepRules rules{detect_provider(text) == "buildkite"};
  std::string body;
  bool first = true, any_body = false;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    const std::string_view t = utils::trim(without_skin(line.content));
    if (first || is_frame_line(t, rules)) {
      // Summarised in the head.
    } else {
      if (any_body) body += '\n';
      body.append(line.content);
      any_body = true;
    }
    first = false;
    return true;
  });
  if (!any_body) return std::nullopt;
  // The text's final line feed stays with the body, which the restore gives back after the head.
  if (text.ends_with('\n')) body += '\n';
  return std::make_pair(summarize_log(text, true), std::move(body));
}

// ---- Plugin ----------------------------------------------------------------------------------------

namespace {

const itc::AsciiWords& detection_words() {
  static const itc::AsciiWords kWords = {
      "::group::",        "::endgroup::",        "::error",          "running with gitlab-runner",
      "section_start:",   "section_end:",        "[pipeline]",       "##[section]",
      "##[error]",        "circleci",            "buildkite-agent",  "##teamcity[",
      "travis_fold:",     "travis_time:",        "travis job",       "[ci]",
      "[rudi-zi]",        "### step:",           ">>> [",            "process completed with exit code",
      "finished: failure", "finished: unstable", "error: job failed", "exited with code"};
  return kWords;
}

// Claims on a CI runner's own lines, each opening a line (after a raw log's ISO stamp and colour codes):
// workflow commands, section and fold markers, step headers, the runner's banner and its end-of-job line.
// The summary keeps steps, their state and the first errors; the rest of the log is lost.
const utils::ToolSigns& detection_signs() {
  static const utils::ToolSigns kSigns = {
      R"((?:\d{4}-\d\d-\d\dT[0-9:.]+Z )?(?:\x1b\[[0-9;]*[A-Za-z])*(?:)"
      R"(::(?:group|endgroup|error|warning|notice)\b[^\n]*::|##\[(?:section|error|group|endgroup|warning)\]|)"
      R"(section_(?:start|end):\d+:|(?i:\[pipeline\])|##teamcity\[|travis_(?:fold|time):|)"
      R"((?i:running with gitlab-runner|### step:|\[ci\] step:|\[rudi-zi\])|>>> \[[\w.-]+\] \S|)"
      R"(Process completed with exit code \d|Finished: (?:FAILURE|UNSTABLE|SUCCESS|ABORTED)\b|)"
      R"(ERROR: Job failed\b|(?i:circleci received exit code)|Exited with code exit status \d|~~~ |\^\^\^ \+\+\+))"};
  return kSigns;
}

// What each sign holds within its line (after its time stamp and escape sequences): a workflow command's
// "::", a "##" mark, the runners' own words and marks.
const itc::AsciiWords& sign_words() {
  static const itc::AsciiWords kWords = {"::",
                                         "##",
                                         "section_",
                                         "[pipeline]",
                                         "travis_",
                                         "running with gitlab-runner",
                                         "[ci]",
                                         "[rudi-zi]",
                                         ">>> [",
                                         "process completed with exit code",
                                         "finished: ",
                                         "error: job failed",
                                         "circleci received exit code",
                                         "exited with code exit status",
                                         "~~~ ",
                                         "^^^ +++"};
  return kWords;
}

}  // namespace

CiLogPlugin::CiLogPlugin()
    : ToolSummaryPlugin({.name = kName,
                         .priority = kPriority,
                         .confidence = kConfidence,
                         .signal_from_raw_input = true,
                         .runs_commands = true,
                         .sign_words = &sign_words()},
                        detection_words(), detection_signs()) {}

std::optional<std::pair<std::string, std::string>> CiLogPlugin::peel_document(std::string_view text) const {
  // The head summarises a runner's frame: a text the classifier took for a CI log without any line of a
  // runner's own (fc-cache's report, say) is not peeled, so no summary speaks for a job it never held.
  if (!detection_signs().found_in(text)) return std::nullopt;
  auto peeled = peel_ci_document(text);
  if (peeled) peeled->first = redacted(std::move(peeled->first));
  return peeled;
}

std::string CiLogPlugin::compact(std::string_view clean, itc::DictionaryEngine&) const { return compact_ci_log(clean); }

}  // namespace ql::plugins::ci_log_plugin
