// Helm output (install, upgrade, status, test, rollback, uninstall, repo and dependency updates, version)
// reduced to a summary:
//   <first non-blank line>
//   Release "x" has been .. | NAME: .. | STATUS: .. | <error line> ...   (release outcome, status fields and
//                                                                    error lines, in order)
//   RES: configmap/a,deployment/b,...                              (resources named, byte order, unique)
// With nothing of that, one line still says what happened: "ROLLBACK: success", "REPO_UPDATE: repos=<n>",
// "DEPS: downloads=<n>", the uninstall message or the version line. Several runs in one text (each opening
// with its echoed helm command) give one such summary each. Lossy by design; no dictionary tokens.
#pragma once
#include <string>
#include <string_view>

#include "plugins/infra_tools_common/types.hpp"

namespace ql::plugins::helm_plugin {

namespace itc = infra_tools_common;

inline constexpr std::string_view kName = "helm";
inline constexpr uint8_t kPriority = 94;

std::string compact_helm(std::string_view text);

class HelmPlugin final : public itc::ToolSummaryPlugin {
 public:
  HelmPlugin();

 protected:
  std::string compact(std::string_view clean, itc::DictionaryEngine&) const override { return compact_helm(clean); }
};

}  // namespace ql::plugins::helm_plugin
