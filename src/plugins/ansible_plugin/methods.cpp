#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/utils/line_rewrite.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/tool_signs.hpp"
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

// Claims on Ansible's own lines, each opening a line: its command, "PLAY [", "TASK [", "RUNNING HANDLER [",
// "PLAY RECAP" and per-host results; the summary keeps failures and the recap and loses passing tasks.
const utils::ToolSigns& detection_signs() {
  static const utils::ToolSigns kSigns = {
      R"((?:\$ )?ansible-playbook\b)", R"(^(?:PLAY|TASK|RUNNING HANDLER) \[)", R"(^PLAY RECAP\b)",
      R"((?:ok|changed|fatal|failed|skipping|unreachable): \[[^\]\n]+\])"};
  return kSigns;
}

// What each sign holds within its line: the command's name, a play's, task's or handler's head, the recap or a host
// result's ": [".
const itc::AsciiWords& sign_words() {
  static const itc::AsciiWords kWords = {"ansible-playbook", "play [", "task [", "handler [", "play recap", ": ["};
  return kWords;
}

// Each run opens with its echoed command; several runs in one text are summarised one by one.
const utils::ToolSigns& run_heads() {
  static const utils::ToolSigns kHeads = {itc::echoed_command(R"(ansible-playbook\b)")};
  return kHeads;
}

// The bracketed name after `prefix` ("TASK [" and so on): the text up to the first "]" after at least one
// character. Read directly on ASCII lines, by `re` otherwise.
std::optional<std::string_view> bracketed_name_of(std::string_view t, std::string_view prefix, const utils::Regex& re) {
  if (!t.starts_with(prefix)) return std::nullopt;
  if (!utils::is_ascii(t)) {
    auto caps = re.captures(t);
    if (!caps) return std::nullopt;
    return (*caps)[1];
  }
  const size_t close = t.find(']', prefix.size() + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return t.substr(prefix.size(), close - prefix.size());
}

// "fatal: [<host>]: FAILED!" or "...: UNREACHABLE!", the arrow's text after it.
std::optional<HostResult> parse_fatal_line(std::string_view t) {
  static constexpr std::string_view kFatal = "fatal: [";
  if (!t.starts_with(kFatal)) return std::nullopt;
  const size_t close = t.find(']', kFatal.size());
  if (close == std::string_view::npos || close == kFatal.size()) return std::nullopt;
  HostResult r;
  r.host = t.substr(kFatal.size(), close - kFatal.size());
  std::string_view rest = t.substr(close + 1);
  static constexpr std::pair<std::string_view, std::string_view> kOutcomes[] = {{": FAILED!", "failed"},
                                                                               {": UNREACHABLE!", "unreachable"}};
  const auto* outcome = std::find_if(std::begin(kOutcomes), std::end(kOutcomes),
                                     [&](const auto& o) { return rest.starts_with(o.first); });
  if (outcome == std::end(kOutcomes)) return std::nullopt;
  r.status = static_cast<size_t>(std::find(kStatuses.begin(), kStatuses.end(), outcome->second) - kStatuses.begin());
  rest.remove_prefix(outcome->first.size());
  rest = utils::trim(rest);
  if (rest.starts_with("=>")) {
    rest = utils::trim(rest.substr(2));
    if (!rest.empty()) r.arrow = rest;
  }
  return r;
}

}  // namespace

std::optional<HostResult> parse_host_line(std::string_view t) {
  if (auto fatal = parse_fatal_line(t)) return fatal;
  HostResult r;
  size_t i = 0;
  for (; r.status < kStatuses.size(); ++r.status) {
    const std::string_view s = kStatuses[r.status];
    if (t.starts_with(s) && t.substr(s.size()).starts_with(": [")) break;
  }
  if (r.status == kStatuses.size()) return std::nullopt;
  if (!utils::is_ascii(t)) {
    auto caps = host_re().captures(t);
    if (!caps) return std::nullopt;
    r.host = (*caps)[2];
    r.arrow = caps->get(3);
    if (!r.arrow) {
      // A loop item before the arrow: read as on ASCII lines below.
      const std::string_view after = utils::trim_start(t.substr(kStatuses[r.status].size() + 3 + r.host.size() + 1));
      if (after.starts_with("(item=")) {
        const size_t arrow = after.find("=>");
        r.item = utils::trim(after.substr(0, arrow));
        if (arrow != std::string_view::npos && !utils::trim(after.substr(arrow + 2)).empty()) {
          r.arrow = utils::trim(after.substr(arrow + 2));
        }
      }
    }
    return r;
  }
  i = kStatuses[r.status].size() + 3;
  const size_t close = t.find(']', i);
  if (close == std::string_view::npos || close == i) return std::nullopt;
  r.host = t.substr(i, close - i);
  i = close + 1;
  while (i < t.size() && itc::is_ascii_space(t[i])) ++i;
  if (t.substr(i).starts_with("(item=")) {
    // "failed: [web2] (item=pkg) => {...}": the item, then the result.
    const size_t arrow = t.find("=>", i);
    r.item = utils::trim(t.substr(i, arrow == std::string_view::npos ? std::string_view::npos : arrow - i));
    if (arrow == std::string_view::npos) return r;
    i = arrow;
  }
  if (t.substr(i).starts_with("=>")) {
    i += 2;
    size_t rest = i;
    while (rest < t.size() && itc::is_ascii_space(t[rest])) ++rest;
    // ".+" takes at least one character: a lone run of spaces after the arrow gives its last one.
    if (rest == t.size() && rest > i) --rest;
    if (rest < t.size()) r.arrow = t.substr(rest);
  }
  return r;
}

