// Terraform runs (plan, apply, import, workspace commands) reduced to a summary:
//   <first non-blank line>
//   PLAN: +<add> ~<change> -<destroy>            (the last "Plan:" totals line)
//   <code> <address>                             (one per "# <address> will be|must be <action>" line,
//   <error line>                                  error lines kept among them in input order)
//   computed: <n> attrs                          (values "(known after apply)")
// Codes: A created, D destroyed, M updated/changed, R replaced, * anything else (read during apply). An
// address of 10 bytes or more becomes a path token, which `decompress` restores. With nothing of that,
// one line still says what happened: "ST:[CLEAN]", "IMPORT: successful", "WS: <current workspace>" or the
// "Terraform v..." line. Lossy by design.
#pragma once
#include <string>
#include <string_view>

#include "plugins/infra_tools_common/types.hpp"

namespace ql::plugins::terraform_plugin {

namespace itc = infra_tools_common;

inline constexpr std::string_view kName = "terraform";
inline constexpr uint8_t kPriority = 90;

// The change code of a resource line's action text ("will be <action>").
char change_code(std::string_view action);
// The summary of a text already freed of escape sequences; the text itself when nothing was found.
std::string compact_terraform(std::string_view text, itc::DictionaryEngine& dict);

class TerraformPlugin final : public itc::ToolSummaryPlugin {
 public:
  TerraformPlugin();

 protected:
  std::string compact(std::string_view clean, itc::DictionaryEngine& dict) const override {
    return compact_terraform(clean, dict);
  }
};

}  // namespace ql::plugins::terraform_plugin
