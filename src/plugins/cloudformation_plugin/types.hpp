// CloudFormation stack events reduced to a summary:
//   <first non-blank line>
//   EVENTS: <STATUS>=<n> ...            (status words counted in upper case, keys in byte order)
//   <event line, spaces squeezed>       (at most 80, in input order)
//   <failure or rollback line>          (at most 8 considered; a line already written is not repeated)
// Table rules, blank lines and repeats of the first line are dropped; a JSON document's events are read
// as one row each, their ids and ARNs left out, and any other JSON document left as written. Lossy by
// design; no dictionary tokens.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/infra_tools_common/types.hpp"
#include "plugins/structured_common/types.hpp"

namespace ql::plugins::cloudformation_plugin {

namespace itc = infra_tools_common;

inline constexpr std::string_view kName = "cloudformation";
inline constexpr uint8_t kPriority = 93;
inline constexpr size_t kMaxEventLines = 80;
inline constexpr size_t kMaxFailureLines = 8;

// The status word of a trimmed event line: the first word holding an inner "_" that white space follows
// (CREATE_COMPLETE, or a name such as my_bucket before it); nothing when there is none.
std::optional<std::string_view> status_word(std::string_view line);
// The events of a stack-events JSON document ("StackEvents" or its bare array), one row each:
// "<Timestamp> <ResourceStatus> <ResourceType> <LogicalResourceId> [<ResourceStatusReason>]", the lines above
// the document as written; nothing when the document holds no such events.
std::optional<std::string> stack_event_rows(const structured_common::JsonBelow& below);
std::string compact_cloudformation(std::string_view text);

class CloudFormationPlugin final : public itc::ToolSummaryPlugin {
 public:
  CloudFormationPlugin();

 protected:
  std::string compact(std::string_view clean, itc::DictionaryEngine&) const override {
    return compact_cloudformation(clean);
  }
};

}  // namespace ql::plugins::cloudformation_plugin
