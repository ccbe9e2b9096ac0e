// The privacy plugin: takes secrets out of text for good.
//
// The built-in rules replace private-key blocks (PEM and PGP, cut off or with line heads), AWS keys,
// published token formats (GitHub, GitLab, Slack, Stripe, Google, language-model providers), bearer and
// other authorization values, cookies, JSON Web Tokens, credentials in URIs, and the values of whatever
// a key name calls a key, token, secret, password or credential (assignments, flags, YAML mappings and
// block scalars, name/value pairs, XML elements, netrc, SQL, command lines) by a bracketed marker ("[PK]",
// "[SEC]", ...). A key name is read word by word, so "libsecret" or "tokenizer" name no secret. Escapes
// that hide a secret (colour codes, URL and JSON escapes) are undone for matching. On top of
// them come the user's own patterns from `.quenchlet-redact.toml` in the working directory (one pattern
// a line; despite the name not TOML), whose matches become "[UR]" unless they equal an exact entry of
// `.quenchlet-redact-allowlist`. Nothing is stored: decompression hands every byte back as given.
//
// The user files are outside input and run on every call, so they are held within fixed bounds: each
// file is read only when it is a regular file, and only its first 1 MiB; at most 256 pattern lines are
// taken, each of at most 1024 bytes; each pattern compiles within a 256 KiB budget and all of them
// together within a budget of program instructions, which also bounds the compile work (a pattern too
// large for what is left uses it up). Every line is decided on its own: one that is not UTF-8, does not
// fit or does not compile is skipped and the others are used; what is skipped is logged and handed to the
// caller as a warning, never dropped silently.
// The user stage also caps how far it may grow the text (one pattern's markers can be matched again by
// the next) and how many matches it visits.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugin_dispatcher/plugin.hpp"
#include "core/utils/regex.hpp"

namespace ql::plugins::infra_tools_common {
class AsciiWords;
}

namespace ql::plugins::privacy_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "privacy";
inline constexpr uint8_t kPriority = 0;
inline constexpr float kConfidence = 1.0f;

inline constexpr std::string_view kRulesFile = ".quenchlet-redact.toml";
inline constexpr std::string_view kAllowlistFile = ".quenchlet-redact-allowlist";

// Bounds on the user files.
inline constexpr size_t kMaxFileBytes = size_t{1} << 20;        // read of a file, at most
inline constexpr size_t kMaxUserPatterns = 256;                 // pattern lines taken from the rules file
inline constexpr size_t kMaxPatternBytes = 1024;                // a longer pattern line is dropped
inline constexpr int64_t kPatternMaxMem = int64_t{256} << 10;   // compile budget of one pattern, at most
inline constexpr int64_t kMinPatternMaxMem = int64_t{4} << 10;   // and at least
inline constexpr size_t kMaxTotalProgramSize = 65536;           // instructions of all user patterns together
inline constexpr int64_t kBytesPerInstruction = 16;             // compile budget per program instruction
// The user stage may grow the text to 4 times its size plus this many bytes, and all user patterns
// together may visit twice as many matches as the text has bytes plus this many. From a match beyond
// either bound to the end of the text, every non-empty line becomes one marker; line ends stay.
inline constexpr size_t kUserGrowthAllowance = size_t{64} << 10;
inline constexpr size_t kUserMatchAllowance = 4096;

inline constexpr std::string_view kUserMarker = "[UR]";
inline constexpr size_t kLegendThreshold = 3;

// A marker and the rule id it is listed under in the legend, in legend order.
struct LegendEntry {
  std::string_view marker;
  std::string_view rule_id;
};
inline constexpr std::array<LegendEntry, 10> kLegend = {{
    {"[UR]", "user-rule-redaction"},
    {"[SEC]", "secret-redaction"},
    {"[LLMKEY]", "llm-api-key-redaction"},
    {"[AWSKEY]", "aws-secret-key-redaction"},
    {"[AWSID]", "aws-access-key-id-redaction"},
    {"[GHTOK]", "github-token-redaction"},
    {"[BEARER]", "bearer-token-redaction"},
    {"[JWT]", "jwt-redaction"},
    {"[DBCRED]", "db-credential-redaction"},
    {"[PK]", "private-key-redaction"},
}};

// A stretch of a text a rule replaces: [start, end).
struct Span {
  size_t start = 0;
  size_t end = 0;
};

// A rule's pattern: its source text, and the getter that compiles it by the first call that reads with it
// (a text without the rule's words never needs it). Patterns that join several rules are made from the
// sources, without compiling each rule's own.
struct RulePattern {
  std::string_view source;
  const core::utils::Regex& (*compiled)();
  const core::utils::Regex& operator()() const { return compiled(); }
};

