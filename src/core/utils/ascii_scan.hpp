// A line read by hand along a fixed pattern, in place of the regex engine on the lines that pattern reads
// most often.
//
// The regex wrapper's \d \w \s are Unicode classes, while a scan tests bytes against their ASCII members
// (is_ascii_digit, is_ascii_space, ...). The two agree on every ASCII byte, so a scan that never decides at
// a byte of 0x80 or above reads a line as its pattern does, provided the pattern reads its line one way
// only (each step's bytes apart from the next step's, as in "\d+:" or "[A-Z]+\s+"). A test that meets
// such a byte (a digit, letter or blank of another script may start there) fails and marks the scan
// unsure: its caller then asks the pattern.
#pragma once
#include <cstddef>
#include <string_view>

#include "core/utils/digit_shape.hpp"
#include "core/utils/text_utils.hpp"

namespace ql::core::utils {

class AsciiScan {
 public:
  explicit AsciiScan(std::string_view text) : text_(text) {}

  size_t pos() const { return pos_; }
  // Whether a test met a byte of 0x80 or above: the scan's answer may not be the pattern's.
  bool unsure() const { return unsure_; }
  std::string_view text() const { return text_; }
  // The bytes read since `start`, and those not read yet.
  std::string_view since(size_t start) const { return text_.substr(start, pos_ - start); }
  std::string_view rest() const { return text_.substr(pos_); }

  // Moves over the bytes of the class that come next, at most `most` of them; whether there were at least
  // `least`.
  template <class InClass>
  bool run(InClass in_class, size_t least = 1, size_t most = std::string_view::npos) {
    // Read with a local place and end, so that the loop keeps both in registers.
    const size_t start = pos_;
    const size_t end = text_.size() - start > most ? start + most : text_.size();
    size_t at = start;
    for (; at < end; ++at) {
      const char b = text_[at];
      if (static_cast<unsigned char>(b) >= 0x80) {
        unsure_ = true;
        break;
      }
      if (!in_class(b)) break;
    }
    pos_ = at;
    return at - start >= least;
  }
  // The same run kept in `field` when there were enough of its bytes.
  template <class InClass>
  bool keep(std::string_view& field, InClass in_class, size_t least = 1, size_t most = std::string_view::npos) {
    const size_t start = pos_;
    if (!run(in_class, least, most)) return false;
    field = since(start);
    return true;
  }
  // Moves over `c` when it comes next.
  bool expect(char c) {
    if (!takes([c](char b) { return b == c; })) return false;
    ++pos_;
    return true;
  }
  // Moves over `word` when it comes next.
  bool literal(std::string_view word) {
    for (char c : word) {
      if (!expect(c)) return false;
    }
    return true;
  }
  // Moves over `shape` when it comes next: each 'd' stands for an ASCII digit, any other byte for itself.
  // Fewer bytes than the shape's cannot match it in any script: a character takes one byte at least.
  // Always inlined, so that the shape's masks are constants in the caller's code.
  [[gnu::always_inline]] bool shape(const DigitShape& shape) {
    if (text_.size() - pos_ < shape.size()) return false;
    const size_t misfit = shape.first_misfit(text_.substr(pos_));
    if (misfit == shape.size()) {
      pos_ += shape.size();
      return true;
    }
    if (static_cast<unsigned char>(text_[pos_ + misfit]) >= 0x80) unsure_ = true;
    return false;
  }
  // Moves over one blank or more (the patterns' "\s+"). Always inlined: the scans call it at most every
  // other step, mostly for its two reads.
  [[gnu::always_inline]] bool blanks() {
    // Most runs are one space before an ASCII byte that is none: told by two reads.
    if (pos_ + 1 < text_.size() && text_[pos_] == ' ' && static_cast<unsigned char>(text_[pos_ + 1]) < 0x80 &&
        !is_ascii_space(text_[pos_ + 1])) {
      ++pos_;
      return true;
    }
    return run([](char b) { return is_ascii_space(b); });
  }

 private:
  template <class InClass>
  bool takes(InClass in_class) {
    if (pos_ >= text_.size()) return false;
    const char b = text_[pos_];
    if (static_cast<unsigned char>(b) >= 0x80) {
      unsure_ = true;
      return false;
    }
    return in_class(b);
  }

  std::string_view text_;
  size_t pos_ = 0;
  bool unsure_ = false;
};

}  // namespace ql::core::utils
