// The cloud-log plugin: log output of cloud services as a terminal shows it (echoed "aws logs tail" or
// "gcloud logging" commands, JSON exports, CSV exports, pipe-drawn tables, function-runtime lines).
//
// Three ways in:
//   unwrap         a whole input with a strong cloud sign (an echoed cloud command, a quoted cloud field
//                  name, or a CSV or pipe header naming a provider) and at least one record in an envelope
//                  (a JSON object or a pipe-table row) becomes one line per record: its time, level and
//                  source as written, then its message (unwrapped_record_line); a record written as a
//                  plain line, command lines and other lines stay as written, so that the plugins for the
//                  messages see them and the reader keeps when, how severe and from where;
//   peel_document  the same split for a short document of two or more records: the head is the META line
//                  (written past the body's plugins, so nothing else goes there) and the body holds command
//                  lines, the records' lines as unwrap writes them and other lines in input order;
//   compress       a claimed slice becomes grouped HTTP access summaries followed by its other lines, or a
//                  "$CL|META|..." line and one "$CL|REC|..." line per record with command and other lines
//                  where they stood. A slice holding something privacy redaction would change is not
//                  claimed.
//
// The rewrite is a summary: `decompress` is the identity and gives "$CL|" lines back as they stand.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/plugin_dispatcher/plugin.hpp"
#include "plugins/privacy_plugin/types.hpp"

namespace ql::plugins::infra_tools_common {
class AsciiWords;
}

namespace ql::plugins::cloud_log_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "cloud_log";
inline constexpr uint8_t kPriority = 41;
// Detection parses this many leading lines.
inline constexpr size_t kDetectLines = 12;
// Unwrapping looks for an echoed cloud command or a provider-naming header among this many opening lines.
inline constexpr size_t kStrongSignLines = 32;
// JSON lines nested deeper than this are not read as records.
inline constexpr size_t kMaxJsonDepth = 64;
// Value caps of the record messages.
inline constexpr size_t kFieldValueCap = 360;
inline constexpr size_t kExampleValueCap = 240;
inline constexpr size_t kMaxOffers = 3;

using Cells = std::vector<std::string>;

// One parsed cloud log line.
struct CloudRecord {
  std::string provider;  // "aws", "gcp", ..., or "cloud" when no sign was found
  std::string time;      // as written; may be empty
  std::optional<std::string> source;
  std::optional<std::string> level;
  std::string message;
  std::optional<std::string> resource;  // a Google Cloud entry's monitored resource: type/label/...

  bool operator==(const CloudRecord&) const = default;
};

// State carried from line to line while collecting.
struct CloudCollectState {
  std::optional<Cells> csv_header;
  std::optional<Cells> pipe_header;
  std::optional<std::string> provider_hint;
};

enum class LineKind : uint8_t { Command, Record, Other };

// The lines are views of the text that was read, which must outlive them.
struct CloudCollectOutput {
  std::vector<std::string_view> command_lines;  // verbatim, without line ends
  std::vector<CloudRecord> records;
  std::vector<std::string_view> record_lines;  // each record's line, verbatim, without its line end
  // Whether each record was read out of an envelope (a JSON object, a CSV or pipe-table row) rather than
  // from a plain line that shows its time, level and source itself.
  std::vector<bool> record_in_envelope;
  std::vector<std::string_view> other_lines;  // non-blank, verbatim, without line ends
  // Every kept line in input order: its kind and its index in the list of that kind.
  std::vector<std::pair<LineKind, size_t>> order;

  // The kept line an entry of `order` names, as written.
  std::string_view line_of(std::pair<LineKind, size_t> entry) const {
    switch (entry.first) {
      case LineKind::Command: return command_lines[entry.second];
      case LineKind::Record: return record_lines[entry.second];
      case LineKind::Other: return other_lines[entry.second];
    }
    return {};
  }
};

// The HTTP facts of one access-line record.
struct AccessRecord {
  std::string provider;
  std::string time;                   // compacted
  std::optional<std::string> source;  // full; compacted only when written
  std::string level;
  std::string ip;
  std::string method;
  std::string path;
  std::string status;
  std::string reason;  // white space compacted
};
using AccessGroup = std::vector<AccessRecord>;

// ---- line tests ----
bool is_cloud_command_line(std::string_view text);
bool is_table_noise(std::string_view text);

// ---- value compaction ----
std::string compact_spaces(std::string_view text);
std::string compact_cloud_time(std::string_view text);
std::string compact_cloud_source(std::string_view text);
std::string compact_long_value(std::string_view text, size_t limit);
std::optional<std::string> extract_object_field(std::string_view text, std::string_view field);

// ---- provider inference ----
std::string_view infer_provider(std::string_view text);
std::optional<std::string_view> infer_provider_from_headers(const Cells& headers);

