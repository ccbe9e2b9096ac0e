#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/path_compressor/path_compressor.hpp"
#include "core/plugin_config_loader/command_words.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/text_digest.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/infra_tools_common/types.hpp"
#include "plugins/smart_path_plugin/types.hpp"

namespace ql::plugins::smart_path_plugin {

namespace utils = core::utils;

namespace {

bool contains(std::string_view line, std::string_view part) { return line.find(part) != std::string_view::npos; }

bool has_alphanumeric(std::string_view text) {
  constexpr uint64_t kBlanks = 0x2020202020202020ULL;
  for (size_t i = 0; i < text.size();) {
    // A gutter is mostly blanks: eight of them are passed over at once.
    if (i + 8 <= text.size()) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (word == kBlanks) {
        i += 8;
        continue;
      }
    }
    // An ASCII byte by its class, without the decoder.
    if (const auto c = static_cast<unsigned char>(text[i]); c < 0x80) {
      if (utils::is_ascii_alnum(static_cast<char>(c))) return true;
      ++i;
      continue;
    }
    if (utils::is_alphanumeric(utils::decode_utf8(text, i))) return true;
  }
  return false;
}

// Lines for detection: cut after each LF, a last non-empty piece included, LF and a CR before it removed.
template <class Fn>
bool any_line(std::string_view text, Fn&& fn) {
  bool found = false;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    found = fn(line.content);
    return !found;
  });
  return found;
}

