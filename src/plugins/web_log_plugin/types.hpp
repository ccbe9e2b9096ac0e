// The web access-log plugin: web-server, proxy, load-balancer and CDN access logs and nginx error logs.
//
// A slice becomes either a summary block (counts, top lists, address and agent aliases, warnings) or one
// record per line:
//
//   access line  "$W|A|<ip>|<time>|<method>|<path>|<status>|<bytes>|<referrer>|<agent>"
//   error line   "$W|E|<time>|<level>|<message>"
//
// The address and agent of an access record go to the dictionary as macros, the path as a layered path.
// Restoring an access record writes "- -" for ident and user, "HTTP/1.1" as protocol and nothing after
// the quoted agent; an error record writes "0#0: *0" for the process, thread and connection ids. A record
// is written only for a line it gives back exactly. An nginx error line with other ids keeps them and is
// written with macro keys instead: its message when the slice repeats it, else the request context nginx
// appends (", client: ..., server: ..., request:" and ", host: \"...\""). Any other line is copied as
// written. Every line keeps its own line end.
//
// `decompress` rebuilds "$W|A|" and "$W|E|" records and, inside each summary block ("$W|SUMMARY|" and the
// summary records right after it), drops the "$W|DICT_IP|" / "$W|DICT_UA|" lines and replaces the aliases
// they define in that block's lines only.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/plugin_dispatcher/plugin.hpp"
#include "core/utils/text_utils.hpp"

namespace ql::plugins::web_log_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "web_log";
inline constexpr uint8_t kPriority = 170;
// Detection reads this many leading lines.
inline constexpr size_t kDetectLines = 12;
// JSON lines nested deeper than this are not read as JSON.
inline constexpr size_t kMaxJsonDepth = 32;

// One parsed request. Missing texts are "-".
struct WebAccessRecord {
  std::optional<uint64_t> duration_ms;
  std::string source;
  std::string time;
  std::string ip;
  std::string method;
  std::string path;
  std::string status;
  std::string bytes;
  std::string referer;
  std::string ua;
  std::string reason;
  // The line the record was read from: a view into the text being read, which outlives its records.
  std::string_view raw;
};

// Header names of the last CSV header row, trimmed and ASCII-lower-cased.
struct CsvState {
  std::vector<std::string> headers;
};
// Field names of the last accepted W3C "#Fields:" line, ASCII-lower-cased.
using W3cState = std::vector<std::string>;

// ---- classification ----
std::string_view status_bucket(std::string_view status);  // "2xx" .. "5xx" or "other"
std::string_view status_reason(std::string_view status);  // reason phrase or ""
bool is_internal_ip(std::string_view ip);
std::string_view ip_class(std::string_view ip);
std::string_view ua_class(std::string_view ua);
bool is_sensitive_probe(std::string_view route);
std::string_view path_from_url(std::string_view target);  // a view into `target`
std::string normalize_route(std::string_view path);

// ---- normalisers ----
std::string compact_time(std::string_view text);
std::string compact_spaces(std::string_view text);
// Seconds to whole milliseconds (halves away from zero, saturating); nothing for "-", empty, non-finite
// or unreadable texts. A trailing "s" is dropped first.
std::optional<uint64_t> parse_duration_ms(std::string_view text);
// "+"? digits, within 64 bits.
std::optional<uint64_t> parse_unsigned(std::string_view text);

// ---- record shapes ----
std::optional<W3cState> w3c_header(std::string_view line);
std::optional<CsvState> csv_header(std::string_view line);
// The same for a trimmed line whose first cell ends at `first_end` (first_csv_cell_end(t)).
std::optional<CsvState> csv_header_cut(std::string_view t, size_t first_end);
bool is_cloudwatch_table_noise(std::string_view line);
std::vector<std::string> split_csv_line(std::string_view line);
// How many cells split_csv_line gives (counted up to one past `most`), and where its first cell ends (the first comma outside double
// quotes, or the line's end), without building the cells.
size_t count_csv_cells(std::string_view line, size_t most = SIZE_MAX);
size_t first_csv_cell_end(std::string_view line);
std::vector<std::string_view> split_w3c_line(std::string_view line);
std::optional<std::string> csv_value(const std::vector<std::string>& headers, const std::vector<std::string>& cells,
                                     std::initializer_list<std::string_view> names);
