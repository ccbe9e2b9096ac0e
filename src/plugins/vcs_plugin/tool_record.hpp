// The record framework of the single tool modules (git, svn, cvs, p4, hg, bzr, fossil, darcs): a parser
// turns one command's output into tagged records, `process_parser` prints them one per line, and
// `anchor_guard` keeps the echoed command line at the head of the result. One implementation serves every
// tool; a tool differs only in how some records print (its RecordStyle) and in its own path test.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ql::plugins::vcs_plugin::tool_record {

// Bzr: Bazaar's record line, which the Fossil module prints through too. Darcs prints as P4 does.
enum class RecordStyle : uint8_t { Svn, Cvs, P4, Hg, Git, Bzr, Darcs };

struct VcsRecord {
  struct Tag { std::string text; };
  struct Branch { std::string text; };
  struct FileStatus {
    std::optional<char32_t> status;  // one character ("M", "A", ...); absent is not a blank
    std::string path;
  };
  struct KeyValue { std::string key, value; };
  struct DiffFiles { std::string old_file, new_file; };
  struct Message { std::string text; };
  struct Author { std::string text; };
  struct Date { std::string text; };
  struct Commit { std::string text; };  // a revision or change number
  struct Raw { std::string text; };
  struct Verbatim { std::string text; };
  struct Compact { std::string text; };
  struct Plain { std::string text; };
  // One commit on one line: hash (cut to 10 bytes), author and date as stored, message trimmed.
  struct CommitSummary { std::string hash, author, date, message; };

  using Value = std::variant<Tag, Branch, FileStatus, KeyValue, DiffFiles, Message, Author, Date, Commit, Raw,
                             Verbatim, Compact, Plain, CommitSummary>;
  Value value;

  template <class V>
    requires(!std::is_same_v<std::decay_t<V>, VcsRecord>)
  VcsRecord(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: records are built from their variants
};

// The line(s) a record prints as in the given tool.
std::string render_record(const VcsRecord& record, RecordStyle style);

// Kinds a parser sets: 0 status-like, 1 log-like, 2 a diff, 3 anything else. Nothing reads it.
struct VcsDocument {
  std::vector<VcsRecord> records;  // never empty
  uint8_t kind = 3;
};

// Nothing for an empty record list, else a document of the records.
std::optional<VcsDocument> to_doc_if_any(std::vector<VcsRecord> records, uint8_t kind);

// The parser interface of one tool: stateless implementors, one shared constant instance each.
template <RecordStyle S>
class BasicVcsParser {
 public:
  virtual ~BasicVcsParser() = default;
  virtual std::optional<VcsDocument> parse(std::string_view text) const = 0;
};

// The printed records of `doc`, one per line, trimmed; `text` itself when there is no document or the
// records print to white space only.
std::string render_document_or_text(std::string_view text, const std::optional<VcsDocument>& doc, RecordStyle style);

// The printed records of `doc`, each followed by "\n", with only the blank lines at both ends taken off:
// the first record keeps its leading blanks (a diff body line's context column).
std::string print_records_keeping_indent(const VcsDocument& doc, RecordStyle style);

template <RecordStyle S>
std::string process_parser(const BasicVcsParser<S>& parser, std::string_view text) {
  return render_document_or_text(text, parser.parse(text), S);
}

// process_parser over the one shared instance of a stateless parser type: a compactor of its own.
template <class Parser>
std::string process_parser_of(std::string_view text) {
  static const Parser parser{};
  return process_parser(parser, text);
}

// The first line of `text` that is not blank, with white space trimmed from both ends; empty when none.
// (Lines split at "\n", a "\r" before it belonging to the separator.)
std::string_view first_trimmed_nonblank_line(std::string_view text);

// The anchor rule: `body` (computed from `raw`) gets the anchor of `raw` put in front of it unless it is
// empty, already opens with the anchor, or is `raw` itself.
std::string apply_anchor_rule(std::string_view raw, std::string body);

// `result`, unless it lost every non-blank byte of a text that had some: then the text itself, since an
// empty answer would read as "nothing happened".
std::string input_if_emptied(std::string_view raw, std::string result);

template <class Body>
std::string anchor_guard(std::string_view raw, std::string_view text, Body&& body) {
  return apply_anchor_rule(raw, std::string(body(text)));
}

// Path test of the tool modules; `cvs_rules` adds the two CVS rules (dot-words are no paths, ".txt").
bool looks_like_tool_path(std::string_view token, bool cvs_rules);
// Words of the text joined by single blanks.
std::string collapse_inline_whitespace(std::string_view text);
// Appends the non-blank parts joined by " | " as one Verbatim record; nothing when every part is blank.
void push_compact_raw_line(std::vector<VcsRecord>& records, std::vector<std::string> parts);

// A stamp value of an info listing: its first 19 bytes when they read "yyyy-mm-dd hh:mm:ss" ("/" allowed
// for "-"), the zone and any note after them dropped; else the value trimmed.
std::string compact_info_timestamp(std::string_view value);

// Author and date texts as the tools print them.
std::string plain_author(std::string_view text);
std::string svn_author(std::string_view text);
std::string svn_date(std::string_view text);
// A git date ("Date:   Mon Jan 5 14:03:11 2024 +0100", leading "Date:" repeats dropped) as
// "2024-01-05 14:03:11"; the trimmed text when it has fewer than five words or no month word where the
// month stands (a layout read otherwise would come out scrambled).
std::string normalize_git_datetime(std::string_view text);
// At most the first `max_bytes` bytes of the text, cut back to a character boundary.
std::string_view utf8_head(std::string_view text, size_t max_bytes);
// 1 to 12 for "Jan" to "Dec" (exact case, three letters); nothing for any other word.
std::optional<int> month_number(std::string_view word);

}  // namespace ql::plugins::vcs_plugin::tool_record

