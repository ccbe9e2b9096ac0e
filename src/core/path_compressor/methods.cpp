#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include "core/dictionary_engine/dictionary.hpp"
#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/path_compressor/path_compressor.hpp"
#include "core/path_optimizer/prefix_trie.hpp"
#include "core/path_optimizer/token_boundary.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"

namespace ql::core::path_compressor {

namespace {

bool is_finder_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '/' || c == '-';
}

// The matches of "/[a-zA-Z0-9_./-]+", left to right.
std::vector<std::string_view> find_slash_paths(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while ((i = text.find('/', i)) != std::string_view::npos) {
    size_t end = i + 1;
    while (end < text.size() && is_finder_char(text[end])) ++end;
    if (end > i + 1) {
      out.push_back(text.substr(i, end - i));
      i = end;
    } else {
      ++i;
    }
  }
  return out;
}

// Whether the character at `pos` keeps an occurrence ending there from counting: a letter or number, or
// one of # + - . = @ _ ~.
bool continues_path(std::string_view text, size_t pos) {
  if (pos >= text.size()) return false;
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) {
    return utils::is_ascii_alnum(static_cast<char>(c)) || std::strchr("#+-.=@_~", c) != nullptr;
  }
  size_t next = pos;
  return utils::is_alphanumeric(utils::decode_utf8(text, next));
}

// Counts of the Fenwick tree over the sorted distinct paths: how many are covered up to an index.
class CoveredCount {
 public:
  explicit CoveredCount(size_t n) : tree_(n + 1, 0) {}
  void add(size_t i) {
    for (++i; i < tree_.size(); i += i & (~i + 1)) ++tree_[i];
  }
  size_t before(size_t i) const {  // covered among [0, i)
    size_t sum = 0;
    for (; i > 0; i -= i & (~i + 1)) sum += tree_[i];
    return sum;
  }

 private:
  std::vector<size_t> tree_;
};

// ---- the path scanner: path_scanner_re() matched by hand, one pass, no backtracking ----

// The character at `pos` and the position after it.
char32_t char_at(std::string_view text, size_t pos, size_t& next) {
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) {
    next = pos + 1;
    return c;
  }
  next = pos;
  return utils::decode_utf8(text, next);
}

// [\w.-]: what may come before the '/' of a leading "name/".
bool is_lead_char(char32_t c) { return c == '.' || c == '-' || utils::is_word_char(c); }
// [\w.\-+_~=@#]: the characters of a segment.
bool is_segment_char(char32_t c) {
  return c == '.' || c == '-' || c == '+' || c == '~' || c == '=' || c == '@' || c == '#' || utils::is_word_char(c);
}

// Per byte: kLead for an ASCII [\w.-], kSegment for an ASCII [\w.\-+_~=@#]; a byte of 0x80 on is neither
// (its character tells).
enum PathByte : uint8_t { kLead = 1, kSegment = 2 };
constexpr std::array<uint8_t, 256> kPathByte = [] {
  std::array<uint8_t, 256> kinds{};
  for (int c = 0; c < 0x80; ++c) {
    const bool word = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (word || c == '.' || c == '-') kinds[c] = kLead | kSegment;
  }
  for (const char c : {'+', '~', '=', '@', '#'}) kinds[static_cast<unsigned char>(c)] = kSegment;
  return kinds;
}();

// The end of the run from `pos` of characters `pred` takes: ASCII ones by their `kind` in the table.
template <class Pred>
size_t run_end(std::string_view text, size_t pos, uint8_t kind, Pred&& pred) {
  const size_t size = text.size();
  for (;;) {
    while (pos < size && (kPathByte[static_cast<unsigned char>(text[pos])] & kind) != 0) ++pos;
    if (pos >= size || static_cast<unsigned char>(text[pos]) < 0x80) return pos;
    size_t next = pos;
    if (!pred(utils::decode_utf8(text, next))) return pos;
    pos = next;
  }
}

// What the scan learns of a match besides its bounds: the last separator inside the part after its lead
// (npos when none).
struct TailFacts {
  size_t last_separator = std::string_view::npos;
};

