#include <vector>

#include "core/utils/digit_shape.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/ls_listing_plugin/types.hpp"

namespace ql::plugins::ls_listing_plugin {

namespace utils = core::utils;

namespace {

// ASCII digits only: a row's first 19 bytes are then always whole characters. A size is a count of bytes,
// or one written for people with its unit ("0 Bytes", "16.6 KiB", as `aws s3 ls --human-readable` writes).
const utils::Regex& row_re() {
  static const utils::Regex re(
      R"(^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\s+[0-9]+(?:\.[0-9]+ [KMGTP]iB| Bytes)?\s+\S)");
  return re;
}

const utils::Regex& entry_re() {
  static const utils::Regex re(
      R"(^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\s+(?P<size>[0-9]+(?:\.[0-9]+ [KMGTP]iB| Bytes)?)\s+(?P<path>\S.*)$)");
  return re;
}

// A row starts with its time and, after white space, the size's first digit; the patterns run only on lines
// that may be one (a byte from 0x80 on may begin white space the patterns read).
bool may_be_row(std::string_view line) {
  static constexpr utils::DigitShape kShape("dddd-dd-dd dd:dd:dd");
  if (line.size() <= kShape.size() || !kShape.opens(line)) return false;
  const auto white = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t at = kShape.size();
  while (at < line.size() && white(line[at])) ++at;
  if (at < line.size() && static_cast<unsigned char>(line[at]) >= 0x80) return true;
  return at > kShape.size() && at < line.size() && line[at] >= '0' && line[at] <= '9';
}

}  // namespace

bool is_listing_row(std::string_view line) { return may_be_row(line) && row_re().is_match(line); }

std::string compact_listing(std::string_view text) {
  std::string_view header;
  bool have_header = false;
  bool header_is_row = false;
  std::vector<std::string> rows;
  std::vector<std::string_view> others;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    const std::string_view t = utils::trim_start(line.content);
    if (t.empty()) return true;
    if (!have_header) {
      // A listing printed without a title starts with a row: it stays as written, and counts.
      header = t;
      have_header = true;
      header_is_row = is_listing_row(t);
      return true;
    }
    std::optional<utils::Captures> caps;
    if (may_be_row(t)) caps = entry_re().captures(t);
    if (!caps) {
      others.push_back(t);
      return true;
    }
    std::string row(t.substr(0, 19));
    row.push_back(' ');
    row.append(caps->name("size").value_or(std::string_view{}));
    row.push_back(' ');
    row.append(utils::trim_end(caps->name("path").value_or(std::string_view{})));
    rows.push_back(std::move(row));
    return true;
  });
  if (rows.size() < kMinRows) return std::string(text);
  std::string out;
  out.reserve(text.size());
  out.append(header);
  out.append("\n[LS] ").append(std::to_string(rows.size() + (header_is_row ? 1 : 0))).append(" entries");
  for (const std::string& row : rows) out.append("\n").append(row);
  for (std::string_view other : others) out.append("\n").append(other);
  // The text's own ending: the compaction neither adds nor drops a final line end.
  if (text.ends_with("\r\n")) {
    out.append("\r\n");
  } else if (text.ends_with('\n')) {
    out.push_back('\n');
  }
  return out;
}

pd::Detection LsListingPlugin::detect(const pd::Slice& slice) const { return detect_text(slice.view()); }

pd::Detection LsListingPlugin::detect_text(std::string_view text) const {
  // Each row is a line of its own: a text of fewer lines than a claim's rows is turned away unread.
  if (utils::fewer_lines_than(text, kMinRows)) return {false, kConfidence};
  size_t n = 0, m = 0;
  // A claim needs rows of half the lines that are not blank at least: once the rows found and every line
  // left unread could no longer make them so many, nor kMinRows, the text is turned away.
  const size_t lines = utils::count_byte(text, '\n') + (text.back() != '\n' ? 1 : 0);
  size_t read = 0;
  bool turned_away = false;
  // The line starts are found block by block. A line opening with an ASCII byte that is neither white space
  // nor a digit is a line of text and no row, told by that byte; any other is cut out as for_each_line
  // cuts it and read whole.
  auto read_line = [&](size_t start) {
    const auto c = static_cast<unsigned char>(text[start]);
    if (c < 0x80 && c != ' ' && (c < '\t' || c > '\r') && (c < '0' || c > '9')) {
      ++n;
    } else if (const std::string_view t = utils::trim_start(utils::line_at(text, start).content); !t.empty()) {
      ++n;
      if (is_listing_row(t)) ++m;
    }
    const size_t left = lines - ++read;
    turned_away = 2 * m + left < n || m + left < kMinRows;
    return turned_away;
  };
  if (!read_line(0)) {
    utils::any_line_feed(text, [&](size_t feed) { return feed + 1 < text.size() && read_line(feed + 1); });
  }
  if (turned_away) return {false, kConfidence};
  return {m >= kMinRows && n != 0 && 2 * m >= n, kConfidence};
}

std::string LsListingPlugin::compress_text(std::string_view text) {
  const bool escapes = text.find('\x1b') != std::string_view::npos || text.find('[') != std::string_view::npos;
  std::string compacted = escapes ? compact_listing(utils::strip_ansi(text)) : compact_listing(text);
  return utils::roi::prefer_non_expanding(text, std::move(compacted));
}

pd::CompressOutcome LsListingPlugin::compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine&,
                                              core::dedup_engine::DedupEngine&, utils::Arena&) const {
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(compress_text(slice.view())));
  return pd::CompressResult::of(std::move(tokens), kName);
}

}  // namespace ql::plugins::ls_listing_plugin
