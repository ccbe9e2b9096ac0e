#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <utility>

#include "core/utils/config_file.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/infra_tools_common/types.hpp"
#include "plugins/privacy_plugin/types.hpp"

namespace ql::plugins::privacy_plugin {

namespace utils = core::utils;
using utils::Regex;

namespace {

// The fixed patterns. "\b" is RE2's boundary between ASCII word characters and the rest, so a key glued
// to a letter of another script (text written without spaces) still counts as standing on its own and
// is redacted. None of them needs lookaround: the private-key block ends at the nearest end boundary
// through a lazy repeat.

// Private key: a PEM block of any key type, from its begin boundary to the nearest end boundary.
const Regex& private_key_re() {
  static const Regex re(
      R"(-----BEGIN (?:[A-Z0-9 ]+ )?PRIVATE KEY-----(?s:.*?)-----END (?:[A-Z0-9 ]+ )?PRIVATE KEY-----)");
  return re;
}

// A block whose end never comes (a log cut short, a paste broken off) still holds the key. Applied after
// the rule above, so every begin boundary left has no end boundary after it: the begin line goes with its
// header lines and the body lines that follow, each but the last one full length (a blank line may stand
// before any of them, as after the headers of an encrypted key). The last body line is taken whole, or,
// when other text was glued to it, as far as a run of 16 or more body characters goes; a line that only
// opens like one ("tail end") stays. The carriage return that ends the last line taken is group 1 or 2,
// written back. When the begin boundary does not end its line, only the boundary goes. Each match ends
// where its lines do, so the text is read once however many begin lines it holds.
const Regex& unterminated_private_key_re() {
  static const Regex re(
      R"(-----BEGIN (?:[A-Z0-9 ]+ )?PRIVATE KEY-----(?:(?:\r?\n[A-Za-z][A-Za-z0-9-]*: [^\r\n]*)*)"
      R"((?:(?:\r?\n)?\r?\n[A-Za-z0-9+/=]{40,})*)"
      R"((?:\r?\n[A-Za-z0-9+/=]+(\r?)(?m:$)|\r?\n[A-Za-z0-9+/=]{16,}|(\r?)(?m:$))|))");
  return re;
}

// A name, its separator and its value stand on one line: "libsecret:" ending a line names no secret on the next.
const Regex& aws_secret_re() {
  static const Regex re(R"((?im)\b((?:aws_)?secret(?:_access)?_key[ \t]*[=:][ \t]*)([A-Za-z0-9/+=]{24,}))");
  return re;
}

// AKIA: long-term access-key ids; ASIA: temporary ones.
const Regex& aws_access_key_id_re() {
  static const Regex re(R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)");
  return re;
}

// gh + p (personal access), o (OAuth access), u (user-to-server), s (server-to-server), r (refresh).
const Regex& github_token_re() {
  static const Regex re(R"(\bgh[pousr]_[A-Za-z0-9_]{20,}\b)");
  return re;
}

const Regex& bearer_re() {
  static const Regex re(R"((?i)(authorization[ \t]*:[ \t]*bearer[ \t]+)([A-Za-z0-9._~+/=-]{8,}))");
  return re;
}

// Every JSON header that starts with `{"` encodes to a text beginning "eyJ".
const Regex& jwt_re() {
  static const Regex re(R"(\beyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{5,}\b)");
  return re;
}

const Regex& db_credential_re() {
  static const Regex re(R"((?i)\b((?:postgres(?:ql)?|mysql|mongodb(?:\+srv)?|redis|mssql)://)[^@\s/]+@)");
  return re;
}

const Regex& llm_key_re() {
  static const Regex re(
      R"((?im)((?:["']?)(?:openai|deepseek|anthropic|gemini|google|azure[_-]?openai|groq|mistral|cohere|huggingface|openrouter|xai|replicate)[_-]?(?:api[_-]?key|token)(?:["']?)[ \t]*[:=][ \t]*["']?)([A-Za-z0-9_-][^\s,"'}\]]*))");
  return re;
}

const Regex& secret_assignment_re() {
  static const Regex re(
      R"((?im)((?:["']?)(?:[A-Za-z_][A-Za-z0-9_.-]*)?(?:api[_-]?key|token|secret|password|client[_-]?secret|private[_-]?key)[A-Za-z0-9_.-]*(?:["']?)[ \t]*[:=][ \t]*["']?)([A-Za-z0-9_-][^\s,"'}\]]*))");
  return re;
}

const Regex& secret_flag_re() {
  static const Regex re(
      R"((?i)(--(?:api[_-]?key|token|secret|password|client[_-]?secret|private[_-]?key)(?:=|[ \t]+))([A-Za-z0-9_-][^\s]+))");
  return re;
}

// Calls `fn` with each entry of a redaction file: its lines (cut at line feeds, a carriage return
// before one belonging to the line end), trimmed of white space, blank and "#" lines left out.
// Stops when `fn` returns false.
template <typename Fn>
void for_each_entry(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t stop = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = utils::trim(text.substr(pos, stop - pos));
    pos = stop + 1;
    if (line.empty() || line.front() == '#') continue;
    if (!fn(line)) return;
  }
}

// What the user stage may spend on one text: how large the text may grow, and how many matches all
// patterns together may visit.
struct UserStageBudget {
  size_t max_bytes = 0;
  size_t matches_left = 0;
};

// Writes `rest` with every non-empty line replaced by one "[UR]": the lines and their ends ("\n",
// "\r\n", or a lone "\r" ending the text) stay, nothing of their content does.
void append_folded(std::string& out, std::string_view rest) {
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t nl = rest.find('\n', pos);
    size_t stop = nl == std::string_view::npos ? rest.size() : nl;
    std::string_view body = rest.substr(pos, stop - pos);
    std::string_view end = nl == std::string_view::npos ? std::string_view() : rest.substr(nl, 1);
    if (body.ends_with('\r')) {
      body.remove_suffix(1);
      end = nl == std::string_view::npos ? std::string_view("\r") : std::string_view("\r\n");
    }
    if (!body.empty()) out.append(kUserMarker);
    out.append(end);
    pos = stop + 1;
  }
}