std::optional<std::string> w3c_value(const W3cState& fields, const std::vector<std::string_view>& cells,
                                     std::initializer_list<std::string_view> names);
std::string compact_w3c_text(std::string_view text);
std::string compact_stream(std::string_view stream);

// One bare access-log line (or the line a wrapping shape carries). `time`, when given, replaces the
// line's own time; `raw` is stored as the record's raw line.
std::optional<WebAccessRecord> parse_access_message(std::string_view message, std::string_view source,
                                                    std::optional<std::string_view> time, std::string_view raw);
// One input line in any readable shape, under the current header states.
std::optional<WebAccessRecord> parse_access_record(std::string_view line, const CsvState* csv, const W3cState* w3c);
// The same for a line whose trimmed bytes `t` (utils::trim(line)) the caller already holds.
std::optional<WebAccessRecord> parse_trimmed_access_record(std::string_view t, std::string_view line, const CsvState* csv,
                                                           const W3cState* w3c);
// The same for a line whose trimmed bytes `t` are known to be neither empty, a comment ('#') nor table noise.
std::optional<WebAccessRecord> parse_record_line(std::string_view t, std::string_view line, const CsvState* csv,
                                                 const W3cState* w3c);
// The same with `first_end` = first_csv_cell_end(t), which a caller that asked csv_header_cut holds.
std::optional<WebAccessRecord> parse_record_line_cut(std::string_view t, std::string_view line, const CsvState* csv,
                                                     const W3cState* w3c, size_t first_end);
// The same, the record (when the line reads as one) put at the end of `records`: whether it was.
bool parse_record_line_cut_into(std::vector<WebAccessRecord>& records, std::string_view t, std::string_view line,
                                const CsvState* csv, const W3cState* w3c, size_t first_end);

// ---- per-line records ----
// The fields of one combined-format access line, or nothing when the line is not one.
struct CombinedFields {
  std::string_view ip, ident, user, time, method, path, proto, status, bytes, referer, ua;
  std::optional<std::string_view> tail;
};
std::optional<CombinedFields> match_combined(std::string_view line);
// The two ways a combined (or, with `combined` false, common) line is read: the pattern, and the scan used
// for ASCII lines. They agree on every ASCII line.
std::optional<CombinedFields> match_access_line_by_pattern(std::string_view line, bool combined);
std::optional<CombinedFields> match_access_line_by_scan(std::string_view line, bool combined);
// Whether some '[' of the line follows a blank, as the time of every combined or common line does: a
// line holding none is not scanned.
bool holds_bracket_after_blank(std::string_view line);
struct ErrorFields {
  std::string_view time, level, pid, tid, cid, msg;
};
std::optional<ErrorFields> match_nginx_error(std::string_view line);
// The same through the compiled pattern alone, and read by hand (for lines of ASCII bytes).
std::optional<ErrorFields> match_nginx_error_pattern(std::string_view line);
std::optional<ErrorFields> match_nginx_error_scan(std::string_view line);
bool nginx_error_matches(std::string_view line);

// ---- tallies and top lists ----
// Maps and sets ordered by plain byte order.
using CountMap = std::map<std::string, size_t, std::less<>>;
using TokenMap = std::map<std::string, std::string, std::less<>>;
using TextSet = std::set<std::string, std::less<>>;

