/*
 * Converts marker kinds and 128-bit counts to and from text, answering unknown names and bad
 * digits with an empty optional, and hands large finished documents over for freeing.
 */
#include "core/output/types.hpp"

#include <array>

#include "core/utils/drop_beside.hpp"

namespace ql::core::output {

namespace {
// Indexed by the enum's numeric value in both directions, so the order must match MarkerKind.
constexpr std::array<std::string_view, 5> kMarkerKindNames = {"StackFrame", "LogLine", "HtmlBlock", "CodeBlock",
                                                               "JsonBlock"};
}  // namespace

std::string_view marker_kind_name(MarkerKind kind) {
  auto i = static_cast<size_t>(kind);
  return i < kMarkerKindNames.size() ? kMarkerKindNames[i] : std::string_view("StackFrame");
}

std::optional<MarkerKind> marker_kind_from_name(std::string_view name) {
  for (size_t i = 0; i < kMarkerKindNames.size(); ++i)
    if (kMarkerKindNames[i] == name) return static_cast<MarkerKind>(i);
  return std::nullopt;
}

std::string U128::to_string() const {
  unsigned __int128 v = (static_cast<unsigned __int128>(hi) << 64) | lo;
  if (v == 0) return "0";
  // 2^128-1 has 39 digits; they are filled in from the end, lowest first.
  char buf[40];
  size_t n = sizeof buf;
  while (v != 0) {
    buf[--n] = static_cast<char>('0' + static_cast<unsigned>(v % 10));
    v /= 10;
  }
  return std::string(buf + n, sizeof buf - n);
}

std::optional<U128> U128::from_decimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
  unsigned __int128 v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. The maximum ends in
    // 5: with v at kMax / 10, a final 5 passes and a 6 is refused.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return U128{static_cast<uint64_t>(v >> 64), static_cast<uint64_t>(v)};
}

void let_go_of_written(CompressionOutput&& doc) {
  // Below this many tokens freeing costs less than waking a worker to do it: such a document is left
  // where it is, for its owner to free as it goes.
  constexpr size_t kFreedBeside = 4096;
  // Returning here leaves the caller's document intact, as `doc` is only a reference.
  if (doc.tokens.size() < kFreedBeside) return;
  utils::drop_beside(std::move(doc));
}

}  // namespace ql::core::output
