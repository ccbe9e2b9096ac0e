#include "core/text_slicer/regions.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QL_LINE_MARKS_WIDE 1
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/path_optimizer/token_boundary.hpp"
#include "core/plugin_config_loader/command_words.hpp"
#include "core/utils/cpu_features.hpp"
#include "core/utils/page_allocator.hpp"
#include "core/utils/pool_for.hpp"
#include "core/utils/short_bytes.hpp"
#include "core/utils/text_utils.hpp"

namespace ql::core::text_slicer {

namespace {

namespace utils = core::utils;

// Whether `s` opens (ends) with the literal `lit`, compared a byte at a time from its first: most lines
// differ at once. Inlined, the literal's length is a constant; the library's starts_with(const char*) is
// called out of line, measures the literal and calls memcmp, on every call.
template <size_t N>
[[gnu::always_inline]] inline bool opens_with(std::string_view s, const char (&lit)[N]) {
  if (s.size() < N - 1) return false;
  for (size_t k = 0; k + 1 < N; ++k)
    if (s[k] != lit[k]) return false;
  return true;
}
template <size_t N>
[[gnu::always_inline]] inline bool closes_with(std::string_view s, const char (&lit)[N]) {
  return s.size() >= N - 1 && opens_with(s.substr(s.size() - (N - 1)), lit);
}

// A line's number is its index among the lines plus one. Where it starts and ends in the text is read off
// its bytes there (see Lines): a text of short lines holds many, and each weighs its view alone.
struct Line {
  std::string_view text;  // without its line end
};

// Leaves a line's room as it was allocated when the list is resized: the lines of a long text are then
// written, and their pages first touched, on the pool (a line is plain bytes, its storage its object).
// A long text's list lies in pages mapped for it, which go back to the system when it is dropped: made
// and dropped on whichever thread finds the regions, it would otherwise leave a hole as large as the list
// in that thread's heap, which the call's later work on other threads does not fill.
template <typename T>
struct UnsetAllocator : utils::PageAllocator<T> {
  template <typename U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() = default;
  template <typename U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U*) noexcept {}
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
static_assert(std::is_trivially_copyable_v<Line> && std::is_trivially_destructible_v<Line>);
// The lines of one text, each a view into it. A line's end is found after its content: a line feed, a
// carriage return and a line feed, or a lone carriage return (past the last line feed), or none at the
// text's end.
class Lines : public std::vector<Line, UnsetAllocator<Line>> {
 public:
  explicit Lines(std::string_view whole) : whole_(whole) {}
  // The byte offset of line i in the text.
  size_t begin_of(size_t i) const { return static_cast<size_t>((*this)[i].text.data() - whole_.data()); }
  // The byte offset past line i's line end.
  size_t end_of(size_t i) const {
    const size_t at = begin_of(i) + (*this)[i].text.size();
    if (at == whole_.size()) return at;
    if (whole_[at] == '\r' && at + 1 < whole_.size() && whole_[at + 1] == '\n') return at + 2;
    return at + 1;
  }
  // The bytes of lines first to last, with their line ends.
  size_t bytes(size_t first, size_t last) const { return end_of(last) - begin_of(first); }

 private:
  std::string_view whole_;
};
using End = std::optional<size_t>;  // index of a region's last line

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The line past its leading blanks (spaces and tabs). Most lines open with another byte, told inline; an
// indented line's blanks are counted sixteen bytes at a time.
std::string_view trim_start_blanks(std::string_view s) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i blank = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')));
    if (const auto other = ~static_cast<unsigned>(_mm_movemask_epi8(blank)) & 0xffffu; other != 0) {
      return s.substr(i + static_cast<size_t>(__builtin_ctz(other)));
    }
  }
#endif
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}
[[gnu::always_inline]] inline std::string_view trim_start(std::string_view s) {
  if (s.empty() || (s.front() != ' ' && s.front() != '\t')) return s;
  return trim_start_blanks(s);
}

// A run of digits at `pos`: its value, `pos` moved past it.
std::optional<uint64_t> read_number(std::string_view s, size_t& pos) {
  const size_t start = pos;
  uint64_t n = 0;
  while (pos < s.size() && is_digit(s[pos]) && pos - start < 12) n = n * 10 + static_cast<uint64_t>(s[pos++] - '0');
  if (pos == start) return std::nullopt;
  return n;
}

// The line without a leading ISO time stamp column ("2024-05-01T10:00:00.1234567Z "), as CI runners write.
std::string_view without_stamp(std::string_view s) {
  if (s.size() > 21 && is_digit(s[0]) && s[4] == '-' && s[10] == 'T') {
    const size_t space = s.find(' ');
    if (space != std::string_view::npos && space < 40 && s[space - 1] == 'Z') return s.substr(space + 1);
  }
  return s;
}

// ---- unified diff ----

bool diff_header_line(std::string_view s) {
  static constexpr std::string_view kHeads[] = {
      "diff ",        "index ",       "new file mode", "deleted file mode", "old mode",      "new mode",
      "similarity index", "dissimilarity index", "rename from", "rename to", "copy from", "copy to",
      "Binary files", "Index: ",      "=====",         "GIT binary patch",  "+++ ",          "--- "};
  return std::any_of(std::begin(kHeads), std::end(kHeads), [&](std::string_view h) { return s.starts_with(h); });
}

bool opens_diff(const Lines& lines, size_t i) {
  const std::string_view s = lines[i].text;
  // Each opening below starts with "d", "-" or "I".
  if (s.empty() || (s.front() != 'd' && s.front() != '-' && s.front() != 'I')) return false;
  if (opens_with(s, "diff --git ")) return true;
  const bool next_plus = i + 1 < lines.size() && opens_with(lines[i + 1].text, "+++ ");
  if (opens_with(s, "--- ") && next_plus) return true;
  return opens_with(s, "Index: ") && i + 1 < lines.size() && opens_with(lines[i + 1].text, "=====");
}

// "@@ -a[,b] +c[,d] @@": the old and new line counts.
std::optional<std::pair<uint64_t, uint64_t>> hunk_counts(std::string_view s) {
  if (!opens_with(s, "@@ -")) return std::nullopt;
  size_t pos = 4;
  auto range = [&](char sign) -> std::optional<uint64_t> {
    if (pos >= s.size() || s[pos] != sign) return std::nullopt;
    ++pos;
    if (!read_number(s, pos)) return std::nullopt;
    uint64_t count = 1;
    if (pos < s.size() && s[pos] == ',') {
      ++pos;
      auto n = read_number(s, pos);
      if (!n) return std::nullopt;
      count = *n;
    }
    return count;
  };
  --pos;  // at the '-'
  auto old_count = range('-');
  if (!old_count || pos >= s.size() || s[pos] != ' ') return std::nullopt;
  ++pos;
  auto new_count = range('+');
  if (!new_count || s.substr(pos, 3) != " @@") return std::nullopt;
  return std::make_pair(*old_count, *new_count);
}

End scan_diff(const Lines& lines, size_t i, size_t& reached) {
  uint64_t old_left = 0, new_left = 0;
  size_t last = i;
  bool hunk_seen = false;
  for (size_t j = i; j < lines.size(); ++j) {
    reached = std::max(reached, j);
    const std::string_view s = lines[j].text;
    if (old_left > 0 || new_left > 0) {
      const char c = s.empty() ? ' ' : s.front();
      if (c == ' ' && old_left > 0 && new_left > 0) {
        --old_left, --new_left;
      } else if (c == '-' && old_left > 0) {
        --old_left;
      } else if (c == '+' && new_left > 0) {
        --new_left;
      } else if (c != '\\') {
        break;
      }
      last = j;
      continue;
    }
    if (auto counts = hunk_counts(s)) {
      std::tie(old_left, new_left) = *counts;
      hunk_seen = true;
      last = j;
      continue;
    }
    if (opens_with(s, "\\ ") || opens_with(s, "Binary files") || opens_with(s, "GIT binary patch")) {
      hunk_seen = true;
      last = j;
      continue;
    }
    if (opens_with(s, "--- ") && !(j + 1 < lines.size() && opens_with(lines[j + 1].text, "+++ "))) break;
    if (!diff_header_line(s)) break;
    last = j;
  }
  if (!hunk_seen) return std::nullopt;
  return last;
}

// ---- XML / HTML ----

bool opens_markup(std::string_view t) {
  static constexpr std::string_view kOpen[] = {"<?xml", "<!DOCTYPE", "<!doctype", "<html", "<testsuites",
                                               "<testsuite", "<project"};
  return std::any_of(std::begin(kOpen), std::end(kOpen), [&](std::string_view o) { return t.starts_with(o); });
}

// ASCII letters, digits, '_', ':', '-' and '.', by byte: most lines are read a name byte at a time.
constexpr std::array<bool, 256> kNameBytes = [] {
  std::array<bool, 256> t{};
  for (size_t c = 0; c < 256; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
  }
  return t;
}();

bool is_name_byte(char c) { return kNameBytes[static_cast<unsigned char>(c)]; }

End scan_markup(const Lines& lines, size_t i, size_t& reached, size_t limit, std::string& name) {
  // The root element: the first tag that is no declaration, comment or processing instruction.
  name.clear();
  size_t j = i;
  size_t from = 0;
  for (; j < lines.size() && j < i + 64 && name.empty(); ++j) {
    reached = std::max(reached, j);
    const std::string_view s = lines[j].text;
    for (size_t lt = s.find('<'); lt != std::string_view::npos; lt = s.find('<', lt + 1)) {
      if (lt + 1 < s.size() && ((s[lt + 1] | 0x20) >= 'a' && (s[lt + 1] | 0x20) <= 'z')) {
        size_t e = lt + 1;
        while (e < s.size() && is_name_byte(s[e])) ++e;
        name.assign(s.substr(lt + 1, e - lt - 1));
        from = lt;
        break;
      }
    }
    if (!name.empty()) break;
  }
  if (name.empty()) return std::nullopt;
  const std::string open = "<" + name;
  const std::string close = "</" + name;
  int64_t depth = 0;
  for (; j < lines.size() && lines.bytes(i, j) <= limit; ++j) {
    reached = std::max(reached, j);
    const std::string_view s = lines[j].text.substr(from);
    from = 0;
    for (size_t at = s.find('<'); at != std::string_view::npos; at = s.find('<', at + 1)) {
      const std::string_view rest = s.substr(at);
      const bool closing = rest.starts_with(close);
      if (!closing && !rest.starts_with(open)) continue;
      const size_t after = (closing ? close.size() : open.size());
      if (after < rest.size() && is_name_byte(rest[after])) continue;  // a longer name
      if (closing) {
        if (--depth == 0) return j;
        continue;
      }
      const size_t gt = rest.find('>');
      if (gt != std::string_view::npos && gt > 0 && rest[gt - 1] == '/') continue;  // self-closing
      ++depth;
    }
  }
  return std::nullopt;
}

// ---- JSON ----

bool opens_json(std::string_view t) {
  if (t == "{" || t == "[") return true;
  return opens_with(t, "{\"") || opens_with(t, "[{") || opens_with(t, "[\"") || opens_with(t, "[ {");
}

bool json_shaped(std::string_view t) {
  if (t.empty()) return false;
  const char c = t.front();
  return c == '"' || c == '{' || c == '}' || c == '[' || c == ']' || is_digit(c) || c == '-' || c == 't' ||
         c == 'f' || c == 'n';
}

