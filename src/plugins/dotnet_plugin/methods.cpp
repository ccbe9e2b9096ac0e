#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/utils/line_rewrite.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/text_utils.hpp"
#include "plugins/dotnet_plugin/types.hpp"

namespace ql::plugins::dotnet_plugin {

namespace utils = core::utils;
namespace de = core::dictionary_engine;

namespace {

// Both patterns are applied to one line at a time, so that no match runs on across a line end.
struct FrameRe {
  utils::Regex re{
      R"((?m)^\s*at\s+(?P<method>[\w\.<>]+)\((?P<args>.*)\)(?:\s+in\s+(?P<file>.*?):line\s+(?P<line>\d+))?)"};
  size_t method = static_cast<size_t>(re.group_index("method"));
  size_t file = static_cast<size_t>(re.group_index("file"));
  size_t line = static_cast<size_t>(re.group_index("line"));
};

// A frame with a location, its argument list ending at the first ")" a location follows, so that a path
// holding ")" ("C:\Program Files (x86)\...") stays whole.
struct LocatedFrameRe {
  utils::Regex re{R"(^\s*at\s+(?P<method>[\w\.<>]+)\((?P<args>.*?)\)\s+in\s+(?P<file>.*?):line\s+(?P<line>\d+))"};
  size_t method = static_cast<size_t>(re.group_index("method"));
  size_t file = static_cast<size_t>(re.group_index("file"));
  size_t line = static_cast<size_t>(re.group_index("line"));
};


struct MsbuildRe {
  utils::Regex re{R"((?m)^(?P<file>.*)\((?P<line>\d+),(?P<col>\d+)\):\s+error\s+(?P<code>CS\d+):\s+(?P<msg>.*))"};
  size_t file = static_cast<size_t>(re.group_index("file"));
  size_t line = static_cast<size_t>(re.group_index("line"));
  size_t col = static_cast<size_t>(re.group_index("col"));
  size_t code = static_cast<size_t>(re.group_index("code"));
  size_t msg = static_cast<size_t>(re.group_index("msg"));
};

const FrameRe& frame_re() {
  static const FrameRe compiled;
  return compiled;
}

const LocatedFrameRe& located_frame_re() {
  static const LocatedFrameRe compiled;
  return compiled;
}

const MsbuildRe& msbuild_re() {
  static const MsbuildRe compiled;
  return compiled;
}

const utils::Regex& user_folder_re() {
  static const utils::Regex re(R"([a-zA-Z]:\\Users\\[^\\]+\\)");
  return re;
}

// Whether the line can be a frame: after its ASCII blanks come "at" and a blank; a byte outside ASCII in
// either place may be a blank of another script.
bool may_be_frame(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && utils::is_ascii_space(line[i])) ++i;
  if (i < line.size() && static_cast<unsigned char>(line[i]) >= 0x80) return true;
  if (!line.substr(i).starts_with("at") || i + 2 >= line.size()) return false;
  const char after = line[i + 2];
  return utils::is_ascii_space(after) || static_cast<unsigned char>(after) >= 0x80;
}

bool may_be_msbuild_error(std::string_view line) {
  return line.find("):") != std::string_view::npos && line.find("error") != std::string_view::npos &&
         line.find("CS") != std::string_view::npos;
}

}  // namespace

std::optional<StackFrame> match_frame_pattern(std::string_view line) {
  const LocatedFrameRe& located = located_frame_re();
  if (auto caps = located.re.captures(line)) {
    return StackFrame{(*caps)[located.method], (*caps)[located.file], (*caps)[located.line]};
  }
  const FrameRe& p = frame_re();
  auto caps = p.re.captures(line);
  if (!caps) return std::nullopt;
  return StackFrame{(*caps)[p.method], (*caps)[p.file], (*caps)[p.line]};
}

std::optional<StackFrame> match_frame_ascii(std::string_view line) {
  const size_t n = line.size();
  size_t i = 0;
  auto blanks = [&] {
    const size_t start = i;
    while (i < n && utils::is_ascii_space(line[i])) ++i;
    return i - start;
  };
  auto method_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '<' || c == '>';
  };
  blanks();
  if (line.substr(i, 2) != "at") return std::nullopt;
  i += 2;
  if (blanks() == 0) return std::nullopt;
  const size_t method_at = i;
  while (i < n && method_char(line[i])) ++i;
  if (i == method_at || i == n || line[i] != '(') return std::nullopt;
  StackFrame out;
  out.method = line.substr(method_at, i - method_at);
  // The argument list ends at the first ')' that a location follows ("in", the file, ":line" and a
  // number), so a path holding ')' stays whole; without a location it runs to the last ')' of the line.
  const size_t open = i;
  if (line.rfind(')') == std::string_view::npos || line.rfind(')') <= open) return std::nullopt;
  // Each ":line" followed by blanks and digits, with where its number starts and ends; found once, so a
  // line of many ')' is read in one pass per candidate at most.
  struct LineMark {
    size_t at, digits, end;
  };
  std::vector<LineMark> marks;
  for (size_t at = line.find(":line", open); at != std::string_view::npos; at = line.find(":line", at + 1)) {
    size_t k = at + 5;
    const size_t gap = k;
    while (k < n && utils::is_ascii_space(line[k])) ++k;
    const size_t digits = k;
    while (k < n && line[k] >= '0' && line[k] <= '9') ++k;
    if (k == gap || digits == gap || k == digits) continue;
    marks.push_back({at, digits, k});
  }
  if (marks.empty()) return out;
  for (size_t close = line.find(')', open + 1); close != std::string_view::npos; close = line.find(')', close + 1)) {
    i = close + 1;
    if (blanks() == 0 || line.substr(i, 2) != "in") continue;
    i += 2;
    if (blanks() == 0) continue;
    // The file is the shortest text followed by a ":line" mark.
    const auto mark = std::lower_bound(marks.begin(), marks.end(), i,
                                       [](const LineMark& m, size_t pos) { return m.at < pos; });
    if (mark == marks.end()) break;  // no location after this ')', nor after any later one
    out.file = line.substr(i, mark->at - i);
    out.line = line.substr(mark->digits, mark->end - mark->digits);
    return out;
  }
  return out;
}