// One user pattern over `text`. Matches equal to an allowlist entry stay; the others become "[UR]".
// From a match that would take the output past the size cap, or that comes after the match budget is
// spent, to the end of the text, every line becomes one marker (line ends kept): patterns that match
// everywhere, or whose markers match again, are cut short at a bounded cost without letting anything
// through. The output then stays within the cap plus six bytes a line, and no pattern adds lines.
std::string apply_user_pattern(const Regex& re, std::string_view text, const Allowlist& allowlist,
                               UserStageBudget& budget) {
  std::string out;
  size_t copied = 0;  // end of the text already handled
  bool changed = false;
  re.for_each_match(text, [&](const utils::Match& m) {
    const bool spent = budget.matches_left == 0;
    if (!spent) --budget.matches_left;
    if (!spent && allowlist.find(m.text) != allowlist.end()) return true;
    if (!changed) {
      out.reserve(text.size() + kUserMarker.size());
      changed = true;
    }
    out.append(text.substr(copied, m.start - copied));
    if (spent || out.size() + kUserMarker.size() + (text.size() - m.end) > budget.max_bytes) {
      append_folded(out, text.substr(m.start));
      copied = text.size();
      return false;
    }
    out.append(kUserMarker);
    copied = m.end;
    return true;
  });
  if (!changed) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

size_t count_occurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

// Whether stripping terminal escapes may change the text: an ESC byte or a bare colour code.
bool may_hold_escapes(std::string_view text) {
  return text.find('\x1b') != std::string_view::npos ||
         (text.find('[') != std::string_view::npos && utils::naked_csi_re().is_match(text));
}

}  // namespace