End scan_json(const Lines& lines, size_t i, size_t& reached, size_t limit) {
  int64_t depth = 0;
  bool in_string = false;
  for (size_t j = i; j < lines.size() && lines.bytes(i, j) <= limit; ++j) {
    reached = std::max(reached, j);
    const std::string_view s = lines[j].text;
    if (j > i && !json_shaped(trim_start(s))) return std::nullopt;
    for (size_t k = 0; k < s.size(); ++k) {
      const char c = s[k];
      if (in_string) {
        if (c == '\\') ++k;
        else if (c == '"') in_string = false;
        continue;
      }
      if (c == '"') in_string = true;
      else if (c == '{' || c == '[') ++depth;
      else if (c == '}' || c == ']') {
        if (--depth == 0) {
          const std::string_view rest = trim_start(s.substr(k + 1));
          if (j == i || !(rest.empty() || rest == "," || rest == "\r")) return std::nullopt;
          return j;
        }
      }
    }
    if (in_string) return std::nullopt;  // pretty JSON never breaks a string
  }
  return std::nullopt;
}

// One JSON object written on one line ("{"reason":"compiler-message",...}", libtest's "{ "type": "test", ...
// }", a structured log record).
bool json_object_line(std::string_view s) {
  const std::string_view t = trim_start(s);
  size_t e = t.size();
  while (e > 0 && (t[e - 1] == ' ' || t[e - 1] == '\t' || t[e - 1] == '\r')) --e;
  if (e < 4 || t.front() != '{' || t[e - 1] != '}') return false;
  const size_t key = t.find_first_not_of(' ', 1);
  return key < e && t[key] == '"';
}

bool is_prompt_line(std::string_view s);

// Newline-delimited JSON: consecutive lines of one object each, through the last of them. The objects are
// one tool's whole output only when nothing but a blank line, a shell prompt or the text's edge stands
// right around them: objects between other lines (a pod's records among cluster events, a test stream after
// the tool's own download lines) are read with those lines.
End scan_json_lines(const Lines& lines, size_t i, size_t& reached, size_t limit) {
  auto bounds = [&](size_t k) { return trim_start(lines[k].text).empty() || is_prompt_line(lines[k].text); };
  size_t last = i;
  for (size_t j = i + 1; j < lines.size() && json_object_line(lines[j].text); ++j) {
    reached = j;
    if (lines.bytes(i, j) > limit) return std::nullopt;
    last = j;
  }
  reached = std::max(reached, last + 1);
  if ((i > 0 && !bounds(i - 1)) || (last + 1 < lines.size() && !bounds(last + 1))) return std::nullopt;
  return last;
}

// ---- echoed version-control command ----

bool is_prompt_line(std::string_view s) { return plugin_config_loader::shell_prompt_length(s) > 0; }

// "+ cmd ..." or, nested, "++ cmd ...": a command the shell traced.
bool traced_command(std::string_view s) {
  size_t k = 0;
  while (k < s.size() && s[k] == '+') ++k;
  return k > 0 && k + 1 < s.size() && s[k] == ' ' && s[k + 1] != ' ';
}

// `prompt` is the length of the line's shell prompt (0: none).
bool opens_vcs_output(const Lines& lines, size_t i, size_t prompt) {
  if (prompt == 0 && i != 0) return false;
  // A prompt opens the line at its first byte: the command is the rest of the line.
  if (prompt != 0) return plugin_config_loader::is_vcs_command(lines[i].text.substr(prompt));
  return plugin_config_loader::opens_with_vcs_command(lines[i].text);
}

// What prompt lines tell the lines after them, read in order: a shell transcript writes one prompt on line
// after line, and runs the same few commands again and again.
class PromptMemo {
 public:
  // shell_prompt_length(s). A "user@host[:path]$ " prompt of ASCII bytes is read by hand, and the reading
  // looks at its bytes alone: a line opening with the same bytes opens with the same prompt.
  size_t prompt_length(std::string_view s) {
    if (!prompt_.empty() && s.starts_with(prompt_)) return prompt_.size();
    const size_t n = plugin_config_loader::shell_prompt_length(s);
    if (n != 0 && read_by_hand(s.substr(0, n))) prompt_ = s.substr(0, n);
    return n;
  }

  // plugin_config_loader::is_vcs_command(command), of the last command seen with its end words.
  bool vcs_command(std::string_view command) {
    const utils::EndWords words(command);
    const auto slot = static_cast<unsigned>(
        ((words.head * 0x9E3779B97F4A7C15ULL) ^ (words.tail * 0xC2B2AE3D27D4EB4FULL) ^ command.size()) >> 58);
    Known& known = commands_[slot];
    if ((set_ >> slot & 1) != 0 && known.head == words.head && known.tail == words.tail &&
        known.size == command.size() &&
        (command.size() <= utils::EndWords::kMaxBytes ||
         std::string_view(known.data + 8, known.size - 16) == command.substr(8, command.size() - 16))) {
      return known.vcs;
    }
    known = {words.head, words.tail, command.data(), command.size(), plugin_config_loader::is_vcs_command(command)};
    set_ |= uint64_t{1} << slot;
    return known.vcs;
  }

 private:
  // A prompt opening with a name byte other than PowerShell's "PS ", all of its bytes ASCII: one
  // shell_prompt_length reads by hand, bytes past it unread.
  static bool read_by_hand(std::string_view prompt) {
    const char c = prompt.front();
    if (!(utils::is_ascii_alnum(c) || c == '.' || c == '_' || c == '-') || prompt.starts_with("PS ")) return false;
    return std::all_of(prompt.begin(), prompt.end(), [](char b) { return static_cast<unsigned char>(b) < 0x80; });
  }

  // A command seen, by its end words (utils::EndWords). Left unwritten until its slot is set: a memo is
  // made for every stretch of lines asked, most of them without a prompt.
  struct Known {
    uint64_t head;
    uint64_t tail;
    const char* data;
    size_t size;
    bool vcs;
  };
  std::string_view prompt_;  // the last prompt read by hand, in the text
  uint64_t set_ = 0;         // the slots of commands_ set, a bit each
  std::array<Known, 64> commands_;
};

End scan_until_prompt(const Lines& lines, size_t i, size_t& reached, size_t limit, PromptMemo& prompts) {
  size_t last = i;
  for (size_t j = i + 1; j < lines.size(); ++j) {
    reached = std::max(reached, j);
    if (prompts.prompt_length(lines[j].text) != 0) break;
    if (lines.bytes(i, j) > limit) return std::nullopt;
    last = j;
  }
  return last;
}

// ---- terminal escapes ----

// The line as a terminal shows it: "ESC [ ... letter" sequences left out. `buf` holds the copy when the
// line has any; a line without ESC is returned as it is.
std::string_view visible(std::string_view s, std::string& buf) {
  if (s.find('\x1b') == std::string_view::npos) return s;
  buf.clear();
  for (size_t k = 0; k < s.size(); ++k) {
    if (s[k] == '\x1b' && k + 1 < s.size() && s[k + 1] == '[') {
      k += 2;
      while (k < s.size() && !((s[k] >= 'A' && s[k] <= 'Z') || (s[k] >= 'a' && s[k] <= 'z'))) ++k;
      continue;
    }
    buf.push_back(s[k]);
  }
  return buf;
}

// ---- tool runs ----

// What a run's scan makes of a line: one of the run's (the run reaches it), one that may stand between
// them (blank, indented), the run's closing line, or a line that ends the run before it.
enum class RunLine { Take, Between, Close, Stop };

// A tool's run from line `i`: lines judged one by one, escapes left out, through the last one taken (or the
// closing one), before a prompt and within `limit` bytes.
template <typename Judge>
End scan_run(const Lines& lines, size_t i, size_t& reached, size_t limit, Judge judge) {
  std::string buf;
  size_t last = i;
  for (size_t j = i + 1; j < lines.size(); ++j) {
    reached = std::max(reached, j);
    if (lines.bytes(i, j) > limit || is_prompt_line(lines[j].text)) break;
    switch (judge(visible(lines[j].text, buf))) {
      case RunLine::Take: last = j; break;
      case RunLine::Between: break;
      case RunLine::Close: return j;
      case RunLine::Stop: return last;
    }
  }
  return last;
}

bool indented(std::string_view s) { return !s.empty() && (s.front() == ' ' || s.front() == '\t'); }

// ---- CI group ----

// Every CI marker opens with '#', ':' or 's': the first byte turns most lines away.
bool may_open_ci_marker(std::string_view t) { return !t.empty() && (t[0] == '#' || t[0] == ':' || t[0] == 's'); }

std::optional<std::string_view> group_close_for(std::string_view s) {
  const std::string_view t = without_stamp(s);
  if (!may_open_ci_marker(t)) return std::nullopt;
  if (opens_with(t, "##[group]")) return "##[endgroup]";
  if (opens_with(t, "::group::")) return "::endgroup::";
  if (opens_with(t, "section_start:")) return "section_end:";
  return std::nullopt;
}

bool ci_marker(std::string_view s) {
  const std::string_view t = without_stamp(s);
  return may_open_ci_marker(t) &&
         (opens_with(t, "##[") || (opens_with(t, "::") && t.find("::", 2) != std::string_view::npos) ||
          opens_with(t, "section_start:") || opens_with(t, "section_end:"));
}

// GitLab's closing line, after its colour escapes: "ERROR: Job failed: exit code 1", "Job succeeded".
bool ci_job_verdict(std::string_view s, std::string& buf) {
  const std::string_view t = visible(without_stamp(s), buf);
  return opens_with(t, "ERROR: Job failed") || opens_with(t, "Job succeeded");
}

// The job log: through its last CI marker line (or the job's verdict) before a prompt. A bare "$ " line
// is the runner echoing a script command, part of the job.
End scan_ci(const Lines& lines, size_t i, size_t& reached, std::string_view close, size_t limit) {
  size_t last = i;
  bool closed = false;
  std::string buf;
  for (size_t j = i + 1; j < lines.size(); ++j) {
    reached = std::max(reached, j);
    const std::string_view s = lines[j].text;
    if ((is_prompt_line(s) && !opens_with(without_stamp(s), "$ ")) || lines.bytes(i, j) > limit) break;
    if (ci_job_verdict(s, buf)) {
      last = j;
    } else if (ci_marker(s)) {
      last = j;
      closed = closed || without_stamp(s).starts_with(close);
    }
  }
  if (!closed) return std::nullopt;
  return last;
}

// ---- W3C extended log ----

bool w3c_directive(std::string_view s) {
  return opens_with(s, "#Software:") || opens_with(s, "#Version:") || opens_with(s, "#Date:") ||
         opens_with(s, "#Fields:") || opens_with(s, "#Start-Date:") || opens_with(s, "#End-Date:") ||
         opens_with(s, "#Remark:");
}

End scan_w3c(const Lines& lines, size_t i, size_t& reached, size_t limit) {
  size_t j = i;
  bool fields = false;
  for (; j < lines.size() && w3c_directive(lines[j].text); ++j) fields = fields || opens_with(lines[j].text, "#Fields:");
  if (!fields || j == lines.size()) return std::nullopt;
  size_t last = j - 1;
  for (; j < lines.size(); ++j) {
    reached = std::max(reached, j);
    const std::string_view s = lines[j].text;
    if (s.empty() || s == "\r" || w3c_directive(s)) break;
    if (lines.bytes(i, j) > limit) return std::nullopt;
    last = j;
  }
  return last;
}

// ---- pytest session ----

// "===== test session starts =====", "===== FAILURES =====" or a progress row "....F.. [ 27%]".
bool opens_pytest_run(std::string_view s) {
  if (opens_with(s, "====")) {
    return s.find(" test session starts ") != std::string_view::npos || s.find(" FAILURES ") != std::string_view::npos ||
           s.find(" ERRORS ") != std::string_view::npos;
  }
  if (s.empty() || s.size() > 200 || !closes_with(s, "%]")) return false;
  const size_t open = s.rfind('[');
  if (open == std::string_view::npos || open == 0) return false;
  for (size_t k = 0; k < open; ++k) {
    const char c = s[k];
    if (c != '.' && c != 'F' && c != 'E' && c != 's' && c != 'x' && c != 'X' && c != ' ') return false;
  }
  return true;
}

