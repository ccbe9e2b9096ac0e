// The version-control plugin: output of git, svn, hg, p4, cvs, bzr, fossil and darcs (and of the Git
// review and multi-repository tools, counted as git) is recognised by its echoed command line or its
// shape. A text whose command family is known comes back byte for byte ("mode": "lossless"); other text
// of a recognised tool takes the generic line pass: a "$VCS <tool>" header, shorter indentation, runs of
// blank lines cut and paths turned into "$P" dictionary keys. That pass is lossy by design (header,
// indentation, stray carriage returns); its final line feed follows the slice's own.
//
// Command lines are read through the "vcs" route capability (config/plugins/vcs_route.json): its
// keywords decide which first words are commands, its parse hints skip global options, its aliases map
// review tools to git. Without it only the first word and the output-shape detectors decide.
//
// Settings come from three override layers, read once per plugin on first use: config/vcs_plugin.json
// or .toml, then .quenchlet/vcs_plugin.json or .toml (both under the working directory), then the file
// named by QUENCHLET_VCS_CONFIG. Only regular files of at most 1 MiB are read; broken ones are reported
// on standard error (never with their content) and skipped.
#pragma once
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugin_config_loader/types.hpp"
#include "core/plugin_dispatcher/plugin.hpp"
#include "core/utils/expected.hpp"
#include "core/utils/regex.hpp"

namespace ql::core::dictionary_engine {
class DictionaryEngine;
}

namespace ql::plugins::vcs_plugin {

namespace pd = core::plugin_dispatcher;
namespace pcl = core::plugin_config_loader;

inline constexpr std::string_view kName = "vcs";
inline constexpr uint8_t kPriority = 150;
inline constexpr size_t kMaxOverrideBytes = size_t{1} << 20;
// The override layers, in the order they apply: the repository's, then the local one (each the first
// valid of its two files, relative to the working directory), then the file QUENCHLET_VCS_CONFIG names.
inline constexpr std::string_view kRepoOverrideFiles[] = {"config/vcs_plugin.json", "config/vcs_plugin.toml"};
inline constexpr std::string_view kLocalOverrideFiles[] = {".quenchlet/vcs_plugin.json", ".quenchlet/vcs_plugin.toml"};
inline constexpr std::string_view kOverrideVariable = "QUENCHLET_VCS_CONFIG";

// ---- Tools ----

enum class VcsTool : uint8_t { Git = 0, Svn = 1, Hg = 2, P4 = 3, Cvs = 4, Bzr = 5, Fossil = 6, Darcs = 7 };
inline constexpr VcsTool kAllTools[] = {VcsTool::Git, VcsTool::Svn,    VcsTool::Hg,    VcsTool::P4,
                                        VcsTool::Cvs, VcsTool::Bzr,    VcsTool::Fossil, VcsTool::Darcs};

std::string_view tool_name(VcsTool tool);
// A tool word ("git", "subversion", " Mercurial "): trimmed, ASCII case ignored.
std::optional<VcsTool> tool_from_key(std::string_view word);

using ToolLists = std::map<VcsTool, std::vector<std::string>>;
ToolLists default_command_whitelists();
ToolLists default_signatures();

// ---- Route capability ----

// The command-line reading the plugin uses: the capability list the command words are parsed against,
// the "vcs" capability (first one named or grouped "vcs"), and the alias table built from it.
struct VcsRoute {
  std::vector<pcl::RunRouteCapability> capabilities;
  std::optional<pcl::RunRouteCapability> capability;
  std::map<std::string, VcsTool, std::less<>> aliases;  // lower-cased alias -> tool
  size_t longest_keyword = 10;                           // longest tool word or alias
  std::vector<std::string> keywords;                     // every tool word and alias, lower case
  // Per first byte, the lengths a word may have to be a keyword opening with it, bare or with a
  // four-byte program extension: bit min(length, 63). A word whose bit is clear is none of them, and
  // the keywords are not compared.
  std::array<uint64_t, 256> keyword_lengths{};

  static VcsRoute from_capabilities(std::vector<pcl::RunRouteCapability> capabilities);
};

// The process-wide route (over the shipped capability files), or the one a ScopedVcsRoute set on this
// thread.
const VcsRoute& current_route();

// C++ only, for tests: makes `route` the current route of this thread while alive.
class ScopedVcsRoute {
 public:
  explicit ScopedVcsRoute(const VcsRoute& route);
  ~ScopedVcsRoute();
  ScopedVcsRoute(const ScopedVcsRoute&) = delete;
  ScopedVcsRoute& operator=(const ScopedVcsRoute&) = delete;