// ---- record shapes ----
std::optional<CloudRecord> parse_json_record(std::string_view line);
Cells split_csv_line(std::string_view line);
std::optional<Cells> parse_csv_header(std::string_view line);
std::optional<CloudRecord> parse_csv_record(const Cells& headers, std::string_view line);
std::optional<std::string> pick_field_by_header_names(const Cells& headers, const Cells& cells,
                                                      std::span<const std::string_view> names);
std::string merge_structured_message_fields(const Cells& headers, const Cells& cells, std::string_view message);
bool is_cloud_envelope_header(std::string_view name);
std::optional<Cells> split_pipe_cells(std::string_view line);
std::optional<CloudRecord> parse_pipe_table_record(std::string_view line);
std::optional<CloudRecord> parse_pipe_record_with_headers(const Cells& headers, std::string_view line);
bool looks_like_pipe_table_time(std::string_view cell);
bool is_pipe_table_level(std::string_view cell);
bool looks_like_cloud_source(std::string_view text);
bool looks_like_inner_log(std::string_view text);

class CloudLogPlugin;

// ---- detection ----
bool has_cloud_shell_signal(std::string_view text);
// The signs of has_cloud_shell_signal in any ASCII case, all of them literals: a gate on the slices.
const infra_tools_common::AsciiWords& shell_signal_words();
// The sign that unwrapping and peeling need: a quoted cloud field name anywhere, or, among the opening
// kStrongSignLines lines, an echoed cloud command line or a CSV or pipe header whose column names tell the
// provider.
bool has_strong_cloud_signal(std::string_view text);
float detect_command_hint_score(std::string_view text);
float detect_structured_field_hint_score(std::string_view text);
float detect_table_or_csv_hint_score(std::string_view text);
// The three scores above summed in that order, each read only when one pass over the text in any case
// finds a word of its own.
float detect_hint_score(std::string_view text);
float detect_parse_ratio_score(const CloudLogPlugin& plugin, std::string_view text);

// ---- access summaries ----
std::optional<std::vector<AccessRecord>> collect_strict_access_records(const CloudLogPlugin& plugin,
                                                                        const std::vector<CloudRecord>& records);
std::vector<AccessGroup> group_access_records(std::vector<AccessRecord> records);
std::optional<std::string> format_access_summary_line(const AccessGroup& group);

// ---- record messages ----
void append_cloud_meta_line(std::string& out, const std::vector<CloudRecord>& records);
void append_cloud_record_messages(std::string& out, const std::vector<CloudRecord>& records);
// The line unwrapping gives for a record read from `line`: "<time> <level> <source> <resource> <message>"
// with each
// field the record has, as written, for a record read out of an envelope; otherwise the line itself (its
// time, level and source are still in it).
std::string unwrapped_record_line(const CloudRecord& record, std::string_view line, bool in_envelope);
std::string compact_cloud_record_message(std::string_view message);
std::string compact_structured_field_value(std::string_view key, std::string_view value);
std::optional<std::string> compact_offer_examples(std::string_view value);
std::string normalize_cloud_message_for_dedupe(std::string_view message);
bool is_error_level(std::string_view level);
bool contains_error_signal(std::string_view message);
bool csv_quotes_balanced(std::string_view text);
std::optional<std::string> render_multiline_csv_records(std::string_view text);

class CloudLogPlugin final : public pd::Plugin {
 public:
  // Builds the word sets that gate its detect first, so that the dispatcher's prefilter looks for them
  // from the first slice on.
  CloudLogPlugin() { (void)shell_signal_words(); }
  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  // The cloud-log claim of detect_text, withdrawn when the slice holds something privacy redaction would
  // change: such a slice is left to redaction.
  pd::Detection detect(const pd::Slice& slice) const override;
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary&) const override {
    return std::string(text);
  }
  bool decompress_is_identity() const override { return true; }
  std::optional<std::string> unwrap(std::string_view text) const override;
  bool may_unwrap() const override { return true; }
  std::optional<std::pair<std::string, std::string>> peel_document(std::string_view text) const override;

  pd::Detection detect_text(std::string_view text) const;
  std::string compress_text(std::string_view text) const;
  std::optional<std::string> compress_cloud_records(std::string_view text) const;

  std::optional<CloudRecord> parse_cloud_record(std::string_view line, const Cells* headers) const;
  CloudCollectOutput collect_cloud_records(std::string_view text) const;
  std::optional<AccessRecord> parse_access_record(const CloudRecord& record) const;
  std::optional<std::string> try_render_access_summary(const std::vector<CloudRecord>& records) const;

 private:
  const privacy_plugin::PrivacyPlugin& redactor() const;

  mutable std::once_flag redactor_once_;
  mutable std::shared_ptr<const privacy_plugin::PrivacyPlugin> redactor_;
};

}  // namespace ql::plugins::cloud_log_plugin
