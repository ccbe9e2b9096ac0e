// The path-dictionary optimiser and the inline path dictionary.
//
// Texts that list many paths (version-control status, compiler logs) repeat the same directories. The
// optimiser replaces shared directory prefixes of the path lines of a text by keys "$P1", "$P2", ... and
// ends the text with one block line that defines them:
//
//     M $P1/alpha.c
//     M $P1/beta.c
//     paths: $P1=src/core/engine
//
// It works only on a text that already carries such a block: it expands the block's keys back into the
// text, then chooses its own keys from scratch, so a text may pass through it again and again. A prefix
// gets a key only when its estimated saving in model tokens (about four characters each) pays for its
// entry in the block. The inline path dictionary (append_optimized_inline_path_dictionary_with_options)
// writes the first block from the dictionary manager's keys and runs the optimiser over the result.
//
// Every operation is a pure function of its arguments, shares nothing between calls and never fails.
// Texts are UTF-8; returned views point into the caller's text.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/path_optimizer/token_boundary.hpp"

namespace ql::core::dictionary_manager {
class DictionaryManager;
}

namespace ql::core::path_optimizer {

// The optimiser's thresholds. Gains are in estimated model tokens.
struct PathDictionaryOptions {
  uint64_t min_uses = 2;                  // first pass: fewest unassigned path lines a prefix must cover
  uint64_t second_pass_min_uses = 2;      // second pass: the same for a key extension ("$P1/include")
  uint64_t key_cost = 0;                  // first pass: extra tokens charged once per new key
  uint64_t min_total_gain = 0;            // first pass: its keys are used only when their gains add up to this
  uint64_t second_pass_use_overhead = 1;  // second pass: tokens added to a key's cost at every use
  uint64_t min_token_occurrences = 2;     // inline dictionary: a key must occur this often to be listed
  bool enabled = true;                    // off: the optimiser and the inline dictionary return the text as is
  bool second_pass = true;                // run the second pass

  bool operator==(const PathDictionaryOptions&) const = default;
};

// The preset records: 0 is the frugal one (key cost 1, minimum total gain 1, use overhead 2, no second
// pass), 2 charges no use overhead, 1 and every other value give the defaults above.
PathDictionaryOptions path_dictionary_preset(uint8_t preset);

// The options the system runs with: the defaults above.
PathDictionaryOptions current_path_dictionary_options();

// One path found on one line. The views point into the line that was parsed.
struct VcsPathOccurrence {
  std::string_view status_prefix;  // status columns as written ("?? ", "M ", " M ", "MM "), empty for a bare path
  std::string_view path;           // trimmed of white space
  std::string_view suffix;         // a trailing " (note)" with its leading space, or empty
  size_t line_index = 0;           // index of the line in the caller's list
};

// The path of a status line ("?? x", a line whose second or third byte is a space) or of a bare path line
// (no space, holding '/' or '\' or starting with '.'), or nothing. Header lines such as "commit ",
// "diff --", "@@" and block lines are not bare path lines. `line_index` of the result is 0.
std::optional<VcsPathOccurrence> parse_vcs_path_line(std::string_view line);

// The rest of a status line split into path and trailing " (note)"; nothing when the rest is blank.
std::optional<VcsPathOccurrence> split_path_with_suffix(std::string_view status_prefix, std::string_view rest);

// The directory prefixes of a path that a key may stand for, as byte lengths of the path, shortest first:
// "/usr/include/sys/types.h" gives the lengths of "/usr", "/usr/include" and "/usr/include/sys". Each
// prefix is followed in the path by '/'. A rename (" -> "), a path of fewer than two segments, and the
// part of a path after a doubled '/' give none. Linear in the path's length.
std::vector<size_t> generate_prefix_candidates(std::string_view path);

// The numeric id of a key: the digits after "$P" (one leading '+' allowed); 2^64-1 for anything else.
uint64_t path_key_id(std::string_view key);

// Estimated model tokens of a text: (characters + 3) / 4.
uint64_t estimate_tokens(std::string_view text);

struct PathEntry {
  std::string key;
  std::string value;
  bool operator==(const PathEntry&) const = default;
};

// Every entry's key expanded in `text` at key boundaries: longer keys first, equal lengths by larger id
// first, so that an entry whose value names another key is expanded before that key. Expansion stops
// before a pass that would make the text larger than max(64 MiB, 64 x the input).
// Blocks of plain keys and plain paths are expanded in one scan; others one key-boundary pass per entry.
std::string replace_all_path_tokens(std::string_view text, std::vector<PathEntry> entries);
// The same, the entries read where they are.
std::string replace_all_path_tokens(std::string_view text, std::span<const PathEntry> entries);
// The same, also counting each entry's keys in the text when the expansion reads them all in its one
// scan: `uses[i]` (one per entry, zero on entry) is then the number of places "$P" and its digits spell
// entries[i].key, at a key boundary or not, and `counted` is set; otherwise `uses` is left alone and
// `counted` false.
std::string replace_all_path_tokens(std::string_view text, std::span<const PathEntry> entries,
                                    std::span<uint64_t> uses, bool& counted);
// The same, always one pass per entry (the general form, also the reference for the one-scan form).
std::string replace_all_path_tokens_by_passes(std::string_view text, std::vector<PathEntry> entries);

// Hands out the number of each new key, in the order keys are made. Numbers must increase.
using KeyNumberSource = std::function<uint64_t()>;

// The optimiser. A text without a usable block line comes back byte for byte. Otherwise the text is
// rebuilt from its lines (CR before LF dropped, lines joined with LF): with the block's keys expanded and,
// when some prefix pays, the chosen keys written and a new block appended; with no key chosen, the
// expanded lines without a block and without a final LF. Keys are numbered 1, 2, ... within the text.
std::string optimize_path_dictionary_blocks_with_options(std::string_view text, const PathDictionaryOptions& options);
// The same with key numbers taken from `next_number` in place of 1, 2, ...
std::string optimize_path_dictionary_blocks_with_options(std::string_view text, const PathDictionaryOptions& options,
                                                         const KeyNumberSource& next_number);

// The inline path dictionary. The "$P<n>" keys of `text` that end at a key boundary and occur at least
// `min_token_occurrences` times, and that the manager's snapshot knows as paths, are listed with their
// paths (directory keys expanded) in a block appended to the text; the optimiser then runs over it. The
// text comes back byte for byte when the options are off, no key is listed or there is no manager.
//
// The manager is only read, with one exception: the optimiser's keys take numbers the manager hands out
// for this purpose and never stores, so no key in the result can be read as one of the manager's keys
// (which rehydration resolves anywhere in the text). Without a manager keys are numbered from 1.
std::string append_optimized_inline_path_dictionary_with_options(
    std::string_view text, const std::shared_ptr<dictionary_manager::DictionaryManager>& manager,
    const PathDictionaryOptions& options);

}  // namespace ql::core::path_optimizer
