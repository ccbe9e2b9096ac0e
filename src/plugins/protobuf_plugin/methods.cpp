#include <optional>
#include <string>
#include <vector>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/infra_tools_common/span.hpp"
#include "plugins/protobuf_plugin/types.hpp"

namespace ql::plugins::protobuf_plugin {

namespace utils = core::utils;

namespace {

// file.proto:line[:column]: [warning|error:] message. protoc writes most errors without a kind word
// ("a.proto:12:3: \"Money\" is not defined."); those are errors too.
const utils::Regex& diag_re() {
  static const utils::Regex re(R"re(^([^:\s]+\.proto):(\d+):(?:(\d+):)?\s*(?:(warning|error):\s*)?(.+)$)re");
  return re;
}

const itc::AsciiWords& detection_words() {
  static const itc::AsciiWords kWords = {"protoc", ".proto:", "warning: field", "type \""};
  return kWords;
}

// A message opening with a kind word in another case ("Warning: ...", "ERROR: ...") is not a protoc
// diagnostic of ours: it is left to the error-line rule.
bool opens_with_other_kind(std::string_view message) {
  std::string low;
  itc::ascii_lower_into(message.substr(0, 8), low);
  return low.starts_with("warning:") || low.starts_with("error:");
}

// The one line that still says what a run without diagnostics did; nothing when none applies.
std::optional<std::string> fallback_line(std::string_view text) {
  uint64_t generated = 0;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    if (line.content.starts_with("Generated ")) ++generated;
    return true;
  });
  if (generated > 0) return "GENERATED: " + std::to_string(generated) + " files";
  std::optional<std::string> found;
  if (text.find("Writing descriptor set") != std::string_view::npos) {
    found = "DESCRIPTOR: files=?";
    utils::for_each_line(text, [&](const utils::TextLine& line) {
      constexpr std::string_view kIncluded = "Included files: ";
      if (!line.content.starts_with(kIncluded)) return true;
      found = "DESCRIPTOR: files=" + std::string(line.content.substr(kIncluded.size()));
      return false;
    });
    return found;
  }
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    if (!line.content.starts_with("libprotoc ")) return true;
    found = std::string(line.content);
    return false;
  });
  return found;
}

}  // namespace

std::string compact_protobuf(std::string_view text, itc::DictionaryEngine& dict) {
  itc::TimingSpan span("compact_protobuf");
  std::vector<std::string> lines;
  itc::push_anchor(lines, text);
  uint64_t errors = 0, warnings = 0;
  std::vector<std::string> diags;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    const std::string_view t = utils::trim(line.content);
    if (t.find(".proto:") != std::string_view::npos) {
      auto caps = diag_re().captures(t);
      if (caps && (caps->get(4) || !opens_with_other_kind((*caps)[5]))) {
        const bool warning = (*caps)[4] == "warning";
        if (warning) {
          ++warnings;
          if (diags.size() >= kWarningListLimit) return true;
        } else {
          ++errors;
        }
        std::string diag = warning ? "warning " : "error ";
        diag += dict.add_path_layered((*caps)[1]);
        diag += ':';
        diag += (*caps)[2];
        diag += ": ";
        diag += itc::compact_spaces((*caps)[5]);
        diags.push_back(std::move(diag));
        return true;
      }
    }
    if (itc::is_error_line(t)) diags.emplace_back(t);
    return true;
  });
  if (errors + warnings > 0) {
    lines.push_back("PROTOC: " + std::to_string(errors) + " errors, " + std::to_string(warnings) + " warnings");
  }
  for (std::string& d : diags) lines.push_back(std::move(d));
  if (lines.size() < 2) {
    if (auto extra = fallback_line(text)) lines.push_back(std::move(*extra));
  }
  return itc::fallback_if_anchor_only(std::move(lines), text);
}

ProtobufPlugin::ProtobufPlugin() : ToolSummaryPlugin({kName, kPriority}, detection_words()) {}

}  // namespace ql::plugins::protobuf_plugin