// "#" and one or more ASCII digits.
bool is_step_number(std::string_view word) {
  if (word.size() < 2 || word[0] != '#') return false;
  for (char c : word.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

constexpr std::array<std::string_view, 22> kToolHeads = {
    "Compiling ", "=> [internal]", "failed to solve:", "writing image sha256:", "naming to docker.io/",
    "CONTAINER ID", "kubectl ", "deployment.apps/", "statefulset.apps/", "daemonset.apps/",
    "waiting for deployment", "error: deployment", "node_modules", "npm ", "npm_", "pnpm ", "yarn ", "npx ",
    "at async ", "jest ", "PASS ", "FAIL "};
constexpr std::array<std::string_view, 11> kToolParts = {
    " test result:", "docker build", "docker buildx", "docker compose", "docker-compose", "node:internal/",
    "internal/modules/cjs/loader.js", " jest ", "eslint", "webpack", "vitest"};

// The heads above by their first byte (bit i for kToolHeads[i]); bit 31 for the first bytes of
// "goroutine ", "Finished ", "running " and "at ".
constexpr uint32_t kSpecialHead = uint32_t{1} << 31;
constexpr std::array<uint32_t, 256> kHeadsByFirstByte = [] {
  std::array<uint32_t, 256> heads{};
  for (size_t i = 0; i < kToolHeads.size(); ++i) heads[static_cast<unsigned char>(kToolHeads[i].front())] |= uint32_t{1} << i;
  for (char c : {'g', 'F', 'r', 'a'}) heads[static_cast<unsigned char>(c)] |= kSpecialHead;
  return heads;
}();

// The parts and "[internal]" in any ASCII case: one pass that each exact search for them needs.
const infra_tools_common::AsciiWords& tool_part_words() {
  static const infra_tools_common::AsciiWords words = [] {
    std::vector<std::string_view> list(kToolParts.begin(), kToolParts.end());
    list.push_back("[internal]");
    return infra_tools_common::AsciiWords(list);
  }();
  return words;
}

// is_tool_anchor_line, told whether the parts can stand in the line at all.
bool tool_anchor_line(std::string_view line, bool parts_possible) {
  const std::string_view b = utils::trim_start(line);
  const uint32_t heads = b.empty() ? 0 : kHeadsByFirstByte[static_cast<unsigned char>(b.front())];
  if ((heads & kSpecialHead) != 0) {
    if (b.starts_with("goroutine ") && contains(b, "[") && contains(b, "]")) return true;
    if (b.starts_with("Finished ") && contains(b, "] target(s) in")) return true;
    if (b.starts_with("running ") && contains(b, " test")) return true;
    if (b.starts_with("at ") && contains(b, "(") &&
        (contains(b, ".js:") || contains(b, ".cjs:") || contains(b, ".mjs:") || contains(b, ".ts:"))) {
      return true;
    }
  }
  for (uint32_t rest = heads & ~kSpecialHead; rest != 0; rest &= rest - 1) {
    if (b.starts_with(kToolHeads[static_cast<size_t>(__builtin_ctz(rest))])) return true;
  }
  if (!parts_possible || !tool_part_words().found_in(b)) return false;
  for (std::string_view part : kToolParts) {
    if (contains(b, part)) return true;
  }
  if (contains(b, "[internal]")) {
    const auto words = utils::split_white_space(b);
    if (!words.empty() && is_step_number(words.front())) return true;
  }
  return false;
}

}  // namespace

bool is_diagnostic_anchor_line(std::string_view line) {
  const std::string_view body = utils::trim_start(line);
  // The anchors are told apart by their first byte: most lines open with none of them.
  if (body.empty()) return false;
  switch (body.front()) {
    case '-': return body.starts_with("-->");
    case 'w': return body.starts_with("warning:");
    case 'n': return body.starts_with("note:");
    case 'h': return body.starts_with("help:");
    case 'e': return body.starts_with("error[") || body.starts_with("error:");
    default: return false;
  }
}

bool is_tool_anchor_line(std::string_view line) { return tool_anchor_line(line, true); }

bool SmartPathPlugin::has_tool_anchor(std::string_view text) {
  const bool parts_possible = tool_part_words().found_in(text);
  return any_line(text, [parts_possible](std::string_view line) { return tool_anchor_line(line, parts_possible); });
}

namespace {

// The parts the diagnostic anchors open with, in any ASCII case: every anchor line holds one.
const infra_tools_common::AsciiWords& anchor_words() {
  static const infra_tools_common::AsciiWords any_case({"-->", "error", "warning:", "note:", "help:"});
  return any_case;
}

}  // namespace

bool SmartPathPlugin::has_diagnostic_anchor(std::string_view text) {
  // Most texts hold none of the anchors anywhere: one pass for them in any ASCII case answers before any
  // line is cut. Past it the lines are read at once: an exact search for each part would stop at every
  // '-' and 'e' of a text that holds one, and a text with an anchor line holds each part it opens with.
  // Detection and compression of a slice both ask. The word pass reads less than the text's digest does,
  // so only the line pass, for a text that holds a word, is kept for the second asking.
  return anchor_words().found_in(text) &&
         utils::answer_once_per_text(text, [&] { return any_line(text, is_diagnostic_anchor_line); });
}

std::optional<std::string> drop_gutter_lines(std::string_view text) {
  std::optional<std::string> out;
  // Every gutter line holds a bar.
  if (text.find('|') == std::string_view::npos) return out;
  // A line goes only inside a diagnostic, after an anchor line, and every anchor line holds one of the
  // anchor words: the lines before the first word's line are neither anchors nor dropped, and are not
  // read. A text without the words loses no line.
  const size_t first_word = anchor_words().anchor_at_or_after(text, 0);
  if (first_word == std::string_view::npos) return out;
  const size_t from = text.rfind('\n', first_word) + 1;  // npos + 1 is 0: the word is on the first line
  bool in_diagnostic = false;
  bool dropped_last = false;
  size_t copied = 0;
  std::string_view last_kept_end;
  utils::for_each_line(text.substr(from), [&](const utils::TextLine& line) {
    bool drop = false;
    // The line trimmed at the start once: the anchor test and the trim read it.
    const std::string_view left = utils::trim_start(line.content);
    if (is_diagnostic_anchor_line(left)) {
      in_diagnostic = true;
    } else if (left.empty()) {
      // Blank: trim_start takes the white space trim_end would, so a line left with a byte is no blank.
      in_diagnostic = false;  // a blank line ends the diagnostic
    } else if (in_diagnostic && line.content.starts_with(' ') && left.starts_with('|')) {
      // rustc's empty gutter ("  |", "  |     ^^^"): indented, one bar. A table rule ("|---|---|") is no gutter.
      const std::string_view body = utils::trim_end(left);
      drop = body.find('|', 1) == std::string_view::npos && !has_alphanumeric(body);
    }
    dropped_last = drop;
    if (!drop) {
      last_kept_end = line.end;
      return true;
    }
    const auto start = static_cast<size_t>(line.content.data() - text.data());
    if (!out) {
      out.emplace();
      out->reserve(text.size());
    }
    out->append(text.substr(copied, start - copied));
    copied = start + line.content.size() + line.end.size();
    return true;
  });
  if (!out) return out;
  out->append(text.substr(copied));
  // A text that ended without a line end still does when its last line went.
  if (dropped_last && !text.ends_with('\n')) out->resize(out->size() - last_kept_end.size());
  return out;
}

namespace {

// Whether the text holds a path separator, as every claim needs: two byte searches, where find_first_of
// would search the set once per byte of the text.
bool holds_separator(std::string_view text) {
  return text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos;
}

}  // namespace

pd::Detection SmartPathPlugin::detect(const pd::Slice& slice) const {
  const std::string_view text = slice.view();
  if (!holds_separator(text)) return {false, 0.0f};
  const bool anchored = has_diagnostic_anchor(text) || has_tool_anchor(text);
  // Output headed by its echoed version-control command belongs to the version-control plugin, which
  // keeps a known command's output exact and keys the paths of the rest itself.
  if (anchored || core::plugin_config_loader::opens_with_vcs_command(text)) return {true, kAnchorConfidence};
  return {true, kPlainConfidence};
}

bool SmartPathPlugin::claims(const pd::Slice& slice) const { return holds_separator(slice.view()); }

bool SmartPathPlugin::claims_above(const pd::Slice& slice, float threshold) const {
  // Below both confidences it claims with, a claim is past the threshold whatever its anchors: the
  // separators alone tell, and the anchor searches are spared.
  if (threshold < std::min(kPlainConfidence, kAnchorConfidence)) {
    return holds_separator(slice.view());
  }
  return Plugin::claims_above(slice, threshold);
}

std::vector<pd::DetectLiteral> SmartPathPlugin::detect_literals() const {
  return {{"/", false}, {"\\", false}};
}

pd::CompressOutcome SmartPathPlugin::compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                                              core::dedup_engine::DedupEngine&, utils::Arena& arena) const {
  const std::string_view input = slice.view();
  std::string_view source = input;
  // Only a text with a diagnostic anchor loses gutter lines, and drop_gutter_lines reads its anchors
  // itself: asking has_diagnostic_anchor first would read the text once more for nothing.
  if (auto rebuilt = drop_gutter_lines(input)) source = arena.alloc_str(*rebuilt);
  utils::CowText result = core::path_compressor::replace_paths_in_text_scoped(source, dict, &arena);
  std::vector<pd::Token> tokens;
  if (result.is_borrowed() && result.view().data() == input.data() && !slice.text.is_borrowed()) {
    // The slice owns its text and dies before the token: keep a copy.
    tokens.push_back(pd::Token::text(utils::CowText::owned(std::string(input))));
  } else {
    tokens.push_back(pd::Token::text(std::move(result)));
  }
  return pd::CompressResult::of(std::move(tokens), kName);
}

std::string SmartPathPlugin::decompress(std::string_view text, const core::dictionary_engine::Dictionary&) const {
  return std::string(text);
}

}  // namespace ql::plugins::smart_path_plugin
