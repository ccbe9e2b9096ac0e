// The database-log plugin: PostgreSQL, MySQL, MongoDB and Redis server lines become short "|"-separated
// records with a tag first ("PG", "!MY", "MONGO", "REDIS", ...; a leading "!" marks an error level).
//
// A record keeps when its event happened, its level and its source: the time follows the tag, then the
// PostgreSQL pid and the session its line prefix names ("pid=4242 app@ledger"), the MySQL thread, the Redis
// "pid:role" as Redis writes it, or the MongoDB context. The time is written as the line wrote it; in the
// PostgreSQL, MySQL and Redis records it shrinks to its clock ("08:45:02.253") while the rest of the stamp
// (day, zone) is that of the last record written with a whole stamp before it in the same text:
//
//   2026-12-15 08:45:02.253 UTC [8824] LOG:  connection received
//     PG|2026-12-15 08:45:02.253 UTC|pid=8824|LOG|connection received
//   2026-12-15 08:45:02.347 UTC [8824] LOG:  statement: BEGIN;
//     PG|08:45:02.347|pid=8824|LOG|statement: BEGIN;
//   8842:M 15 Dec 2026 08:45:04.808 * Ready to accept connections
//     REDIS|15 Dec 2026 08:45:04.808|8842:M|INF|Ready to accept connections
//
// A record is written only where a model reads fewer tokens of it than of its line (utils::estimate_tokens,
// the count every reading guard uses); any other line stays as written. A line kept as written frames the
// clocks after it just as a record written whole does, so a text whose first records would read longer
// than their lines loses none of what its later records save. PostgreSQL session line numbers go, as do
// most MongoDB attributes and a timed statement's text past 120 bytes.
// Decompression gives every clock its whole stamp back, turns PostgreSQL and MySQL records into readable
// bracketed lines ("[PG] 2026-12-15 08:45:02.253 UTC pid=12345 LOG: ...") and leaves MongoDB and Redis
// records as records. Records written before times were kept (no time field: "PG|pid=1|LOG|x",
// "REDIS|role=M|INF|x") read back as they always did. Lines that are not database lines, and every line end,
// stay as written.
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

// A stamp of the written records (at most this many bytes around its clock) that later records of the same
// text may refer to by their clock alone. A longer one is always written whole.
inline constexpr size_t kMaxStampFrame = 48;

// A database line's record before it is written: its tag, its time as the line wrote it (empty when the
// line names none), and its other fields joined by "|".
struct DbRecord {
  std::string_view tag;
  std::string stamp;
  std::string fields;
  // Whether the stamp may be written as its clock (PostgreSQL, MySQL and Redis records).
  bool clock_form = false;
  // How many bytes at the end of the fields end the line too (the message as written).
  size_t shared_tail = 0;
  // Where split_stamp cuts the stamp, when the reading of the line already knows: the clock's first byte
  // and its size (a size of 0 when not known).
  size_t clock_at = 0;
  size_t clock_size = 0;
};

// The text of a record: the tag, the time as `time` (left out when empty), the fields.
std::string record_text(const DbRecord& rec, std::string_view time);
// record_text appended to `out`.
void append_record_text(const DbRecord& rec, std::string_view time, std::string& out);

// A stamp cut around its clock: the text before the first "HH:MM:SS[.fraction]" (ASCII digits), the clock,
// and the text after it.
struct StampParts {
  std::string_view before;
  std::string_view clock;
  std::string_view after;
};
// The parts of `stamp`; nothing when it holds no clock or the text around the clock passes kMaxStampFrame.
std::optional<StampParts> split_stamp(std::string_view stamp);
// split_stamp of a record's stamp, cut where its reading put the clock when it knows.
std::optional<StampParts> record_stamp_parts(const DbRecord& rec);
// Whether `field` is a clock alone, "HH:MM:SS[.fraction]".
bool is_bare_clock(std::string_view field);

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
// The parts of the record of one database log line (no line end), or nothing.
std::optional<DbRecord> db_record(std::string_view line);
// The same written into `rec`, whose strings keep their room from one line to the next; whether the line
// gives a record (`rec` is left in no particular state when it does not).
bool db_record_into(std::string_view line, DbRecord& rec);
// The record of one database log line, its stamp written whole, or nothing.
std::optional<std::string> compact_db_line(std::string_view line);
// Whether compact_db_line gives `line` a record, without writing the record.
bool is_db_line(std::string_view line);
// The stamp of a PostgreSQL, MySQL or Redis line whose record may write it as its clock, as the line wrote
// it; nothing for any other line.
std::optional<std::string> clock_stamp_of(std::string_view line);

class DbLogPlugin final : public pd::Plugin {
 public:
  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  pd::Detection detect(const pd::Slice& slice) const override;
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  // PostgreSQL and MySQL records at line starts become "[TAG] time first second: rest", Redis records get
  // their whole stamps back; the dictionary is not read.
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  // The same, nothing when no record was rewritten: the three searches of decompress stand in for the
  // search of every tag a plugin's default makes first (each tag holds "PG|", "MY|" or "REDIS|").
  std::optional<std::string> decompress_if_changed(std::string_view text,
                                                   const core::dictionary_engine::Dictionary& dictionary) const override;
  std::vector<std::string_view> record_tags() const override;
  pd::DecoderReach decoder_reach() const override { return pd::DecoderReach::TaggedLines; }
  std::vector<std::string_view> next_plugins() const override { return {kNextPlugin}; }

  static pd::Detection detect_text(std::string_view text);
  static std::string compress_text(std::string_view text);
  static std::string decompress_text(std::string_view text);
  // decompress_text, nothing when it would hand the text back as it is.
  static std::optional<std::string> decompress_text_if_changed(std::string_view text);
};

}  // namespace ql::plugins::db_log_plugin