// The closing count line: "8 failed, 254 passed in 4.44s", with or without its "=" rule around it.
bool closes_pytest_run(std::string_view s) {
  while (!s.empty() && (s.front() == '=' || s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '=' || s.back() == ' ')) s.remove_suffix(1);
  if (s.empty() || (!is_digit(s.front()) && !opens_with(s, "no tests ran"))) return false;
  const size_t in = s.rfind(" in ");
  if (in == std::string_view::npos) return false;
  const bool counted = s.find(" passed") != std::string_view::npos || s.find(" failed") != std::string_view::npos ||
                       s.find(" error") != std::string_view::npos || s.find(" skipped") != std::string_view::npos ||
                       opens_with(s, "no tests ran");
  size_t pos = in + 4;
  return counted && read_number(s, pos) && s.find('s', pos) != std::string_view::npos;
}

End scan_pytest(const Lines& lines, size_t i, size_t& reached, size_t limit) {
  for (size_t j = i + 1; j < lines.size(); ++j) {
    reached = std::max(reached, j);
    const std::string_view s = lines[j].text;
    if (is_prompt_line(s) || lines.bytes(i, j) > limit) break;
    if (closes_pytest_run(s)) return j;
  }
  return std::nullopt;
}

// ---- build runs ----

enum class Build { None, Ninja, Make, Compiler };

// "[3/40] " (Ninja's progress line).
bool ninja_progress(std::string_view s) {
  if (!s.starts_with('[')) return false;
  size_t pos = 1;
  if (!read_number(s, pos) || pos >= s.size() || s[pos] != '/') return false;
  ++pos;
  return read_number(s, pos) && s.substr(pos, 2) == "] ";
}

// "make: ", "make[2]: ", "gmake[1]: " and CMake's "[ 40%] " progress lines.
bool make_line(std::string_view s) {
  if (opens_with(s, "make") || opens_with(s, "gmake")) {
    size_t pos = opens_with(s, "make") ? 4 : 5;
    if (pos < s.size() && s[pos] == '[') {
      ++pos;
      if (!read_number(s, pos) || pos >= s.size() || s[pos] != ']') return false;
      ++pos;
    }
    return s.substr(pos, 2) == ": ";
  }
  if (!s.starts_with('[')) return false;
  size_t pos = 1;
  while (pos < s.size() && s[pos] == ' ') ++pos;
  return read_number(s, pos) && s.substr(pos, 3) == "%] ";
}

bool c_family_source(std::string_view path) {
  static constexpr std::string_view kExt[] = {".c",  ".cc",  ".cpp", ".cxx", ".c++", ".C",  ".h",  ".hh",
                                              ".hpp", ".hxx", ".ipp", ".inl", ".tcc", ".m", ".mm", ".cu"};
  return !path.empty() && path.find(' ') == std::string_view::npos &&
         std::any_of(std::begin(kExt), std::end(kExt), [&](std::string_view e) { return path.ends_with(e); });
}

// A compiler's own line on a C-family source: "a.c:3:5: error: ...", "a.c(3,5): ...", "a.c +3:5: ...",
// "a.c: In function 'f':", "In file included from a.h:2," and clang's closing "2 warnings generated.".
bool compiler_line(std::string_view s) {
  // A source holds no blank: a line opening with one names none before its colon.
  if (s.empty() || s.front() == ' ') return false;
  if (s.front() == 'I' && opens_with(s, "In file included from ")) return true;
  if (is_digit(s.front()) && s.back() == '.' && closes_with(s, " generated.")) return true;
  // A blank before any colon and '(' puts one in the source, whichever way it ends, unless " +" opens it:
  // a log's or a listing's line is told by its first few bytes, before its colon is searched for.
  if (const size_t first = path_optimizer::token_boundary::find_any_byte(s, " :(");
      first != std::string_view::npos && s[first] == ' ' && (first + 1 == s.size() || s[first + 1] != '+')) {
    return false;
  }
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view head = s.substr(0, colon);
  const std::string_view rest = s.substr(colon + 1);
  if (head.ends_with(')')) {
    head = head.substr(0, head.rfind('(') == std::string_view::npos ? 0 : head.rfind('('));
  } else if (const size_t blank = head.find(' '); blank != std::string_view::npos) {
    // The source ends before the first " +"; a source holds no blank, so only a first blank opening " +"
    // leaves one (a listing's or a log's line, blanks before its first colon, ends here).
    if (blank + 1 == head.size() || head[blank + 1] != '+') return false;
    head = head.substr(0, blank);
  } else if (rest.empty() ||
             !(opens_with(rest, " In ") || opens_with(rest, " At top level") || is_digit(rest.front()))) {
    return false;
  }
  return c_family_source(head);
}

Build build_anchor(std::string_view s) {
  // Ninja's and make's lines open with "[", "n", "m" or "g": their first byte rules the rest out.
  const char first = s.empty() ? '\0' : s.front();
  if (first == '[' || first == 'n') {
    if (ninja_progress(s) || opens_with(s, "ninja: ")) return Build::Ninja;
  }
  if ((first == '[' || first == 'm' || first == 'g') && make_line(s)) return Build::Make;
  if (compiler_line(s)) return Build::Compiler;
  return Build::None;
}

// What a build run's scan reads of lines [from, to): the line it stops at (a prompt, or Ninja's last
// line), if any, and the last line of the run among the lines it reads before that, or, once one of its
// lines ends past byte `bound_end` of the text, that line (a run that long is no region: what matters of
// the lines after it is only where the scan stops).
struct BuildStretch {
  std::optional<size_t> stop;
  std::optional<size_t> last;
};

// Ninja's closing lines; its progress lines open with '['.
bool ninja_closing(std::string_view s) {
  return !s.empty() && s.front() == 'n' &&
         (opens_with(s, "ninja: build stopped") || opens_with(s, "ninja: no work to do"));
}

BuildStretch read_build_lines(const Lines& lines, size_t from, size_t to, Build kind, size_t bound_end) {
  BuildStretch out;
  size_t j = from;
  for (; j < to; ++j) {
    const std::string_view s = lines[j].text;
    if (is_prompt_line(s)) {
      out.stop = j;
      return out;
    }
    if (build_anchor(s) == kind) {
      out.last = j;
      if (kind == Build::Ninja && ninja_closing(s)) {
        out.stop = j;
        return out;
      }
      if (lines.end_of(j) > bound_end) break;
    }
  }
  // Past the bound a line of the run changes nothing: the scan reads on only for its stop. A closing
  // line of Ninja's is one of its own lines (see build_anchor).
  for (++j; j < to; ++j) {
    const std::string_view s = lines[j].text;
    if (is_prompt_line(s) || (kind == Build::Ninja && ninja_closing(s))) {
      out.stop = j;
      break;
    }
  }
  return out;
}

// A build run reads on to the next prompt, however far: on a long text without one, that is every line
// after it. Past a first block its lines are read in blocks on the pool (a block after one that stops
// is left unread), and the blocks are taken in order up to the first that stops: the same lines, the same
// last line and the same line reached as one pass reads. The first block, read on this thread, is short:
// a run that stops soon costs no pool round, and one that goes on leaves little of itself to this thread
// (a build log is often one run from its second line to its end, read before any chunk can start).
// A run of more than `limit` bytes is none: its lines past that are read only for where the scan stops.
End scan_build(const Lines& lines, size_t i, size_t& reached, Build kind, size_t limit) {
  constexpr size_t kFirstBlockLines = 1024;
  constexpr size_t kBlockLines = 4096;
  const size_t bound_end = lines.begin_of(i) + limit;
  size_t last = i;
  // Takes the stretch read of [from, to); true when the scan stops in it.
  auto take = [&](const BuildStretch& read, size_t from, size_t to) {
    if (read.last) last = *read.last;
    if (read.stop) {
      reached = std::max(reached, *read.stop);
      return true;
    }
    if (to > from) reached = std::max(reached, to - 1);
    return false;
  };
  const size_t first_end = std::min(lines.size(), i + 1 + kFirstBlockLines);
  if (take(read_build_lines(lines, i + 1, first_end, kind, bound_end), i + 1, first_end) || first_end == lines.size()) {
    return last;
  }
  const size_t blocks = (lines.size() - first_end + kBlockLines - 1) / kBlockLines;
  auto block_range = [&](size_t b) {
    const size_t from = first_end + b * kBlockLines;
    return std::pair<size_t, size_t>(from, std::min(lines.size(), from + kBlockLines));
  };
  std::vector<BuildStretch> read(blocks);
  std::atomic<size_t> first_stop{blocks};  // the first block known to stop
  tbb::this_task_arena::isolate([&] {
    utils::pool_for(0, blocks, 1, [&](const tbb::blocked_range<size_t>& range) {
      for (size_t b = range.begin(); b != range.end(); ++b) {
        if (b > first_stop.load(std::memory_order_relaxed)) return;
        const auto [from, to] = block_range(b);
        read[b] = read_build_lines(lines, from, to, kind, bound_end);
        if (!read[b].stop) continue;
        size_t known = first_stop.load(std::memory_order_relaxed);
        while (b < known && !first_stop.compare_exchange_weak(known, b, std::memory_order_relaxed)) {
        }
      }
    });
  });
  for (size_t b = 0; b < blocks; ++b) {
    const auto [from, to] = block_range(b);
    if (take(read[b], from, to)) break;
  }
  return last;
}

// ---- TypeScript compiler run ----

bool script_path_end(std::string_view path) {
  static constexpr std::string_view kExt[] = {".ts", ".tsx", ".mts", ".cts", ".js", ".jsx", ".mjs", ".cjs", ".vue"};
  return !path.empty() && path.find(' ') == std::string_view::npos &&
         std::any_of(std::begin(kExt), std::end(kExt), [&](std::string_view e) { return path.ends_with(e); });
}

// "src/a.ts(3,7): error TS2322: ..." (plain) or "src/a.ts:3:7 - error TS2322: ..." (pretty, escapes left out).
bool tsc_diagnostic(std::string_view s) {
  // A script's path opens the line and holds no blank. Every kind below holds "TS": a line without it is
  // none (one search where there would be four).
  if (s.empty() || s.front() == ' ' || s.find("TS") == std::string_view::npos) return false;
  for (std::string_view kind : {std::string_view(": error TS"), std::string_view(": warning TS"),
                                std::string_view(" - error TS"), std::string_view(" - warning TS")}) {
    const size_t at = s.find(kind);
    if (at == std::string_view::npos || at == 0) continue;
    size_t pos = at + kind.size();
    if (!read_number(s, pos)) continue;
    std::string_view head = s.substr(0, at);
    if (kind.front() == ':') {
      // "(line,col)" right before the colon
      if (!head.ends_with(')')) continue;
      const size_t open = head.rfind('(');
      if (open == std::string_view::npos) continue;
      size_t q = open + 1;
      if (!read_number(head, q) || q >= head.size() || head[q] != ',') continue;
      ++q;
      if (!read_number(head, q) || q + 1 != head.size()) continue;
      head = head.substr(0, open);
    } else {
      // ":line:col" right before " - "
      for (int field = 0; field < 2; ++field) {
        size_t q = head.size();
        while (q > 0 && is_digit(head[q - 1])) --q;
        if (q == head.size() || q == 0 || head[q - 1] != ':') {
          head = {};
          break;
        }
        head = head.substr(0, q - 1);
      }
    }
    if (script_path_end(head)) return true;
  }
  return false;
}

// tsc's closing count: "Found 3 errors in 2 files." or "Found 1 error in src/a.ts:3".
bool tsc_found_line(std::string_view s) {
  if (!opens_with(s, "Found ")) return false;
  size_t pos = 6;
  return read_number(s, pos) && (opens_with(s.substr(pos), " error") || opens_with(s.substr(pos), " warning"));
}

