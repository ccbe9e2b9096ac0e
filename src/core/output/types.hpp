// The document a compression produces: tokens, dictionary and metadata.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/dictionary_engine/dictionary.hpp"
#include "core/utils/cow_text.hpp"

namespace ql::core::output {

using utils::CowText;

enum class MarkerKind : uint8_t { StackFrame = 0, LogLine = 1, HtmlBlock = 2, CodeBlock = 3, JsonBlock = 4 };

std::string_view marker_kind_name(MarkerKind kind);
std::optional<MarkerKind> marker_kind_from_name(std::string_view name);

class Token {
 public:
  enum class Kind : uint8_t { Text, DictRef, Marker };

  static Token text(CowText t) { return Token(Kind::Text, std::move(t)); }
  static Token dict_ref(CowText t) { return Token(Kind::DictRef, std::move(t)); }
  static Token marker(MarkerKind kind, CowText value) {
    Token tok(Kind::Marker, std::move(value));
    tok.marker_kind_ = kind;
    return tok;
  }

  Kind kind() const { return kind_; }
  bool is_text() const { return kind_ == Kind::Text; }
  bool is_dict_ref() const { return kind_ == Kind::DictRef; }
  bool is_marker() const { return kind_ == Kind::Marker; }
  MarkerKind marker_kind() const { return marker_kind_; }
  // The payload: the text of a Text or DictRef, the value of a Marker.
  std::string_view value() const { return text_.view(); }
  const CowText& cow() const { return text_; }
  CowText& cow() { return text_; }

  // Bytes the token occupies in the output: a Marker counts its value plus 4.
  uint64_t stored_size() const { return kind_ == Kind::Marker ? text_.size() + 4 : text_.size(); }
  // Estimated model tokens: a Text's bytes / 4, 1 per DictRef, 2 per Marker.
  uint64_t estimated_tokens() const {
    switch (kind_) {
      case Kind::Text:
        return text_.size() / 4;
      case Kind::DictRef:
        return 1;
      case Kind::Marker:
        return 2;
    }
    return 0;
  }

  Token into_owned() && {
    Token t(kind_, std::move(text_).into_owned());
    t.marker_kind_ = marker_kind_;
    return t;
  }

  friend bool operator==(const Token& a, const Token& b) {
    return a.kind_ == b.kind_ && a.value() == b.value() && (a.kind_ != Kind::Marker || a.marker_kind_ == b.marker_kind_);
  }

 private:
  Token(Kind k, CowText&& t) : text_(std::move(t)), kind_(k) {}
  // The kinds sit in what the text leaves unused at its end: a document holds one token per text, dictionary
  // reference and marker, so a list of them weighs as many of these as it holds.
  [[no_unique_address]] CowText text_;
  Kind kind_;
  MarkerKind marker_kind_ = MarkerKind::StackFrame;
};
static_assert(sizeof(Token) <= sizeof(CowText), "a token's kinds share its text's room");

// A 128-bit unsigned count, kept as two halves.
struct U128 {
  uint64_t hi = 0;
  uint64_t lo = 0;
  static U128 from(uint64_t v) { return U128{0, v}; }
  // Plain decimal digits (no sign, at least one digit); nothing when not digits or above 2^128-1.
  static std::optional<U128> from_decimal(std::string_view digits);
  friend bool operator==(const U128&, const U128&) = default;
  std::string to_string() const;
};

struct OrderInfo {
  uint64_t context_groups = 0;
  friend bool operator==(const OrderInfo&, const OrderInfo&) = default;
};

struct CompressionMetadata {
  uint64_t original_size = 0;
  uint64_t compressed_size = 0;
  uint64_t original_tokens = 0;
  uint64_t compressed_tokens = 0;
  uint64_t token_savings = 0;
  float compression_ratio = 1.0f;
  float token_ratio = 1.0f;
  uint64_t slice_count = 0;
  U128 processing_time_ms;
  std::optional<OrderInfo> order_info;
  std::optional<std::string> base_timestamp;
  std::optional<std::string> source_encoding;
  friend bool operator==(const CompressionMetadata&, const CompressionMetadata&) = default;
};

struct CompressionOutput {
  std::vector<Token> tokens;
  dictionary_engine::Dictionary dictionary;
  CompressionMetadata metadata;
  friend bool operator==(const CompressionOutput&, const CompressionOutput&) = default;
};

// Lets go of a document once it is written out: one of many tokens (an allocation each) is taken over
// and freed on the pool, where freeing it does not hold up the caller; a short one is left to its owner.
void let_go_of_written(CompressionOutput&& doc);

}  // namespace ql::core::output
