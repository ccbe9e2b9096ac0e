// Document regions: runs of lines that one plugin reads as one document, found with cheap line anchors
// before deduplication and slicing, so that neither the blank-line cut nor a repeated line splits them.
//
// Kinds, each from its opening line to its closing one:
// - a unified diff, from its header ("diff --git", "Index:", or a "--- " line followed by "+++ ") through
//   its last hunk, the hunks' lines counted by their "@@" ranges, and the command that printed it ("git diff",
//   "$ git show HEAD~1") when that stands right above its header;
// - an XML or HTML document ("<?xml", "<!DOCTYPE", "<html", "<testsuites", "<testsuite", "<project" at a
//   line start) through the line closing its root element (JUnit and surefire reports, pom files, pages);
// - a pretty-printed JSON document ("{" or "[" opening a line, JSON-shaped lines after it) through the
//   line that balances it (SARIF reports, `ip -j`, package files);
// - newline-delimited JSON: consecutive lines of one object each ("{"reason":"compiler-artifact",...}",
//   structured log records), through the last of them, with only a blank line, a shell prompt or the
//   text's edge right around them;
// - a command echoed after a shell prompt ("$ git status", "user@host:~/repo$ make"), or a version-control
//   command echoed bare on the text's first line, through the line before the next prompt;
// - a CI job log, from its first group ("##[group]", "::group::", GitLab's "section_start:") through its
//   last CI marker line ("##[...]", "::...::", "section_end:"), a time-stamp column in front allowed;
// - a W3C extended log (IIS): its "#" directive block with "#Fields:", then its rows, through the line
//   before the next directive block or blank line;
// - a web server's access log in the Common or Combined Log Format, or an nginx error log
//   ("2026/12/14 10:00:00 [error] 4242#4242: ..."), through its last such line;
// - a pytest session, from its "test session starts", "FAILURES" or first progress row through its
//   closing count line ("8 failed, 254 passed in 4.44s");
// - one build run of Ninja ("[3/40] ..." through "ninja: build stopped" or the last such line), of make
//   ("make[1]: ...", "[ 40%] ...", through the last such line) or of a compiler alone ("a.c:3:5: error: ...",
//   "a.c: In function 'f':", through the last such line), before any next prompt;
// - a TypeScript compiler run, from its first diagnostic ("src/a.ts(3,7): error TS2322: ..." or, pretty,
//   "src/a.ts:3:7 - error TS2322: ...", terminal escapes left out) through "Found N errors", or else
//   through its last diagnostic and the indented lines under it;
// - an Xcode build log, from a build step ("CompileC ... (in target 'App' from project 'App')") through
//   the last step, indented command or xcodebuild line ("** BUILD FAILED **", "note: ...") before another;
// - a cargo test run, from "running N tests" or cargo's "Running unittests ..." through the last
//   "test result:" line and the "error: test failed" lines after it;
// - a Maven run, from "[INFO] Scanning for projects..." through its last "[INFO]", "[WARNING]" or "[ERROR]"
//   line before another unindented line;
// - a Terraform run, from its command ("$ terraform apply"), the lines it writes before a plan, an apply or
//   an init ("Terraform used the selected providers ...", "Initializing the backend...") or a boxed
//   diagnostic ("╷" over "│ Error: ...") through its last own line (headings, totals, notes, the box,
//   "aws_vpc.main: Creating...", the plan's indented body, "name = value" outputs) before a prompt or more
//   than three lines of other text, colour escapes left out;
// - a YAML document, from "---" or a block key ("spec:") with an indented line under it, through its last
//   key, list item, indented or comment line before any other line;
// - a TOML document, from a table header ("[package]") with a "key = value" line under it, through its
//   last table, pair, comment or continued-value line before any other line;
// - an Ansible playbook run, from its command ("$ ansible-playbook site.yml") or its first "PLAY [" line
//   through "PLAY RECAP" and the recap's host rows, whatever its tasks print between (none without a recap
//   before the next prompt);
// - a Helm command's output, from its command ("$ helm install web ./chart"), its release notice or its
//   status block ("NAME: web" over "LAST DEPLOYED: ...") through its last own line (status fields, errors
//   and their causes, warnings) before a prompt, a CI marker, a traced command ("+ kubectl get pods") or
//   more than three lines of other text; from "NOTES:" (or a resource table, hooks, a manifest or values)
//   on, through the line before the next prompt, CI marker or traced command, since the chart's notes are
//   free text with blank lines of their own;
// - a Pulumi run, from its command ("$ pulumi preview") or heading ("Previewing update (dev)", "Updating
//   (dev)") through its last own line (the resource table, diagnostics, outputs, "Resources:" totals,
//   "Duration:") before a prompt, a CI marker, a traced command or more than three lines of other text;
// - a Markdown document the text opens with: its title ("# Name") through its last line before a shell
//   prompt outside a code block, at least one section heading ("## Usage") among them.
// The pipeline keeps a YAML, TOML, Markdown, cargo test, Terraform, Ansible, Helm, Pulumi or access log region (of at most kBuildRegionMaxBytes) only when its
// plugin's rewrite of it reads less than the same lines sliced with their repeats keyed. Newline-delimited
// JSON is kept only when a plugin made for such lines (cloud log records, NDJSON) rewrites it into less, and
// goes to that plugin; a JSON document goes to such a plugin (CloudFormation stack events) the same way,
// else to the JSON plugins.
// Regions never overlap: the text is read once, top down, and a line inside a region opens none. A region
// longer than kDocumentRegionMaxBytes (a build run, Xcode log, cargo test, Maven, Terraform, Ansible, Helm
// or Pulumi run, access log, newline-delimited JSON: kBuildRegionMaxBytes), or of fewer than three lines,
// is none: such text is sliced as any other.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ql::core::text_slicer {