// From the first diagnostic through "Found N errors", or through the last diagnostic and the indented
// lines under it: blank lines, indented lines and code-frame lines ("12 const x = 1;") go between.
End scan_tsc(const Lines& lines, size_t i, size_t& reached, size_t limit) {
  return scan_run(lines, i, reached, limit, [](std::string_view s) {
    if (tsc_found_line(s)) return RunLine::Close;
    if (tsc_diagnostic(s) || (indented(s) && !trim_start(s).empty())) return RunLine::Take;
    if (trim_start(s).empty() || is_digit(s.front())) return RunLine::Between;
    return RunLine::Stop;
  });
}

// ---- Xcode build log ----

// A build step: "CompileC <dest> <src> (in target 'App' from project 'App')".
bool xcode_step(std::string_view s) {
  if (s.empty() || s.front() < 'A' || s.front() > 'Z') return false;
  size_t k = 1;
  // " (in target '" after the first word and its blank: found first by its '(' (a blank opens the phrase
  // but stands everywhere), as the word holds no blank and the phrase no word byte before it.
  constexpr std::string_view kTarget = "(in target '";
  bool target = false;
  for (size_t at = s.find('(', 2); at != std::string_view::npos && !target; at = s.find('(', at + 1)) {
    target = s[at - 1] == ' ' && s.substr(at).starts_with(kTarget);
  }
  if (!target) return false;
  while (k < s.size() && utils::is_ascii_word_byte(static_cast<unsigned char>(s[k]))) ++k;
  return k < s.size() && s[k] == ' ';
}

// Lines xcodebuild writes between and after its steps.
bool xcode_other_line(std::string_view s) {
  static constexpr std::string_view kHeads[] = {"** ",    "note: ",  "warning: ", "error: ",
                                                "The following build commands failed:", "Testing failed:",
                                                "Command line invocation:", "Build settings from command line:",
                                                "Resolve Package Graph", "Resolved source packages:"};
  if (std::any_of(std::begin(kHeads), std::end(kHeads), [&](std::string_view h) { return s.starts_with(h); })) {
    return true;
  }
  // A compiler's "file:line:col: error: ..." line.
  return s.find(": error: ") != std::string_view::npos || s.find(": warning: ") != std::string_view::npos ||
         s.find(": note: ") != std::string_view::npos;
}

// Steps, the indented commands under them, blank lines and xcodebuild's own lines, through the last of
// them before any other line.
End scan_xcode(const Lines& lines, size_t i, size_t& reached, size_t limit) {
  return scan_run(lines, i, reached, limit, [](std::string_view s) {
    if (trim_start(s).empty()) return RunLine::Between;
    return xcode_step(s) || indented(s) || xcode_other_line(s) ? RunLine::Take : RunLine::Stop;
  });
}

// ---- cargo test run ----

// "running 40 tests", "     Running unittests src/lib.rs (target/...)", "   Doc-tests calc".
bool opens_cargo_test(std::string_view s) {
  const std::string_view t = trim_start(s);
  // Each opening starts with one of "rRD".
  if (t.empty() || (t[0] != 'r' && t[0] != 'R' && t[0] != 'D')) return false;
  if (opens_with(t, "running ")) {
    size_t pos = 8;
    return read_number(t, pos) && (t.substr(pos) == " tests" || t.substr(pos) == " test");
  }
  return t.size() < s.size() && (opens_with(t, "Running unittests ") || opens_with(t, "Running tests/") ||
                                 opens_with(t, "Doc-tests "));
}

bool cargo_test_result(std::string_view s) { return opens_with(s, "test result: "); }

// Through the last "test result:" line, and cargo's closing "error: test failed" lines with their
// indented hints after it.
End scan_cargo_test(const Lines& lines, size_t i, size_t& reached, size_t limit) {
  std::optional<size_t> last;
  for (size_t j = i + 1; j < lines.size(); ++j) {
    reached = std::max(reached, j);
    const std::string_view s = lines[j].text;
    if (lines.bytes(i, j) > limit || is_prompt_line(s)) break;
    if (cargo_test_result(s)) {
      last = j;
    } else if (last && (opens_with(s, "error: ") || ((s.starts_with(' ') || s.starts_with('\t')) && *last + 1 == j &&
                                                      opens_with(lines[*last].text, "error: ")))) {
      last = j;
    }
  }
  return last;
}

// ---- Maven run ----

// A line Maven writes: "[INFO] ...", "[WARNING] ...", "[ERROR] ..." or "[DEBUG] ...", colour escapes left out.
bool maven_line(std::string_view s) {
  return opens_with(s, "[INFO]") || opens_with(s, "[WARNING]") || opens_with(s, "[ERROR]") ||
         opens_with(s, "[DEBUG]") || opens_with(s, "[WARN]");
}

// From "[INFO] Scanning for projects..." through the last of Maven's lines before any other unindented
// line (a test's or compiler's indented lines and blank lines go between).
End scan_maven(const Lines& lines, size_t i, size_t& reached, size_t limit) {
  return scan_run(lines, i, reached, limit, [](std::string_view s) {
    if (maven_line(s)) return RunLine::Take;
    return trim_start(s).empty() || indented(s) ? RunLine::Between : RunLine::Stop;
  });
}

// ---- YAML document ----

// "key:" or "key: value" at a line start, the key a plain word ("apiVersion", "runs-on", "build.args").
bool yaml_key_line(std::string_view s, bool& opens_block) {
  size_t k = 0;
  const bool letter = !s.empty() && (((s[0] | 0x20) >= 'a' && (s[0] | 0x20) <= 'z') || s[0] == '_');
  if (!letter) return false;
  while (k < s.size() && is_name_byte(s[k]) && s[k] != ':') ++k;
  if (k == s.size() || s[k] != ':') return false;
  const std::string_view rest = s.substr(k + 1);
  const std::string_view value = trim_start(rest);
  opens_block = value.empty() || value == "\r";
  return rest.empty() || rest.front() == ' ' || rest == "\r";
}

bool yaml_line(std::string_view s) {
  bool block = false;
  const char c = s.empty() ? '\0' : s.front();
  return c == ' ' || c == '#' || opens_with(s, "- ") || s == "-" || s == "---" || opens_with(s, "--- ") ||
         s == "..." || yaml_key_line(s, block);
}

// "---" with a YAML line under it, or a block key ("spec:") with an indented line or a list item under it.
bool opens_yaml(const Lines& lines, size_t i) {
  if (i + 1 >= lines.size()) return false;
  const std::string_view s = lines[i].text;
  const std::string_view next = lines[i + 1].text;
  bool block = false;
  if (s == "---" || s == "--- |") {
    bool next_block = false;
    return yaml_key_line(next, next_block) || opens_with(next, "- ") || next.starts_with('#');
  }
  // The line under a block key tells first, by its first two bytes ("  " or "- ").
  const bool under = next.size() >= 2 && next[1] == ' ' && (next[0] == ' ' || next[0] == '-');
  return under && yaml_key_line(s, block) && block;
}

// A configuration document: its lines (`belongs`) and blank lines, through the last of its lines before
// any other line; none unless at least `least` of its lines after the first are `entry` lines.
template <typename Belongs, typename Entry>
End scan_config(const Lines& lines, size_t i, size_t& reached, size_t limit, Belongs belongs, Entry entry,
                size_t least) {
  size_t last = i;
  size_t entries = 0;
  for (size_t j = i + 1; j < lines.size(); ++j) {
    reached = std::max(reached, j);
    const std::string_view s = lines[j].text;
    if (lines.bytes(i, j) > limit || is_prompt_line(s)) break;
    if (trim_start(s).empty()) continue;
    if (!belongs(s)) break;
    if (entry(s)) ++entries;
    last = j;
  }
  if (entries < least) return std::nullopt;
  return last;
}

// YAML lines, at least three of them keys or list items.
End scan_yaml(const Lines& lines, size_t i, size_t& reached, size_t limit) {
  auto entry = [](std::string_view s) {
    bool block = false;
    return yaml_key_line(trim_start(s), block) || opens_with(trim_start(s), "- ");
  };
  return scan_config(lines, i, reached, limit, yaml_line, entry, 3);
}

// ---- TOML document ----

// "[table]", "[[array.of.tables]]" or "[tool.poetry.dependencies]": a bracketed dotted name, alone.
bool toml_table_line(std::string_view s) {
  const bool array = opens_with(s, "[[");
  const size_t open = array ? 2 : 1;
  if (!s.starts_with('[')) return false;
  const size_t close = s.find(']', open);
  if (close == std::string_view::npos || close == open) return false;
  for (size_t k = open; k < close; ++k) {
    const char c = s[k];
    if (!(is_name_byte(c) || c == '"' || c == '\'') || c == ':') return false;
  }
  // "[[name]" opens an array of tables but never closes it: no table line.
  if (array && s.substr(close, 2) != "]]") return false;
  const std::string_view rest = trim_start(s.substr(close + (array ? 2 : 1)));
  return rest.empty() || rest == "\r" || rest.front() == '#';
}

// "key = value" with a bare, quoted or dotted key.
bool toml_pair_line(std::string_view s) {
  const size_t eq = s.find(" = ");
  if (eq == std::string_view::npos || eq == 0) return false;
  for (size_t k = 0; k < eq; ++k) {
    const char c = s[k];
    if (!(is_name_byte(c) || c == '"' || c == '\'') || c == ':') return false;
  }
  return true;
}

bool toml_line(std::string_view s) {
  const char c = s.empty() ? '\0' : s.front();
  // Lines of a value spread over several lines: array items, closing brackets, strings.
  return c == '#' || c == ' ' || c == '\t' || c == ']' || c == '}' || c == '"' || toml_table_line(s) ||
         toml_pair_line(s);
}

// A table header with a "key = value" line under it.
bool opens_toml(const Lines& lines, size_t i) {
  return i + 1 < lines.size() && toml_table_line(lines[i].text) && toml_pair_line(lines[i + 1].text);
}

// TOML lines, at least two of them "key = value" pairs.
End scan_toml(const Lines& lines, size_t i, size_t& reached, size_t limit) {
  return scan_config(lines, i, reached, limit, toml_line, toml_pair_line, 2);
}

// ---- Markdown document ----

// "# Title": a level-one heading, the sign a Markdown document opens with.
bool markdown_title(std::string_view s) { return s.size() > 2 && opens_with(s, "# ") && s[2] != ' ' && s[2] != '\t'; }

// A fence line ("```", "~~~") opens or closes a code block, in which a "$ " line is the sample's prompt.
bool markdown_fence(std::string_view s) {
  const std::string_view t = trim_start(s);
  return opens_with(t, "```") || opens_with(t, "~~~");
}

// A Markdown document the text opens with: its title, then, through the last line before a shell prompt
// outside a code block (or the text's end), at least one section heading ("## Usage").
End scan_markdown(const Lines& lines, size_t i, size_t limit) {
  size_t last = i;
  size_t sections = 0;
  bool in_code = false;
  for (size_t j = i + 1; j < lines.size(); ++j) {
    const std::string_view s = lines[j].text;
    if (lines.bytes(i, j) > limit) return std::nullopt;
    if (markdown_fence(s)) {
      in_code = !in_code;
    } else if (!in_code && is_prompt_line(s)) {
      break;
    } else if (!in_code && opens_with(s, "##")) {
      ++sections;
    }
    if (!trim_start(s).empty()) last = j;
  }
  if (sections == 0) return std::nullopt;
  return last;
}

// ---- Terraform run ----

// Terraform's box around a diagnostic: "╷" opens it, "│" runs down its side, "╵" closes it.
bool terraform_box_line(std::string_view s) {
  return opens_with(s, "\u2577") || opens_with(s, "\u2502") || opens_with(s, "\u2575");
}

// A line as a terminal shows it (see visible()), with what it echoes after a shell prompt: the line past
// the prompt, or the whole first line of the text; nothing for any other line without a prompt. Read once
// for all the tools whose command a line may echo.
struct ShownLine {
  std::string_view text;
  std::optional<std::string_view> command;
};

