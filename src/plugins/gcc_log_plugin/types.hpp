// The C/C++ toolchain plugin: build output of GCC and Clang (diagnostics with their source excerpts),
// make, Ninja, CMake, CTest and GNU ld becomes short "$"-tagged records, repeated warnings fold into one
// line from their fourth copy on, and a "[SUMMARY]" line closes the text; whole listings of the binutils
// (objdump -d/-r/-t/-h, nm, readelf -r/-S, size, ar) become records of their own family.
//
// The records are one-way: decompression hands the text back unchanged. Paths end up written out, or
// under keys that the text's own "paths: $P<n>=dir" line defines (chosen by the path optimiser for bare
// path lines, else each directory whose uses save more than its entry reads: a build's object, source
// and target directories, relative ones too); those keys are numbers the dictionary manager never
// stores, so they never read as the document's keys.
// Carriage returns are dropped before the line pass. What a record keeps and drops:
// - a compiler diagnostic keeps file, line, column, level and message; the excerpt and caret lines after
//   it go, counted in one "[DIAG] n context lines omitted" line;
// - listings keep what their records name (symbols, instructions, sizes, sections, archive members;
//   functions by their demangled names too); column titles and headers go, every other line of the text
//   (readelf -s rows beside a disassembly among them) stays where it was;
// - a line no family takes keeps its text (its paths may stand under the text's keys);
// - a warning seen four times or more keeps its first three lines and one fold line.
// The output ends with a line feed exactly when the input did, so slices keep their own line ends.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/path_optimizer/path_optimizer.hpp"
#include "core/plugin_dispatcher/plugin.hpp"
#include "core/utils/sharded_map.hpp"
#include "core/utils/text_digest.hpp"

namespace ql::core::timestamp_converter {
class TimestampConverter;
}
namespace ql::core::utils {
class Regex;
}
namespace ql::core::dictionary_manager {
class DictionaryManager;
}

namespace ql::plugins::gcc_log_plugin {

namespace pd = core::plugin_dispatcher;
using core::dictionary_engine::DictionaryEngine;

// Plain substring search (memmem): linear whatever the text and the needle.
inline size_t find_in(std::string_view text, std::string_view part, size_t from = 0) {
  return core::path_optimizer::token_boundary::find_bytes(text, part, from);
}
inline bool contains(std::string_view text, std::string_view part) { return find_in(text, part) != std::string_view::npos; }
// Where " " + `word` first occurs, found through `word` (a blank is too common a byte to search for first).
inline size_t find_blank_led(std::string_view text, std::string_view word) {
  for (size_t at = text.find(word, 1); at != std::string_view::npos; at = text.find(word, at + 1)) {
    if (text[at - 1] == ' ') return at - 1;
  }
  return std::string_view::npos;
}
inline bool contains_blank_led(std::string_view text, std::string_view word) {
  return find_blank_led(text, word) != std::string_view::npos;
}

inline constexpr std::string_view kName = "gcc_log";
inline constexpr uint8_t kPriority = 150;

// ---- Build statistics and warning folding -------------------------------------------------------------

// Warnings from this occurrence on (0-based) are folded.
inline constexpr size_t kShownWarnings = 3;

struct BuildStats {
  // Warning signature -> numbers of the lines carrying it, increasing. Looked up by hash: a build's
  // signatures share long heads ("[-Wunused-function] unused function 'f_"), which an ordered map
  // compares again at every level.
  std::unordered_map<std::string, std::vector<uint64_t>, core::utils::TextHash, std::equal_to<>> warning_occurrences;
  uint64_t errors = 0;
  uint64_t notes = 0;
  uint64_t undefined_refs = 0;

  void classify(std::string_view line, uint64_t number);
  // The same; for a line counted as a warning, its signature (the key held in `warning_occurrences`) and
  // how many lines of that signature came before it. Whether the line holds "error:", "warning:" or
  // "note:", and "undefined reference", comes with it.
  struct Counted {
    const std::string* signature = nullptr;
    size_t place = 0;
    bool marked = false;
    bool undefined_ref = false;
  };
  Counted classify_counted(std::string_view line, uint64_t number);
  // True for the fourth and later line of a signature seen at least four times. O(log n).
  bool should_fold_warning(uint64_t number, std::string_view signature) const;
  std::optional<std::string> generate_fold_summary(std::string_view signature) const;
  std::optional<std::string> generate_summary() const;
  bool has_issues() const;

