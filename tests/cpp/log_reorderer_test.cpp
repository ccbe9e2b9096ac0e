/*
 * Exercises a log reorderer that collects lines into groups by key and hands them on group by
 * group. An enabled reorderer buffers what process_line takes in and returns nothing until the
 * buffer passes its limit, when it returns the evicted lines; flush gives up the rest and resets
 * the key. A key comes from a build command or from a rule, while continuation lines and, if so
 * set, lines without a key stay with the current group. The tests check keys, order and eviction
 * on small inputs, then check over a range of settings that no line is lost or altered.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "core/log_reorderer/types.hpp"

namespace {

using ql::core::log_reorderer::build_target_key;
using ql::core::log_reorderer::LineEnd;
using ql::core::log_reorderer::LogReorderer;
using ql::core::log_reorderer::LogReorderSettings;
using ql::core::log_reorderer::ReorderLine;
using ql::core::log_reorderer::ReorderRule;

// The default limit of 100000 is far above the line counts of the tests that rely on it, so
// nothing is evicted there and the output comes from flush alone. Eviction tests pass a small
// limit such as 3.
LogReorderSettings enabled_settings(uint64_t max = 100000, bool keep = true, bool sort = true) {
  LogReorderSettings s;
  s.enabled = true;
  s.max_buffered_lines = max;
  s.keep_current_group = keep;
  s.sort_by_key = sort;
  return s;
}

// Drops the line ends, so a comparison through this helper says nothing about them. Tests that
// care about line ends compare whole ReorderLine values.
std::vector<std::string> texts(const std::vector<ReorderLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

// Feeds bare lines and returns everything handed on, flush included.
std::vector<std::string> run_all(LogReorderer& r, const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    for (auto& l : r.process_line(line)) out.push_back(l.text);
  }
  // Flushed lines go behind those handed on along the way, so the result shows the order in which
  // a caller receives them. The flush also leaves r ready for another run.
  for (auto& l : r.flush()) out.push_back(l.text);
  return out;
}

TEST(LogReorderer, DefaultsMatchTheSettingsCompressUses) {
  LogReorderSettings s;
  EXPECT_EQ(s.max_buffered_lines, 100000u);
  EXPECT_FALSE(s.enabled);
  EXPECT_TRUE(s.keep_current_group);
  EXPECT_TRUE(s.sort_by_key);
  LogReorderer r(s);
  EXPECT_EQ(r.current_key(), "default");
  EXPECT_EQ(r.buffered_lines(), 0u);
}

TEST(LogReorderer, DisabledPassesEveryLineAtOnceUnchanged) {
  LogReorderer r{LogReorderSettings{}};
  // Covers an empty text and four line ends, Lf, CrLf, Cr and None. Each line has to come back
  // from its own call, because the flush afterwards must find nothing.
  const std::vector<ReorderLine> lines = {
      {"gcc -c b.c -o b.o", LineEnd::Lf}, {"[a] x", LineEnd::CrLf}, {"", LineEnd::Cr}, {"tail", LineEnd::None}};
  for (const auto& line : lines) {
    auto out = r.process_line(line);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], line);
  }
  EXPECT_TRUE(r.flush().empty());
  EXPECT_EQ(r.buffered_lines(), 0u);
}

struct KeyCase {
  std::string line;
  std::string key;  // current key after the line, starting from "default"
};

TEST(LogReorderer, KeysFromToolCommandsAndRules) {
  const std::vector<KeyCase> cases = {
      {"gcc -c foo.c -o foo.o", "build_target:foo.o|foo.c"},
      // The output is also the first token with an input extension.
      {"gcc -c -o foo.o foo.c", "build_target:foo.o|foo.o"},
      {"cl.exe /c /Fofoo.obj foo.cpp", "build_target:foo.obj|/Fofoo.obj"},
      {"ar rcs libx.a a.o b.o", "build_target:libx.a|a.o"},
      {"jar cvf app.jar -C out .", "build_target:app.jar"},
      {"link.exe /OUT:app.exe main.obj", "build_target:app.exe|main.obj"},
      {"clang++ -ofoo main.cpp", "build_target:foo|main.cpp"},
      {"rustc --crate-name foo src/main.rs", "build_target:src/main.rs"},
      {"swiftc -emit-library --output libA.dylib", "build_target:libA.dylib"},
      // Marker found through full lower-casing; the input kept as written.
      {"GCC -c MAIN.C", "build_target:MAIN.C"},
      // Tool marker ("ld ") but neither output nor input: the rules decide.
      {"[INFO] Build finished", "bracket_tag:INFO"},
      {"make[2]: Entering directory '/src'", "make_id:2"},
      {"+ echo hi", "shell_trace:echo"},
      {"+ héllo-wörld x", "shell_trace:héllo-wörld"},
      {"CompileSwift normal x86_64 (in target 'App' from project 'App')", "xcode_task:App"},
      {"12-25 10:00:00.123  1234  1250 I Tag: started", "android_log:1234"},
      {"[build-1] step", "bracket_tag:build-1"},
      {"plain words only", "default"},
      {"", "default"},
  };
  // A fresh reorderer for each case starts at "default", so a key left by an earlier case cannot
  // pass for the result. That matters because keep is on here: a line without a key leaves the
  // current key as it was.
  for (const auto& c : cases) {
    LogReorderer r(enabled_settings());
    EXPECT_TRUE(r.process_line(c.line).empty()) << c.line;
    EXPECT_EQ(r.current_key(), c.key) << c.line;
  }
}

// A key needs a tool marker and also an output or an input. The copy line names both files but no
// tool, and "gcc --version" names the tool but no file, so neither gives a key.
TEST(LogReorderer, BuildTargetKeyNeedsAToolMarker) {
  EXPECT_FALSE(build_target_key("copy foo.c -o foo.o").has_value());
  EXPECT_FALSE(build_target_key("gcc --version").has_value());
  // "-o" at the end of the line has no following token; nothing else qualifies.
  EXPECT_FALSE(build_target_key("gcc -o").has_value());
  // A later output replaces the earlier one; the first input stays.
  EXPECT_EQ(build_target_key("gcc a.c b.c -o x -o y"), "build_target:y|a.c");
}

struct ContinuationCase {
  std::string line;
  // True if the line stays in the group of "[a] start"; false if its own content picks the key,
  // which for the one such case is make_id:3.
  bool joins_current;
};

TEST(LogReorderer, ContinuationLinesJoinTheCurrentGroupWhateverTheirContent) {
  // Four leading spaces are enough by themselves: "    make[3]: nested" stays in group a although
  // a rule would match it. With three spaces the same kind of text gets its own key, make_id:3.
  // Under less indentation, a leading | or ^ marks the continuation, also after a tab or a
  // no-break space.
  const std::vector<ContinuationCase> cases = {
      {"    make[3]: nested", true},
      {"  | detail", true},
      {"   ^~~~", true},
      {"\t| tabbed", true},
      {"\u00a0^ no-break space", true},
      {"   make[3]: three spaces", false},
  };
  for (const auto& c : cases) {
    // Keep is off so that a line merely without a key would move to "default". Staying on
    // bracket_tag:a then shows that the line was taken as a continuation.
    LogReorderer r(enabled_settings(100000, /*keep=*/false));
    r.process_line(std::string("[a] start"));
    r.process_line(c.line);
    EXPECT_EQ(r.current_key(), c.joins_current ? "bracket_tag:a" : "make_id:3") << c.line;
  }
}