// One built-in rule: a pattern that matches wherever the rule may replace something (compiled once per
// process), the marker its secrets become, and how the secret stretches are found in a match.
struct RedactionRule {
  RulePattern pattern;
  std::string_view marker;
  // The groups that hold the secret; the first one that took part in a match is replaced. All zero:
  // the whole match.
  std::array<int, 3> secret_groups = {0, 0, 0};
  // A match the rule turns down (a key name that only holds a secret word inside a longer word, say):
  // the scan goes on from the end of group `resume_group` (0: from one character past the match start).
  bool (*accept)(const core::utils::Captures&) = nullptr;
  int resume_group = 0;
  // Rules that read more than one match (a key line and the lines under it) find their stretches here.
  void (*find)(const RedactionRule&, std::string_view, std::vector<Span>&) = nullptr;
  // Words one of which every match holds (ASCII letters in either case when `words_any_case`); a rule
  // with words never matches over more than one line end, so only the lines around the words are read.
  std::span<const std::string_view> words = {};
  bool words_any_case = false;
  // For a rule whose matches come in large numbers: the groups of a match [start, end) of `text`, read
  // from the match itself without a second pass of the engine; nothing when the match is one it leaves
  // to the engine (any byte outside ASCII, say).
  std::optional<core::utils::Captures> (*split)(std::string_view text, size_t start, size_t end) = nullptr;
  // For a rule whose every match lies on one line: whether `line` (without its line feed) may hold a
  // match (false only when it cannot); the pattern then reads only the lines that may. `words`: the rule's
  // words, when a line without one of them cannot hold a match (nothing when a character that case
  // folding reads as a letter may stand for one).
  bool (*line_may_match)(std::string_view line, const infra_tools_common::AsciiWords* words) = nullptr;
  // For a rule whose matches come in large numbers: the first match within [from, to) of `text` with its
  // groups, as the engine finds it, read without the engine; where the rule leaves the rest of the
  // stretch to the engine (from a byte outside ASCII on, say), `engine_from` is set to where the engine
  // is to look from instead (npos otherwise): no match starts before it.
  std::optional<core::utils::Captures> (*first)(std::string_view text, size_t from, size_t to, size_t& engine_from) = nullptr;
};

// The built-in rules in the order they are applied.
const std::vector<RedactionRule>& builtin_rules();

// Whether a key name names a secret: one of its words (cut at "_", ".", "-" and at case changes, as in
// "dbPassword" or "APIKey") is a secret word such as password, token, secret, api key, access key or
// credentials, and the word after it does not make it something else (a token count, a secret's name,
// a password policy). "libsecret" or "tokenizer" name no secret.
bool is_secret_name(std::string_view name);

// The secret stretches of all the built-in rules in `text`, each with its marker, as one pass of the
// rules would replace them: rule by rule, each on the previous rule's result. Escapes that hide a secret
// from the rules (terminal colour codes, "%XX", JSON and HTML escapes, "\n" inside a quoted string) are
// undone for matching; what a secret spans in the decoded text is replaced in the text as written.
std::string apply_builtin_rules(std::string_view text);
// The same, `text_matches` being builtin_rules_match(text) when the caller has asked it already.
std::string apply_builtin_rules(std::string_view text, std::optional<bool> text_matches);

// apply_builtin_rules the straightforward way: every rule asked and applied by its own pattern over the
// whole text (as written and decoded), with no word scan choosing what a pattern reads. The same result;
// the reference the quick path is held to.
std::string apply_builtin_rules_plainly(std::string_view text);

// Adjacent line pairs (two lines and the line feed between them) that no built-in rule matches, as
// written or decoded, in a text where decoding never reads past a line end: known by 64-bit digests,
// gathered while a document is redacted. No rule matches a text all of whose adjacent line pairs are
// among them either: a match reaches over at most one line end (it may start on the one before its
// line), decoding reads no escape over a line end where no operating-system command (ESC "]") stands,
// and a line end reads to every rule as an edge of the text does.
class QuietLines {
 public:
  // The digest of every line of `text` (cut at line feeds; nothing after a final one), in order.
  static std::vector<uint64_t> line_digests(std::string_view text);
  // The digest of two adjacent lines, from the digests of the lines.
  static uint64_t pair_digest(uint64_t first, uint64_t second);
  // Adds every pair of adjacent lines of `text` (lines as line_digests cuts them), a long text hashed on
  // the pool.
  void add_pairs_of(std::string_view text);
  void add_pair(uint64_t first, uint64_t second) { pairs_.push_back(pair_digest(first, second)); }
  // Adds pairs by their digests (pair_digest).
  void add_pair_digests(const std::vector<uint64_t>& pairs);
  // Gathered into the set it is asked through: then, and only then, it can be asked.
  void finish();
  // Whether the pair digest is among those gathered (after finish).
  bool knows(uint64_t pair) const;
  // The stretches of `text` made of the lines of its adjacent pairs that are not known, each from a line
  // start to a line end (without the line feed), runs of them joined, in order: every match of a rule
  // lies in one. The whole text when it is one line; none when every pair is known.
  // The lines are read only until the stretches found hold more than `max_bytes` bytes or number more
  // than `max_stretches`: what comes back then is past the same bound (stretches only grow and add up).
  std::vector<Span> open_stretches(std::string_view text, size_t max_bytes = SIZE_MAX,
                                   size_t max_stretches = SIZE_MAX) const;
  bool empty() const { return pairs_.empty() && slots_.empty() && !zero_known_; }
  size_t bytes() const { return (pairs_.capacity() + slots_.capacity()) * sizeof(uint64_t); }

