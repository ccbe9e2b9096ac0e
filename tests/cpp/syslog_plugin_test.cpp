/*
 * Checks that syslog lines are turned into "$SYS|" records and back without losing a byte. Most
 * round trips go through Road, whose dictionary manager is shared by both directions: compressing
 * registers long names under keys such as $M1, and restoring resolves them from a snapshot of the
 * same manager, so compress has to run first. The other tests cover detection from the opening
 * lines, splitting a syslog head from the rest of a document, and the agreement of the
 * hand-written line reader with the pattern it stands in for.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/utils/record_tags.hpp"
#include "plugin_test_support.hpp"
#include "plugins/syslog_plugin/types.hpp"

using namespace ql::core;
using ql::plugins::syslog_plugin::SyslogPlugin;

namespace {

// The three sample lines share one long host name, so it gets a single key across them. None
// carries a line end; each test adds the one it needs.
const std::string kSsh =
    "Jan 15 10:30:00 ip-172-31-5-17 sshd[1234]: Accepted publickey for deploy from 10.0.0.5 port 52314 ssh2";
const std::string kSystemd = "Jan 15 10:30:01 ip-172-31-5-17 systemd[1]: Started Session 7 of User deploy.";
const std::string kKernel = "Jan 15 10:30:02 ip-172-31-5-17 kernel: [ 12.345678] EXT4-fs (nvme0n1p1): mounted filesystem";

// A plugin with a dictionary of its own. Key numbers continue within one Road, so a test that
// expects $M1 has to start from a fresh one.
struct Road {
  Road() : manager(dictionary_manager::DictionaryManager::create()),
           dict(dictionary_engine::DictionaryEngine::with_manager(manager)) {}
  std::string compress(std::string_view text) {
    const auto out = ql::test::compress_single_text(plugin, text, dict);
    // The plugin is named as the one that handled the text even when the rewrite does not pay and
    // the input comes back unchanged.
    EXPECT_EQ(out.plugin_name, std::optional<std::string_view>("syslog"));
    return out.text;
  }
  // The snapshot is taken at the time of the call, so it holds the keys registered by the compress
  // calls made before it.
  std::string restore(std::string_view packed) const { return plugin.decompress(packed, manager->snapshot()); }

  SyslogPlugin plugin;
  // Members are initialised in the order they are declared, not in the order of the constructor's
  // list. The manager must stay above dict, which is built from it.
  std::shared_ptr<dictionary_manager::DictionaryManager> manager;
  dictionary_engine::DictionaryEngine dict;
};

// The label goes into the failure message. Expected is the packed text in the compression test and
// the restored text in the decompression test.
struct Case {
  const char* label;
  std::string input;
  std::string expected;
};

// A record reads tag, time, host, process, pid, message, with bars between. The kernel line has no
// pid, so its field is empty and two bars meet. The message comes last, which is why its own bars
// need no escape: "a|b|c" is simply the rest of the line.
TEST(SyslogPlugin, CompressWithMacroDictionary) {
  const std::vector<Case> cases = {
      {"host to a macro, pid kept, no pid empty",
       kSsh + "\n" + kSystemd + "\n" + kKernel + "\n",
       "$SYS|Jan 15 10:30:00|$M1|sshd|1234|Accepted publickey for deploy from 10.0.0.5 port 52314 ssh2\n"
       "$SYS|Jan 15 10:30:01|$M1|systemd|1|Started Session 7 of User deploy.\n"
       "$SYS|Jan 15 10:30:02|$M1|kernel||[ 12.345678] EXT4-fs (nvme0n1p1): mounted filesystem\n"},
      // Two lines: the records and keys would read more than the lines, which stay as written.
      {"too short to pay",
       "Jan  5 01:02:03 build-server-01 systemd-logind[77]: New session 3 of user ci.\r\n"
       "Jan  5 01:02:04 build-server-01 systemd-logind[77]: Removed session 3.",
       "Jan  5 01:02:03 build-server-01 systemd-logind[77]: New session 3 of user ci.\r\n"
       "Jan  5 01:02:04 build-server-01 systemd-logind[77]: Removed session 3."},
      {"other lines stay, message bars and leading blanks kept",
       "-- boot --\n" + kSsh + "\nJan 15 10:30:03 ip-172-31-5-17 app[9]:   a|b|c\n",
       "-- boot --\n$SYS|Jan 15 10:30:00|$M1|sshd|1234|Accepted publickey for deploy from 10.0.0.5 port 52314 ssh2\n"
       "$SYS|Jan 15 10:30:03|$M1|app|9|  a|b|c\n"},
  };
  for (const auto& c : cases) {
    Road road;
    const std::string packed = road.compress(c.input);
    EXPECT_EQ(packed, c.expected) << c.label;
    EXPECT_EQ(road.restore(packed), c.input) << c.label;
  }
}

// A record stores the fields but not what stood between them, and decoding writes single blanks.
// "10:30:00  ip-172-31-5-17" would come back with one space instead of two, so such a line has to
// be copied as it is.
TEST(SyslogPlugin, LinesTheRecordCannotRestoreAreCopied) {
  // Each of these is kept verbatim (the text holds one good line so that the rewrite pays).
  const std::vector<std::string> odd = {
      "Jan 15 10:30:00  ip-172-31-5-17 sshd[1]: two spaces before the host",
      "Jan 15 10:30:00 ip-172-31-5-17\tsshd[1]: tab before the process",
      "Jan 15 10:30:00 ip-172-31-5-17 sshd[1]:\ttab after the colon",
      "Jan 15 10:30:00 ip-172-31-5-17 sshd[abc]: brackets without digits",
      "Jan 15 10:30:00 ip-172-31-5-17 sshd[1]:no blank after the colon",
      "$SYS|Jan 15 10:30:00|a|b|c|already a record",
      "jan 15 10:30:00 ip-172-31-5-17 sshd[1]: lower-case month",
  };
  for (const auto& line : odd) {
    Road road;
    const std::string input = kSsh + "\n" + line + "\n";
    const std::string packed = road.compress(input);
    // The search includes the line feeds on both sides, so the whole line must be there, not a
    // part of it inside a record.
    EXPECT_NE(packed.find("\n" + line + "\n"), std::string::npos) << line;
    // Shows that the good line was rewritten; without this check the test would also pass if the
    // whole input had been returned unchanged.
    EXPECT_TRUE(packed.starts_with("$SYS|")) << line;
    // A line that already looks like a record would be decoded as one here. Keeping it intact is
    // the task of the tag escape, which has a test further down.
    if (!line.starts_with("$SYS|")) EXPECT_EQ(road.restore(packed), input) << line;
  }
}

TEST(SyslogPlugin, WithoutManagerNamesStayAndGrowthIsRefused) {
  // Short names: every record is longer than its line, so the input comes back.
  const std::string short_names = "Jan 15 10:30:00 web01 sshd[1234]: ok\nJan 15 10:30:00 web01 cron: tick\n";
  EXPECT_EQ(ql::test::compress_single_text(SyslogPlugin(), short_names).text, short_names);
  // Without a dictionary manager long names stay literal too.
  const std::string long_names = kSsh + "\n";
  // With literal names a record cannot win. The tag and the bars take nine characters where the
  // line spends six on blanks, brackets and colon, so it grows by three; without a pid it grows by
  // five. Any gain has to come from keys.
  EXPECT_EQ(ql::test::compress_single_text(SyslogPlugin(), long_names).text, long_names);
  EXPECT_EQ(ql::test::compress_single_text(SyslogPlugin(), "").text, "");
}

// The dictionary is filled by hand so that decoding is tested apart from compression. A key is
// resolved when it is the whole field: $M12 is not read as $M1 with a 2 behind it, $M1x stays, and
// so does the unknown $M2. An empty pid field gives no brackets, but the colon and blank are
// written even before an empty message.
TEST(SyslogPlugin, Decompress) {
  dictionary_engine::Dictionary dictionary;
  dictionary.macros["$M1"] = "ip-172-31-5-17";
  dictionary.macros["$M12"] = "systemd-logind";
  dictionary.macros["$M3"] = "$M1";  // a value holding a key is left to the whole-text pass
  const std::vector<Case> cases = {
      {"macros resolved, pid bracketed", "$SYS|Jan 15 10:30:00|$M1|$M12|7|hi\n", "Jan 15 10:30:00 ip-172-31-5-17 systemd-logind[7]: hi\n"},
      {"no pid, empty message, no final line feed", "$SYS|Jan 15 10:30:00|web01|cron||", "Jan 15 10:30:00 web01 cron: "},
      {"message keeps bars, CR LF kept", "$SYS|t|h|p|1|a|b\r\nrest\r\n", "t h p[1]: a|b\r\nrest\r\n"},
      {"too few fields stays", "$SYS|t|h|p|1\n", "$SYS|t|h|p|1\n"},
      {"escaped line stays", "\\$SYS|t|h|p|1|m\n", "\\$SYS|t|h|p|1|m\n"},
      {"tag inside a line stays", "x $SYS|t|h|p|1|m\n", "x $SYS|t|h|p|1|m\n"},
      {"unknown key and key with a suffix stay", "$SYS|t|$M2|$M1x|1|m", "t $M2 $M1x[1]: m"},
      {"text without records", "plain\r\ntext", "plain\r\ntext"},
      {"value holding a key stays a key", "$SYS|t|$M3|$M12||m", "t $M3 systemd-logind: m"},
  };
  SyslogPlugin plugin;
  for (const auto& c : cases) EXPECT_EQ(plugin.decompress(c.input, dictionary), c.expected) << c.label;
}

TEST(SyslogPlugin, UserRecordLinesSurviveThroughTheTagEscape) {
  // What the pipeline does around the plugins: escape, compress, decode, restore.
  Road road;
  const utils::RecordTags tags(road.plugin.record_tags());
  // The input holds one line that starts with the bare tag and one that starts with the escaped
  // tag. Both must come back as they were, so the escape has to tell them apart.
  const std::string input = "$SYS|a|b|c|d|e\r\n" + kSsh + "\n\\$SYS|x|y|z|w|v\n" + kSystemd;
  // An empty result from escape or restore means that the text is used as it stands.
  const std::string escaped = tags.escape(input).value_or(input);
  const std::string decoded = road.restore(road.compress(escaped));
  // The escape is undone after decoding. Undone earlier, the user's own "$SYS|" line would be
  // taken for a record and rewritten as a syslog line.
  EXPECT_EQ(tags.restore(decoded).value_or(decoded), input);
}

// The confidence is the share of syslog lines among the first five lines, or among all if there
// are fewer, and a claim starts at one half. Three of five give 0.6 and one of two gives 0.5, both
// claimed. Three other lines followed by five good ones give 2/5, since the last three are not
// counted. Blank lines count as lines that are not syslog.
TEST(SyslogPlugin, Detect) {
  const std::string good = kSsh + "\n";
  const std::string other = "something else\n";
  struct DetectCase {
    const char* label;
    std::string text;
    bool claims;
    float confidence;
  };
  const std::vector<DetectCase> cases = {
      {"three of five", good + other + good + other + good, true, 0.6f},
      {"two of five", good + other + other + good + other, false, 0.4f},
      {"one of two", other + good, true, 0.5f},
      {"only the first five lines count", other + other + other + good + good + good + good + good, false, 0.4f},
      {"blank lines count", "\n\n\n" + good + good, false, 0.4f},
      {"empty", "", false, 0.0f},
  };
  for (const auto& c : cases) {
    const auto d = SyslogPlugin().detect(ql::test::slice_of(c.text));
    EXPECT_EQ(d.claims, c.claims) << c.label;
    EXPECT_FLOAT_EQ(d.confidence, c.confidence) << c.label;
  }
}

// A split gives a head and a body that together are the whole text, line ends included. The head
// is a run of syslog lines, with one other line allowed before it; the body is what follows. There
// is no split when nothing follows the run, when a syslog line turns up again after another line,
// or when the first line reads as a record, plain or escaped.
TEST(SyslogPlugin, PeelDocument) {
  struct PeelCase {
    const char* label;
    std::string text;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const std::string sys2 = "Jan 15 10:30:05 web01 cron[2]: tick";
  const std::vector<PeelCase> cases = {
      {"syslog head, two other lines", kSsh + "\n" + sys2 + "\r\nfirst other\nsecond other\n",
       std::make_pair(kSsh + "\n" + sys2 + "\r\n", std::string("first other\nsecond other\n"))},
      {"banner first, body keeps a missing final line feed", "== banner ==\n" + sys2 + "\nrest",
       std::make_pair("== banner ==\n" + sys2 + "\n", std::string("rest"))},
      {"banner then only syslog lines", "== banner ==\n" + kSsh + "\n" + sys2 + "\n", std::nullopt},
      {"only syslog lines", kSsh + "\n" + sys2, std::nullopt},
      {"syslog after another line", kSsh + "\nother\n" + sys2 + "\nmore\n", std::nullopt},
      {"first line reads as a record", "$SYS|a|b|c|d|e\n" + sys2 + "\nother\n", std::nullopt},
      {"first line reads as an escaped record", "\\$SYS|a|b|c|d|e\nother\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SyslogPlugin().peel_document(c.text), c.expected) << c.label;
}

// The hand reader of ASCII lines and the pattern agree on every line: which lines match and their parts.
TEST(SyslogPlugin, HandReaderAgreesWithThePattern) {
  using ql::plugins::syslog_plugin::match_syslog_line;
  using ql::plugins::syslog_plugin::match_syslog_pattern;
  using ql::plugins::syslog_plugin::SyslogLine;
  // Written by hand to hit single edges: unclosed or empty pid brackets, a missing blank after the
  // colon, a colon in the host, unusual whitespace, and blanks, digits and letters outside ASCII.
  std::vector<std::string> lines = {
      kSsh, kSystemd, kKernel, "Jan  5 01:02:03 h p: ", "Jan 5 1:02:03 h p: x", "Jan 15 10:30:00 h p[12: x",
      "Jan 15 10:30:00 h p[]: x", "Jan 15 10:30:00 h p [1]: x", "Jan 15 10:30:00 h p:x", "Jan 15 10:30:00 h:p: x",
      "Jan\t15\v10:30:00\fh\rp[1]:\t\tx", "JAN 15 10:30:00 h p: x", "Jan 15 10:30:001 h p: x",
      "Jan 15 10:30:00 h p: \xC3\xA9t\xC3\xA9",              // message starting outside ASCII
      "Jan 15\xC2\xA0" "10:30:00 h p: x",                       // no-break space inside the time
      "Jan 15 10:30:00 h p[\xD9\xA1\xD9\xA2]: x",            // Arabic-Indic digits as the pid
      "Jan \xEF\xBC\x91 10:30:00 h p: x",                   // a fullwidth digit as the day
      "Jan 15 10:30:00 h\xE3\x80\x80p: x",                   // ideographic space before the process
      "Jan 15 10:30:00 h\xC3\xA9 p: x",                       // a host name outside ASCII
      "Jan 15 10:30:00 h p:\xE2\x80\x83x",                   // em space after the colon
      "", "Jan", "Jan 15 10:30:00 h p:",
  };
  // Deterministic mixes: each slot of a syslog line takes a good form or a near miss.
  const std::vector<std::vector<std::string>> slots = {
      {"Jan", "jan", "JAN", "Ja", "\xC3\x89t\xC3\xA9"},
      {" ", "  ", "\t", "", "\xC2\xA0"},
      {"15", "5", "", "x", "\xD9\xA1"},
      {" ", " \v ", "", "\xE2\x80\x83"},
      {"10:30:00", "10:3:00", "10:30:001", "10:30", "\xD9\xA1\xD9\xA1:30:00"},
      {" ", "\t", "", "\xC2\x85"},
      {"ip-172-31-5-17", "h", "h\xC3\xA9", "", "a:b"},
      {" ", "  ", "", "\xE3\x80\x80"},
      {"sshd", "systemd-logind", "p.q_r", "", "p[x"},
      {"[1234]", "", "[]", "[12", "[\xD9\xA1]", "[1]]"},
      {":", "", "::"},
      {" ", "  ", "\t", "", "\xC2\xA0"},
      {"msg", "", "| a | b", "\xC3\xA9t\xC3\xA9", " lead"},
  };
  // A fixed seed and unsigned arithmetic, which wraps at 32 bits, give the same lines on every run
  // and platform, so a failure can be repeated.
  uint32_t state = 12345;
  for (int n = 0; n < 20000; ++n) {
    std::string line;
    for (const auto& options : slots) {
      state = state * 1103515245u + 12345u;
      // The upper half of the state is used because the low bits of such a generator repeat after
      // short periods.
      const uint32_t pick = (state >> 16) % 8;  // the first form half of the time
      // Values 0 to 3 take the first form; 4 to 7 are reduced by the number of forms, so the index
      // stays in range. In a slot of four forms, 6 takes the form at index 2.
      line += options[pick < 4 ? 0 : pick % options.size()];
    }
    lines.push_back(std::move(line));
  }
  // Turns a result into plain strings that can be compared and printed. No match gives an empty
  // list and a match gives six entries, so a disagreement about matching shows up as well as one
  // about the parts. has_pid is listed on its own because an empty pid text does not say whether
  // brackets were there.
  auto fields = [](const std::optional<SyslogLine>& l) {
    return l ? std::vector<std::string>{std::string(l->time), std::string(l->host), std::string(l->proc),
                                        std::string(l->pid), std::to_string(l->has_pid), std::string(l->msg)}
             : std::vector<std::string>{};
  };
  size_t matched = 0;
  for (const auto& line : lines) {
    const auto fast = match_syslog_line(line);
    matched += fast.has_value();
    // Stops at the first line on which the two readers differ instead of reporting thousands of
    // them.
    ASSERT_EQ(fields(fast), fields(match_syslog_pattern(line))) << line;
  }
  EXPECT_GT(matched, 200u);  // the mixes reach matching lines too
}

// Nothing here measures time: work that grew with the square of the length would show as a test
// that hardly ends. The message is 4 MiB in one line, followed by 1 MiB of bars without a line
// feed, which has many field separators but no record tag.
TEST(SyslogPlugin, LongLinesTakeLinearWork) {
  Road road;
  const std::string msg(4 << 20, 'x');
  const std::string input = "Jan 15 10:30:00 ip-172-31-5-17 sshd[1]: " + msg + "\n" + std::string(1 << 20, '|');
  const std::string packed = road.compress(input);
  EXPECT_EQ(road.restore(packed), input);
}

}  // namespace
