#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/utils/line_rewrite.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/text_utils.hpp"
#include "plugins/xcode_log_plugin/types.hpp"

namespace ql::plugins::xcode_log_plugin {

namespace utils = core::utils;
namespace de = core::dictionary_engine;

namespace {

const utils::Regex& derived_data_re() {
  static const utils::Regex re(R"(/DerivedData/[^/]+-[a-z0-9]+/)");
  return re;
}

bool counts_for_detection(std::string_view line) {
  return match_command(line) || match_tool(line) || line.find("xcodebuild") != std::string_view::npos ||
         line.find("CompileC ") != std::string_view::npos || line.find("Linking ") != std::string_view::npos;
}

}  // namespace

pd::Detection XcodeLogPlugin::detect_text(std::string_view text) {
  size_t taken = 0;
  size_t matched = 0;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    ++taken;
    if (counts_for_detection(line.content)) ++matched;
    return taken < kDetectLines;
  });
  if (taken == 0) return {false, 0.0f};
  const float share = static_cast<float>(matched) / static_cast<float>(taken);
  return {share >= kDetectShare, share};
}

pd::Detection XcodeLogPlugin::detect(const pd::Slice& slice) const { return detect_text(slice.view()); }

// A claim needs one counted line, and each kind of counted line holds one of these.
std::vector<pd::DetectLiteral> XcodeLogPlugin::detect_literals() const {
  std::vector<pd::DetectLiteral> literals;
  for (std::string_view sign : {kInTarget, kUsrBin, kXcodeBundle, std::string_view("xcodebuild"),
                                std::string_view("CompileC "), std::string_view("Linking ")}) {
    literals.push_back({std::string(sign), false});
  }
  return literals;
}

std::string compress_xcode_text(std::string_view text, de::DictionaryEngine& dict) {
  // First pass: each line's record, or a probe run, or nothing; how often each free text stands.
  struct Line {
    utils::TextLine line;
    std::optional<LineRecord> record;
    size_t probe_run = 0;  // at the first line of a run of probe lines: its length
  };
  std::vector<Line> lines;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    lines.push_back({line, std::nullopt, 0});
    return true;
  });
  std::map<std::string_view, size_t> uses;
  bool any = false;
  for (size_t i = 0; i < lines.size();) {
    if (is_probe_line(lines[i].line.content)) {
      size_t k = 1;
      while (i + k < lines.size() && is_probe_line(lines[i + k].line.content)) ++k;
      lines[i].probe_run = k;
      any = true;
      i += k;
      continue;
    }
    lines[i].record = read_record(lines[i].line.content);
    if (lines[i].record) {
      any = true;
      if (lines[i].record->kind == LineRecord::Kind::Tool) ++uses[lines[i].record->text];
    }
    ++i;
  }
  if (!any) return std::string(text);

  // Second pass. An argument list that stands once in the text is written as it is (a key would only add
  // its own length and a dictionary entry); one that repeats becomes a macro token, as every step tail
  // does (tails repeat across the whole log: one per target).
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < lines.size();) {
    const Line& l = lines[i];
    if (l.probe_run > 0) {
      // The run takes the end of its last line, so a text without a final line feed keeps it so.
      out.append(kProbeTag).append(std::to_string(l.probe_run)).append(lines[i + l.probe_run - 1].line.end);
      i += l.probe_run;
      continue;
    }
    if (l.record) {
      const bool macro = l.record->kind != LineRecord::Kind::Tool || uses[l.record->text] > 1;
      write_record(*l.record, dict, macro, out);
    } else {
      out.append(l.line.content);
    }
    out.append(l.line.end);
    ++i;
  }
  return utils::roi::prefer_non_expanding(text, std::move(out));
}

pd::CompressOutcome XcodeLogPlugin::compress(const pd::Slice& slice, de::DictionaryEngine& dict,
                                             core::dedup_engine::DedupEngine&, utils::Arena&) const {
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(compress_xcode_text(slice.view(), dict)));
  return pd::CompressResult::of(std::move(tokens), kName);
}

std::string XcodeLogPlugin::decompress(std::string_view text, const de::Dictionary& dictionary) const {
  // A text without the tags' common head has no record: one byte scan, no line walk.
  if (text.find("$XC|") == std::string_view::npos) return std::string(text);
  return utils::restore_record_lines(text, "$XC|", dictionary, restore_record);
}

std::string XcodeLogPlugin::normalize(std::string_view text) const {
  return derived_data_re().replace_all(text, "/DerivedData/[PROJECT]/");
}

}  // namespace ql::plugins::xcode_log_plugin