// `raw_prompt`, when known, is the length of the shell prompt of the line as written: a line without
// escapes shows that one. Without `escapes` the text is known to hold no ESC and the line is not searched.
ShownLine shown_line(const Lines& lines, size_t i, std::string& buf, std::optional<size_t> raw_prompt = std::nullopt,
                     bool escapes = true) {
  const std::string_view s = escapes ? visible(lines[i].text, buf) : lines[i].text;
  const size_t prompt = raw_prompt && s.data() == lines[i].text.data() ? *raw_prompt
                                                                       : plugin_config_loader::shell_prompt_length(s);
  if (prompt == 0 && i != 0) return {s, std::nullopt};
  return {s, s.substr(prompt)};
}

// The command a line echoes running `tool` ("$ helm install web ./chart"): after a shell prompt, or alone
// on the text's first line, the tool its first word and a space after it; nothing otherwise.
std::optional<std::string_view> echoed_tool_command(const ShownLine& line, std::string_view tool) {
  if (!line.command) return std::nullopt;
  const std::string_view command = *line.command;
  if (command.size() <= tool.size() + 1 || !command.starts_with(tool) || command[tool.size()] != ' ') return std::nullopt;
  return command;
}

// "$ terraform plan" (after a prompt, or alone on the text's first line).
bool terraform_command(const ShownLine& line) {
  const auto command = echoed_tool_command(line, "terraform");
  return command && (*command)[10] >= 'a' && (*command)[10] <= 'z';
}

// Where a run opens: its command, the lines Terraform writes before a plan, an apply or an init, or a
// boxed diagnostic ("╷" over "│ Error: ..." or "│ Warning: ...").
bool opens_terraform_run(const Lines& lines, size_t i, const ShownLine& line) {
  const std::string_view s = line.text;
  if (terraform_command(line)) return true;
  static constexpr std::string_view kHeads[] = {
      "Terraform used the selected providers", "Terraform will perform the following actions",
      "Terraform planned the following actions", "Initializing the backend...", "Initializing provider plugins..."};
  // Every heading opens with "T" or "I".
  if (!s.empty() && (s.front() == 'T' || s.front() == 'I') &&
      std::any_of(std::begin(kHeads), std::end(kHeads), [&](std::string_view h) { return s.starts_with(h); })) {
    return true;
  }
  if (s != "\u2577" || i + 1 >= lines.size()) return false;
  std::string next_buf;
  const std::string_view next = visible(lines[i + 1].text, next_buf);
  return opens_with(next, "\u2502 Error: ") || opens_with(next, "\u2502 Warning: ");
}

// A resource's progress line: "aws_s3_bucket.logs[0]: Creating...", "module.net.aws_vpc.main: Refreshing state...".
bool terraform_progress(std::string_view s) {
  const size_t colon = s.find(": ");
  if (colon == std::string_view::npos || colon == 0 || s.substr(0, colon).find('.') == std::string_view::npos) {
    return false;
  }
  for (size_t k = 0; k < colon; ++k) {
    const char c = s[k];
    if (!(is_name_byte(c) || c == '[' || c == ']' || c == '"') || c == ':') return false;
  }
  static constexpr std::string_view kStates[] = {"Creat", "Still ", "Modif", "Destr", "Refreshing state", "Read",
                                                 "Import", "Drift"};
  const std::string_view rest = s.substr(colon + 2);
  return std::any_of(std::begin(kStates), std::end(kStates), [&](std::string_view h) { return rest.starts_with(h); });
}

// One of Terraform's own lines, escapes left out: headings, totals, notes, diagnostics and their box,
// resource progress, the plan's indented body and an output's "name = value" lines.
bool terraform_line(std::string_view s) {
  static constexpr std::string_view kHeads[] = {
      "Terraform ", "Plan: ",   "Changes to Outputs:", "Outputs:", "Apply complete!", "Destroy complete!",
      "No changes.", "Note: ",  "Error: ",             "Warning: ", "Initializing ",   "- ",
      "Do you want to perform", "Saved the plan to:",  "\u2500"};
  if (indented(s) || terraform_box_line(s) || terraform_progress(s) || s == "]" || s == "}" || s == ")") return true;
  if (std::any_of(std::begin(kHeads), std::end(kHeads), [&](std::string_view h) { return s.starts_with(h); })) {
    return true;
  }
  const size_t eq = s.find(" = ");
  return eq != std::string_view::npos && eq > 0 &&
         std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(eq), [](char c) { return is_name_byte(c); });
}

// How a run's lines end besides a prompt: `Prompt` alone, or a CI marker or a command a shell traces
// ("+ kubectl rollout status ...", as `set -x` writes in CI jobs) too.
enum class RunEnds { Prompt, CommandLine };

// A tool's lines and blank lines from line `i`, escapes left out, through the last of its own lines (`own`)
// before a prompt (or what else `ends` names) or more than a few lines of other text in a row (a tool's
// notes wrap over two or three).
template <typename Own>
End scan_own_lines(const Lines& lines, size_t i, size_t& reached, size_t limit, RunEnds ends, Own own) {
  constexpr size_t kOtherLines = 3;
  std::string buf;
  size_t last = i;
  size_t others = 0;
  for (size_t j = i + 1; j < lines.size(); ++j) {
    reached = std::max(reached, j);
    if (lines.bytes(i, j) > limit || is_prompt_line(lines[j].text) ||
        (ends == RunEnds::CommandLine && (ci_marker(lines[j].text) || traced_command(lines[j].text)))) {
      break;
    }
    const std::string_view s = visible(lines[j].text, buf);
    if (trim_start(s).empty()) continue;
    bool mine = false;
    if constexpr (std::is_invocable_v<Own, std::string_view, size_t>) {
      mine = own(s, j);
    } else {
      mine = own(s);
    }
    if (mine) {
      last = j;
      others = 0;
    } else if (++others > kOtherLines) {
      break;
    }
  }
  return last;
}

// Terraform's lines and blank lines, through the last of its lines before a prompt, another run's command
// or more than a few lines of other text.
End scan_terraform(const Lines& lines, size_t i, size_t& reached, size_t limit) {
  return scan_own_lines(lines, i, reached, limit, RunEnds::Prompt, terraform_line);
}

// ---- web server access log ----

// A Common or Combined Log Format line: "10.0.0.1 - bob [14/Dec/2026:10:00:00 +0000] "GET / HTTP/1.1" ...",
// its first three fields without spaces, then the bracketed time and the quoted request.
bool access_log_line(std::string_view s) {
  // The first field is not empty, and the time opens with "[": a line without one is none (one search
  // where there would be three).
  if (s.empty() || s.front() == ' ' || s.find('[') == std::string_view::npos) return false;
  size_t pos = 0;
  for (int field = 0; field < 3; ++field) {
    const size_t space = s.find(' ', pos);
    if (space == std::string_view::npos || space == pos || space - pos > 256) return false;
    pos = space + 1;
  }
  const std::string_view t = s.substr(pos);
  // "[dd/Mon/yyyy:" then, after the clock and zone, "] \""
  if (t.size() < 32 || t[0] != '[' || !is_digit(t[1]) || !is_digit(t[2]) || t[3] != '/' || t[7] != '/' ||
      !is_digit(t[8]) || t[12] != ':') {
    return false;
  }
  const size_t close = t.find("] \"", 13);
  return close != std::string_view::npos && close < 40;
}

// An nginx error log line: "2026/12/14 10:00:00 [error] 4242#4242: ...", the date, the clock, the level
// word in brackets, then the process and thread ids.
bool nginx_error_line(std::string_view s) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd [";
  // The date's slashes turn most lines away before the digits are read.
  if (s.size() < kShape.size() + 6 || s[4] != '/' || s[7] != '/') return false;
  for (size_t k = 0; k < kShape.size(); ++k) {
    if (kShape[k] == 'd' ? !is_digit(s[k]) : s[k] != kShape[k]) return false;
  }
  size_t i = kShape.size();
  while (i < s.size() && s[i] >= 'a' && s[i] <= 'z') ++i;
  if (i == kShape.size() || s.substr(i, 2) != "] " || i + 2 >= s.size() || !is_digit(s[i + 2])) return false;
  i += 2;
  while (i < s.size() && is_digit(s[i])) ++i;
  return i < s.size() && s[i] == '#';
}

// Access log lines, or an nginx error log's lines, through the last of them before any other line.
End scan_access_log(const Lines& lines, size_t i, size_t& reached, size_t limit) {
  size_t last = i;
  const auto same_log = access_log_line(lines[i].text) ? access_log_line : nginx_error_line;
  for (size_t j = i + 1; j < lines.size() && lines.bytes(i, j) <= limit; ++j) {
    reached = std::max(reached, j);
    if (!same_log(lines[j].text)) break;
    last = j;
  }
  return last;
}

// ---- Ansible playbook run ----

// Its command ("$ ansible-playbook -i hosts site.yml") or its first play ("PLAY [web] ****").
bool opens_ansible_run(const ShownLine& line) {
  return opens_with(line.text, "PLAY [") || echoed_tool_command(line, "ansible-playbook");
}

// A row of the closing recap: "web1                       : ok=11   changed=1    unreachable=0 ...".
bool ansible_recap_row(std::string_view s) {
  const size_t colon = s.find(" : ok=");
  return colon != std::string_view::npos && colon > 0 && s.front() != ' ' && s.front() != '\t';
}

// Every line of the plays, whatever their tasks print, through "PLAY RECAP" and its rows; none when the
// run never reaches its recap before a prompt or a CI marker (an interrupted run is read as any other
// text). A line opening "+ " does not end it: `--diff` writes the added lines of a task's change so.
End scan_ansible(const Lines& lines, size_t i, size_t& reached, size_t limit) {
  std::string buf;
  End last;
  for (size_t j = i + 1; j < lines.size(); ++j) {
    reached = std::max(reached, j);
    const std::string_view raw = lines[j].text;
    if (lines.bytes(i, j) > limit || is_prompt_line(raw) || ci_marker(raw)) break;
    const std::string_view s = visible(lines[j].text, buf);
    if (!last) {
      if (opens_with(s, "PLAY RECAP")) last = j;
    } else if (ansible_recap_row(s)) {
      last = j;
    } else if (!trim_start(s).empty()) {
      break;
    }
  }
  return last;
}

// ---- Helm release ----

// Its command ("$ helm upgrade --install web ./chart"), the release notice ("Release "web" has been
// upgraded. Happy Helming!") or the status block ("NAME: web" over "LAST DEPLOYED: ...").
bool opens_helm_run(const Lines& lines, size_t i, const ShownLine& line) {
  const std::string_view s = line.text;
  if (echoed_tool_command(line, "helm")) return true;
  if (opens_with(s, "Release \"")) return true;
  return opens_with(s, "NAME: ") && i + 1 < lines.size() &&
         opens_with(lines[i + 1].text, "LAST DEPLOYED: ");
}

// Sections after which Helm writes only the chart's free text (tables, manifests, notes) to its end.
bool helm_free_text_heading(std::string_view s) {
  return s == "NOTES:" || s == "RESOURCES:" || s == "HOOKS:" || s == "MANIFEST:" || s == "USER-SUPPLIED VALUES:" ||
         s == "COMPUTED VALUES:";
}

// One of Helm's own lines before those sections: the status fields, the release notice, errors, warnings
// and the causes listed under them, and what it writes while pulling a chart.
bool helm_line(std::string_view s) {
  static constexpr std::string_view kHeads[] = {"NAME: ",     "LAST DEPLOYED: ", "NAMESPACE: ",  "STATUS: ",
                                                "REVISION: ", "TEST SUITE: ",    "Last Started:", "Last Completed:",
                                                "Phase: ",    "Release \"",      "Error: ",      "WARNING: ",
                                                "Pulled: ",   "Digest: ",        "* ",           "Rollback was a success"};
  return indented(s) || utils::starts_with_any(s, kHeads);
}