std::optional<StackFrame> match_frame(std::string_view line) {
  if (!may_be_frame(line)) return std::nullopt;
  // Past ASCII, blanks, word characters and digits of other scripts count: the pattern decides.
  for (char c : line) {
    if (static_cast<unsigned char>(c) >= 0x80) return match_frame_pattern(line);
  }
  return match_frame_ascii(line);
}

std::optional<std::string> rewrite_stack_frame(std::string_view line) {
  auto frame = match_frame(line);
  if (!frame) return std::nullopt;
  std::string out = "  at ";
  out.append(frame->method).append("(...)");
  if (!frame->file.empty()) {
    out.append(" in ").append(frame->file);
    if (!frame->line.empty()) out.append(":line ").append(frame->line);
  }
  return out;
}

std::optional<std::string> rewrite_msbuild_error(std::string_view line) {
  if (!may_be_msbuild_error(line)) return std::nullopt;
  const MsbuildRe& p = msbuild_re();
  auto caps = p.re.captures(line);
  if (!caps) return std::nullopt;
  std::string out;
  out.reserve(line.size());
  out.append((*caps)[p.file]).append("(").append((*caps)[p.line]).append(",").append((*caps)[p.col]);
  out.append("): error ").append((*caps)[p.code]).append(": ").append((*caps)[p.msg]);
  return out;
}

bool has_stack_frame(std::string_view text) {
  // A frame's line opens with a blank, the "a" of "at" or a byte past ASCII (a blank of another script):
  // the line starts are found block by block, and only the lines opening so are cut out and read.
  return utils::first_line_start_where(text, 0, text.size(), [&](size_t start) {
           const char c = text[start];
           if (c != 'a' && static_cast<unsigned char>(c) < 0x80 && !utils::is_ascii_space(c)) return false;
           return match_frame(utils::line_at(text, start).content).has_value();
         }) != std::string_view::npos;
}

bool has_msbuild_error(std::string_view text) {
  // Every line the rewrite reads holds "):" and "CS": a text without either has none, and only the lines
  // holding "):" are read.
  if (text.find("CS") == std::string_view::npos || text.find("):") == std::string_view::npos) return false;
  bool found = false;
  utils::for_each_line_holding(text, "):", [&](const utils::TextLine& line) {
    const std::optional<std::string> respaced = rewrite_msbuild_error(line.content);
    found = respaced.has_value() && *respaced != line.content;
    return !found;
  });
  return found;
}

std::string compress_dotnet_text(const DotNetOptions& options, std::string_view text) {
  if (!options.rewrite_stack_frames && !options.rewrite_msbuild_errors) return std::string(text);
  auto rewritten = utils::rewrite_lines(text, [&](std::string_view line, std::string& out) {
    // Frames first, then compiler errors on what the frame pass left.
    std::optional<std::string> frame = options.rewrite_stack_frames ? rewrite_stack_frame(line) : std::nullopt;
    const std::string_view current = frame ? std::string_view(*frame) : line;
    std::optional<std::string> error =
        options.rewrite_msbuild_errors ? rewrite_msbuild_error(current) : std::nullopt;
    if (error) {
      out.append(*error);
    } else if (frame) {
      out.append(*frame);
    } else {
      return false;
    }
    return true;
  });
  if (!rewritten) return std::string(text);
  return utils::roi::prefer_non_expanding(text, std::move(*rewritten));
}

// Claims stack frames ("   at Ns.Type.Method(...)" at a line start) and compiler error lines its rewrite
// respaces; a frame loses its argument list. A compiler error line already in single-blank spacing (as the
// compiler writes it) is nothing to rewrite: a build of such lines is left to the plugins that key its
// paths and repeated lines.
pd::Detection DotNetPlugin::detect_text(std::string_view text) {
  float score = 0.0f;
  if (text.find("System.") != std::string_view::npos || text.find("Microsoft.") != std::string_view::npos) {
    score = kNamespaceScore;
  }
  if (has_stack_frame(text)) score += kFrameScore;
  if (has_msbuild_error(text)) score += kMsbuildScore;
  return {score > kNamespaceScore, std::min(score, 1.0f)};
}

pd::Detection DotNetPlugin::detect(const pd::Slice& slice) const { return detect_text(slice.view()); }

std::vector<pd::DetectLiteral> DotNetPlugin::detect_literals() const { return {{"(", false}}; }

pd::CompressOutcome DotNetPlugin::compress(const pd::Slice& slice, de::DictionaryEngine&,
                                           core::dedup_engine::DedupEngine&, utils::Arena&) const {
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(compress_dotnet_text(options_, slice.view())));
  return pd::CompressResult::of(std::move(tokens), kName);
}

std::string DotNetPlugin::decompress(std::string_view text, const de::Dictionary&) const { return std::string(text); }

std::string DotNetPlugin::normalize(std::string_view text) const {
  return user_folder_re().replace_all_with(text, [](const utils::Captures&) { return std::string(R"(C:\Users\[USER]\)"); });
}

}  // namespace ql::plugins::dotnet_plugin
