// Reading Xcode log lines into record fields, and record lines back into log lines.
#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <string>
#include <string_view>

#include "core/path_compressor/path_compressor.hpp"
#include "core/utils/expansion_budget.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/xcode_log_plugin/types.hpp"

namespace ql::plugins::xcode_log_plugin {

namespace utils = core::utils;
namespace de = core::dictionary_engine;

namespace {

struct CommandRe {
  utils::Regex re{
      R"(^(?P<cmd>[A-Z][a-zA-Z0-9_]+)\s+(?P<dest>[^\s]+)(?:\s+(?P<src>[^\s]+))?\s+(?P<rest>\(in target.*)$)"};
  size_t cmd = static_cast<size_t>(re.group_index("cmd"));
  size_t dest = static_cast<size_t>(re.group_index("dest"));
  size_t src = static_cast<size_t>(re.group_index("src"));
  size_t rest = static_cast<size_t>(re.group_index("rest"));
};

struct ToolRe {
  utils::Regex re{
      R"(^(?P<indent>\s*)(?P<bin>/Applications/Xcode\.app/[^\s]+|/usr/bin/[^\s]+)\s+(?P<args>.*)$)"};
  size_t indent = static_cast<size_t>(re.group_index("indent"));
  size_t bin = static_cast<size_t>(re.group_index("bin"));
  size_t args = static_cast<size_t>(re.group_index("args"));
};

const CommandRe& command_re() {
  static const CommandRe compiled;
  return compiled;
}

const ToolRe& tool_re() {
  static const ToolRe compiled;
  return compiled;
}

bool has_bar(std::string_view field) { return field.find('|') != std::string_view::npos; }

bool all_spaces(std::string_view text) { return text.find_first_not_of(' ') == std::string_view::npos; }

size_t offset_in(std::string_view line, std::string_view part) { return static_cast<size_t>(part.data() - line.data()); }

// Whether `next` starts one blank after `prev` ends.
bool one_blank_between(std::string_view line, std::string_view prev, std::string_view next) {
  const size_t gap = offset_in(line, prev) + prev.size();
  return gap < line.size() && line[gap] == ' ' && offset_in(line, next) == gap + 1;
}

}  // namespace

std::optional<CommandLine> match_command(std::string_view line) {
  // The step word starts the line with a capital, and the tail holds "(in target".
  if (line.empty() || line[0] < 'A' || line[0] > 'Z' || line.find(kInTarget) == std::string_view::npos) {
    return std::nullopt;
  }
  const CommandRe& p = command_re();
  auto caps = p.re.captures(line);
  if (!caps) return std::nullopt;
  CommandLine out;
  out.cmd = (*caps)[p.cmd];
  out.dest = (*caps)[p.dest];
  out.src = (*caps)[p.src];
  out.rest = (*caps)[p.rest];
  return out;
}

std::optional<ToolLine> match_tool(std::string_view line) {
  if (line.find(kUsrBin) == std::string_view::npos && line.find(kXcodeBundle) == std::string_view::npos) {
    return std::nullopt;
  }
  // The tool's path opens the line after its blanks: a line whose first other byte is not '/' is none
  // ("[1/151] /usr/bin/clang ..."). A byte past ASCII may be a blank of another script: the pattern decides.
  const size_t first = static_cast<size_t>(
      std::find_if_not(line.begin(), line.end(), [](char c) { return utils::is_ascii_space(c); }) - line.begin());
  if (first == line.size() || (line[first] != '/' && static_cast<unsigned char>(line[first]) < 0x80)) {
    return std::nullopt;
  }
  const ToolRe& p = tool_re();
  auto caps = p.re.captures(line);
  if (!caps) return std::nullopt;
  return ToolLine{(*caps)[p.indent], (*caps)[p.bin], (*caps)[p.args]};
}

std::optional<PrefixedLine> match_prefixed(std::string_view line, std::string_view prefix) {
  std::string_view body = utils::trim_start(line);
  if (!body.starts_with(prefix)) return std::nullopt;
  PrefixedLine out;
  // Characters, not bytes: every byte that does not continue a UTF-8 sequence starts one.
  for (char c : line.substr(0, line.size() - body.size())) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++out.width;
  }
  while (body.starts_with(prefix)) body.remove_prefix(prefix.size());
  out.operand = utils::trim(body);
  return out;
}

bool is_probe_line(std::string_view line) {
  if (line.find("/dev/null") == std::string_view::npos) return false;
  return line.find("clang") != std::string_view::npos || line.find("libtool") != std::string_view::npos;
}

std::optional<uint64_t> read_width(std::string_view field) {
  if (field.starts_with('+')) field.remove_prefix(1);
  if (field.empty() || field[0] < '0' || field[0] > '9') return uint64_t{0};
  uint64_t value = 0;
  const auto [end, err] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (end != field.data() + field.size()) return uint64_t{0};  // digits, then something else
  // Too many digits for 64 bits reads as out of range: far too wide as well.
  if (err != std::errc() || value > kMaxWidth) return std::nullopt;
  return value;
}

