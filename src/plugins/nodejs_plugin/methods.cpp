#include <array>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/path_compressor/path_compressor.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/tool_signs.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/infra_tools_common/span.hpp"
#include "plugins/infra_tools_common/types.hpp"
#include "plugins/nodejs_plugin/types.hpp"

namespace ql::plugins::nodejs_plugin {

namespace utils = core::utils;

namespace {

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (contains(text, w)) return true;
  }
  return false;
}

// "at fn (file.js:1:2)": a frame of a Node.js stack trace.
bool is_stack_frame(std::string_view line) {
  const std::string_view s = utils::trim_start(line);
  return s.starts_with("at ") && contains(s, "(") && contains_any(s, {".js:", ".cjs:", ".mjs:", ".ts:"});
}

const std::string& naming_to_registry() {
  static const std::string naming_to = "naming to " + std::string(kDefaultRegistryHost) + "/";
  return naming_to;
}

}  // namespace

bool is_container_line(std::string_view line) {
  const std::string_view s = utils::trim_start(line);
  if (s.size() < 5) return false;
  switch (s.front()) {  // the heads' first bytes
    case 'S': return s.starts_with("Step ") && contains(s, " : ");
    case 'C': return s.starts_with("CONTAINER ID");
    case '=': return s.starts_with("=> [internal]");
    case 'k': return s.starts_with("kubectl ");
    case 'd': return s.starts_with("deployment.apps/") || s.starts_with("daemonset.apps/");
    case 's': return s.starts_with("statefulset.apps/");
    case 'w': return s.starts_with("waiting for deployment");
    default: return false;
  }
}

bool claims_text(std::string_view text) {
  // A whole JSON document (a SARIF or `--json` report that names a tool) is no console output: the stages
  // read none of it, and the report plugins summarise it.
  const std::string_view body = utils::trim(text);
  if ((body.starts_with('{') && body.ends_with('}')) || (body.starts_with('[') && body.ends_with(']'))) return false;
  size_t frames = 0;
  size_t index = 0;
  bool refused = false;
  utils::for_each_line(text, [&](const utils::TextLine& text_line) {
    const std::string_view line = text_line.content;
    if (is_container_line(line)) {
      refused = true;
      return false;
    }
    if (index < 30 && is_stack_frame(line)) ++frames;
    ++index;
    return true;
  });
  if (refused || frames >= 2) return false;
  return names_javascript_tooling(text);
}

bool names_javascript_tooling(std::string_view text) {
  // Words in any ASCII case, searched on the text itself (no lower-cased copy).
  static const infra_tools_common::AsciiWords container_words = {
      "docker build", "docker buildx", "docker compose", "docker-compose", "sending build context to docker daemon",
      "successfully built", "successfully tagged", "failed to solve:", "writing image sha256:",
      std::string_view(naming_to_registry())};
  // Claims on the JavaScript tools' own lines, each opening a line: a tool's command, npm/pnpm/yarn install
  // lines, tsc/ESLint diagnostics, Jest/Vitest results, webpack/Vite build lines, an error with its first
  // frame. The stages fold install noise and repeated diagnostics; they lose passing tests and progress.
  // A tool's command, after a prompt or none, is written as three signs: a sign's opening bytes are taken
  // as one range, and a single sign would open with any byte from the prompt's '$' to yarn's 'y', a path's
  // '/' among them, so that every line of a listing of paths was read with the pattern.
#define QL_JS_COMMAND \
  R"((?:npx |pnpm |yarn |npm (?:run |exec )?)?(?:npm|pnpm|yarn|tsc|eslint|jest|vitest|vite|webpack)(?: [^\s]+)*$)"
  static const utils::ToolSigns tool_signs = {
      R"(\$ )" QL_JS_COMMAND, "> " QL_JS_COMMAND, QL_JS_COMMAND,
      R"((?:npm (?:ERR!|WARN|warn|error|notice)|added \d+ packages?|up to date, audited|found \d+ vulnerabilit))",
      R"((?:Progress: resolved \d+|Packages: [+-]\d+|WARN\s+(?:deprecated \S+@|\d+ deprecated)|)"
      R"(Lockfile is up to date))",
      // yarn's own step names: a Ninja or make step ("[5/400] Building CXX object", "Linking CXX executable") is
      // no yarn line.
      R"((?:yarn (?:install|run|add) v\d|\[\d+/\d+\] (?:\S+\s+)?(?:Resolving packages|Fetching packages|)"
      R"(Linking dependencies|Building fresh packages|Validating package\.json)|(?:info )?Done in \d))",
      R"(Found \d+ errors?\b)",
      R"((?:error TS\d+:|\d+:\d+\s+(?:error|warning)\s|✖ \d+ problems?))",
      R"((?:PASS|FAIL|✓|✗|×|❯) [^\n]*\.(?:test|spec)\.[cm]?[jt]sx?\b)", R"((?:Tests|Test Suites|Test Files):\s+\d+)",
      R"((?:webpack \d+\.\d+\.\d+ compiled|(?:ERROR|WARNING) in |VITE v\d|vite v\d|✓ \d+ modules transformed))",
      R"(at \S+ \(?(?:node:internal|internal/|[^\n]*node_modules/)[^\n]*:\d+:\d+\)?$)"};
#undef QL_JS_COMMAND
  // A tsc diagnostic after its file name and an error with its first frame may open with any byte a path or
  // a name opens with, so that every line would be read for them: both hold "rror" on the line they open,
  // and only the lines holding it are read with their pattern.
  static const utils::ToolSigns error_line_signs = {
      R"(\S+\.(?:[cm]?[jt]sx?|vue)(?:\(\d+,\d+\):|:\d+:\d+ -) error TS\d+)",
      R"(\w*Error: [^\n]*\n\s+at \S+ \(?\S+\.[cm]?[jt]sx?:\d+:\d+\)?)"};
  if (container_words.found_in(text)) return false;
  return tool_signs.found_in(text) ||
         error_line_signs.found_in_lines_at(text, [&](size_t from) { return utils::find_text(text, "rror", from); });
}

