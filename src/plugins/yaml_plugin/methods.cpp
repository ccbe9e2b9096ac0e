#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <istream>
#include <streambuf>
#include <utility>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include "core/utils/call_memo.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/text_utils.hpp"
#include "plugins/structured_common/types.hpp"
#include "plugins/yaml_plugin/types.hpp"

namespace ql::plugins::yaml_plugin {

namespace utils = core::utils;
namespace sc = structured_common;

namespace {

bool is_key_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The end of an implicit key on a line at column 0: the first ':' followed by a blank or the line end.
size_t key_colon(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ':' && (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t')) return i;
    if (line[i] == '#' && i > 0 && (line[i - 1] == ' ' || line[i - 1] == '\t')) return std::string_view::npos;
  }
  return std::string_view::npos;
}

bool starts_item(std::string_view line) { return line == "-" || line.starts_with("- ") || line.starts_with("-\t"); }

bool is_marker_line(std::string_view line) {
  return line == "---" || line == "..." || line.starts_with("--- ") || line.starts_with("... ");
}

// Columns of indentation plus the chain of "- " indicators that open the line's node.
size_t line_nesting(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  size_t depth = i;
  while (i + 1 < line.size() && (line[i] == '-' || line[i] == '?') && line[i + 1] == ' ') {
    ++depth;
    i += 2;
    while (i < line.size() && line[i] == ' ') ++i;
  }
  return depth;
}

bool has_non_numeric(std::string_view s) {
  for (char c : s) {
    if (std::string_view("0123456789+-._eExXoObBaAcCdDfFiInNtT:").find(c) == std::string_view::npos) return true;
  }
  return false;
}

// Whether a scalar may be written plain in block context and read back as the same scalar.
bool plain_safe(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (std::string_view("[]{},#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) return false;
  if ((s.front() == '-' || s.front() == '?' || s.front() == ':') && (s.size() == 1 || s[1] == ' ')) return false;
  if (s.starts_with("---") || s.starts_with("...")) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == ':' && i + 1 < s.size() && s[i + 1] == ' ') return false;
    if (c == '#' && i > 0 && s[i - 1] == ' ') return false;
    if (c == '$' && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (is_key_byte(static_cast<char>(n)) || n >= 0x80) return false;
    }
  }
  return true;
}

// The document as the reader's events give it: nodes in a vector, their scalars in one text, and a
// container's items (a mapping's keys and values in turn) as a chain of links, each naming the node it
// holds; an alias links its anchored node again.
struct Node {
  enum class Kind : uint8_t { Null, Scalar, Sequence, Map };
  // The node's tag: "?" (a plain scalar, or a container with no tag), "!" (a quoted or block scalar), or
  // any other.
  enum class Tag : uint8_t { Plain, NonPlain, Other };
  static constexpr size_t kNone = SIZE_MAX;
  Kind kind = Kind::Null;
  Tag tag = Tag::Other;
  // A scalar's value: `size` bytes at `at` in Tree::values. A container's items: `size` links, the first
  // at `at` and the last at `last`.
  size_t at = kNone;
  size_t size = 0;
  size_t last = kNone;
};

struct Link {
  size_t node;
  size_t next = Node::kNone;
};

struct Tree {
  // In blocks: a long document's nodes are never copied as they grow.
  std::deque<Node> nodes;
  std::deque<Link> links;
  std::string values;
  size_t root = 0;

