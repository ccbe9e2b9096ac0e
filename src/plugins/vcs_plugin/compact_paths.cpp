// Compact mode, line and path passes: the path-aware line pass with its adjacent-line dedup, and the
// inline path block that lists the path keys a text keeps.
#include <algorithm>
#include <charconv>
#include <memory_resource>
#include <unordered_map>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/path_optimizer/path_optimizer.hpp"
#include "core/path_optimizer/token_boundary.hpp"
#include "core/utils/arena.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/vcs_plugin/compact.hpp"
#include "plugins/vcs_plugin/lines.hpp"

namespace ql::plugins::vcs_plugin {

namespace u = core::utils;
namespace tb = core::path_optimizer::token_boundary;
using std::string;
using std::string_view;

namespace {

template <class Fn>
void each_line(string_view text, Fn&& fn) {
  any_vcs_line(text, [&](string_view line) {
    fn(line);
    return false;
  });
}

using core::utils::starts_with_any;

bool is_separator_rule(string_view trimmed) {
  if (trimmed.size() < 10 || string_view("*-=_").find(trimmed.front()) == string_view::npos) return false;
  return std::all_of(trimmed.begin(), trimmed.end(), [&](char c) { return c == trimmed.front(); });
}

bool is_transfer_noise(string_view trimmed) {
  string low = u::ascii_lower(trimmed);
  string_view l = low;
  if (l.starts_with("remote: ")) l = u::trim(l.substr(8));
  if (starts_with_any(l, {"enumerating objects:", "counting objects:", "compressing objects:", "unpacking objects:",
                          "writing objects:", "resolving deltas:"})) {
    return true;
  }
  return l.starts_with("total ") && l.find("delta") != string_view::npos && l.find("reused") != string_view::npos;
}

size_t count_nonoverlapping(string_view hay, string_view needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != string_view::npos; pos = hay.find(needle, pos + needle.size())) ++n;
  return n;
}

// Every run of blanks and tabs written as `wide` when it is wider than one blank, else as one blank.
string collapse_gaps(string_view line, string_view wide) {
  string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    size_t gap = i;
    while (gap < line.size() && line[gap] != ' ' && line[gap] != '\t') ++gap;
    out.append(line, i, gap - i);
    if (gap == line.size()) break;
    size_t j = gap;
    while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
    out += (j - gap == 1 && line[gap] == ' ') ? string_view(" ") : wide;
    i = j;
  }
  return out;
}

// The inner white space of a line with collapse_inline_ws on: table rows keep two-blank gaps, lines
// holding two "//" stay as they are, others get single blanks.
string collapse_inline_gaps(string line) {
  if (line.find('\t') == string::npos && line.find("  ") == string::npos) return line;
  if (starts_with_any(line, {"+++", "---", "@@", "diff --"})) return line;
  const string_view t2 = u::trim_start(line);
  // A run of two blanks or tabs holds a tab or two blanks in a row: without either there is none.
  size_t k = 0;
  if (t2.find('\t') != string_view::npos || t2.find("  ") != string_view::npos) {
    multi_hws_re().for_each_match(t2, [&](const u::Match&) {
      ++k;
      return true;
    });
  }
  if (k >= 1 && !t2.starts_with("//")) {
    bool table = k >= 2;
    if (!table) {
      const string low = u::ascii_lower(line);
      for (string_view w : {"id", "status", "title", "workflow"}) table = table || low.find(w) != string::npos;
    }
    if (table) return collapse_gaps(line, "  ");
  }
  if (count_nonoverlapping(line, "//") >= 2) return line;
  return collapse_gaps(line, " ");
}

