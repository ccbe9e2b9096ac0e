#include <array>
#include <optional>
#include <vector>

#include "core/utils/line_rewrite.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/token_estimate.hpp"
#include "plugins/db_log_plugin/types.hpp"

namespace ql::plugins::db_log_plugin {

namespace utils = core::utils;

namespace {

// The record tags decompression rebuilds, tried in this order; the Redis ones only get their stamps back.
constexpr std::array<std::string_view, 6> kReadableTags = {"!PG|", "PG|", "!MY|", "MY|", "!REDIS|", "REDIS|"};

// The stamp of the last record written whole in a text: later records whose stamps differ from it only in
// their clocks are written with the clock alone. Writing and reading keep it alike, record by record.
class StampFrame {
 public:
  // The clock `stamp` may be written as (nothing when it must be written whole).
  // The clock a stamp cut into `parts` (split_stamp's) may be written as (nothing when it must be
  // written whole).
  std::optional<std::string_view> clock_of(const std::optional<StampParts>& parts) const {
    if (!parts || !known_ || parts->before != before_ || parts->after != after_) return std::nullopt;
    return parts->clock;
  }
  // A stamp written whole: the frame of the clocks after it, when it has one.
  void written_whole(std::string_view stamp) { written_whole(split_stamp(stamp)); }
  void written_whole(const std::optional<StampParts>& parts) {
    if (!parts) return;
    before_.assign(parts->before);
    after_.assign(parts->after);
    known_ = true;
  }
  // The whole stamp of a record's time field: a clock alone gets the frame around it.
  void restore(std::string_view time, std::string& out) {
    if (known_ && is_bare_clock(time)) {
      out.append(before_);
      out.append(time);
      out.append(after_);
      return;
    }
    out.append(time);
    if (!is_bare_clock(time)) written_whole(time);
  }

 private:
  std::string before_;
  std::string after_;
  bool known_ = false;
};

// Whether a record's first field is a time: records written before times were kept open with "pid=",
// "tid=" or "role=", a time with a digit (any script's).
bool is_time_field(std::string_view field) {
  if (field.empty()) return false;
  const auto first = static_cast<unsigned char>(field.front());
  return (first >= '0' && first <= '9') || first >= 0x80;
}

// Whether a model reads fewer tokens of `record` than of the `line` it stands for. Both end with the same
// `tail` bytes (the message as written) or none: what comes before them decides.
bool reads_fewer_tokens(std::string_view line, std::string_view record, size_t tail) {
  return utils::reads_fewer(line.substr(0, line.size() - tail), record.substr(0, record.size() - tail));
}

}  // namespace

std::vector<std::string_view> DbLogPlugin::record_tags() const {
  return {kReadableTags.begin(), kReadableTags.end()};
}

// Claims on server lines opening with their own prefix (PostgreSQL "time [pid]", MySQL, Redis) or MongoDB's
// documents; the records keep time, level and source, and lose PostgreSQL session line numbers, most MongoDB
// attributes and a timed statement's text past 120 bytes.
pd::Detection DbLogPlugin::detect_text(std::string_view text) {
  size_t taken = 0;
  size_t records = 0;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    ++taken;
    if (is_db_line(line.content)) ++records;
    return taken < kDetectLines;
  });
  if (taken == 0) return {false, 0.0f};
  const float ratio = static_cast<float>(records) / static_cast<float>(taken);
  return {ratio >= kDetectRatio, ratio};
}

pd::Detection DbLogPlugin::detect(const pd::Slice& slice) const { return detect_text(slice.view()); }

std::string DbLogPlugin::compress_text(std::string_view text) {
  StampFrame frame;
  // One record for every line: its strings keep their room.
  DbRecord record;
  auto rewritten = utils::rewrite_lines(text, [&frame, &record](std::string_view content, std::string& out) {
    if (!db_record_into(content, record)) return false;
    const DbRecord& rec = record;
    // The stamp is cut once, for its clock and for the frame it may make.
    std::optional<StampParts> parts;
    if (rec.clock_form) parts = record_stamp_parts(rec);
    const auto clock = frame.clock_of(parts);
    // The record is written in place, and taken back when the line reads better as written.
    const size_t start = out.size();
    append_record_text(rec, clock ? *clock : std::string_view(rec.stamp), out);
    // Whether the stamp, written whole or left in the line, frames the clocks of the records after it.
    if (rec.clock_form && !clock) frame.written_whole(parts);
    if (reads_fewer_tokens(content, std::string_view(out).substr(start), rec.shared_tail)) return true;
    out.resize(start);
    return false;
  });
  if (!rewritten) return std::string(text);
  return utils::roi::prefer_non_expanding(text, std::move(*rewritten));
}

pd::CompressOutcome DbLogPlugin::compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine&,
                                          core::dedup_engine::DedupEngine&, utils::Arena&) const {
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(compress_text(slice.view())));
  return pd::CompressResult::of(std::move(tokens), kName);
}

std::optional<std::string> DbLogPlugin::decompress_text_if_changed(std::string_view text) {
  if (text.find("PG|") == std::string_view::npos && text.find("MY|") == std::string_view::npos &&
      text.find("REDIS|") == std::string_view::npos) {
    return std::nullopt;
  }
  StampFrame frame;
  auto rewritten = utils::rewrite_lines(text, [&frame](std::string_view content, std::string& out) {
    for (std::string_view tag : kReadableTags) {
      if (!content.starts_with(tag)) continue;
      std::string_view rest = content.substr(tag.size());
      const size_t time_end = rest.find('|');
      const std::string_view time = rest.substr(0, time_end);
      const bool timed = is_time_field(time);
      if (tag.ends_with("REDIS|")) {
        // A Redis record stays a record, its stamp whole.
        if (!timed) return false;
        out.append(tag);
        frame.restore(time, out);
        if (time_end != std::string_view::npos) out.append(rest.substr(time_end));
        return true;
      }
      if (timed) rest = time_end == std::string_view::npos ? std::string_view{} : rest.substr(time_end + 1);
      std::string_view pieces[2];
      for (auto& piece : pieces) {
        const size_t bar = rest.find('|');
        piece = rest.substr(0, bar);
        rest = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
      }
      out.push_back('[');
      out.append(tag.substr(0, tag.size() - 1));
      out.append("] ");
      if (timed) {
        frame.restore(time, out);
        out.push_back(' ');
      }
      out.append(pieces[0]);
      out.push_back(' ');
      out.append(pieces[1]);
      out.append(": ");
      out.append(rest);
      return true;
    }
    // A server line kept as written frames the clocks after it, as it did when the records were written.
    if (auto stamp = clock_stamp_of(content)) frame.written_whole(*stamp);
    return false;
  });
  return rewritten;
}

std::string DbLogPlugin::decompress_text(std::string_view text) {
  auto rewritten = decompress_text_if_changed(text);
  return rewritten ? std::move(*rewritten) : std::string(text);
}

std::string DbLogPlugin::decompress(std::string_view text, const core::dictionary_engine::Dictionary&) const {
  return decompress_text(text);
}

std::optional<std::string> DbLogPlugin::decompress_if_changed(std::string_view text,
                                                              const core::dictionary_engine::Dictionary&) const {
  return decompress_text_if_changed(text);
}

}  // namespace ql::plugins::db_log_plugin