 private:
  // The signature of the line being counted, written over from one warning to the next.
  std::string signature_;
};

// "<flag> <message>" of a warning line ("[unknown]" without a "[-W...]" flag); nothing without "warning:".
std::optional<std::string> gcc_warning_signature(std::string_view line);

// The markers of a line, read off its colons (each looked at once): whether it holds a colon, "error:"
// ("fatal error:" holds it), "warning:" and "note:", and where its first two "warning:" start.
struct Markers {
  bool colon = false;
  bool error = false;
  bool warning = false;
  bool note = false;
  size_t first_warning = std::string_view::npos;
  size_t second_warning = std::string_view::npos;
  bool any() const { return error || warning || note; }
};
Markers read_markers(std::string_view line);

// ---- Binutils listings ---------------------------------------------------------------------------------

// A compacted listing: the rewritten text and how many records it holds.
struct Listing {
  std::string text;
  size_t records = 0;
};

bool is_machine_byte_token(std::string_view token);
std::optional<std::string> parse_objdump_disasm_instruction(std::string_view line);
bool has_objdump_disasm_block(std::string_view text);
// The name of a disassembly's function label ("0000000000401a20 <main>:", the line trimmed): read by hand
// for ASCII lines, by the label pattern otherwise; and through the pattern alone.
std::optional<std::string_view> func_label_name(std::string_view trimmed);
std::optional<std::string_view> func_label_name_by_pattern(std::string_view trimmed);
Listing compact_objdump_disasm(std::string_view text);
// The same, every line read through the compactor's general reading (as the tests compare).
Listing compact_objdump_disasm_by_line(std::string_view text);

std::optional<std::pair<std::string, std::string>> parse_objdump_reloc_row(std::string_view line);
bool has_objdump_reloc_block(std::string_view text);
Listing compact_objdump_relocations(std::string_view text);

struct ObjdumpSymbolRow {
  std::string_view scope;
  std::string_view kind;
  std::string_view name;
};
std::optional<ObjdumpSymbolRow> parse_objdump_symbol_row(std::string_view line);
std::optional<size_t> count_consecutive_objdump_symbol_rows(std::string_view text);
std::optional<size_t> count_consecutive_nm_symbol_lines(std::string_view text);
bool is_nm_type_token(std::string_view token);
Listing compact_objdump_symbols(std::string_view text);
Listing compact_nm_symbols(std::string_view text);

const core::utils::Regex& size_header_re();
const core::utils::Regex& size_row_re();
const core::utils::Regex& binutils_section_header_re();
const core::utils::Regex& readelf_section_header_re();
Listing compact_size_table(std::string_view text);
Listing compact_binutils_sections(std::string_view text);

std::optional<size_t> has_ar_create_block(std::string_view text);
Listing compact_ar_create(std::string_view text);
std::optional<size_t> find_ar_member_block(std::string_view text);
Listing compact_ar_members(std::string_view text);

// The listing rewrite of a whole text, or nothing when the text is no listing (or its family's
// compactor finds no record in it).
std::optional<std::string> compress_binutils_block(std::string_view text);

// What the recognisers see in one pass over a text (detection reads all of them).
struct ListingScan {
  bool disasm = false;
  bool reloc = false;
  std::optional<size_t> objdump_symbol_run;
  std::optional<size_t> nm_run;
  std::optional<size_t> ar_create;
  std::optional<size_t> ar_members;
  size_t table_headers = 0;  // lines holding a size or section table header
  bool size_header = false;
  bool section_header = false;
};
ListingScan scan_listing(std::string_view text);
// A text's digest, by which the readers below find what they read of it before: a caller that hands one
// text to several of them takes it once. Nothing is kept of a text too long to keep.
struct ListingKey {
  core::utils::TextDigest digest;
  bool kept = false;
};
ListingKey listing_key(std::string_view text);
ListingScan scan_listing(std::string_view text, uint32_t hints, const ListingKey& key);
std::optional<ListingScan> scan_listing_unless_disasm(std::string_view text, uint32_t hints, const ListingKey& key);
// The same, or nothing once `enough` says yes of the signs the lines read so far make certain: a scan
// whose disassembly, runs of rows, relocations, archive command and table headers the whole text's only
// add to (its member list is left out: a later line may undo one). A disassembly read so noted is kept
// for compression, which reads such a text as one whatever else it holds.
using ListingEnough = std::function<bool(const ListingScan&)>;
std::optional<ListingScan> scan_listing_until(std::string_view text, uint32_t hints, const ListingKey& key,
                                              const ListingEnough& enough);
// The same, given the text's hints. The last text a thread read is read once: detection and then
// compression of one slice share its scan.
ListingScan scan_listing(std::string_view text, uint32_t hints);
// The same, read anew.
ListingScan scan_listing_anew(std::string_view text, uint32_t hints);
// The same, every line read whole: without the quick pass over lines that no row can be.
ListingScan scan_listing_every_line(std::string_view text, uint32_t hints);
// The same, or nothing once the lines read make the text a disassembly (its `disasm`, which no later line
// can undo); shares scan_listing's memo, so detection and then compression read such a text's head once.
std::optional<ListingScan> scan_listing_unless_disasm(std::string_view text, uint32_t hints);

// Literals that some recogniser or detection pattern cannot match without, all found in one scan of a
// text, so that a text lacking them skips the pattern.
enum TextHint : uint32_t {
  kHintGcc = 1u << 0,          // "gcc", "g++"
  kHintMake = 1u << 1,         // "make["
  kHintPercent = 1u << 2,      // "%"
  kHintCmakeWord = 1u << 3,    // a piece that every CMake/CTest phrase of detection holds
  kHintNinjaWord = 1u << 4,    // "] Building C", "] Linking CXX"
  kHintMarker = 1u << 5,       // "error:", "warning:", "note:"
  kHintSymbolTable = 1u << 6,  // "SYMBOL TABLE:"
  kHintReloc = 1u << 7,        // a relocation header
  kHintSize = 1u << 8,         // "bss"
  kHintSection = 1u << 9,      // a section-table header word
  kHintAr = 1u << 10,          // "a - "
  kHintDisasmHeader = 1u << 11,  // "Disassembly of section "
};
// The hints of the only listing signs a single line can show: a disassembly's header, a size or section
// table's header.
inline constexpr uint32_t kOneLineListingHints = kHintDisasmHeader | kHintSize | kHintSection;
uint32_t text_hints(std::string_view text);
// Builds the search of every hint's literals, a gate on the slices: done as the plugin is made, so that the
// dispatcher's prefilter looks for its words from the first slice on.
void prepare_hint_words();
// The same when whether the text holds "gcc" or "g++" (holds_compiler_literal) is known already.
uint32_t text_hints(std::string_view text, const ListingKey& key, bool compiler_literal);
// Whether a make or CMake progress mark ("[ 42%]") opens the text or follows a ']' and blanks: the
// pattern, and the same answer read by hand for ASCII text.
bool has_progress_mark_pattern(std::string_view text);
bool has_progress_mark(std::string_view text);
// Whether the text can open with a Ninja step ("[3/10]"): a digit, or a byte of a non-ASCII one, after
// its '['. The step pattern matches no other text.
bool may_open_ninja_step(std::string_view text);
// Whether the text holds "] Building C" or "] Linking CXX": the kHintNinjaWord of text_hints alone.
bool holds_ninja_words(std::string_view text);
// Whether a line opens as a row of nm's listing (an address of 8 to 16 digits or 16 blanks, blanks, a type
// letter, blanks, a name's first character): the pattern, and the same answer read by hand, nothing where
// a byte past ASCII leaves it to the pattern.
bool nm_line_by_pattern(std::string_view line);
std::optional<bool> nm_line_by_hand(std::string_view line);
// Whether the text holds "gcc" or "g++": the kHintGcc of text_hints alone.
bool holds_compiler_literal(std::string_view text);
// Whether a line of the text opens with a sign of the compiler family (a compile command, a tool's or a
// source's diagnostic, an include or function context head, make's own lines): the signs' pattern, and
// the same answer read only at the lines that may hold a sign.
bool toolchain_sign_by_pattern(std::string_view text);
bool has_toolchain_sign(std::string_view text);
// Each literal with its hint.
std::vector<std::pair<std::string_view, uint32_t>> hint_literals();

// ---- Line records ---------------------------------------------------------------------------------------

bool is_gcc_diagnostic_header_line(std::string_view line);
// The same for a line whose markers ("error:", "warning:", "note:") are known.
bool is_gcc_diagnostic_header_line(std::string_view line, bool marked);
// The header line's pattern, which the hand reading of an ASCII line answers as.
const core::utils::Regex& diagnostic_header_pattern();
// The diagnostic pattern, which GccLogPlugin::holds_diagnostic answers as.
const core::utils::Regex& diagnostic_pattern();
bool is_gcc_diagnostic_context_line(std::string_view line);
// The context line's pattern, which the hand reading of an ASCII line answers as.
const core::utils::Regex& context_line_pattern();

// The path keys of one text. A directory of 10 bytes or more gets a key "$P<n>" whose number the
// dictionary manager hands out but never stores, so the key cannot be read as one of the document's; the
// text's own block line ("paths: $P<n>=dir; ...") defines it, and the path optimiser then chooses the
// keys the reader sees. Nothing enters the document's dictionary, so it carries no entry that the text
// does not use. Without a manager every path stays as written.
class PathKeys {
 public:
  explicit PathKeys(const DictionaryEngine& engine);
  ~PathKeys();
  PathKeys(const PathKeys&) = delete;
  PathKeys& operator=(const PathKeys&) = delete;
  // The path with its directory part (as DictionaryEngine::add_path_layered cuts it) replaced by a key.
  std::string key(std::string_view path);
  // The same, appended to `out`.
  void append_key(std::string& out, std::string_view path);
  // The path under its directory's key when that directory has one already (the key, then the rest of the
  // path after the directory); nothing otherwise. The key is valid until the next key is made.
  struct KnownKey {
    std::string_view key;
    std::string_view rest;
  };
  std::optional<KnownKey> known_key(std::string_view path);
  // The keys given so far, in the order they were made.
  std::span<const core::path_optimizer::PathEntry> entries() const { return {entries_->data(), used_}; }
  // Fresh unstored key numbers for the optimiser (only called when some key was made).
  std::function<uint64_t()> number_source() const;