const std::array<RedactionRule, 11>& builtin_rules() {
  static const std::array<RedactionRule, 11> rules = {{
      {private_key_re(), "[PK]"},
      {unterminated_private_key_re(), "[PK]${1}${2}"},
      {aws_secret_re(), "${1}[AWSKEY]"},
      {aws_access_key_id_re(), "[AWSID]"},
      {github_token_re(), "[GHTOK]"},
      {bearer_re(), "${1}[BEARER]"},
      {jwt_re(), "[JWT]"},
      {db_credential_re(), "${1}[DBCRED]@"},
      {llm_key_re(), "${1}[LLMKEY]"},
      {secret_assignment_re(), "${1}[SEC]"},
      {secret_flag_re(), "${1}[SEC]"},
  }};
  return rules;
}

namespace {

// All fixed rules as one alternation, each under its own flags: one scan tells whether any rule can
// apply. Most texts hold no secret, and then the ten scans of the rules one by one are not needed.
const Regex& any_builtin_rule_re() {
  static const Regex re([] {
    std::string combined;
    for (const RedactionRule& rule : builtin_rules()) {
      if (!combined.empty()) combined += '|';
      combined += "(?:";
      combined += rule.pattern.pattern();
      combined += ')';
    }
    return combined;
  }());
  return re;
}

}  // namespace

bool builtin_rules_match(std::string_view text) {
  // Each rule needs one of these words, in some case (the private-key, access-key, token and JWT shapes
  // in the case written): a text holding none of them skips the pattern's pass. Case folding also reads
  // U+017F (LONG S) as an "s" and U+212A (KELVIN SIGN) as a "k": a text holding either goes to the pattern.
  static const infra_tools_common::AsciiWords words = {"-----BEGIN ", "secret", "AKIA",   "ASIA",  "ghp_",
                                                       "gho_",        "ghu_",   "ghs_",   "ghr_",  "bearer",
                                                       "eyJ",         "://",    "key",    "token", "password"};
  const bool may_match = words.found_in(text) || text.find("\xC5\xBF") != std::string_view::npos ||
                         text.find("\xE2\x84\xAA") != std::string_view::npos;
  return may_match && any_builtin_rule_re().is_match(text);
}

std::string apply_builtin_rules(std::string_view text) {
  std::string current(text);
  // A text that no rule matches is left as it is.
  if (!builtin_rules_match(text)) return current;
  for (const RedactionRule& rule : builtin_rules()) {
    if (!rule.pattern.is_match(current)) continue;
    current = rule.pattern.replace_all(current, rule.replacement);
  }
  return current;
}

size_t count_markers(std::string_view text) {
  size_t total = 0;
  for (const LegendEntry& entry : kLegend) total += count_occurrences(text, entry.marker);
  return total;
}

std::string legend_line(std::string_view text) {
  std::string line = "[legend]";
  for (const LegendEntry& entry : kLegend) {
    if (text.find(entry.marker) == std::string_view::npos) continue;
    line += ' ';
    line += entry.marker;
    line += '=';
    line += entry.rule_id;
  }
  line += " (irreversible)";
  return line;
}

std::string with_legend(std::string redacted) {
  if (count_markers(redacted) < kLegendThreshold) return redacted;
  std::string legend = legend_line(redacted);
  redacted += '\n';
  redacted += legend;
  return redacted;
}

PrivacyPlugin PrivacyPlugin::base() { return PrivacyPlugin(std::vector<UserPattern>{}, Allowlist{}); }

PrivacyPlugin PrivacyPlugin::make() {
  return PrivacyPlugin(load_custom_patterns(std::string(kRulesFile)), load_allowlist(std::string(kAllowlistFile)));
}

PrivacyPlugin::PrivacyPlugin() : PrivacyPlugin(make()) {}

