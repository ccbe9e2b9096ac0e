// The privacy plugin: takes secrets out of text for good.
//
// Ten built-in rules replace private-key blocks, AWS keys, GitHub tokens, bearer tokens, JSON Web
// Tokens, database credentials in connection URIs, language-model API keys and any assignment or flag
// named like a key, token, secret or password by a bracketed marker ("[PK]", "[SEC]", ...). On top of
// them come the user's own patterns from `.quenchlet-redact.toml` in the working directory (one pattern
// a line; despite the name not TOML), whose matches become "[UR]" unless they equal an exact entry of
// `.quenchlet-redact-allowlist`. Nothing is stored: decompression hands every byte back as given.
//
// The user files are outside input and run on every call, so they are held within fixed bounds: each
// file is read only when it is a regular file of at most 1 MiB; at most 256 pattern lines are taken,
// each of at most 1024 bytes; each pattern compiles within a 256 KiB budget and all of them together
// within a budget of program instructions, which also bounds the compile work (a pattern too large for
// what is left uses it up); a pattern that does not fit or does not compile is dropped without a word.
// The user stage also caps how far it may grow the text (one pattern's markers can be matched again by
// the next) and how many matches it visits.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugin_dispatcher/plugin.hpp"
#include "core/utils/regex.hpp"

namespace ql::plugins::privacy_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "privacy";
inline constexpr uint8_t kPriority = 0;
inline constexpr float kConfidence = 1.0f;

inline constexpr std::string_view kRulesFile = ".quenchlet-redact.toml";
inline constexpr std::string_view kAllowlistFile = ".quenchlet-redact-allowlist";

// Bounds on the user files.
inline constexpr size_t kMaxFileBytes = size_t{1} << 20;        // larger files are ignored whole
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

// One built-in rule: its pattern (compiled once per process) and its replacement, in which "${1}"
// stands for the first capture group.
struct RedactionRule {
  const core::utils::Regex& pattern;
  std::string_view replacement;
};

// The built-in rules in the order they are applied.
const std::array<RedactionRule, 11>& builtin_rules();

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

  // The file's pattern lines that compile, in file order, within the bounds above. A missing,
  // unreadable, oversized, non-regular or non-UTF-8 file gives none.
  static std::vector<UserPattern> load_custom_patterns(const std::filesystem::path& path);
  // The file's lines as exact texts. A file that cannot be read as above gives none.
  static Allowlist load_allowlist(const std::filesystem::path& path);

  PrivacyPlugin(std::vector<UserPattern> custom_patterns, Allowlist allowlist)
      : custom_patterns_(std::move(custom_patterns)), allowlist_(std::move(allowlist)) {}

  const std::vector<UserPattern>& custom_patterns() const { return custom_patterns_; }
  const Allowlist& allowlist() const { return allowlist_; }

  // The ten built-in rules, then the user patterns with the allowlist; a line that holds a secret once its
  // terminal escapes are stripped is written stripped and redacted. Read-only: one instance serves
  // any number of texts on any number of threads. Never fails.
  std::string redact_text(std::string_view text) const;

  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  // Claims a text exactly when redaction would change it; the confidence is 1.0 either way.
  pd::Detection detect(const pd::Slice& slice) const override;
  // The redacted text, with a legend line after it when three or more markers stand in it.
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  // The identity: redaction cannot be undone, and nothing else is touched.
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  bool decompress_is_identity() const override { return true; }
  // redact_text, with a long text cut at safe line ends (see `safe_cuts`) into pieces of about
  // `piece_bytes` redacted on the pool: the same result as one pass over the whole text.
  std::string redact_in_pieces(std::string_view text, size_t piece_bytes) const;
  // The whole document redacted, with the legend line after it when three or more markers stand in it;
  // nothing when no rule changes the text.
  std::optional<std::string> redact_document(std::string_view text) const override;
  // A text any built-in rule or user pattern matches: its every copy must reach redaction.
  bool must_see_every_copy(std::string_view text) const override;

 private:
  // The built-in rules and the user patterns over the text as it stands.
  std::string redact_plain(std::string_view text, size_t growth_allowance = kUserGrowthAllowance) const;

  std::vector<UserPattern> custom_patterns_;
  Allowlist allowlist_;
};

// The process-wide instance with the built-in rules only (no files read), built on first use under a
// once-only guard and shared read-only by all threads.
const PrivacyPlugin& BUILTIN_REDACTOR();  // NOLINT(readability-identifier-naming)

// The ten built-in rules applied to `text`, in order.
std::string apply_builtin_rules(std::string_view text);
// Whether any fixed rule matches `text` (one scan for all of them).
bool builtin_rules_match(std::string_view text);

// Whether no built-in rule can match across `pos`: the byte before it is an ASCII blank (a line feed
// unless `inside_lines`) of a run of blanks that follows neither ':' nor '=' nor a word naming a key,
// token, secret, password, bearer or authorization (rules reach over blanks only after such text), and
// no byte of another script stands next to that word. Key blocks are not covered: a text holding one is
// never cut.
bool is_safe_cut(std::string_view text, size_t pos, bool inside_lines);
// Safe cuts at least `piece_bytes` apart, in increasing order.
std::vector<size_t> safe_cuts(std::string_view text, size_t piece_bytes, bool inside_lines);
// Pieces whole-document redaction cuts a long text into.
inline constexpr size_t kRedactionPieceBytes = size_t{256} << 10;

// The markers of the legend table found in `text` (non-overlapping), all counted together.
size_t count_markers(std::string_view text);

// "[legend] <marker>=<rule id> ... (irreversible)" for the markers present in `text`, in legend order.
std::string legend_line(std::string_view text);

// The plugin's output text for a redacted text: the text, and when it holds three or more markers,
// a line feed and the legend line.
std::string with_legend(std::string redacted);

}  // namespace ql::plugins::privacy_plugin
