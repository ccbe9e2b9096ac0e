// A text that borrows or owns its bytes.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace ql::core::utils {

// A text that either borrows bytes (from the input or a road's arena) or owns them. A document keeps one
// of these per token, so its size is what a token list weighs: 24 bytes, of which an owner's small fields
// may take what the tag leaves after it. It holds one of three forms:
//   - borrowed: the view's pointer and size;
//   - short: an owned text of up to kShortBytes bytes, held in place (a dictionary reference, a marker, a
//     short line: most tokens of a document of many);
//   - long: an owned string on the heap, so that a string handed in or taken out is moved, never copied.
class CowText {
 public:
  // The bytes an owned text holds in place.
  static constexpr size_t kShortBytes = 16;

  CowText() noexcept { set_short(0); }
  static CowText borrowed(std::string_view v) noexcept {
    CowText t;
    t.become_view(v);
    return t;
  }
  static CowText owned(std::string s) { return CowText(std::move(s)); }
  CowText(std::string s) { take(std::move(s)); }  // NOLINT: implicit, an owned text
  CowText(const char* s) : CowText(std::string_view(s), Owned{}) {}  // NOLINT

  CowText(const CowText& other) : tag_(0) {
    switch (other.form()) {
      case Form::Borrowed:
        become_view(other.body_.view_);
        break;
      case Form::Short:
        body_ = other.body_;
        tag_ = other.tag_;
        break;
      case Form::Long:
        copy_bytes(*other.body_.long_);
        break;
    }
  }
  // A moved-from text keeps its view when it borrowed, and is left empty when it owned.
  CowText(CowText&& other) noexcept : body_(other.body_), tag_(other.tag_) {
    if (other.form() != Form::Borrowed) other.set_short(0);
  }
  CowText& operator=(const CowText& other) {
    if (this != &other) *this = CowText(other);
    return *this;
  }
  CowText& operator=(CowText&& other) noexcept {
    if (this == &other) return *this;
    release();
    body_ = other.body_;
    tag_ = other.tag_;
    if (other.form() != Form::Borrowed) other.set_short(0);
    return *this;
  }
  ~CowText() { release(); }

  std::string_view view() const noexcept {
    switch (form()) {
      case Form::Borrowed:
        return body_.view_;
      case Form::Short:
        return std::string_view(body_.short_, tag_ & kSizeMask);
      case Form::Long:
        break;
    }
    return *body_.long_;
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  bool is_borrowed() const { return form() == Form::Borrowed; }
  size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }
  // The bytes an owned text has room for without growing (a short one as much as a string holds in
  // place); 0 for a borrowed one.
  size_t capacity() const {
    switch (form()) {
      case Form::Borrowed:
        return 0;
      case Form::Short:
        return std::max<size_t>(tag_ & kSizeMask, std::string().capacity());
      case Form::Long:
        break;
    }
    return body_.long_->capacity();
  }

  // Same text, owned: a borrowed text is copied, an owned one moved.
  CowText into_owned() && {
    if (is_borrowed()) return CowText(body_.view_, Owned{});
    return std::move(*this);
  }
  std::string into_string() && {
    switch (form()) {
      case Form::Borrowed:
        return std::string(body_.view_);
      case Form::Short: {
        std::string s(body_.short_, tag_ & kSizeMask);
        set_short(0);
        return s;
      }
      case Form::Long:
        break;
    }
    std::string s = std::move(*body_.long_);
    delete body_.long_;
    set_short(0);
    return s;
  }

  friend bool operator==(const CowText& a, const CowText& b) { return a.view() == b.view(); }

 private:
  enum class Form : uint8_t { Short = 0, Borrowed = 1, Long = 2 };
  struct Owned {};
  static constexpr uint8_t kSizeMask = 0x1f;
  static constexpr unsigned kFormShift = 6;

  // An owned copy of `v`.
  CowText(std::string_view v, Owned) {
    if (v.size() <= kShortBytes) {
      put_short(v);
    } else {
      copy_bytes(v);
    }
  }

  Form form() const noexcept { return static_cast<Form>(tag_ >> kFormShift); }
  void set_short(size_t size) noexcept { tag_ = static_cast<uint8_t>(size); }
  void put_short(std::string_view v) noexcept {
    std::memcpy(body_.short_, v.data(), v.size());
    set_short(v.size());
  }
  void copy_bytes(std::string_view v) { set_long(new std::string(v)); }
  void set_long(std::string* s) noexcept {
    body_.long_ = s;
    tag_ = static_cast<uint8_t>(static_cast<uint8_t>(Form::Long) << kFormShift);
  }
  void take(std::string&& s) {
    if (s.size() <= kShortBytes) {
      put_short(s);
    } else {
      set_long(new std::string(std::move(s)));
    }
  }
  void release() noexcept {
    if (form() == Form::Long) delete body_.long_;
  }
  // Lets go of an owned string and borrows `v` instead.
  void become_view(std::string_view v) noexcept {
    release();
    body_.view_ = v;
    tag_ = static_cast<uint8_t>(static_cast<uint8_t>(Form::Borrowed) << kFormShift);
  }

  // Trivially copied whatever its form: a move copies the words and empties the text moved from.
  union Body {
    std::string_view view_{};
    char short_[kShortBytes];
    std::string* long_;
  };
  Body body_;
  uint8_t tag_ = 0;  // the form in the top two bits, a short text's size in the low five
};
static_assert(sizeof(CowText) == 24, "a text weighs three words");

}  // namespace ql::core::utils