 private:
  core::dictionary_manager::DictionaryManager* manager_ = nullptr;
  // The entry of a directory, or npos.
  size_t find_dir(std::string_view dir);

  // Directory -> index into `entries_`, looked up only (the order of the keys is the order of `entries_`).
  // A few entries are searched directly; the table holds the first by_dir_.size() entries once there
  // are more.
  std::unordered_map<std::string, size_t, core::utils::TextHash, std::equal_to<>> by_dir_;
  // The keys given, the first `used_` of `*entries_`: the thread's list while no other PathKeys of the
  // thread holds it, `own_` otherwise. The thread's list keeps its entries from one text to the next so
  // that their strings are written over in place (a build's slices each key a path or two, and would
  // otherwise allocate a list and a string or two each).
  std::vector<core::path_optimizer::PathEntry> own_;
  std::vector<core::path_optimizer::PathEntry>* entries_ = &own_;
  size_t used_ = 0;
  bool holds_thread_list_ = false;
};

inline constexpr size_t kMinKeyedBytes = 10;
inline constexpr std::string_view kBlockPrefix = "paths: ";

// One path in free text: a prefix ("-I", "-L", or one of blank, tab, '(', '"', '\'') at `start`, then the
// path from `path_start` to `end`: a drive ("C:\") or '/' or '.', a run of word characters and
// . - + _ ~ = @ #, then more runs each after '/' or '\'. The first match at or after `from`, leftmost
// first, as the pattern "(-[IL]|[ \t(\"'])((?:[a-zA-Z]:\\|[/.])[\w.\-+_~=@#]+(?:[/\\][\w.\-+_~=@#]+)*)" finds it.
struct PathMatch {
  size_t start = 0;
  size_t path_start = 0;
  size_t end = 0;
};
std::optional<PathMatch> find_path_match(std::string_view text, size_t from);

// The line's paths ("-I"/"-L" paths, and paths after a blank, tab, '(' or a quote) as path keys; the file
// that opens a compiler's context head ("src/a.c: In function 'f':") too, and a relative path after a
// blank ("-o src/core/CMakeFiles/core.dir/a.c.o") whose directory an earlier line keyed.
std::string replace_paths_in_text(std::string_view text, PathKeys& keys);
// The same, appended to `out`.
void append_paths_replaced(std::string& out, std::string_view text, PathKeys& keys);

// The parts of a compiler diagnostic line, views into it.
struct Diagnostic {
  std::string_view prefix;  // unused by the matcher; kept empty
  std::string_view file;
  std::string_view line;
  std::string_view col;
  std::string_view level;
  std::string_view message;
};

// A Ninja progress line "[step/total] message" as the pattern "^\[(\d+/\d+)\]\s+(.+)$" reads it; views
// into the line.
struct NinjaProgress {
  std::string_view step;
  std::string_view msg;
};
// Read by hand for ASCII lines without a line feed, by the pattern otherwise.
std::optional<NinjaProgress> match_ninja_progress(std::string_view line);
std::optional<NinjaProgress> match_ninja_progress_pattern(std::string_view line);

// make's "make[n]: Entering|Leaving directory '...'" (at the line's start or after a ']' and blanks), as
// the directory pattern reads it: the level and the text up to the line's last quote.
struct MakeDir {
  std::string_view level;
  std::string_view dir;
};
std::optional<MakeDir> match_make_dir(std::string_view line);
std::optional<MakeDir> match_make_dir_pattern(std::string_view line);

// Whether the text holds one of the CMake and CTest phrases that detection scores ("Configuring done",
// "CMake Error", "Test #", ...).
bool has_cmake_ctest_phrase(std::string_view text);

// ---- The plugin ---------------------------------------------------------------------------------------------

class GccLogPlugin final : public pd::Plugin {
 public:
  GccLogPlugin();
  ~GccLogPlugin() override;

  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  pd::Detection detect(const pd::Slice& slice) const override;
  bool claims_above(const pd::Slice& slice, float threshold) const override;
  std::optional<pd::Detection> detect_unless_above(const pd::Slice& slice, float threshold) const override;
  pd::CompressOutcome compress(const pd::Slice& slice, DictionaryEngine& dict, core::dedup_engine::DedupEngine& dedup,
                               core::utils::Arena& arena) const override;
  pd::CompressOutcome compress_with_context(const pd::Slice& slice, DictionaryEngine& dict,
                                            core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena,
                                            core::timestamp_converter::TimestampConverter& converter) const override;
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  bool decompress_is_identity() const override { return true; }
  // Excerpt and caret lines of a diagnostic repeat across a build; each copy must reach the text pass
  // so that it is counted and dropped with its diagnostic, not kept as a reference.
  bool must_see_every_copy(std::string_view text) const override;
  bool may_need_every_copy() const override { return true; }