std::string apply_advanced_compression(std::string_view text) {
  const infra_tools_common::TimingSpan pass_span("apply_advanced_compression");
  const std::vector<utils::LineView> cut = utils::cut_lines(text);
  std::vector<std::string_view> bodies;
  bodies.reserve(cut.size());
  for (const auto& l : cut) bodies.push_back(l.body);

  using Stage = StageResult (*)(Lines);
  static constexpr std::array<Stage, 8> kStages = {
      &compress_pnpm_install,  &compress_yarn_install,   &compress_npm_install,  &compress_tsc_output_v2,
      &compress_eslint_output, &compress_webpack_output, &compress_jest_output,  &compress_vitest_output};
  static constexpr std::array<std::string_view, 8> kStageNames = {
      "compress_pnpm_install",  "compress_yarn_install",   "compress_npm_install", "compress_tsc_output_v2",
      "compress_eslint_output", "compress_webpack_output", "compress_jest_output", "compress_vitest_output"};
  enum { kPnpm, kYarn, kNpm, kTsc, kEslint, kWebpack, kJest, kVitest };
  // A stage that declined after looking at lines [i, until) is not asked again before `until`: a start
  // inside that run sees a part of the same lines, so the walk stays linear.
  std::array<size_t, 8> declined_until{};

  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = bodies.size();
  auto attempt = [&](int stage) -> bool {
    if (i < declined_until[stage]) return false;
    StageResult r = [&] {
      const infra_tools_common::TimingSpan span(kStageNames[stage]);
      return kStages[stage](Lines(bodies).subspan(i));
    }();
    if (!r.summary || r.summary->second == 0) {
      declined_until[stage] = i + r.scanned;
      return false;
    }
    out += r.summary->first;
    i += std::min(r.summary->second, n - i);
    return true;
  };
  while (i < n) {
    const std::string_view line = bodies[i];
    const std::string_view start = utils::trim_start(line);
    if (((start.size() >= 8 && !start.starts_with("npm WARN") && contains(start, "WARN") &&
          contains(utils::ascii_lower(start), "deprecated")) ||
         start.starts_with("Packages: ")) &&
        attempt(kPnpm)) {
      continue;
    }
    if ((start.starts_with("yarn install") || start.starts_with("[1/4] Resolving packages") ||
         start.starts_with("warning ")) &&
        attempt(kYarn)) {
      continue;
    }
    if ((contains(line, "npm WARN deprecated") || (contains(line, "added ") && contains(line, " packages"))) &&
        attempt(kNpm)) {
      continue;
    }
    if (is_tsc_diagnostic(line) && attempt(kTsc)) continue;
    if (line.starts_with("/") && contains(line, ".js") && i + 1 < n) {
      const std::string_view next = utils::trim(bodies[i + 1]);
      bool numeric = false;
      if (!next.empty()) {
        size_t pos = 0;
        const char32_t cp = utils::decode_utf8(next, pos);
        numeric = (cp >= '0' && cp <= '9') || (cp >= 0x80 && utils::is_numeric(cp));
      }
      if (numeric && attempt(kEslint)) continue;
    }
    if ((line.starts_with("asset ") || (contains(line, "webpack ") && contains(line, " compiled"))) &&
        attempt(kWebpack)) {
      continue;
    }
    const std::string_view trimmed = utils::trim(line);
    if (trimmed.starts_with("FAIL") && contains(trimmed, "Tests failed")) {
      ++i;  // a watching runner's footer
      continue;
    }
    if ((trimmed.starts_with("PASS ") || trimmed.starts_with("FAIL ")) && attempt(kJest)) continue;
    if (is_vitest_summary_line(line)) {
      ++i;
      continue;
    }
    if ((start.starts_with("\xE2\x9C\x93 ") || start.starts_with("\xE2\x9C\x97 ") ||
         start.starts_with("\xE2\x86\x93 ")) &&
        attempt(kVitest)) {
      continue;
    }
    out.append(line).append(cut[i].end);
    ++i;
  }
  // Summaries end with a line feed; the text keeps its own final-line-feed state.
  const std::string_view ending = utils::text_ending(cut);
  if (ending.empty()) {
    if (!out.empty() && out.back() == '\n') {
      out.pop_back();
      if (!out.empty() && out.back() == '\r') out.pop_back();
    }
  } else if (!out.empty() && out.back() != '\n' && out.back() != '\r') {
    out.append(ending);
  }
  return out;
}