TEST(LogReorderer, LineWithoutKeyFollowsKeepCurrentGroup) {
  // The empty line has no key. With keep on it joins group a, leaving one group; with keep off it
  // opens "default" as a second one.
  for (bool keep : {true, false}) {
    LogReorderer r(enabled_settings(100000, keep));
    r.process_line(std::string("[a] start"));
    r.process_line(std::string(""));
    EXPECT_EQ(r.current_key(), keep ? "bracket_tag:a" : "default");
    EXPECT_EQ(r.group_order().size(), keep ? 1u : 2u);
  }
}

TEST(LogReorderer, FlushGroupsByKeySortedOrInFirstSeenOrder) {
  const std::vector<std::string> input = {"[b] 1", "[a] 1", "    a cont", "[b] 2", "[a] 2", "free text"};
  {
    // With keep on, "free text" joins group a, which was current after "[a] 2". Sorting then puts
    // a before b although b was seen first.
    LogReorderer r(enabled_settings());
    EXPECT_EQ(run_all(r, input),
              (std::vector<std::string>{"[a] 1", "    a cont", "[a] 2", "free text", "[b] 1", "[b] 2"}));
  }
  {
    // Without sorting, b leads because its first line came first. Lines within a group keep their
    // arrival order in either mode.
    LogReorderer r(enabled_settings(100000, true, /*sort=*/false));
    EXPECT_EQ(run_all(r, input),
              (std::vector<std::string>{"[b] 1", "[b] 2", "[a] 1", "    a cont", "[a] 2", "free text"}));
  }
  {
    // With keep off, "free text" lands in "default", which sorts behind "bracket_tag:b" because d
    // follows b.
    LogReorderer r(enabled_settings(100000, /*keep=*/false, true));
    EXPECT_EQ(run_all(r, input),
              (std::vector<std::string>{"[a] 1", "    a cont", "[a] 2", "[b] 1", "[b] 2", "free text"}));
  }
}

