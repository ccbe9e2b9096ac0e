#include <algorithm>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/utils/line_rewrite.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/summary_note.hpp"
#include "core/utils/tool_signs.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/cloudformation_plugin/types.hpp"
#include "plugins/infra_tools_common/span.hpp"
#include "plugins/structured_common/types.hpp"

namespace ql::plugins::cloudformation_plugin {

namespace utils = core::utils;

namespace {

const utils::Regex& event_re() {
  static const utils::Regex re(R"re((?i)([A-Z0-9]+_[A-Z0-9_]+)\s+([A-Za-z0-9-]+)?\s*(.*)$)re");
  return re;
}

const itc::AsciiWords& detection_words() {
  static const itc::AsciiWords kWords = {"cloudformation", "aws cloudformation", "create_in_progress",
                                         "update_rollback"};
  return kWords;
}

// Claims on CloudFormation's own lines: the `aws cloudformation` command, a stack status standing as a field
// of an event row (upper case, between blanks or table bars), or a JSON "ResourceStatus"/"StackStatus"; the
// summary counts statuses and keeps the first 80 events and 8 failures, saying how many more it left out; a
// JSON document loses its events' ids and ARNs.
const utils::ToolSigns& detection_signs() {
  static const utils::ToolSigns kSigns = {
      R"((?:\$ )?aws cloudformation\b)",
      R"((?:[^\n]*[\s|])?(?:CREATE|UPDATE|DELETE|IMPORT|ROLLBACK|REVIEW)_[A-Z_]*(?:IN_PROGRESS|COMPLETE|FAILED)(?:[\s|]|$))",
      R"re("(?:ResourceStatus|StackStatus)": ")re"};
  return kSigns;
}

// What each sign holds within its line: the command's name, the end of a stack status, or the quoted
// status field's name and colon.
const itc::AsciiWords& sign_words() {
  static const itc::AsciiWords kWords = {"aws cloudformation", "in_progress", "complete", "failed", "status\": \""};
  return kWords;
}

// Each run opens with its echoed command; several runs in one text are summarised one by one.
const utils::ToolSigns& run_heads() {
  static const utils::ToolSigns kHeads = {itc::echoed_command(R"(aws cloudformation\b)")};
  return kHeads;
}

bool is_table_rule(std::string_view t) {
  return std::all_of(t.begin(), t.end(), [](char c) { return c == '|' || c == '-'; });
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return out;
}

using json = nlohmann::json;

// A member's text, empty when it is absent or no string.
std::string_view text_member(const json& event, const char* key) {
  auto it = event.find(key);
  return it != event.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view();
}

}  // namespace

std::optional<std::string> stack_event_rows(const structured_common::JsonBelow& below) {
  const json* events = &below.document;
  if (events->is_object()) {
    auto it = events->find("StackEvents");
    if (it == events->end()) return std::nullopt;
    events = &*it;
  }
  if (!events->is_array() || events->empty()) return std::nullopt;
  std::string rows(below.above);
  for (const json& event : *events) {
    if (!event.is_object() || text_member(event, "ResourceStatus").empty()) return std::nullopt;
    std::string row;
    for (const char* key : {"Timestamp", "ResourceStatus", "ResourceType", "LogicalResourceId", "ResourceStatusReason"}) {
      const std::string_view value = text_member(event, key);
      if (value.empty()) continue;
      if (!row.empty()) row.push_back(' ');
      row.append(value);
    }
    rows.append(row).push_back('\n');
  }
  return rows;
}

std::optional<std::string_view> status_word(std::string_view line) {
  if (line.find('_') == std::string_view::npos) return std::nullopt;
  if (!utils::is_ascii(line)) {
    auto caps = event_re().captures(line);
    if (!caps) return std::nullopt;
    return (*caps)[1];
  }
  // The pattern's leftmost match, read directly: in each run of letters, digits and "_" that white space
  // follows, the match starts at the run's first letter or digit, and needs an "_" after that start with
  // at least one more character of the run after the "_".
  size_t i = 0;
  while (i < line.size()) {
    if (!itc::is_ascii_word(line[i])) {
      ++i;
      continue;
    }
    const size_t run = i;
    size_t end = i;
    while (end < line.size() && itc::is_ascii_word(line[end])) ++end;
    i = end;
    if (end == line.size() || !itc::is_ascii_space(line[end])) continue;
    size_t start = run;
    while (start < end && line[start] == '_') ++start;
    const size_t underscore = line.find('_', start);
    if (start == end || underscore >= end - 1) continue;
    return line.substr(start, end - start);
  }
  return std::nullopt;
}

std::string compact_cloudformation(std::string_view input) {
  itc::TimingSpan span("compact_cloudformation");
  // `--output json` writes each event as an object of many lines: read as one row each, its status counts.
  // Any other JSON document (a stack's description, say) is left as written, to the JSON plugins.
  std::optional<std::string> rows;
  if (const auto below = structured_common::json_document_below(input)) {
    rows = stack_event_rows(*below);
    if (!rows) return std::string(input);
  }
  const std::string_view text = rows ? std::string_view(*rows) : input;
  std::vector<std::string> lines;
  itc::push_anchor(lines, text);
  const std::string first = lines.empty() ? std::string() : lines.front();
  std::map<std::string, uint64_t> counts;
  std::vector<std::string> events;
  std::vector<std::string> failures;
  uint64_t hidden_events = 0, hidden_lines = 0, hidden_failures = 0;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    const std::string_view t = utils::trim(line.content);
    if (t.empty() || is_table_rule(t)) return true;
    if (t == first) {
      // The anchor stands as written; an event row standing first still counts with the others.
      if (auto status = status_word(t)) ++counts[ascii_upper(*status)];
      return true;
    }
    if (auto status = status_word(t)) {
      std::string key = ascii_upper(*status);
      const bool failure = key.find("FAILED") != std::string::npos || key.find("ROLLBACK") != std::string::npos;
      ++counts[std::move(key)];
      // Only the first lines are written: later ones are counted, not squeezed.
      bool shown = false;
      if (failure && failures.size() < kMaxFailureLines) {
        failures.push_back(itc::compact_spaces(t));
        shown = true;
      }
      if (events.size() < kMaxEventLines) {
        events.push_back(itc::compact_spaces(t));
        shown = true;
      }
      if (!shown) ++(failure ? hidden_failures : hidden_events);
      return true;
    }
    if (itc::is_error_line(t)) {
      if (failures.size() < kMaxFailureLines) {
        failures.emplace_back(t);
      } else {
        ++hidden_failures;
      }
    } else if (events.size() < kMaxEventLines) {
      events.push_back(itc::compact_spaces(t));
    } else {
      ++hidden_lines;
    }
    return true;
  });
  if (!counts.empty()) {
    std::string line = "EVENTS:";
    for (const auto& [key, n] : counts) {
      line += ' ';
      line += key;
      line += '=';
      line += std::to_string(n);
    }
    lines.push_back(std::move(line));
  }
  for (std::string& e : events) lines.push_back(std::move(e));
  if (hidden_events > 0) lines.push_back(utils::more_not_shown(hidden_events, "events"));
  if (hidden_lines > 0) lines.push_back(utils::more_not_shown(hidden_lines, "lines"));
  std::unordered_set<std::string> written(lines.begin(), lines.end());
  for (std::string& f : failures) {
    if (!written.insert(f).second) continue;
    lines.push_back(std::move(f));
  }
  if (hidden_failures > 0) lines.push_back(utils::more_not_shown(hidden_failures, "failures"));
  if (lines.size() < 2) {
    size_t added = 0;
    utils::for_each_line(text, [&](const utils::TextLine& line) {
      if (utils::trim(line.content).empty()) return true;
      lines.push_back(itc::compact_spaces(line.content));
      return ++added < kMaxEventLines;
    });
  }
  return itc::fallback_if_anchor_only(std::move(lines), text);
}

CloudFormationPlugin::CloudFormationPlugin()
    : ToolSummaryPlugin({.name = kName, .priority = kPriority, .sign_words = &sign_words()}, detection_words(),
                        detection_signs(), run_heads()) {}

}  // namespace ql::plugins::cloudformation_plugin