bool qualifies_as_zone(string_view tok) {
  if ((tok.size() == 5 || tok.size() == 6) && (tok.front() == '+' || tok.front() == '-')) {
    return std::all_of(tok.begin() + 1, tok.end(), [](char c) { return (c >= '0' && c <= '9') || c == ':'; });
  }
  return tok.size() >= 2 && tok.size() <= 5 && std::all_of(tok.begin(), tok.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// A date header line without its trailing zone ("+0800", "UTC", "(CEST)").
void cut_time_zone(string& line) {
  const bool header = (line.size() >= 6 && (line.starts_with("Date: ") || line.starts_with("patch "))) ||
                      (line.size() >= 12 && (line.starts_with("AuthorDate: ") || line.starts_with("CommitDate: ")));
  if (!header) return;
  const size_t space = line.rfind(' ');
  if (space == string::npos) return;
  string_view tok = string_view(line).substr(space + 1);
  while (!tok.empty() && (tok.front() == '(' || tok.front() == ')')) tok.remove_prefix(1);
  while (!tok.empty() && (tok.back() == '(' || tok.back() == ')')) tok.remove_suffix(1);
  if (!qualifies_as_zone(tok)) return;
  line.resize(space);
  line.resize(u::trim_end(line).size());
}

}  // namespace

string dedup_adjacent_lines(string_view text, const std::vector<bool>& exempt) {
  string out;
  out.reserve(text.size());
  string_view last;
  bool any = false;
  size_t index = 0;
  each_line(text, [&](string_view line) {
    const bool keep_always = index < exempt.size() && exempt[index];
    ++index;
    if (!keep_always && line == last) return;
    if (any) out += '\n';
    out += line;
    last = line;
    any = true;
  });
  return out;
}

string compact_vcs_text_with_paths(const VcsPlugin& plugin, string_view text,
                                   core::dictionary_engine::DictionaryEngine& engine, u::Arena& arena,
                                   bool collapse_inline_ws) {
  const VcsSettings& s = plugin.settings();
  const string clean = u::strip_ansi(text);
  std::pmr::string buffer(arena.resource());
  buffer.reserve(clean.size());
  // Diff body lines keep their bytes, so two equal ones in a row are both real lines of the diff.
  std::vector<bool> body_lines;
  WsContext ctx;
  HunkTracker hunks;
  size_t blank_run = 0;
  string last_remote;
  each_line(clean, [&](string_view raw) {
    string_view view = raw;
    while (!view.empty() && view.back() == '\r') view.remove_suffix(1);
    const string_view trimmed = u::trim(view);
    // A hunk header opens a diff also where a compactor has shortened the file headers before it; the
    // lines its counts announce are body lines whatever they begin with.
    const bool in_hunk = hunks.body(view);
    if (view.starts_with("@@")) ctx.in_diff = true;
    const bool body = in_hunk || (ctx.in_diff && !view.empty() && string_view(" +-").find(view.front()) != string_view::npos &&
                                  !view.starts_with("+++") && !view.starts_with("---"));
    // A body line is never a rule: a removed "----------" line stays.
    if (!body && (is_separator_rule(trimmed) || is_transfer_noise(trimmed))) return;
    update_ws_context_from_line(view, ctx);
    // A hunk opens a diff too where no file header came first ("==== //depot/a.c#3 ====", then "@@").
    if (opens_diff_hunk(trimmed)) ctx.in_diff = true;
    string line(view);
    if (!body) {
      if (s.compact_leading_ws) {
        line = compact_leading_ws_with_language_guard(line, ctx.language_guard);
        if (collapse_inline_ws) line = collapse_inline_gaps(std::move(line));
      }
      line = compact_common_vcs_ack_line(line);
      if (line.empty() && u::trim_start(raw).starts_with("Transmitting file data")) return;
    }
    if (!u::trim(line).empty() || !s.collapse_blank_lines || body) {
      blank_run = 0;
    } else if (++blank_run > s.max_blank_lines) {
      return;
    }
    if (!body) {
      line = plugin.rewrite_line_with_paths(line, engine);
      cut_time_zone(line);
    }
    if (line.starts_with("To http") || line.starts_with("From http")) {
      if (line == last_remote) return;
      last_remote = line;
    }
    buffer.append(line);
    buffer.push_back('\n');
    body_lines.push_back(body);
  });
  return dedup_adjacent_lines(string_view(buffer.data(), buffer.size()), body_lines);
}

// ---- Inline path block ----

namespace {

// The number of a "$P<n>" key; keys whose number does not read as 64 bits sort last.
uint64_t key_number(string_view key) {
  uint64_t n = 0;
  string_view digits = key.substr(2);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return UINT64_MAX;
  return n;
}

string without_leading_line_ends(string text) {
  const size_t lead = text.find_first_not_of("\r\n");
  text.erase(0, lead == string::npos ? text.size() : lead);
  return text;
}

using Mapping = std::vector<std::pair<string, string>>;

// Each path key ("$P" and digits) of the text, left to right without overlap, as `path_token_re` finds
// them, given as its start and end; written out by hand because it runs over every compacted text.
template <class Fn>
void for_each_path_token(string_view text, Fn&& fn) {
  size_t pos = 0;
  while ((pos = text.find("$P", pos)) != string_view::npos) {
    size_t end = pos + 2;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == pos + 2) {
      ++pos;
      continue;
    }
    fn(pos, end);
    pos = end;
  }
}

bool holds_a_key(const Mapping& pairs) {
  return std::any_of(pairs.begin(), pairs.end(), [](const auto& p) { return p.second.find("$P") != string::npos; });
}

// Each boundary occurrence of a key of `pairs` in the text, with the path it stands for.
template <class Fn>
void for_each_listed_key(string_view text, const Mapping& pairs, Fn&& fn) {
  std::unordered_map<string_view, string_view> by_key;
  for (const auto& [key, path] : pairs) by_key.emplace(key, path);
  for_each_path_token(text, [&](size_t start, size_t end) {
    if (!tb::is_key_boundary(text, end)) return;
    const auto it = by_key.find(text.substr(start, end - start));
    if (it != by_key.end()) fn(start, end, it->second);
  });
}

// Every key of `pairs` (in their order) written out as its path wherever it stands at a key boundary. One
// scan of the text when no path holds a key itself (the usual case), which gives what one replacement per
// key in turn gives; otherwise one replacement per key in turn.
string write_keys_out(string text, const Mapping& pairs) {
  if (pairs.empty()) return text;
  if (holds_a_key(pairs)) {
    for (const auto& [key, path] : pairs) text = tb::replace_path_token_boundary(text, key, path);
    return text;
  }
  string out;
  size_t copied = 0;
  for_each_listed_key(text, pairs, [&](size_t start, size_t end, string_view path) {
    if (copied == 0) out.reserve(text.size() + 64);
    out.append(text, copied, start - copied).append(path);
    copied = end;
  });
  if (copied == 0) return text;
  out.append(text, copied, string::npos);
  return out;
}

// The length of the text with every key of `pairs` written out and its leading line ends taken off, when
// it can be told without writing it (no path holds a key or begins with a line end).
std::optional<size_t> written_out_size(string_view text, const Mapping& pairs) {
  const bool simple = !holds_a_key(pairs) && std::none_of(pairs.begin(), pairs.end(), [](const auto& p) {
    return !p.second.empty() && (p.second.front() == '\r' || p.second.front() == '\n');
  });
  if (!simple) return std::nullopt;
  size_t size = text.size();
  for_each_listed_key(text, pairs, [&](size_t start, size_t end, string_view path) { size += path.size() - (end - start); });
  return size - std::min(text.size(), text.find_first_not_of("\r\n"));
}

// A listed key the text no longer holds whose key appears in exactly one other listed path is folded
// into that path and dropped from the list.
void simplify_dead_anchor_mappings(Mapping& mapping, string_view text) {
  for (size_t i = 0; i < mapping.size();) {
    const string& key = mapping[i].first;
    if (tb::contains_path_token_boundary(text, key)) {
      ++i;
      continue;
    }
    size_t holder = mapping.size(), holders = 0;
    for (size_t j = 0; j < mapping.size(); ++j) {
      if (j != i && tb::contains_path_token_boundary(mapping[j].second, key)) {
        holder = j;
        ++holders;
      }
    }
    if (holders != 1) {
      ++i;
      continue;
    }
    mapping[holder].second = tb::replace_path_token_boundary(mapping[holder].second, key, mapping[i].second);
    mapping.erase(mapping.begin() + static_cast<std::ptrdiff_t>(i));
    i = 0;
  }
}

// Depot paths equal to a listed path, or under it, are written with its key (longest paths first).
string apply_parent_prefix_aliases(const Mapping& mapping, string text) {
  std::vector<const std::pair<string, string>*> by_length;
  for (const auto& pair : mapping) by_length.push_back(&pair);
  std::stable_sort(by_length.begin(), by_length.end(),
                   [](auto* a, auto* b) { return a->second.size() > b->second.size(); });
  // Only depot paths are rewritten: a text without one (most texts) has nothing to do here, and every
  // depot path begins with "//".
  if (text.find("//") == string::npos) return text;
  bool any_depot_path = false;
  p4_depot_path_re().for_each_match(text, [&](const u::Match&) { return !(any_depot_path = true); });
  if (!any_depot_path) return text;
  for (const auto* pair : by_length) {
    // Plain references, not a structured binding: the lambda below captures them.
    const string& key = pair->first;
    const string& path = pair->second;
    if (path.find('/') == string::npos || text.find(path) == string::npos) continue;
    text = p4_depot_path_re().replace_all_with(text, [&](const u::Captures& c) {
      const string_view m = c[0];
      if (m == path) return key;
      if (m.starts_with(path) && (m[path.size()] == '/' || m[path.size()] == '\\')) {
        return key + string(m.substr(path.size()));
      }
      return string(m);
    });
  }
  return text;
}

}  // namespace