// 8 MiB: beyond this a region is sliced like any other text (a plugin reading it whole would hold it
// whole, and the parallel road could not spread it).
inline constexpr size_t kDocumentRegionMaxBytes = 8u << 20;

// What a region holds, which names the plugins made for it.
enum class RegionKind : uint8_t {
  EchoedVcs, Diff, Markup, TestReport, Json, CiLog, W3cLog, TestRun, Build, TscRun, XcodeBuild, CargoTest, MavenRun,
  Yaml, Toml, TerraformRun, AccessLog, AnsibleRun, HelmRun, PulumiRun, Markdown, JsonLines
};

// 1 MiB for a build run: a longer one is sliced like any other text, so that the parallel road (which
// takes texts from 1 MiB on) still spreads a long build over its workers.
inline constexpr size_t kBuildRegionMaxBytes = 1u << 20;

struct DocumentRegion {
  size_t begin = 0;         // byte offset of its first line in the text
  size_t end = 0;           // byte offset past its last line's end
  uint64_t first_line = 0;  // line numbers as the stream reader counts them (the first line is 1)
  uint64_t last_line = 0;
  RegionKind kind = RegionKind::Build;
  // The one plugin made for what it holds, when the pipeline's trial chose one among several (empty
  // otherwise: the kind names its plugins).
  std::string_view plugin;
  friend bool operator==(const DocumentRegion&, const DocumentRegion&) = default;
};

// The regions of `text`, in order. `line_feeds`, when given, is set to the count of line feeds in the
// text, which the search counts to lay out its lines.
std::vector<DocumentRegion> find_document_regions(std::string_view text, size_t* line_feeds = nullptr);

// Reads regions line by line: whether a line number lies in a region, and whether it opens or closes
// it. Line numbers must be asked in increasing order.
class RegionCursor {
 public:
  RegionCursor() = default;
  explicit RegionCursor(const std::vector<DocumentRegion>* regions) : regions_(regions) {}
  // The region holding `line`, or null.
  const DocumentRegion* at(uint64_t line) {
    if (regions_ == nullptr) return nullptr;
    while (next_ < regions_->size() && (*regions_)[next_].last_line < line) ++next_;
    if (next_ < regions_->size() && (*regions_)[next_].first_line <= line) return &(*regions_)[next_];
    return nullptr;
  }

 private:
  const std::vector<DocumentRegion>* regions_ = nullptr;
  size_t next_ = 0;
};

}  // namespace ql::core::text_slicer
