#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/utils/tool_signs.hpp"

namespace {

using ql::core::utils::ToolSigns;

TEST(ToolSigns, LineOpeningsAndWholeWords) {
  static const ToolSigns signs = {"Plan: \\d+ to add", "protoc", "^##\\[error\\]"};
  struct Case {
    std::string text;
    bool found;
  };
  const Case cases[] = {
      {"Plan: 3 to add, 0 to change", true},
      {"x\n   Plan: 3 to add", true},                      // blanks before a sign
      {"2026-12-14T17:42:02Z INFO Plan: 3 to add", false},  // inside another tool's line
      {"$ protoc --cpp_out=gen a.proto", false},            // the prompt is no blank
      {"protoc --cpp_out=gen a.proto", true},
      {"protocols/routed.h\n", false},                      // a sign ending in a letter ends a word
      {"protoc", true},
      {"##[error]boom", true},
      {"  ##[error]boom", false},                           // "^": no blanks allowed
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(signs.found_in(c.text), c.found) << c.text;
}

// Reading only the lines that hold one of the given bytes finds the line starts the whole text's
// matches give: on the first line, after a CRLF, on the last line without its line feed, and not where a
// line holds the byte without the sign or the sign's byte stands past another line's.
TEST(ToolSigns, LineStartsHoldingMatchTheWholeTextsReading) {
  static const ToolSigns prompts = {R"(^[^ \t\n$#]*\$[ \t]+[^ \t\n])"};
  static const ToolSigns fences = {R"(^(?:```|~~~))"};
  const std::string texts[] = {
      "$ make\nok\n",
      "dev@box:~/src$ cargo build\r\n   Compiling a v0.1.0\r\nuser@host:~$ ls -l",
      "price $5\nPATH=$HOME/bin\n# $ not a prompt\n$\n$ \n$  \tx\nnext$ y\n",
      "no sign here\njust text\n",
      "```\n$ make\n```\ntext ` and ~ inline\n~~~ yaml\na: 1\n~~~",
      "\n\n$ a\n\n$ b\n",
      "",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(prompts.line_starts_holding(text, '$', '$'), prompts.line_starts(text)) << text;
    EXPECT_EQ(fences.line_starts_holding(text, '`', '~'), fences.line_starts(text)) << text;
  }
  EXPECT_EQ(prompts.line_starts_holding(texts[1], '$', '$'), (std::vector<size_t>{0, 51}));
  EXPECT_EQ(fences.line_starts_holding(texts[4], '`', '~'), (std::vector<size_t>{0, 11, 35, 49}));
}

// The bytes a sign may open with, read off the sign where it is built of plain bytes, escaped punctuation
// and groups, agree with what its own pattern tells, on signs the hand reading takes and on signs it leaves
// to the pattern (classes, anchors, flags, signs that may be empty, bytes past ASCII).
TEST(ToolSigns, OpeningBytesReadOffASignAgreeWithItsPattern) {
  const std::string_view signs[] = {
      "protoc", "^##\\[error\\]", "Plan: \\d+ to add", "\\$ make", "\\[INFO\\]", "=+ (?:a|b)",
      "(?:\\$ )?protoc\\b", "(?:FAILED|ERROR|PASSED) [^\\s:]+::", "(?:ok|changed|fatal): \\[[^\\]\\n]+\\]",
      "(?:npx |pnpm |yarn |npm (?:run |exec )?)?(?:npm|tsc|jest)(?: [^\\s]+)*$", "a{0,2}b", "a{2}b", "a*b", "(?:)?x",
      "x(y|[|)]z)|w", "x[[:alpha:]|]|a", "(a)(?i:b)", "(?i:warning):", "\\s*Error:", "[ew]: x", "\\d{2}:\\d{2}",
      "\\p{Lu}\\w+Exception", "(?:x)?", "\\t+z", "^\\t+y", "(?:✓|x) done", "é", "a|", "(?:a?|b)c", "_{3,} x",
      "^[^ \\t\\n$#]*\\$[ \\t]+[^ \\t\\n]", "~~~|```", "(?P<n>ab)c", "a\\Qb|c\\E",
      // Classes, and classes of all characters but a few.
      "[$>] x", "[]a] x", "[+-]\\d", "[a-f0-9]+:", "[.FEsxX]+ ", "(?:[$>] )?(?:\\S*/)?gcc", "\\S+\\.py", "\\W x",
      "\\D", ".x", "[^:\\s]+\\.proto", "[^\\]\\n]*x", "(?:\\[[^\\]\\n]*\\]\\s*)?(?:[$>] )?ld", "[\\x00-a]", "[^\\x00]",
      "[[:alpha:]]x", "[├└] x", "[\\d]x", "[^\\pL]x", "\\d+ x", "\\w+:", "[\\w.]*[>#] x", "[\\s\\d]x", "\\s+x",
      "(?:[\\w.]*(?:[=\\-^!(][*!?]?\\)?)?[>#][ \\t]+)?(?:SELECT\\s|INSERT\\s)",
  };
  for (std::string_view sign : signs) {
    EXPECT_EQ(ToolSigns::opening_bytes_of(sign), ToolSigns::opening_bytes_by_pattern(sign)) << sign;
  }
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// Whether any line opens with a sign, read only at the lines whose first bytes may open one, agrees with
// the whole text's reading, on sets of every shape: blanks or none before a sign, either case, Unicode
// classes, a sign reaching over its line end, one that may be empty; on texts built of chunks that make
// and break signs at line starts, after blanks, inside lines and at the text's end.
TEST(ToolSigns, FoundInAgreesWithTheWholeTextsReading) {
  static const ToolSigns sets[] = {
      {"Plan: \\d+ to add", "protoc", "^##\\[error\\]"},
      {R"((?:\$ )?terraform (?:plan|apply)\b)", R"(\s*Error:)", R"((?i:warning):)"},
      {R"([^:\s]+\.proto:(?:\d+:|\s))", R"(libprotoc \d)"},
      {R"(^[^ \t\n$#]*\$[ \t]+[^ \t\n])", R"(^(?:```|~~~))"},
      {"npm ERR!\\n\\s+code", "\\*\\s+commit", "[|/\\\\] +x"},
      {"(?:x)?", "^\\t+y"},
      {"\\t+z"},  // a sign opening with one of the blanks the pattern lets stand before it
      {R"(\d{2}:\d{2})", R"(\p{Lu}\w+Exception)"},
  };
  const std::vector<std::string> chunks = {
      "\n", "\n", "\n", " ", "  ", "\t", "\r\n", "Plan: 3 to add", "protoc", "protocols", "##[error]x",
      "$ terraform plan", "terraform apply", "WARNING:", "Warning:", "warn:", "Error:", "a.proto:12:",
      "b.proto ", "libprotoc 3", "dev@box:~$ ls", "$ ", "```", "~~~", "npm ERR!", "   code", "* commit",
      "|  x", "/ x", "\\ x", "y", "\t\ty", " \tz", "\tz", "z", "12:34", "ÉtatException", "é", "\xC2\xA0", "* ",
      "| ", "word", "x", ":", "$"};
  std::mt19937 rng(57);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const size_t n = rng() % 12;
    for (size_t i = 0; i < n; ++i) text += chunks[rng() % chunks.size()];
    for (const ToolSigns& signs : sets) {
      EXPECT_EQ(signs.found_in(text), !signs.line_starts(text).empty()) << text;
    }
  }
  // Real texts: the fuzz seed corpora, the sample logs and the Python test sources, each whole and from
  // each of its first lines on.
  const fs::path root = fs::path(QL_TEST_DATA).parent_path().parent_path();
  size_t read = 0;
  for (const fs::path dir : {root / "fuzz" / "corpus", root / "samples", root / "tests" / "python"}) {
    if (!fs::exists(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream buffer;
      buffer << in.rdbuf();
      const std::string whole = buffer.str();
      ++read;
      size_t from = 0;
      for (int line = 0; line < 8 && from <= whole.size(); ++line) {
        const std::string_view text = std::string_view(whole).substr(from);
        for (const ToolSigns& signs : sets) {
          EXPECT_EQ(signs.found_in(text), !signs.line_starts(text).empty()) << entry.path() << " " << from;
        }
        const size_t lf = whole.find('\n', from);
        if (lf == std::string::npos) break;
        from = lf + 1;
      }
    }
  }
  EXPECT_GT(read, 10u);
}

}  // namespace
