// The artifact-summary plugin: recognisers, the summariser frame and the shared text utilities.
#include "core/observability/log.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/artifact_summary_plugin/types.hpp"

namespace ql::plugins::artifact_summary_plugin {

namespace utils = core::utils;

namespace {

bool contains(std::string_view s, std::string_view w) { return s.find(w) != std::string_view::npos; }

// Trace-level enter/exit lines around one summariser step.
class Span {
 public:
  explicit Span(std::string_view name) : name_(name) { core::observability::logger().trace("enter {}", name_); }
  ~Span() { core::observability::logger().trace("exit {}", name_); }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  std::string_view name_;
};

}  // namespace

bool looks_like_junit(std::string_view low) { return contains(low, "<testsuite") && contains(low, "<testcase"); }

bool looks_like_sarif(std::string_view low) {
  return contains(low, "\"runs\"") && contains(low, "\"tool\"") && contains(low, "\"results\"") &&
         (contains(low, "sarif") || contains(low, "\"ruleid\""));
}

const itc::AsciiWords& report_markers() {
  static const itc::AsciiWords kMarkers({"<testsuite", "\"runs\""}, itc::AsciiWords::SliceGate{});
  return kMarkers;
}

bool looks_like_report(std::string_view text) {
  // Cheap refusal first: every report holds "<testsuite" or "\"runs\"" in some letter case.
  if (!report_markers().found_in(text)) return false;
  const std::string low = utils::ascii_lower(text);
  return looks_like_junit(low) || looks_like_sarif(low);
}

std::string one_line(std::string_view text) {
  std::string flat(text);
  for (char& c : flat) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return itc::compact_spaces(flat);
}

std::string truncate(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t cut = max_bytes;
  // Back to the first byte of the character that straddles the cut (continuation bytes are 10xxxxxx).
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

std::string compact_artifact_summary(std::string_view text) {
  Span span("compact_artifact_summary");
  const std::string low = utils::ascii_lower(text);
  std::vector<std::string> lines;
  itc::push_anchor(lines, text);
  // Parse, then render what the parse gave, each inside its own span.
  auto summarise = [&](std::string_view parse_name, auto parse, std::string_view render_name, auto render) {
    decltype(parse(text)) summary;
    {
      Span inner(parse_name);
      summary = parse(text);
    }
    if (!summary) return;
    Span inner(render_name);
    render(*summary, lines);
  };
  if (looks_like_junit(low)) {
    summarise("parse_junit", parse_junit, "render_junit_summary", render_junit_summary);
  } else if (looks_like_sarif(low)) {
    summarise("parse_sarif", parse_sarif, "render_sarif_summary", render_sarif_summary);
  }
  return itc::fallback_if_anchor_only(std::move(lines), text);
}

// The markers are the plugin's detection words: declared to the dispatcher's prefilter, so that a slice
// holding neither (most slices) is not asked at all, rather than scanned once more by looks_like_report.
// The plugin's own detect reads the report's shape.
ArtifactSummaryPlugin::ArtifactSummaryPlugin()
    : ToolSummaryPlugin({kName, kPriority, kConfidence}, report_markers()) {
  Span span("ArtifactSummaryPlugin::new");
}

pd::Detection ArtifactSummaryPlugin::detect(const pd::Slice& slice) const {
  return {looks_like_report(slice.view()), kConfidence};
}

std::string ArtifactSummaryPlugin::compact(std::string_view clean, itc::DictionaryEngine&) const {
  return compact_artifact_summary(clean);
}

}  // namespace ql::plugins::artifact_summary_plugin