  std::string_view value(const Node& n) const { return std::string_view(values).substr(n.at, n.size); }
  // fn(node) for the container's first `most` items, in order, while it returns true.
  template <typename Fn>
  void for_each_item(const Node& n, size_t most, Fn&& fn) const {
    for (size_t l = n.at; l != Node::kNone && most > 0; l = links[l].next, --most) {
      if (!fn(nodes[links[l].node])) return;
    }
  }
};

struct TooManyEvents {};
struct FoldedScalar {};

// Builds the tree of the first document; throws TooManyEvents past its event budget (the reader has inputs
// on which it produces events without end).
class TreeBuilder final : public YAML::EventHandler {
 public:
  TreeBuilder(Tree& tree, size_t budget, std::string_view source = {})
      : tree_(tree), budget_(budget), source_(source) {}
  bool complete() const { return done_ && stack_.empty(); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override { done_ = true; }
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { add(Node::Kind::Null, {}, anchor); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    count();
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw TooManyEvents{};
    attach(it->second);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    // A plain scalar stands in the text as its value does unless it runs over several lines, which the
    // reader folds into one: lines of text that is no YAML read that way (an indented "- " line and the
    // lines under it, say), and writing them again would join them. Such a text is not taken.
    if (tag == "?" && !value.empty() &&
        (mark.pos < 0 || static_cast<size_t>(mark.pos) >= source_.size() ||
         source_.substr(static_cast<size_t>(mark.pos), value.size()) != value)) {
      throw FoldedScalar{};
    }
    add(Node::Kind::Scalar, tag, anchor, value);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    stack_.push_back(add(Node::Kind::Sequence, tag, anchor));
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    stack_.push_back(add(Node::Kind::Map, tag, anchor));
  }
  void OnMapEnd() override { close(); }

 private:
  void count() {
    if (++events_ > budget_ || done_) throw TooManyEvents{};
  }
  void attach(size_t index) {
    if (stack_.empty()) {
      if (has_root_) throw TooManyEvents{};
      tree_.root = index;
      has_root_ = true;
    } else {
      Node& parent = tree_.nodes[stack_.back()];
      const size_t link = tree_.links.size();
      tree_.links.push_back(Link{index});
      if (parent.size == 0) {
        parent.at = link;
      } else {
        tree_.links[parent.last].next = link;
      }
      parent.last = link;
      ++parent.size;
    }
  }
  size_t add(Node::Kind kind, std::string_view tag, YAML::anchor_t anchor, std::string_view value = {}) {
    count();
    const size_t index = tree_.nodes.size();
    Node node;
    node.kind = kind;
    node.tag = tag == "?" ? Node::Tag::Plain : tag == "!" ? Node::Tag::NonPlain : Node::Tag::Other;
    if (kind == Node::Kind::Scalar) {
      node.at = tree_.values.size();
      node.size = value.size();
    }
    tree_.values.append(value);
    tree_.nodes.push_back(node);
    if (anchor != YAML::NullAnchor) anchors_[anchor] = index;
    attach(index);
    return index;
  }
  void close() {
    count();
    if (stack_.empty()) throw TooManyEvents{};
    stack_.pop_back();
  }

  Tree& tree_;
  size_t budget_;
  std::string_view source_;
  size_t events_ = 0;
  bool done_ = false;
  bool has_root_ = false;
  std::vector<size_t> stack_;
  std::map<YAML::anchor_t, size_t> anchors_;
};

// The reader reads the text where it lies.
class TextStream final : public std::streambuf {
 public:
  explicit TextStream(std::string_view text) {
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

// The one document of `text`, or nothing: a reader error, no document or more than one, more events than
// the budget, or a plain scalar over several lines.
std::optional<Tree> read_tree(std::string_view text, size_t budget) {
  try {
    TextStream stream(text);
    std::istream in(&stream);
    YAML::Parser parser(in);
    Tree tree;
    TreeBuilder builder(tree, budget, text);
    if (!parser.HandleNextDocument(builder) || !builder.complete()) return std::nullopt;
    Tree second;
    TreeBuilder more(second, 4);
    if (parser.HandleNextDocument(more)) return std::nullopt;
    return tree;
  } catch (...) {
    return std::nullopt;
  }
}

// The document as the writer writes it, made without a dictionary: where the writer asks the dictionary
// for a key, a gap holds the scalar as it stands. The gaps are filled in writing order with the dictionary
// of the call that takes the document, so the keys are asked for as writing with it would ask for them.
struct WrittenDocument {
  enum class Gap : uint8_t { PlainValue, QuotedValue, PlainKey, QuotedKey };
  struct Hole {
    size_t at;  // in `text`
    size_t size;
    Gap gap;
  };
  std::string text;
  std::vector<Hole> holes;
  bool written = false;  // false: the writer gave up, after asking for the keys of `holes`

  size_t bytes() const { return sizeof(*this) + text.capacity() + holes.capacity() * sizeof(Hole); }

  // The document with its gaps filled from `dict` (without a dictionary manager, each scalar as it stands,
  // plain or quoted); nothing when the writer gave up, once it has asked for the keys it asked for.
  std::optional<std::string> fill(const core::dictionary_engine::DictionaryEngine& dict) const {
    const bool keyed = dict.has_manager();
    if (!keyed && !written) return std::nullopt;
    std::string out;
    out.reserve(text.size() + holes.size() * 2);
    size_t from = 0;
    for (const Hole& hole : holes) {
      out.append(text, from, hole.at - from);
      const std::string_view raw = std::string_view(text).substr(hole.at, hole.size);
      switch (hole.gap) {
        case Gap::PlainValue:
          out.append(keyed ? dict.add_path_layered(raw) : std::string(raw));
          break;
        case Gap::PlainKey:
          out.append(keyed ? dict.add_macro(raw) : std::string(raw));
          break;
        case Gap::QuotedValue:
        case Gap::QuotedKey:
          out.push_back('"');
          out.append(!keyed                       ? sc::quoted_body(raw)
                     : hole.gap == Gap::QuotedKey ? sc::keyed_key_body(raw, dict)
                                                  : sc::keyed_string_body(raw, dict));
          out.push_back('"');
          break;
      }
      from = hole.at + hole.size;
    }
    if (!written) return std::nullopt;
    out.append(text, from);
    return out;
  }
};

class Writer {
 public:
  Writer(const YamlOptions& options, bool prune, size_t budget) : options_(options), prune_(prune), budget_(budget) {}

  enum class Ctx { Root, AfterKey, AfterDash };

  bool write(const Tree& tree) {
    tree_ = &tree;
    const Node& root = tree.nodes[tree.root];
    if (root.kind != Node::Kind::Map && root.kind != Node::Kind::Sequence) return false;
    value(root, 0, 0, Ctx::Root);
    return !failed_;
  }
  // The document is kept for the call: it gives back the room it grew into.
  WrittenDocument take(bool written) {
    out_.shrink_to_fit();
    holes_.shrink_to_fit();
    return WrittenDocument{std::move(out_), std::move(holes_), written};
  }

 private:
  // A scalar whose written form the dictionary gives, left as it stands.
  void gap(WrittenDocument::Gap kind, std::string_view raw) {
    holes_.push_back({out_.size(), raw.size(), kind});
    out_.append(raw);
  }

  void quoted(std::string_view body) {
    out_.push_back('"');
    out_.append(body);
    out_.push_back('"');
  }

  void scalar(const Node& n) {
    const std::string_view raw = tree_->value(n);
    const bool plain = n.tag == Node::Tag::Plain;
    const bool keep_plain = plain && plain_safe(raw);
    if (prune_ && raw.size() > options_.string_threshold && (!plain || has_non_numeric(raw))) {
      // A scalar that is safe plain keeps its plain form: the dictionary holds it as written.
      gap(keep_plain ? WrittenDocument::Gap::PlainValue : WrittenDocument::Gap::QuotedValue, raw);
    } else if (keep_plain) {
      out_.append(raw);
    } else {
      quoted(sc::quoted_body(raw));
    }
  }

  bool key(const Node& k) {
    if (k.kind != Node::Kind::Scalar || k.tag == Node::Tag::Other) return false;
    const std::string_view raw = tree_->value(k);
    const bool plain = k.tag == Node::Tag::Plain;
    const bool keep_plain = plain && plain_safe(raw) && raw.size() <= 1024;
    if (prune_ && options_.compress_keys && raw.size() >= sc::kMinMacroKeyBytes && (!plain || has_non_numeric(raw))) {
      gap(keep_plain ? WrittenDocument::Gap::PlainKey : WrittenDocument::Gap::QuotedKey, raw);
    } else if (keep_plain) {
      out_.append(raw);
    } else {
      quoted(sc::quoted_body(raw));
    }
    return true;
  }

  void line(size_t indent) {
    out_.push_back('\n');
    out_.append(indent, ' ');
  }

  void value(const Node& n, size_t depth, size_t indent, Ctx ctx) {
    if (failed_) return;
    if (++visited_ > budget_ || depth > sc::kMaxNesting) {
      failed_ = true;
      return;
    }
    if (prune_ && depth > options_.max_depth) {
      if (ctx == Ctx::AfterKey) out_.push_back(' ');
      quoted(kDepthMarker);
      return;
    }
    switch (n.kind) {
      case Node::Kind::Null:
        if (ctx == Ctx::AfterDash) out_.push_back('~');
        return;
      case Node::Kind::Scalar:
        if (n.tag == Node::Tag::Other) {
          failed_ = true;
          return;
        }
        if (ctx == Ctx::AfterKey) out_.push_back(' ');
        scalar(n);
        return;
      case Node::Kind::Map:
        map(n, depth, indent, ctx);
        return;
      case Node::Kind::Sequence:
        sequence(n, depth, indent, ctx);
        return;
    }
  }

  void map(const Node& n, size_t depth, size_t indent, Ctx ctx) {
    if (n.tag != Node::Tag::Plain || n.size % 2 != 0) {
      failed_ = true;
      return;
    }
    if (n.size == 0) {
      out_.append(ctx == Ctx::AfterKey ? " {}" : "{}");
      return;
    }
    const size_t child = ctx == Ctx::Root ? 0 : indent + 2;
    std::set<std::string_view> seen;
    bool first = true;
    const Node* k = nullptr;
    tree_->for_each_item(n, n.size, [&](const Node& item) {
      if (k == nullptr) {
        k = &item;
        if (k->kind != Node::Kind::Scalar || !seen.insert(tree_->value(*k)).second) return !(failed_ = true);
        if (!(first && (ctx == Ctx::AfterDash || ctx == Ctx::Root))) line(child);
        first = false;
        if (!key(*k)) return !(failed_ = true);
        out_.push_back(':');
        return true;
      }
      k = nullptr;
      value(item, depth + 1, child, Ctx::AfterKey);
      return !failed_;
    });
  }

  void sequence(const Node& n, size_t depth, size_t indent, Ctx ctx) {
    if (n.tag != Node::Tag::Plain) {
      failed_ = true;
      return;
    }
    if (n.size == 0) {
      out_.append(ctx == Ctx::AfterKey ? " []" : "[]");
      return;
    }
    const size_t column = ctx == Ctx::AfterDash ? indent + 2 : indent;
    const size_t total = n.size;
    const size_t kept = prune_ ? std::min(total, options_.max_array_items) : total;
    size_t i = 0;
    tree_->for_each_item(n, kept, [&](const Node& item) {
      if (!(i++ == 0 && (ctx == Ctx::AfterDash || ctx == Ctx::Root))) line(column);
      out_.append("- ");
      value(item, depth + 1, column, Ctx::AfterDash);
      return !failed_;
    });
    if (kept < total && !failed_) {
      line(column);
      out_.append("- ");
      quoted("... " + std::to_string(total - kept) + " more elements truncated ...");
    }
  }

  const Tree* tree_ = nullptr;
  const YamlOptions& options_;
  bool prune_;
  size_t budget_;
  size_t visited_ = 0;
  bool failed_ = false;
  std::string out_;
  std::vector<WrittenDocument::Hole> holes_;
};

// A text's document as written with pruning, kept in the call's memo under the text.
struct MemoEntry {
  YamlOptions options;
  std::shared_ptr<const WrittenDocument> document;  // null: the text is no document to rewrite
};
constexpr char kMemoTag = 0;

// Whether the parser is worth running on `text`. The tab test first: it spares the parser a text it would
// only refuse by throwing. The root's keys before the layout: most texts that are no document are turned
// away by their first lines.
bool worth_reading(std::string_view text) {
  return !opens_with_tab_indented_key(text) && may_be_yaml_document(text) && !laid_out_as_no_yaml_writer_would(text);
}

// The document of `text` as written, or null when the text is no document to rewrite. `read` tells that
// worth_reading(text) was already asked and held.
std::shared_ptr<const WrittenDocument> write_once(const YamlOptions& options, std::string_view text, bool prune,
                                                  bool read = false) {
  // Detection and compression of a slice, and a region's trial and road, read the same text in one call.
  utils::CallMemo* memo = prune ? utils::active_call_memo() : nullptr;
  const utils::TextDigest key = memo != nullptr ? utils::TextDigest::of(text) : utils::TextDigest{};
  if (memo != nullptr) {
    if (auto kept = memo->find<MemoEntry>(&kMemoTag, key); kept && kept->options == options) {
      return kept->document;
    }
  }
  // A document has fewer events than its text has bytes, give or take; aliases are written out in full,
  // and past the size of the text the record could not be kept anyway.
  const size_t budget = text.size() + 64;
  std::shared_ptr<const WrittenDocument> written;
  std::optional<Tree> tree;
  if (read || worth_reading(text)) tree = read_tree(text, budget);
  if (tree) {
    try {
      Writer writer(options, prune, budget);
      const bool done = writer.write(*tree);
      written = std::make_shared<const WrittenDocument>(writer.take(done));
    } catch (...) {
      written = nullptr;
    }
  }
  if (memo != nullptr) {
    memo->keep(&kMemoTag, key, std::make_shared<const MemoEntry>(MemoEntry{options, written}),
               sizeof(MemoEntry) + (written ? written->bytes() : 0));
  }
  return written;
}

}  // namespace

bool may_be_yaml_document(std::string_view text) {
  bool decided = false;
  bool mapping_root = false;
  bool ok = true;
  std::set<std::string_view> keys;
  utils::for_each_line(text, [&](const utils::TextLine& l) {
    const std::string_view line = l.content;
    if (line_nesting(line) > sc::kMaxNesting) return ok = false;
    if (line.empty() || line.front() == ' ' || line.front() == '\t' || line.front() == '#' ||
        line.front() == '%' || is_marker_line(line)) {
      if (!decided && !line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        const size_t first = line.find_first_not_of(" \t");
        // An indented root (a docstring's "    key: value" lines, a piece cut from a deeper document) would
        // be written back at the left margin: such a text is not taken.
        if (first != std::string_view::npos && line[first] != '#') return ok = false;
      }
      return true;
    }
    const bool other_start = starts_item(line) ||
                             std::string_view("\"'[]{}?:&!*|>").find(line.front()) != std::string_view::npos;
    if (!decided) {
      decided = true;
      if (other_start) return true;
      mapping_root = true;
    }
    if (!mapping_root || other_start) return true;
    const size_t colon = key_colon(line);
    if (colon == std::string_view::npos) return ok = false;
    std::string_view k = line.substr(0, colon);
    while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.remove_suffix(1);
    if (!keys.insert(k).second) return ok = false;
    return true;
  });
  return ok && decided && !core::utils::json::nesting_exceeds(text, sc::kMaxNesting);
}

bool laid_out_as_no_yaml_writer_would(std::string_view text) {
  // The scalar of a "|" or ">" block runs over the lines indented deeper than the line that opened it.
  static constexpr auto opens_block = [](std::string_view value) {
    if (value.empty() || (value.front() != '|' && value.front() != '>')) return false;
    const size_t end = value.find_first_not_of("-+0123456789", 1);
    return end == std::string_view::npos || value[end] == ' ';
  };
  size_t padded = 0;
  std::optional<size_t> block;
  bool foreign = false;
  utils::for_each_line(text, [&](const utils::TextLine& l) {
    const std::string_view line = l.content;
    const size_t first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos && line[first] == '#') return true;
    if (line.find('\t') != std::string_view::npos) return !(foreign = true);
    if (first == std::string_view::npos) return true;
    if (block && first > *block) return true;
    block.reset();
    std::string_view rest = line.substr(first);
    while (rest.size() > 1 && starts_item(rest)) {
      rest = rest.substr(std::min(rest.find_first_not_of(' ', 1), rest.size()));
    }
    std::string_view value = rest;
    if (const size_t colon = key_colon(rest); colon != std::string_view::npos) {
      value = rest.substr(colon + 1);
      const size_t start = value.find_first_not_of(' ');
      value = start == std::string_view::npos ? std::string_view{} : value.substr(start);
      if (rest.substr(0, colon).ends_with(' ') || (!value.empty() && value.front() != '#' && start > 1)) ++padded;
    }
    if (opens_block(value)) block = first;
    return !(foreign = padded >= 2);
  });
  return foreign;
}

bool opens_with_tab_indented_key(std::string_view text) {
  size_t i = 0;
  bool tab = false;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) tab |= text[i++] == '\t';
  if (!tab) return false;
  const size_t key = i;
  while (i < text.size() && ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z') ||
                             (text[i] >= '0' && text[i] <= '9') || text[i] == '_')) {
    ++i;
  }
  if (i == key || i == text.size() || text[i] != ':') return false;
  ++i;
  return i == text.size() || text[i] == ' ' || text[i] == '\t' || text[i] == '\n';
}

bool YamlPlugin::counted_lines_suffice(std::string_view text) {
  // Each line counts once: a text of fewer lines than are needed is turned away before any is read.
  if (utils::fewer_lines_than(text, kDetectMinLines)) return false;
  size_t seen = 0, counted = 0;
  utils::for_each_line(text, [&](const utils::TextLine& l) {
    ++seen;
    std::string_view line = l.content;
    const size_t first = line.find_first_not_of(" \t\r\f\v");
    line = first == std::string_view::npos ? std::string_view{} : line.substr(first);
    if (line.starts_with('-')) {
      ++counted;
    } else {
      size_t i = 0;
      while (i < line.size() && is_key_byte(line[i])) ++i;
      const size_t run = i;
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      if (run > 0 && i < line.size() && line[i] == ':') ++counted;
    }
    // Enough lines counted, or too few left to read to make up the rest: the answer is known.
    return counted < kDetectMinLines && seen < kDetectLines && counted + (kDetectLines - seen) >= kDetectMinLines;
  });
  return counted >= kDetectMinLines;
}

std::optional<std::string> YamlPlugin::write_document(std::string_view text,
                                                      const core::dictionary_engine::DictionaryEngine& dict,
                                                      bool prune) const {
  const std::shared_ptr<const WrittenDocument> written = write_once(options_, text, prune);
  if (!written) return std::nullopt;
  try {
    return written->fill(dict);
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

// The text a slice's document is read from: with the line end the slicer writes after it when it holds
// none of its own, as it stands in the input. A block scalar that ends the slice keeps its line break, and
// a document region reads on its road as it read when it was tried.
std::string_view text_with_line_end(std::string_view text, std::string_view line_end, std::string& joined) {
  if ((line_end != "\n" && line_end != "\r\n") || text.empty() || text.back() == '\n' || text.back() == '\r') {
    return text;
  }
  joined.reserve(text.size() + line_end.size());
  joined.assign(text).append(line_end);
  return joined;
}

}  // namespace

pd::Detection YamlPlugin::detect(const pd::Slice& slice) const {
  if (!counted_lines_suffice(slice.view())) return {false, kConfidence};
  std::string joined;
  const std::shared_ptr<const WrittenDocument> written =
      write_once(options_, text_with_line_end(slice.view(), slice.end_after, joined), true);
  return {written && written->written, kConfidence};
}

std::optional<pd::Detection> YamlPlugin::detect_if_above(const pd::Slice& slice, float threshold) const {
  // The confidence is the same whether or not the slice is claimed.
  if (!(kConfidence > threshold) || !counted_lines_suffice(slice.view())) return std::nullopt;
  std::string joined;
  const std::string_view text = text_with_line_end(slice.view(), slice.end_after, joined);
  // A text the parser is not worth running on is no document: no claim, and nothing for the call's memo.
  if (!worth_reading(text)) return std::nullopt;
  const std::shared_ptr<const WrittenDocument> written = write_once(options_, text, true, true);
  if (!written || !written->written) return std::nullopt;
  return pd::Detection{true, kConfidence};
}

std::string YamlPlugin::compress_text(std::string_view text, const core::dictionary_engine::DictionaryEngine& dict,
                                      std::string_view line_end) const {
  std::string joined;
  std::optional<std::string> written = write_document(text_with_line_end(text, line_end, joined), dict, true);
  if (!written) return std::string(text);
  std::string candidate(kHeader);
  candidate.push_back('\n');
  candidate.append(*written);
  candidate.append(sc::text_ending(text));
  return utils::roi::prefer_non_expanding(text, std::move(candidate));
}

pd::CompressOutcome YamlPlugin::compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                                         core::dedup_engine::DedupEngine&, utils::Arena&) const {
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(compress_text(slice.view(), dict, slice.end_after)));
  return pd::CompressResult::of(std::move(tokens), kName);
}

std::string YamlPlugin::decompress(std::string_view text, const core::dictionary_engine::Dictionary&) const {
  auto stripped = sc::strip_header_lines(text, kHeader);
  return stripped ? std::move(*stripped) : std::string(text);
}

std::string YamlPlugin::normalize(std::string_view text) const {
  const core::dictionary_engine::DictionaryEngine bare;
  std::optional<std::string> written = write_document(text, bare, false);
  return written ? std::move(*written) : std::string(text);
}

}  // namespace ql::plugins::yaml_plugin
