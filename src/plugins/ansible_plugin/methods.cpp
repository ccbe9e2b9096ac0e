#include <map>
#include <string>
#include <vector>

#include "core/utils/line_rewrite.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/ansible_plugin/types.hpp"
#include "plugins/infra_tools_common/span.hpp"

namespace ql::plugins::ansible_plugin {

namespace utils = core::utils;

namespace {

const utils::Regex& task_re() {
  static const utils::Regex re(R"re(^TASK \[(.+?)\])re");
  return re;
}
const utils::Regex& handler_re() {
  static const utils::Regex re(R"re(^RUNNING HANDLER \[(.+?)\])re");
  return re;
}
const utils::Regex& host_re() {
  static const utils::Regex re(R"re(^(ok|changed|failed|unreachable|skipping): \[([^\]]+)\](?:\s*=>\s*(.+))?)re");
  return re;
}
const utils::Regex& recap_re() {
  static const utils::Regex re(R"re(^(\S+)\s+:\s+(.+)$)re");
  return re;
}
const utils::Regex& item_host_re() {
  static const utils::Regex re(R"re(^([^\[]+)\[([^\]]+)\]$)re");
  return re;
}
const utils::Regex& msg_re() {
  static const utils::Regex re(R"re("msg"\s*:\s*"([^"]+)")re");
  return re;
}
const utils::Regex& item_re() {
  static const utils::Regex re(R"re(^\(item=([^)]+)\))re");
  return re;
}
const utils::Regex& loc_re() {
  static const utils::Regex re(R"re('([^']+)': line (\d+), column (\d+))re");
  return re;
}

const itc::AsciiWords& detection_words() {
  static const itc::AsciiWords kWords = {"play [", "task [", "play recap", "ansible-playbook"};
  return kWords;
}

// Whether a host-result pattern could match: the line opens with one of its statuses and ": [".
bool may_be_host_line(std::string_view t) {
  for (std::string_view s : {"ok: [", "changed: [", "failed: [", "unreachable: [", "skipping: ["}) {
    if (t.starts_with(s)) return true;
  }
  return false;
}

void add_task(std::vector<std::string>& order, std::string name) {
  for (const std::string& known : order) {
    if (known == name) return;
  }
  order.push_back(std::move(name));
}

template <class Range>
std::string joined(const Range& parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out += sep;
    out += p;
    first = false;
  }
  return out;
}

}  // namespace

std::string compact_ansible_syntax_error(std::string_view text) {
  itc::TimingSpan span("compact_ansible_syntax_error");
  std::string cause;
  bool seen_error = false;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    const std::string_view t = utils::trim(line.content);
    if (t.starts_with("ERROR!")) {
      seen_error = true;
      return true;
    }
    if (!seen_error || t.empty() || t.starts_with("The ")) return true;
    cause = itc::compact_spaces(t);
    return false;
  });
  if (cause.empty()) cause = "unknown syntax problem";
  std::string out = "ERROR! YAML syntax: " + cause;
  if (auto loc = loc_re().captures(text)) {
    out += " @";
    out += (*loc)[1];
    out += ':';
    out += (*loc)[2];
    out += ':';
    out += (*loc)[3];
  }
  return out;
}

std::optional<std::string> compact_ansible_loop_item(std::string_view text) {
  itc::TimingSpan span("compact_ansible_loop_item");
  const std::string_view t = utils::trim(text);
  if (!t.starts_with("(item=")) return std::nullopt;
  auto caps = item_re().captures(t);
  if (!caps) return std::nullopt;
  return itc::compact_spaces((*caps)[1]);
}

std::optional<std::string> compact_ansible_detail(std::string_view status, std::string_view text) {
  itc::TimingSpan span("compact_ansible_detail");
  const std::string_view t = utils::trim(text);
  if (t.empty()) return std::nullopt;
  if (auto caps = msg_re().captures(t)) return "msg=" + itc::compact_spaces((*caps)[1]);
  std::string low;
  itc::ascii_lower_into(t, low);
  if (status == "failed" || status == "unreachable" ||
      itc::contains_any(low, {"error", "exception", "stderr", "traceback"})) {
    return itc::compact_spaces(t);
  }
  return std::nullopt;
}

