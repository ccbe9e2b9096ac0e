/*
 * Turns a flat listing of paths into an indented tree. Each line is first parsed into path
 * segments plus the text around the path, and the listing is copied back as it is when a line
 * breaks the depth limits or too few lines match. Otherwise the entries go into a trie, chains of
 * single directories may be merged, and a depth-first walk draws one line per node. Nodes live in
 * one vector and refer to each other by index, with the root at 0. Merging must come after the
 * last insert.
 */
#include <algorithm>
#include <map>
#include <utility>

#include "core/observability/log.hpp"
#include "core/tree_restructure/tree_restructure.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/unicode.hpp"

namespace ql::core::tree_restructure {

namespace {

// The `mid` and `last` strings stand directly before a node; the `_ext` strings extend the prefix
// of everything below it.
struct Connectors {
  std::string_view mid, last, mid_ext, last_ext;
};

// Each extension is as many columns wide as its connector (three, or two for Plain), so children
// line up under their parent.
Connectors connectors(TreeStyle style) {
  switch (style) {
    case TreeStyle::BoxDrawing:
      return {"\u251c\u2500 ", "\u2514\u2500 ", "\u2502  ", "   "};
    case TreeStyle::Ascii:
      return {"|- ", "`- ", "|  ", "   "};
    case TreeStyle::Plain:
      break;
  }
  return {"  ", "  ", "  ", "  "};
}

const utils::Regex& default_pattern() {
  static const utils::Regex re(kDefaultPathPattern);
  return re;
}

}  // namespace

TreeRestructureConfig TreeRestructureConfig::vcs_defaults() {
  TreeRestructureConfig c;
  // Must stay equal to kVcsPathPattern: restructure_as_tree compares the text to choose the
  // hand-written scan over a regex.
  c.path_pattern = std::string(kVcsPathPattern);
  c.min_entries = 4;
  c.min_common_depth = 1;
  c.collapse_single_child = true;
  c.sort_children = true;
  c.style = TreeStyle::BoxDrawing;
  return c;
}

namespace {

// The entry of `line` whose path is the `size` bytes at `at`; nothing when the path has no segment.
std::optional<MatchedEntry> entry_at(std::string_view line, size_t at, size_t size) {
  const std::string_view path = line.substr(at, size);
  MatchedEntry entry;
  size_t start = 0;
  // Runs one step past the end to flush the last segment. Empty pieces are skipped, so
  // "/src//a.rs" gives "src" and "a.rs".
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) entry.segments.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  if (entry.segments.empty()) return std::nullopt;
  entry.tag = std::string(utils::trim(line.substr(0, at)));
  entry.note = std::string(utils::trim(line.substr(at + size)));
  return entry;
}

// Has to accept the same bytes as the character class in kVcsPathPattern, or the scan and the
// regex would disagree.
bool is_vcs_path_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '/' || c == '\\' || c == '-';
}

}  // namespace

std::optional<MatchedEntry> parse_line(std::string_view line, const utils::Regex& pattern) {
  if (pattern.group_count() < 1) return std::nullopt;
  const auto caps = pattern.captures(line);
  if (!caps) return std::nullopt;
  const auto path = caps->get(1);
  if (!path) return std::nullopt;
  return entry_at(line, caps->start(1), path->size());
}

std::optional<MatchedEntry> parse_vcs_line(std::string_view line) {
  // The pattern's leftmost match is the first run of path bytes holding a separator that has a path byte
  // on each side within the run; it spans the whole run (its optional extension can never reach past it).
  for (size_t i = 0; i < line.size();) {
    if (!is_vcs_path_byte(line[i])) {
      ++i;
      continue;
    }
    const size_t run = i;
    while (i < line.size() && is_vcs_path_byte(line[i])) ++i;
    // The bounds leave out the run's first and last byte: "a/b" matches at p = 1, while "src/" and
    // "/a" do not. A run without a match is skipped, and the scan goes on behind it.
    for (size_t p = run + 1; p + 1 < i; ++p) {
      if (line[p] == '/' || line[p] == '\\') return entry_at(line, run, i - run);
    }
  }
  return std::nullopt;
}

namespace trie {

// Creates the root up front, so index 0 is valid even in an empty tree.
Trie::Trie() : nodes_(1) {}

void Trie::insert_path(const std::vector<std::string>& segments, std::string_view tag, std::string_view note) {
  size_t at = 0;
  for (const std::string& segment : segments) {
    // nodes_.size() is the index the new node gets from the push_back below; for a known (parent,
    // segment) pair it is ignored and the stored index is used.
    auto [it, inserted] = index_.try_emplace({at, segment}, nodes_.size());
    const size_t next = it->second;
    if (inserted) {
      TrieNode node;
      node.name = segment;
      node.key = segment;
      nodes_.push_back(std::move(node));  // may move the nodes: `at` is an index
      nodes_[at].children.push_back(next);
    }
    at = next;
  }
  // An empty segment list leaves the root untouched, neither a leaf nor tagged.
  if (at == 0) return;
  nodes_[at].is_leaf = true;
  nodes_[at].tag = std::string(tag);
  nodes_[at].note = std::string(note);
}

// Absorbed nodes stay in nodes_ but are no longer reachable, and index_ still points to them, so
// no path may be inserted afterwards.
void Trie::collapse_single_child() {
  // Post-order with an explicit stack: a node is merged once all its children are done.
  std::vector<std::pair<size_t, size_t>> stack{{0, 0}};  // node, next child
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    if (next < nodes_[node].children.size()) {
      const size_t child = nodes_[node].children[next++];
      stack.emplace_back(child, 0);
      continue;
    }
    // Copied because pop_back ends the life of the element `node` refers to.
    const size_t n = node;
    stack.pop_back();
    if (n == 0) continue;
    // Children are merged first: for src/core/util holding two files, "core" becomes "core/util",
    // then "src" becomes "src/core/util". A leaf child stops the merge, so a file keeps its own
    // line.
    while (!nodes_[n].is_leaf && nodes_[n].children.size() == 1 && !nodes_[nodes_[n].children[0]].is_leaf) {
      const size_t child = nodes_[n].children[0];
      nodes_[n].name += '/';
      nodes_[n].name += nodes_[child].name;
      nodes_[n].children = std::move(nodes_[child].children);
      nodes_[child].children.clear();
    }
  }
}

}  // namespace trie