std::vector<UserPattern> PrivacyPlugin::load_custom_patterns(const std::filesystem::path& path) {
  std::vector<UserPattern> patterns;
  auto text = utils::read_regular_text_file_capped(path, kMaxFileBytes);
  if (!text) return patterns;
  size_t taken = 0;
  // Instructions left to compile. Each pattern may build at most what is left (within its own cap); a
  // kept pattern uses its program's size, one that did not fit uses all it was allowed. Patterns that do
  // not parse cost next to nothing and use none.
  size_t left = kMaxTotalProgramSize;
  for_each_entry(text.value(), [&](std::string_view line) {
    if (taken == kMaxUserPatterns || left == 0) return false;
    ++taken;
    if (line.size() > kMaxPatternBytes) return true;
    const int64_t max_mem =
        std::clamp(static_cast<int64_t>(left) * kBytesPerInstruction, kMinPatternMaxMem, kPatternMaxMem);
    bool too_large = false;
    std::unique_ptr<Regex> re = Regex::compile_bounded(line, max_mem, nullptr, &too_large);
    if (re == nullptr) {
      if (too_large) left -= std::min(left, static_cast<size_t>(max_mem / kBytesPerInstruction));
      return true;
    }
    const size_t size = re->program_size();
    if (size > left) {
      left = 0;
      return true;
    }
    left -= size;
    patterns.emplace_back(std::move(re));
    return true;
  });
  return patterns;
}

Allowlist PrivacyPlugin::load_allowlist(const std::filesystem::path& path) {
  Allowlist allowlist;
  auto text = utils::read_regular_text_file_capped(path, kMaxFileBytes);
  if (!text) return allowlist;
  for_each_entry(text.value(), [&](std::string_view line) {
    allowlist.emplace(line);
    return true;
  });
  return allowlist;
}

std::string PrivacyPlugin::redact_plain(std::string_view text, size_t growth_allowance) const {
  std::string current = apply_builtin_rules(text);
  if (custom_patterns_.empty()) return current;
  UserStageBudget budget{4 * current.size() + growth_allowance, 2 * current.size() + kUserMatchAllowance};
  for (const UserPattern& pattern : custom_patterns_) current = apply_user_pattern(*pattern, current, allowlist_, budget);
  return current;
}

std::string PrivacyPlugin::redact_text(std::string_view text) const {
  std::string current = redact_plain(text);
  // Terminal escapes can split a secret from its name ("PASSWORD=\x1b[1mhunter2"), and the engine strips
  // them before any plugin reads a line: a line that holds a secret once stripped is written stripped
  // and redacted.
  if (!may_hold_escapes(current)) return current;
  // The pass may add no more than the allowance to the text: past it, every line it changes becomes one
  // marker (its secret gone all the same).
  const size_t bound = current.size() + kUserGrowthAllowance;
  auto line_pass = [&](bool fold) {
    return utils::rewrite_lines(current, [&](std::string_view line, std::string& out) {
      if (!may_hold_escapes(line)) return false;
      std::string stripped = utils::strip_ansi(line);
      if (stripped.size() == line.size()) return false;
      std::string redacted = redact_plain(stripped, 0);
      if (redacted == stripped) return false;
      out.append(fold ? std::string_view(kUserMarker) : std::string_view(redacted));
      return true;
    });
  };
  auto rewritten = line_pass(false);
  if (rewritten && rewritten->size() > bound) rewritten = line_pass(true);
  return rewritten ? std::move(*rewritten) : current;
}

pd::Detection PrivacyPlugin::detect(const pd::Slice& slice) const {
  const std::string_view text = slice.text.view();
  if (custom_patterns_.empty() && !builtin_rules_match(text)) return {false, kConfidence};
  return {redact_text(text) != text, kConfidence};
}

pd::CompressOutcome PrivacyPlugin::compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                                            core::dedup_engine::DedupEngine& dedup, utils::Arena& arena) const {
  std::string output = with_legend(redact_text(slice.text.view()));
  pd::ResultMetadata metadata;
  metadata.emplace("privacy.redacted", "true");
  metadata.emplace("privacy.mode", "irreversible");
  metadata.emplace("privacy.user_rule_count", std::to_string(custom_patterns_.size()));
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(utils::CowText::owned(std::move(output))));
  pd::CompressResult result = pd::CompressResult::of(std::move(tokens), kName);
  result.metadata = std::move(metadata);
  return result;
}

std::string PrivacyPlugin::decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const {
  return std::string(text);
}

const PrivacyPlugin& BUILTIN_REDACTOR() {  // NOLINT(readability-identifier-naming)
  static const PrivacyPlugin instance = PrivacyPlugin::base();
  return instance;
}

