// The unified-diff plugin: shortens Git diffs (a `git diff`, a `git show`, the patches of `git log -p`).
//
// Inside each hunk, a run of unchanged context lines keeps only the `context_lines` lines next to each
// change and the last line of the run; the lines between become one note "  ... <n> context lines
// suppressed ...". The section heading Git prints after a hunk header's closing "@@" is dropped. Every
// context line that is written carries two leading spaces where the input had one. Everything else (file
// headers, index and mode lines, the commit headers and messages of `git log -p`, prose around the diff)
// is copied as written, in its place. Every line keeps its own line end (a diff saved with CRLF comes back
// with CRLF); a note or a shortened header ends as the line it stands for, and the text keeps or lacks its
// final line feed as the input did.
//
// A hunk ends at a file header, at the next complete hunk header, at a line that no hunk holds (anything
// but a context, change, empty or backslash line, or a count-less "@@" line), and, once the line counts
// of its header are used up, at an empty, backslash or "@@" line: so the commit headers and indented
// messages of `git log -p` are never taken for context. Lossy by design: the suppressed context lines and the headings are gone, and
// decompression is the identity. The rewrite is kept only when it is not longer than the input.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/plugin_dispatcher/plugin.hpp"
#include "core/utils/regex.hpp"
#include "plugins/privacy_plugin/types.hpp"

namespace ql::plugins::git_diff_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "git_diff";
inline constexpr uint8_t kPriority = 160;
inline constexpr size_t kDefaultContextLines = 1;

// The file header "diff --git a/<old> b/<new>"; `old` ends at the first " b/" that lets the rest match.
const core::utils::Regex& DIFF_HEADER_RE();  // NOLINT(readability-identifier-naming)
// A hunk header with both counts, "@@ -<os>,<ol> +<ns>,<nl> @@", at the start of the searched text.
const core::utils::Regex& HUNK_HEADER_RE();  // NOLINT(readability-identifier-naming)

class GitDiffPlugin final : public pd::Plugin {
 public:
  // The registry's plugin: one context line, and the redaction rules of the privacy plugin as the
  // registry builds it (the built-in rules and the user's files).
  GitDiffPlugin() : GitDiffPlugin(kDefaultContextLines) {}
  explicit GitDiffPlugin(size_t context_lines,
                         privacy_plugin::PrivacyPlugin redactor = privacy_plugin::PrivacyPlugin::make())
      : context_lines_(context_lines), redactor_(std::move(redactor)) {}

  size_t context_lines() const { return context_lines_; }

  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  // Scores the diff markers of the whole text: 0.6 for "diff --git", 0.2 each for "--- a/" and "+++ b/",
  // 0.5 when the text begins with a complete hunk header. Claims above 0.4; the confidence is capped at 1.
  // A text that redaction would change is never claimed, so that it reaches the privacy plugin even when
  // this plugin is the one the dispatcher keeps trying first.
  pd::Detection detect(const pd::Slice& slice) const override;
  std::vector<pd::DetectLiteral> detect_literals() const override;
  // One Text token named "git_diff", no metadata; never an error.
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  // The identity: what the rewrite dropped is not restored.
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  bool decompress_is_identity() const override { return true; }

 private:
  size_t context_lines_ = kDefaultContextLines;
  privacy_plugin::PrivacyPlugin redactor_;
};

// The detection score of `text`, before the claim threshold and the cap.
float diff_score(std::string_view text);
// The shortened diff, or a copy of `text` when the rewrite would not be shorter.
std::string shorten_diff(std::string_view text, size_t context_lines);

}  // namespace ql::plugins::git_diff_plugin
