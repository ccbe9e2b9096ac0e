// Pulumi runs (previews and updates of a stack, stack outputs, plugin installs, the version query)
// reduced to a summary:
//   <first non-blank line>
//   Resources: ... / <error line>      (in input order, spaces squeezed in the heading)
//   OPS: +<creates> ~<updates> -<deletes>[ +-<replacements>][ failed=<failed steps>]
//   <A|M|D|R> <type> <name>[ failed]   (one per resource operation, tree glyphs of an update's table
//                                       read through; type and name through the path dictionary,
//                                       restored by `decompress`; a failed step counts only as failed;
//                                       a step still running, "creating (0s)", is no operation of its
//                                       own: its error line stays as one)
// With nothing of that, one line still says what happened: the "unchanged" line, "OUTPUTS: <n>", the
// installed plugin or the version. A preview and the update after it (`pulumi up`) are summarised each on
// its own, from its heading. Lossy by design.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "plugins/infra_tools_common/types.hpp"

namespace ql::plugins::pulumi_plugin {

namespace itc = infra_tools_common;

inline constexpr std::string_view kName = "pulumi";
inline constexpr uint8_t kPriority = 92;

// A resource operation line: its sign (+, ~, -, or +- and its steps for a replacement), the resource type
// (holding a ":"), the name, and the rest of the line (an update's status column).
struct ResourceLine {
  std::string_view sign;
  std::string_view type;
  std::string_view name;
  std::string_view rest;
};
// The operation a trimmed line names; nothing for any other line.
std::optional<ResourceLine> parse_resource_line(std::string_view line);
std::string compact_pulumi(std::string_view text, itc::DictionaryEngine& dict);

class PulumiPlugin final : public itc::ToolSummaryPlugin {
 public:
  PulumiPlugin();

 protected:
  std::string compact(std::string_view clean, itc::DictionaryEngine& dict) const override {
    return compact_pulumi(clean, dict);
  }
};

}  // namespace ql::plugins::pulumi_plugin
