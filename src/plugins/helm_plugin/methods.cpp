#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/utils/line_rewrite.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/tool_signs.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/helm_plugin/types.hpp"
#include "plugins/infra_tools_common/span.hpp"

namespace ql::plugins::helm_plugin {

namespace utils = core::utils;

namespace {

constexpr std::string_view kStatusPrefixes[] = {"NAME:",      "LAST DEPLOYED:", "NAMESPACE:",
                                                "STATUS:",    "REVISION:",      "TEST SUITE:",
                                                "Last Started:", "Last Completed:", "Phase:"};
constexpr std::string_view kResourcePrefixes[] = {"deployment/", "service/", "configmap/", "secret/"};

const itc::AsciiWords& detection_words() {
  static const itc::AsciiWords kWords = {"helm install", "helm upgrade", "last deployed:", "release \""};
  return kWords;
}

// Claims on Helm's own lines, each opening a line: its command, the release notice, the status block's
// "LAST DEPLOYED:" and its failure heads; each run's summary keeps its command, release outcome, state and
// errors and loses notes.
const utils::ToolSigns& detection_signs() {
  static const utils::ToolSigns kSigns = {
      R"((?:\$ )?helm (?:install|upgrade|rollback|uninstall|status|template|lint)\b)",
      R"(^Release "[^"\n]+" (?:does not exist|has been|failed|was))", R"(^LAST DEPLOYED: )",
      R"(Error: (?:INSTALLATION|UPGRADE|ROLLBACK) FAILED: )"};
  return kSigns;
}

// What each sign holds within its line: the command's name, the release notice, the status block's head or a
// failure's " FAILED: ".
const itc::AsciiWords& sign_words() {
  static const itc::AsciiWords kWords = {"helm ", "release \"", "last deployed: ", " failed: "};
  return kWords;
}

// Each run opens with its echoed command; several runs in one text are summarised one by one.
const utils::ToolSigns& run_heads() {
  static const utils::ToolSigns kHeads = {
      itc::echoed_command(R"(helm (?:install|upgrade|rollback|uninstall|status|template|lint|test)\b)")};
  return kHeads;
}

// The release notice saying how the command ended: "Release "x" has been upgraded. Happy Helming!",
// "... failed: ..."; the notice of a fresh install is not an outcome.
bool is_release_outcome(std::string_view t) {
  if (!t.starts_with("Release \"")) return false;
  const size_t close = t.find('"', 9);
  if (close == std::string_view::npos) return false;
  const std::string_view rest = t.substr(close + 1);
  return rest.starts_with(" has been") || rest.starts_with(" failed") || rest.starts_with(" was");
}

using core::utils::starts_with_any;

size_t count_of(std::string_view text, std::string_view word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

// compact_spaces of the first line holding `word` (exact case); nothing when none does.
std::optional<std::string> first_line_with(std::string_view text, std::string_view word) {
  std::optional<std::string> found;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    if (line.content.find(word) == std::string_view::npos) return true;
    found = itc::compact_spaces(line.content);
    return false;
  });
  return found;
}

// The one line that still says what a run without status fields or resources did.
std::optional<std::string> fallback_line(std::string_view text) {
  std::string low;
  itc::ascii_lower_into(text, low);
  if (low.find("rollback was a success") != std::string::npos) return "ROLLBACK: success";
  if (low.find("update complete") != std::string::npos) {
    return "REPO_UPDATE: repos=" + std::to_string(count_of(text, "Successfully got an update"));
  }
  if (low.find("saving ") != std::string::npos && low.find("charts") != std::string::npos) {
    return "DEPS: downloads=" + std::to_string(count_of(text, "Downloading "));
  }
  if (low.find("uninstalled") != std::string::npos) return first_line_with(text, "uninstalled");
  return first_line_with(text, "Version:");
}

// An error line of Helm's output. The word "rollback" alone does not make a line an error: Helm reports a
// finished rollback as "Rollback was a success!" and its own command reads "helm rollback ...", and either
// standing in as an error would push the outcome out of the summary.
bool is_helm_error_line(std::string_view t) {
  if (!itc::is_error_line(t)) return false;
  std::string low;
  itc::ascii_lower_into(t, low);
  return itc::contains_any(low, {"error", "fatal", "panic", "failed"});
}

}  // namespace

std::string compact_helm(std::string_view text) {
  itc::TimingSpan span("compact_helm");
  std::vector<std::string> lines;
  itc::push_anchor(lines, text);
  std::string details;
  std::set<std::string, std::less<>> resources;
  // After an error line: the causes Helm lists under it ("2 errors occurred:" then indented "* ..." lines)
  // belong to the error and are kept with it.
  bool after_error = false;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    const std::string_view t = utils::trim(line.content);
    std::string detail;
    const bool cause = after_error && !t.empty() &&
                       (t.starts_with("* ") || line.content.starts_with(' ') || line.content.starts_with('\t'));
    after_error = false;
    if (cause) {
      detail = itc::compact_spaces(t);
      after_error = true;
    } else if (starts_with_any(t, kStatusPrefixes) || is_release_outcome(t)) {
      detail = itc::compact_spaces(t);
    } else if (starts_with_any(t, kResourcePrefixes)) {
      size_t end = 0;
      while (end < t.size() && t[end] != ' ' && t[end] != '\t') ++end;
      if (resources.find(t.substr(0, end)) == resources.end()) resources.emplace(t.substr(0, end));
      return true;
    } else if (is_helm_error_line(t)) {
      detail = std::string(t);
      after_error = true;
    } else {
      return true;
    }
    if (!details.empty()) details += " | ";
    details += detail;
    return true;
  });
  if (!details.empty()) lines.push_back(std::move(details));
  if (!resources.empty()) {
    std::string res = "RES: ";
    bool first = true;
    for (const std::string& r : resources) {
      if (!first) res += ',';
      res += r;
      first = false;
    }
    lines.push_back(std::move(res));
  }
  if (lines.size() < 2) {
    if (auto extra = fallback_line(text)) lines.push_back(std::move(*extra));
  }
  return itc::fallback_if_anchor_only(std::move(lines), text);
}

HelmPlugin::HelmPlugin()
    : ToolSummaryPlugin({.name = kName, .priority = kPriority, .sign_words = &sign_words()}, detection_words(),
                        detection_signs(), run_heads()) {}

}  // namespace ql::plugins::helm_plugin
