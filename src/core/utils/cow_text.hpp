// A text that borrows or owns its bytes.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ql::core::utils {

// A text that either borrows bytes (from the input or a road's arena) or owns them. A document keeps one
// of these per token, so its size is what a token list weighs: 24 bytes, of which an owner's small fields
// may take what the tag leaves after it. It holds one of four forms:
//   - borrowed: the view's pointer and size;
//   - short: an owned text of up to kShortBytes bytes, held in place (a dictionary reference, a marker, a
//     short line: most tokens of a document of many);
//   - medium: an owned text of up to kMediumBytes bytes in a block of its exact size (a line or a few), its
//     pointer and size held as a view's; a string handed in is copied, which costs little at that size;
//   - long: an owned string on the heap, so that a long string handed in or taken out is moved, never
//     copied (a run of text grown as the road emits it, a whole rewritten slice).
class CowText {
 public:
  // The bytes an owned text holds in place.
  static constexpr size_t kShortBytes = 16;
  // The longest owned text held in a block of its own rather than as a string.
  static constexpr size_t kMediumBytes = 256;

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
      case Form::Medium:
        put_medium(other.body_.view_);
        break;
      case Form::Long:
        set_long(new std::string(*other.body_.long_));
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
      case Form::Medium:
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
      case Form::Medium:
        return body_.view_.size();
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
    if (form() == Form::Long) {
      std::string s = std::move(*body_.long_);
      delete body_.long_;
      set_short(0);
      return s;
    }
    std::string s(view());
    if (form() != Form::Borrowed) *this = CowText();
    return s;
  }

  // Puts `more` after the text, which then owns its bytes: a long text grows in place (a string's growth),
  // a short or medium one takes the joined bytes in one block of their size, and one that outgrows the
  // medium form becomes a long one with the room a string appended to would take.
  void append(std::string_view more) {
    if (form() == Form::Long) {
      body_.long_->append(more);
      return;
    }
    const std::string_view before = view();
    const size_t size = before.size() + more.size();
    // An empty view may have no bytes to point at, which memcpy must not be handed.
    const auto put = [](char* to, std::string_view from) {
      if (!from.empty()) std::memcpy(to, from.data(), from.size());
    };
    if (form() == Form::Short && size <= kShortBytes) {
      put(body_.short_ + before.size(), more);
      set_short(size);
      return;
    }
    CowText joined;
    if (size <= kShortBytes) {
      put(joined.body_.short_, before);
      put(joined.body_.short_ + before.size(), more);
      joined.set_short(size);
    } else if (size <= kMediumBytes) {
      char* block = std::allocator<char>().allocate(size);
      put(block, before);
      put(block + before.size(), more);
      joined.body_.view_ = std::string_view(block, size);
      joined.set_form(Form::Medium);
    } else {
      auto text = std::make_unique<std::string>();
      text->reserve(std::max(size, 2 * std::max(before.size(), std::string().capacity())));
      text->append(before);
      text->append(more);
      joined.set_long(text.release());
    }
    *this = std::move(joined);
  }

  friend bool operator==(const CowText& a, const CowText& b) { return a.view() == b.view(); }

 private:
  enum class Form : uint8_t { Short = 0, Borrowed = 1, Medium = 2, Long = 3 };
  struct Owned {};
  static constexpr uint8_t kSizeMask = 0x1f;
  static constexpr unsigned kFormShift = 6;

  // An owned copy of `v`.
  CowText(std::string_view v, Owned) {
    if (v.size() <= kShortBytes) {
      put_short(v);
    } else if (v.size() <= kMediumBytes) {
      put_medium(v);
    } else {
      set_long(new std::string(v));
    }
  }

  Form form() const noexcept { return static_cast<Form>(tag_ >> kFormShift); }
  void set_form(Form f) noexcept { tag_ = static_cast<uint8_t>(static_cast<uint8_t>(f) << kFormShift); }
  void set_short(size_t size) noexcept { tag_ = static_cast<uint8_t>(size); }
  void put_short(std::string_view v) noexcept {
    if (!v.empty()) std::memcpy(body_.short_, v.data(), v.size());
    set_short(v.size());
  }
  void put_medium(std::string_view v) {
    char* block = std::allocator<char>().allocate(v.size());
    std::memcpy(block, v.data(), v.size());
    body_.view_ = std::string_view(block, v.size());
    set_form(Form::Medium);
  }
  void set_long(std::string* s) noexcept {
    body_.long_ = s;
    set_form(Form::Long);
  }
  void take(std::string&& s) {
    if (s.size() <= kShortBytes) {
      put_short(s);
    } else if (s.size() <= kMediumBytes) {
      put_medium(s);
    } else {
      set_long(new std::string(std::move(s)));
    }
  }
  // Only the two forms past Borrowed own a block: the test of that stays in line, where a list of borrowed
  // texts (a document read in place) is let go of without a call for each.
  void release() noexcept {
    if (tag_ >= (static_cast<uint8_t>(Form::Medium) << kFormShift)) release_block();
  }
  void release_block() noexcept {
    if (form() == Form::Long) {
      delete body_.long_;
    } else {
      std::allocator<char>().deallocate(const_cast<char*>(body_.view_.data()), body_.view_.size());
    }
  }
  // Lets go of an owned text and borrows `v` instead.
  void become_view(std::string_view v) noexcept {
    release();
    body_.view_ = v;
    set_form(Form::Borrowed);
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