 private:
  // The digests as added, until finish() moves them into `slots_`.
  std::vector<uint64_t> pairs_;
  // An open-addressed set of the digests, each in the first free slot from the one it falls on (its
  // place in the set's length, scaled from the digest's value), wrapping at the end; 0 marks a free slot
  // and the digest 0 is `zero_known_` instead. Four slots for every three digests, so a digest is found,
  // or known absent, within a slot or two of where it is asked, at under eleven bytes a digest; the set
  // is filled on the pool in one pass over the digests, with no sort. Its memory is cleared on this
  // thread first: tasks that took the faults of its fresh pages side by side would wait on one another's
  // page-table lock.
  std::vector<uint64_t> slots_;
  // Empties the set and sizes it for `n` digests.
  void size_slots(size_t n);
  // The slot `pair` falls on.
  size_t home_of(uint64_t pair) const {
    return static_cast<size_t>((static_cast<unsigned __int128>(pair) * slots_.size()) >> 64);
  }
  // Puts `pair` in the set; tasks on the pool may put digests in at once. Whether it took a slot (the
  // digest was not held before).
  bool take(uint64_t pair);
  bool zero_known_ = false;
};

using Allowlist = std::set<std::string, std::less<>>;
using UserPattern = std::shared_ptr<const core::utils::Regex>;

class PrivacyPlugin final : public pd::Plugin {
 public:
  // The built-in rules only: no user patterns, empty allowlist; reads no file.
  static PrivacyPlugin base();
  // `base`, then the two files of the current working directory. Never fails.
  static PrivacyPlugin make();
  // Same as `make`, for the registry.
  PrivacyPlugin();

  // The file's pattern lines that compile, in file order, within the bounds above. Each line is decided
  // on its own: a line that is not UTF-8, too long or does not compile is skipped, as are the lines past
  // the size cap of a larger file, each with a warning (logged, and added to `warnings` when given). A
  // missing file gives none without a word; one that is not a regular file or cannot be read gives none
  // with a warning.
  static std::vector<UserPattern> load_custom_patterns(const std::filesystem::path& path,
                                                       std::vector<std::string>* warnings = nullptr);
  // The file's lines as exact texts, read as above.
  static Allowlist load_allowlist(const std::filesystem::path& path, std::vector<std::string>* warnings = nullptr);

  // Builds the word gate of its detect first, so that the dispatcher's prefilter looks for those words
  // from the first slice on.
  PrivacyPlugin(std::vector<UserPattern> custom_patterns, Allowlist allowlist);

  const std::vector<UserPattern>& custom_patterns() const { return custom_patterns_; }
  // What reading the two files left out (see load_custom_patterns).
  std::vector<std::string> setup_warnings() const override { return warnings_; }
  const Allowlist& allowlist() const { return allowlist_; }