namespace render {

std::string render_tree(const trie::Trie& tree, TreeStyle style, bool sort_children) {
  const auto& nodes = tree.nodes();
  const Connectors con = connectors(style);
  auto ordered = [&](size_t node) {
    std::vector<size_t> kids = nodes[node].children;
    if (sort_children) {
      std::stable_sort(kids.begin(), kids.end(), [&](size_t a, size_t b) {
        // A listed path that also has children is a leaf, so it sorts among the files.
        if (nodes[a].is_leaf != nodes[b].is_leaf) return !nodes[a].is_leaf;
        // Compares the first segment rather than the merged name, so collapsing does not change
        // the order of siblings.
        return nodes[a].key < nodes[b].key;
      });
    }
    return kids;
  };
  struct Frame {
    std::vector<size_t> kids;
    size_t next = 0;
    // Byte length of the prefix shared by these siblings, not its column width.
    size_t prefix_len = 0;
  };
  std::string out;
  std::string prefix;
  std::vector<Frame> stack;
  stack.push_back({ordered(0), 0, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.kids.size()) {
      stack.pop_back();
      continue;
    }
    const size_t node = f.kids[f.next++];
    const bool last = f.next == f.kids.size();
    // Cuts off what the subtree of the previous sibling added.
    prefix.resize(f.prefix_len);
    const TrieNode& n = nodes[node];
    out.append(prefix).append(last ? con.last : con.mid);
    if (!n.tag.empty()) out.append(n.tag).push_back(' ');
    out.append(n.name);
    if (!n.note.empty()) out.append(" ").append(n.note);
    out.push_back('\n');
    prefix.append(last ? con.last_ext : con.mid_ext);
    const size_t len = prefix.size();
    // Leaves get a frame too; with no children it is popped on the next round.
    stack.push_back({ordered(node), 0, len});  // `f` dies here
  }
  return out;
}

}  // namespace render

std::string restructure_as_tree(std::string_view text, const TreeRestructureConfig& config,
                                std::vector<bool>* in_tree) {
  // Cleared first, so each early return below reports that no tree was drawn.
  if (in_tree) in_tree->clear();
  std::string error;
  std::unique_ptr<utils::Regex> compiled;
  if (config.path_pattern != kVcsPathPattern) compiled = utils::Regex::compile(config.path_pattern, &error);
  if (!compiled && config.path_pattern != kVcsPathPattern) {
    observability::logger().warn(
        "restructure_as_tree: path_pattern 编译失败，回退默认路径匹配正则 path_pattern={} error={}",
        config.path_pattern, error);
  }
  // With the version-control pattern nothing was compiled and this is the default pattern, but
  // parse_vcs_line is used instead of it.
  const utils::Regex& pattern = compiled ? *compiled : default_pattern();

  std::vector<MatchedEntry> entries;
  std::vector<bool> matched;
  const bool vcs = config.path_pattern == kVcsPathPattern;
  // The leading segments every path shares with the first only shrink, line after line: once they are
  // fewer than the settings ask (or a path is too deep), the listing stays as it is, whatever follows.
  size_t depth = 0;
  for (std::string_view line : utils::line_contents(text)) {
    auto e = vcs ? parse_vcs_line(line) : parse_line(line, pattern);
    // Recorded before unmatched lines are skipped, to keep one flag per line of the text.
    matched.push_back(e.has_value());
    if (!e) continue;
    if (entries.empty()) {
      depth = e->segments.size();
    } else {
      size_t shared = 0;
      while (shared < depth && shared < e->segments.size() && e->segments[shared] == entries[0].segments[shared]) {
        ++shared;
      }
      depth = shared;
    }
    if (depth < config.min_common_depth || e->segments.size() > kMaxTreeDepth) return std::string(text);
    entries.push_back(std::move(*e));
  }
  // Counts matching lines, not distinct paths, so a path listed twice counts twice.
  if (entries.size() < config.min_entries) return std::string(text);
  // Reached without entries when min_entries is 0; the loop then never tested the depth, which
  // counts as 0 here.
  if (entries.empty() && config.min_common_depth > 0) return std::string(text);

  trie::Trie tree;
  for (const MatchedEntry& e : entries) tree.insert_path(e.segments, e.tag, e.note);
  if (config.collapse_single_child) tree.collapse_single_child();
  if (in_tree) *in_tree = std::move(matched);
  return render::render_tree(tree, config.style, config.sort_children);
}

}  // namespace ql::core::tree_restructure
