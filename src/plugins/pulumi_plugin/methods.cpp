#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/tool_signs.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/infra_tools_common/span.hpp"
#include "plugins/pulumi_plugin/types.hpp"

namespace ql::plugins::pulumi_plugin {

namespace utils = core::utils;

namespace {

const utils::Regex& res_re() {
  static const utils::Regex re(
      R"re(^\s*(\+-|-\+|\+\+|--|[+\-~])\s+(?:(?:│|├─|└─)\s*)*([\w./-]+:[\w:./-]+)\s+([\w./-]+)(.*)$)re");
  return re;
}

const itc::AsciiWords& detection_words() {
  static const itc::AsciiWords kWords = {"previewing update", "updating (", "pulumi:pulumi:stack", "pulumi up"};
  return kWords;
}

// Claims on Pulumi's own lines, each opening a line: its command, "Previewing update (" / "Updating (" heads
// and the stack resource row; the summary counts the plan's changes and keeps errors.
const utils::ToolSigns& detection_signs() {
  static const utils::ToolSigns kSigns = {R"((?:\$ )?pulumi (?:up|preview|destroy|refresh)\b)",
                                          R"((?:Previewing update|Updating|Destroying|Refreshing) \()",
                                          R"((?:[-+~]+\s+|[├└│ ─+~-]+\s*)?pulumi:pulumi:Stack\b)"};
  return kSigns;
}

// What each sign holds within its line: the command's name, a section's heading with its bracket, or the
// stack resource's type.
const itc::AsciiWords& sign_words() {
  static const itc::AsciiWords kWords = {"pulumi ", "previewing update (", "updating (", "destroying (",
                                         "refreshing (", "pulumi:pulumi:stack"};
  return kWords;
}

// Each run opens with its echoed command, and each of its sections with its heading: `pulumi up` writes
// its preview ("Previewing update (dev)") and then the update ("Updating (dev)"), each with its own tree
// and totals. Runs and sections are summarised one by one, so no operation is counted twice.
const utils::ToolSigns& run_heads() {
  static const utils::ToolSigns kHeads = {
      itc::echoed_command(R"(pulumi (?:up|preview|destroy|refresh)\b)"),
      R"(^(?:Previewing (?:update|destroy|refresh)|Updating|Destroying|Refreshing) \()"};
  return kHeads;
}

bool is_name_byte(char c) { return itc::is_ascii_word(c) || c == '.' || c == '/' || c == '-'; }

// The operation sign at the start of `line`: two signs for a replacement, else one; empty for none.
std::string_view sign_at(std::string_view line) {
  if (line.empty() || (line[0] != '+' && line[0] != '-' && line[0] != '~')) return {};
  if (line.size() >= 2 && line[0] != '~' && (line[1] == '+' || line[1] == '-')) return line.substr(0, 2);
  return line.substr(0, 1);
}

// A replacement is written "+-" (or its steps "++", "--", "-+"); the others are one sign.
char op_letter(std::string_view sign) {
  if (sign.size() == 2) return 'R';
  return sign[0] == '+' ? 'A' : sign[0] == '~' ? 'M' : 'D';
}

// The steps a replacement is made of, as `--show-replacement-steps` writes them around its "+-" row: the
// replacement's creation ("++") and the replaced resource's deletion ("--").
bool replacement_step(std::string_view sign) { return sign == "++" || sign == "--"; }

// A resource's heading as `--diff` writes it: its sign (a space after a single one), its type and a colon,
// then the step in parentheses ("    ~ aws:iam/role:Role: (update)", "    +-aws:ec2/instance:Instance:
// (replace)"); its name follows on the "[urn=...]" line under it. Nothing for a line of another shape.
struct DiffHeading {
  std::string_view sign;
  std::string_view type;
};
std::optional<DiffHeading> parse_diff_heading(std::string_view t) {
  const std::string_view sign = sign_at(t);
  if (sign.empty()) return std::nullopt;
  size_t i = sign.size();
  if (sign.size() == 1) {
    if (i >= t.size() || t[i] != ' ') return std::nullopt;
    ++i;
  }
  const size_t type_start = i;
  while (i < t.size() && (is_name_byte(t[i]) || t[i] == ':')) ++i;
  const std::string_view type = t.substr(type_start, i - type_start);
  const std::string_view rest = t.substr(i);
  if (type.size() < 4 || !type.ends_with(':') || !rest.starts_with(" (") || !rest.ends_with(')')) return std::nullopt;
  const std::string_view bare = type.substr(0, type.size() - 1);
  const size_t colon = bare.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == bare.size()) return std::nullopt;
  return DiffHeading{sign, bare};
}

// The resource name a "[urn=urn:pulumi:stack::project::type::name]" line ends with.
std::optional<std::string_view> urn_name(std::string_view t) {
  if (!t.starts_with("[urn=") || !t.ends_with(']')) return std::nullopt;
  const std::string_view urn = t.substr(5, t.size() - 6);
  const size_t sep = urn.rfind("::");
  if (sep == std::string_view::npos || sep + 2 == urn.size()) return std::nullopt;
  return urn.substr(sep + 2);
}


// Whether an update's status column says the step failed ("**creating failed**").
bool failed_status(std::string_view rest) {
  std::string low;
  itc::ascii_lower_into(rest, low);
  return low.find("failed") != std::string::npos;
}

// Whether an update's status column says the step is still running ("creating (0s)", "updating (1s)"), as
// a run without a terminal writes each step's start: the resource's operation is its line when the step
// ends ("created (2s)", "**creating failed**").
bool step_in_progress(std::string_view rest) {
  rest = utils::trim_start(rest);
  const std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
  return word.size() > 3 && word.ends_with("ing") && !failed_status(rest);
}

// The one line that still says what a run without operations did; nothing when none applies.
std::optional<std::string> fallback_line(std::string_view text) {
  std::string low;
  itc::ascii_lower_into(text, low);
  std::optional<std::string> found;
  if (low.find("unchanged") != std::string::npos) {
    utils::for_each_line(text, [&](const utils::TextLine& line) {
      if (line.content.find("unchanged") == std::string_view::npos) return true;
      found = itc::compact_spaces(line.content);
      return false;
    });
    return found;
  }
  if (low.find("current stack outputs") != std::string::npos) {
    uint64_t outputs = 0;
    utils::for_each_line(text, [&](const utils::TextLine& line) {
      if (utils::trim_start(line.content).find(" : ") != std::string_view::npos) ++outputs;
      return true;
    });
    return "OUTPUTS: " + std::to_string(outputs);
  }
  if (low.find("successfully installed plugin") != std::string::npos) {
    utils::for_each_line(text, [&](const utils::TextLine& line) {
      if (line.content.find("Successfully installed") == std::string_view::npos) return true;
      found = itc::compact_spaces(line.content);
      return false;
    });
    return found;
  }
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    if (!line.content.starts_with('v')) return true;
    found = std::string(line.content);
    return false;
  });
  return found;
}

}  // namespace

