// The summarisers read their hot line shapes directly on ASCII lines; each reader must agree with the
// pattern it stands for on every line. Random lines over the characters that matter check that.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "core/utils/regex.hpp"
#include "plugins/ansible_plugin/types.hpp"
#include "plugins/cloudformation_plugin/types.hpp"
#include "plugins/protobuf_plugin/types.hpp"
#include "plugins/pulumi_plugin/types.hpp"
#include "plugin_test_support.hpp"

namespace {

using ql::core::utils::Regex;
using ql::test::random_line;
using std::optional;
using std::string;
using std::string_view;

TEST(InfraLineReaders, CloudFormationStatusWordAgreesWithItsPattern) {
  // The pattern is not tied to the line's start and needs white space after the word: "A_B" at the
  // end of a line gives nothing, "A_B " gives "A_B". At least one character must follow the first
  // underscore, so "A_ " fails and "A__ " matches.
  const Regex re(R"re((?i)([A-Z0-9]+_[A-Z0-9_]+)\s+([A-Za-z0-9-]+)?\s*(.*)$)re");
  const string_view pieces[] = {"A", "b", "_", "9", " ", "\t", "-", "|", "CREATE_COMPLETE", "my_bucket", "__", ":"};
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; ++i) {
    const string line = random_line(rng, pieces, 9);
    // Stays empty when the pattern fails, so the comparison also checks that the reader refuses
    // the same lines.
    optional<string_view> expected;
    if (auto caps = re.captures(line)) expected = (*caps)[1];
    EXPECT_EQ(ql::plugins::cloudformation_plugin::status_word(line), expected) << "[" << line << "]";
  }
}

TEST(InfraLineReaders, PulumiResourceLineAgreesWithItsPattern) {
  // Two-character signs are tried before single ones, so "+-" is read as one sign. The type must
  // hold a colon, and the name ends at the first character outside its set, which leaves "(" to
  // the rest.
  const Regex re(
      R"re(^\s*(\+-|-\+|\+\+|--|[+\-~])\s+(?:(?:│|├─|└─)\s*)*([\w./-]+:[\w:./-]+)\s+([\w./-]+)(.*)$)re");
  const string_view pieces[] = {"+", "~", "-", " ", "  ", "\t", ":", "aws", "s3/bucket", ".", "_x", "9", "(", "Bucket",
                                "+-", "--", "*"};
  std::mt19937 rng(6);
  for (int i = 0; i < 20000; ++i) {
    const string line = random_line(rng, pieces, 9);
    const auto got = ql::plugins::pulumi_plugin::parse_resource_line(line);
    const auto caps = re.captures(line);
    ASSERT_EQ(got.has_value(), caps.has_value()) << "[" << line << "]";
    if (!caps) continue;
    EXPECT_EQ(got->sign, (*caps)[1]) << line;
    EXPECT_EQ(got->type, (*caps)[2]) << line;
    EXPECT_EQ(got->name, (*caps)[3]) << line;
    EXPECT_EQ(got->rest, (*caps)[4]) << line;
  }
}

TEST(InfraLineReaders, ProtocDiagnosticAgreesWithItsPattern) {
  const Regex re(R"re(^([^:\s]+\.proto):(\d+):(?:(\d+):)?\s*(?:(warning|error):\s*)?(.+)$)re");
  const string_view pieces[] = {"a.proto", ".proto", "b/c", ":", "12", "3", " ", "\t", "warning", "error",
                                "Warning", "x", "\"", "s"};
  std::mt19937 rng(7);
  for (int i = 0; i < 40000; ++i) {
    string line = random_line(rng, pieces, 10);
    // Random pieces seldom form a file and its colon by chance; the fixed start lets half of the
    // lines get as far as the number, column and kind.
    if (rng() % 2) line = "a.proto:" + line;
    const auto got = ql::plugins::protobuf_plugin::parse_diagnostic(line);
    const auto caps = re.captures(line);
    ASSERT_EQ(got.has_value(), caps.has_value()) << "[" << line << "]";
    if (!caps) continue;
    EXPECT_EQ(got->file, (*caps)[1]) << line;
    EXPECT_EQ(got->line, (*caps)[2]) << line;
    // get is used because a missing kind must compare as an empty optional, not as an empty
    // string.
    EXPECT_EQ(got->kind, caps->get(4)) << line;
    EXPECT_EQ(got->message, (*caps)[5]) << line;
  }
}

TEST(InfraLineReaders, AnsibleHostLineAgreesWithItsPattern) {
  // The end is open, so text after the bracket is accepted without an arrow. Blanks after "=>" are
  // given back when nothing else follows: "ok: [web1]=> " has the single blank as its arrow text,
  // while "ok: [web1]=>" has none.
  const Regex re(R"re(^(ok|changed|failed|unreachable|skipping): \[([^\]]+)\](?:\s*=>\s*(.+))?)re");
  const string_view pieces[] = {"ok", "changed", "fatal", ": [", "[", "]", "web1", " ", "\t", "=>", "=", ">",
                                "(item=a)", "{\"msg\": \"x\"}"};
  std::mt19937 rng(8);
  for (int i = 0; i < 40000; ++i) {
    const string line = random_line(rng, pieces, 8);
    const auto got = ql::plugins::ansible_plugin::parse_host_line(line);
    const auto caps = re.captures(line);
    ASSERT_EQ(got.has_value(), caps.has_value()) << "[" << line << "]";
    if (!caps) continue;
    EXPECT_EQ(ql::plugins::ansible_plugin::kStatuses[got->status], (*caps)[1]) << line;
    EXPECT_EQ(got->host, (*caps)[2]) << line;
    EXPECT_EQ(got->arrow, caps->get(3)) << "[" << line << "]";
  }
}

// Lines outside ASCII go through the patterns themselves.
TEST(InfraLineReaders, NonAsciiLinesUseThePatterns) {
  using ql::plugins::cloudformation_plugin::status_word;
  // The word is followed by a no-break space, two bytes that count as white space only when the
  // line is read as Unicode.
  EXPECT_EQ(status_word("caf\xc3\xa9 CREATE_COMPLETE\xc2\xa0x"), optional<string_view>("CREATE_COMPLETE"));
  const auto res = ql::plugins::pulumi_plugin::parse_resource_line("+ aws:s3:Bucket b\xc3\xa9t");
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->name, "b\xc3\xa9t");
  const auto diag = ql::plugins::protobuf_plugin::parse_diagnostic("a.proto:1:2: error: \xc3\xa9t\xc3\xa9");
  ASSERT_TRUE(diag.has_value());
  EXPECT_EQ(diag->kind, optional<string_view>("error"));
  const auto host = ql::plugins::ansible_plugin::parse_host_line("ok: [h\xc3\xa9] => done");
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->arrow, optional<string_view>("done"));
}

}  // namespace
