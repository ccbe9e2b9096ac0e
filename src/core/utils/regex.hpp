// The one regular-expression wrapper: RE2 underneath, patterns written with Unicode-aware classes.
//
// Pattern texts are rewritten before compiling: \d \w \s and their negations become Unicode classes,
// "(?<name>" becomes "(?P<name>"; \b stays ASCII. Fixed patterns are compiled once into function-local
// statics through Regex::fixed (a failure is a programming error and aborts); patterns that come from
// configuration go through Regex::compile, which reports the failure to the caller.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace ql::core::utils {

struct Match {
  size_t start = 0;
  size_t end = 0;
  std::string_view text;
};

// Capture groups of one match; group 0 is the whole match. An unmatched group is std::nullopt. Up to
// kInlineGroups groups are held in the object itself: most patterns have a few, and a match found in every
// line of a text then allocates nothing.
class Captures {
 public:
  std::optional<std::string_view> get(size_t i) const {
    if (i >= size_ || groups()[i].data() == nullptr) return std::nullopt;
    return groups()[i];
  }
  std::optional<std::string_view> name(std::string_view group) const;
  std::string_view operator[](size_t i) const { return get(i).value_or(std::string_view{}); }
  size_t size() const { return size_; }
  size_t start(size_t i = 0) const { return static_cast<size_t>(groups()[i].data() - base_); }
  size_t end(size_t i = 0) const { return start(i) + groups()[i].size(); }
  // Groups found without the engine (a caller that knows how a match of its pattern splits): each a
  // stretch of `text`, or a view without data for a group that took no part.
  static Captures of(std::string_view text, std::initializer_list<std::string_view> groups) {
    Captures c;
    c.base_ = text.data();
    c.assign(groups);
    return c;
  }
  static Captures of(std::string_view text, const std::vector<std::string_view>& groups) {
    Captures c;
    c.base_ = text.data();
    c.assign(groups);
    return c;
  }

 private:
  friend class Regex;
  static constexpr size_t kInlineGroups = 8;
  const std::string_view* groups() const { return size_ <= kInlineGroups ? inline_.data() : heap_.data(); }
  // The groups made from `pieces` (each with data() and size()), in order.
  template <typename Pieces>
  void assign(const Pieces& pieces) {
    size_ = std::size(pieces);
    std::string_view* out = inline_.data();
    if (size_ > kInlineGroups) {
      heap_.resize(size_);
      out = heap_.data();
    }
    for (const auto& p : pieces) *out++ = std::string_view(p.data(), p.size());
  }

  const char* base_ = nullptr;
  size_t size_ = 0;
  std::array<std::string_view, kInlineGroups> inline_{};
  std::vector<std::string_view> heap_;
  const std::vector<std::pair<std::string, int>>* names_ = nullptr;
};

class Regex {
 public:
  // Compiles a pattern supplied at run time; returns nullopt-like empty pointer with `error` set on failure.
  static std::unique_ptr<Regex> compile(std::string_view pattern, std::string* error = nullptr);
  // The same within a memory budget in bytes (the compiled program and its matching cache): a pattern
  // whose program does not fit fails like one that does not parse, with `too_large` set. For patterns
  // that outside input supplies, so that one of them cannot take long to compile or grow a large program.
  static std::unique_ptr<Regex> compile_bounded(std::string_view pattern, int64_t max_mem,
                                                std::string* error = nullptr, bool* too_large = nullptr);
  // Compiles a pattern written in the code; aborts with the pattern and the error when it does not compile.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  Regex(Regex&&) noexcept;

  bool is_match(std::string_view text) const;
  std::optional<Match> find(std::string_view text, size_t from = 0) const;
  std::vector<Match> find_all(std::string_view text) const;
  // The matches of find_all one at a time, without collecting them; stops when `fn` returns false.
  void for_each_match(std::string_view text, const std::function<bool(const Match&)>& fn) const;
  std::optional<Captures> captures(std::string_view text, size_t from = 0) const;
  // The first match that lies within [from, to), the rest of `text` read only as the surroundings that
  // "^", "$" and "\\b" look at: the match captures(text, from) gives whenever that one ends by `to`.
  std::optional<Captures> captures_within(std::string_view text, size_t from, size_t to) const;
  // The whole match captures_within gives, without its groups (no submatch pass: cheaper).
  std::optional<Match> find_within(std::string_view text, size_t from, size_t to) const;
  // Whether a match starts at `at`: the match find(text, at) gives when it starts there. Reads from `at`
  // only as far as a match could still start there, the bytes before it as the surroundings.
  bool matches_at(std::string_view text, size_t at) const;
  // The bytes a match may open with (every byte when a match may be empty or no bound is known): from
  // the engine's smallest and largest strings a match may be, read at the start of a text.
  std::array<bool, 256> opening_bytes() const;
  std::vector<Captures> captures_all(std::string_view text) const;
  // The matches of captures_all one at a time (the groups object is reused); stops when `fn` returns false.
  void for_each_captures(std::string_view text, const std::function<bool(const Captures&)>& fn) const;
  // Replacement text with "$1", "${1}", "${name}" and "$$" as in the usual replacement syntax.
  std::string replace_all(std::string_view text, std::string_view replacement) const;
  std::string replace(std::string_view text, std::string_view replacement) const;  // first match only
  std::string replace_all_with(std::string_view text, const std::function<std::string(const Captures&)>& fn) const;
  size_t group_count() const;
  // Instructions of the compiled program: what one byte of matching may cost at worst.
  size_t program_size() const;
  int group_index(std::string_view name) const;  // -1 when absent
  const std::string& pattern() const { return source_; }

  // Rewrites \d \w \s (and negations) to Unicode classes and "(?<" named groups to "(?P<".
  static std::string translate(std::string_view pattern);

 private:
  Regex() = default;
  std::string expand(const Captures& caps, std::string_view replacement) const;
  void expand_into(const Captures& caps, std::string_view replacement, std::string& out) const;
  std::string source_;
  std::unique_ptr<re2::RE2> re_;
  std::vector<std::pair<std::string, int>> names_;
};

// Escapes every regex metacharacter so that the text matches itself.
std::string regex_escape(std::string_view text);

}  // namespace ql::core::utils