// The end of "segment ([/\\] segment)*" starting at `pos`, greedy; npos when no segment starts there.
size_t path_tail_end(std::string_view text, size_t pos, TailFacts& facts) {
  facts = TailFacts{};
  size_t end = run_end(text, pos, kSegment, is_segment_char);
  if (end == pos) return std::string_view::npos;
  while (end < text.size() && (text[end] == '/' || text[end] == '\\')) {
    const size_t more = run_end(text, end + 1, kSegment, is_segment_char);
    if (more == end + 1) break;
    facts.last_separator = end;
    end = more;
  }
  return end;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The end of a match starting at `p` (the lead alternatives in the pattern's order), or npos. `run` is
// set to the end of the [\w.-] run starting at `p`; `tail` to where the part after the lead starts, and
// `facts` to what its scan learned.
size_t match_at(std::string_view text, size_t p, size_t& run, size_t& tail, TailFacts& facts) {
  const std::string_view rest = text.substr(p);
  run = p;
  size_t end = std::string_view::npos;
  const auto try_tail = [&](size_t from) {
    tail = from;
    end = path_tail_end(text, from, facts);
  };
  if (rest.size() >= 3 && ascii_letter(rest[0]) && rest[1] == ':' && rest[2] == '\\') try_tail(p + 3);
  if (end == std::string_view::npos && rest.starts_with("//")) try_tail(p + 2);
  if (end == std::string_view::npos && rest.starts_with("./")) try_tail(p + 2);
  if (end == std::string_view::npos && rest.starts_with("../")) try_tail(p + 3);
  if (end == std::string_view::npos && rest.starts_with('/')) try_tail(p + 1);
  if (end != std::string_view::npos) return end;
  run = run_end(text, p, kLead, is_lead_char);
  if (run > p && run < text.size() && text[run] == '/') try_tail(run + 1);
  return end;
}

constexpr std::string_view kHeaderPrefixes[] = {"--- ",        "+++ ",     "*** ",         "=== ",
                                                "Index: ",     "diff --git ", "diff -r ",  "rename from ",
                                                "rename to ",  "copy from ", "copy to "};

}  // namespace

std::optional<std::pair<size_t, size_t>> find_path(std::string_view text, size_t from) {
  const auto found = find_path_match(text, from);
  if (!found) return std::nullopt;
  return std::make_pair(found->start, found->end);
}

std::optional<PathMatch> find_path_match(std::string_view text, size_t from) {
  size_t p = from;
  size_t sep = 0;  // the first '/' or '\' at or after p, once known
  bool known = false;
  while (p < text.size()) {
    if (!known || sep < p) {
      known = true;
      // Every match holds a separator, and the bytes before its first one are lead characters, or a drive
      // letter and ':' (or the separator starts it). No match can start before the run of lead characters,
      // or the two bytes, ahead of the next separator when that run stops at an ASCII byte: the scan
      // resumes there. A byte of 0x80 on may be a character that runs on into it: then the scan goes on
      // from where it is, a character at a time.
      sep = path_optimizer::token_boundary::find_any_byte(text, "/\\", p);
      if (sep == std::string_view::npos) return std::nullopt;
      size_t start = sep;
      while (start > p && (kPathByte[static_cast<unsigned char>(text[start - 1])] & kLead) != 0) --start;
      if (start == p || static_cast<unsigned char>(text[start - 1]) < 0x80) {
        if (sep >= p + 2 && ascii_letter(text[sep - 2]) && text[sep - 1] == ':') start = std::min(start, sep - 2);
        p = start;
      }
    }
    size_t run = p;
    size_t tail = p;
    TailFacts facts;
    const size_t end = match_at(text, p, run, tail, facts);
    if (end != std::string_view::npos) {
      // Every lead ends with a separator: the last one of the match is the tail's, else the lead's.
      const size_t last = facts.last_separator != std::string_view::npos ? facts.last_separator : tail - 1;
      return PathMatch{p, end, last == p ? std::string_view::npos : last - p};
    }
    if (run > p) {
      // No match starts inside this run either, except a drive letter at its last character.
      p = (ascii_letter(text[run - 1]) && run - 1 > p) ? run - 1 : run;
      continue;
    }
    size_t next;
    char_at(text, p, next);
    p = next;
  }
  return std::nullopt;
}

const utils::Regex& path_scanner_re() {
  static const utils::Regex re(R"((?:[a-zA-Z]:\\|//|\./|\.\./|/|[\w\.-]+/)[\w\.\-\+_~=@#]+(?:[/\\][\w\.\-\+_~=@#]+)*)");
  return re;
}

void PathCompressor::extract_common_prefixes(const std::vector<std::string_view>& paths) {
  // Running prefixes named by trie nodes: linear in each path's length.
  path_optimizer::PrefixTrie trie;
  struct Node {
    std::string_view text;
    size_t count = 0;
  };
  std::vector<Node> nodes;
  for (std::string_view path : paths) {
    uint32_t node = path_optimizer::PrefixTrie::kTop;
    size_t prev = 0;
    size_t pos = 0;
    while (true) {
      const size_t slash = path.find('/', pos);
      const size_t end = slash == std::string_view::npos ? path.size() : slash;
      const auto [id, created] = trie.child(node, path.substr(prev, end - prev));
      if (created) nodes.push_back({path.substr(0, end), 0});
      if (end >= min_prefix_len_) ++nodes[id].count;
      node = id;
      prev = end;
      if (slash == std::string_view::npos) break;
      pos = slash + 1;
    }
  }
  std::vector<std::string_view> candidates;
  for (const Node& n : nodes) {
    if (n.count >= min_count_ && n.count > 0) candidates.push_back(n.text);
  }
  if (candidates.empty()) return;
  std::sort(candidates.begin(), candidates.end(), [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() > b.size();
    return a < b;
  });

  std::vector<std::string_view> sorted(paths.begin(), paths.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  CoveredCount covered(sorted.size());
  for (std::string_view c : candidates) {
    // The paths beginning with `c` form one run of the sorted list.
    const auto lo = std::lower_bound(sorted.begin(), sorted.end(), c, [](std::string_view p, std::string_view t) {
      return p.substr(0, t.size()) < t;
    });
    const auto hi = std::upper_bound(lo, sorted.end(), c, [](std::string_view t, std::string_view p) {
      return t < p.substr(0, t.size());
    });
    const auto first = static_cast<size_t>(lo - sorted.begin());
    const auto last = static_cast<size_t>(hi - sorted.begin());
    if (covered.before(last) != covered.before(first)) continue;
    prefixes_.insert_or_assign("$P" + std::to_string(next_id_++), std::string(c));
    for (size_t i = first; i < last; ++i) covered.add(i);
  }
}

std::string PathCompressor::extract_and_compress_from_text(std::string_view text) {
  const std::vector<std::string_view> paths = find_slash_paths(text);
  if (paths.empty()) return std::string(text);
  extract_common_prefixes(paths);
  std::vector<std::pair<std::string_view, std::string_view>> pairs;  // prefix, key
  for (const auto& [key, prefix] : prefixes_) pairs.emplace_back(prefix, key);
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    if (a.first.size() != b.first.size()) return a.first.size() > b.first.size();
    return a.first < b.first;
  });
  std::string out(text);
  for (const auto& [prefix, key] : pairs) out = replace_prefix_with_boundary(out, prefix, key);
  return out;
}

