/*
 * Builds the note that tells how many items were left out of a shortened text, and decides whether
 * a line reports a problem. The line check splits the text into runs of ASCII letters and digits
 * and stops at the first telling word, suffix or two-word phrase.
 */
#include "core/utils/summary_note.hpp"

#include <array>

namespace ql::core::utils {

namespace {

// An underscore ends a word, so "read_error" is looked up as "read" and then "error".
bool is_word_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Only `word` is folded; `lower_text` must already be in lower case or it can't match.
bool equals_lower(std::string_view word, std::string_view lower_text) {
  if (word.size() != lower_text.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (lower(word[i]) != lower_text[i]) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 18> kProblemWords = {
    "error", "errors",   "err",     "fail",      "fails",    "failed",   "failure", "failures", "failing", "fatal",
    "exception", "panic", "panicked", "timeout", "crash", "crashed", "abort", "aborted"};

bool is_problem_word(std::string_view word) {
  // The bounds are the lengths of "err" and "exception"; a shorter or longer entry in the list
  // needs them widened.
  if (word.size() < 3 || word.size() > 9) return false;
  for (std::string_view w : kProblemWords) {
    if (equals_lower(word, w)) return true;
  }
  return false;
}

}  // namespace

std::string more_not_shown(uint64_t hidden, std::string_view kind) {
  if (hidden == 0) return {};
  std::string out = "\xE2\x80\xA6 ";  // "… "
  out.append(std::to_string(hidden)).append(" more ").append(kind).append(" not shown");
  return out;
}

void append_more_not_shown(std::string& out, uint64_t hidden, std::string_view kind) {
  // Zero adds nothing, not even the line break.
  if (hidden == 0) return;
  out.append(more_not_shown(hidden, kind)).push_back('\n');
}

bool is_problem_line(std::string_view line) {
  std::string_view previous;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    if (!is_word_byte(line[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < n && is_word_byte(line[i])) ++i;
    const std::string_view word = line.substr(start, i - start);
    if (is_problem_word(word)) return true;
    // Case counts here: "TypeError" matches, "terror" does not.
    if (word.size() > 5 && (word.ends_with("Error") || word.ends_with("Exception"))) return true;
    // Two-word phrases: the words must stand next to each other, one blank between them.
    const bool adjacent = !previous.empty() && start == static_cast<size_t>(previous.data() + previous.size() - line.data()) + 1 &&
                          line[start - 1] == ' ';
    if (adjacent && ((equals_lower(previous, "timed") && equals_lower(word, "out")) ||
                     (equals_lower(previous, "not") && equals_lower(word, "found")))) {
      return true;
    }
    previous = word;
  }
  return false;
}

}  // namespace ql::core::utils