std::optional<LineRecord> read_record(std::string_view line) {
  if (auto c = match_command(line)) {
    // The restore splits the first fields at '|' and joins all four with single blanks.
    if (has_bar(c->dest) || has_bar(c->src)) return std::nullopt;
    const std::string_view before_rest = c->src.empty() ? c->dest : c->src;
    if (!one_blank_between(line, c->cmd, c->dest) || !one_blank_between(line, before_rest, c->rest)) {
      return std::nullopt;
    }
    if (!c->src.empty() && !one_blank_between(line, c->dest, c->src)) return std::nullopt;
    return LineRecord{LineRecord::Kind::Command, 0, c->cmd, c->dest, c->src, c->rest};
  }
  if (auto t = match_tool(line)) {
    if (has_bar(t->bin) || !all_spaces(t->indent) || t->indent.size() > kMaxWidth) return std::nullopt;
    if (!one_blank_between(line, t->bin, t->args)) return std::nullopt;
    return LineRecord{LineRecord::Kind::Tool, t->indent.size(), {}, t->bin, {}, t->args};
  }
  for (const auto& [prefix, kind] : {std::pair{kCdPrefix, LineRecord::Kind::Cd},
                                     std::pair{kResponseFilePrefix, LineRecord::Kind::ResponseFile}}) {
    auto p = match_prefixed(line, prefix);
    if (!p) continue;
    // Restored as <width spaces><prefix><operand>: that has to be the line itself.
    if (p->width > kMaxWidth || !all_spaces(line.substr(0, p->width))) return std::nullopt;
    if (offset_in(line, p->operand) != p->width + prefix.size() ||
        p->width + prefix.size() + p->operand.size() != line.size()) {
      return std::nullopt;
    }
    return LineRecord{kind, p->width, {}, p->operand, {}, {}};
  }
  return std::nullopt;
}

void write_record(const LineRecord& record, de::DictionaryEngine& dict, bool text_as_macro, std::string& out) {
  // Keys in the order of the fields: destination (or tool, or directory), source, free text.
  const std::string path = dict.add_path_layered(record.path);
  switch (record.kind) {
    case LineRecord::Kind::Command: {
      const std::string src = record.src.empty() ? std::string() : dict.add_path_layered(record.src);
      out.append(kCommandTag).append(record.cmd).append("|").append(path).append("|").append(src).append("|");
      break;
    }
    case LineRecord::Kind::Tool:
      out.append(kToolTag).append(std::to_string(record.width)).append("|").append(path).append("|");
      break;
    case LineRecord::Kind::Cd:
    case LineRecord::Kind::ResponseFile:
      out.append(record.kind == LineRecord::Kind::Cd ? kCdTag : kResponseFileTag);
      out.append(std::to_string(record.width)).append("|").append(path);
      return;
  }
  // The free text with its paths as path tokens, then, when it repeats, as one macro token.
  const utils::CowText with_paths = core::path_compressor::replace_paths_in_text_scoped(record.text, dict, nullptr);
  if (text_as_macro) {
    out.append(dict.add_macro(with_paths.view()));
  } else {
    out.append(with_paths.view());
  }
}

bool restore_record(std::string_view line, utils::FieldResolver& resolver, std::string& out) {
  std::array<std::string_view, 4> f;
  if (line.starts_with(kCommandTag)) {
    if (utils::split_record_fields(line.substr(kCommandTag.size()), f) != 4) return false;
    out.append(f[0]).push_back(' ');
    resolver.append(out, f[1]);
    out.push_back(' ');
    if (!f[2].empty()) {
      resolver.append(out, f[2]);
      out.push_back(' ');
    }
    resolver.append(out, f[3]);
    return true;
  }
  if (line.starts_with(kToolTag)) {
    if (utils::split_record_fields(line.substr(kToolTag.size()), std::span(f.data(), 3)) != 3) return false;
    const auto width = read_width(f[0]);
    if (!width) return false;
    utils::charge_expansion(*width);
    out.append(static_cast<size_t>(*width), ' ');
    resolver.append(out, f[1]);
    out.push_back(' ');
    resolver.append(out, f[2]);
    return true;
  }
  for (const auto& [prefix, tag] : {std::pair{kCdPrefix, kCdTag}, std::pair{kResponseFilePrefix, kResponseFileTag}}) {
    if (!line.starts_with(tag)) continue;
    if (utils::split_record_fields(line.substr(tag.size()), std::span(f.data(), 2)) != 2) return false;
    const auto width = read_width(f[0]);
    if (!width) return false;
    utils::charge_expansion(*width + prefix.size());
    out.append(static_cast<size_t>(*width), ' ').append(prefix);
    resolver.append(out, f[1]);
    return true;
  }
  return false;
}

}  // namespace ql::plugins::xcode_log_plugin