// Declares, in a tool's namespace, one stateless parser of its VcsParser interface with its one shared
// instance; a tool lists its parsers as X(name) and expands them with this.
#define QL_VCS_DECLARE_PARSER(name)                                         \
  struct name final : VcsParser {                                           \
    std::optional<VcsDocument> parse(std::string_view text) const override; \
    static const name& instance() {                                         \
      static const name parser;                                             \
      return parser;                                                        \
    }                                                                       \
  };

// The names each tool module sees: its parser interface, printing and path test.
#define QL_VCS_TOOL_RECORD_BASE_NAMES(STYLE, CVS_RULES)                                                    \
  using vcs_plugin::tool_record::VcsRecord;                                                                \
  using vcs_plugin::tool_record::VcsDocument;                                                              \
  using vcs_plugin::tool_record::to_doc_if_any;                                                            \
  using vcs_plugin::tool_record::collapse_inline_whitespace;                                               \
  using VcsParser = vcs_plugin::tool_record::BasicVcsParser<vcs_plugin::tool_record::RecordStyle::STYLE>; \
  inline std::string render(const VcsRecord& r) {                                                          \
    return vcs_plugin::tool_record::render_record(r, vcs_plugin::tool_record::RecordStyle::STYLE);         \
  }                                                                                                        \
  inline bool looks_like_vcs_path(std::string_view token) {                                                \
    return vcs_plugin::tool_record::looks_like_tool_path(token, CVS_RULES);                                \
  }

#define QL_VCS_TOOL_RECORD_NAMES(STYLE, CVS_RULES)                                                         \
  QL_VCS_TOOL_RECORD_BASE_NAMES(STYLE, CVS_RULES)                                                          \
  inline std::string process_parser(const VcsParser& parser, std::string_view text) {                      \
    return vcs_plugin::tool_record::process_parser(parser, text);                                          \
  }

namespace ql::plugins::vcs_svn_plugin {
QL_VCS_TOOL_RECORD_NAMES(Svn, false)
using vcs_plugin::tool_record::anchor_guard;
using vcs_plugin::tool_record::compact_info_timestamp;
using vcs_plugin::tool_record::push_compact_raw_line;
}  // namespace ql::plugins::vcs_svn_plugin

namespace ql::plugins::vcs_cvs_plugin {
// No anchor_guard here: the CVS entry points apply the anchor rule themselves.
QL_VCS_TOOL_RECORD_NAMES(Cvs, true)
}  // namespace ql::plugins::vcs_cvs_plugin

namespace ql::plugins::vcs_p4_plugin {
QL_VCS_TOOL_RECORD_NAMES(P4, false)
using vcs_plugin::tool_record::anchor_guard;
using vcs_plugin::tool_record::compact_info_timestamp;
using vcs_plugin::tool_record::push_compact_raw_line;
}  // namespace ql::plugins::vcs_p4_plugin

namespace ql::plugins::vcs_hg_plugin {
// No anchor_guard or process_parser of the template here: the hg entries keep the echoed line their own way.
QL_VCS_TOOL_RECORD_BASE_NAMES(Hg, true)
}  // namespace ql::plugins::vcs_hg_plugin

#undef QL_VCS_TOOL_RECORD_NAMES
#undef QL_VCS_TOOL_RECORD_BASE_NAMES