std::optional<ResourceLine> parse_resource_line(std::string_view line) {
  if (!utils::is_ascii(line)) {
    auto caps = res_re().captures(line);
    if (!caps) return std::nullopt;
    return ResourceLine{(*caps)[1], (*caps)[2], (*caps)[3], (*caps)[4]};
  }
  // The pattern read directly: a sign, white space, a type (a run of name characters and ":" whose first
  // ":" has at least one character before and after it), white space and a name.
  size_t i = 0;
  while (i < line.size() && itc::is_ascii_space(line[i])) ++i;
  const std::string_view sign = sign_at(line.substr(i));
  if (sign.empty()) return std::nullopt;
  i += sign.size();
  const size_t after_sign = i;
  while (i < line.size() && itc::is_ascii_space(line[i])) ++i;
  if (i == after_sign) return std::nullopt;
  const size_t type_start = i;
  while (i < line.size() && (is_name_byte(line[i]) || line[i] == ':')) ++i;
  const std::string_view type = line.substr(type_start, i - type_start);
  const size_t colon = type.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == type.size()) return std::nullopt;
  const size_t after_type = i;
  while (i < line.size() && itc::is_ascii_space(line[i])) ++i;
  if (i == after_type) return std::nullopt;
  const size_t name_start = i;
  while (i < line.size() && is_name_byte(line[i])) ++i;
  if (i == name_start) return std::nullopt;
  return ResourceLine{sign, type, line.substr(name_start, i - name_start), line.substr(i)};
}