pd::Detection NodeJsPlugin::detect(const pd::Slice& slice) const {
  return {claims_text(slice.view()), kConfidence};
}

// Each tool sign above holds one of these, as written: a tool's name, a fixed phrase of its lines, or the
// blank-delimited word of a lint line (a sign is read from a line start, never across case).
std::vector<pd::DetectLiteral> NodeJsPlugin::detect_literals() const {
  std::vector<pd::DetectLiteral> literals;
  for (std::string_view sign :
       {"npm", "yarn", "tsc", "eslint", "jest", "vite", "webpack", "added ", "up to date, audited", "vulnerabilit",
        "Progress: resolved ", "Packages: ", "deprecated", "Lockfile is up to date", "Resolving packages",
        "Fetching packages", "Linking dependencies", "Building fresh packages", "Validating package.json",
        "Done in ", "error TS", "Found ", "\xE2\x9C\x96 ", "Tests:", "Test Suites:", "Test Files:", "ERROR in ",
        "WARNING in ", " modules transformed", "Error: ", "node:internal", "node_modules/"}) {
    literals.push_back({std::string(sign), false});
  }
  // A frame's "internal/" follows the blank after its function or the parenthesis opening its place: a
  // path's own "/internal/" opens no frame.
  for (std::string_view frame : {" internal/", "(internal/"}) literals.push_back({std::string(frame), false});
  // "\s" after a lint line's level is any of these blanks: the ASCII ones, NEL and the separators of other
  // scripts (U+00A0, U+1680, U+2000 to U+205F, U+3000), each by its first UTF-8 bytes.
  for (std::string_view level : {"error", "warning"}) {
    for (char blank : {' ', '\t', '\n', '\r', '\f', '\v'}) literals.push_back({std::string(level) + blank, false});
    for (std::string_view blank : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80", "\xE2\x81\x9F", "\xE3\x80\x80"}) {
      literals.push_back({std::string(level) + std::string(blank), false});
    }
  }
  // A test file's name: ".test.js", ".spec.mts" and so on.
  for (std::string_view kind : {".test.", ".spec."}) {
    for (std::string_view ext : {"js", "ts", "cjs", "cts", "mjs", "mts"}) {
      literals.push_back({std::string(kind) + std::string(ext), false});
    }
  }
  return literals;
}

pd::CompressOutcome NodeJsPlugin::compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                                           core::dedup_engine::DedupEngine&, utils::Arena&) const {
  const std::string_view text = slice.view();
  const std::string rewritten = apply_advanced_compression(text);
  const utils::CowText with_paths = core::path_compressor::replace_paths_in_text_scoped(rewritten, dict, nullptr);
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(utils::roi::prefer_non_expanding(text, std::string(with_paths.view()))));
  return pd::CompressResult::of(std::move(tokens), kName);
}

std::string NodeJsPlugin::decompress(std::string_view text, const core::dictionary_engine::Dictionary&) const {
  return std::string(text);
}

}  // namespace ql::plugins::nodejs_plugin
