/*
 * Checks how a shell transcript is recognised, cut into blocks at its prompts and shortened
 * according to the command that opens each block. The command's type decides the treatment:
 * listings have their blanks squeezed, archive, download and copy output is replaced by counts,
 * and environment values are masked. Most cases go through the block function and compare the
 * joined result, so they cover splitting and rewriting together. Detection and the prompt reader
 * are tested apart from that, and one test runs the plugin's full compress call, which gives one
 * token per block.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/dedup_engine/dedup_engine.hpp"
#include "plugin_test_support.hpp"
#include "plugins/shell_session_plugin/types.hpp"

using namespace ql::plugins::shell_session_plugin;
using parser::compress_shell_session_blocks;
using parser::parse_command_type;

namespace {

// Blocks carry their own line ends, so they are joined without a separator. A line feed lost or
// added at a block border therefore shows up in the comparison.
std::string joined(std::string_view text) {
  std::string out;
  for (const std::string& block : compress_shell_session_blocks(text)) out += block;
  return out;
}

std::string repeat(std::string_view line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

}  // namespace

// The type comes from the command word, read without regard to case and after any leading variable
// assignments: "FOO=1 BAR=2 ls -la" is a listing. An assignment with no command behind it is
// Other, and "--opt=1" is not taken for an assignment, so the "ls" after it does not count.
TEST(ShellSession, CommandTypes) {
  struct Case {
    std::string_view command;
    CommandType type;
  };
  const std::vector<Case> cases = {
      {"make", CommandType::Other},
      {"  ls -la ", CommandType::Listing},
      {"DIR /w", CommandType::Listing},
      {"FOO=1 BAR=2 ls -la", CommandType::Listing},
      {"FOO=1", CommandType::Other},
      {"--opt=1 ls", CommandType::Other},
      {"env", CommandType::Env},
      {"export A=1", CommandType::Env},
      {"Get-Process", CommandType::ProcessList},
      {"robocopy a b", CommandType::Robocopy},
      {"wget http://x", CommandType::Download},
      {"unzip a.zip", CommandType::Archive},
      {"du -sh", CommandType::DiskUsage},
      {"df", CommandType::DiskUsage},
      {"xcopy a b", CommandType::Xcopy},
      {"tree", CommandType::Tree},
      {"top", CommandType::Top},
      {"find .", CommandType::Find},
      {"", CommandType::Other},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_command_type(c.command), c.type) << c.command;
}

// One prompt with a command after it is enough for a claim, even behind colour escapes or as a
// shell trace line starting with "+". Prompts with nothing typed after them claim nothing.
TEST(ShellSession, Detection) {
  const ShellSessionPlugin plugin;
  struct Case {
    std::string_view text;
    bool claims;
  };
  const std::vector<Case> cases = {
      {"u@h:~$ ls\n", true},
      {"PS C:\\x> dir", true},
      {"x\n\x1b[1mu@h\x1b[0m:~$ make\n", true},
      {"C:\\work>dir", true},
      {"+ tar xf a # trace\n", true},
      {"plain text\n", false},
      {"$ ls\n", false},                         // a bare dollar is not a prompt
      {"u@h:~$ \nu@h:~$ \n", false},             // prompts without a command
      {"error[E1]: x\n  --> src/main.rs:4:18\n", false},
      {"# Heading\n\nuser@example.com wrote\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plugin.detect_text(c.text).claims, c.claims) << c.text;
    // A claimed transcript ranks ahead of the path plugin of last resort.
    EXPECT_FLOAT_EQ(plugin.detect_text(c.text).confidence, c.claims ? 0.5f : 0.4f) << c.text;
  }
}

// Text ahead of the first prompt forms a block of its own, and each prompt with a command starts
// the next one. Only the "ls" block has its double blank squeezed, which shows that the mode is
// chosen per block.
TEST(ShellSession, Blocks) {
  EXPECT_TRUE(compress_shell_session_blocks("").empty());
  EXPECT_EQ(compress_shell_session_blocks("just a line"), std::vector<std::string>{"just a line"});
  EXPECT_EQ(compress_shell_session_blocks("before\nu@h:~$ make\nbuilt\nu@h:~$ ls\na  b\n"),
            (std::vector<std::string>{"before\n", "u@h:~$ make\nbuilt\n", "u@h:~$ ls\na b\n"}));
}

// Each case gives a whole transcript and its whole expected text, so lines that must survive are
// checked as strictly as those that are folded.
TEST(ShellSession, Rewrites) {
  struct Case {
    const char* label;
    std::string text, expected;
  };
  // A count stands where the folded lines stood and takes over the last one's missing line feed.
  // Error lines in archive output are kept, not counted. In env output the name and the value both
  // matter: a path is kept under AUTH_FILE but masked under API_TOKEN, an empty value stays empty,
  // and LONG is masked for its 31-character value although its name says nothing. The
  // 200-character PATH value is kept.
  const std::vector<Case> cases = {
      {"three idle prompts before output", "u@h:~$ \nu@h:~$\nu@h:~$ \nout\n",
       "u@h:~$  [3 empty prompts skipped]\nout\n"},
      {"one idle prompt", "u@h:~$ \nout\n", "u@h:~$ \nout\n"},
      {"idle prompt at the end keeps its missing line feed", "u@h:~$ ls\nu@h:~$ \nu@h:~$ ", "u@h:~$ ls\nu@h:~$  [2 empty prompts skipped]"},
      {"single idle prompt at the end", "u@h:~$ ls\nu@h:~$ ", "u@h:~$ ls\nu@h:~$ "},
      {"crlf prompt ends kept", "u@h:~$ \r\nu@h:~$ \r\nout\r\n", "u@h:~$  [2 empty prompts skipped]\r\nout\r\n"},
      {"a lone plus is a diff line", "u@h:~$ git diff\n+\n+\n+\nok\n", "u@h:~$ git diff\n+\n+\n+\nok\n"},
      {"shell trace opens a block", "+ tar xzf a.tgz\nx a/b.c\nx a/d.c\n", "+ tar xzf a.tgz\n  [... extracted 2 files ...]\n"},
      {"archive errors stay", "u@h:~$ tar xvf a.tar\nx src/main.c\nx src/main.c: Cannot open\n",
       "u@h:~$ tar xvf a.tar\n  [... extracted 1 files ...]\nx src/main.c: Cannot open\n"},
      {"unzip indented lines are written", "u@h:~$ unzip a.zip\n  inflating: a.txt\n",
       "u@h:~$ unzip a.zip\n  inflating: a.txt\n"},
      {"curl progress counted",
       "u@h:~$ curl -O http://x/a\n  % Total    % Received\n100  1024  100  1024    0     0   10k      0 --:--\n"
       " 50  512M   50  256M    0     0   10M      0 --:--\n  0   383k    0  4286k    0     0   431k      0 --:--\n"
       "u@h:~$ ls\n",
       "u@h:~$ curl -O http://x/a\n  % Total    % Received\n  [... compressed 3 progress bar updates ...]\nu@h:~$ ls\n"},
      {"robocopy",
       "C:\\w>robocopy a b\n" + repeat("  100%        New File           12        a.txt\n", 500) + "  Total copied\n",
       "C:\\w>robocopy a b\n  [... skipped 500 file lines ...]\n  Total copied\n"},
      {"count closes the last block without a line feed", "u@h:~$ tar xf a\nx a\nx b",
       "u@h:~$ tar xf a\n  [... extracted 2 files ...]"},
      {"listing squeezed, other mode not", "u@h:~$ ls -l\n-rw-r--r--  1 u  g   12 a\nu@h:~$ cat f\na   b\n",
       "u@h:~$ ls -l\n-rw-r--r-- 1 u g 12 a\nu@h:~$ cat f\na   b\n"},
      {"windows dir lines", " Volume in drive C is OS\nC:\\w>dir\n" + std::string(15, ' ') + "3 File(s)          1,234 bytes\n",
       "C:\\w>dir\n 3 File(s) 1,234 bytes\n"},
      {"summary dropped after other commands", "C:\\w>type x\n  3 File(s) 12 bytes\nend\n", "C:\\w>type x\nend\n"},
      {"env masking",
       "u@h:~$ env\nPATH=/" + std::string(199, 'p') + "\nLONG=" + std::string(31, 'v') + "\nSSH_PASS=hunter2\n"
       "API_TOKEN=/usr/local/x\nAUTH_FILE=/usr/local/x\nDB_PASS=\nMY_KEY=abc\nSHORT=ok\n",
       "u@h:~$ env\nPATH=/" + std::string(199, 'p') + "\nLONG=[REDACTED]\nSSH_PASS=[REDACTED]\n"
       "API_TOKEN=[REDACTED]\nAUTH_FILE=/usr/local/x\nDB_PASS=\nMY_KEY=[REDACTED]\nSHORT=ok\n"},
      {"coloured prompt and escapes kept", "\x1b[32mu@h\x1b[0m:~$ make\n\x1b[31merror\x1b[0m\n",
       "\x1b[32mu@h\x1b[0m:~$ make\n\x1b[31merror\x1b[0m\n"},
      {"bare dollar is not a prompt", "$ ls\na  b\n", "$ ls\na  b\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(joined(c.text), c.expected) << c.label;
}

// Two prompts give two blocks and so two tokens. The last one has no closing line feed, as in the
// input.
TEST(ShellSession, CompressGivesOneTokenPerBlock) {
  const ShellSessionPlugin plugin;
  ql::core::dictionary_engine::DictionaryEngine dict;
  ql::core::dedup_engine::DedupEngine dedup;
  ql::core::utils::Arena arena;
  const std::string text = "u@h:~$ a\n1\nu@h:~$ b\n2";
  auto outcome = plugin.compress(ql::test::slice_of(text), dict, dedup, arena);
  // The checks on success and on the token count end the test when they fail, because the lines
  // after them read the outcome's value and its second token.
  ASSERT_TRUE(outcome.ok());
  ASSERT_EQ(outcome.value().tokens.size(), 2u);
  EXPECT_EQ(outcome.value().tokens[1].value(), "u@h:~$ b\n2");
  // The number is fixed here, so adding or removing a follow-up plugin has to be matched in this
  // line.
  EXPECT_EQ(plugin.next_plugins().size(), 8u);
}

TEST(ShellSessionPrompt, UserAtHostOpensTheLineOrNoPromptIsRead) {
  // The "user@host" prompt opens its line: an "@" further on (a mail address) is no prompt, while a name
  // in another script before the "@" is still read as one.
  struct Case {
    std::string_view text;
    bool prompt;
  };
  // The rejected lines each miss one condition: nothing before the "@", a blank or "#" in the
  // name, no prompt sign after the host, or no command after the prompt. The non-ASCII names are
  // written as UTF-8 bytes, so the reader must accept bytes above 0x7F on both sides of the "@".
  const Case cases[] = {
      {"user@host:~$ ls -la", true},
      {"a.b-c_9@build-01:/tmp/x$ make", true},
      {"root@box# apt-get install curl", true},
      {"\xC3\xBCser@h\xC3\xB6st:~$ ls", true},
      {"dev@\xC3\xA9t\xC3\xA9:~/src> git status", true},
      {"+ set -x", true},
      {"Author: Jane Roe <jane@example.org>", false},
      {"jane@example.org wrote:", false},
      {"@host:~$ ls", false},
      {"x y@host$ ls", false},
      {"#@box$ ls", false},
      {"see \xC3\xBC@host:~$ ls", false},
      {"user@host:~$ ", false},  // a prompt without a command
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parser::has_command_prompt(c.text), c.prompt) << c.text;
    // The same line is read again as the second line of a text. The verdict has to be the same,
    // which shows that a prompt is tied to the start of its line and not to the start of the text.
    const std::string after = "Date: today\n" + std::string(c.text) + "\n";
    EXPECT_EQ(parser::has_command_prompt(after), c.prompt) << c.text;
  }
}
