// Two tools that shorten file-system paths inside free text.
//
// - PathCompressor finds directory prefixes that several absolute paths of one text share, gives each
//   chosen prefix a key "$P<n>" from its own counter and rewrites the text with the keys. The pairs stay
//   in the compressor (`prefixes()`); nothing reaches a dictionary. Make one per text.
// - replace_paths_in_text_scoped replaces every path of a text (Unix, Windows or relative) by what the
//   road's DictionaryEngine gives for it (a dictionary key and the file name), so that the path travels in
//   the output dictionary. Diff and patch header lines, URLs and matches holding '=' or '@' are left alone,
//   and every line keeps its own end.
//
// Counting the prefixes of a path costs time and memory linear in its length, however many segments it
// has. Rewriting a text with a PathCompressor makes one pass over it per known prefix; the scoped
// replacement makes one pass in all.
#pragma once
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/utils/arena.hpp"
#include "core/utils/cow_text.hpp"

namespace ql::core::dictionary_engine {
class DictionaryEngine;
}

namespace ql::core::utils {
class Regex;
}

namespace ql::core::path_compressor {

// The pattern of a path inside free text: a drive ("C:\"), "//", "./", "../", "/" or "name/", then
// segments of word characters and . - + _ ~ = @ # joined by '/' or '\'.
const utils::Regex& path_scanner_re();
// The first match of that pattern at or after `from` (start, end), found by a hand-written scanner that
// gives the same matches in one pass over the text.
std::optional<std::pair<size_t, size_t>> find_path(std::string_view text, size_t from);
// The same match with what its scan learns on the way: `cut` is where its directory part ends, what
// DictionaryEngine::layered_cut gives for the match's text.
struct PathMatch {
  size_t start;
  size_t end;
  size_t cut;
};
std::optional<PathMatch> find_path_match(std::string_view text, size_t from);

class PathCompressor {
 public:
  // Prefixes shorter than `min_prefix_len` bytes are never counted; a prefix must occur `min_count` times.
  PathCompressor(size_t min_prefix_len, size_t min_count) : min_prefix_len_(min_prefix_len), min_count_(min_count) {}

  // The paths of `text` (a '/' followed by ASCII letters, digits and _ . / -), their shared prefixes
  // chosen and added to `prefixes()`, then every known prefix (earlier calls' included) replaced at a
  // bounded occurrence, longest first. A text without paths comes back as a copy.
  std::string extract_and_compress_from_text(std::string_view text);

  // Chooses prefixes among `paths` (in order of occurrence, duplicates allowed): every running prefix of
  // a path split at '/' (the whole path included) of at least `min_prefix_len` bytes is counted; those
  // counted `min_count` times are walked longest first (equal lengths in byte order), and one becomes the
  // next key unless some path it begins (byte prefix) is already covered by a chosen one.
  void extract_common_prefixes(const std::vector<std::string_view>& paths);

  // key -> prefix. Keys are unique; the map only grows.
  const std::map<std::string, std::string, std::less<>>& prefixes() const { return prefixes_; }
  size_t next_id() const { return next_id_; }

 private:
  std::map<std::string, std::string, std::less<>> prefixes_;
  size_t next_id_ = 1;
  size_t min_prefix_len_;
  size_t min_count_;
};

// `text` with every bounded occurrence of `prefix` replaced by `replacement`: one not followed by a letter,
// a number (Unicode) or one of # + - . = @ _ ~. Occurrences never overlap; the character before one is not
// examined. An empty prefix gives a copy.
std::string replace_prefix_with_boundary(std::string_view text, std::string_view prefix, std::string_view replacement);

// Whether a line (after leading white space) is a diff or patch header: "--- ", "+++ ", "*** ", "=== ",
// "Index: ", "diff --git ", "diff -r ", "rename from ", "rename to ", "copy from ", "copy to ".
bool is_vcs_diff_header_line(std::string_view line);

// Every path of `text` outside header lines handed to `engine.add_path_layered` and replaced by its
// answer. Left as written: a match right after "http:" or "https:", one holding '@' or '=', and one whose
// key would be followed by a character that continues a dictionary token (it would read back as another
// token). Returns the input itself (borrowed) when no line changed; otherwise the new text, in `arena`
// when one is given (borrowed from it), else owned. A text without '/' and '\' never reaches the engine.
utils::CowText replace_paths_in_text_scoped(std::string_view text, dictionary_engine::DictionaryEngine& engine,
                                            utils::Arena* arena);

}  // namespace ql::core::path_compressor