  pd::Detection detect_text(std::string_view text) const;
  // detect_text, stopping as soon as the text is claimed above `stop_above`.
  pd::Detection score_text(std::string_view text, float stop_above) const;
  // The whole rewrite of one text (carriage returns already removed), never longer than the text.
  std::string compress_text(std::string_view text, const DictionaryEngine& engine,
                            core::timestamp_converter::TimestampConverter* converter) const;
  // One line's record, or the line with its paths replaced.
  std::string compress_line_standardized(std::string_view line, PathKeys& keys) const;
  // The same, appended to `out`; `read`, when given, is what classify_counted read of the same line.
  void append_line_standardized(std::string& out, std::string_view line, PathKeys& keys,
                                const BuildStats::Counted* read = nullptr) const;

  // The diagnostic the diagnostic pattern finds in the line (at its start or right after a ']' and
  // blanks), read by hand for ASCII lines and by the pattern otherwise.
  std::optional<Diagnostic> match_diagnostic(std::string_view line) const;
  // The same through the pattern alone.
  std::optional<Diagnostic> match_diagnostic_pattern(std::string_view line) const;
  // Whether the diagnostic pattern finds a diagnostic anywhere in the text, as its search answers.
  bool holds_diagnostic(std::string_view text) const;

  // The text with each CRLF line end read as a line feed. A lone carriage return stays where it stands: it
  // parts what a terminal drew over, and dropping it would run two lines into one.
  static std::string normalize_crlf(std::string_view text);

};

// The line pass's text with its path keys expanded (longer keys first).
std::string expand_gcc_path_tokens(std::string_view text, std::span<const core::path_optimizer::PathEntry> entries);
// Whether a line of the line pass's text opens with the block line's prefix: such a text keeps its paths
// as written, since that line would be read as a block line.
bool opens_a_line_with_block_prefix(std::string_view joined);
// The final choice among the optimiser's rewrite of the line pass's text with its block line, the text
// with its keys expanded, and the input; never longer than the input. `block_like` is what
// opens_a_line_with_block_prefix says of `joined` (the line pass notes it as it writes).
std::string finalize_gcc_compaction(std::string_view input, std::string_view joined, const PathKeys& keys,
                                    bool block_like);
// `out` ending with a line feed exactly when `input` does.
std::string with_ending_of(std::string out, std::string_view input);

}  // namespace ql::plugins::gcc_log_plugin