namespace {

bool is_ascii_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_name_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_' || c == '.' || c == '-' ||
         c == '"' || c == '\'';
}

}  // namespace

bool is_safe_cut(std::string_view text, size_t pos, bool inside_lines) {
  if (pos == 0 || pos >= text.size() || !is_ascii_space(static_cast<unsigned char>(text[pos - 1]))) return false;
  if (!inside_lines && text[pos - 1] != '\n') return false;
  // The blank run the byte before the cut belongs to, back to the last byte before it.
  size_t end = pos - 1;
  while (end > 0 && is_ascii_space(static_cast<unsigned char>(text[end - 1]))) --end;
  if (end == 0) return false;
  const unsigned char before = static_cast<unsigned char>(text[end - 1]);
  // A byte of another script may be a blank, or fold to a letter of a keyword: no cut next to one.
  if (before >= 0x80 || before == ':' || before == '=') return false;
  // The word that ends there: a rule may go on across the blanks only after a keyword.
  size_t start = end;
  while (start > 0 && is_name_byte(static_cast<unsigned char>(text[start - 1]))) --start;
  if (start > 0 && static_cast<unsigned char>(text[start - 1]) >= 0x80) return false;
  const std::string word = utils::ascii_lower(text.substr(start, end - start));
  for (std::string_view keyword : {"key", "token", "secret", "password", "bearer", "authorization"}) {
    if (word.find(keyword) != std::string::npos) return false;
  }
  return true;
}

std::vector<size_t> safe_cuts(std::string_view text, size_t piece_bytes, bool inside_lines) {
  std::vector<size_t> cuts;
  size_t pos = piece_bytes;
  while (pos < text.size()) {
    if (inside_lines) {
      while (pos < text.size() && !is_safe_cut(text, pos, true)) ++pos;
    } else {
      size_t nl = pos == 0 ? std::string_view::npos : text.find('\n', pos - 1);
      while (nl != std::string_view::npos && !is_safe_cut(text, nl + 1, false)) nl = text.find('\n', nl + 1);
      pos = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    if (pos >= text.size()) break;
    cuts.push_back(pos);
    pos += piece_bytes;
  }
  return cuts;
}

std::string PrivacyPlugin::redact_in_pieces(std::string_view text, size_t piece_bytes) const {
  // Only the fixed rules are known never to cross a safe cut, and a key block may span any line end.
  if (!custom_patterns_.empty() || text.find("PRIVATE KEY-----") != std::string_view::npos) return redact_text(text);
  // Clean-up of terminal escapes reads whole lines: with one in the text, pieces end at line ends only.
  const std::vector<size_t> cuts = safe_cuts(text, piece_bytes, !may_hold_escapes(text));
  if (cuts.empty()) return redact_text(text);
  std::vector<std::string> pieces(cuts.size() + 1);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, pieces.size(), 1), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i != range.end(); ++i) {
      const size_t begin = i == 0 ? 0 : cuts[i - 1];
      const size_t end = i < cuts.size() ? cuts[i] : text.size();
      pieces[i] = redact_text(text.substr(begin, end - begin));
    }
  });
  size_t total = 0;
  for (const std::string& piece : pieces) total += piece.size();
  std::string out;
  out.reserve(total);
  for (std::string& piece : pieces) {
    out.append(piece);
    piece = std::string();
  }
  return out;
}

std::optional<std::string> PrivacyPlugin::redact_document(std::string_view text) const {
  if (custom_patterns_.empty() && !builtin_rules_match(text) && !may_hold_escapes(text)) return std::nullopt;
  std::string redacted = redact_in_pieces(text, kRedactionPieceBytes);
  if (redacted == text) return std::nullopt;
  return with_legend(std::move(redacted));
}

bool PrivacyPlugin::must_see_every_copy(std::string_view text) const {
  if (builtin_rules_match(text)) return true;
  for (const auto& pattern : custom_patterns_) {
    if (pattern && pattern->is_match(text)) return true;
  }
  return false;
}

}  // namespace ql::plugins::privacy_plugin
