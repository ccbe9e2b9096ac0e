// Ansible playbook runs reduced to a summary:
//   <first non-blank line>
//   <error line>                 (each line with an error word and each host's failure line as written,
//   <following lines, squeezed>   loop items one by one, and the non-blank lines after it up to the
//                                 next task, handler or recap line)
//   TASK [<name>] <status>:<hosts> ... [ detail:<detail>; ...]   (one per task, in order of first run;
//                                                                 handlers as "HANDLER <name>"; details
//                                                                 of results not kept as written)
//   RECAP: <host> <counters> | ...
// Statuses are listed in byte order (changed, failed, ok, skipping, unreachable); loop results of a host
// are grouped as host[item,item] after the plain hosts. A YAML syntax error report becomes one line
// "ERROR! YAML syntax: <cause>[ @file:line:column]". Lossy by design; no dictionary tokens.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/infra_tools_common/types.hpp"

namespace ql::plugins::ansible_plugin {

namespace itc = infra_tools_common;

inline constexpr std::string_view kName = "ansible";
inline constexpr uint8_t kPriority = 91;

// The statuses of a host result, in byte order: the order a task line lists them in.
inline constexpr std::array<std::string_view, 5> kStatuses = {"changed", "failed", "ok", "skipping", "unreachable"};

// A host result line: "<status>: [<host>]", optionally followed by "=> <text>"; a failed loop item is
// written "failed: [<host>] (item=<item>) => <text>". A task that failed on a host without a loop is
// written "fatal: [<host>]: FAILED! => <text>" (or "UNREACHABLE!"): the host's result for that task.
struct HostResult {
  size_t status = 0;  // index into kStatuses
  std::string_view host;
  std::optional<std::string_view> arrow;  // the text after "=>"
  std::optional<std::string_view> item;   // "(item=...)" written before the arrow
};
// The host result a trimmed line holds; nothing for any other line.
std::optional<HostResult> parse_host_line(std::string_view t);

// The summary of a text already freed of escape sequences; the text itself when nothing was found.
std::string compact_ansible(std::string_view text);
// "ERROR! YAML syntax: <cause>[ @file:line:column]" for a syntax-error report.
std::string compact_ansible_syntax_error(std::string_view text);
// What a host result keeps of the text after its "=>": "msg=<message>" of a JSON result, or the squeezed
// text of a failure (or of a result naming an error, exception, stderr or traceback); otherwise nothing.
std::optional<std::string> compact_ansible_detail(std::string_view status, std::string_view text);
// The loop item of a result written "(item=<item>) ..."; otherwise nothing.
std::optional<std::string> compact_ansible_loop_item(std::string_view text);
// Host labels joined by ",": plain labels first, in order, then each host's loop items as host[a,b], hosts
// in byte order.
std::string compact_ansible_hosts(const std::vector<std::string>& labels);

class AnsiblePlugin final : public itc::ToolSummaryPlugin {
 public:
  AnsiblePlugin();

 protected:
  std::string compact(std::string_view clean, itc::DictionaryEngine&) const override { return compact_ansible(clean); }
};

}  // namespace ql::plugins::ansible_plugin
