/*
 * Checks the round trip of Python tracebacks through short records: $PY|TB for the header, $PY|FL
 * for a frame and $PY|EX for the exception line. Compress writes the records with paths as
 * dictionary tokens, and restore expands them through the same road. Plain shortening comes back
 * byte for byte, but deep stacks and repeated tracebacks are cut down with notes, so those tests
 * expect a changed text.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "plugin_test_support.hpp"
#include "plugins/python_traceback_plugin/types.hpp"

using namespace ql::core;
using namespace ql::plugins::python_traceback_plugin;

namespace {

using Road = ql::test::ManagedRoad<PythonTracebackPlugin>;

// Frame i names file m plus i, line i + 1 and function f plus i, followed by a source line. Equal
// n gives equal text, which is how the tests below build duplicate tracebacks.
std::string frames(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += "  File \"/opt/service/releases/current/app/m" + std::to_string(i) + ".py\", line " + std::to_string(i + 1) +
         ", in f" + std::to_string(i) + "\n    call()\n";
  }
  return s;
}

TEST(PythonTraceback, ExceptionTypeNeedsADottedRecognisedName) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"ValueError: x", "ValueError"},
      {"  KeyboardInterrupt: ", "KeyboardInterrupt"},
      {"requests.exceptions.ConnectionError: refused", "requests.exceptions.ConnectionError"},
      {"MyWarning: careful", "MyWarning"},
      {"except KeyError: pass", ""},
      {"ERROR: boom", ""},
      {"2024-01-01 12:00:00 ValueError", ""},
      {"Error.: x", ""},
      {"9Error: x", ""},
      {"KeyboardInterrupt", ""},
      {"  File \"C:\\x.py\", line 1", ""},
  };
  for (const auto& [line, type] : cases) {
    // An empty type in the table stands for no result. A colon must follow the name and only
    // blanks may precede it, so a bare KeyboardInterrupt and "except KeyError:" give none.
    EXPECT_EQ(extract_exception_type(line).value_or(""), type) << line;
  }
}

TEST(PythonTraceback, RecordsRestoreExactlyWithLineEnds) {
  Road road;
  // The line ends are mixed, CR LF on the header and LF on the frames, and the last line has none;
  // each must survive.
  const std::string text = "log line\r\nTraceback (most recent call last):\r\n" + frames(3) +
                           "ERROR: shouted message | with bar\r\n" + "trailing";
  const std::string out = road.compress(text);
  EXPECT_NE(out.find("\r\n$PY|TB\r\n$PY|FL|1|f0|$P"), std::string::npos) << out;
  // A record that would read longer than its line is not written.
  EXPECT_NE(out.find("\nERROR: shouted message | with bar\r\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\ntrailing"));
  EXPECT_EQ(road.restore(out), text);
}

TEST(PythonTraceback, RestoreOnlyAtLineStartAndOnlyWholeRecords) {
  dictionary_engine::Dictionary dict;
  dict.paths["$P1"] = "/srv";
  for (std::string_view same : {"x $PY|TB", "$PY|TB ", "\\$PY|TB", "$PY|FL|1|f", "$PY|FL|x|f|a.py", "$PY|EX|only",
                                "  $PY|EX|A|b", "$PY|", ""}) {
    EXPECT_EQ(PythonTracebackPlugin().decompress(same, dict), same) << same;
  }
  // Path and message are the last fields, so a bar inside them is content: $P1/a|b.py becomes
  // /srv/a|b.py.
  EXPECT_EQ(PythonTracebackPlugin().decompress("$PY|TB\n$PY|FL|7|run|$P1/a|b.py\n$PY|EX|E|m|n", dict),
            "Traceback (most recent call last):\n  File \"/srv/a|b.py\", line 7, in run\nE: m|n");
}

TEST(PythonTraceback, FramesWithoutHeaderAreNotFolded) {
  Road road;
  // Sixteen frames are one more than a stack shows, yet without a header nothing is cut.
  const std::string text = frames(16);
  const std::string out = road.restore(road.compress(text));
  EXPECT_EQ(out, text);
}

TEST(PythonTraceback, DeepTracebackNotesItsOwnCount) {
  Road road;
  const std::string text = "Traceback (most recent call last):\n" + frames(17) + "ValueError: v\n" + frames(2);
  const std::string out = road.restore(road.compress(text));
  // 17 - 15 = 2 frames lose their File lines while their call() lines stay. The two frames after
  // the exception are not added to the count.
  EXPECT_NE(out.find("[STACK] 17 frames (first 15 shown, 2 omitted)\n    call()\n    call()\nValueError: v\n" + frames(2)),
            std::string::npos)
      << out;
}

TEST(PythonTraceback, DedupeKeepsOrderAndCutTracebacks) {
  Road road;
  const std::string header = "Traceback (most recent call last):\n";
  const std::string text = header + frames(1) + "ValueError: a\n" + "between\n" + header + frames(1) + "KeyError: 'k'\n" +
                           header + frames(1) + "ValueError: a\n" + header + frames(2);
  const std::string out = road.restore(road.compress(text));
  // The third traceback equals the first and becomes one line, but still counts among the 3
  // exceptions. The last has no exception line, so it stays whole and uncounted.
  EXPECT_EQ(out, header + frames(1) + "ValueError: a\nbetween\n" + header + frames(1) + "KeyError: 'k'\n" +
                     "[DUPLICATE] Similar ValueError #2: ValueError: a\n" + header + frames(2) +
                     "[SUMMARY] 3 exceptions: 2 ValueError, 1 KeyError\n");
  // Tracebacks of one type that differ, in their message or their frames, each stay whole.
  for (const std::string& second : {frames(1) + "ValueError: b\n", frames(2) + "ValueError: a\n"}) {
    const std::string two = header + frames(1) + "ValueError: a\n" + header + second;
    const std::string restored = road.restore(road.compress(two));
    EXPECT_EQ(restored, two + "[SUMMARY] 2 exceptions: 2 ValueError\n");
  }
  const std::string even = header + frames(1) + "ValueError: a\n" + header + frames(1) + "KeyError: b\n";
  // Both counts are 1, and KeyError is listed first although ValueError comes earlier in the text.
  EXPECT_TRUE(road.restore(road.compress(even)).ends_with("[SUMMARY] 2 exceptions: 1 KeyError, 1 ValueError\n"));
}

TEST(PythonTraceback, EmptyAndUnshortenedTextsComeBackUnchanged) {
  Road road;
  for (std::string_view text : {"", "plain\n", "Traceback (most recent call last): x"}) {
    // Compared without a restore, so compress itself must add nothing. The third text has a word
    // after the header's colon and is not shortened as a header.
    EXPECT_EQ(road.compress(text), text);
  }
  PythonTracebackPlugin p;
  EXPECT_TRUE(p.detect(ql::test::slice_of("x.py\", line 3")).claims);
  EXPECT_FALSE(p.detect(ql::test::slice_of("nothing")).claims);
  EXPECT_FLOAT_EQ(p.detect(ql::test::slice_of("nothing")).confidence, 0.9f);
}

}  // namespace
