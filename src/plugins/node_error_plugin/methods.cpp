/*
 * Turns error heads and stack frames into tagged one-line records and back. compress_node_text
 * offers each line to write_record, which writes a head or a frame and declines anything else;
 * restore_record is its mirror. The two share tags, field order and indent forms, so a change to
 * one needs the matching change in the other. detect uses the same is_head and is_frame tests as
 * the writer.
 */
#include <algorithm>
#include <array>

#include "core/utils/regex.hpp"
#include "core/utils/text_utils.hpp"
#include "plugins/node_error_plugin/types.hpp"

namespace ql::plugins::node_error_plugin {

namespace utils = core::utils;
using core::dictionary_engine::DictionaryEngine;

namespace {

// Written as the indent field 4 by write_frame and turned back into this string by restore_record.
constexpr std::string_view kFourSpaces = "    ";
// What a head's class ends with, with the ": " after it: a head holds one of them.
constexpr std::array<std::string_view, 3> kHeadEndings = {"Error: ", "Exception: ", "Warning: "};
// What a frame holds.
constexpr std::string_view kFrameWord = "at ";
constexpr std::array<std::string_view, 2> kBuiltinWarnings = {"DeprecationWarning", "UnhandledPromiseRejectionWarning"};

// The optional "(node:<pid>)" prefix is matched so that detect counts such a line as a head,
// although write_head declines it.
const utils::Regex& head_re() {
  static const utils::Regex re(R"(^(?:\(node:\d+\)\s*)?(?P<class>[A-Z]\w*(?:Error|Exception|Warning)): (?P<msg>.*)$)");
  return re;
}

const utils::Regex& frame_re() {
  static const utils::Regex re(
      R"(^\s*at (?P<func>[^\s]+) \((?P<file>(?:[A-Za-z]:\\?)?[^:]+)(?::(?P<line>\d+):(?P<col>\d+))?\)$)");
  return re;
}

// Byte tests first: a head opens with "(" or a capital and holds its class ending and ": "; a frame ends
// with ")".
bool is_head(std::string_view line) {
  if (line.empty() || (line.front() != '(' && (line.front() < 'A' || line.front() > 'Z'))) return false;
  const bool ending = std::ranges::any_of(kHeadEndings, [line](std::string_view e) { return line.find(e) != std::string_view::npos; });
  return ending && head_re().is_match(line);
}
bool is_frame(std::string_view line) {
  return line.ends_with(')') && line.find(kFrameWord) != std::string_view::npos && frame_re().is_match(line);
}

bool has_bar(std::string_view text) { return text.find('|') != std::string_view::npos; }

// The restore resolves the class field whichever form is chosen here, so the record needs no mark
// to tell them apart.
std::string class_text(std::string_view cls, const DictionaryEngine& dict) {
  if (cls.ends_with("Error") || cls.ends_with("Exception") ||
      std::find(kBuiltinWarnings.begin(), kBuiltinWarnings.end(), cls) != kBuiltinWarnings.end()) {
    return std::string(cls);
  }
  return dict.add_package(cls);
}

// The message is the last field and may hold a '|'; the class consists of word characters and
// cannot.
bool write_head(std::string_view line, const DictionaryEngine& dict, std::string& out) {
  const auto caps = head_re().captures(line);
  if (!caps) return false;
  const std::string_view cls = caps->name("class").value_or("");
  // "(node:<pid>) " would not come back: only a line that starts with the class is written as a record.
  if (!line.starts_with(cls)) return false;
  out.append(kHeadTag).append(class_text(cls, dict)).append("|").append(caps->name("msg").value_or(""));
  return true;
}

bool write_frame(std::string_view line, const DictionaryEngine& dict, std::string& out) {
  const auto caps = frame_re().captures(line);
  if (!caps) return false;
  const std::string_view indent = utils::leading_space(line);
  const std::string_view func = caps->name("func").value_or("");
  const std::string_view file = caps->name("file").value_or("");
  const auto line_no = caps->name("line");
  // The restore splits at every '|' up to the last field: none may hold one; and the line must be
  // rebuilt from its parts exactly.
  if (has_bar(func) || has_bar(file)) return false;
  // The added numbers are the fixed characters: 3 for "at ", 2 for " (", 2 for the colons and 1
  // for ")". For "    at foo (/a/b.js:10:5)" the sum is 4 + 3 + 3 + 2 + 7 + 5 + 1 = 25, the line's
  // length. The dictionary is asked only after these checks, so a declined line adds nothing to it
  // or to `out`.
  const size_t position = line_no ? 2 + line_no->size() + caps->name("col").value_or("").size() : 0;
  if (indent.size() + 3 + func.size() + 2 + file.size() + position + 1 != line.size()) return false;
  out.append(kFrameTag);
  if (indent == kFourSpaces) {
    out.push_back('4');
  } else {
    // The quotes keep tabs, other widths and an empty indent, written as "", exact.
    out.append("\"").append(indent).append("\"");
  }
  out.append("|").append(func).append("|");
  // "<anonymous>" is no path, so it bypasses the dictionary here and the resolver in
  // restore_record.
  out.append(file == "<anonymous>" ? std::string(file) : dict.add_path_layered(file));
  if (line_no) out.append("|").append(*line_no).append("|").append(caps->name("col").value_or(""));
  return true;
}

}  // namespace

// The order of the tests is free: a head opens with "(" or a capital, a frame with white space or
// "at", so no line is both.
bool write_record(std::string_view line, const DictionaryEngine& dict, std::string& out) {
  if (is_head(line)) return write_head(line, dict, out);
  if (is_frame(line)) return write_frame(line, dict, out);
  return false;
}

// Every check comes before the first append, so a false return leaves `out` unchanged.
bool restore_record(std::string_view line, utils::FieldResolver& resolver, std::string& out) {
  std::array<std::string_view, 5> f;
  if (line.starts_with(kFrameTag)) {
    const size_t n = utils::split_record_fields(line.substr(kFrameTag.size()), f);
    // Three fields are a frame without a position, five one with line and column; write_frame
    // produces no other count.
    if (n != 3 && n != 5) return false;
    std::string_view indent = f[0];
    if (indent == "4") {
      indent = kFourSpaces;
    } else {
      // The size test matters for a lone quote, which both starts and ends with '"' and would make
      // size() - 2 wrap around.
      if (indent.size() < 2 || !indent.starts_with('"') || !indent.ends_with('"')) return false;
      indent = indent.substr(1, indent.size() - 2);
    }
    out.append(indent).append("at ").append(f[1]).append(" (");
    if (f[2] == "<anonymous>") {
      out.append(f[2]);
    } else {
      resolver.append(out, f[2]);
    }
    if (n == 5) out.append(":").append(f[3]).append(":").append(f[4]);
    out.push_back(')');
    return true;
  }
  if (line.starts_with(kHeadTag)) {
    // Splitting into two fields at most leaves later bars in the message: "TypeError|a|b" gives
    // the message "a|b".
    if (utils::split_record_fields(line.substr(kHeadTag.size()), std::span(f.data(), 2)) != 2) return false;
    resolver.append(out, f[0]);
    out.append(": ").append(f[1]);
    return true;
  }
  return false;
}

std::string compress_node_text(std::string_view text, const DictionaryEngine& dict) {
  auto rewritten = utils::rewrite_lines(text, [&](std::string_view line, std::string& out) {
    return write_record(line, dict, out);
  });
  if (!rewritten) return std::string(text);
  return utils::roi::prefer_non_expanding(text, std::move(*rewritten));
}

std::vector<pd::DetectLiteral> NodeErrorPlugin::detect_literals() const {
  std::vector<pd::DetectLiteral> literals;
  for (std::string_view ending : kHeadEndings) literals.push_back({std::string(ending), false});
  literals.push_back({std::string(kFrameWord), false});
  return literals;
}

// One head and one frame are enough for 0.8, however many other lines are among those read.
// Without a head, four frames in ten lines reach the 0.4 share and three do not.
pd::Detection NodeErrorPlugin::detect(const pd::Slice& slice) const {
  size_t lines = 0, hits = 0;
  bool head_seen = false;
  utils::for_each_line(slice.view(), [&](const utils::TextLine& line) {
    ++lines;
    if (is_head(line.content)) {
      head_seen = true;
      ++hits;
    } else if (is_frame(line.content)) {
      ++hits;
    }
    // Returning false ends the walk, here once the tenth line has been counted.
    return lines < kDetectLines;
  });
  if (lines == 0) return {false, 0.0f};
  if (head_seen && hits >= 2) return {true, 0.8f};
  const float share = static_cast<float>(hits) / static_cast<float>(lines);
  return {share >= 0.4f, share};
}

pd::CompressOutcome NodeErrorPlugin::compress(const pd::Slice& slice, DictionaryEngine& dict,
                                              core::dedup_engine::DedupEngine&, utils::Arena&) const {
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(compress_node_text(slice.view(), dict)));
  return pd::CompressResult::of(std::move(tokens), kName);
}

// The prefix is the part both tags have in common.
std::string NodeErrorPlugin::decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const {
  return utils::restore_record_lines(text, "$ND|", dictionary, restore_record);
}

}  // namespace ql::plugins::node_error_plugin
