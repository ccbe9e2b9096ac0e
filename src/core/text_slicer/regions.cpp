#include "core/text_slicer/regions.hpp"

#include <algorithm>
#include <optional>

#include "core/plugin_config_loader/command_words.hpp"

namespace ql::core::text_slicer {

namespace {

struct Line {
  std::string_view text;  // without its line end
  size_t begin = 0;       // byte offset in the text
  size_t end = 0;         // past its line end
  uint64_t number = 0;
};

using Lines = std::vector<Line>;
using End = std::optional<size_t>;  // index of a region's last line

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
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
  if (s.starts_with("diff --git ")) return true;
  const bool next_plus = i + 1 < lines.size() && lines[i + 1].text.starts_with("+++ ");
  if (s.starts_with("--- ") && next_plus) return true;
  return s.starts_with("Index: ") && i + 1 < lines.size() && lines[i + 1].text.starts_with("=====");
}

// "@@ -a[,b] +c[,d] @@": the old and new line counts.
std::optional<std::pair<uint64_t, uint64_t>> hunk_counts(std::string_view s) {
  if (!s.starts_with("@@ -")) return std::nullopt;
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
    if (s.starts_with("\\ ") || s.starts_with("Binary files") || s.starts_with("GIT binary patch")) {
      hunk_seen = true;
      last = j;
      continue;
    }
    if (s.starts_with("--- ") && !(j + 1 < lines.size() && lines[j + 1].text.starts_with("+++ "))) break;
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

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == ':' || c == '-' ||
         c == '.';
}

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
  for (; j < lines.size() && lines[j].end - lines[i].begin <= limit; ++j) {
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
  return t.starts_with("{\"") || t.starts_with("[{") || t.starts_with("[\"") || t.starts_with("[ {");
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
  for (size_t j = i; j < lines.size() && lines[j].end - lines[i].begin <= limit; ++j) {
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

// ---- echoed version-control command ----

bool is_prompt_line(std::string_view s) { return plugin_config_loader::shell_prompt_length(s) > 0; }

bool opens_vcs_output(const Lines& lines, size_t i) {
  const std::string_view s = lines[i].text;
  if (!is_prompt_line(s) && i != 0) return false;
  return plugin_config_loader::opens_with_vcs_command(s);
}

End scan_until_prompt(const Lines& lines, size_t i, size_t& reached, size_t limit) {
  size_t last = i;
  for (size_t j = i + 1; j < lines.size(); ++j) {
    reached = std::max(reached, j);
    if (is_prompt_line(lines[j].text)) break;
    if (lines[j].end - lines[i].begin > limit) return std::nullopt;
    last = j;
  }
  return last;
}

// ---- CI group ----

std::optional<std::string_view> group_close_for(std::string_view s) {
  const std::string_view t = without_stamp(s);
  if (t.starts_with("##[group]")) return "##[endgroup]";
  if (t.starts_with("::group::")) return "::endgroup::";
  if (t.starts_with("section_start:")) return "section_end:";
  return std::nullopt;
}

bool ci_marker(std::string_view s) {
  const std::string_view t = without_stamp(s);
  return t.starts_with("##[") || (t.starts_with("::") && t.find("::", 2) != std::string_view::npos) ||
         t.starts_with("section_start:") || t.starts_with("section_end:");
}

// The job log: through its last CI marker line before a prompt.
End scan_ci(const Lines& lines, size_t i, size_t& reached, std::string_view close, size_t limit) {
  size_t last = i;
  bool closed = false;
  for (size_t j = i + 1; j < lines.size(); ++j) {
    reached = std::max(reached, j);
    const std::string_view s = lines[j].text;
    if (is_prompt_line(s) || lines[j].end - lines[i].begin > limit) break;
    if (ci_marker(s)) {
      last = j;
      closed = closed || without_stamp(s).starts_with(close);
    }
  }
  if (!closed) return std::nullopt;
  return last;
}

// ---- W3C extended log ----

bool w3c_directive(std::string_view s) {
  return s.starts_with("#Software:") || s.starts_with("#Version:") || s.starts_with("#Date:") ||
         s.starts_with("#Fields:") || s.starts_with("#Start-Date:") || s.starts_with("#End-Date:") ||
         s.starts_with("#Remark:");
}

End scan_w3c(const Lines& lines, size_t i, size_t& reached, size_t limit) {
  size_t j = i;
  bool fields = false;
  for (; j < lines.size() && w3c_directive(lines[j].text); ++j) fields = fields || lines[j].text.starts_with("#Fields:");
  if (!fields || j == lines.size()) return std::nullopt;
  size_t last = j - 1;
  for (; j < lines.size(); ++j) {
    reached = std::max(reached, j);
    const std::string_view s = lines[j].text;
    if (s.empty() || s == "\r" || w3c_directive(s)) break;
    if (lines[j].end - lines[i].begin > limit) return std::nullopt;
    last = j;
  }
  return last;
}

// ---- pytest session ----

// "===== test session starts =====", "===== FAILURES =====" or a progress row "....F.. [ 27%]".
bool opens_pytest_run(std::string_view s) {
  if (s.starts_with("====")) {
    return s.find(" test session starts ") != std::string_view::npos || s.find(" FAILURES ") != std::string_view::npos ||
           s.find(" ERRORS ") != std::string_view::npos;
  }
  if (s.empty() || s.size() > 200 || !s.ends_with("%]")) return false;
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
  if (s.empty() || (!is_digit(s.front()) && !s.starts_with("no tests ran"))) return false;
  const size_t in = s.rfind(" in ");
  if (in == std::string_view::npos) return false;
  const bool counted = s.find(" passed") != std::string_view::npos || s.find(" failed") != std::string_view::npos ||
                       s.find(" error") != std::string_view::npos || s.find(" skipped") != std::string_view::npos ||
                       s.starts_with("no tests ran");
  size_t pos = in + 4;
  return counted && read_number(s, pos) && s.find('s', pos) != std::string_view::npos;
}

End scan_pytest(const Lines& lines, size_t i, size_t& reached, size_t limit) {
  for (size_t j = i + 1; j < lines.size(); ++j) {
    reached = std::max(reached, j);
    const std::string_view s = lines[j].text;
    if (is_prompt_line(s) || lines[j].end - lines[i].begin > limit) break;
    if (closes_pytest_run(s)) return j;
  }
  return std::nullopt;
}

// ---- build runs ----

enum class Build { None, Ninja, Make };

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
  if (s.starts_with("make") || s.starts_with("gmake")) {
    size_t pos = s.starts_with("make") ? 4 : 5;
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

Build build_anchor(std::string_view s) {
  if (ninja_progress(s) || s.starts_with("ninja: ")) return Build::Ninja;
  if (make_line(s)) return Build::Make;
  return Build::None;
}

End scan_build(const Lines& lines, size_t i, size_t& reached, Build kind) {
  size_t last = i;
  for (size_t j = i + 1; j < lines.size(); ++j) {
    reached = std::max(reached, j);
    const std::string_view s = lines[j].text;
    if (is_prompt_line(s)) break;
    if (build_anchor(s) == kind) {
      last = j;
      if (kind == Build::Ninja && (s.starts_with("ninja: build stopped") || s.starts_with("ninja: no work to do"))) break;
    }
  }
  return last;
}

}  // namespace

std::vector<DocumentRegion> find_document_regions(std::string_view text) {
  std::vector<DocumentRegion> regions;
  if (text.size() < 64) return regions;
  // The lines as the stream reader cuts them (a line feed ends a line, a carriage return before it is
  // not part of it; past the last line feed a lone carriage return ends one), read in place.
  Lines lines;
  lines.reserve(text.size() / 64 + 1);
  const size_t last_lf = text.rfind('\n');
  for (size_t pos = 0; pos < text.size();) {
    size_t content_end = 0, end = 0;
    if (last_lf != std::string_view::npos && pos <= last_lf) {
      const size_t lf = text.find('\n', pos);
      content_end = lf > pos && text[lf - 1] == '\r' ? lf - 1 : lf;
      end = lf + 1;
    } else {
      const size_t cr = text.find('\r', pos);
      content_end = cr == std::string_view::npos ? text.size() : cr;
      end = cr == std::string_view::npos ? text.size() : cr + 1;
    }
    lines.push_back({text.substr(pos, content_end - pos), pos, end, lines.size() + 1});
    pos = end;
  }
  const size_t limit = kDocumentRegionMaxBytes;
  for (size_t i = 0; i < lines.size();) {
    const std::string_view s = lines[i].text;
    const std::string_view t = trim_start(s);
    End end;
    size_t reached = i;
    RegionKind kind = RegionKind::Build;
    if (t.empty()) {
      ++i;
      continue;
    }
    if (opens_vcs_output(lines, i)) {
      end = scan_until_prompt(lines, i, reached, limit), kind = RegionKind::EchoedVcs;
      // Output holding a unified diff is read as its diffs (and the lines around them) instead.
      if (end && std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                             lines.begin() + static_cast<std::ptrdiff_t>(*end) + 1,
                             [](const Line& l) { return l.text.starts_with("diff --git "); })) {
        end.reset();
        reached = i + 1;
      }
    } else if (opens_diff(lines, i)) {
      end = scan_diff(lines, i, reached), kind = RegionKind::Diff;
    } else if (t.front() == '<' && opens_markup(t)) {
      std::string root;
      end = scan_markup(lines, i, reached, limit, root);
      kind = root == "testsuites" || root == "testsuite" ? RegionKind::TestReport : RegionKind::Markup;
    } else if ((t.front() == '{' || t.front() == '[') && opens_json(t)) {
      end = scan_json(lines, i, reached, limit), kind = RegionKind::Json;
    } else if (auto close = group_close_for(s)) {
      end = scan_ci(lines, i, reached, *close, limit), kind = RegionKind::CiLog;
    } else if (s.front() == '#' && w3c_directive(s)) {
      end = scan_w3c(lines, i, reached, limit), kind = RegionKind::W3cLog;
    } else if (opens_pytest_run(s)) {
      end = scan_pytest(lines, i, reached, limit), kind = RegionKind::TestRun;
    } else if (const Build build = build_anchor(s); build != Build::None) {
      end = scan_build(lines, i, reached, build), kind = RegionKind::Build;
    }
    const size_t bound = kind == RegionKind::Build ? kBuildRegionMaxBytes : limit;
    if (end && *end >= i + 2 && lines[*end].end - lines[i].begin <= bound) {
      regions.push_back({lines[i].begin, lines[*end].end, lines[i].number, lines[*end].number, kind});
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