std::string compact_ansible_hosts(const std::vector<std::string>& labels) {
  itc::TimingSpan span("compact_ansible_hosts");
  std::vector<std::string> plain;
  std::map<std::string, std::vector<std::string>> items;
  for (const std::string& label : labels) {
    if (label.ends_with(']')) {
      if (auto caps = item_host_re().captures(label)) {
        items[std::string((*caps)[1])].emplace_back((*caps)[2]);
        continue;
      }
    }
    plain.push_back(label);
  }
  for (const auto& [host, list] : items) plain.push_back(host + "[" + joined(list, ",") + "]");
  return joined(plain, ",");
}

std::string compact_ansible(std::string_view text) {
  itc::TimingSpan span("compact_ansible");
  std::vector<std::string> lines;
  itc::push_anchor(lines, text);
  if (text.find("ERROR! Syntax Error") != std::string_view::npos) {
    lines.push_back(compact_ansible_syntax_error(text));
    return itc::fallback_if_anchor_only(std::move(lines), text);
  }
  std::string current;
  std::vector<std::string> order;
  // task -> status -> host labels; statuses walked in byte order.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> results;
  std::map<std::string, std::vector<std::string>> details;
  std::vector<std::string> recap;
  bool in_recap = false;
  bool after_error = false;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    const std::string_view t = utils::trim(line.content);
    if (t.starts_with("PLAY RECAP")) {
      in_recap = true;
      after_error = false;
      return true;
    }
    if (t.starts_with("TASK [")) {
      if (auto caps = task_re().captures(t)) {
        current = std::string((*caps)[1]);
        add_task(order, current);
        after_error = false;
        return true;
      }
    }
    if (t.starts_with("RUNNING HANDLER [")) {
      if (auto caps = handler_re().captures(t)) {
        current = "HANDLER " + std::string((*caps)[1]);
        add_task(order, current);
        after_error = false;
        return true;
      }
    }
    if (in_recap) {
      if (auto caps = recap_re().captures(t)) {
        recap.push_back(std::string((*caps)[1]) + " " + itc::compact_spaces((*caps)[2]));
      }
      return true;
    }
    if (may_be_host_line(t)) {
      if (auto caps = host_re().captures(t)) {
        const std::string_view status = (*caps)[1];
        std::string label((*caps)[2]);
        const auto arrow = caps->get(3);
        std::optional<std::string> item;
        if (arrow) item = compact_ansible_loop_item(*arrow);
        if (item) label += "[" + *item + "]";
        results[current][std::string(status)].push_back(std::move(label));
        if (arrow && !item) {
          if (auto detail = compact_ansible_detail(status, *arrow)) details[current].push_back(std::move(*detail));
        }
        return true;
      }
    }
    if (itc::is_error_line(t)) {
      lines.emplace_back(t);
      after_error = true;
      return true;
    }
    if (after_error && !t.empty()) lines.push_back(itc::compact_spaces(t));
    return true;
  });
  for (const std::string& name : order) {
    auto it = results.find(name);
    if (it == results.end()) continue;
    std::string task = "TASK [" + name + "]";
    for (const auto& [status, labels] : it->second) {
      task += ' ';
      task += status;
      task += ':';
      task += compact_ansible_hosts(labels);
    }
    results.erase(it);
    if (auto d = details.find(name); d != details.end()) {
      task += " detail:";
      task += joined(d->second, "; ");
    }
    lines.push_back(std::move(task));
  }
  if (!recap.empty()) lines.push_back("RECAP: " + joined(recap, " | "));
  return itc::fallback_if_anchor_only(std::move(lines), text);
}

AnsiblePlugin::AnsiblePlugin() : ToolSummaryPlugin({kName, kPriority}, detection_words()) {}

}  // namespace ql::plugins::ansible_plugin
