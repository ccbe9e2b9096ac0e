// The shared passes of the compact mode: size mentions, the date convention, the path-aware line pass,
// the inline path block and the revision header merge of diffs. Each takes a whole text and gives one.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/utils/regex.hpp"
#include "plugins/vcs_plugin/types.hpp"

namespace ql::core::utils {
class Arena;
}

namespace ql::plugins::vcs_plugin {

// ---- Sizes and dates ----

const core::utils::Regex& size_bytes_phrase_re();
const core::utils::Regex& size_key_value_re();
const core::utils::Regex& size_json_key_value_re();
const core::utils::Regex& compactable_date_time_re();

// How a byte count prints: `Suffixed` reads commas and writes a count under 1024 with "B" ("1023B");
// `Bare` reads digits only (one leading "+") and gives a count under 1024 back as written.
enum class SizeForm : uint8_t { Suffixed, Bare };

// One decimal byte count (one leading "+") in units of 1024: "1K", "1.5K", "1024T" (an exact tie of the
// tenths goes to the even digit: 1280 gives "1.2K"); nothing for anything else.
std::optional<std::string> compact_human_size_text(std::string_view text, SizeForm form = SizeForm::Suffixed);
// Byte counts of the text in their short forms ("1536 bytes" -> "1.5K", "size: 2048" -> "size: 2K"). A
// match never takes in a line end: a count and a unit on two lines stay as they are.
std::string compact_size_mentions_for_text(std::string_view text);
// Every date-time written "yyyymmdd hh:mm"; a match never takes in a line end either.
std::string normalize_compact_vcs_conventions(std::string text);

// ---- Acknowledgement lines ----

// The short form of a tool's one-line confirmation ("Committed revision 12." -> "r12"), the empty text for
// a line that carries nothing, or the line itself. Echoed command lines are left alone unless their
// second word ends with ":" (a tool's own message).
std::string compact_common_vcs_ack_line(std::string_view line);
// `candidate` when it is strictly shorter than `line`, else the line.
std::string prefer_shorter_line(std::string_view line, std::string candidate);

// ---- Path-aware line pass ----

// Lines equal to the line kept before them are dropped (leading empty lines too), except lines marked
// in `exempt` (by index), which are always kept; the kept lines joined by "\n", no final line feed.
std::string dedup_adjacent_lines(std::string_view text, const std::vector<bool>& exempt = {});

std::string compact_vcs_text_with_paths(const VcsPlugin& plugin, std::string_view text,
                                        core::dictionary_engine::DictionaryEngine& engine, core::utils::Arena& arena,
                                        bool collapse_inline_ws);

// ---- Inline path block ----

// Path keys used rarely are written back as their paths; the others are listed once in a "[paths] "
// line, kept only when that makes the text shorter than writing every key out.
std::string append_inline_path_dictionary(std::string text, core::dictionary_engine::DictionaryEngine& engine);

// ---- Diff hunks ----

// Follows the hunks of a unified diff line by line. A hunk header ("@@ -3,4 +3,5 @@") opens a hunk of
// the lines it announces, whatever they begin with ("--- x" is a removed line there); a header whose
// counts do not read opens a hunk of the lines that begin with " ", "+", "-" or "\", up to the first
// other line.
class HunkTracker {
 public:
  // Whether `raw` (a line without its line end) is a line of the current hunk; a header is not one.
  bool body(std::string_view raw);

 private:
  bool open_ = false;
  bool counted_ = false;
  uint64_t old_left_ = 0, new_left_ = 0;
};

// ---- Diff revision headers ----

// The revision facts of `raw` (revision pairs, old/new revisions, change headers) that `compacted`
// lost, put back right after its command line.
std::string merge_revision_headers(std::string_view raw, std::string compacted);

// ---- Routing ----

// The compactor or parser the compact mode hands a text of `family` to ("vcs_git_plugin::compact_git_log_enhanced",
// "SvnUpdateParser", ...), or empty when the text falls to its family's "none recognised" answer.
std::string_view compact_route_handler(const Block& b, std::optional<VcsTool> tool, VcsPlugin::FamilyChoice choice);
// The same with the show flag worked out here (a git text that is a git show block).
std::string_view compact_route_handler(const Block& b, std::optional<VcsTool> tool, VcsPlugin::Family family);

}  // namespace ql::plugins::vcs_plugin
