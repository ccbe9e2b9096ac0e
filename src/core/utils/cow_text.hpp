// A text that borrows or owns its bytes.
#pragma once
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace ql::core::utils {

// A text that either borrows bytes (from the input or a road's arena) or owns them. It holds one or the
// other, never both: a document keeps one of these per token, so its size is what a token list weighs
// (the string and the view share their place; the flag leaves room after it for an owner's small fields).
class CowText {
 public:
  CowText() noexcept : owned_() {}
  static CowText borrowed(std::string_view v) {
    CowText t;
    t.become_view(v);
    return t;
  }
  static CowText owned(std::string s) { return CowText(std::move(s)); }
  CowText(std::string s) noexcept : owned_(std::move(s)) {}  // NOLINT: implicit, an owned text
  CowText(const char* s) : owned_(s) {}                       // NOLINT

  CowText(const CowText& other) : is_borrowed_(other.is_borrowed_) {
    if (is_borrowed_) {
      new (&view_) std::string_view(other.view_);
    } else {
      new (&owned_) std::string(other.owned_);
    }
  }
  // A moved-from text keeps its view when it borrowed, and is left empty when it owned.
  CowText(CowText&& other) noexcept : is_borrowed_(other.is_borrowed_) {
    if (is_borrowed_) {
      new (&view_) std::string_view(other.view_);
    } else {
      new (&owned_) std::string(std::move(other.owned_));
    }
  }
  CowText& operator=(const CowText& other) {
    if (this != &other) *this = CowText(other);
    return *this;
  }
  CowText& operator=(CowText&& other) noexcept {
    if (this == &other) return *this;
    if (!is_borrowed_ && !other.is_borrowed_) {
      owned_ = std::move(other.owned_);
    } else if (other.is_borrowed_) {
      become_view(other.view_);
    } else {
      new (&owned_) std::string(std::move(other.owned_));
      is_borrowed_ = false;
    }
    return *this;
  }
  ~CowText() {
    if (!is_borrowed_) owned_.~basic_string();
  }

  std::string_view view() const { return is_borrowed_ ? view_ : std::string_view(owned_); }
  operator std::string_view() const { return view(); }  // NOLINT
  bool is_borrowed() const { return is_borrowed_; }
  size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }
  // The bytes an owned text has room for without growing; 0 for a borrowed one.
  size_t capacity() const { return is_borrowed_ ? 0 : owned_.capacity(); }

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
  // Lets go of an owned string and borrows `v` instead.
  void become_view(std::string_view v) noexcept {
    if (!is_borrowed_) owned_.~basic_string();
    new (&view_) std::string_view(v);
    is_borrowed_ = true;
  }

  union {
    std::string owned_;
    std::string_view view_;
  };
  bool is_borrowed_ = false;
};

}  // namespace ql::core::utils