 private:
  const VcsRoute* previous_;
};

// ---- Per-thread settings ----

// The compact mode and profile of this thread. The module never sets them, so `compress` from Python
// never runs the compact mode.
bool compact_mode();
uint8_t compact_profile();

// C++ only, for tests: sets both settings on this thread while alive.
class ScopedVcsAiSettings {
 public:
  ScopedVcsAiSettings(bool mode, uint8_t profile);
  ~ScopedVcsAiSettings();
  ScopedVcsAiSettings(const ScopedVcsAiSettings&) = delete;
  ScopedVcsAiSettings& operator=(const ScopedVcsAiSettings&) = delete;

 private:
  bool mode_;
  uint8_t profile_;
};

// ---- Echoed command line ----

struct ParsedCommand {
  std::string tool;        // route keyword, lower case
  std::string subcommand;  // lower case
  std::vector<std::string> args;

  bool operator==(const ParsedCommand&) const = default;
};

std::optional<VcsTool> vcs_tool_from_keyword(std::string_view keyword);
std::string normalize_command_keyword(std::string_view word);
// Shell-like split; nothing for an open quote or a line without words (no caller tells them apart).
std::optional<std::vector<std::string>> parse_command_line_tokens(std::string_view line);
// First line holding a non-white-space character, leading white space removed; empty when none.
std::string_view first_non_empty_line(std::string_view text);
std::optional<VcsTool> infer_tool_from_explicit_command(std::string_view text);
// The normalised keyword of the first word of `line` (already trimmed at its start): nothing when the
// line has no word or leaves a quote open. Lines without quotes are read without the full split.
std::optional<std::string> first_command_keyword(std::string_view line);
std::optional<ParsedCommand> parse_command_from_raw(std::string_view text);
// The same, read from the text's first_non_empty_line.
std::optional<ParsedCommand> parse_command_from_first_line(std::string_view first);
bool command_is(std::string_view text, std::string_view tool, std::string_view sub);
bool command_tool_is(std::string_view text, std::string_view tool);
bool command_first_arg_is(std::string_view text, std::string_view sub, std::string_view arg);
// How many of `words` occur in `lowered` between blanks / line feeds (see the definition in the code).
size_t command_hits(std::string_view lowered, const std::vector<std::string>& words);
// A word list prepared once for command_hits: lowered, the plain words sorted.
struct HitWords {
  std::vector<std::string> plain;   // no blank or line feed inside, not empty; sorted
  std::vector<std::string> spaced;  // the others, searched for directly
  size_t longest = 0;
  // For each first byte, the lengths of the plain words opening with it: bit min(length, 63). A stretch
  // of the text between blanks is looked up only when a word of its first byte and length is listed.
  std::array<uint64_t, 256> lengths{};
  static uint64_t length_bit(size_t length) { return uint64_t{1} << (length < 63 ? length : 63); }
  static HitWords of(const std::vector<std::string>& words);
};
// The same, read only until `enough` words are found: min(hits, enough).
size_t command_hits(std::string_view lowered, const HitWords& words, size_t enough = SIZE_MAX);

// One text as the detectors read it: the lowered copy and the echoed command are made once, on demand.
class Block {
 public:
  explicit Block(std::string_view text) : text_(text) {}
  std::string_view text() const { return text_; }
  std::string_view low() const;
  // first_non_empty_line(text()), found once.
  std::string_view first_line() const;
  // Whether low() holds `needle` (lower-case): a long text, or a short one asked many times, is first
  // asked whether it holds every pair of neighbouring bytes of the needle, and searched only when it does.
  bool low_holds(std::string_view needle) const;
  template <class... S>
  bool low_holds_any(S... needles) const {
    return (low_holds(needles) || ...);
  }
  // Whether some line, past its leading white space, opens with one of `bytes`: a detector whose lines
  // must open so skips the walk over a text where none does. The first bytes are read in one walk.
  bool some_line_opens_with(std::string_view bytes) const;
  const std::optional<ParsedCommand>& cmd() const;
  bool command_is(std::string_view tool, std::string_view sub) const;
  bool command_tool_is(std::string_view tool) const;
  // The subcommand when the echoed command's tool keyword is `tool`.
  std::optional<std::string_view> sub_of(std::string_view tool) const;
  // The tool the first word of the first non-blank line names (infer_tool_from_explicit_command).
  std::optional<VcsTool> explicit_tool() const;
  // True when that first word normalises to a keyword naming no tool: the text is some other
  // program's output and no detector is asked.
  bool foreign_command() const;
  // is_git_show_block of this text, worked out once (family choice and compact routing both ask).
  bool git_show() const;

