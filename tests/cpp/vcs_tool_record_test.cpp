/*
 * Checks the exact strings that the svn, cvs and p4 modules produce from one shared record type,
 * and the text helpers around it. The first test renders single records, and the next puts a stub
 * parser through process_parser, which joins rendered records or falls back to the input text. The
 * anchor tests then wrap such output with anchor_guard, which puts the command line back in front
 * of a body that lacks it. The remaining tests cover line trimming, path detection and whitespace
 * handling.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "plugins/vcs_plugin/tool_record.hpp"

namespace {

namespace tr = ql::plugins::vcs_plugin::tool_record;
namespace svn = ql::plugins::vcs_svn_plugin;
namespace cvs = ql::plugins::vcs_cvs_plugin;
namespace p4 = ql::plugins::vcs_p4_plugin;
using tr::VcsRecord;

// A parser handing back fixed records (or none), as every tool's parser does through the interface.
template <tr::RecordStyle S>
struct FixedParser : tr::BasicVcsParser<S> {
  std::vector<VcsRecord> records;
  // The input text is ignored, so a result depends on the records alone. An empty list gives no
  // document, which is what sends process_parser to its fallback.
  std::optional<tr::VcsDocument> parse(std::string_view) const override { return tr::to_doc_if_any(records, 1); }
};

TEST(VcsToolRecord, EachToolPrintsItsOwnTags) {
  struct Row {
    VcsRecord record;
    std::string svn, cvs, p4;
  };
  const std::string author = "Author: Dev One <dev1@example.org>";
  const std::vector<Row> rows = {
      {VcsRecord::Tag{"CONFLICT"}, "[CONFLICT]", "[CONFLICT]", "[CONFLICT]"},
      {VcsRecord::Branch{"trunk"}, "BR:trunk", "BR:trunk", "branch: trunk"},
      {VcsRecord::FileStatus{U'M', "a.c"}, "M a.c", "M a.c", "M a.c"},
      {VcsRecord::FileStatus{std::nullopt, "a.c"}, "a.c", "a.c", "a.c"},
      {VcsRecord::FileStatus{U'\u00c4', "b.c"}, "\u00c4 b.c", "\u00c4 b.c", "\u00c4 b.c"},
      {VcsRecord::KeyValue{"Rev", "12"}, "[Rev] 12", "ST:Rev 12", "Rev: 12"},
      {VcsRecord::DiffFiles{"a", "b"}, "--- a\n+++ b", "--- a\n+++ b", "--- a\n+++ b"},
      {VcsRecord::Message{"fix"}, "fix", "fix", "fix"},
      {VcsRecord::Author{author}, "OW:@dev1", "OW:@Dev One <dev1@example.org>", "au:Dev One <dev1@example.org>"},
      {VcsRecord::Author{"Author:Author:  <dev1>"}, "OW:@dev1", "OW:@<dev1>", "au:<dev1>"},
      {VcsRecord::Author{"Author:"}, "OW:@", "OW:@", "au:"},
      {VcsRecord::Author{"ann@example.org"}, "OW:@ann@example.org", "OW:@ann@example.org", "au:ann@example.org"},
      {VcsRecord::Author{"a> <b"}, "OW:@a> <b", "OW:@a> <b", "au:a> <b"},
      {VcsRecord::Date{"Mon Jan 5 10:30:00 2024"}, "DT:2024-01-05 10:30:00", "Date: Mon Jan 5 10:30:00 2024",
       "Date: Mon Jan 5 10:30:00 2024"},
      {VcsRecord::Date{"2024-01-05 10:30"}, "DT:2024-01-05 10:30", "Date: 2024-01-05 10:30", "Date: 2024-01-05 10:30"},
      {VcsRecord::Date{"Jan 5, 10:30:00 2024 UTC"}, "DT:2024-01-05 10:30:00", "Date: Jan 5, 10:30:00 2024 UTC",
       "Date: Jan 5, 10:30:00 2024 UTC"},
      {VcsRecord::Date{"Tue Foo 123 10:30 2024"}, "DT:2024-Foo-123 10:30", "Date: Tue Foo 123 10:30 2024",
       "Date: Tue Foo 123 10:30 2024"},
      {VcsRecord::Commit{"42"}, "CH:42", "CH:42", "commit 42"},
      {VcsRecord::Raw{"r"}, "r", "r", "r"},
      {VcsRecord::Verbatim{"v"}, "v", "v", "v"},
      {VcsRecord::Compact{"c"}, "c", "c", "c"},
      {VcsRecord::Plain{"p"}, "p", "p", "p"},
  };
  // The expected string is streamed into each failure message to show which row broke; EXPECT_EQ
  // lets the remaining rows still run.
  for (const auto& row : rows) {
    EXPECT_EQ(svn::render(row.record), row.svn) << row.svn;
    EXPECT_EQ(cvs::render(row.record), row.cvs) << row.cvs;
    EXPECT_EQ(p4::render(row.record), row.p4) << row.p4;
  }
}

TEST(VcsToolRecord, ProcessParserPrintsRecordsOrKeepsTheText) {
  const std::string text = "  some\r\noutput\n";
  FixedParser<tr::RecordStyle::Svn> none;
  EXPECT_EQ(svn::process_parser(none, text), text);
  FixedParser<tr::RecordStyle::Svn> blank;
  // Here a document does exist, but it renders to whitespace alone, so the input must come back
  // unchanged, with its leading spaces and CRLF.
  blank.records = {VcsRecord::Plain{"  "}, VcsRecord::Raw{"\t"}};
  EXPECT_EQ(svn::process_parser(blank, text), text);
  FixedParser<tr::RecordStyle::P4> two;
  two.records = {VcsRecord::Plain{"A"}, VcsRecord::Compact{"B"}};
  EXPECT_EQ(p4::process_parser(two, text), "A\nB");
  FixedParser<tr::RecordStyle::Cvs> diff;
  // Records are joined by one newline with none at the end; the DiffFiles record fills two lines
  // by itself.
  diff.records = {VcsRecord::DiffFiles{"a", "b"}, VcsRecord::KeyValue{"Rev", "1.2"}};
  EXPECT_EQ(cvs::process_parser(diff, text), "--- a\n+++ b\nST:Rev 1.2");
}

TEST(VcsToolRecord, AnchorGuardKeepsTheCommandLineFirst) {
  auto with_body = [](std::string body) {
    // Captures body by copy, because the returned lambda outlives the parameter.
    return [body](std::string_view) { return body; };
  };
  const std::string raw = "svn diff\nIndex: a";
  EXPECT_EQ(svn::anchor_guard(raw, raw, with_body("Index: a")), "svn diff\nIndex: a");
  // Leading whitespace of the body is dropped before the anchor is joined on.
  EXPECT_EQ(svn::anchor_guard(raw, raw, with_body("  \n Index: a")), "svn diff\nIndex: a");
  // The body already starts with the anchor "svn diff", so no second command line is added.
  EXPECT_EQ(svn::anchor_guard(raw, raw, with_body("svn diff -x\nIndex: a")), "svn diff -x\nIndex: a");
  // An empty body stays empty and gets no anchor.
  EXPECT_EQ(svn::anchor_guard(raw, raw, with_body("")), "");
  const std::string padded = "\n \r\n  svn log -l 5 \r\nr1 | dev\n";
  // The body already holds the anchor after its leading blank lines, so even the padding is
  // preserved.
  EXPECT_EQ(p4::anchor_guard(padded, padded, [](std::string_view t) { return std::string(t); }), padded);
  EXPECT_EQ(p4::anchor_guard(padded, padded, with_body("r1")), "svn log -l 5\nr1");
  EXPECT_EQ(p4::anchor_guard("\n\t\n", "\n\t\n", with_body("x")), "x");  // no anchor
  // The body operation runs on the text; the anchor comes from the raw text.
  FixedParser<tr::RecordStyle::P4> parser;
  parser.records = {VcsRecord::KeyValue{"Client", "ws1"}};
  EXPECT_EQ(p4::anchor_guard("p4 where\n", "p4 where\n",
                             [&](std::string_view t) { return p4::process_parser(parser, t); }),
            "p4 where\nClient: ws1");
}

TEST(VcsToolRecord, FirstTrimmedLineDiffersFromTheStartTrimmedOne) {
  EXPECT_EQ(tr::first_trimmed_nonblank_line("\r\n \t \n  svn log  \r\nx"), "svn log");
  EXPECT_EQ(tr::first_trimmed_nonblank_line(" \n\t"), "");
}

TEST(VcsToolRecord, PathTestsOfTheToolModules) {
  struct Row {
    std::string_view token;
    bool svn, cvs;
  };
  // The svn column also serves p4. Cvs differs in three rows: it accepts the space in "a b.txt"
  // but refuses ".hidden" and ".".
  const Row rows[] = {
      {"src/main.rs", true, true},   {"README.md", true, true},     {"dev@host:/x", false, false},
      {"https://a/b", false, false}, {"f(x)", false, false},        {".COM", false, false},
      {"Cargo.lock", true, true},    {"1.2.3", false, false},       {"v1.2", true, true},
      {".hidden", true, false},      {"notes.txt", true, true},     {"a b.txt", false, true},
      {".", true, false},            {"\"a/b\"", true, true},       {"a;b/c", false, false},
      {"k=v.c", false, false},       {"plain", false, false},       {"", false, false},
      {".git/config", true, true},   {"dir\\file", true, true},     {"HTTP://x/y", true, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(svn::looks_like_vcs_path(row.token), row.svn) << row.token;
    EXPECT_EQ(p4::looks_like_vcs_path(row.token), row.svn) << row.token;
    EXPECT_EQ(cvs::looks_like_vcs_path(row.token), row.cvs) << row.token;
  }
}

TEST(VcsToolRecord, TextHelpers) {
  EXPECT_EQ(svn::collapse_inline_whitespace("  a \t b  "), "a b");
  // A no-break space counts as whitespace too.
  EXPECT_EQ(svn::collapse_inline_whitespace(" \t\u00a0 "), "");
  std::vector<VcsRecord> records;
  // Blank parts are skipped and the others joined with " | " untrimmed, so " y" keeps its space
  // and the result has two after the bar.
  svn::push_compact_raw_line(records, {"x", "  ", " y"});
  // With nothing but blank parts no record is pushed, so the size stays 1.
  p4::push_compact_raw_line(records, {" ", ""});
  // ASSERT ends the test here on a wrong size, before records[0] could be read from an empty
  // vector.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(svn::render(records[0]), "x |  y");
  EXPECT_TRUE(std::holds_alternative<VcsRecord::Verbatim>(records[0].value));
  EXPECT_FALSE(tr::to_doc_if_any({}, 0).has_value());
}

}  // namespace
