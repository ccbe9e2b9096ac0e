// A flat listing of paths, one per line (such as changed files with a status letter in front), rendered as
// an indented tree in which every directory is written once. With the version-control settings
//
//     M  src/core/a.rs
//     M  src/core/b.rs
//     A  src/util/c.rs
//     D  src/util/d.rs
//
// becomes
//
//     └─ src
//        ├─ core
//        │  ├─ M a.rs
//        │  └─ M b.rs
//        └─ util
//           ├─ A c.rs
//           └─ D d.rs
//
// restructure_as_tree is a pure text-to-text function. A listing with too few matching lines, whose paths
// share too few leading directories, or whose tree would be deeper than kMaxTreeDepth levels comes back
// unchanged. Nothing here recurses: building, collapsing and rendering walk the tree with explicit stacks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ql::core::utils {
class Regex;
}

namespace ql::core::tree_restructure {

// Deeper listings are returned unchanged: the rendered tree grows with the square of its depth.
inline constexpr size_t kMaxTreeDepth = 64;

// Used when a configured path pattern does not compile: a run of [a-zA-Z0-9_./\-] ending in a dot and an
// ASCII extension, between white space or line bounds.
inline constexpr std::string_view kDefaultPathPattern = R"((?:^|\s)([a-zA-Z0-9_./\\-]+\.[a-zA-Z0-9]+)(?:\s|$))";

// The settings of the version-control compactors: a path with at least one separator.
inline constexpr std::string_view kVcsPathPattern = R"(([a-zA-Z0-9_./\\-]+[/\\][a-zA-Z0-9_./\\-]+(?:\.[a-zA-Z0-9]+)?))";

enum class TreeStyle : uint8_t { BoxDrawing = 0, Ascii = 1, Plain = 2 };

struct TreeRestructureConfig {
  std::string path_pattern;            // capture group 1 is the path of a line
  size_t min_entries = 0;              // fewest matching lines for a tree
  size_t min_common_depth = 0;         // leading segments every path must share with the first
  bool collapse_single_child = false;  // merge chains of directories with exactly one sub-directory
  bool sort_children = false;          // directories before files, each group in byte order
  TreeStyle style = TreeStyle::BoxDrawing;

  // The settings the version-control compactors use.
  static TreeRestructureConfig vcs_defaults();
};

// One matching line.
struct MatchedEntry {
  std::vector<std::string> segments;  // pieces of the path between '/' and '\', never empty
  std::string tag;                    // text before the path, trimmed
  std::string note;                   // text after the path, trimmed
  bool operator==(const MatchedEntry&) const = default;
};

// The entry of a line: the first match of `pattern`, group 1 being the path; nothing when the line does not
// match, group 1 takes no part or the path has no segment.
std::optional<MatchedEntry> parse_line(std::string_view line, const utils::Regex& pattern);
// The same with kVcsPathPattern, found by a scan of the line (the listings of the version-control
// compactors run through it without the regex).
std::optional<MatchedEntry> parse_vcs_line(std::string_view line);

// The tree: node 0 is the root (empty name). Children keep the order in which they were inserted.
struct TrieNode {
  std::string name;  // segment, or segments joined by '/' after collapsing; empty for the root only
  std::string key;   // the segment the node was inserted under (unchanged by collapsing)
  std::string tag;   // of the last listed path that ended here
  std::string note;
  std::vector<size_t> children;
  bool is_leaf = false;  // some path ended here (a node can be a leaf and have children)
};

namespace trie {

class Trie {
 public:
  Trie();
  // Inserts one path below the root; the last segment's node becomes a leaf carrying `tag` and `note`
  // (a path listed again replaces them).
  void insert_path(const std::vector<std::string>& segments, std::string_view tag, std::string_view note);
  // Merges, below the root, each non-leaf directory that has exactly one child which is not a leaf with
  // that child ("src" + "core" -> "src/core"), children before parents.
  void collapse_single_child();

  const std::vector<TrieNode>& nodes() const { return nodes_; }
  const TrieNode& root() const { return nodes_[0]; }

 private:
  std::vector<TrieNode> nodes_;
  std::map<std::pair<size_t, std::string>, size_t> index_;  // (parent, segment) -> child
};

}  // namespace trie

namespace render {

// The tree below the root, one line per node ("prefix connector [tag ]name[ note]\n").
std::string render_tree(const trie::Trie& tree, TreeStyle style, bool sort_children);

}  // namespace render

// The listing as a tree, or an unchanged copy of it (see the top of this file). Lines that do not match
// the pattern are not part of a tree. A pattern that does not compile is logged as a warning and the
// default pattern is used. With `in_tree`, a drawn tree also tells, per line of `text` (as
// utils::line_contents cuts it), whether the line is in it; the flags are cleared when no tree is drawn.
std::string restructure_as_tree(std::string_view text, const TreeRestructureConfig& config,
                                std::vector<bool>* in_tree = nullptr);

}  // namespace ql::core::tree_restructure