std::string compact_pulumi(std::string_view text, itc::DictionaryEngine& dict) {
  itc::TimingSpan span("compact_pulumi");
  std::vector<std::string> lines;
  itc::push_anchor(lines, text);
  struct Op {
    std::string_view sign;
    std::string resource;  // type, a space, name
    bool failed = false;
  };
  std::vector<Op> ops;
  std::optional<DiffHeading> heading;  // a `--diff` heading waiting for its "[urn=" line
  auto take_heading = [&](std::string_view name) {
    std::string resource(heading->type);
    if (!name.empty()) {
      resource += ' ';
      resource += name;
    }
    ops.push_back({heading->sign, std::move(resource)});
    heading.reset();
  };
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    const std::string_view t = utils::trim(line.content);
    if (heading) {
      if (auto name = urn_name(t)) {
        take_heading(*name);
        return true;
      }
    }
    if (!t.empty() && (t[0] == '+' || t[0] == '-' || t[0] == '~')) {
      if (auto res = parse_resource_line(t); res && !step_in_progress(res->rest)) {
        std::string resource(res->type);
        resource += ' ';
        resource += res->name;
        ops.push_back({res->sign, std::move(resource), failed_status(res->rest)});
        return true;
      }
      if (auto diff = parse_diff_heading(t)) {
        if (heading) take_heading({});
        heading = diff;
        return true;
      }
    }
    if (t.starts_with("Resources:")) {
      lines.push_back(itc::compact_spaces(t));
    } else if (itc::is_error_line(t)) {
      lines.emplace_back(t);
    }
    return true;
  });
  if (heading) take_heading({});
  // A replacement shown with its steps is one operation: its "+-" row stands for the steps beside it.
  std::set<std::string_view> replaced;
  for (const Op& op : ops) {
    if (op.sign.size() == 2 && !replacement_step(op.sign)) replaced.insert(op.resource);
  }
  std::map<char, uint64_t> counts;
  std::vector<std::string> op_lines;
  for (const Op& op : ops) {
    if (replacement_step(op.sign) && replaced.count(op.resource) > 0) continue;
    const char letter = op_letter(op.sign);
    ++counts[op.failed ? '!' : letter];
    std::string out(1, letter);
    out += ' ';
    out += dict.add_path_layered(op.resource);
    if (op.failed) out += " failed";
    op_lines.push_back(std::move(out));
  }
  if (!op_lines.empty()) {
    std::string totals = "OPS: +" + std::to_string(counts['A']) + " ~" + std::to_string(counts['M']) + " -" +
                         std::to_string(counts['D']);
    if (counts['R'] > 0) totals += " +-" + std::to_string(counts['R']);
    if (counts['!'] > 0) totals += " failed=" + std::to_string(counts['!']);
    lines.push_back(std::move(totals));
    for (std::string& op : op_lines) lines.push_back(std::move(op));
  }
  if (lines.size() < 2) {
    if (auto extra = fallback_line(text)) lines.push_back(std::move(*extra));
  }
  return itc::fallback_if_anchor_only(std::move(lines), text);
}

PulumiPlugin::PulumiPlugin()
    : ToolSummaryPlugin({.name = kName, .priority = kPriority, .sign_words = &sign_words()}, detection_words(),
                        detection_signs(), run_heads()) {}

}  // namespace ql::plugins::pulumi_plugin
