// The SQL plugin: SQL text itself (scripts, dumps, statements typed at a client prompt). Long value lists
// of INSERT statements are cut down to a note of how many bytes went, and inside statements (from a statement verb that
// opens a line, follows a client prompt or follows another statement, to the next ';' outside a literal,
// or to the end of the verb's line when no ';' follows) string literals become '?' and numbers ?, but a
// column type's length, precision and scale stay (in CREATE and ALTER statements, and in casts). Text
// outside statements, a server log's statements after its line prefix included, is never masked, and a
// truncation note keeps its byte count. The rewrite is lossy by design: decompress gives its text back as
// it stands.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/plugin_dispatcher/plugin.hpp"

namespace ql::plugins::sql_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "sql";
inline constexpr uint8_t kPriority = 110;

struct SqlSettings {
  size_t max_values_bytes = 200;  // longer value lists are cut
  size_t min_length = 20;         // shorter texts are never claimed
  bool normalize_literals = true;
  bool redact_secrets = false;    // the built-in secret rules first
};

class SqlPlugin final : public pd::Plugin {
 public:
  SqlPlugin() = default;
  explicit SqlPlugin(SqlSettings settings) : settings_(settings) {}
  const SqlSettings& settings() const { return settings_; }

  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  pd::Detection detect(const pd::Slice& slice) const override;
  std::vector<pd::DetectLiteral> detect_literals() const override;
  pd::Detection detect_text(std::string_view text) const;
  // One Text token named "sql"; never an error.
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary&) const override {
    return std::string(text);
  }
  bool decompress_is_identity() const override { return true; }
  // The literal-free shape of a statement: whole-word integers become ?, then single-quoted spans within
  // a line '?'.
  std::string normalize(std::string_view text) const override;

  std::string compress_text(std::string_view text) const;
  // Every VALUES (...) list of more than `max_values_bytes` bytes in an INSERT or REPLACE statement
  // becomes a truncation note; only texts that mention INSERT are touched.
  std::string truncate_insert_values(std::string_view text) const;

 private:
  SqlSettings settings_;
};

// Literals masked inside the statements of `text` only (see above).
std::string mask_statement_literals(std::string_view text);
// False only when no statement verb (SELECT, INSERT, ..., in any case) can stand in the text: a quick pass
// before the verb pattern.
bool may_hold_statement_verb(std::string_view text);
// Whether `text` may hold a statement verb as a whole word in any case, as the verb pattern reads one: a
// verb with no ASCII letter, digit or "_" on either side (a byte from 0x80 on is left to the pattern), or
// a character that folds to one of their letters.
bool may_hold_verb_word(std::string_view text);
// Whether a statement verb, all in capitals or all in lower case, comes before white space somewhere in
// the text with only blanks, or blanks around a word ending in ">" or "#" (a client prompt), before it on
// its line: every statement sign opens so.
bool may_open_statement(std::string_view text);
// Whether a line of the text opens with a statement in SQL's own shape (after a client prompt too): the
// signs' pattern, and the same answer read only where may_open_statement lets it.
bool statement_sign_by_pattern(std::string_view text);
bool has_statement_sign(std::string_view text);

}  // namespace ql::plugins::sql_plugin
