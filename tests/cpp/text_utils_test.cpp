#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugin_test_support.hpp"

using namespace ql::core::utils;

namespace {

const std::string ESC = "\x1b";

}  // namespace

TEST(PreferNonExpanding, KeepsWhatReadsFewerTokens) {
  struct Case {
    std::string input;
    std::string candidate;
    bool keeps_candidate;
  } cases[] = {
      {"abcdef", "xyz", true},                              // as many pieces, fewer bytes
      {"abc", "xyz", true},                                 // equal: the rewrite stays
      {"abc", "abcd", false},                               // as many pieces, more bytes
      {"abc\n", "abc\n\n", false},                         // one line-end piece each, one byte more
      {"ab cd", "a.b.c", false},                            // as many bytes, more pieces
      {"        return value;", "$S|8return value;", false},  // a key-like run reads more than spaces
      {"1 2 3 4 5 6", "one-two-three-four-five-six", true},  // more bytes, fewer pieces
      {"abc", "", true},                                    // empty candidate always kept
      {"", "", true},
      {"", "x", false},
  };
  for (const auto& c : cases) {
    std::string got = roi::prefer_non_expanding(c.input, c.candidate);
    EXPECT_EQ(got, c.keeps_candidate ? c.candidate : c.input)
        << "input=" << testing::PrintToString(c.input) << " candidate=" << testing::PrintToString(c.candidate);
  }
}

TEST(PreferNonExpanding, AcceptedCandidateIsMovedNotCopied) {
  std::string candidate(100, 'x');
  const char* buffer = candidate.data();
  std::string input(200, 'y');
  std::string got = roi::prefer_non_expanding(input, std::move(candidate));
  EXPECT_EQ(got.data(), buffer);
}