TEST(LogReorderer, InterleavedCompilerOutputIsRegroupedByTarget) {
  // The second a.o command moves up to the first, as both have the key build_target:a.o|a.c. The
  // warning names a.c but arrives after the b.o command and comes out behind it: a file named in a
  // message does not pull the line to that file's group.
  const std::vector<std::string> input = {
      "gcc -c a.c -o a.o",
      "gcc -c b.c -o b.o",
      "a.c:1:2: warning: unused variable",
      "    int x;",
      "        ^",
      "make[1]: Leaving directory",
      "gcc -c a.c -o a.o",
  };
  LogReorderer r(enabled_settings(100000, true, /*sort=*/false));
  EXPECT_EQ(run_all(r, input), (std::vector<std::string>{
                                   "gcc -c a.c -o a.o",
                                   "gcc -c a.c -o a.o",
                                   "gcc -c b.c -o b.o",
                                   "a.c:1:2: warning: unused variable",
                                   "    int x;",
                                   "        ^",
                                   "make[1]: Leaving directory",
                               }));
}

TEST(LogReorderer, EvictionFreesTheOldestHalfAndKeepsTheCurrentGroup) {
  LogReorderer r(enabled_settings(3));
  EXPECT_TRUE(r.process_line(std::string("[a] A")).empty());
  EXPECT_TRUE(r.process_line(std::string("[b] B")).empty());
  EXPECT_TRUE(r.process_line(std::string("[c] C")).empty());
  // The fourth line takes the buffer past 3. Each group holds one line here, so the oldest half is
  // a and b, and c and d stay. The line just added is in the current group, which must survive
  // this eviction.
  EXPECT_EQ(texts(r.process_line(std::string("[d] D"))), (std::vector<std::string>{"[a] A", "[b] B"}));
  EXPECT_EQ(r.group_order(), (std::deque<std::string>{"bracket_tag:c", "bracket_tag:d"}));
  EXPECT_EQ(r.current_key(), "bracket_tag:d");
  EXPECT_EQ(r.buffered_lines(), 2u);
  // An evicted key that comes back starts a new group at the end.
  EXPECT_TRUE(r.process_line(std::string("[a] A2")).empty());
  // Two lines plus this one make 3, which is at the limit and not over it, so nothing is evicted.
  // The new group stands last in group_order, yet its line leads the flush below because that
  // sorts by key.
  EXPECT_EQ(r.group_order().back(), "bracket_tag:a");
  EXPECT_EQ(texts(r.flush()), (std::vector<std::string>{"[a] A2", "[c] C", "[d] D"}));
  EXPECT_EQ(r.current_key(), "default");
  EXPECT_TRUE(r.group_order().empty());
}