namespace {

// Task names in order of first appearance; a set answers "seen before" so many distinct tasks stay linear.
struct TaskOrder {
  std::vector<std::string> names;
  std::set<std::string, std::less<>> seen;

  void add(const std::string& name) {
    if (seen.insert(name).second) names.push_back(name);
  }
};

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
  TaskOrder order;
  // task -> host labels by status (kStatuses order).
  using ByStatus = std::array<std::vector<std::string>, kStatuses.size()>;
  std::map<std::string, ByStatus, std::less<>> results;
  ByStatus* current_results = nullptr;  // results[current], looked up once per task line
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
    // A play after the recap opens the next run held in the text: its results and failures are read as
    // the first run's were, its recap rows follow the first run's.
    if (in_recap && t.starts_with("PLAY [")) {
      in_recap = false;
      return true;
    }
    auto name = bracketed_name_of(t, "TASK [", task_re());
    std::string handler;
    if (!name) {
      name = bracketed_name_of(t, "RUNNING HANDLER [", handler_re());
      if (name) handler = "HANDLER " + std::string(*name);
    }
    if (name) {
      current = handler.empty() ? std::string(*name) : std::move(handler);
      order.add(current);
      current_results = nullptr;
      after_error = false;
      return true;
    }
    if (in_recap) {
      if (auto caps = recap_re().captures(t)) {
        recap.push_back(std::string((*caps)[1]) + " " + itc::compact_spaces((*caps)[2]));
      }
      return true;
    }
    if (auto host = parse_host_line(t)) {
      const std::string_view status = kStatuses[host->status];
      std::string label(host->host);
      std::optional<std::string> item;
      if (host->item) item = compact_ansible_loop_item(*host->item);
      if (host->arrow && !item) item = compact_ansible_loop_item(*host->arrow);
      if (item) label += "[" + *item + "]";
      if (current_results == nullptr) current_results = &results[current];
      (*current_results)[host->status].push_back(label);
      // A failure ("fatal: ... FAILED!", "failed: [h] (item=x) => ...", "unreachable: [h]") stays as written,
      // its item, message and output included, with the lines that explain it: each loop item's failure is
      // one line of its own, however many items of the task failed.
      const bool failure = t.starts_with("fatal: ") || status == "failed" || status == "unreachable";
      if (host->arrow && (!item || host->item) && !failure) {
        if (auto detail = compact_ansible_detail(status, *host->arrow)) {
          details[current].push_back(host->item ? label + " " + *detail : std::move(*detail));
        }
      }
      if (failure) {
        lines.emplace_back(t);
        after_error = true;
      }
      return true;
    }
    if (itc::is_error_line(t)) {
      lines.emplace_back(t);
      after_error = true;
      return true;
    }
    if (after_error && !t.empty()) lines.push_back(itc::compact_spaces(t));
    return true;
  });
  for (const std::string& name : order.names) {
    auto it = results.find(name);
    if (it == results.end()) continue;
    std::string task = "TASK [" + name + "]";
    for (size_t status = 0; status < kStatuses.size(); ++status) {
      const auto& labels = it->second[status];
      if (labels.empty()) continue;
      task += ' ';
      task += kStatuses[status];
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

AnsiblePlugin::AnsiblePlugin()
    : ToolSummaryPlugin({.name = kName, .priority = kPriority, .sign_words = &sign_words()}, detection_words(),
                        detection_signs(), run_heads()) {}

}  // namespace ql::plugins::ansible_plugin