bool opens_pulumi_run(const ShownLine& line);

// A listing's column header as kubectl and Docker print it: three columns or more of capitals, digits and
// punctuation, two spaces or more between them ("NAME   READY   STATUS   RESTARTS   AGE").
bool column_header(std::string_view s) {
  if (s.empty() || s.front() < 'A' || s.front() > 'Z') return false;
  size_t columns = 1;
  for (size_t k = 0; k < s.size(); ++k) {
    const char c = s[k];
    if (c >= 'a' && c <= 'z') return false;
    if (c == ' ' && k + 2 < s.size() && s[k + 1] == ' ') {
      while (k + 1 < s.size() && s[k + 1] == ' ') ++k;
      ++columns;
    }
  }
  return columns >= 3;
}

// A log line opening with its date and time ("2026-12-14T10:00:00Z ...", "2026-12-14 10:00:00,123 ...").
bool stamped_line(std::string_view s) {
  return s.size() >= 16 && is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]) && is_digit(s[3]) && s[4] == '-' &&
         is_digit(s[5]) && is_digit(s[6]) && s[7] == '-' && is_digit(s[8]) && is_digit(s[9]) &&
         (s[10] == 'T' || s[10] == ' ') && is_digit(s[11]) && is_digit(s[12]) && s[13] == ':';
}

// What opens another tool's output at a line's start: a listing's header, a time-stamped log line, another
// release, a Pulumi, Terraform or Ansible run, a build, a diff, a test run or a web server's log.
bool opens_other_output(const Lines& lines, size_t j, std::string_view s) {
  if (indented(s)) return false;
  std::string buf;
  if (column_header(s) || stamped_line(s)) return true;
  const ShownLine line = shown_line(lines, j, buf);
  return opens_helm_run(lines, j, line) || opens_pulumi_run(line) || opens_terraform_run(lines, j, line) ||
         opens_ansible_run(line) || build_anchor(s) != Build::None ||
         opens_diff(lines, j) || opens_pytest_run(s) || access_log_line(s) || nginx_error_line(s);
}

// Helm's lines through the last before a prompt, a CI marker, a traced command or more than a few lines of
// other text; from "NOTES:" (or a resource table, hooks, a manifest, values) on, the chart's free text,
// blank lines and all, runs to the next of those. The notes are the last Helm writes: a line opening
// another tool's output ends them where no prompt does.
End scan_helm(const Lines& lines, size_t i, size_t& reached, size_t limit) {
  bool free_text = false;
  bool notes = false;
  bool ended = false;
  return scan_own_lines(lines, i, reached, limit, RunEnds::CommandLine, [&](std::string_view s, size_t j) {
    ended = ended || (notes && opens_other_output(lines, j, s));
    if (ended) return false;
    notes = notes || s == "NOTES:";
    free_text = free_text || helm_free_text_heading(s);
    return free_text || helm_line(s);
  });
}

// ---- Pulumi run ----

// Its command ("$ pulumi preview --stack dev") or its heading ("Previewing update (dev)", "Updating (dev)").
bool opens_pulumi_run(const ShownLine& line) {
  const std::string_view s = line.text;
  static constexpr std::string_view kHeads[] = {"Previewing update (", "Previewing destroy (", "Previewing refresh (",
                                                "Updating (", "Destroying (", "Refreshing ("};
  // Every heading opens with one of "PUDR".
  const bool may_head = !s.empty() && (s.front() == 'P' || s.front() == 'U' || s.front() == 'D' || s.front() == 'R');
  return echoed_tool_command(line, "pulumi") || (may_head && utils::starts_with_any(s, kHeads));
}

// One of Pulumi's own lines: its headings, the resource table (its rows indented, an operation sign or a
// tree glyph after the spaces), the diagnostics, outputs and totals under their headings, the confirmation
// and, without a terminal, its progress ("@ updating....").
bool pulumi_line(std::string_view s) {
  static constexpr std::string_view kHeads[] = {
      "Previewing ",  "Updating (",  "Destroying (", "Refreshing (", "View in Browser", "View Live:",
      "Loading policy packs", "Diagnostics:", "Outputs:", "Resources:", "Duration:", "Do you want to perform",
      "Permalink:",   "Policies:",   "@ ",           "\u251c",       "\u2514",       "\u2502"};
  return indented(s) || utils::starts_with_any(s, kHeads);
}

// Pulumi's lines and blank lines, through the last of its lines before a prompt, a CI marker, a traced
// command or more than a few lines of other text.
End scan_pulumi(const Lines& lines, size_t i, size_t& reached, size_t limit) {
  return scan_own_lines(lines, i, reached, limit, RunEnds::CommandLine, pulumi_line);
}

// The kind of region a line would open, asked in this order; None for a blank line or one that opens
// none.
enum class Opener : uint8_t {
  None, EchoedVcs, Diff, Markup, JsonLines, Json, CiLog, W3cLog, TestRun, Build, TscRun, MavenRun, XcodeBuild, CargoTest,
  AccessLog, AnsibleRun, HelmRun, PulumiRun, TerraformRun, Markdown, Yaml, Toml
};

// The openings a line may make only when it begins with certain bytes, each a bit: most lines begin with a
// byte that rules all of them out, and are asked only what a line may hold anywhere (a compiler's, tsc's,
// Maven's or an access log's line).
enum OpenerBit : uint16_t {
  kDiffBit = 1 << 0, kMarkupBit = 1 << 1, kJsonBit = 1 << 2, kCiBit = 1 << 3, kW3cBit = 1 << 4,
  kPytestBit = 1 << 5, kXcodeBit = 1 << 6, kCargoBit = 1 << 7, kNginxBit = 1 << 8, kAnsibleBit = 1 << 9,
  kHelmBit = 1 << 10, kPulumiBit = 1 << 11, kTerraformBit = 1 << 12, kYamlBit = 1 << 13, kBuildBit = 1 << 14,
  kEveryOpenerBit = 0x7fff,
  // The openings read from the command a line echoes after its prompt.
  kCommandOpenerBits = kAnsibleBit | kHelmBit | kPulumiBit | kTerraformBit
};

// By a line's first byte, the openings read from it (the markup, JSON, TOML and cargo ones are read
// after the line's blanks: see kOpenersByTrimmedFirst). The text's first line and a line with terminal
// escapes (shown with other first bytes) may make any; a line echoing a command after its prompt those of
// its first bytes and those read from a command.
constexpr std::array<uint16_t, 256> kOpenersByFirst = [] {
  std::array<uint16_t, 256> t{};
  const auto add = [&](std::string_view bytes, uint16_t bit) {
    for (char c : bytes) t[static_cast<unsigned char>(c)] |= bit;
  };
  add("d-I", kDiffBit);                          // "diff --git", "--- a", "Index: "
  add("[nmgI0123456789", kBuildBit);             // "[3/40]", "ninja: ", "make: ", "In file included from ", ...
  add("#:s0123456789", kCiBit);                  // "##[group]", "::group::", "section_start:", a time stamp
  add("#", kW3cBit);                             // "#Fields:"
  add("=.FEsxX ", kPytestBit);                   // "==== test session starts", "..F.. [ 27%]"
  add("ABCDEFGHIJKLMNOPQRSTUVWXYZ", kXcodeBit);  // "CompileC ..."
  add("0123456789", kNginxBit);                  // "2026/12/14 10:00:00 [error] ..."
  add("P", kAnsibleBit);                         // "PLAY ["
  add("RN", kHelmBit);                           // "Release \"", "NAME: "
  add("PUDR", kPulumiBit);                       // "Previewing update (", "Updating (", ...
  add("TI\xe2", kTerraformBit);                  // "Terraform ...", "Initializing ...", the box's first byte
  add("-_abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", kYamlBit);  // "---", "spec:"
  return t;
}();

constexpr std::array<uint16_t, 256> kOpenersByTrimmedFirst = [] {
  std::array<uint16_t, 256> t{};
  t['<'] = kMarkupBit;
  t['{'] = t['['] = kJsonBit;  // newline-delimited JSON, a JSON or a TOML document
  t['r'] = t['R'] = t['D'] = kCargoBit;
  return t;
}();

// What the openings read from anywhere in a line look for first, each a bit of line_marks(): a compiler's
// line holds a ':' (past its first byte), an access log's line a '[' and a '"' (its time, its request), an
// Xcode step a '(', a prompt naming its user an '@' and a tsc diagnostic "TS".
enum LineMark : uint8_t { kColonMark = 1, kRequestMark = 2, kParenMark = 4, kAtMark = 8, kTsMark = 16, kEveryMark = 31 };

// Bytes that make a mark only with another, past the marks.
enum HalfMark : uint8_t { kTeeByte = 32, kBracketByte = 64, kQuoteByte = 128 };

constexpr std::array<uint8_t, 256> kMarkOfByte = [] {
  std::array<uint8_t, 256> t{};
  t[':'] = kColonMark, t['('] = kParenMark, t['@'] = kAtMark;
  t['T'] = kTeeByte, t['['] = kBracketByte, t['"'] = kQuoteByte;
  return t;
}();

// The marks of line `s` from byte `from` on, a byte at a time.
uint8_t line_marks_from(std::string_view s, size_t from) {
  uint8_t bytes = 0;
  for (size_t k = from; k < s.size(); ++k) bytes |= kMarkOfByte[static_cast<unsigned char>(s[k])];
  uint8_t marks = bytes & (kColonMark | kParenMark | kAtMark);
  if ((bytes & kBracketByte) && (bytes & kQuoteByte)) marks |= kRequestMark;
  if (bytes & kTeeByte) {
    for (size_t k = from; k + 1 < s.size(); ++k)
      if (s[k] == 'T' && s[k + 1] == 'S') marks |= kTsMark;
  }
  return marks;
}

// The marks from what a pass over a line's places but its last saw (a ':', '[', '"', '(', '@', or a 'T' with
// an 'S' after it) and from its last byte.
uint8_t marks_seen(bool colon, bool bracket, bool quote, bool paren, bool at, bool ts, unsigned char last_byte) {
  const uint8_t last = kMarkOfByte[last_byte];
  const bool request = (bracket || (last & kBracketByte)) && (quote || (last & kQuoteByte));
  return (colon ? uint8_t{kColonMark} : uint8_t{0}) | (paren ? uint8_t{kParenMark} : uint8_t{0}) |
         (at ? uint8_t{kAtMark} : uint8_t{0}) | (ts ? uint8_t{kTsMark} : uint8_t{0}) |
         (request ? uint8_t{kRequestMark} : uint8_t{0}) | (last & (kColonMark | kParenMark | kAtMark));
}

#if defined(QL_LINE_MARKS_WIDE)
__attribute__((target("avx2"))) inline bool any_wide(__m256i found) { return !_mm256_testz_si256(found, found); }

// line_marks thirty-two places at a time, for a line of thirty-three bytes or more.
__attribute__((target("avx2"))) uint8_t line_marks_wide(std::string_view s) {
  constexpr size_t kRead = 33;  // the bytes one step reads: thirty-two places and the byte after the last
  const size_t n = s.size();
  const auto* p = s.data();
  // found[k] for the byte kMarkBytes[k], found[5] for a 'T' with an 'S' after it.
  constexpr char kMarkBytes[] = {':', '[', '"', '(', '@'};
  __m256i wanted[5];
  __m256i found[6];
  for (size_t k = 0; k < 5; ++k) wanted[k] = _mm256_set1_epi8(kMarkBytes[k]);
  for (__m256i& f : found) f = _mm256_setzero_si256();
  // The last step reads the last bytes, over places read before if need be.
  for (size_t i = 0;; i = std::min(i + 32, n - kRead)) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
    for (size_t k = 0; k < 5; ++k) found[k] = _mm256_or_si256(found[k], _mm256_cmpeq_epi8(v0, wanted[k]));
    found[5] = _mm256_or_si256(found[5], _mm256_and_si256(_mm256_cmpeq_epi8(v0, _mm256_set1_epi8('T')),
                                                          _mm256_cmpeq_epi8(v1, _mm256_set1_epi8('S'))));
    if (i == n - kRead) break;
  }
  return marks_seen(any_wide(found[0]), any_wide(found[1]), any_wide(found[2]), any_wide(found[3]),
                    any_wide(found[4]), any_wide(found[5]), static_cast<unsigned char>(p[n - 1]));
}