TEST(StripAnsi, RemovesEscapesAndBareColourCodes) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"plain text, no escapes", "plain text, no escapes"},
      {ESC + "[31mred" + ESC + "[0m", "red"},
      {ESC + "[1;32;40mok" + ESC + "[m", "ok"},
      {ESC + "[?25l" + "hidden cursor" + ESC + "[?25h", "hidden cursor"},  // private parameter bytes
      {ESC + "[2 q", ""},                                                // intermediate byte then final
      {"a" + ESC + "7b", "a" + ESC + "7b"},      // '7' is outside '@'..'Z'
      {"a" + ESC + "Mb" + ESC + "=c", "ab" + ESC + "=c"},  // 'M' single-char escape; '=' is not one
      {"x" + ESC + "-y" + ESC + "_z", "xyz"},              // '-' and '_' are in the set
      {ESC + "\\" + "tail", ESC + "\\tail"},               // ESC '\' is not stripped
      // an operating system command, ended by ESC '\' or BEL on its own line: a title, a hyperlink's target
      {ESC + "]0;title" + ESC + "\\", ""},
      {"$ " + ESC + "]0;dev@box: ~/repo\a" + "ls", "$ ls"},
      {ESC + "]8;;file://box/src/main.c" + ESC + "\\main.c" + ESC + "]8;;" + ESC + "\\ util.c", "main.c util.c"},
      {ESC + "]8;;https://gcc.gnu.org/onlinedocs/gcc/Warning-Options.html#index-Wunused\a-Wunused" + ESC + "]8;;\a",
       "-Wunused"},
      {ESC + "]0;no end\nnext", ESC + "]0;no end\nnext"},  // unended on its line: left as it is
      {ESC + "^x", ESC + "^x"},
      {ESC + "(B" + "text", ESC + "(Btext"},  // ESC '(' is left alone
      {ESC + "[", ESC + "["},                 // unfinished control sequence
      {"a[31mred[0m", "ared"},
      {"x[0my", "xy"},
      {"done[0m", "done"},
      {"window [5m]", "window [5m]"},
      {"[1m][x]", "][x]"},
      {"[1m]", "[1m]"},
      {"[1m]]", "[1m]]"},
      {"[m] [1x] [a;1m] [;m", "[m] [1x] [a;1m] "},  // only '[' digits-or-';' 'm' is a bare code
      {"[31;1m" + ESC + "[0m]", "[31;1m]"},  // the second pass sees the text after the first one
      {"\xff" + ESC + "[1mx\xfe[0m", "\xffx\xfe"},  // bytes that are not UTF-8 pass through
      {"größe " + ESC + "[1m日本語" + ESC + "[0m ✓", "größe 日本語 ✓"},
      {"[12]", "[12]"},
      // escapes written out in a shell prompt, a printf or source code keep their codes
      {R"(PS1='\[\033[01;32m\]\u@\h\[\033[00m\]\$ ')", R"(PS1='\[\033[01;32m\]\u@\h\[\033[00m\]\$ ')"},
      {R"(printf "\e[32mok\e[0m" "\x1b[1m" "\u001B[0m")", R"(printf "\e[32mok\e[0m" "\x1b[1m" "\u001B[0m")"},
      {R"(a \[0m b)", R"(a \ b)"},
      // codes kept before the first one taken out stay as written
      {"window [5m] then [0mend", "window [5m] then end"},
      {R"(\e[1m ok [2m] x[0m)", R"(\e[1m ok [2m] x)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_ansi(c.input), c.expected) << testing::PrintToString(c.input);
    // Nothing comes back when nothing is taken out, else the same text.
    const std::optional<std::string> stripped = strip_ansi_if_any(c.input);
    EXPECT_EQ(stripped.has_value(), c.expected != c.input) << testing::PrintToString(c.input);
    if (stripped) EXPECT_EQ(*stripped, c.expected) << testing::PrintToString(c.input);
  }
}

// The hand-read searches for terminal escapes and bare colour codes find what the stored patterns find,
// match after match, on every text of a few bytes over the bytes that matter (a stray lead byte of a
// character included).
TEST(StripAnsi, SequencesAreFoundAsThePatternsFindThem) {
  using Find = std::optional<std::pair<size_t, size_t>> (*)(std::string_view, size_t);
  struct Case {
    const Regex& pattern;
    Find find;
    std::string_view bytes;
    size_t longest;
  } cases[] = {
      {naked_csi_re(), find_bare_colour_code, "[0;9m]x\xc3", 7},
      {ansi_re(), find_terminal_escape, std::string_view("\x1b[]0? @m\x07\\\n\xc3-", 13), 5},
  };
  std::string text;
  for (const Case& c : cases) {
    for (size_t length = 0; length <= c.longest; ++length) {
      size_t count = 1;
      for (size_t i = 0; i < length; ++i) count *= c.bytes.size();
      for (size_t n = 0; n < count; ++n) {
        text.clear();
        for (size_t i = 0, rest = n; i < length; ++i, rest /= c.bytes.size()) text.push_back(c.bytes[rest % c.bytes.size()]);
        for (size_t from = 0;;) {
          const auto want = c.pattern.find(text, from);
          const auto got = c.find(text, from);
          ASSERT_EQ(got.has_value(), want.has_value()) << testing::PrintToString(text) << " from " << from;
          if (!got) break;
          ASSERT_EQ(got->first, want->start) << testing::PrintToString(text);
          ASSERT_EQ(got->second, want->end) << testing::PrintToString(text);
          from = got->second;
        }
      }
    }
  }
}

TEST(StripAnsi, PatternsAreTheStoredOnes) {
  EXPECT_EQ(ansi_re().pattern(), R"(\x1B(?:\][^\x07\x1B\n]*(?:\x07|\x1B\\)|[@-Z\-_]|\[[0-?]*[ -/]*[@-~]))");
  EXPECT_EQ(naked_csi_re().pattern(), R"(\[[0-9;]+m)");
  EXPECT_TRUE(ansi_re().is_match("\x1b[0m"));
}

TEST(StripAnsi, ConcurrentFirstUseIsSafe) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = strip_ansi(ESC + "[32mok[0m"); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "ok");
}

TEST(ExtractJsonObject, FindsTheFirstCompleteObject) {
  struct Case {
    std::string text;
    bool found;
    std::string object;
    size_t start;
  } cases[] = {
      {R"({"a":1})", true, R"({"a":1})", 0},
      {R"(level=info msg={"a":{"b":[1,{"c":2}]},"d":3} trailing})", true, R"({"a":{"b":[1,{"c":2}]},"d":3})", 15},
      {R"(say "{" then {"a":1} end)", true, R"({"a":1})", 13},  // first '{' lies inside a string
      {R"({"a":"}"})", true, R"({"a":"}"})", 0},                  // '}' inside a string does not close
      {R"({"a":"\"}"} x)", true, R"({"a":"\"}"})", 0},            // escaped quote keeps the string open
      {R"({"a":"\\"} x)", true, R"({"a":"\\"})", 0},              // escaped backslash closes normally
      {R"(x \"{"k":1})", true, R"({"k":1})", 4},  // start falls back to the '{' inside the string
      {R"(a \" "{" {"b":2})", false, "", 0},      // '\' outside a string escapes nothing
      {R"({"a":[1,2}, "b"]})", true, R"({"a":[1,2})", 0},         // brackets are not counted
      {R"({"a":1}{"b":2})", true, R"({"a":1})", 0},
      {"no braces here", false, "", 0},
      {"", false, "", 0},
      {"{ {", false, "", 0},
      {R"({"a":1)", false, "", 0},
      {"}{}", true, "{}", 1},
      {"\"x{y\"", false, "", 0},  // start falls back to the '{' in the string; the closing quote opens one
      {"\"a{b\" {\"k\":\"v\"}", true, "{\"k\":\"v\"}", 6},
      {"日本語 {\"ü\":\"ß\"}", true, "{\"ü\":\"ß\"}", 10},  // byte offsets
  };
  for (const auto& c : cases) {
    auto got = json::extract_json_object(c.text);
    ASSERT_EQ(got.has_value(), c.found) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->object, c.object) << c.text;
    EXPECT_EQ(got->start, c.start) << c.text;
    EXPECT_EQ(got->end, c.start + c.object.size()) << c.text;
    EXPECT_EQ(got->object.data(), c.text.data() + got->start) << "must be a view into the input";
  }
}

// The object found a byte at a time, following quotes, escapes and braces: the search over blocks of
// bytes must find the same one in any text, strings cut short and escapes at the end among them.
TEST(ExtractJsonObject, AgreesWithAByteAtATimeScan) {
  const auto reference = [](std::string_view text) -> std::optional<std::pair<size_t, size_t>> {
    // The first place from `from` on, outside strings, where `stop` holds for the byte; npos if none.
    const auto first_outside = [text](size_t from, auto&& stop) {
      bool quoted = false;
      for (size_t i = from; i < text.size(); ++i) {
        if (quoted) {
          if (text[i] == '\\') {
            ++i;
          } else {
            quoted = text[i] != '"';
          }
        } else if (text[i] == '"') {
          quoted = true;
        } else if (stop(text[i])) {
          return i;
        }
      }
      return std::string_view::npos;
    };
    if (text.find('{') == std::string_view::npos) return std::nullopt;
    size_t start = first_outside(0, [](char c) { return c == '{'; });
    if (start == std::string_view::npos) start = text.find('{');
    size_t depth = 0;
    const size_t end = first_outside(start, [&depth](char c) {
      if (c == '{') ++depth;
      return c == '}' && --depth == 0;
    });
    if (end == std::string_view::npos) return std::nullopt;
    return std::pair{start, end + 1};
  };
  constexpr std::string_view kBytes = "{}\"\\ax:,\n";
  uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&state] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string text(next() % 80, ' ');
    // Mostly filler, so that the special bytes fall both within and across blocks of sixteen.
    for (char& c : text) c = next() % 4 == 0 ? kBytes[next() % kBytes.size()] : 'a';
    const auto got = json::extract_json_object(text);
    const auto want = reference(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (!got) continue;
    EXPECT_EQ(got->start, want->first) << text;
    EXPECT_EQ(got->end, want->second) << text;
  }
}

namespace {

// Cutting and joining back without changing anything gives the text itself.
TEST(CutLines, BodiesEndsAndRoundTrip) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> lines;  // body, end
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {{"a", ""}}},
      {"a\n", {{"a", "\n"}}},
      {"a\r\nb", {{"a", "\r\n"}, {"b", ""}}},
      {"a\n\nb\r", {{"a", "\n"}, {"", "\n"}, {"b", "\r"}}},
      {"x\ry\r\r\n", {{"x\ry\r", "\r\n"}}},
      {"\r", {{"", "\r"}}},
      {"\n\n", {{"", "\n"}, {"", "\n"}}},
  };
  for (const auto& c : cases) {
    const auto lines = cut_lines(c.text);
    ASSERT_EQ(lines.size(), c.lines.size()) << c.text;
    std::vector<LineText> texts;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].body, c.lines[i].first) << c.text;
      EXPECT_EQ(lines[i].end, c.lines[i].second) << c.text;
      texts.push_back({std::string(lines[i].body), lines[i].end});
    }
    EXPECT_EQ(join_lines(texts, text_ending(lines)), c.text);
  }
}

