// The one guard every rewrite passes: what a model reads must not grow.
#include <algorithm>
#include <optional>
#include <tuple>
#include <unordered_set>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/plugin_dispatcher/types.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/token_estimate.hpp"

namespace ql::core::plugin_dispatcher {

namespace {

using dictionary_manager::KeyKind;

// The kind of a whole key as the manager issues it ("$P3", "$PK12", "$M7", "$C2"), or nothing.
std::optional<KeyKind> key_kind(std::string_view token) {
  std::string_view digits;
  KeyKind kind;
  if (token.starts_with("$PK")) {
    kind = KeyKind::Package, digits = token.substr(3);
  } else if (token.size() > 2 && (token[1] == 'P' || token[1] == 'M' || token[1] == 'C')) {
    kind = token[1] == 'P' ? KeyKind::Path : token[1] == 'M' ? KeyKind::Macro : KeyKind::CompileCommand;
    digits = token.substr(2);
  } else {
    return std::nullopt;
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return kind;
}

// The text of a result that is one text token.
std::optional<std::string_view> sole_text(const CompressResult& result) {
  if (result.tokens.size() != 1 || !result.tokens.front().is_text()) return std::nullopt;
  return result.tokens.front().value();
}

bool is_unchanged(std::string_view slice, const CompressResult& result) { return sole_text(result) == slice; }

}  // namespace

bool reads_no_more(std::string_view slice, const CompressResult& result, const dictionary_engine::DictionaryEngine& dict,
                   KeyLedger& ledger) {
  if (is_unchanged(slice, result)) return true;
  // A result of one text is weighed against the slice only where the two differ: the lines they share
  // count the same in both.
  std::string_view input = slice;
  std::optional<std::string_view> rewritten;
  if (const auto text = sole_text(result)) std::tie(input, rewritten) = utils::differing_middles(slice, *text);
  const auto* manager = dict.manager().get();
  uint64_t reads = 0;
  std::unordered_set<std::string_view, utils::TextHash, std::equal_to<>> added;  // keys this result pays for
  for (const Token& token : result.tokens) {
    const std::string_view text = token.value();
    reads += utils::estimate_tokens(rewritten.value_or(text));
    if (manager == nullptr) continue;
    utils::for_each_dollar_word(text, [&](size_t begin, size_t end) {
      const std::string_view key = text.substr(begin, end - begin);
      const auto kind = key_kind(key);
      if (!kind || ledger.paid.contains(key)) return;
      if (added.contains(key)) return;
      const std::string* value = manager->stored_value(*kind, key);
      if (value == nullptr) return;  // the input's own look-alike, or a key the text defines itself
      added.insert(key);
      reads += utils::estimate_entry_tokens(key, *value);
    });
  }
  if (reads > utils::estimate_tokens_up_to(input, reads)) return false;
  for (std::string_view key : added) ledger.paid.emplace(key);
  return true;
}

}  // namespace ql::core::plugin_dispatcher