 private:
  void read_first_word() const;
  std::string_view text_;
  mutable std::optional<std::string_view> first_line_;
  mutable bool first_read_ = false;
  mutable std::optional<VcsTool> explicit_tool_;
  mutable bool foreign_ = false;
  mutable std::optional<std::string> low_;
  mutable std::vector<uint64_t> low_pairs_;  // one bit for each pair of neighbouring bytes in low()
  mutable size_t low_searched_ = 0;          // bytes the searches of a short block read without the table
  mutable std::optional<std::array<uint64_t, 16>> low_sketch_;  // a short low()'s pairs, hashed to 1024 bits
  mutable std::optional<std::bitset<256>> leads_;  // the first bytes of the lines past their white space
  mutable std::optional<std::optional<ParsedCommand>> cmd_;
  mutable std::optional<bool> git_show_;
};

// ---- Output-shape detectors ----

bool looks_like_vcs_path(std::string_view token);
bool looks_like_git_name_status_line(std::string_view line);
bool has_prefixed_lines(std::string_view text, const std::vector<std::string_view>& prefixes, size_t needed);
std::optional<std::pair<std::string, std::string>> parse_p4_diff_pair_marker(std::string_view line);

#define QL_VCS_DETECTORS(X)                                                                             \
  X(is_git_log_block) X(is_git_show_block) X(is_git_diff_block) X(is_git_name_only_or_status_block)      \
  X(is_git_status_block) X(is_git_status_fragment) X(is_svn_log_block) X(is_svn_diff_block)             \
  X(is_svn_info_block) X(is_svn_list_block) X(is_svn_prop_block) X(is_svn_blame_block)                  \
  X(is_svn_status_block) X(is_hg_log_block) X(is_hg_diff_block) X(is_hg_status_block)                   \
  X(is_p4_changes_block) X(is_p4_describe_block) X(is_p4_labels_block) X(is_p4_fstat_block)             \
  X(is_p4_where_block) X(is_p4_info_block) X(is_p4_dirs_block) X(is_p4_opened_block)                    \
  X(is_cvs_log_block) X(is_cvs_diff_block) X(is_cvs_status_block) X(is_bzr_log_block)                   \
  X(is_bzr_diff_block) X(is_bzr_status_block) X(is_fossil_log_block) X(is_fossil_diff_block)            \
  X(is_fossil_status_block) X(is_darcs_log_block) X(is_darcs_diff_block) X(is_darcs_status_block)

#define QL_VCS_DECLARE(name) bool name(const Block& b); bool name(std::string_view text);
QL_VCS_DETECTORS(QL_VCS_DECLARE)
#undef QL_VCS_DECLARE

// The fixed patterns of the plugin, compiled on first use (exposed so a test compiles every one).
const core::utils::Regex& p4_path_re();
const core::utils::Regex& multi_hws_re();
const core::utils::Regex& path_token_re();
const core::utils::Regex& status_path_re();
const core::utils::Regex& generic_path_re();
const core::utils::Regex& short_status_re();
const core::utils::Regex& p4_depot_path_re();
// The path short_status_re() captures in `line`, nothing when the pattern does not match it.
std::optional<std::string_view> short_status_path(std::string_view line);
// The next match of generic_path_re() that starts at `from` or later, found by a scan of the bytes that
// agrees with the pattern (the line passes run it on every line); nothing when there is none.
std::optional<core::utils::Match> next_generic_path(std::string_view line, size_t from);

// ---- Line rewriting ----

struct WsContext {
  bool language_guard = false;
  bool in_diff = false;
};
void update_ws_context_from_line(std::string_view line, WsContext& ctx);
std::optional<std::pair<std::string, size_t>> parse_git_path_token(std::string_view text);
std::string compact_leading_ws_with_language_guard(std::string_view line, bool language_guard);

// ---- Command header and result guards ----

std::optional<std::string_view> first_explicit_command_line(std::string_view text);
bool command_lines_equivalent(std::string_view a, std::string_view b);
std::string prefer_non_expanding(std::string_view raw, std::string candidate);
std::string ensure_explicit_command_header(std::string_view raw, std::string result);
std::string align_trailing_newline_with_raw(std::string_view raw, std::string result);

// ---- Settings and override layers ----

struct VcsSettings {
  size_t max_blank_lines = 1;
  bool dictionaryize_paths = true;
  bool compact_leading_ws = true;
  bool collapse_blank_lines = true;
  ToolLists command_whitelists = default_command_whitelists();
  ToolLists signatures = default_signatures();
};

// One override file. Map entries keep the file's order of keys resolved to tools: the reader sorts
// them by key bytes, so two keys naming one tool ("hg", "mercurial") resolve the same way every time
// (the later key in byte order wins).
struct VcsOverrideConfig {
  std::optional<bool> dictionaryize_paths;
  std::optional<bool> compact_leading_ws;
  std::optional<bool> collapse_blank_lines;
  std::optional<uint64_t> max_blank_lines;
  std::map<std::string, std::vector<std::string>> command_whitelists;
  std::map<std::string, std::vector<std::string>> signatures;
  bool replace_command_whitelists = false;
  bool replace_signatures = false;
};

// Reads one override file (regular file, at most kMaxOverrideBytes), JSON or TOML by extension. The
// error never quotes the file's content.
core::utils::Expected<VcsOverrideConfig, std::string> read_override_file(const std::filesystem::path& path);
core::utils::Expected<VcsOverrideConfig, std::string> parse_override_json(std::string_view text);
core::utils::Expected<VcsOverrideConfig, std::string> parse_override_toml(std::string_view text);
// Merges one config; messages about unknown tool keys go to `messages`.
void apply_overrides(VcsSettings& settings, VcsOverrideConfig config, std::vector<std::string>& messages);
// The first valid candidate of a layer is applied; broken ones are reported.
void apply_first_valid_in_layer(VcsSettings& settings, const std::vector<std::filesystem::path>& candidates,
                                std::string_view layer, std::vector<std::string>& messages);
// All three layers from `cwd` (nothing when empty) and the environment value (nothing when unset).
VcsSettings build_settings(const std::optional<std::filesystem::path>& cwd,
                           const std::optional<std::string>& env_value, std::vector<std::string>& messages);

// ---- The plugin ----

class VcsPlugin final : public pd::Plugin {
 public:
  VcsPlugin() = default;
  // Settings given directly (tests): no override layer is read.
  explicit VcsPlugin(VcsSettings settings);

  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  pd::Detection detect(const pd::Slice& slice) const override;
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override {
    return std::string(text);
  }
  bool decompress_is_identity() const override { return true; }

