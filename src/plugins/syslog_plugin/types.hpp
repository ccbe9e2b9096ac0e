// The syslog plugin: classic BSD syslog lines ("Jan 15 10:30:00 host proc[pid]: message") become
// "$SYS|time|host|proc|pid|message" records whose host and process names go through the macro dictionary,
// and come back as the lines they were.
//
// Only a line that its record gives back byte for byte is rewritten: single spaces between time, host and
// process, and ": " before the message (the time and the message are kept verbatim, inner white space
// included). Every other line, and every line end, stays as written. Decompression rebuilds the records
// at line starts only; the pipeline's record-tag escape keeps user lines starting with "$SYS|" away from it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/plugin_dispatcher/plugin.hpp"

namespace ql::plugins::syslog_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "syslog";
inline constexpr uint8_t kPriority = 160;
inline constexpr std::string_view kTag = "$SYS|";
inline constexpr std::string_view kNextPlugin = "smart_path";
// Detection reads this many first lines; a text is claimed when at least half of them are syslog lines.
inline constexpr size_t kDetectLines = 5;
inline constexpr float kDetectShare = 0.5f;

// The parts of one syslog line, views into it. `pid` is empty when the line has none.
struct SyslogLine {
  std::string_view time;
  std::string_view host;
  std::string_view proc;
  std::string_view pid;
  bool has_pid = false;
  std::string_view msg;
};

// The parts of `line` (no line end) when it is a syslog line at all.
std::optional<SyslogLine> match_syslog_line(std::string_view line);
// The same through the compiled pattern alone (match_syslog_line reads ASCII lines by hand).
std::optional<SyslogLine> match_syslog_pattern(std::string_view line);
// The same, only when the line's record restores it exactly.
std::optional<SyslogLine> parse_exact_syslog_line(std::string_view line);
// Appends the line a record's fields stand for ("time host proc[pid]: msg", or without "[pid]").
void append_syslog_line(std::string& out, std::string_view time, std::string_view host, std::string_view proc,
                        std::string_view pid, std::string_view msg);

class SyslogPlugin final : public pd::Plugin {
 public:
  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  pd::Detection detect(const pd::Slice& slice) const override;
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  std::vector<std::string_view> record_tags() const override { return {kTag}; }
  pd::DecoderReach decoder_reach() const override { return pd::DecoderReach::TaggedLines; }
  std::vector<std::string_view> next_plugins() const override { return {kNextPlugin}; }
  // A short document whose syslog lines all come first (the first line always counts as head) splits into
  // the head of those lines and the body of the remaining ones, both as written, so the body reaches the
  // plugins of its own kind. Nothing when no line follows the syslog lines, when a syslog line follows
  // another line, or when the first line could be read as a record.
  std::optional<std::pair<std::string, std::string>> peel_document(std::string_view text) const override;

  // Detection on a bare text (the slice's view).
  static pd::Detection detect_text(std::string_view text);
  // Compression of a bare text; `dict` turns long names into macro keys.
  static std::string compress_text(std::string_view text, core::dictionary_engine::DictionaryEngine& dict);
};

}  // namespace ql::plugins::syslog_plugin