TEST(LogReorderer, EvictedGroupsAreSortedByKey) {
  LogReorderer r(enabled_settings(4));
  for (const char* l : {"[z] 1", "[y] 1", "[x] 1", "[w] 1"}) r.process_line(std::string(l));
  // The fifth line exceeds the limit of 4. Half of five groups, rounded down, is two: z and y go
  // because they are the oldest, and only then are those two sorted, giving y before z.
  EXPECT_EQ(texts(r.process_line(std::string("[v] 1"))), (std::vector<std::string>{"[y] 1", "[z] 1"}));
}

TEST(LogReorderer, OneGroupOverTheLimitIsHandedOnSoTheBufferStaysBounded) {
  LogReorderer r(enabled_settings(3));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(r.process_line("[a] " + std::to_string(i)).empty());
  // With a single group there is no older one to give up, so the current group goes as a whole,
  // the new line included, in arrival order.
  EXPECT_EQ(texts(r.process_line(std::string("[a] 3"))), (std::vector<std::string>{"[a] 0", "[a] 1", "[a] 2", "[a] 3"}));
  EXPECT_EQ(r.buffered_lines(), 0u);
  // Emptying the buffer this way does not reset the key, unlike flush. The indented line that
  // follows can therefore still join group a.
  EXPECT_EQ(r.current_key(), "bracket_tag:a");
  EXPECT_TRUE(r.process_line(std::string("    more")).empty());
  EXPECT_EQ(texts(r.flush()), (std::vector<std::string>{"    more"}));
}

TEST(LogReorderer, CustomRulesReplaceTheBuiltInOnes) {
  // The rule takes this regex by address, so it has to outlive the reorderer; static storage
  // ensures that.
  static const ql::core::utils::Regex job(R"(^job (?P<n>\d+):)");
  LogReorderer r(enabled_settings(100000, true, false));
  r.set_rules({ReorderRule{"job", &job, 1}});
  // The built-in rules tried above have none for "job 1:", so bringing "job 1: c" up behind "job
  // 1: a" takes the custom rule.
  EXPECT_EQ(run_all(r, {"job 1: a", "job 2: b", "[x] not a rule here", "job 1: c"}),
            (std::vector<std::string>{"job 1: a", "job 1: c", "job 2: b", "[x] not a rule here"}));
}

// ---- Nothing is lost or altered ----

struct Fixture {
  // Shown in the trace message, to tell which input failed among the many combinations.
  std::string name;
  std::vector<ReorderLine> lines;
};

std::vector<Fixture> fixtures() {
  std::vector<Fixture> out;
  out.push_back({"compiler",
                 {{"gcc -c a.c -o a.o", LineEnd::Lf},
                  {"clang -c b.c -o b.o", LineEnd::Lf},
                  {"b.c:3:1: error: expected ';'", LineEnd::Lf},
                  {"    foo()", LineEnd::Lf},
                  {"       ^", LineEnd::Lf},
                  {"", LineEnd::Lf},
                  {"gcc -c a.c -o a.o", LineEnd::Lf},
                  {"ar rcs libx.a a.o b.o", LineEnd::Lf},
                  {"done", LineEnd::None}}});
  out.push_back({"mixed line ends",
                 {{"[T1] start", LineEnd::CrLf},
                  {"make[2]: Entering directory", LineEnd::CrLf},
                  {"[T2] start", LineEnd::Cr},
                  {"+ echo hi", LineEnd::Lf},
                  {"[T1] start", LineEnd::CrLf},
                  {"12-25 10:00:00.123  77  78 I x", LineEnd::Lf},
                  {"  | cont", LineEnd::Lf},
                  {"\xff\xfe invalid bytes", LineEnd::Lf},
                  {"[T2] end", LineEnd::Lf}}});
  // Seven tags repeat over 60 lines. Multiples of 5 become continuations and multiples of 11
  // become empty, the latter winning when both apply, as for 55. Empty lines occur with both line
  // ends: 0 gets CrLf and 11 gets Lf.
  Fixture many{"many groups", {}};
  for (int i = 0; i < 60; ++i) {
    std::string text = "[g" + std::to_string(i % 7) + "] line " + std::to_string(i);
    if (i % 5 == 0) text = "    continuation " + std::to_string(i);
    if (i % 11 == 0) text = "";
    many.lines.push_back({text, i % 3 == 0 ? LineEnd::CrLf : LineEnd::Lf});
  }
  // Its key belongs to group g0, which would sort first. The line must still come out last because
  // it has no line end, and anything behind it would run into it.
  many.lines.push_back({"[g0] last", LineEnd::None});
  out.push_back(many);
  return out;
}

