// Reading version-control output: the echoed command line, the tool it names, and the output-shape
// detectors of the plugin and of the single tool modules.
#include <algorithm>
#include <cstring>
#include <array>

#include "core/path_optimizer/token_boundary.hpp"
#include "core/plugin_config_loader/command_words.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/text_digest.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/vcs_plugin/lines.hpp"
#include "plugins/vcs_plugin/tool_blocks.hpp"
#include "plugins/vcs_plugin/types.hpp"

namespace ql::plugins::vcs_plugin {

namespace tb = core::path_optimizer::token_boundary;

namespace u = core::utils;
using std::string_view;

namespace {

template <class Fn>
bool any_line(string_view text, Fn&& fn) {
  return any_vcs_line(text, std::forward<Fn>(fn));
}

bool contains(string_view hay, string_view needle) { return hay.find(needle) != string_view::npos; }

template <class... S>
bool contains_any(string_view hay, S... needles) {
  return (contains(hay, needles) || ...);
}

bool starts_with_lower(string_view line, string_view lower_prefix) {
  if (line.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

// Whether `line` holds `lower` (lower-case ASCII ending in a byte that is no letter) with its ASCII letters
// in either case: found by its last byte.
bool contains_lower(string_view line, string_view lower) {
  const size_t back = lower.size() - 1;
  for (size_t at = line.find(lower.back(), back); at != string_view::npos; at = line.find(lower.back(), at + 1)) {
    if (starts_with_lower(line.substr(at - back), lower)) return true;
  }
  return false;
}

// Whether the first byte after the line's ASCII blanks may start a status word ("modified:"...), or is
// one past ASCII (white space the pattern may read).
bool may_start_status_word(string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || (line[i] >= '\t' && line[i] <= '\r'))) ++i;
  if (i == line.size()) return false;
  const char c = line[i];
  return c == 'm' || c == 'n' || c == 'd' || c == 'r' || c == 'c' || static_cast<unsigned char>(c) >= 0x80;
}

bool all_digits(string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_hex_word(string_view s) {
  return std::all_of(s.begin(), s.end(), u::is_ascii_hex_digit);
}

// Whether `s` opens with a UTF-8 byte-order mark (three byte compares, no string search).
bool opens_with_bom(string_view s) {
  return s.size() >= 3 && s[0] == '\xEF' && s[1] == '\xBB' && s[2] == '\xBF';
}

string_view strip_boms(string_view s) {
  while (opens_with_bom(s)) s.remove_prefix(3);
  return s;
}

string_view strip_trailing_crs(string_view s) {
  while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

// Two line conditions, each met by some line (one line may meet both).
template <class A, class B>
bool lines_meet_both(string_view text, A&& a, B&& b) {
  bool got_a = false, got_b = false;
  return any_line(text, [&](string_view line) {
    got_a = got_a || a(line);
    got_b = got_b || b(line);
    return got_a && got_b;
  });
}

}  // namespace

// ---- Tools ----

std::string_view tool_name(VcsTool tool) {
  static constexpr std::array<std::string_view, 8> kNames{"git", "svn", "hg", "p4", "cvs", "bzr", "fossil", "darcs"};
  return kNames[static_cast<size_t>(tool)];
}

namespace {
// The accepted words, lower case; the longest is "subversion".
std::optional<VcsTool> tool_from_lower_key(string_view key) {
  static constexpr std::pair<string_view, VcsTool> kKeys[] = {
      {"git", VcsTool::Git},      {"svn", VcsTool::Svn},   {"subversion", VcsTool::Svn}, {"hg", VcsTool::Hg},
      {"mercurial", VcsTool::Hg}, {"p4", VcsTool::P4},     {"perforce", VcsTool::P4},    {"cvs", VcsTool::Cvs},
      {"bzr", VcsTool::Bzr},      {"bazaar", VcsTool::Bzr}, {"fossil", VcsTool::Fossil}, {"darcs", VcsTool::Darcs}};
  if (key.size() < 2 || key.size() > 10) return std::nullopt;
  for (const auto& [k, tool] : kKeys) {
    if (k == key) return tool;
  }
  return std::nullopt;
}
}  // namespace

std::optional<VcsTool> tool_from_key(string_view word) {
  const string_view t = u::trim(word);
  if (t.size() < 2 || t.size() > 10) return std::nullopt;
  char buf[10];
  for (size_t i = 0; i < t.size(); ++i) buf[i] = (t[i] >= 'A' && t[i] <= 'Z') ? static_cast<char>(t[i] - 'A' + 'a') : t[i];
  return tool_from_lower_key(string_view(buf, t.size()));
}

namespace {
ToolLists tool_lists(std::initializer_list<std::initializer_list<const char*>> rows) {
  ToolLists out;
  size_t i = 0;
  for (const auto& row : rows) {
    auto& list = out[kAllTools[i++]];
    for (const char* w : row) list.emplace_back(w);
  }
  return out;
}
}  // namespace

ToolLists default_command_whitelists() {
  return tool_lists({
      {"status", "diff", "log", "show", "branch", "checkout", "switch", "merge", "rebase", "reset", "stash", "fetch",
       "pull", "push", "remote", "tag", "cherry-pick", "revert", "blame", "bisect", "restore", "clean", "submodule"},
      {"status", "diff", "log", "info", "add", "delete", "move", "copy", "commit", "update", "checkout", "revert",
       "merge", "switch", "resolve", "cleanup", "blame", "propget", "proplist", "list", "cat", "mkdir", "export",
       "import", "lock", "unlock", "relocate", "propset"},
      {"status", "diff", "log", "summary", "add", "remove", "rename", "commit", "update", "branch", "pull",
       "push", "annotate", "graft", "rebase", "shelve", "unshelve", "revert", "cat", "heads", "outgoing",
       "incoming", "backout", "uncommit", "forget", "parents", "tip", "tags", "clone", "branches", "merge",
       "rollback", "phase", "bookmarks", "copy", "move", "purge", "archive", "verify", "identify", "paths",
       "config", "summarize", "transplant"},
      {"opened", "changes", "describe", "diff", "submit", "sync", "edit", "add", "delete", "revert", "integrate",
       "resolve", "reconcile", "shelve", "unshelve", "files", "client", "fstat", "print", "where", "info", "have",
       "label", "labels", "dirs", "users", "move", "copy", "branches", "tag", "passwd", "protect", "triggers",
       "depot", "diff2"},
      {"status", "diff", "log", "add", "remove", "commit", "update", "checkout", "tag", "annotate", "edit",
       "unedit", "release", "history"},
      {"status", "diff", "log", "add", "remove", "commit", "update", "branch", "pull", "push", "merge", "resolve",
       "missing", "revert"},
      {"status", "diff", "timeline", "changes", "add", "rm", "commit", "update", "sync", "checkout", "merge",
       "stash", "undo", "tag"},
      {"whatsnew", "status", "diff", "log", "changes", "record", "pull", "push", "rebase", "add", "remove",
       "revert", "tag", "amend", "amend-record", "obliterate"},
  });
}

ToolLists default_signatures() {
  return tool_lists({
      {"on branch", "not a git repository", "diff --git"},
      {"svn:", "checked out revision", "subversion"},
      {"mercurial", "changeset:", "abort: no repository found"},
      {"perforce", "client error:", "... //"},
      {"cvs [", "cvs checkout", "cvs update"},
      {"bzr:", "bazaar", "no working tree"},
      {"fossil", "project-name:", "checkout:"},
      {"darcs", "no repository present", "whatsnew"},
  });
}

// ---- Route capability ----

VcsRoute VcsRoute::from_capabilities(std::vector<pcl::RunRouteCapability> capabilities) {
  VcsRoute route;
  route.capabilities = std::move(capabilities);
  for (const auto& cap : route.capabilities) {
    if (cap.name == "vcs" || cap.route.route_group == "vcs") {
      route.capability = cap;
      break;
    }
  }
  route.longest_keyword = 10;  // "subversion"
  route.keywords = {"git", "svn", "subversion", "hg", "mercurial", "p4", "perforce", "cvs", "bzr", "bazaar", "fossil", "darcs"};
  if (route.capability) {
    // The capability's map is ordered by key bytes, so of two aliases that differ only in letter case the
    // one sorting later (the lower-case spelling) wins, the same way on every run.
    for (const auto& [alias, word] : route.capability->run_tool_aliases) {
      if (auto tool = tool_from_key(word)) {
        route.aliases[u::ascii_lower(alias)] = *tool;
        route.longest_keyword = std::max(route.longest_keyword, alias.size());
        route.keywords.push_back(u::ascii_lower(alias));
      }
    }
  }
  const auto length_bit = [](size_t length) { return uint64_t{1} << std::min<size_t>(length, 63); };
  for (const std::string& key : route.keywords) {
    if (key.empty()) continue;
    route.keyword_lengths[static_cast<unsigned char>(key[0])] |= length_bit(key.size()) | length_bit(key.size() + 4);
  }
  return route;
}

namespace {
thread_local const VcsRoute* t_route_override = nullptr;
thread_local bool t_compact_mode = false;
thread_local uint8_t t_profile = 0;
}  // namespace

const VcsRoute& current_route() {
  if (t_route_override) return *t_route_override;
  static const VcsRoute route = VcsRoute::from_capabilities(*pcl::ROUTE_CAPABILITIES_CACHE);
  return route;
}

ScopedVcsRoute::ScopedVcsRoute(const VcsRoute& route) : previous_(t_route_override) { t_route_override = &route; }
ScopedVcsRoute::~ScopedVcsRoute() { t_route_override = previous_; }

bool compact_mode() { return t_compact_mode; }
uint8_t compact_profile() { return t_profile; }

ScopedVcsAiSettings::ScopedVcsAiSettings(bool mode, uint8_t profile) : mode_(t_compact_mode), profile_(t_profile) {
  t_compact_mode = mode;
  t_profile = profile;
}
ScopedVcsAiSettings::~ScopedVcsAiSettings() {
  t_compact_mode = mode_;
  t_profile = profile_;
}

// ---- Echoed command line ----

std::optional<VcsTool> vcs_tool_from_keyword(string_view keyword) {
  std::string lowered;
  string_view low = keyword;
  if (std::any_of(keyword.begin(), keyword.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    lowered = u::ascii_lower(keyword);
    low = lowered;
  }
  const auto& aliases = current_route().aliases;
  if (!aliases.empty()) {
    if (auto it = aliases.find(low); it != aliases.end()) return it->second;
  }
  // VcsTool::from_key trims; the keyword of a command word holds no white space at its ends.
  return tool_from_key(low);
}

std::string normalize_command_keyword(string_view word) { return pcl::command_keyword_for_route(word); }

std::optional<std::vector<std::string>> parse_command_line_tokens(string_view line) {
  return pcl::split_command_line(line);
}

string_view first_non_empty_line(string_view text) {
  string_view found;
  any_line(text, [&](string_view line) {
    string_view t = u::trim_start(line);
    if (t.empty()) return false;
    // A command echoed after a shell prompt reads like one echoed bare.
    t.remove_prefix(pcl::shell_prompt_length(t));
    found = t;
    return true;
  });
  return found;
}

namespace {
// The first non-blank line without byte-order marks, trailing carriage returns and outer white space.
string_view command_line_of_first(string_view first) { return u::trim(strip_trailing_crs(strip_boms(first))); }
}  // namespace

namespace {
// Whether every quote of `line` closes under the shell-like split (single quotes keep everything,
// inside double quotes a backslash escapes a double quote or a backslash).
bool quotes_close(string_view line) {
  // Outside quotes only a quote changes the state, inside single quotes only the closing one, and inside
  // double quotes only a '"' that no backslash escapes: each is found by a byte search, not by a walk
  // over every byte. A '"' closes when the run of backslashes before it (all inside the quotes) is even:
  // the backslashes pair up, and an odd one left over escapes it.
  u::EitherByte quotes(line, '"', '\'');
  for (size_t open = quotes.next(); open != string_view::npos;) {
    size_t close = line.find(line[open], open + 1);
    if (line[open] == '"') {
      for (; close != string_view::npos; close = line.find('"', close + 1)) {
        size_t run = 0;
        while (close - run > open + 1 && line[close - run - 1] == '\\') ++run;
        if (run % 2 == 0) break;
      }
    }
    if (close == string_view::npos) return false;
    quotes.skip_to(close + 1);
    open = quotes.next();
  }
  return true;
}

bool is_space_at(string_view s, size_t& pos) {
  const unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) {
    ++pos;
    return u::is_ascii_space(static_cast<char>(c));
  }
  return u::is_white_space(u::decode_utf8(s, pos));
}
}  // namespace

std::optional<std::string> first_command_keyword(string_view line) {
  size_t end = 0;
  while (end < line.size()) {
    size_t next = end;
    if (is_space_at(line, next)) break;
    end = next;
  }
  const string_view word = line.substr(0, end);
  if (word.find_first_of("\"'") == string_view::npos) {
    // An unquoted first word is the split's first word, provided the line's quotes all close.
    if (word.empty() || !quotes_close(line)) return std::nullopt;
    return normalize_command_keyword(word);
  }
  auto words = parse_command_line_tokens(line);
  if (!words || words->empty()) return std::nullopt;
  return normalize_command_keyword(words->front());
}

std::optional<VcsTool> infer_tool_from_explicit_command(string_view text) { return Block(text).explicit_tool(); }

std::optional<ParsedCommand> parse_command_from_raw(string_view text) {
  return parse_command_from_first_line(first_non_empty_line(text));
}

std::optional<ParsedCommand> parse_command_from_first_line(string_view first) {
  string_view line = command_line_of_first(first);
  if (line.empty()) return std::nullopt;
  // A first word that names no tool (a line of prose, say) gives no command: the line is not split.
  if (!pcl::first_word_may_name_vcs_tool(line, current_route().capabilities)) return std::nullopt;
  auto words = parse_command_line_tokens(line);
  if (!words) return std::nullopt;
  auto parsed = pcl::parse_vcs_command_words_from_argv_with_caps(*words, current_route().capabilities);
  if (!parsed || parsed->words.empty()) return std::nullopt;
  ParsedCommand cmd;
  cmd.tool = std::move(parsed->keyword);
  cmd.subcommand = std::move(parsed->words.front());
  cmd.args.assign(std::make_move_iterator(parsed->words.begin() + 1), std::make_move_iterator(parsed->words.end()));
  return cmd;
}

bool command_is(string_view text, string_view tool, string_view sub) { return Block(text).command_is(tool, sub); }
bool command_tool_is(string_view text, string_view tool) { return Block(text).command_tool_is(tool); }
bool command_first_arg_is(string_view text, string_view sub, string_view arg) {
  auto cmd = parse_command_from_raw(text);
  return cmd && cmd->tool == "git" && cmd->subcommand == sub && !cmd->args.empty() && cmd->args.front() == arg;
}

HitWords HitWords::of(const std::vector<std::string>& words) {
  HitWords out;
  for (const auto& word : words) {
    std::string w = u::ascii_lower(word);
    if (!w.empty() && w.find_first_of(" \n") == std::string::npos) {
      out.longest = std::max(out.longest, w.size());
      out.lengths[static_cast<unsigned char>(w[0])] |= HitWords::length_bit(w.size());
      out.plain.push_back(std::move(w));
    } else {
      out.spaced.push_back(std::move(w));
    }
  }
  std::sort(out.plain.begin(), out.plain.end());
  return out;
}

size_t command_hits(string_view lowered, const HitWords& words, size_t enough) {
  // A word counts when the text holds " w ", " w\n" or "\nw ". Words that hold a blank or a line feed
  // themselves, or are empty, are searched for directly; the others are looked up for every piece of
  // the text that stands between such delimiters, in one pass.
  size_t hits = 0;
  std::string probe;
  for (const auto& w : words.spaced) {
    bool found = false;
    for (const auto& [b, a] : {std::pair{' ', ' '}, std::pair{' ', '\n'}, std::pair{'\n', ' '}}) {
      probe.assign(1, b);
      probe += w;
      probe += a;
      found = found || contains(lowered, probe);
    }
    hits += found ? 1 : 0;
    if (hits >= enough) return enough;
  }
  if (words.plain.empty()) return hits;
  std::vector<char> found(words.plain.size(), 0);
  size_t start = string_view::npos;  // start of the current piece, after a blank or line feed
  char before = 0;
  const bool enough_found = u::any_place_of_either(lowered, ' ', '\n', [&](size_t i) {
    const char c = lowered[i];
    if (start != string_view::npos && i > start && i - start <= words.longest && !(before == '\n' && c == '\n') &&
        (words.lengths[static_cast<unsigned char>(lowered[start])] & HitWords::length_bit(i - start)) != 0) {
      const string_view piece = lowered.substr(start, i - start);
      auto it = std::lower_bound(words.plain.begin(), words.plain.end(), piece,
                                 [](const std::string& entry, string_view p) { return string_view(entry) < p; });
      for (; it != words.plain.end() && *it == piece; ++it) {  // twice listed, twice counted
        char& seen = found[static_cast<size_t>(it - words.plain.begin())];
        hits += seen ? 0 : 1;
        seen = 1;
      }
      if (hits >= enough) return true;
    }
    start = i + 1;
    before = c;
    return false;
  });
  return enough_found ? enough : hits;
}

size_t command_hits(string_view lowered, const std::vector<std::string>& words) {
  return command_hits(lowered, HitWords::of(words));
}

string_view Block::low() const {
  if (!low_) low_ = u::ascii_lower(text_);
  return *low_;
}

bool Block::low_holds(string_view needle) const {
  const string_view low = this->low();
  // Below this size a search costs less than the table, for the first searches: a block the whole
  // detector chain reads is asked for dozens of phrases, and then the table pays for itself. Clearing the
  // table and reading the block into it cost about what searching kTableCost bytes does: a short block is
  // searched directly until its searches have read that much.
  constexpr size_t kPairTableFrom = 4096;
  constexpr size_t kTableCost = 8192;
  // A pair of neighbouring bytes as one 16-bit load (the byte order is the machine's: the text and the
  // needles are read the same way, so only the bits taken differ).
  const auto pair_of = [](const char* at) {
    uint16_t pair;
    std::memcpy(&pair, at, sizeof pair);
    return static_cast<size_t>(pair);
  };
  // A block's phrases are searched with the shared text search: their first bytes are common ones.
  if (needle.size() < 2) return u::find_text(low, needle) != string_view::npos;
  if (low.size() < kPairTableFrom && low_searched_ < kTableCost) {
    // A short block keeps its pairs hashed into 1024 bits, made in one walk on its first search: most
    // phrases of the detector chain lack a pair of it, and are then answered without a search.
    const auto sketch_bit = [](size_t pair) { return (pair * 0x9E3779B1u) >> 22 & 1023; };
    if (!low_sketch_) {
      std::array<uint64_t, 16> sketch{};
      for (size_t i = 1; i < low.size(); ++i) {
        const size_t bit = sketch_bit(pair_of(low.data() + i - 1));
        sketch[bit >> 6] |= uint64_t{1} << (bit & 63);
      }
      low_sketch_ = sketch;
    }
    for (size_t i = 1; i < needle.size(); ++i) {
      const size_t bit = sketch_bit(pair_of(needle.data() + i - 1));
      if (((*low_sketch_)[bit >> 6] & (uint64_t{1} << (bit & 63))) == 0) return false;
    }
    low_searched_ += low.size();
    return u::find_text(low, needle) != string_view::npos;
  }
  if (low_pairs_.empty()) {
    low_pairs_.assign(size_t{1} << 10, 0);
    for (size_t i = 1; i < low.size(); ++i) {
      const size_t pair = pair_of(low.data() + i - 1);
      low_pairs_[pair >> 6] |= uint64_t{1} << (pair & 63);
    }
  }
  for (size_t i = 1; i < needle.size(); ++i) {
    const size_t pair = pair_of(needle.data() + i - 1);
    if ((low_pairs_[pair >> 6] & (uint64_t{1} << (pair & 63))) == 0) return false;
  }
  return u::find_text(low, needle) != string_view::npos;
}

bool Block::some_line_opens_with(string_view bytes) const {
  if (!leads_) {
    std::bitset<256> leads;
    any_line(text_, [&](string_view line) {
      const string_view t = u::trim_start(line);
      if (!t.empty()) leads.set(static_cast<unsigned char>(t[0]));
      return false;
    });
    leads_ = leads;
  }
  return std::any_of(bytes.begin(), bytes.end(), [&](char c) { return (*leads_)[static_cast<unsigned char>(c)]; });
}

const std::optional<ParsedCommand>& Block::cmd() const {
  if (!cmd_) cmd_ = parse_command_from_first_line(first_line());
  return *cmd_;
}

namespace {
bool iequals(string_view a, string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Whether the last path component of a plain ASCII word may normalise to a tool word or alias (or to
// nothing, as ".exe" does); false means the word surely names no tool.
bool could_name_tool(string_view component) {
  static constexpr string_view kExts[] = {".exe", ".cmd", ".bat", ".com", ".ps1"};
  const auto is_ext = [](string_view t) {
    return std::any_of(std::begin(kExts), std::end(kExts), [&](string_view e) { return iequals(t, e); });
  };
  if (component.size() == 4 && is_ext(component)) return true;
  const auto& route = current_route();
  if (component.size() > route.longest_keyword + 4) return false;
  // A keyword matches only a word of its length (or four bytes more) opening with its first byte.
  if (!component.empty()) {
    const unsigned char first = static_cast<unsigned char>(component[0]);
    const unsigned char low = first >= 'A' && first <= 'Z' ? static_cast<unsigned char>(first | 0x20) : first;
    if ((route.keyword_lengths[low] >> std::min<size_t>(component.size(), 63) & 1) == 0) return false;
  }
  const char first_low = component.empty() ? '\0' : static_cast<char>(u::ascii_lower_byte(component[0]));
  for (const auto& key : route.keywords) {
    // The keywords are lower case: one of another first byte matches neither way below.
    if (key.empty() || key[0] != first_low) continue;
    if (iequals(component, key)) return true;
    if (component.size() == key.size() + 4 && iequals(component.substr(0, key.size()), key) &&
        is_ext(component.substr(key.size()))) {
      return true;
    }
  }
  return false;
}
}  // namespace

string_view Block::first_line() const {
  if (!first_line_) first_line_ = first_non_empty_line(text_);
  return *first_line_;
}

namespace {
// Where the run of ASCII bytes other than white space and quotes that opens `line` ends. First words are
// often long paths: eight bytes are read at a time while none of them is below '(' or above 0x7F (the
// bytes that may end the run all are).
size_t plain_ascii_word_end(string_view line) {
  const auto stops = [](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return c >= 0x80 || u::is_ascii_space(ch) || c == '"' || c == '\'';
  };
  constexpr uint64_t kEach = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  size_t end = 0;
  for (uint64_t word; end + 8 <= line.size(); end += 8) {
    std::memcpy(&word, line.data() + end, 8);
    if ((((word - kEach * '(') | word) & kHigh) != 0) break;
  }
  while (end < line.size() && !stops(line[end])) ++end;
  return end;
}
}  // namespace

void Block::read_first_word() const {
  if (first_read_) return;
  first_read_ = true;
  const string_view first = first_line();
  if (first.empty()) return;
  if (!opens_with_bom(first)) {
    // Most texts are some other program's output: an ASCII first word whose last path component is
    // longer than any tool word or alias (with a four-byte program extension) names no tool.
    const string_view line = first;  // already without leading white space; the end plays no part here
    const size_t end = plain_ascii_word_end(line);
    const bool plain_word = end > 0 && (end == line.size() || u::is_ascii_space(line[end]));
    if (plain_word && line[end - 1] != '/' && line[end - 1] != '.') {
      const string_view word = line.substr(0, end);
      const size_t slash = word.rfind('/');
      const string_view component = slash == string_view::npos ? word : word.substr(slash + 1);
      if (!could_name_tool(component)) {
        foreign_ = quotes_close(line);  // an open quote leaves the line without words
        return;
      }
      // A tool's name written as a name ("Git v2.2.3 Release Notes", "Mercurial is ...") opens prose: a
      // command is typed in one case.
      const bool upper = std::any_of(component.begin(), component.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
      const bool lower = std::any_of(component.begin(), component.end(), [](char c) { return c >= 'a' && c <= 'z'; });
      if (upper && lower) {
        foreign_ = true;
        return;
      }
      // The word just found is the one the split gives first (the line's end, cut off for the command,
      // holds no quote): it is normalised once, and names a tool or is foreign.
      if (!quotes_close(line)) return;  // an open quote leaves the line without words
      const std::string keyword = normalize_command_keyword(word);
      explicit_tool_ = vcs_tool_from_keyword(keyword);
      foreign_ = !explicit_tool_ && !keyword.empty();
      return;
    }
  }
  std::optional<std::string> keyword = first_command_keyword(command_line_of_first(first));
  if (keyword) explicit_tool_ = vcs_tool_from_keyword(*keyword);
  if (explicit_tool_) return;
  // The foreign-command test reads the line as it stands (byte-order marks included); without one it
  // reads the same word, whose tool was just looked up.
  if (opens_with_bom(first)) {
    keyword = first_command_keyword(first);
    foreign_ = keyword && !keyword->empty() && !vcs_tool_from_keyword(*keyword);
    return;
  }
  foreign_ = keyword && !keyword->empty();
}

std::optional<VcsTool> Block::explicit_tool() const {
  read_first_word();
  return explicit_tool_;
}

bool Block::foreign_command() const {
  read_first_word();
  return foreign_;
}

bool Block::command_is(string_view tool, string_view sub) const {
  const auto& c = cmd();
  return c && c->tool == tool && c->subcommand == sub;
}

bool Block::command_tool_is(string_view tool) const {
  const auto& c = cmd();
  return c && c->tool == tool;
}

std::optional<string_view> Block::sub_of(string_view tool) const {
  const auto& c = cmd();
  if (!c || c->tool != tool) return std::nullopt;
  return string_view(c->subcommand);
}

// ---- Token and line tests ----

bool looks_like_vcs_path(string_view token) {
  string_view t = token;
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  if (t.empty()) return false;
  if (contains(t, "@")) return false;
  if (t.starts_with("http://") || t.starts_with("https://")) return false;
  if (tb::find_any_byte(t, "();=<>") != string_view::npos) return false;
  const bool has_sep = tb::find_any_byte(t, "/\\") != string_view::npos;
  if (t.front() == '.' && !has_sep &&
      std::any_of(t.begin() + 1, t.end(), [](char c) { return !u::is_ascii_word_byte(static_cast<unsigned char>(c)); })) {
    return false;
  }
  const bool has_dot = contains(t, ".");
  if (has_dot && !has_sep && std::count(t.begin(), t.end(), '.') == 1 && t != "package.json" && t != "Cargo.toml") {
    return false;
  }
  if (has_sep) return true;
  if (t.ends_with(".rs") || t.ends_with(".md") || t.ends_with(".lock")) return true;
  if (t == "package.json" || t == "Cargo.toml" || t == "Dockerfile" || t == "Makefile") return true;
  return !contains(t, " ") && has_dot &&
         std::any_of(t.begin(), t.end(), u::is_ascii_letter);
}

namespace {
// The bytes a name-status word is made of.
constexpr string_view kNameStatusBytes = "?ACDMRTUX";
}  // namespace

bool looks_like_git_name_status_line(string_view line) {
  // The first two words, as split_white_space cuts them, read without a list of every word.
  size_t pos = 0;
  const string_view status = u::next_white_space_run(line, pos);
  if (status.empty() || status.size() > 2) return false;
  if (!std::all_of(status.begin(), status.end(), [](char c) { return contains(kNameStatusBytes, string_view(&c, 1)); })) {
    return false;
  }
  const string_view path = u::next_white_space_run(line, pos);
  return looks_like_vcs_path(path);
}

bool has_prefixed_lines(string_view text, const std::vector<string_view>& prefixes, size_t needed) {
  size_t count = 0;
  return any_line(text, [&](string_view line) {
    string_view t = u::trim(line);
    if (std::any_of(prefixes.begin(), prefixes.end(), [&](string_view p) { return t.starts_with(p); })) ++count;
    return count >= needed;
  });
}

std::optional<std::pair<std::string, std::string>> parse_p4_diff_pair_marker(string_view line) {
  string_view t = u::trim(line);
  if (t.size() < 4 || !t.starts_with("====")) return std::nullopt;
  while (!t.empty() && t.front() == '=') t.remove_prefix(1);
  while (!t.empty() && t.back() == '=') t.remove_suffix(1);
  t = u::trim(t);
  size_t dash = t.find(" - ");
  if (dash == string_view::npos) return std::nullopt;
  string_view left = u::trim(t.substr(0, dash)), right = u::trim(t.substr(dash + 3));
  if (left.empty() || right.empty()) return std::nullopt;
  if (!contains(left, "#") && !contains(right, "#")) return std::nullopt;
  return std::pair{std::string(left), std::string(right)};
}

// ---- Fixed patterns ----

const u::Regex& p4_path_re() {
  static const u::Regex re(R"(^\.\.\.\s+(?P<path>//[^#\s]+))");
  return re;
}
const u::Regex& multi_hws_re() {
  static const u::Regex re(R"([ \t]{2,})");
  return re;
}
const u::Regex& path_token_re() {
  static const u::Regex re(R"(\$P\d+)");
  return re;
}
const u::Regex& status_path_re() {
  static const u::Regex re(R"(^\s*(?:modified|new file|deleted|renamed|copied):\s+(?P<path>.+)$)");
  return re;
}
const u::Regex& generic_path_re() {
  static const u::Regex re(R"((?P<path>(?:[a-zA-Z]:\\|//|[./]|[\w.-]+/)[\w./\\-]+(?:\.[\w-]+)?))");
  return re;
}

namespace {

// The byte length of the character at `i` when it is one of the pattern's \w (the wrapper's Unicode
// word class), '.' or '-' (a directory run), or also '/' or '\' (`body`); 0 otherwise or at the end.
size_t path_char_len(string_view s, size_t i, bool body) {
  if (i >= s.size()) return 0;
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return u::is_word_char(c) || c == '.' || c == '-' || (body && (c == '/' || c == '\\')) ? 1 : 0;
  size_t next = i;
  return u::is_word_char(u::decode_utf8(s, next)) ? next - i : 0;
}

}  // namespace

std::optional<u::Match> next_generic_path(string_view s, size_t from) {
  // The pattern's body takes every character its optional extension could, so a match runs to the end of
  // the body characters after its lead. Every lead but the drive letter is made of body characters: such
  // a match ends where the body characters from its start end. A lead holds when a body character follows.
  const size_t n = s.size();
  auto body_end = [&](size_t i) {
    while (const size_t len = path_char_len(s, i, true)) i += len;
    return i;
  };
  auto found = [&](size_t start, size_t end) { return u::Match{start, end, s.substr(start, end - start)}; };
  size_t run_end = from;   // the end of the [\w.-] run holding the current character, once that run is read
  bool run_leads = false;  // whether a '/' and a body character follow that run
  for (size_t p = from; p < n;) {
    const char c = s[p];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter && p + 2 < n && s[p + 1] == ':' && s[p + 2] == '\\' && path_char_len(s, p + 3, true)) {
      return found(p, body_end(p + 3));
    }
    if ((c == '.' || c == '/') && path_char_len(s, p + 1, true)) return found(p, body_end(p));  // "//", "." and "/"
    const size_t len = path_char_len(s, p, false);
    if (len == 0) {
      ++p;
      continue;
    }
    if (p >= run_end) {
      run_end = p;
      while (const size_t step = path_char_len(s, run_end, false)) run_end += step;
      run_leads = run_end < n && s[run_end] == '/' && path_char_len(s, run_end + 1, true);
    }
    if (run_leads) return found(p, body_end(p));
    p += len;
  }
  return std::nullopt;
}

const u::Regex& short_status_re() {
  static const u::Regex re(R"(^(?:[ MADRCU?!~I]{1,2})\s+(?P<path>.+)$)");
  return re;
}
const u::Regex& p4_depot_path_re() {
  static const u::Regex re(R"(//[\w./\-]+(?:\.[\w-]+)?)");
  return re;
}

std::optional<string_view> short_status_path(string_view line) {
  // An ASCII line is read as the pattern reads it: one or two status bytes (two when a blank follows
  // them), the longest run of blanks that leaves a byte after it, then the rest of the line. Any other
  // line (a Unicode blank, a line end inside) goes to the pattern, when it opens with a status byte.
  constexpr string_view kStatusBytes = " MADRCU?!~I";
  if (line.empty() || kStatusBytes.find(line[0]) == string_view::npos) return std::nullopt;
  if (line.find('\n') != string_view::npos || !u::is_ascii(line)) {
    auto caps = short_status_re().captures(line);
    if (!caps) return std::nullopt;
    return caps->name("path");
  }
  const size_t n = line.size();
  const auto path_after = [&](size_t lead) -> std::optional<string_view> {
    if (lead >= n || !u::is_ascii_space(line[lead])) return std::nullopt;
    size_t end = lead;
    while (end < n && u::is_ascii_space(line[end])) ++end;
    if (end < n) return line.substr(end);
    // Blanks to the end: the run gives its last byte back to the path, when it holds two.
    if (n - lead >= 2) return line.substr(n - 1);
    return std::nullopt;
  };
  if (n >= 2 && kStatusBytes.find(line[1]) != string_view::npos) {
    if (auto path = path_after(2)) return path;
  }
  return path_after(1);
}

// ---- Output-shape detectors ----

#define QL_VCS_TEXT_FORM(name) \
  bool name(string_view text) { return name(Block(text)); }
QL_VCS_DETECTORS(QL_VCS_TEXT_FORM)
#undef QL_VCS_TEXT_FORM

bool is_git_log_block(const Block& b) {
  if (!b.some_line_opens_with("gc")) return false;
  return any_line(b.text(), [](string_view line) {
    string_view t = u::trim_start(line);
    if (t.starts_with("git rebase -i ")) return true;
    if (!t.starts_with("commit ")) return false;
    auto words = u::split_white_space(t);
    if (words.size() < 2) return false;
    string_view w = words[1];
    while (!w.empty() && (w.front() == '(' || w.front() == ')')) w.remove_prefix(1);
    while (!w.empty() && (w.back() == '(' || w.back() == ')')) w.remove_suffix(1);
    return w.size() >= 7 && is_hex_word(w);
  });
}

bool is_git_name_only_or_status_block(const Block& b) {
  bool any = false;
  const bool bad = any_line(b.text(), [&](string_view line) {
    string_view t = u::trim(line);
    if (t.empty()) return false;
    any = true;
    return !(looks_like_git_name_status_line(t) || looks_like_vcs_path(t));
  });
  return any && !bad;
}

bool is_git_diff_block(const Block& b) {
  return b.low_holds_any("diff --git ", "@@ -", "+++ b/", "--- a/") || is_git_name_only_or_status_block(b);
}

namespace {
bool git_show_shape(const Block& b) {
  if (!b.some_line_opens_with("c")) return false;
  if (!any_line(b.text(), [](string_view line) { return u::trim_start(line).starts_with("commit "); })) return false;
  if (is_git_diff_block(b)) return true;
  if (b.low_holds_any(" files changed", " file changed", "insertion(+)", "deletion(-)")) return true;
  return any_line(b.text(), [](string_view line) { return looks_like_vcs_path(u::trim(line)); });
}
}  // namespace

bool Block::git_show() const {
  if (!git_show_) git_show_ = git_show_shape(*this);
  return *git_show_;
}

bool is_git_show_block(const Block& b) { return b.git_show(); }

bool is_git_status_block(const Block& b) {
  return b.low_holds_any("on branch ", "changes not staged for commit:", "untracked files:");
}

namespace {
bool git_status_fragment_shape(const Block& b) {
  if (b.low_holds_any("untracked files:", "changes not staged for commit:", "changes to be committed:",
                   "updating files:", "restored files:", "(use \"git add", "(use \"git restore")) {
    return true;
  }
  return any_line(b.text(), [](string_view line) {
    string_view l = strip_trailing_crs(line);
    if (contains(l, ":") && may_start_status_word(l) && status_path_re().is_match(l)) return true;
    auto path = short_status_path(u::trim_start(l));
    return path && looks_like_vcs_path(*path);
  });
}
}  // namespace

bool is_git_status_fragment(const Block& b) {
  // A text the detector claims is read again to be compressed, with a new block.
  return u::answer_once_per_text(b.text(), [&] { return git_status_fragment_shape(b); });
}

bool is_svn_log_block(const Block& b) {
  if (b.low_holds("svn log")) return true;
  if (!b.some_line_opens_with("r")) return false;
  return any_line(b.text(), [](string_view line) {
    string_view t = u::trim_start(line);
    return t.starts_with("r") && contains(t, "|");
  });
}

bool is_svn_diff_block(const Block& b) { return b.low_holds_any("svn diff", "index: ", "@@ -"); }

bool is_svn_info_block(const Block& b) {
  return b.low_holds("svn info") ||
         (b.some_line_opens_with("PURN") &&
          has_prefixed_lines(b.text(), {"Path:", "URL:", "Repository Root:", "Revision:", "Node Kind:"}, 2));
}

namespace {
bool is_iso_date_word(string_view w) {
  if (w.size() != 10 || w[4] != '-' || w[7] != '-') return false;
  return all_digits(w.substr(0, 4)) && all_digits(w.substr(5, 2)) && all_digits(w.substr(8, 2));
}
}  // namespace

bool is_svn_list_block(const Block& b) {
  if (b.low_holds("svn list")) return true;
  return any_line(b.text(), [](string_view line) {
    string_view t = u::trim(line);
    if (t.empty()) return false;
    // Opening with neither '-' nor a digit, the line must be one word: a blank inside ends it.
    if (t[0] != '-' && (t[0] < '0' || t[0] > '9') && t.find_first_of(" \t") != string_view::npos) return false;
    // The words as split_white_space cuts them: how many, the first and the last.
    size_t count = 0;
    string_view first, last;
    size_t pos = 0;
    for (string_view word = u::next_white_space_run(t, pos); !word.empty(); word = u::next_white_space_run(t, pos)) {
      if (count++ == 0) first = word;
      last = word;
    }
    if (count == 1 && first.size() == t.size()) return t.ends_with("/") || looks_like_vcs_path(t);
    if (count >= 4 && (first == "-" || is_iso_date_word(first))) return last.ends_with("/") || looks_like_vcs_path(last);
    return false;
  });
}

bool is_svn_prop_block(const Block& b) {
  if (b.low_holds_any("svn propget", "svn proplist")) return true;
  if (!b.some_line_opens_with("P")) return false;
  return any_line(b.text(), [](string_view line) { return u::trim_start(line).starts_with("Properties on "); });
}

bool is_svn_blame_block(const Block& b) {
  if (b.low_holds("svn blame")) return true;
  if (!b.some_line_opens_with("-0123456789")) return false;
  return any_line(b.text(), [](string_view line) {
    // The first word starts where the line does after its white space.
    const string_view t = u::trim_start(line);
    if (t.empty() || !(t[0] == '-' || (t[0] >= '0' && t[0] <= '9'))) return false;
    auto words = u::split_white_space(line);
    return words.size() >= 3 && (words[0] == "-" || all_digits(words[0]));
  });
}

bool is_svn_status_block(const Block& b) {
  if (b.low_holds("svn status")) return true;
  if (!b.low_holds_any("checked out revision", "w155")) return false;
  if (!b.some_line_opens_with(kNameStatusBytes)) return false;
  return any_line(b.text(), [](string_view line) { return looks_like_git_name_status_line(u::trim(line)); });
}

bool is_hg_log_block(const Block& b) { return b.low_holds_any("hg log", "changeset:", "summary:"); }
bool is_hg_diff_block(const Block& b) { return b.low_holds_any("hg diff", "diff -r ", "@@ -"); }
bool is_hg_status_block(const Block& b) {
  if (b.low_holds("hg status")) return true;
  if (!b.some_line_opens_with(kNameStatusBytes)) return false;
  return any_line(b.text(), [](string_view line) { return looks_like_git_name_status_line(u::trim(line)); });
}

bool is_p4_changes_block(const Block& b) {
  if (b.low_holds("p4 changes")) return true;
  if (!b.some_line_opens_with("C")) return false;
  return any_line(b.text(), [](string_view line) {
    string_view t = u::trim_start(line);
    return t.starts_with("Change ") && contains(t, " on ") && contains(t, " by ");
  });
}

bool is_p4_describe_block(const Block& b) {
  if (b.low_holds("p4 describe")) return true;
  if (!b.low_holds_any("affected files", "differences")) return false;
  if (!b.some_line_opens_with("C")) return false;
  return any_line(b.text(), [](string_view line) { return u::trim_start(line).starts_with("Change "); });
}

bool is_p4_labels_block(const Block& b) {
  if (b.low_holds("p4 labels")) return true;
  if (!b.some_line_opens_with("L")) return false;
  return any_line(b.text(), [](string_view line) { return u::trim_start(line).starts_with("Label "); });
}

bool is_p4_fstat_block(const Block& b) {
  if (b.low_holds("p4 fstat")) return true;
  if (!b.some_line_opens_with(".")) return false;
  return any_line(b.text(), [](string_view line) {
    string_view t = u::trim(line);
    return t.starts_with("... depotFile ") || t.starts_with("... headChange ") || t.starts_with("... action ");
  });
}

bool is_p4_where_block(const Block& b) {
  if (b.low_holds("p4 where")) return true;
  if (!contains(b.text(), "//")) return false;
  return any_line(b.text(), [](string_view line) {
    // The first word starts with "//" only where the line does after its white space.
    if (!u::trim_start(line).starts_with("//")) return false;
    auto words = u::split_white_space(line);
    return words.size() >= 3 && words[0].starts_with("//") && words[1].starts_with("//");
  });
}

bool is_p4_info_block(const Block& b) {
  return b.low_holds("p4 info") ||
         (b.some_line_opens_with("UCS") &&
          has_prefixed_lines(b.text(), {"User name:", "Client name:", "Client root:", "Server address:", "Server version:"}, 2));
}

bool is_p4_dirs_block(const Block& b) {
  if (b.low_holds("p4 dirs")) return true;
  bool any = false;
  const bool bad = any_line(b.text(), [&](string_view line) {
    string_view t = u::trim(line);
    if (t.empty()) return false;
    any = true;
    return !(t.starts_with("//") && !contains(t, " "));
  });
  return any && !bad;
}

bool is_p4_opened_block(const Block& b) { return b.low_holds("p4 opened") || contains(b.text(), "... //"); }

bool is_cvs_log_block(const Block& b) {
  if (b.low_holds("cvs log")) return true;
  if (!b.some_line_opens_with("r") || !b.some_line_opens_with("dD")) return false;
  return lines_meet_both(
      b.text(), [](string_view l) { return u::trim_start(l).starts_with("revision "); },
      [](string_view l) { return starts_with_lower(u::trim_start(l), "date:"); });
}

bool is_cvs_diff_block(const Block& b) {
  if (b.low_holds("cvs diff")) return true;
  if (!b.some_line_opens_with("I") || !b.some_line_opens_with("*-@")) return false;
  return lines_meet_both(
      b.text(), [](string_view l) { return u::trim_start(l).starts_with("Index:"); },
      [](string_view l) {
        string_view t = u::trim_start(l);
        return t.starts_with("*** ") || t.starts_with("--- ") || t.starts_with("@@");
      });
}

bool is_cvs_status_block(const Block& b) {
  static constexpr string_view kStatusLetters = "!?ACDMR";
  if (b.low_holds_any("cvs status", "cvs update")) return true;
  if (!b.some_line_opens_with(kStatusLetters)) return false;
  return any_line(b.text(), [](string_view line) {
    string_view t = u::trim_start(line);
    if (t.size() < 2 || !contains(kStatusLetters, t.substr(0, 1))) return false;
    size_t pos = 1;
    if (!u::is_white_space(u::decode_utf8(t, pos))) return false;
    // CVS writes one file name after the letter: a shell line such as "! [ -d $dev ] && continue;" is none.
    const string_view rest = t.substr(pos);
    size_t at = 0;
    return !u::next_white_space_run(rest, at).empty() && u::next_white_space_run(rest, at).empty();
  });
}

bool is_bzr_log_block(const Block& b) {
  if (b.low_holds("bzr log")) return true;
  if (!b.some_line_opens_with("rR") || !b.some_line_opens_with("cC")) return false;
  return lines_meet_both(
      b.text(), [](string_view l) { return starts_with_lower(u::trim_start(l), "revno:"); },
      [](string_view l) { return starts_with_lower(u::trim_start(l), "committer:"); });
}

bool is_bzr_diff_block(const Block& b) {
  if (b.low_holds("bzr diff")) return true;
  if (!b.some_line_opens_with("=") || !b.some_line_opens_with("-+@")) return false;
  return lines_meet_both(
      b.text(), [](string_view l) { return u::trim_start(l).starts_with("=== modified file"); },
      [](string_view l) {
        string_view t = u::trim_start(l);
        return t.starts_with("--- ") || t.starts_with("+++ ") || t.starts_with("@@");
      });
}

bool is_bzr_status_block(const Block& b) {
  return b.low_holds_any("bzr status", "bzr st") ||
         (b.some_line_opens_with("mar") && has_prefixed_lines(b.text(), {"modified:", "added:", "removed:"}, 1));
}

bool is_fossil_log_block(const Block& b) {
  if (b.low_holds("fossil timeline")) return true;
  // A line holding "user:" in any case makes the lowered text hold it.
  if (!contains(b.text(), "[") || !b.low_holds("user:")) return false;
  return lines_meet_both(
      b.text(), [](string_view l) { return contains(l, "["); },
      [](string_view l) { return contains_lower(l, "user:"); });
}

bool is_fossil_diff_block(const Block& b) {
  if (b.low_holds("fossil diff")) return true;
  if (!b.some_line_opens_with("I") || !b.some_line_opens_with("-+@")) return false;
  return lines_meet_both(
      b.text(), [](string_view l) { return u::trim_start(l).starts_with("Index:"); },
      [](string_view l) {
        string_view t = u::trim_start(l);
        return t.starts_with("--- ") || t.starts_with("+++ ") || t.starts_with("@@");
      });
}

bool is_fossil_status_block(const Block& b) {
  return b.low_holds_any("fossil status", "fossil changes") ||
         (b.some_line_opens_with("AEDM") && has_prefixed_lines(b.text(), {"ADDED", "EDITED", "DELETED", "MISSING"}, 1));
}

bool is_darcs_log_block(const Block& b) {
  if (b.low_holds_any("darcs changes", "darcs log")) return true;
  if (!b.some_line_opens_with("aA") || !b.some_line_opens_with("dD")) return false;
  return lines_meet_both(
      b.text(), [](string_view l) { return starts_with_lower(u::trim_start(l), "author:"); },
      [](string_view l) { return starts_with_lower(u::trim_start(l), "date:"); });
}

bool is_darcs_diff_block(const Block& b) {
  if (b.low_holds("darcs diff")) return true;
  if (!b.some_line_opens_with("-") || !b.some_line_opens_with("+")) return false;
  return lines_meet_both(
      b.text(), [](string_view l) { return u::trim_start(l).starts_with("--- "); },
      [](string_view l) { return u::trim_start(l).starts_with("+++ "); });
}

bool is_darcs_status_block(const Block& b) {
  if (auto sub = b.sub_of("darcs"); sub && (*sub == "log" || *sub == "changes")) return false;
  return b.low_holds("darcs whatsnew") ||
         (b.some_line_opens_with("AMR") && has_prefixed_lines(b.text(), {"A ", "M ", "R "}, 1));
}

}  // namespace ql::plugins::vcs_plugin

// ---- Tool modules ----

namespace {
using ql::plugins::vcs_plugin::Block;
using std::string_view;
namespace u = ql::core::utils;

// The subcommand of the echoed command line when its tool keyword is `tool`.
std::optional<string_view> sub_for(const Block& b, string_view tool) { return b.sub_of(tool); }

bool sub_in(const Block& b, string_view tool, std::initializer_list<string_view> words) {
  auto sub = sub_for(b, tool);
  return sub && std::find(words.begin(), words.end(), *sub) != words.end();
}

// Each line as the detectors cut them (the plugin's own line walk).
template <class Fn>
bool any_trimmed_line(string_view text, Fn&& fn) {
  return ql::plugins::vcs_plugin::any_line(text, std::forward<Fn>(fn));
}

bool first_line_starts(string_view text, string_view word) {
  return ql::plugins::vcs_plugin::first_non_empty_line(text).starts_with(word);
}

bool low_starts(const Block& b, string_view prefix) { return b.low().starts_with(prefix); }
bool low_has(const Block& b, string_view needle) { return b.low().find(needle) != string_view::npos; }
}  // namespace

namespace ql::plugins::vcs_svn_plugin {

std::optional<std::string> svn_subcommand_from_raw(string_view text) {
  const Block block(text);  // the subcommand is a view into the block
  auto sub = sub_for(block, "svn");
  if (!sub) return std::nullopt;
  return std::string(*sub);
}

bool is_svn_log_block(const Block& b) {
  if (sub_in(b, "svn", {"log", "merge", "commit", "switch", "import", "propset", "relocate"})) return true;
  return any_trimmed_line(b.text(), [](string_view l) {
    string_view t = u::trim(l);
    return t.starts_with("r") && t.find(" | ") != string_view::npos;
  });
}

bool is_svn_info_block(const Block& b) {
  if (sub_in(b, "svn", {"info"})) return true;
  return any_trimmed_line(b.text(), [](string_view l) {
    string_view t = u::trim_start(l);
    return t.starts_with("Path: ") || t.starts_with("URL: ") || t.starts_with("Relative URL: ") ||
           t.starts_with("Repository Root: ");
  });
}

bool is_svn_list_block(const Block& b) {
  if (sub_in(b, "svn", {"list"})) return true;
  return any_trimmed_line(b.text(), [](string_view l) {
    string_view t = u::trim(l);
    if (t.empty()) return false;
    if (t.ends_with("/")) return true;
    auto words = u::split_white_space(t);
    return words.size() >= 5 && std::all_of(words[0].begin(), words[0].end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           !words[0].empty();
  });
}

bool is_svn_prop_block(const Block& b) {
  if (sub_in(b, "svn", {"proplist", "propget"})) return true;
  return any_trimmed_line(b.text(), [](string_view l) { return u::trim_start(l).starts_with("Properties on "); });
}

bool is_svn_blame_block(const Block& b) {
  if (sub_in(b, "svn", {"blame"})) return true;
  return any_trimmed_line(b.text(), [](string_view l) {
    auto words = u::split_white_space(l);
    if (words.size() < 2) return false;
    string_view w = words[0];
    return w == "-" || std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
  });
}

bool is_svn_status_block(const Block& b) {
  return sub_in(b, "svn", {"st", "lock", "status", "update", "switch", "revert", "unlock", "export", "resolve", "cleanup"});
}

}  // namespace ql::plugins::vcs_svn_plugin

namespace ql::plugins::vcs_cvs_plugin {
bool cvs_subcommand_is(string_view text, std::initializer_list<string_view> words) {
  return sub_in(Block(text), "cvs", words);
}
bool is_cvs_log_block(const Block& b) { return sub_in(b, "cvs", {"log", "commit", "history", "tag", "annotate"}); }
bool is_cvs_status_block(const Block& b) { return sub_in(b, "cvs", {"status", "update", "edit"}); }
}  // namespace ql::plugins::vcs_cvs_plugin

namespace ql::plugins::vcs_p4_plugin {

bool p4_subcommand_is(string_view text, string_view word) { return sub_in(Block(text), "p4", {word}); }

namespace {
template <class Fn>
bool p4_block(const Block& b, string_view word, Fn&& shape) {
  if (sub_in(b, "p4", {word})) return true;
  return any_trimmed_line(b.text(), [&](string_view l) { return shape(u::trim(l)); });
}
bool ends_any(string_view t, std::initializer_list<string_view> ends) {
  return std::any_of(ends.begin(), ends.end(), [&](string_view e) { return t.ends_with(e); });
}
bool has(string_view t, string_view n) { return t.find(n) != string_view::npos; }
}  // namespace

bool is_p4_add_block(const Block& b) {
  return p4_block(b, "add", [](string_view t) { return t.ends_with(" - added for add"); });
}
bool is_p4_tag_block(const Block& b) {
  return p4_block(b, "tag", [](string_view t) { return t.starts_with("Tag ") && has(t, " marked on "); });
}
bool is_p4_copy_block(const Block& b) {
  return p4_block(b, "copy", [](string_view t) { return t.starts_with("//") && has(t, " -> "); });
}
bool is_p4_edit_block(const Block& b) {
  return p4_block(b, "edit", [](string_view t) { return t.ends_with(" - opened for edit"); });
}
bool is_p4_info_block(const Block& b) {
  if (sub_in(b, "p4", {"info"})) return true;
  return any_trimmed_line(b.text(), [](string_view l) {
    string_view t = u::trim_start(l);
    return t.starts_with("User name:") || t.starts_with("Client name:") || t.starts_with("Server address:");
  });
}
bool is_p4_move_block(const Block& b) {
  return p4_block(b, "move", [](string_view t) { return has(u::ascii_lower(t), " - moved from "); });
}
bool is_p4_sync_block(const Block& b) {
  if (sub_in(b, "p4", {"sync"}) || low_has(b, "sync completed")) return true;
  return any_trimmed_line(b.text(), [](string_view l) {
    return ends_any(u::trim(l), {" - updated", " - added", " - deleted"});
  });
}
bool is_p4_files_block(const Block& b) {
  return p4_block(b, "files", [](string_view t) { return t.starts_with("//") && has(t, "#") && has(t, " - "); });
}
bool is_p4_fstat_block(const Block& b) {
  return p4_block(b, "fstat", [](string_view t) { return t.starts_with("... depotFile"); });
}
bool is_p4_delete_block(const Block& b) {
  return p4_block(b, "delete", [](string_view t) { return t.ends_with(" - deleted for delete"); });
}
bool is_p4_labels_block(const Block& b) {
  return p4_block(b, "labels", [](string_view t) { return t.starts_with("Label ") && has(t, "by"); });
}
bool is_p4_opened_block(const Block& b) {
  return p4_block(b, "opened", [](string_view t) {
    if (t.starts_with("... ")) t.remove_prefix(4);
    return t.starts_with("//") && has(t, "#") && (has(t, " edit ") || has(t, " add ") || has(t, " delete "));
  });
}
bool is_p4_revert_block(const Block& b) {
  return p4_block(b, "revert", [](string_view t) { return t.ends_with(" - reverted"); });
}
bool is_p4_shelve_block(const Block& b) { return sub_in(b, "p4", {"shelve"}) || low_has(b, "shelve change"); }
bool is_p4_changes_block(const Block& b) {
  return p4_block(b, "changes",
                  [](string_view t) { return t.starts_with("Change ") && has(t, " on ") && has(t, " by "); });
}
bool is_p4_filelog_block(const Block& b) {
  return p4_block(b, "filelog", [](string_view t) { return t.starts_with("... #") && has(t, " change "); });
}
bool is_p4_resolve_block(const Block& b) {
  return p4_block(b, "resolve", [](string_view t) {
    if (!has(t, " - resolved using ") && !has(t, " - skipped ")) return false;
    auto words = u::split_white_space(t);
    return !words.empty() && words[0].starts_with("//");
  });
}
bool is_p4_unshelve_block(const Block& b) {
  return sub_in(b, "p4", {"unshelve"}) || low_has(b, "unshelved change") || low_has(b, "unshelve of change");
}

bool is_p4_narrative_noise(string_view line) {
  const std::string low = u::ascii_lower(line);
  const string_view l(low);
  if (l.starts_with("change ") && (has(l, "created.") || has(l, "submitted."))) return true;
  if (has(l, "shelve change") && has(l, "created.")) return true;
  if (has(l, "unshelved change")) return true;
  if (l == "sync completed.") return true;
  for (string_view p : {"affected files", "differences", "shelved files", "updated files"}) {
    if (l.starts_with(p)) return true;
  }
  if (ends_any(l, {"files restored.", "files updated.", "files would be updated.", "files reverted.", "files resolved"})) {
    return true;
  }
  if (has(l, "conflict remaining")) return true;
  return has(l, "default change") && !l.starts_with("...") && !l.starts_with("//");
}

}  // namespace ql::plugins::vcs_p4_plugin

namespace ql::plugins::vcs_hg_plugin {

std::optional<std::string> hg_subcommand_from_raw(string_view text) {
  const Block block(text);  // the subcommand is a view into the block
  auto sub = sub_for(block, "hg");
  if (!sub) return std::nullopt;
  return std::string(*sub);
}

namespace {
bool sub_is(const Block& b, std::initializer_list<string_view> words) { return sub_in(b, "hg", words); }
}  // namespace

bool is_hg_log_block(const Block& b) { return sub_is(b, {"log"}) || low_has(b, "changeset:"); }
bool is_hg_diff_block(const Block& b) { return sub_is(b, {"diff"}) || low_has(b, "diff -r "); }
bool is_hg_heads_block(const Block& b) { return sub_is(b, {"heads"}) || low_starts(b, "changeset:"); }
bool is_hg_parents_block(const Block& b) { return sub_is(b, {"parents"}) || low_starts(b, "changeset:"); }
bool is_hg_incoming_block(const Block& b) { return sub_is(b, {"incoming"}) || low_has(b, "comparing with "); }
bool is_hg_outgoing_block(const Block& b) { return sub_is(b, {"outgoing"}) || low_has(b, "searching for changes"); }
bool is_hg_status_block(const Block& b) {
  const bool status = sub_is(b, {"st", "status", "update", "summary", "summarize"}) || low_starts(b, "m ") ||
                      low_starts(b, "a ") || low_starts(b, "? ");
  return status && !vcs_hg_plugin::is_hg_diff_block(b);
}
bool is_hg_tag_like_block(const Block& b) { return low_has(b, "tag '"); }
bool is_hg_merge_like_block(const Block& b) {
  return low_has(b, "merging with ") || low_has(b, "auto-merging ") || low_has(b, "merge completed");
}
bool is_hg_phase_like_block(const Block& b) { return low_has(b, " (public)") || low_has(b, " (draft)"); }
bool is_hg_shelve_like_block(const Block& b) { return low_has(b, "shelved as "); }
bool is_hg_backout_like_block(const Block& b) {
  return low_has(b, "backing out changeset ") || low_has(b, "backed out changeset ");
}
bool is_hg_rollback_like_block(const Block& b) {
  return low_has(b, "rollback completed") || low_has(b, "rolling back to ");
}
bool is_hg_other_like_block(const Block& b) {
  return sub_is(b, {"copy", "move", "purge", "paths", "verify", "config", "archive", "identify", "summarize",
                    "transplant"});
}
bool is_hg_bookmarks_like_block(const Block& b) {
  return any_trimmed_line(b.text(), [](string_view l) {
    string_view t = u::trim(l);
    if (t.empty() || u::ascii_lower(t) == "hg bookmarks") return false;
    return t.starts_with("*") || t.find(" @ ") != string_view::npos;
  });
}

}  // namespace ql::plugins::vcs_hg_plugin

namespace ql::plugins::vcs_bzr_plugin {
bool bzr_subcommand_is(string_view text, std::initializer_list<string_view> words) {
  return sub_in(Block(text), "bzr", words);
}
bool is_bzr_log_block(const Block& b) { return sub_in(b, "bzr", {"log", "pull", "push", "merge", "branch", "commit"}); }
bool is_bzr_status_block(const Block& b) { return sub_in(b, "bzr", {"status", "st", "resolve"}); }
bool should_append_bzr_clean_marker(const Block& b) { return sub_in(b, "bzr", {"st", "status", "resolve"}); }
}  // namespace ql::plugins::vcs_bzr_plugin

namespace ql::plugins::vcs_fossil_plugin {
bool fossil_subcommand_is(string_view text, std::initializer_list<string_view> words) {
  return sub_in(Block(text), "fossil", words);
}
bool is_fossil_log_block(const Block& b) {
  return sub_in(b, "fossil", {"log", "timeline", "undo", "stash", "merge", "sync"});
}
bool is_fossil_status_block(const Block& b) { return sub_in(b, "fossil", {"status", "changes"}); }
}  // namespace ql::plugins::vcs_fossil_plugin

namespace ql::plugins::vcs_darcs_plugin {
bool darcs_subcommand_is(string_view text, std::initializer_list<string_view> words) {
  return sub_in(Block(text), "darcs", words);
}
bool is_darcs_log_block(const Block& b) {
  return sub_in(b, "darcs", {"log", "record", "amend", "obliterate", "changes"});
}
bool is_darcs_status_block(const Block& b) { return sub_in(b, "darcs", {"status", "whatsnew"}); }
}  // namespace ql::plugins::vcs_darcs_plugin

namespace ql::plugins::vcs_plugin {
bool opens_review_tool_line(string_view first) {
  static constexpr string_view kWords[] = {"gh ", "glab ", "az ", "bitbucket ", "repo ", "gerrit "};
  return std::any_of(std::begin(kWords), std::end(kWords), [&](string_view w) { return first.starts_with(w); });
}
}  // namespace ql::plugins::vcs_plugin

namespace ql::plugins::vcs_gh_plugin {
bool is_gh_log_block(string_view text) { return first_line_starts(text, "gh "); }
}
namespace ql::plugins::vcs_glab_plugin {
bool is_glab_log_block(string_view text) { return first_line_starts(text, "glab "); }
}
namespace ql::plugins::vcs_bitbucket_plugin {
bool is_bitbucket_log_block(string_view text) { return first_line_starts(text, "bitbucket "); }
}
namespace ql::plugins::vcs_az_plugin {
bool is_az_log_block(string_view text) { return first_line_starts(text, "az "); }
}
namespace ql::plugins::vcs_repo_plugin {
bool is_repo_log_block(string_view text) { return first_line_starts(text, "repo "); }
}
namespace ql::plugins::vcs_gerrit_plugin {
bool is_gerrit_log_block(string_view text) { return first_line_starts(text, "gerrit "); }
}