string append_inline_path_dictionary(string text, core::dictionary_engine::DictionaryEngine& engine) {
  const auto options = core::path_optimizer::current_path_dictionary_options();
  if (!options.enabled) return text;
  // Uses of each key at a key boundary; then ordered by key text so every later step is deterministic.
  std::unordered_map<string_view, uint64_t> counted;
  for_each_path_token(text, [&](size_t start, size_t end) {
    if (tb::is_key_boundary(text, end)) ++counted[string_view(text).substr(start, end - start)];
  });
  if (counted.empty()) return text;
  std::vector<std::pair<string, uint64_t>> uses(counted.begin(), counted.end());
  std::sort(uses.begin(), uses.end());
  // The paths come from the manager key by key: the cost follows the text, not the dictionary.
  const auto* manager = engine.manager().get();
  auto stored = [&](string_view key) -> const string* {
    return manager ? manager->stored_value(core::dictionary_manager::KeyKind::Path, key) : nullptr;
  };
  std::vector<string> kept;
  Mapping rare;
  for (const auto& [key, count] : uses) {
    if (count >= options.min_uses && count >= options.min_token_occurrences) {
      kept.push_back(key);
    } else if (const string* path = stored(key)) {
      rare.emplace_back(key, *path);
    }
  }
  text = write_keys_out(std::move(text), rare);
  if (kept.empty()) return text;
  std::stable_sort(kept.begin(), kept.end(),
                   [](const string& a, const string& b) { return key_number(a) < key_number(b); });
  // The block separates entries with "; " and keys from paths with "=": a path holding either (or a line
  // end) would make it ambiguous, so such a path is written out in place instead of listed.
  Mapping mapping;
  for (const string& key : kept) {
    const string* path = stored(key);
    if (!path) continue;
    if (path->find_first_of(";=\n") != string::npos) {
      text = tb::replace_path_token_boundary(text, key, *path);
    } else {
      mapping.emplace_back(key, *path);
    }
  }
  if (mapping.empty()) return text;
  simplify_dead_anchor_mappings(mapping, text);
  text = apply_parent_prefix_aliases(mapping, std::move(text));

  string block = "[paths] ";
  for (size_t i = 0; i < mapping.size(); ++i) {
    if (i) block += "; ";
    block += mapping[i].first;
    block += '=';
    block += mapping[i].second;
  }
  string_view body = text;
  body.remove_prefix(std::min(body.size(), body.find_first_not_of("\r\n")));
  string result;
  const size_t nl = body.find('\n');
  if (nl != string_view::npos && first_explicit_command_line(body)) {
    result.append(body.substr(0, nl + 1)).append(block).append("\n").append(body.substr(nl + 1));
  } else {
    result.append(block).append("\n").append(body);
  }
  // The text with every listed key written out wins unless the block makes it shorter; it is written
  // only when it wins.
  if (const auto size = written_out_size(text, mapping); size && result.size() < *size) return result;
  string fallback = without_leading_line_ends(write_keys_out(std::move(text), mapping));
  return result.size() < fallback.size() ? result : fallback;
}

}  // namespace ql::plugins::vcs_plugin
