/*
 * Feeds whole texts to the .NET plugin and compares the exact bytes that come back, line ends
 * included. The constants pair a raw stack frame and a raw compiler error with their shortened
 * forms, and the rewriting and detection tests build their texts from those pairs. Other tests
 * hold the hand-written frame reader to the pattern-based one, pin which texts are claimed and
 * with what confidence, and check the masking of user folders and the unchanged result of
 * decompression.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/dictionary_engine/dictionary.hpp"
#include "plugin_test_support.hpp"
#include "plugins/dotnet_plugin/types.hpp"

using namespace ql::core;
using ql::plugins::dotnet_plugin::DotNetOptions;
using ql::plugins::dotnet_plugin::DotNetPlugin;

namespace {

// Three leading blanks and a typed parameter list are what shortening changes: the short form has
// two blanks and "(...)", while method, path and line number stay.
const std::string kFrame =
    "   at MyApp.Orders.OrderService.Process(Order order, Int32 retries) in /src/MyApp/Orders/OrderService.cs:line 42";
const std::string kShortFrame = "  at MyApp.Orders.OrderService.Process(...) in /src/MyApp/Orders/OrderService.cs:line 42";
// Two blanks before "error", three after it and two after the code each shrink to one in
// kShortError; the project path in brackets at the end is kept.
const std::string kError = "Program.cs(12,17):  error   CS1002:  ; expected [/src/App/App.csproj]";
const std::string kShortError = "Program.cs(12,17): error CS1002: ; expected [/src/App/App.csproj]";

struct Case {
  const char* label;
  std::string input;
  std::string expected;
};

// Callers that pass no options rely on the defaults having both the frame and the error rewrite
// on.
std::string compress(std::string_view text, DotNetOptions options = {}) {
  return ql::test::compress_single_text(DotNetPlugin(options), text).text;
}

TEST(DotNetPlugin, RewritesFramesAndCompilerErrorsKeepingLineEnds) {
  const std::vector<Case> cases = {
      {"frame with location, error line, CR LF and no final line feed",
       "Failed MyApp.Tests.OrderTests.Process_Works [12 ms]\r\n" + kFrame + "\r\n" + kError,
       "Failed MyApp.Tests.OrderTests.Process_Works [12 ms]\r\n" + kShortFrame + "\r\n" + kShortError},
      {"frame without location, generic method, tab indentation, text after the location dropped",
       "\tat System.Linq.Enumerable.First<T>(IEnumerable`1 source)\n"
       "   at Foo.Bar() in C:\\src\\Foo.cs:line 7 extra\n",
       "  at System.Linq.Enumerable.First<T>(...)\n  at Foo.Bar(...) in C:\\src\\Foo.cs:line 7\n"},
      {"frame naming no file keeps no location", "   at Foo.Bar(int x) in :line 7\n", "  at Foo.Bar(...)\n"},
      {"tab after the colon of an error line", "a/B.cs(1,2):\terror\tCS0103:\tThe name 'x' does not exist\n",
       "a/B.cs(1,2): error CS0103: The name 'x' does not exist\n"},
      {"warnings and other codes stay", "B.cs(1,2):  warning  CS0168: unused\nB.cs(1,2):  error  MSB3021: copy\n",
       "B.cs(1,2):  warning  CS0168: unused\nB.cs(1,2):  error  MSB3021: copy\n"},
      {"an error split over two lines is not joined",
       "A.cs(1,2):  error CS1: x\nB.cs(3,4):\nerror CS2: y\n",
       "A.cs(1,2): error CS1: x\nB.cs(3,4):\nerror CS2: y\n"},
      {"text without frames keeps its line ends exactly", "System.Exception: boom\r\nnext\rline\n\n",
       "System.Exception: boom\r\nnext\rline\n\n"},
      {"no frame: 'at' must be followed by a blank", "attach Foo(x)\nat\n", "attach Foo(x)\nat\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(compress(c.input), c.expected) << c.label;
}

TEST(DotNetPlugin, SwitchesAndGrowthGuard) {
  const std::string text = kFrame + "\n" + kError + "\n";
  // The first switch governs frames and the second error lines, as the two lines below show by
  // turning on one at a time. With all three off the text must come back byte for byte.
  EXPECT_EQ(compress(text, {false, false, false}), text);
  EXPECT_EQ(compress(text, {true, false, false}), kShortFrame + "\n" + kError + "\n");
  EXPECT_EQ(compress(text, {false, true, false}), kFrame + "\n" + kShortError + "\n");
  // Short frames would grow ("at A()" becomes "  at A(...)"): the input comes back.
  EXPECT_EQ(compress("at A()\nat B()"), "at A()\nat B()");
  EXPECT_EQ(compress(""), "");
  // An empty text is still reported as handled by this plugin, not as left without one.
  EXPECT_EQ(ql::test::compress_single_text(DotNetPlugin(), "").plugin_name, std::optional<std::string_view>("dotnet"));
}

// The hand reader of ASCII frame lines agrees with the pattern on every line: match or not, and the parts.
TEST(DotNetPlugin, HandFrameReaderAgreesWithThePattern) {
  using ql::plugins::dotnet_plugin::match_frame_ascii;
  using ql::plugins::dotnet_plugin::match_frame_pattern;
  const std::vector<std::vector<std::string>> slots = {
      {"", "   ", "\t", " \v\f", "x "},
      {"at", "At", "a"},
      {" ", "", "\t\t", "\r"},
      {"A.B", "Ns.Type<T>.M", "", "A-B", "M_1"},
      {"(", " (", ""},
      {"", "int x", "a (b) c", "x)"},
      {")", "", "))"},
      {"", " in /src/a.cs:line 42", " in :line 7", "  in\tC:\\a.cs:line\t9 tail", " in a:lines 3", " in a.cs:line",
       " in a:line 1:line 2", " in", "in a.cs:line 3", " in a.cs :line x:line 5", " (x) in b.cs:line 1",
       " in C:\\Program Files (x86)\\a.cs:line 4"},
  };
  const size_t tried = ql::test::for_each_combination(slots, [](const std::string& line) {
    const auto hand = match_frame_ascii(line);
    const auto pattern = match_frame_pattern(line);
    // ASSERT_EQ returns from the lambda only. It also keeps the part checks below from reading a
    // pattern result that is empty.
    ASSERT_EQ(hand.has_value(), pattern.has_value()) << line;
    if (hand) {
      EXPECT_EQ(hand->method, pattern->method) << line;
      EXPECT_EQ(hand->file, pattern->file) << line;
      EXPECT_EQ(hand->line, pattern->line) << line;
    }
  });
  // Without this count the agreement would also pass if the helper hardly ever called the lambda.
  EXPECT_GT(tried, 10000u);
  // A path holding ")" keeps its file and line, on both readers.
  const std::string program_files = "   at App.Calc.Divide(Int32 a, Int32 b) in C:\\Program Files (x86)\\App\\Calc.cs:line 12";
  for (const auto& frame : {match_frame_ascii(program_files), match_frame_pattern(program_files)}) {
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->file, "C:\\Program Files (x86)\\App\\Calc.cs");
    EXPECT_EQ(frame->line, "12");
  }
}

TEST(DotNetPlugin, Detect) {
  struct DetectCase {
    const char* label;
    std::string text;
    bool claims;
    float confidence;
  };
  const std::vector<DetectCase> cases = {
      {"namespace word alone", "System.IO.IOException: disk full\n", false, 0.3f},
      {"namespace word and a frame", "Microsoft.Extensions.Hosting failed\n" + kFrame + "\n", true, 0.7f},
      {"frame alone", kFrame + "\n", true, 0.4f},
      {"error line alone", "x\n" + kError, true, 0.5f},
      // As the compiler writes it, an error line has no blanks to respace: nothing to claim it for.
      {"error line in single blanks", "System.Exception\nx\n" + kShortError, false, 0.3f},
      {"everything, capped at 1", "System.Exception\n" + kFrame + "\n" + kError + "\n", true, 1.0f},
      {"nothing", "plain text\n", false, 0.0f},
      // A frame is read only on a line that opens as one may: after other lines, unindented, after a tab,
      // last without its line feed; a frame's words inside a line open none.
      {"frame after other lines", "a\r\nb\n\n" + kFrame + "\r\nc\n", true, 0.4f},
      {"unindented frame, last line", "a\nat MyApp.Main(String[] args) in /src/Program.cs:line 3", true, 0.4f},
      {"frame after a tab", "a\n\tat MyApp.Main()\n", true, 0.4f},
      {"frame words inside a line", "a\nsee at MyApp.Main() in /src/Program.cs:line 3\n", false, 0.0f},
      {"error line after other lines", "a (b): c\n" + kError + "\n", true, 0.5f},
  };
  for (const auto& c : cases) {
    const auto d = DotNetPlugin().detect(ql::test::slice_of(c.text));
    EXPECT_EQ(d.claims, c.claims) << c.label;
    // Compared with a tolerance because a float sum such as 0.3f + 0.4f need not equal 0.7f
    // exactly.
    EXPECT_NEAR(d.confidence, c.confidence, 1e-6) << c.label;
  }
}

TEST(DotNetPlugin, NormalizeMasksUserFolders) {
  const DotNetPlugin plugin;
  // The drive is folded along with the name: both "D:" and "c:" come out as "C:".
  EXPECT_EQ(plugin.normalize("D:\\Users\\alice\\src\\App.cs and c:\\Users\\bob\\x"),
            "C:\\Users\\[USER]\\src\\App.cs and C:\\Users\\[USER]\\x");
  EXPECT_EQ(plugin.normalize("C:\\Users\\alice"), "C:\\Users\\alice");  // no separator after the name
  EXPECT_EQ(plugin.normalize("/home/alice/x"), "/home/alice/x");
}

TEST(DotNetPlugin, DecompressIsTheIdentity) {
  // Holds an already shortened frame, a CR LF and words starting with "$", none of which may be
  // altered.
  const std::string text = "  at A.B(...) in x.cs:line 1\r\n$M1 $XC|C|x";
  EXPECT_EQ(DotNetPlugin().decompress(text, dictionary_engine::Dictionary{}), text);
}

}  // namespace