TEST(JoinLines, LastLineTakesTheTextsEnding) {
  EXPECT_EQ(join_lines({{"a", "\n"}, {"b", "\r\n"}}, ""), "a\nb");
  EXPECT_EQ(join_lines({{"a", "\n"}}, "\r"), "a\r");
  // Without a final line end, an empty last line would read as one.
  EXPECT_EQ(join_lines({{"a", "\n"}, {"", "\n"}, {"", "\n"}}, ""), "a");
  EXPECT_EQ(join_lines({}, "\n"), "");
}

}  // namespace

// find_text gives what the library's find gives, for needles at every place around its 32- and 16-byte steps,
// near the text's end, among look-alikes of their first bytes, and from every starting place.
TEST(FindText, FindsWhatTheLibraryFinds) {
  const std::vector<std::string> needles = {"[T0=", "[T", "ab", "aab", "\n[", "", "x", "[[[["};
  const std::vector<std::string> fillers = {".", "[", "[T", "a", "[T0", "aa\n["};
  size_t checked = 0;
  for (const std::string& needle : needles) {
    for (const std::string& filler : fillers) {
      // `filler` over and over, one byte longer each round: up to 40 bytes, then far enough for a common
      // first byte to be searched for sixteen places at a time.
      std::string text;
      for (size_t at = 0; at < 1100; text += filler[at % filler.size()], ++at) {
        if (at >= 40 && at % 211 != 0) continue;
        for (const std::string& t : {text, text + needle, text + needle + filler, text + needle.substr(0, 1)}) {
          for (size_t from = 0; from <= t.size() + 1; from += from < 40 || from + 40 > t.size() ? 1 : 13) {
            EXPECT_EQ(find_text(t, needle, from), std::string_view(t).find(needle, from))
                << ::testing::PrintToString(t) << " " << ::testing::PrintToString(needle) << " from " << from;
            ++checked;
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 50000u);
}

// count_byte counts what std::count counts: at every length around its sixteen-byte steps, and over runs
// long enough for one byte lane to see more than 255 matches before the lanes are summed.
TEST(CountByte, CountsWhatTheLibraryCounts) {
  for (const char byte : {'\n', '\r', '\xe9', '\0'}) {
    std::string text;
    for (size_t n = 0; n < 300; ++n) {
      EXPECT_EQ(count_byte(text, byte), static_cast<size_t>(std::count(text.begin(), text.end(), byte))) << n;
      text += n % 3 == 0 ? byte : n % 3 == 1 ? 'a' : '\xe8';
    }
    for (const size_t size : {size_t{255 * 16}, size_t{255 * 16 + 1}, size_t{256 * 16}, size_t{70001}}) {
      const std::string all(size, byte);
      EXPECT_EQ(count_byte(all, byte), size);
      EXPECT_EQ(count_byte(all.substr(3), byte), size - 3);
      EXPECT_EQ(count_byte(all, 'x'), 0u);
    }
  }
}

TEST(ContainsAnyCase, AnswersAsTheLowerCasedCopy) {
  // Texts of up to four chunks, and longer ones where the search reads sixteen places at a time.
  const std::vector<std::string> chunks = {"", "Time", "TIME", "stamp", "StAmP", "t", "T", "x", "|", "\xc3\x89", "@", "["};
  size_t found = 0;
  ql::test::for_each_combination({chunks, chunks, chunks, chunks}, [&](const std::string& text) {
    for (const std::string& hay : {text, std::string(17, 'x') + text + "|" + text}) {
      for (std::string_view needle : {"timestamp", "t", "tt", "[", "\xc3\xa9", ""}) {
        const bool want = ascii_lower(hay).find(needle) != std::string::npos;
        ASSERT_EQ(contains_any_case(hay, needle), want) << hay << " / " << needle;
        found += want ? 1 : 0;
      }
    }
  });
  EXPECT_GT(found, 1000u);
}

// Long texts are compared in blocks on the pool past their opening: the length is the first place they
// part however many blocks lie before it, on either side of a block's edge, in the opening or past the
// end of the shorter text, and the blocks after the first that parts do not change it.
TEST(SharedPrefixLength, OnPoolPartsWhereTheTextsFirstDiffer) {
  constexpr size_t kOpening = size_t{64} << 10;
  constexpr size_t kBlock = size_t{256} << 10;
  const size_t size = kOpening + 5 * kBlock + 123;
  std::string base(size, 'a');
  for (size_t i = 0; i < size; ++i) base[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  struct Case {
    std::vector<size_t> parted;  // where the second text differs from the first
    size_t second_size;
  };
  const Case cases[] = {
      {{0}, size},
      {{kOpening - 1}, size},
      {{kOpening}, size},
      {{kOpening + 1}, size},
      {{kOpening + kBlock - 1}, size},
      {{kOpening + kBlock}, size},
      {{kOpening + 3 * kBlock + 77, kOpening + 4 * kBlock + 5}, size},  // a later block parts too
      {{kOpening + 4 * kBlock, kOpening + kBlock + 9}, size},            // the earlier place counts
      {{size - 1}, size},
      {{}, size},                                                          // the same texts
      {{}, size - 1},                                                      // one opens the other
      {{}, kOpening + 2 * kBlock},                                         // ends on a block's edge
      {{}, 100},                                                           // shorter than the opening
  };
  for (const Case& c : cases) {
    std::string second = base.substr(0, c.second_size);
    for (size_t at : c.parted) second[at] = '#';
    const size_t expected = c.parted.empty() ? c.second_size : *std::min_element(c.parted.begin(), c.parted.end());
    EXPECT_EQ(shared_prefix_length_on_pool(base, second), expected) << expected;
    EXPECT_EQ(shared_prefix_length_on_pool(second, base), expected) << expected;
  }
  EXPECT_EQ(shared_prefix_length_on_pool(base, base), size);
}

TEST(AnyPlaceOf, VisitsEveryPlaceInOrderWhetherNearOrFar) {
  // Places right after one another, within sixteen bytes, just past them and far apart, and one that ends
  // the text: every one is visited once, in order; a true answer stops the walk there.
  for (size_t gap : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{40}}) {
    std::string text;
    std::vector<size_t> want;
    for (int k = 0; k < 6; ++k) {
      text += std::string(gap, 'x');
      want.push_back(text.size());
      text += '-';
    }
    std::vector<size_t> seen;
    EXPECT_FALSE(any_place_of(text, '-', [&](size_t at) { return seen.push_back(at), false; }));
    EXPECT_EQ(seen, want) << gap;
    seen.clear();
    EXPECT_TRUE(any_place_of(text, '-', [&](size_t at) { return seen.push_back(at), seen.size() == 3; }));
    EXPECT_EQ(seen.size(), 3u) << gap;
  }
  EXPECT_FALSE(any_place_of("no dash here at all, however long the text may be", '-', [](size_t) { return true; }));
}

// Texts sorted by their leads, ties by their bytes, come in byte order: keys of a prefix and numbers of
// different lengths (a shorter one first where it is the other's start), texts past eight bytes that share
// their leads, and bytes of the upper half and zero bytes, which the lead's padding must not confuse.
TEST(LeadingBytesKey, LeadsThenBytesSortInByteOrder) {
  std::vector<std::string> texts = {"$M10",      "$M1",        "$M100",     "$M9",        "$M12345678", "$M1234567",
                                    "$M123456789", "$M12345677", "",        "$PK2",       "$P",         "\xff\x01",
                                    "\x7f",       std::string("a\0", 2), "a",        std::string("a\0b", 3), "$M99"};
  std::vector<std::string> expected = texts;
  std::sort(expected.begin(), expected.end());
  std::sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) {
    const uint64_t la = ql::core::utils::leading_bytes_key(a), lb = ql::core::utils::leading_bytes_key(b);
    return la != lb ? la < lb : a < b;
  });
  EXPECT_EQ(texts, expected);
}

#include "core/utils/line_rewrite.hpp"

namespace {

// lines_up_to and fewer_lines_than count the lines for_each_line cuts, and stop at the line feeds they
// need: they agree with counting them one by one on texts with and without a last line feed, blank lines,
// carriage returns, and no line at all.
TEST(FewerLinesThan, AgreesWithTheLinesForEachLineCuts) {
  const std::string texts[] = {"", "\n", "\n\n", "a", "a\n", "a\nb", "a\nb\n", "a\n\nb", "a\r\nb\r\n", "\n\na\n",
                               "a\nb\nc\nd", "a\nb\nc\nd\n", "a\nb\nc\nd\ne\n\n"};
  for (const std::string& text : texts) {
    size_t lines = 0;
    ql::core::utils::for_each_line(text, [&](const ql::core::utils::TextLine&) {
      ++lines;
      return true;
    });
    for (size_t count = 0; count <= 7; ++count) {
      EXPECT_EQ(ql::core::utils::fewer_lines_than(text, count), lines < count) << count << " " << text;
      EXPECT_EQ(ql::core::utils::lines_up_to(text, count), std::min(lines, count)) << count << " " << text;
    }
  }
}

}  // namespace
