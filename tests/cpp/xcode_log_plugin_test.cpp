/*
 * Pins the record format that the Xcode log plugin writes and reads. Compression turns build
 * steps, tool calls, cd lines and response file lines into "$XC|" records whose paths and argument
 * lists become dictionary keys, and restoring through the same road must give the input back byte
 * for byte. Lines that a record could not reproduce have to stay as written, and compiler probes
 * are the exception that folds into a count for good. The decoder, detection, tool matching and
 * normalization are also tested on their own, with hand-written input.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/dictionary_engine/dictionary.hpp"
#include "core/utils/record_tags.hpp"
#include "plugin_test_support.hpp"
#include "plugins/xcode_log_plugin/types.hpp"

using namespace ql::core;
using ql::plugins::xcode_log_plugin::XcodeLogPlugin;

namespace {

using Road = ql::test::ManagedRoad<XcodeLogPlugin>;

const std::string kBuild = "/Users/dev/Library/Developer/Xcode/DerivedData/App-abcdefgh/Build";
// Two paths follow the step name, the destination first and the source second; the record keeps
// that order.
const std::string kPlist = "ProcessInfoPlistFile " + kBuild + "/Products/Debug/App.app/Info.plist " +
                           "/Users/dev/src/App/App/Info.plist (in target 'App' from project 'App')";
// Has a destination but no source, which gives the record an empty field.
const std::string kCodeSign = "CodeSign " + kBuild + "/Products/Debug/App.app (in target 'App' from project 'App')";
const std::string kCd = "    cd /Users/dev/src/App";
// The four leading blanks are part of the line and show up as the width 4 in its record.
const std::string kClang =
    "    /Applications/Xcode.app/Contents/Developer/Toolchains/XcodeDefault.xctoolchain/usr/bin/clang -x "
    "objective-c -target arm64-apple-macos12.0 -fobjc-arc -c /Users/dev/src/App/App/main.m";
const std::string kResponse = "    Using response file: " + kBuild + "/Intermediates.noindex/App.build/App.resp";
// The /dev/null at the end goes with a probe of the tool, not with the compilation of a source
// file.
const std::string kProbe = "/Applications/Xcode.app/Contents/Developer/usr/bin/clang -v -E -dM -x c -c /dev/null";

struct Case {
  const char* label;
  std::string input;
  std::string expected;
};

TEST(XcodeLogPlugin, RecordsOfEachKindComeBackExactly) {
  // Path keys stand for folders and are numbered by first use. In the first case $P2 is
  // /Users/dev/src/App/App, taken from the plist source and used again for main.m, while the cd
  // line needs $P3 for /Users/dev/src. The number in CD, B and RF records is the count of leading
  // spaces.
  const std::vector<Case> cases = {
      {"build step with source, tool, cd and response file",
       kPlist + "\n" + kCd + "\n" + kClang + "\n" + kResponse + "\n",
       "$XC|C|ProcessInfoPlistFile|$P1/Info.plist|$P2/Info.plist|$M1\n$XC|CD|4|$P3/App\n"
       "$XC|B|4|$P4/clang|-x objective-c -target arm64-apple-macos12.0 -fobjc-arc -c $P2/main.m\n"
       "$XC|RF|4|$P5/App.resp\n"},
      {"an argument list that repeats becomes one macro, its paths as path keys inside",
       kClang + "\n" + kClang + "\r\n", "$XC|B|4|$P1/clang|$M1\n$XC|B|4|$P1/clang|$M1\r\n"},
      {"step with one path gets an empty source; CR LF and no final line feed kept",
       kCodeSign + "\r\nplain line\r\n" + kCodeSign,
       "$XC|C|CodeSign|$P1/App.app||$M1\r\nplain line\r\n$XC|C|CodeSign|$P1/App.app||$M1"},
      {"unindented cd and a /usr/bin tool with a short argument list",
       "cd /Users/dev/src/App\n/usr/bin/touch -c " + kBuild + "/Products/Debug/App.app\n",
       "$XC|CD|0|$P1/App\n$XC|B|0|/usr/bin/touch|-c $P2/App.app\n"},
  };
  for (const auto& c : cases) {
    // Numbering starts again at $P1 and $M1 only with a new manager, and the expected records rely
    // on that.
    Road road;
    const std::string packed = road.compress(c.input);
    EXPECT_EQ(packed, c.expected) << c.label;
    EXPECT_EQ(road.restore(packed), c.input) << c.label;
  }
}

TEST(XcodeLogPlugin, LinesTheRecordCannotGiveBackStayAsWritten) {
  // A record stores the indentation as a number of spaces and puts single blanks between its
  // parts, so tabs, double blanks and trailing blanks would be lost. A bar inside a field ahead of
  // the tail would shift the fields after it.
  const std::vector<std::string> kept = {
      "\t/usr/bin/touch -c " + kBuild + "/x",                                            // tab indentation
      "    /usr/bin/touch  -c " + kBuild + "/x",                                         // two blanks after the tool
      "CodeSign  " + kBuild + "/Products/App.app (in target 'App' from project 'App')",  // two blanks after the step
      "CodeSign " + kBuild + "/a|b.app (in target 'App' from project 'App')",            // '|' in the destination
      "Touch " + kBuild + "/a.app " + kBuild + "/b|c (in target 'App')",                 // '|' in the source
      "/usr/bin/a|b " + kBuild,                                                          // '|' in the tool
      "    cd cd /Users/dev/src/App",                                                    // repeated prefix
      "    cd /Users/dev/src/App ",                                                      // trailing blank
      "  \xC2\xA0 cd /Users/dev/src/App",                                                // no-break space
      std::string(4097, ' ') + "cd /Users/dev/src/App",                                  // wider than a record allows
      "Using response file:  " + kBuild + "/x.resp",                                     // two blanks
  };
  for (const auto& line : kept) {
    Road road;
    // The plist line in front always becomes a record, which shows that the plugin was at work and
    // passed over the second line by choice.
    const std::string input = kPlist + "\n" + line + "\n";
    const std::string packed = road.compress(input);
    EXPECT_TRUE(packed.starts_with("$XC|C|")) << line;
    EXPECT_TRUE(packed.ends_with("\n" + line + "\n")) << line;
    EXPECT_EQ(road.restore(packed), input) << line;
  }
  // A width of exactly the bound would be written, but a run of spaces reads as one token: the line stays.
  Road road;
  const std::string wide = std::string(4096, ' ') + "cd /Users/dev/src/App";
  const std::string packed = road.compress(wide);
  EXPECT_EQ(packed, wide);
  EXPECT_EQ(road.restore(packed), wide);
}

TEST(XcodeLogPlugin, ProbeRunsFoldIntoCounts) {
  // Clang and libtool probes count in the same run, and a line in between starts a new count. The
  // record takes the line ending of the last probe, so the CR LF in the middle of the first case
  // disappears. A line that is both probe and build step is treated as a probe.
  const std::vector<Case> cases = {
      {"three in a row", "start\n" + kProbe + "\n" + kProbe + "\r\n" + kProbe + "\nend\n",
       "start\n$XC|PROBE|x3\nend\n"},
      {"single libtool probe, run at the end without final line feed",
       "start\n/usr/bin/libtool -V /dev/null\n" + kProbe + "\n" + kProbe, "start\n$XC|PROBE|x3"},
      {"two runs split by a line", kProbe + "\nmid\n" + kProbe + "\n", "$XC|PROBE|x1\nmid\n$XC|PROBE|x1\n"},
      {"a probe that is also a build step folds", "Foo /a /b (in target x) clang /dev/null\nend\n",
       "$XC|PROBE|x1\nend\n"},
  };
  for (const auto& c : cases) {
    Road road;
    const std::string packed = road.compress(c.input);
    EXPECT_EQ(packed, c.expected) << c.label;
    // Folding drops the probe lines themselves, so restoring gives the packed text and not the
    // input.
    EXPECT_EQ(road.restore(packed), c.expected) << c.label;  // the count stays as written
  }
}

// Lines built from pieces of build steps, tool lines and near misses come back byte for byte.
TEST(XcodeLogPlugin, MixedLinesComeBackExactly) {
  const std::vector<std::string> heads = {"", " ", "    ", "\t", "  \xC2\xA0"};
  // Clean build steps are mixed with near misses: bars inside paths, trailing blanks, a doubled
  // cd, a missing blank after the colon, and dollar signs that look like keys.
  const std::vector<std::string> bodies = {
      "CodeSign " + kBuild + "/A.app (in target 'A' from project 'A')",
      "Touch " + kBuild + "/a|b " + kBuild + "/c (in target 'A')",
      "Ld " + kBuild + "/A normal (in target 'A' from project 'A')  ",
      "/usr/bin/touch -c " + kBuild + "/x $(SRCROOT) $HOME",
      kClang.substr(4),
      "cd " + kBuild,
      "cd cd " + kBuild + " ",
      "Using response file: " + kBuild + "/r|s.resp",
      "Using response file:" + kBuild,
      "$XC|B|1|t|a",
      "plain \xE2\x80\x83 text",
      "",
  };
  // CR LF is listed twice so that it is drawn about two times in three.
  const std::vector<std::string> ends = {"\n", "\r\n", "\r\n"};
  // The fixed seed lets a failing round be reproduced by running the test again.
  uint32_t state = 12345;
  auto next = [&](size_t n) {
    state = state * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so the lowest eight are shifted
    // out before the remainder is taken.
    return static_cast<size_t>((state >> 8) % n);
  };
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const size_t lines = 1 + next(12);
    for (size_t i = 0; i < lines; ++i) {
      text += heads[next(heads.size())] + bodies[next(bodies.size())];
      // Lines before the last need an ending to stay apart; the last one gets it only half of the
      // time, so open final lines are covered too.
      if (i + 1 < lines || next(2) == 0) text += ends[next(ends.size())];
    }
    Road road;
    const std::string packed = road.compress(text);
    // Holds for texts with record-like lines as well: a rewrite may not make the text longer.
    EXPECT_LE(packed.size(), text.size()) << text;
    // User lines that start with a tag are escaped by the pipeline (and literal keys reserved): here only
    // text without them is read back.
    if (text.find("$XC|") == std::string::npos) EXPECT_EQ(road.restore(packed), text) << text;
  }
}

TEST(XcodeLogPlugin, CompressEdges) {
  EXPECT_EQ(ql::test::compress_single_text(XcodeLogPlugin(), "").text, "");
  // The plugin names itself even when there was nothing to compress.
  EXPECT_EQ(ql::test::compress_single_text(XcodeLogPlugin(), "").plugin_name, std::optional<std::string_view>("xcode_log"));
  // Without a dictionary manager the records would be longer than the lines: the input comes back.
  const std::string text = kCd + "\n" + kCodeSign + "\n";
  EXPECT_EQ(ql::test::compress_single_text(XcodeLogPlugin(), text).text, text);
  // Nothing to rewrite: the text comes back as it was.
  Road road;
  EXPECT_EQ(road.compress("a\r\nb\rc"), "a\r\nb\rc");
}

TEST(XcodeLogPlugin, Decompress) {
  // Filled by hand, so the decoder is tested apart from the compressor and also on records that
  // the compressor would not write.
  dictionary_engine::Dictionary dictionary;
  dictionary.paths["$P1"] = "/Users/dev/src/App";
  dictionary.macros["$M1"] = "(in target 'App' from project 'App')";
  // Only the leading fields are split off and the rest is the tail, so "a|b|c|d|e" reads as
  // destination a, source b and tail "c|d|e". An empty source drops its blank as well. A width of
  // 007 gives seven spaces and an unreadable one gives none, but a width above 4096 leaves the
  // whole line as it stands, so a short record cannot grow into a huge line.
  const std::vector<Case> cases = {
      {"step with and without source", "$XC|C|Touch|$P1/a|$P1/b|$M1\n$XC|C|CodeSign|$P1/App.app||$M1",
       "Touch /Users/dev/src/App/a /Users/dev/src/App/b (in target 'App' from project 'App')\n"
       "CodeSign /Users/dev/src/App/App.app (in target 'App' from project 'App')"},
      {"tail keeps its bars", "$XC|C|X|a|b|c|d|e\n", "X a b c|d|e\n"},
      {"tool, plus sign and leading zeros in widths", "$XC|B|+2|/usr/bin/cc|-c x\r\n$XC|CD|007|$P1\r\n",
       "  /usr/bin/cc -c x\r\n       cd /Users/dev/src/App\r\n"},
      {"response file", "$XC|RF|1|$P1/a.resp", " Using response file: /Users/dev/src/App/a.resp"},
      {"unreadable widths read as 0", "$XC|B|x|t|a\n$XC|CD||d\n$XC|RF|-3|f\n$XC|B|+|t|a\n$XC|CD|4x|d\n",
       "t a\ncd d\nUsing response file: f\nt a\ncd d\n"},
      {"widths above the bound stay as written",
       "$XC|B|4097|t|a\n$XC|CD|18446744073709551615|d\n$XC|RF|99999999999999999999999|f\n",
       "$XC|B|4097|t|a\n$XC|CD|18446744073709551615|d\n$XC|RF|99999999999999999999999|f\n"},
      {"short records stay", "$XC|C|a|b|c\n$XC|B|1|t\n$XC|CD|4\n$XC|RF|\n$XC|C\n$XC|\n",
       "$XC|C|a|b|c\n$XC|B|1|t\n$XC|CD|4\n$XC|RF|\n$XC|C\n$XC|\n"},
      {"escaped, indented and inner tags stay", "\\$XC|CD|0|d\n $XC|CD|0|d\nx $XC|CD|0|d\n",
       "\\$XC|CD|0|d\n $XC|CD|0|d\nx $XC|CD|0|d\n"},
      {"probe records and unknown kinds stay", "$XC|PROBE|x3\n$XC|Z|1|2\n", "$XC|PROBE|x3\n$XC|Z|1|2\n"},
      {"text without records keeps CRs and its ending", "a\rb\r\nc", "a\rb\r\nc"},
  };
  XcodeLogPlugin plugin;
  for (const auto& c : cases) EXPECT_EQ(plugin.decompress(c.input, dictionary), c.expected) << c.label;
}

TEST(XcodeLogPlugin, UserRecordLinesSurviveThroughTheTagEscape) {
  Road road;
  const utils::RecordTags tags(XcodeLogPlugin().record_tags());
  // Mixes lines that already look like records, one of them behind a backslash and one with a
  // width above the bound, with real build lines.
  const std::string input = "$XC|C|Touch|a|b|c\r\n" + kCodeSign + "\n\\$XC|B|1|t|a\n$XC|CD|99999|x\n" + kCd;
  // An empty result from escape stands for the unchanged input; the same goes for restore below.
  const std::string escaped = tags.escape(input).value_or(input);
  const std::string decoded = road.restore(road.compress(escaped));
  // The steps run in reverse order: records are decoded first and the escapes removed last. The
  // other way round, the decoder would take the user's own "$XC|" lines for records.
  EXPECT_EQ(tags.restore(decoded).value_or(decoded), input);
}

TEST(XcodeLogPlugin, Detect) {
  const std::string hit = kCodeSign + "\n";
  const std::string other = "note: something else\n";
  auto repeat = [](const std::string& line, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += line;
    return s;
  };
  struct DetectCase {
    const char* label;
    std::string text;
    bool claims;
    float confidence;
  };
  // The confidence is the share of matching lines among the first twenty: 4 of 20 gives 0.2 and
  // claims, 3 of 20 gives 0.15 and does not, though the value is still reported. The mixed case
  // has four hits in five lines, hence 0.8.
  const std::vector<DetectCase> cases = {
      {"four of twenty", repeat(hit, 4) + repeat(other, 16), true, 0.2f},
      {"three of twenty", repeat(hit, 3) + repeat(other, 17), false, 0.15f},
      {"only the first twenty lines count", repeat(other, 20) + repeat(hit, 20), false, 0.0f},
      {"tool line, xcodebuild, CompileC and Linking words",
       kClang + "\nxcodebuild -scheme App\nCompileC x\nLinking y\n" + other, true, 0.8f},
      {"words without their trailing blank", "CompileC\nLinking\nother\n", false, 0.0f},
      {"empty", "", false, 0.0f},
  };
  for (const auto& c : cases) {
    const auto d = XcodeLogPlugin().detect(ql::test::slice_of(c.text));
    EXPECT_EQ(d.claims, c.claims) << c.label;
    EXPECT_FLOAT_EQ(d.confidence, c.confidence) << c.label;
  }
}

TEST(XcodeLogPlugin, ToolLineOpensWithItsPathAfterBlanksOfAnyScript) {
  // Blanks are judged as whole UTF-8 characters: the no-break space and the accented letter both
  // start with a byte above 0x7F, yet only the first may precede the path. A folder without a tool
  // name after it does not match.
  const std::pair<std::string, bool> cases[] = {
      {"/usr/bin/touch -c x", true},
      {"\t \v\f/usr/bin/touch -c x", true},
      {"\xC2\xA0/usr/bin/touch -c x", true},  // a no-break space
      {"\xC2\x85/usr/bin/touch -c x", true},  // a next-line mark
      {"\xE2\x80\x83/Applications/Xcode.app/bin/t a", true},  // an em space
      {"[1/151] /usr/bin/clang -c x.c", false},
      {"x /Applications/Xcode.app/bin/t a", false},
      {"\xC3\xA9/usr/bin/touch -c x", false},  // a letter
      {"   /usr/bin/", false},
  };
  // A match does not yet mean a record: the tab-indented touch line matches here, but compress
  // leaves such a line as written.
  for (const auto& [line, expected] : cases) EXPECT_EQ(ql::plugins::xcode_log_plugin::match_tool(line).has_value(), expected) << line;
}

TEST(XcodeLogPlugin, NormalizeMasksTheDerivedDataFolder) {
  const XcodeLogPlugin plugin;
  // The project name goes together with its suffix, so builds of different projects normalize to
  // the same path; the folders around it stay.
  EXPECT_EQ(plugin.normalize("/Users/a/Library/Developer/Xcode/DerivedData/MyApp-bxkqzfyeiaclx/Build/x.o\n"
                             "/DerivedData/Other-1a2b/y"),
            "/Users/a/Library/Developer/Xcode/DerivedData/[PROJECT]/Build/x.o\n/DerivedData/[PROJECT]/y");
  // These lack one part of the pattern each: the hyphen, a lower-case suffix, any suffix at all,
  // and the slash after the folder.
  for (std::string_view kept : {"/DerivedData/MyApp/Build", "/DerivedData/MyApp-ABCDEF/Build", "/DerivedData/MyApp-/x",
                                "/DerivedData/MyApp-abc"}) {
    EXPECT_EQ(plugin.normalize(kept), kept);
  }
}

}  // namespace