  // The built-in rules (see apply_builtin_rules), then the user patterns with the allowlist. Read-only: one instance serves
  // any number of texts on any number of threads. Never fails.
  std::string redact_text(std::string_view text) const;

  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  // Claims a text exactly when redaction would change it; the confidence is 1.0 either way. A slice whose
  // every pair of adjacent lines the call's redaction found quiet (see QuietLines) is not claimed.
  pd::Detection detect(const pd::Slice& slice) const override;
  // The redacted text, with a legend line after it when three or more markers stand in it.
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  // The identity: redaction cannot be undone, and nothing else is touched.
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  bool decompress_is_identity() const override { return true; }
  // redact_text, with a long text cut at safe line ends (see `safe_cuts`) into pieces of about
  // `piece_bytes` redacted on the pool: the same result as one pass over the whole text.
  // `text_matches`: builtin_rules_match(text), when the caller has asked it already; `words` false: the
  // text holds no word the rules need (so no piece of it does).
  std::string redact_in_pieces(std::string_view text, size_t piece_bytes,
                               std::optional<bool> text_matches = std::nullopt, bool words = true) const;
  // redact_in_pieces, or nothing when the rules leave the text as it was.
  // `quiet`, when given, gets the line pairs that no rule matches (see QuietLines), unsorted: within each
  // stretch between cuts whose matches are known, and across a cut between two such stretches.
  std::optional<std::string> redact_changed_pieces(std::string_view text, size_t piece_bytes,
                                                   std::optional<bool> text_matches = std::nullopt,
                                                   bool words = true, QuietLines* quiet = nullptr) const;
  // The whole document redacted, with the legend line after it when three or more markers stand in it;
  // nothing when no rule changes the text. Within a compression, the line pairs of the text that no
  // rule matches are kept in the call's memo: detect answers a slice made of them without the rules.
  std::optional<std::string> redact_document(std::string_view text) const override;
  bool may_redact_document() const override { return true; }
  // A text any built-in rule or user pattern matches: its every copy must reach redaction.
  bool must_see_every_copy(std::string_view text) const override;
  bool may_need_every_copy() const override { return true; }

 private:
  // The built-in rules and the user patterns over the text as it stands.
  std::string redact_plain(std::string_view text, size_t growth_allowance = kUserGrowthAllowance,
                           std::optional<bool> text_matches = std::nullopt) const;

  std::vector<UserPattern> custom_patterns_;
  Allowlist allowlist_;
  std::vector<std::string> warnings_;
  // Names the user patterns and allowlist this instance was built with (copies share it): what detect's
  // last answer was found with.
  uint64_t rules_id_ = next_rules_id();
  static uint64_t next_rules_id() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }
};

// The process-wide instance with the built-in rules only (no files read), built on first use under a
// once-only guard and shared read-only by all threads.
const PrivacyPlugin& BUILTIN_REDACTOR();  // NOLINT(readability-identifier-naming)

// Whether any fixed rule matches `text` (one scan for all of them).
bool builtin_rules_match(std::string_view text);

// Whether no built-in rule can match across `pos`: it starts a line that begins with neither a blank nor a
// quote (rules reach over a line end only into an indented or quoted line: the values under a key, a
// value line after its name line), the line before it does not end in a sign that its value goes on on
// the next line (":", "=", "|", ">", ",", "\\", an opening bracket, "+" or "-"), that line holds no word a
// key name holds (key, token, secret, pass, pwd, credential: a name line whose value is on the next line),
// and no such word in the 16 KiB before it may name a key line, one with no value after its sign (lines
// under a key may carry a log line's head, which hides their indentation): a name that runs on to a sign
// and a value on its own line, or to no sign at all, names none, unless a byte that may start an escape
// stands on the way; a "KEY" that a dash or a blank follows counts too (it may end a key block's boundary
// whose other words are written as escapes). In a text holding a character that folds to a letter, no such word may stand in
// those 16 KiB at all. Nor may a terminal's operating-system command (ESC "]") start in the 520 bytes
// before it: decoding reads one on over line ends. Key blocks are not covered: a text holding one is
// never cut.
bool is_safe_cut(std::string_view text, size_t pos);
// Safe cuts at least `piece_bytes` apart, in increasing order.
std::vector<size_t> safe_cuts(std::string_view text, size_t piece_bytes);
// The same cuts in order, up to and including the first one past `until` (all of them when none is, or
// when the text is searched in spans on the pool).
std::vector<size_t> safe_cuts_through(std::string_view text, size_t piece_bytes, size_t until);
// Pieces whole-document redaction cuts a long text into.
inline constexpr size_t kRedactionPieceBytes = size_t{64} << 10;

// The markers of the legend table found in `text` (non-overlapping), all counted together.
size_t count_markers(std::string_view text);

// "[legend] <marker>=<rule id> ... (irreversible)" for the markers present in `text`, in legend order.
std::string legend_line(std::string_view text);

// The plugin's output text for a redacted text: the text, and when it holds three or more markers,
// a line feed and the legend line.
std::string with_legend(std::string redacted);

// Whether `line` reads as a legend line ("[legend] ... (irreversible)").
bool is_legend_line(std::string_view line);
// The markers a document still shows once the text the legend was written for has been summarised,
// gathered piece by piece (its tokens and dictionary values; a marker lies within one piece).
class ShownMarkers {
 public:
  void add(std::string_view piece);
  // The legend line naming the markers found; nothing when none was.
  std::optional<std::string> legend() const;

 private:
  std::array<char, kLegend.size()> present_{};
};

}  // namespace ql::plugins::privacy_plugin
