// A text that borrows or owns its bytes.
#pragma once
#include <string>
#include <string_view>
#include <utility>

namespace ql::core::utils {

// A text that either borrows bytes (from the input or a road's arena) or owns them.
class CowText {
 public:
  CowText() = default;
  static CowText borrowed(std::string_view v) {
    CowText t;
    t.view_ = v;
    t.is_borrowed_ = true;
    return t;
  }
  static CowText owned(std::string s) {
    CowText t;
    t.owned_ = std::move(s);
    return t;
  }
  CowText(std::string s) : owned_(std::move(s)) {}  // NOLINT: implicit, an owned text
  CowText(const char* s) : owned_(s) {}              // NOLINT

  std::string_view view() const { return is_borrowed_ ? view_ : std::string_view(owned_); }
  operator std::string_view() const { return view(); }  // NOLINT
  bool is_borrowed() const { return is_borrowed_; }
  size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }

  // Same text, owned: a borrowed text is copied, an owned one moved.
  CowText into_owned() && {
    if (is_borrowed_) return owned(std::string(view_));
    return std::move(*this);
  }
  std::string into_string() && {
    if (is_borrowed_) return std::string(view_);
    return std::move(owned_);
  }

  friend bool operator==(const CowText& a, const CowText& b) { return a.view() == b.view(); }

 private:
  std::string owned_;
  std::string_view view_;
  bool is_borrowed_ = false;
};

}  // namespace ql::core::utils
