#include <array>
#include <vector>

#include "core/utils/line_rewrite.hpp"
#include "core/utils/text_utils.hpp"
#include "plugins/db_log_plugin/types.hpp"

namespace ql::plugins::db_log_plugin {

namespace utils = core::utils;

namespace {

// The record tags decompression rebuilds, tried in this order.
constexpr std::array<std::string_view, 4> kReadableTags = {"!PG|", "PG|", "!MY|", "MY|"};

}  // namespace

std::vector<std::string_view> DbLogPlugin::record_tags() const {
  return {kReadableTags.begin(), kReadableTags.end()};
}

// Claims on server lines opening with their own prefix (PostgreSQL "time [pid]", MySQL, Redis) or MongoDB's
// documents; the records lose time stamps, line numbers, the Redis pid, most MongoDB attributes and a timed
// statement's text past 120 bytes.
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
  auto rewritten = utils::rewrite_lines(text, [](std::string_view content, std::string& out) {
    auto rec = compact_db_line(content);
    if (!rec) return false;
    out.append(*rec);
    return true;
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

std::string DbLogPlugin::decompress_text(std::string_view text) {
  if (text.find("PG|") == std::string_view::npos && text.find("MY|") == std::string_view::npos) {
    return std::string(text);
  }
  auto rewritten = utils::rewrite_lines(text, [](std::string_view content, std::string& out) {
    for (std::string_view tag : kReadableTags) {
      if (!content.starts_with(tag)) continue;
      std::string_view rest = content.substr(tag.size());
      std::string_view pieces[2];
      for (auto& piece : pieces) {
        const size_t bar = rest.find('|');
        piece = rest.substr(0, bar);
        rest = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
      }
      out.push_back('[');
      out.append(tag.substr(0, tag.size() - 1));
      out.append("] ");
      out.append(pieces[0]);
      out.push_back(' ');
      out.append(pieces[1]);
      out.append(": ");
      out.append(rest);
      return true;
    }
    return false;
  });
  return rewritten ? std::move(*rewritten) : std::string(text);
}

std::string DbLogPlugin::decompress(std::string_view text, const core::dictionary_engine::Dictionary&) const {
  return decompress_text(text);
}

}  // namespace ql::plugins::db_log_plugin