#endif

// The marks of a line: one pass over it, sixteen places at a time (each place read with the byte after
// it), where each opening's own search would read it again; thirty-two at a time where the processor
// allows. A line shorter than one step is read a byte at a time.
uint8_t line_marks(std::string_view s) {
#if defined(QL_LINE_MARKS_WIDE)
  if (s.size() >= 33 && utils::cpu_has_avx2()) return line_marks_wide(s);
#endif
#if defined(__SSE2__)
  constexpr size_t kRead = 17;  // the bytes one step reads: sixteen places and the byte after the last
  const size_t n = s.size();
  const auto* p = s.data();
  if (n >= kRead) {
    __m128i colon = _mm_setzero_si128(), bracket = colon, quote = colon, paren = colon, at = colon, ts = colon;
    // The last step reads the last bytes, over places read before if need be: a mark is held or not. Its
    // last byte is a place of its own, read after it.
    for (size_t i = 0;; i = std::min(i + 16, n - kRead)) {
      const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
      colon = _mm_or_si128(colon, _mm_cmpeq_epi8(v0, _mm_set1_epi8(':')));
      bracket = _mm_or_si128(bracket, _mm_cmpeq_epi8(v0, _mm_set1_epi8('[')));
      quote = _mm_or_si128(quote, _mm_cmpeq_epi8(v0, _mm_set1_epi8('"')));
      paren = _mm_or_si128(paren, _mm_cmpeq_epi8(v0, _mm_set1_epi8('(')));
      at = _mm_or_si128(at, _mm_cmpeq_epi8(v0, _mm_set1_epi8('@')));
      ts = _mm_or_si128(ts, _mm_and_si128(_mm_cmpeq_epi8(v0, _mm_set1_epi8('T')), _mm_cmpeq_epi8(v1, _mm_set1_epi8('S'))));
      if (i == n - kRead) break;
    }
    const auto seen = [](__m128i found) { return _mm_movemask_epi8(found) != 0; };
    return marks_seen(seen(colon), seen(bracket), seen(quote), seen(paren), seen(at), seen(ts),
                      static_cast<unsigned char>(p[n - 1]));
  }
#endif
  return line_marks_from(s, 0);
}

// `escapes`: whether the text holds an ESC anywhere.
Opener opener_at(const Lines& lines, size_t i, size_t first_text_line, bool escapes, PromptMemo& memo) {
  const std::string_view s = lines[i].text;
  const std::string_view t = trim_start(s);
  if (t.empty()) return Opener::None;
  // A line with escapes shows other bytes than it holds: every opening is asked of it.
  const bool escaped = escapes && s.find('\x1b') != std::string_view::npos;
  const uint8_t marks = escaped ? uint8_t{kEveryMark} : line_marks(s);
  // A prompt opens with "$ ", "% ", "PS " or a user's name and its '@'.
  const bool may_prompt = s.front() == '$' || s.front() == '%' || (marks & kAtMark) ||
                          (s.size() >= 3 && s[0] == 'P' && s[1] == 'S' && s[2] == ' ');
  const size_t prompt = may_prompt ? memo.prompt_length(s) : 0;
  // The first line echoes a command without a prompt, and a line with escapes shows other first bytes:
  // either may make any opening. A prompt's line opens with its own bytes too, and its command adds the
  // openings read from a command.
  const bool any = i == 0 || escaped;
  const uint16_t may = any ? kEveryOpenerBit
                           : kOpenersByFirst[static_cast<unsigned char>(s.front())] |
                                 kOpenersByTrimmedFirst[static_cast<unsigned char>(t.front())] |
                                 (prompt != 0 ? static_cast<uint16_t>(kCommandOpenerBits) : uint16_t{0});
  if (prompt != 0 ? memo.vcs_command(s.substr(prompt)) : i == 0 && opens_vcs_output(lines, i, prompt)) {
    return Opener::EchoedVcs;
  }
  if ((may & kDiffBit) && opens_diff(lines, i)) return Opener::Diff;
  if ((may & kMarkupBit) && t.front() == '<' && opens_markup(t)) return Opener::Markup;
  if ((may & kJsonBit) && t.front() == '{' && json_object_line(s)) return Opener::JsonLines;
  if ((may & kJsonBit) && (t.front() == '{' || t.front() == '[') && opens_json(t)) return Opener::Json;
  if ((may & kCiBit) && group_close_for(s)) return Opener::CiLog;
  if ((may & kW3cBit) && s.front() == '#' && w3c_directive(s)) return Opener::W3cLog;
  // A session's heading opens with "====", a progress row ends with "%]".
  if ((may & kPytestBit) && (s.front() == '=' || s.back() == ']') && opens_pytest_run(s)) return Opener::TestRun;
  // A compiler's line opens with its source, never a blank.
  if (((may & kBuildBit) || ((marks & kColonMark) && s.front() != ' ')) && build_anchor(s) != Build::None) {
    return Opener::Build;
  }
  std::string buf;
  const ShownLine line = shown_line(lines, i, buf, prompt, escaped);
  if ((marks & kTsMark) && tsc_diagnostic(line.text)) return Opener::TscRun;
  if (line.text.ends_with('.') && closes_with(line.text, "[INFO] Scanning for projects...")) return Opener::MavenRun;
  if ((may & kXcodeBit) && (marks & kParenMark) && xcode_step(s)) return Opener::XcodeBuild;
  if ((may & kCargoBit) && opens_cargo_test(s)) return Opener::CargoTest;
  if (((marks & kRequestMark) && access_log_line(s)) || ((may & kNginxBit) && nginx_error_line(s))) {
    return Opener::AccessLog;
  }
  if ((may & kAnsibleBit) && opens_ansible_run(line)) return Opener::AnsibleRun;
  if ((may & kHelmBit) && opens_helm_run(lines, i, line)) return Opener::HelmRun;
  if ((may & kPulumiBit) && opens_pulumi_run(line)) return Opener::PulumiRun;
  if ((may & kTerraformBit) && opens_terraform_run(lines, i, line)) return Opener::TerraformRun;
  if (i == first_text_line && markdown_title(s)) return Opener::Markdown;
  if ((may & kYamlBit) && opens_yaml(lines, i)) return Opener::Yaml;
  if ((may & kJsonBit) && t.front() == '[' && opens_toml(lines, i)) return Opener::Toml;
  return Opener::None;
}

// The first bytes that leave a line to opener_at before its bytes are read (see PlainLines): those
// openings are read from, a prompt's ("$ ", "% ") and a tab (the openings read after a line's blanks).
constexpr std::array<bool, 256> kAskedByFirst = [] {
  std::array<bool, 256> t{};
  for (size_t c = 0; c < 256; ++c) t[c] = kOpenersByFirst[c] != 0 || kOpenersByTrimmedFirst[c] != 0;
  t['$'] = t['%'] = t['\t'] = true;
  t[' '] = false;  // read past the blanks
  return t;
}();

// The places, a bit each, of the marks PlainLines looks for in sixty-four bytes: '@', '"', ESC and a 'T'
// before an 'S' ("loud"), and ':'.
struct PlainMarks {
  uint64_t loud = 0;
  uint64_t colon = 0;
};

#if defined(QL_LINE_MARKS_WIDE)
// The marks of the sixty-four places at `p`, thirty-two at a time (each read with the byte after it).
__attribute__((target("avx2"))) PlainMarks plain_marks_wide(const char* p) {
  PlainMarks m;
  for (size_t k = 0; k < 64; k += 32) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k + 1));
    const __m256i loud = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(v0, _mm256_set1_epi8('@')), _mm256_cmpeq_epi8(v0, _mm256_set1_epi8('"'))),
        _mm256_or_si256(_mm256_cmpeq_epi8(v0, _mm256_set1_epi8('\x1b')),
                        _mm256_and_si256(_mm256_cmpeq_epi8(v0, _mm256_set1_epi8('T')),
                                         _mm256_cmpeq_epi8(v1, _mm256_set1_epi8('S')))));
    m.loud |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(loud))) << k;
    m.colon |= static_cast<uint64_t>(static_cast<uint32_t>(
                   _mm256_movemask_epi8(_mm256_cmpeq_epi8(v0, _mm256_set1_epi8(':')))))
               << k;
  }
  return m;
}
#endif

// Tells, for lines read in order, lines opener_at surely finds None for, from their first and last bytes
// and from the bytes they hold, found over the text in steps of sixty-four bytes rather than line by line:
// a text of many plain lines (a listing of paths, a disassembly) holds no byte any opening looks for
// anywhere in a line. A line it does not tell is asked of opener_at.
class PlainLines {
 public:
  PlainLines(std::string_view text, size_t first_text_line) : text_(text), first_text_line_(first_text_line) {}

  // Whether line `j` (its content `s`) opens nothing, as far as told here.
  [[gnu::always_inline]] bool plain(size_t j, std::string_view s) {
    if (s.empty() || kAskedByFirst[static_cast<unsigned char>(s.front())] || j == 0 || j == first_text_line_) {
      return false;
    }
    // Maven's opening ends with '.', PowerShell's prompt opens with "PS ".
    if (s.back() == '.' || opens_with(s, "PS ")) return false;
    const bool blank = s.front() == ' ';
    if (blank) {
      // Markup, JSON, TOML and cargo's openings are read after the blanks, a pytest row ends with ']'.
      size_t k = 1;
      while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
      if (k == s.size() || kOpenersByTrimmedFirst[static_cast<unsigned char>(s[k])] != 0 || s.back() == ']') {
        return false;
      }
    }
    // The openings read from anywhere in a line look for an '@' (a prompt's user), "TS", a '"' (an access
    // log's request) and, in a line opening with no blank, a ':' (a compiler's line); a line with an escape
    // is shown otherwise. Where line after line holds such a byte (a symbol table's "@GLIBC_2.2.5"), the
    // bytes are read no more: every line is asked of opener_at anyway.
    if (misses_ >= kMisses) return false;
    if (holds_mark(static_cast<size_t>(s.data() - text_.data()), s.size(), !blank)) {
      ++misses_;
      return false;
    }
    misses_ = 0;
    return true;
  }

 private:
  static constexpr size_t kStep = 64;
  static constexpr size_t kMisses = 16;  // lines in a row read for none told plain
  using Marks = PlainMarks;
  // The marks of the step at `base` (a multiple of kStep).
  Marks marks_of(size_t base) const {
    Marks m;
    const char* const p = text_.data() + base;
#if defined(__SSE2__)
    // Each place is read with the byte after it: a step reads one byte past itself.
    if (base + kStep + 1 <= text_.size()) {
#if defined(QL_LINE_MARKS_WIDE)
      if (wide_) return plain_marks_wide(p);
#endif
      const auto same = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
      for (size_t k = 0; k < kStep; k += 16) {
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k + 1));
        const __m128i loud = _mm_or_si128(_mm_or_si128(same(v0, '@'), same(v0, '"')),
                                          _mm_or_si128(same(v0, '\x1b'), _mm_and_si128(same(v0, 'T'), same(v1, 'S'))));
        m.loud |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(loud))) << k;
        m.colon |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(same(v0, ':')))) << k;
      }
      return m;
    }