std::string replace_prefix_with_boundary(std::string_view text, std::string_view prefix, std::string_view replacement) {
  return path_optimizer::token_boundary::replace_bounded(
      text, prefix, replacement, [](std::string_view t, size_t end) { return !continues_path(t, end); });
}

bool is_vcs_diff_header_line(std::string_view line) {
  // Every header opens with one of few bytes, and most lines do not: their first byte tells.
  static constexpr std::array<bool, 256> kOpens = [] {
    std::array<bool, 256> opens{};
    for (std::string_view p : kHeaderPrefixes) opens[static_cast<unsigned char>(p.front())] = true;
    return opens;
  }();
  const std::string_view body = utils::trim_start(line);
  if (body.empty() || !kOpens[static_cast<unsigned char>(body.front())]) return false;
  for (std::string_view p : kHeaderPrefixes) {
    if (body.starts_with(p)) return true;
  }
  return false;
}

utils::CowText replace_paths_in_text_scoped(std::string_view text, dictionary_engine::DictionaryEngine& engine,
                                            utils::Arena* arena) {
  if (path_optimizer::token_boundary::find_any_byte(text, "/\\") == std::string_view::npos) {
    return utils::CowText::borrowed(text);
  }
  // One scan over the whole text: a match never holds a line end, so every line keeps its own end, and
  // the text before a match on its line is the text before it in the whole text.
  std::string out;
  size_t copied = 0;
  size_t line_start = 0;     // start of the line of the last match seen
  size_t line_end = 0;       // its end (the '\n' or the text's end)
  bool header_line = false;  // whether that line is a diff header
  // A directory part gets one key for the whole call: each is looked up in the shared dictionary once.
  std::unordered_map<std::string_view, std::string> dir_keys;
  auto last_dir = dir_keys.end();  // the entry the last match's directory had, if any
  std::string replacement;         // one buffer for every match's replacement
  // The last '$' before the current match (npos when none), found by scanning forward once.
  size_t last_dollar = std::string_view::npos;
  size_t dollars_seen_to = 0;
  // `more` tells whether another match follows: only then is a directory's key worth keeping.
  auto handle = [&](const utils::Match& m, const PathMatch& facts, bool more) {
    if (m.start >= line_end) {  // the first match on a new line
      // memrchr reads the line back many bytes at a time, where rfind steps byte by byte.
      const void* nl_before = m.start == 0 ? nullptr : memrchr(text.data(), '\n', m.start);
      line_start = nl_before == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(nl_before) - text.data()) + 1;
      const size_t nl_after = text.find('\n', m.start);
      line_end = nl_after == std::string_view::npos ? text.size() + 1 : nl_after;
      header_line = is_vcs_diff_header_line(text.substr(line_start, std::min(line_end, text.size()) - line_start));
    }
    if (header_line) return true;
    const std::string_view before = text.substr(line_start, m.start - line_start);
    if (before.ends_with("http:") || before.ends_with("https:")) return true;
    // "</name>": a markup closing tag, not a path.
    if (before.ends_with('<') && m.start + m.text.size() < text.size() && text[m.start + m.text.size()] == '>') {
      return true;
    }
    // A match shorter than the sixteen bytes a block search reads at once is read a byte at a time.
    if (m.text.size() < 16 ? std::any_of(m.text.begin(), m.text.end(), [](char c) { return c == '@' || c == '='; })
                           : path_optimizer::token_boundary::find_any_byte(m.text, "@=") != std::string_view::npos) {
      return true;
    }
    // A token in the text before that runs on into the match ("$P1C:\\...") would end at the key's '$'
    // and read back as another token: keep the match as written.
    while (dollars_seen_to < m.start) {
      const void* d = std::memchr(text.data() + dollars_seen_to, '$', m.start - dollars_seen_to);
      if (d == nullptr) {
        dollars_seen_to = m.start;
        break;
      }
      last_dollar = static_cast<size_t>(static_cast<const char*>(d) - text.data());
      dollars_seen_to = last_dollar + 1;
    }
    if (last_dollar != std::string_view::npos && dictionary_engine::token_end(text, last_dollar) > m.start) {
      return true;
    }
    const size_t cut = facts.cut;  // DictionaryEngine::layered_cut(m.text), learnt by the scan
    // Paths in a row mostly share their directory: the last one's entry is tried before the table.
    const std::string_view dir = cut != std::string_view::npos ? m.text.substr(0, cut) : std::string_view();
    if (cut != std::string_view::npos && (last_dir == dir_keys.end() || last_dir->first != dir)) {
      last_dir = dir_keys.find(dir);
    }
    if (cut != std::string_view::npos && last_dir != dir_keys.end()) {
      replacement.assign(last_dir->second).append(m.text.substr(cut));
    } else {
      replacement = engine.add_path_layered(m.text);
      if (more && cut != std::string_view::npos && replacement.size() >= m.text.size() - cut) {
        last_dir = dir_keys.emplace(dir, replacement.substr(0, replacement.size() - (m.text.size() - cut))).first;
      }
    }
    if (replacement == m.text) return true;
    // A key at the end of the replacement must not run into the text after the match.
    const size_t dollar = replacement.rfind('$');
    if (dollar != std::string::npos && dictionary_engine::token_end(replacement, dollar) == replacement.size() &&
        dictionary_engine::token_end(text, m.end - 1) > m.end) {
      return true;
    }
    if (copied == 0) out.reserve(text.size());
    out.append(text.substr(copied, m.start - copied)).append(replacement);
    copied = m.end;
    return true;
  };
  for (auto found = find_path_match(text, 0); found;) {
    const PathMatch match = *found;
    found = find_path_match(text, match.end);
    handle(utils::Match{match.start, match.end, text.substr(match.start, match.end - match.start)}, match,
           found.has_value());
  }
  if (copied == 0) return utils::CowText::borrowed(text);
  out.append(text.substr(copied));
  if (arena != nullptr) return utils::CowText::borrowed(arena->alloc_str(out));
  return utils::CowText::owned(std::move(out));
}

}  // namespace ql::core::path_compressor