void inc(CountMap& counts, std::string_view key);
// The ten leading entries: count descending, then key ascending.
std::vector<std::pair<std::string, size_t>> sorted_counts(const CountMap& counts);
// "key:count,..." of the n leading entries, keys cut at 80 bytes.
std::string top_entries(const CountMap& counts, size_t n);
// The same with each key shown through its token (keys without one cut at 28 bytes).
std::string top_entries_tok(const CountMap& counts, size_t n, const TokenMap& tokens);
std::string token_ref(std::string_view value, const TokenMap& tokens);
// "-", the one member's token_ref, or "Mixed(<members>)".
std::string token_set_ref(const TextSet& set, const TokenMap& tokens);
// The text, or its first n bytes (backed off to a character boundary) and "...".
std::string trim_to(std::string_view text, size_t n);

// ---- collection ----
std::string_view routine_kind(std::string_view route, std::string_view ua);  // health, static, bot, routine

struct RoutineBucket {
  std::string status;
  std::string method;
  std::string route;
  std::string_view kind;
  size_t count = 0;
  TextSet ips;
  TextSet uas;
  uint64_t total_ms = 0;
  size_t timed_count = 0;
};
struct ScanGroup {
  std::vector<const WebAccessRecord*> records;
  TextSet targets;
};
struct AccessV3Collection {
  std::vector<RoutineBucket> routines;
  std::vector<ScanGroup> scans;
  std::vector<std::vector<const WebAccessRecord*>> bursts;
  CountMap ip_counts;
  CountMap ua_counts;
  CountMap status_bucket_counts;
  size_t health_count = 0;
  size_t static_count = 0;
  size_t bot_count = 0;
  TextSet scan_ips;
};
// `routes[i]` is the normalised route of `records[i]`.
AccessV3Collection collect_access_v3_collection(const std::vector<WebAccessRecord>& records,
                                                const std::vector<std::string>& routes);
// Tokens and the second layer are shown from 24 records on, or when a scan was found.
inline bool should_emit_access_v3(size_t records, bool has_scans) { return records >= 24 || has_scans; }
TokenMap build_ip_tokens(const AccessV3Collection& collection);
TokenMap build_ua_tokens(const AccessV3Collection& collection);
std::string_view ua_token_base(std::string_view ua);

// ---- summary ----
// The summary of a slice and the number of access records it stands for.
struct AccessSummary {
  std::string text;
  uint64_t records = 0;
};
// Nothing when the slice holds fewer than two records or a status the summary cannot stand for (1xx, 3xx
// other than 304). The text ends with a line feed exactly when the slice does.
std::optional<AccessSummary> compress_access_records(std::string_view text);
// The same, `lines` being cut_lines(text).
std::optional<AccessSummary> compress_access_records(std::string_view text,
                                                     const std::vector<core::utils::LineView>& lines);
// The text up to its last line's end, which names what the summary and the per-line plans read: the
// lines' bodies. A document region's trial reads its lines with the final line end, then the road's slice
// of it the same lines without; both name the same text.
std::string_view lines_key(std::string_view text, const std::vector<core::utils::LineView>& lines);

class WebLogPlugin final : public pd::Plugin {
 public:
  WebLogPlugin();
  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  // Claims a text when at least a quarter of its first 12 lines are headers or readable access or error
  // lines; the confidence is that share plus 0.2, at most 1.
  pd::Detection detect(const pd::Slice& slice) const override;
  // Every line detect counts holds one of them: a W3C header or an nginx error line a '#', a CSV header a
  // comma, an access record a quote, comma, brace or bar (may_read_as_record).
  std::vector<pd::DetectLiteral> detect_literals() const override {
    return {{"\"", false}, {",", false}, {"{", false}, {"|", false}, {"#", false}};
  }
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  std::vector<std::string_view> record_tags() const override { return {"$W|", "!$W|"}; }
  pd::DecoderReach decoder_reach() const override { return pd::DecoderReach::TaggedLines; }
  std::vector<std::string_view> next_plugins() const override { return {"smart_path"}; }

  // The compression result's text for a slice text (exposed for tests).
  std::string compress_text(std::string_view text, core::dictionary_engine::DictionaryEngine& dict) const;
};

}  // namespace ql::plugins::web_log_plugin
