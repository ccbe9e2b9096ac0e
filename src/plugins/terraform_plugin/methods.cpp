#include <optional>
#include <string>
#include <vector>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/tool_signs.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/infra_tools_common/span.hpp"
#include "plugins/terraform_plugin/types.hpp"

namespace ql::plugins::terraform_plugin {

namespace utils = core::utils;

namespace {

// "# <address> will be <action>"; Terraform writes a replacement as "# <address> must be replaced".
const utils::Regex& res_re() {
  static const utils::Regex re(R"re(^\s*#\s+([A-Za-z0-9_./\-\[\]"]+)\s+(?:will|must) be\s+(.+)$)re");
  return re;
}

const utils::Regex& plan_re() {
  static const utils::Regex re(R"re(Plan:\s+(\d+)\s+to add,\s+(\d+)\s+to change,\s+(\d+)\s+to destroy)re");
  return re;
}

const itc::AsciiWords& detection_words() {
  static const itc::AsciiWords kWords = {"terraform will perform", "terraform plan", "terraform apply", "plan:",
                                         "changes to outputs:", ".tf line "};
  return kWords;
}

// Claims on Terraform's own lines: its command, "Terraform will perform ...", the "Plan: N to add" total,
// "# resource will be ..." headers, an outputs-only plan's "Changes to Outputs:" and a diagnostic's
// "on main.tf line 22, in ..." place (boxed or not), each opening a line; the summary loses unchanged
// attributes and notes.
const utils::ToolSigns& detection_signs() {
  static const utils::ToolSigns kSigns = {R"((?:\$ )?terraform (?:plan|apply|destroy)\b)",
                                          "Terraform will perform", R"(Plan: \d+ to add, \d+ to change)",
                                          R"(# [A-Za-z0-9_./\-\[\]"]+ (?:will|must) be )", "Changes to Outputs:",
                                          R"((?:\x{2502}\s+)?on \S+\.tf(?:\.json)? line \d+, in )"};
  return kSigns;
}

// What each sign holds within its line: the command's name, the plan's total, a resource head's " will be "
// or " must be ", the outputs head, a diagnostic's place, or the box's bar before a place on a line below.
const itc::AsciiWords& sign_words() {
  static const itc::AsciiWords kWords = {"terraform ",          "plan: ",         " will be ",      " must be ",
                                         "changes to outputs:", ".tf line ",      ".tf.json line ", "\u2502"};
  return kWords;
}

// Each run opens with its echoed command; several runs in one text are summarised one by one.
const utils::ToolSigns& run_heads() {
  static const utils::ToolSigns kHeads = {
      itc::echoed_command(R"(terraform (?:plan|apply|destroy|init|validate|refresh|import)\b)")};
  return kHeads;
}

// The one line that still says what a run without resource lines did; nothing when none applies.
std::optional<std::string> fallback_line(std::string_view text) {
  std::string low;
  itc::ascii_lower_into(text, low);
  if (low.find("no changes.") != std::string::npos) return "ST:[CLEAN]";
  if (low.find("import successful") != std::string::npos) return "IMPORT: successful";
  std::optional<std::string> found;
  if (low.find("switched to workspace") != std::string::npos) {
    utils::for_each_line(text, [&](const utils::TextLine& line) {
      if (!utils::trim_start(line.content).starts_with('*')) return true;
      found = "WS: " + std::string(utils::trim(line.content));
      return false;
    });
    return found;
  }
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    if (!line.content.starts_with("Terraform v")) return true;
    found = std::string(line.content);
    return false;
  });
  return found;
}

// A line of Terraform's diagnostic box without its "│" gutter, trimmed.
std::string_view unguttered(std::string_view t) {
  static constexpr std::string_view kGutter = "\u2502";
  if (t.starts_with(kGutter)) t.remove_prefix(kGutter.size());
  return utils::trim(t);
}