TEST(LogReorderer, EveryLineComesOutExactlyOnceWithItsLineEnd) {
  for (const auto& fx : fixtures()) {
    // Limits 0 to 5 force evictions, while 100000 is never reached by these inputs, so there all
    // lines wait for the flush.
    for (uint64_t max : {0, 1, 2, 3, 5, 100000}) {
      for (bool keep : {true, false}) {
        for (bool sort : {true, false}) {
          SCOPED_TRACE(fx.name + " max=" + std::to_string(max) + " keep=" + std::to_string(keep) +
                       " sort=" + std::to_string(sort));
          LogReorderer r(enabled_settings(max, keep, sort));
          std::vector<ReorderLine> out;
          for (const auto& line : fx.lines) {
            for (auto& l : r.process_line(line)) out.push_back(std::move(l));
            // A limit of 0 may still leave one line buffered, hence the floor of 1.
            EXPECT_LE(r.buffered_lines(), std::max<uint64_t>(max, 1));
          }
          for (auto& l : r.flush()) out.push_back(std::move(l));
          EXPECT_EQ(r.buffered_lines(), 0u);

          ASSERT_EQ(out.size(), fx.lines.size());
          // The line end breaks ties between equal texts, such as the empty lines of "many
          // groups". Without it, equal texts could sort differently on the two sides and fail the
          // comparison.
          auto less = [](const ReorderLine& a, const ReorderLine& b) {
            return std::tie(a.text, a.line_end) < std::tie(b.text, b.line_end);
          };
          // Sorting copies of both sides compares them regardless of order but with duplicates
          // counted, so a line dropped and another doubled would show. The unsorted output is
          // still needed for the check of the last line.
          auto sorted_in = fx.lines;
          auto sorted_out = out;
          std::sort(sorted_in.begin(), sorted_in.end(), less);
          std::sort(sorted_out.begin(), sorted_out.end(), less);
          EXPECT_EQ(sorted_in, sorted_out);
          // A final line without line end still closes the output, so no two lines run together.
          if (fx.lines.back().line_end == LineEnd::None) EXPECT_EQ(out.back(), fx.lines.back());
        }
      }
    }
  }
}

TEST(LogReorderer, UsableAgainAfterFlush) {
  LogReorderer r(enabled_settings());
  run_all(r, {"[b] 1", "[a] 1"});
  // The result holds only the second batch, so the first flush left nothing behind.
  EXPECT_EQ(run_all(r, {"[d] 1", "[c] 1"}), (std::vector<std::string>{"[c] 1", "[d] 1"}));
}

}  // namespace

namespace {

TEST(LogReorderer, ManyDistinctKeysStayCheapToEvict) {
  // Every line its own group: evictions must not cost the number of groups per evicted group.
  LogReorderer r(enabled_settings(20000));
  // Each number gives its own make_id key, so a full buffer holds about 20000 groups and evictions
  // recur throughout the loop. The assertion checks just the count; an eviction that searched all
  // groups for each one removed would show as a very long run.
  size_t out = 0;
  for (int i = 0; i < 100000; ++i) out += r.process_line("make[" + std::to_string(i) + "]: x").size();
  out += r.flush().size();
  EXPECT_EQ(out, 100000u);
}

}  // namespace
