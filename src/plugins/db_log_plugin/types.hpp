// The database-log plugin: PostgreSQL, MySQL, MongoDB and Redis server lines become short "|"-separated
// records with a tag first ("PG", "!MY", "MONGO", "REDIS", ...; a leading "!" marks an error level).
//
// A PostgreSQL record keeps the session its line prefix names ("pid=4242 app@ledger"). The records drop
// the time stamps, PostgreSQL's session line numbers and the Redis pid by design. Decompression turns
// PostgreSQL and MySQL records back into readable bracketed lines ("[PG] pid=12345 LOG: ...") and leaves
// MongoDB and Redis records as they are. Lines that are not database lines, and every line end, stay as written.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugin_dispatcher/plugin.hpp"

namespace ql::plugins::db_log_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "db_log";
inline constexpr uint8_t kPriority = 165;
inline constexpr std::string_view kNextPlugin = "smart_path";
// Detection reads this many first lines; a text is claimed when this share of them are database lines.
inline constexpr size_t kDetectLines = 10;
inline constexpr float kDetectRatio = 0.3f;
// Caps of the SQL label and of a JSON value's text, in bytes ("..." follows a cut text).
inline constexpr size_t kSqlLabelBytes = 120;
inline constexpr size_t kJsonValueBytes = 80;
// A MongoDB line nested deeper than this is not read as a document.
inline constexpr size_t kMaxJsonDepth = 64;

// Whether a level word marks an error (warnings included): "E", "W", "F", "ERR", "ERROR", "FATAL",
// "PANIC", "SEVERE" or "WARNING", ASCII case ignored.
bool is_db_error_level(std::string_view level);
// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view truncate_utf8_safe(std::string_view text, size_t limit);
// The words of `sql` joined by one space, cut to 120 bytes plus "..." when longer.
std::string compact_sql_statement(std::string_view sql);
// The statement of a PostgreSQL duration message (after "statement:" or "execute <unnamed>:", any case),
// compacted.
std::string compact_query_label(std::string_view message);
// The words of a Redis message joined by one space.
std::string compact_redis_message(std::string_view message);
// The "MONGO" record of a line that is one MongoDB JSON log document with a string "msg"; else nothing.
std::optional<std::string> compact_mongo_json_line(std::string_view line);
// The record of one database log line (no line end), or nothing.
std::optional<std::string> compact_db_line(std::string_view line);
// Whether compact_db_line gives `line` a record, without writing the record.
bool is_db_line(std::string_view line);

class DbLogPlugin final : public pd::Plugin {
 public:
  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  pd::Detection detect(const pd::Slice& slice) const override;
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  // PostgreSQL and MySQL records at line starts become "[TAG] first second: rest"; the dictionary is not read.
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  std::vector<std::string_view> record_tags() const override;
  pd::DecoderReach decoder_reach() const override { return pd::DecoderReach::TaggedLines; }
  std::vector<std::string_view> next_plugins() const override { return {kNextPlugin}; }

  static pd::Detection detect_text(std::string_view text);
  static std::string compress_text(std::string_view text);
  static std::string decompress_text(std::string_view text);
};

}  // namespace ql::plugins::db_log_plugin
