// Compact mode, diff hunks: which lines belong to a hunk, by the counts its header announces.
#include "core/utils/unicode.hpp"
#include "plugins/vcs_plugin/compact.hpp"

namespace ql::plugins::vcs_plugin {

namespace u = core::utils;
using std::string_view;

namespace {

// "-3,4" or "+3": the line count of one side (1 when the range gives none).
std::optional<uint64_t> range_count(string_view range) {
  range.remove_prefix(1);
  const size_t comma = range.find(',');
  const auto number = [](string_view digits) -> std::optional<uint64_t> {
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    uint64_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + uint64_t(c - '0');
    }
    return v;
  };
  if (!number(range.substr(0, comma))) return std::nullopt;
  if (comma == string_view::npos) return 1;
  return number(range.substr(comma + 1));
}

}  // namespace

bool HunkTracker::body(string_view raw) {
  if (raw.starts_with("@@")) {
    const auto words = u::split_white_space(raw);
    std::optional<uint64_t> old_count, new_count;
    if (words.size() >= 3 && words[1].starts_with('-') && words[2].starts_with('+')) {
      old_count = range_count(words[1]);
      new_count = range_count(words[2]);
    }
    counted_ = old_count && new_count;
    old_left_ = counted_ ? *old_count : 0;
    new_left_ = counted_ ? *new_count : 0;
    open_ = !counted_ || old_left_ + new_left_ > 0;
    return false;
  }
  if (!open_) return false;
  const char c = raw.empty() ? ' ' : raw.front();  // an empty line is an empty context line
  if (c != ' ' && c != '+' && c != '-' && c != '\\') {
    open_ = false;
    return false;
  }
  if (!counted_) {
    if (raw.empty()) open_ = false;
    return !raw.empty();
  }
  if ((c == ' ' || c == '-') && old_left_ > 0) --old_left_;
  if ((c == ' ' || c == '+') && new_left_ > 0) --new_left_;
  if (old_left_ == 0 && new_left_ == 0) open_ = false;
  return true;
}

}  // namespace ql::plugins::vcs_plugin