  // The settings: built from the override layers on first use (so decompression reads no file).
  const VcsSettings& settings() const;

  pd::Detection detect_text(std::string_view text) const;
  // Text token and metadata of one slice (the compact mode's passes draw on `arena`).
  std::pair<std::string, pd::ResultMetadata> compress_text(std::string_view text,
                                                           core::dictionary_engine::DictionaryEngine& dict,
                                                           core::utils::Arena& arena) const;
  std::pair<std::string, pd::ResultMetadata> compress_text(std::string_view text,
                                                           core::dictionary_engine::DictionaryEngine& dict) const;
  std::optional<VcsTool> classify_tool(std::string_view text) const;
  std::optional<VcsTool> classify_block(const Block& b) const;
  const std::vector<std::string>* commands_for(VcsTool tool) const;
  // The whitelist of `tool` prepared for command_hits, or nothing when there is none.
  const HitWords* hit_words_for(VcsTool tool) const;
  std::string rewrite_line_with_paths(std::string_view line, core::dictionary_engine::DictionaryEngine& dict) const;

  enum class Family : uint8_t { None, Status, Diff, Log, Other, CvsHistory };
  // The command family of a text, and the show flag: a git text that is a git show block (the log family
  // then answers "ai-compact-show" through the show compactor).
  struct FamilyChoice {
    Family family = Family::None;
    bool show = false;
    bool operator==(const FamilyChoice&) const = default;
  };
  FamilyChoice choose_family(const Block& b, std::optional<VcsTool> tool, uint8_t profile) const;
  std::string generic_line_pass(std::string_view text, std::optional<VcsTool> tool,
                                core::dictionary_engine::DictionaryEngine& dict) const;
  // The compact mode: the text after its compactor and its family's chain, and the "mode" value.
  std::pair<std::string, std::string> compact_text(const Block& b, std::optional<VcsTool> tool, FamilyChoice choice,
                                                   core::dictionary_engine::DictionaryEngine& dict,
                                                   core::utils::Arena& arena) const;

 private:
  void prepare() const;
  mutable std::once_flag once_;
  mutable std::optional<VcsSettings> settings_;
  mutable std::map<VcsTool, HitWords> hit_words_;
  // Each tool's signature phrases in lower case, in the order of the settings (made with hit_words_).
  mutable std::map<VcsTool, std::vector<std::string>> low_signatures_;
};

}  // namespace ql::plugins::vcs_plugin