#endif
    const char* const end = text_.data() + text_.size();
    for (size_t k = 0; k < kStep && p + k < end; ++k) {
      const char c = p[k];
      if (c == '@' || c == '"' || c == '\x1b' || (c == 'T' && p + k + 1 < end && p[k + 1] == 'S')) {
        m.loud |= uint64_t{1} << k;
      }
      if (c == ':') m.colon |= uint64_t{1} << k;
    }
    return m;
  }
  // Whether bytes [at, at + n) (n > 0) hold a loud mark, or, with `colon`, a ':'.
  bool holds_mark(size_t at, size_t n, bool colon) {
    const size_t end = at + n;
    size_t base = at - at % kStep;
    uint64_t in = ~uint64_t{0} << (at - base);
    for (;;) {
      if (base != base_) base_ = base, marks_ = marks_of(base);
      const uint64_t held = marks_.loud | (colon ? marks_.colon : 0);
      if (end - base <= kStep) {
        if (end - base < kStep) in &= (uint64_t{1} << (end - base)) - 1;
        return (held & in) != 0;
      }
      if ((held & in) != 0) return true;
      base += kStep;
      in = ~uint64_t{0};
    }
  }

  std::string_view text_;
  size_t first_text_line_;
  bool wide_ = utils::cpu_has_avx2();
  size_t misses_ = 0;
  size_t base_ = std::string_view::npos;  // the step marks_ holds
  Marks marks_;
};

// The scans that read only the lines from the opening one, within a bound: a run's, or a document's.
struct UniformScan {
  End (*scan)(const Lines&, size_t, size_t&, size_t);
  RegionKind kind;
  bool run;
};
// By opener, from Opener::JsonLines on; CiLog, Build and Markdown take other arguments.
constexpr UniformScan kUniformScans[] = {
    {scan_json_lines, RegionKind::JsonLines, true},
    {scan_json, RegionKind::Json, false},          {nullptr, RegionKind::CiLog, false},
    {scan_w3c, RegionKind::W3cLog, false},         {scan_pytest, RegionKind::TestRun, false},
    {nullptr, RegionKind::Build, true},            {scan_tsc, RegionKind::TscRun, false},
    {scan_maven, RegionKind::MavenRun, true},      {scan_xcode, RegionKind::XcodeBuild, true},
    {scan_cargo_test, RegionKind::CargoTest, true}, {scan_access_log, RegionKind::AccessLog, true},
    {scan_ansible, RegionKind::AnsibleRun, true},  {scan_helm, RegionKind::HelmRun, true},
    {scan_pulumi, RegionKind::PulumiRun, true},    {scan_terraform, RegionKind::TerraformRun, true},
    {nullptr, RegionKind::Markdown, false},        {scan_yaml, RegionKind::Yaml, false},
    {scan_toml, RegionKind::Toml, false},
};
static_assert(std::size(kUniformScans) == static_cast<size_t>(Opener::Toml) - static_cast<size_t>(Opener::JsonLines) + 1);

}  // namespace

std::vector<DocumentRegion> find_document_regions(std::string_view text, size_t* line_feeds) {
  std::vector<DocumentRegion> regions;
  if (text.size() < 64) {
    if (line_feeds != nullptr) *line_feeds = utils::count_byte(text, '\n');
    return regions;
  }
  // The lines as the stream reader cuts them (a line feed ends a line, a carriage return before it is
  // not part of it; past the last line feed a lone carriage return ends one), read in place.
  Lines lines(text);
  const size_t last_lf = text.rfind('\n');
  const size_t tail = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  // Writes the lines of [begin, end), whole lines each ending with a line feed, from lines[at] on. The
  // line feeds are found 64 bytes at a time (any_line_feed), not by a byte search (memchr) per line,
  // whose fixed cost a text of short lines pays at every line.
  const auto write_lf_lines = [&](size_t begin, size_t end, size_t at) {
    size_t p = begin;
    utils::any_line_feed(text.substr(begin, end - begin), [&](size_t nl) {
      const size_t lf = begin + nl;
      const size_t content_end = lf > p && text[lf - 1] == '\r' ? lf - 1 : lf;
      lines[at++] = {text.substr(p, content_end - p)};
      p = lf + 1;
      return false;
    });
  };
  // Past the last line feed a lone carriage return ends a line.
  const size_t tail_lines = utils::count_byte(text.substr(tail), '\r') + 1;
  // Up to the last line feed every line ends with one. A long text is cut there in blocks of whole lines,
  // each block's lines counted and then written in place on the pool.
  constexpr size_t kLineBlockBytes = size_t{1} << 20;
  size_t pos = 0;
  // Whether the text holds a terminal escape: one search of the whole text spares each line its own. A
  // long text's blocks are searched on the pool as their lines are counted.
  bool escapes = false;
  if (tail >= 2 * kLineBlockBytes) {
    std::vector<size_t> blocks{0};
    for (size_t at = kLineBlockBytes; at < tail; at = blocks.back() + kLineBlockBytes) {
      const size_t next = text.find('\n', at - 1) + 1;
      if (next >= tail) break;
      blocks.push_back(next);
    }
    blocks.push_back(tail);
    std::vector<size_t> first_line(blocks.size(), 0);
    std::atomic<bool> block_escapes{false};
    // Isolated: while this thread waits for the blocks it takes up no other task of its caller (counting
    // the whole text, say), which would hold the lines up until that task ended.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks.size() - 1, 1), [&](const tbb::blocked_range<size_t>& range) {
        for (size_t b = range.begin(); b != range.end(); ++b) {
          const std::string_view block = text.substr(blocks[b], blocks[b + 1] - blocks[b]);
          first_line[b + 1] = utils::count_byte(block, '\n');
          if (!block_escapes.load(std::memory_order_relaxed) && block.find('\x1b') != std::string_view::npos) {
            block_escapes.store(true, std::memory_order_relaxed);
          }
        }
      });
      escapes = block_escapes.load() || text.substr(tail).find('\x1b') != std::string_view::npos;
      for (size_t b = 1; b < first_line.size(); ++b) first_line[b] += first_line[b - 1];
      if (line_feeds != nullptr) *line_feeds = first_line.back();
      lines.reserve(first_line.back() + tail_lines);
      lines.resize(first_line.back());
      tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks.size() - 1, 1), [&](const tbb::blocked_range<size_t>& range) {
        for (size_t b = range.begin(); b != range.end(); ++b) write_lf_lines(blocks[b], blocks[b + 1], first_line[b]);
      });
    });
    pos = tail;
  } else {
    // Sized once from the count of line ends: a text of short lines holds many, and a list grown by
    // doubling would hold half as much again beside it while it grows.
    const size_t lf_lines = utils::count_byte(text.substr(0, tail), '\n');
    if (line_feeds != nullptr) *line_feeds = lf_lines;
    lines.reserve(lf_lines + tail_lines);
    lines.resize(lf_lines);
    write_lf_lines(0, tail, 0);
    escapes = text.find('\x1b') != std::string_view::npos;
    pos = tail;
  }
  while (pos < text.size()) {
    const size_t cr = text.find('\r', pos);
    const size_t content_end = cr == std::string_view::npos ? text.size() : cr;
    lines.push_back({text.substr(pos, content_end - pos)});
    pos = lines.end_of(lines.size() - 1);
  }
  const size_t limit = kDocumentRegionMaxBytes;
  size_t first_text_line = 0;
  while (first_text_line < lines.size() && trim_start(lines[first_text_line].text).empty()) ++first_text_line;
  // What a line may open depends on the lines alone: it is found for a window of lines from the one the
  // scans below have reached, which decide in order where regions begin and end. The window grows while
  // the scans reach the end of the last one line by line, and starts small again after a scan jumped past
  // it, so that few of the lines a scan jumps over are asked; a large window is asked on the pool.
  constexpr size_t kFirstWindow = 64, kLastWindow = 65536, kPooledWindow = 4096;
  std::vector<Opener, utils::PageAllocator<Opener>> openers(lines.size());
  size_t known_to = 0;  // openers[i] is known for every line the scans reach below this
  size_t window = kFirstWindow / 2;
  PromptMemo prompts;  // the scans' own, on this thread
  for (size_t i = 0; i < lines.size();) {
    if (i >= known_to) {
      window = i == known_to ? std::min(window * 2, kLastWindow) : kFirstWindow;
      known_to = std::min(lines.size(), i + window);
      auto ask = [&](size_t from, size_t to) {
        PlainLines plain(text, first_text_line);
        PromptMemo memo;
        for (size_t j = from; j != to; ++j) {
          openers[j] =
              plain.plain(j, lines[j].text) ? Opener::None : opener_at(lines, j, first_text_line, escapes, memo);
        }
      };
      if (window < kPooledWindow) {
        ask(i, known_to);
      } else {
        tbb::parallel_for(tbb::blocked_range<size_t>(i, known_to, 256),
                          [&](const tbb::blocked_range<size_t>& range) { ask(range.begin(), range.end()); });
      }
    }
    const Opener opener = openers[i];
    if (opener == Opener::None) {
      ++i;
      continue;
    }
    const std::string_view s = lines[i].text;
    End end;
    size_t reached = i;
    RegionKind kind = RegionKind::Build;
    switch (opener) {
      case Opener::None: break;
      case Opener::EchoedVcs:
        end = scan_until_prompt(lines, i, reached, limit, prompts), kind = RegionKind::EchoedVcs;
        // Output holding a unified diff is read as its diffs (and the lines around them) instead; a diff
        // right under the command takes the command line in, so that one text holds both.
        if (end && std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                               lines.begin() + static_cast<std::ptrdiff_t>(*end) + 1,
                               [](const Line& l) { return opens_with(l.text, "diff --git "); })) {
          end.reset();
          reached = i + 1;
          if (i + 1 < lines.size() && opens_diff(lines, i + 1)) end = scan_diff(lines, i + 1, reached), kind = RegionKind::Diff;
        }
        break;
      case Opener::Diff: end = scan_diff(lines, i, reached), kind = RegionKind::Diff; break;
      case Opener::Markup: {
        std::string root;
        end = scan_markup(lines, i, reached, limit, root);
        kind = root == "testsuites" || root == "testsuite" ? RegionKind::TestReport : RegionKind::Markup;
        break;
      }
      case Opener::CiLog: end = scan_ci(lines, i, reached, *group_close_for(s), limit), kind = RegionKind::CiLog; break;
      case Opener::Build: end = scan_build(lines, i, reached, build_anchor(s), kBuildRegionMaxBytes), kind = RegionKind::Build; break;
      case Opener::Markdown:
        // Only the text's first line opens one: the scan reads to the text's end once, and leaves the lines
        // it read to the other kinds when it finds no document.
        end = scan_markdown(lines, i, limit), kind = RegionKind::Markdown;
        break;
      default: {
        const UniformScan& scan = kUniformScans[static_cast<size_t>(opener) - static_cast<size_t>(Opener::JsonLines)];
        end = scan.scan(lines, i, reached, scan.run ? kBuildRegionMaxBytes : limit), kind = scan.kind;
        break;
      }
    }
    const bool run = kind == RegionKind::Build || kind == RegionKind::XcodeBuild || kind == RegionKind::CargoTest ||
                     kind == RegionKind::MavenRun || kind == RegionKind::TerraformRun ||
                     kind == RegionKind::AccessLog || kind == RegionKind::AnsibleRun ||
                     kind == RegionKind::HelmRun || kind == RegionKind::PulumiRun || kind == RegionKind::JsonLines;
    const size_t bound = run ? kBuildRegionMaxBytes : limit;
    if (end && *end >= i + 2 && lines.bytes(i, *end) <= bound) {
      regions.push_back({lines.begin_of(i), lines.end_of(*end), i + 1, *end + 1, kind});
      i = *end + 1;
    } else {
      // A scan that found no region is not repeated from inside the lines it read: every line is read
      // by a bounded number of scans, however the text is made.
      i = std::max(i + 1, reached);
    }
  }
  return regions;
}

}  // namespace ql::core::text_slicer