// Where an error's explanation ends: the box's closing "╵", or, written without the box, the next
// diagnostic or a line of the run's own ("Plan:", a resource comment, "Terraform ...").
bool ends_diagnostic(std::string_view t, bool boxed) {
  if (boxed) return t.starts_with("\u2575") || t.starts_with("\u2577");
  return t.starts_with("Error:") || t.starts_with("Warning:") || t.starts_with("Plan:") || t.starts_with('#') ||
         t.starts_with("Terraform ") || t.starts_with("\u2577");
}

}  // namespace

char change_code(std::string_view action) {
  std::string low;
  itc::ascii_lower_into(action, low);
  if (low.find("created") != std::string::npos) return 'A';
  if (low.find("destroyed") != std::string::npos) return 'D';
  if (low.find("updated") != std::string::npos || low.find("changed") != std::string::npos) return 'M';
  if (low.find("replaced") != std::string::npos) return 'R';
  return '*';
}

std::string compact_terraform(std::string_view text, itc::DictionaryEngine& dict) {
  itc::TimingSpan span("compact_terraform");
  std::vector<std::string> lines;
  itc::push_anchor(lines, text);
  std::vector<std::string> changes;
  std::optional<std::string> plan;
  uint64_t computed = 0;
  // Inside an error's explanation (the resource, "on main.tf line 10", the message): its lines are the
  // error's cause and are kept, squeezed, after the error line. Written without the box, the explanation
  // starts after a blank line right below the error line.
  enum class Diagnostic { none, boxed, plain_opening, plain } diagnostic = Diagnostic::none;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    const std::string_view t = utils::trim(line.content);
    if (diagnostic == Diagnostic::plain_opening) {
      diagnostic = t.empty() ? Diagnostic::plain : Diagnostic::none;
      if (t.empty()) return true;
    }
    if (diagnostic != Diagnostic::none) {
      if (!ends_diagnostic(t, diagnostic == Diagnostic::boxed)) {
        const std::string_view inner = unguttered(t);
        if (!inner.empty() && !inner.starts_with("Error:")) {
          changes.push_back(itc::compact_spaces(inner));
          return true;
        }
        if (inner.empty()) return true;
      }
      diagnostic = Diagnostic::none;
    }
    if (unguttered(t).starts_with("Error:")) {
      changes.emplace_back(t);
      diagnostic = t.starts_with("\u2502") ? Diagnostic::boxed : Diagnostic::plain_opening;
      return true;
    }
    if (t.starts_with('#')) {
      if (auto caps = res_re().captures(t)) {
        std::string change(1, change_code((*caps)[2]));
        change += ' ';
        change += dict.add_path_layered((*caps)[1]);
        changes.push_back(std::move(change));
        return true;
      }
    }
    if (t.find("(known after apply)") != std::string_view::npos) {
      ++computed;
      return true;
    }
    if (t.find("Plan:") != std::string_view::npos) {
      if (auto caps = plan_re().captures(t)) {
        plan = "PLAN: +" + std::string((*caps)[1]) + " ~" + std::string((*caps)[2]) + " -" + std::string((*caps)[3]);
        return true;
      }
    }
    if (itc::is_error_line(t)) changes.emplace_back(t);
    return true;
  });
  if (plan) lines.push_back(std::move(*plan));
  for (std::string& c : changes) lines.push_back(std::move(c));
  if (computed > 0) lines.push_back("computed: " + std::to_string(computed) + " attrs");
  if (lines.size() <= 1) {
    if (auto extra = fallback_line(text)) lines.push_back(std::move(*extra));
  }
  return itc::fallback_if_anchor_only(std::move(lines), text);
}

TerraformPlugin::TerraformPlugin()
    : ToolSummaryPlugin({.name = kName, .priority = kPriority, .sign_words = &sign_words()}, detection_words(),
                        detection_signs(), run_heads()) {}

}  // namespace ql::plugins::terraform_plugin
