#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/utils/regex.hpp"
#include "plugin_test_support.hpp"
#include "plugins/sql_plugin/types.hpp"

using namespace ql::plugins::sql_plugin;
using ql::test::compress_single_text;

namespace {

std::string pad_to(std::string text, size_t size) {
  while (text.size() < size) text += " x";
  return text.substr(0, size);
}

std::string values_of(size_t bytes) { return std::string(bytes, '7'); }

}  // namespace

TEST(Sql, Detection) {
  struct Case {
    std::string text;
    bool claims;
    float confidence;
  };
  const std::vector<Case> cases = {
      {"SELECT a FROM t x y", false, 0},                   // 19 bytes
      {"SELECT a FROM t x yz", true, 0.95f},                // 20 bytes, two keywords
      {pad_to("SELECT 1;", 59), true, 0.4f},                // one keyword, 15/59 > 0.25
      {pad_to("SELECT 1;", 60), false, 0},                  // exactly 0.25
      {pad_to("SELECT 1", 59), false, 0},                   // no statement shape: no FROM, no ";"
      // Statement verbs in commit messages are no statements.
      {"a1b2c3d Merge pull request #400 from team/fix-0\nb2c3d4e Escape 'sanitize' input before SELECT in "
       "report view\nd4e5f6a Drop table rename from migration 0042\ne5f6a7b fix-1: delete stale rows where id > 1000",
       false, 0},
      {"rows FROM the table WHERE it stood", false, 0},     // no statement verb
      // A server log holding statements after its line prefix is the log's, not SQL text.
      {"2026-12-14 10:00:00 UTC [7] LOG:  statement: select id from orders where total > 100", false, 0},
      {"2026-12-14 21:30:02.123 UTC [4242] app@ledger LOG:  statement: SELECT * FROM accounts WHERE id = 42",
       false, 0},
      {"Running: SELECT name FROM users WHERE id = 42;", false, 0},
      {"mysql> SELECT name FROM users WHERE id = 42;", true, 0.95f},
      {"ledger=> SELECT name FROM users WHERE id = 42;", true, 0.95f},
      {"ledger=*# DELETE FROM users WHERE id = 42;", true, 0.95f},
      {"  indented: SELECT name\n  FROM users WHERE id = 42;", false, 0},
      {"select a from b where c in (1) and d like 'x' order by e limit 1 offset 2 union all select 1 ;;;", true,
       0.95f},
  };
  const SqlPlugin plugin;
  for (const Case& c : cases) {
    const auto d = plugin.detect_text(c.text);
    EXPECT_EQ(d.claims, c.claims) << c.text;
    if (c.claims) EXPECT_FLOAT_EQ(d.confidence, c.confidence) << c.text;
  }
}

TEST(Sql, InsertCutAtTheLimit) {
  const SqlPlugin plugin;
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO t VALUES (" + values_of(200) + ")", "INSERT INTO t VALUES (" + values_of(200) + ")"},
      {"INSERT INTO t VALUES  (" + values_of(201) + ")", "INSERT INTO t VALUES  (... 201 bytes truncated ...)"},
      // One line with several rows is one list: up to the last ")" of the line.
      {"insert into t values (" + values_of(150) + "),(" + values_of(150) + ");\nnext",
       "insert into t values (... 303 bytes truncated ...);\nnext"},
      // Only an INSERT statement's lists are cut, within the statement: a log line's list, or the next
      // statement on the list's line, keeps every byte.
      {"INSERTED rows; VALUES (" + values_of(250) + ")", "INSERTED rows; VALUES (" + values_of(250) + ")"},
      {"12:00:01 importer: INSERT done, values (" + values_of(250) + ")",
       "12:00:01 importer: INSERT done, values (" + values_of(250) + ")"},
      {"INSERT INTO t VALUES (" + values_of(250) + "); SELECT count(*) FROM t;",
       "INSERT INTO t VALUES (... 250 bytes truncated ...); SELECT count(*) FROM t;"},
      {"mysql> REPLACE INTO t VALUES (" + values_of(250) + ");\ninsert into t values (" + values_of(201) + ");",
       "mysql> REPLACE INTO t VALUES (... 250 bytes truncated ...);\ninsert into t values (... 201 bytes truncated ...);"},
      {"UPDATE t; VALUES (" + values_of(250) + ")", "UPDATE t; VALUES (" + values_of(250) + ")"},
      // No closing parenthesis on the line: not cut.
      {"INSERT INTO t VALUES (" + values_of(250) + "\n)", "INSERT INTO t VALUES (" + values_of(250) + "\n)"},
  };
  for (const Case& c : cases) EXPECT_EQ(plugin.truncate_insert_values(c.text), c.expected) << c.text;
}

TEST(Sql, LiteralsMaskedOnlyInsideStatements) {
  struct Case {
    const char* label;
    std::string text, expected;
  };
  const std::vector<Case> cases = {
      {"insert then select",
       "INSERT INTO t (a) VALUES (" + values_of(250) + ");\nSELECT * FROM t WHERE id = 42 AND name = 'bob';\n",
       "INSERT INTO t (a) VALUES (... 250 bytes truncated ...);\nSELECT * FROM t WHERE id = ? AND name = '?';\n"},
      // A verb in prose opens no statement: its line keeps its numbers.
      {"prose around a statement",
       "We shipped 3 fixes in 2024, don't update the 7 servers in the rack.\n"
       "SELECT a FROM t WHERE b = 10\nThere were 12 rows and it's fine.\n",
       "We shipped 3 fixes in 2024, don't update the 7 servers in the rack.\n"
       "SELECT a FROM t WHERE b = ?\nThere were 12 rows and it's fine.\n"},
      {"an echoed git log beside a statement",
       "$ git log --oneline -2\na1b2c3d Merge pull request #400 from team/fix-0\n"
       "b2c3d4e Escape 'sanitize' input before SELECT in report view 2\nSELECT id FROM t WHERE n = 5;\n",
       "$ git log --oneline -2\na1b2c3d Merge pull request #400 from team/fix-0\n"
       "b2c3d4e Escape 'sanitize' input before SELECT in report view 2\nSELECT id FROM t WHERE n = ?;\n"},
      {"statement over lines up to its semicolon",
       "SELECT a, 1.5\nFROM t\nWHERE c = 'it''s' AND d = t1.col2;\nafter 99 words and a bit more",
       "SELECT a, ?\nFROM t\nWHERE c = '?' AND d = t1.col2;\nafter 99 words and a bit more"},
      {"semicolon inside a literal does not end it",
       "DELETE FROM t WHERE a = 'x;y' AND b = 5; total 8 things left behind",
       "DELETE FROM t WHERE a = '?' AND b = ?; total 8 things left behind"},
      {"an unclosed quote stops at its line end",
       "UPDATE t SET note = 'don't 4\nreport: 5 items 'quoted' here, and more words to pass fifty",
       "UPDATE t SET note = '?'t ?\nreport: 5 items 'quoted' here, and more words to pass fifty"},
      // Only statements opening a line, after a prompt or after another statement are SQL text.
      {"a log line beside a statement",
       "2026-12-14 21:30:02.123 UTC [4242] app@ledger LOG:  statement: SELECT * FROM t WHERE id = 42\n"
       "SELECT a FROM t WHERE b = 'x'; SELECT 7 FROM u;\nledger=> DELETE FROM t WHERE id = 9;\n",
       "2026-12-14 21:30:02.123 UTC [4242] app@ledger LOG:  statement: SELECT * FROM t WHERE id = 42\n"
       "SELECT a FROM t WHERE b = '?'; SELECT ? FROM u;\nledger=> DELETE FROM t WHERE id = ?;\n"},
      {"fifty bytes keep their literals", pad_to("SELECT 1 FROM t WHERE a = 'b'", 50),
       pad_to("SELECT 1 FROM t WHERE a = 'b'", 50)},
  };
  const SqlPlugin plugin;
  for (const Case& c : cases) EXPECT_EQ(plugin.compress_text(c.text), c.expected) << c.label;
}

TEST(Sql, EmptyLiteralGrowsAndThePluginNamesItself) {
  const SqlPlugin plugin;
  const std::string text = "SELECT a FROM t WHERE b = '' AND c = '' AND d = '' -- padding";
  const auto out = compress_single_text(plugin, text);
  EXPECT_EQ(out.text, "SELECT a FROM t WHERE b = '?' AND c = '?' AND d = '?' -- padding");
  EXPECT_EQ(out.plugin_name, std::optional<std::string_view>("sql"));
  EXPECT_EQ(plugin.decompress(out.text, {}), out.text);
}

TEST(Sql, Normalize) {
  const SqlPlugin plugin;
  struct Case {
    std::string_view text, expected;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM t WHERE id = 42 AND name = 'bob'", "SELECT * FROM t WHERE id = ? AND name = '?'"},
      {"x = 1.5 AND t1 = 'a''b'", "x = ?.? AND t1 = '?''?'"},
      {"a = '1\n2'", "a = '?\n?'"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(plugin.normalize(c.text), c.expected) << c.text;
}

TEST(Sql, RedactionRoadOnlyWhenSwitchedOn) {
  const std::string text =
      "SELECT * FROM users WHERE token = 'x' -- key AKIAIOSFODNN7EXAMPLE leaked here\n";
  const SqlPlugin registry_built;
  EXPECT_NE(registry_built.compress_text(text).find("AKIAIOSFODNN7EXAMPLE"), std::string::npos);
  SqlSettings settings;
  settings.redact_secrets = true;
  const SqlPlugin redacting(settings);
  const std::string out = redacting.compress_text(text);
  EXPECT_EQ(out.find("AKIAIOSFODNN7EXAMPLE"), std::string::npos) << out;
  EXPECT_NE(out.find("SELECT * FROM users WHERE token = '?'"), std::string::npos) << out;
  settings.normalize_literals = false;
  EXPECT_EQ(SqlPlugin(settings).compress_text(text),
            "SELECT * FROM users WHERE token = '[SEC]' -- key [AWSID] leaked here\n");
}

namespace {

// The quick pass must never turn away a text the verb pattern matches: verbs in every case, spelled with
// characters that case folding reads as ASCII letters, cut by word boundaries, and texts with none.
TEST(SqlDetect, QuickVerbPassHoldsWheneverTheVerbPatternMatches) {
  const ql::core::utils::Regex verb(R"((?i)\b(SELECT|INSERT|UPDATE|DELETE|CREATE|DROP|ALTER|TRUNCATE|MERGE|REPLACE)\b)");
  std::vector<std::string> texts = {"", "plain text", "selected", "reselect", "drop_table", "git status\nOn branch x",
                                    "\xC5\xBF" "elect 1", "in\xC5\xBF" "ert into t", "\xC4\xB1nsert x", "\xC4\xB0NSERT x",
                                    "\xE2\x84\xAA" "drop", "\xEF\xBD\x93" "elect", "SEL\xC3\x89" "CT", "ſ"};
  for (std::string_view w : {"select", "insert", "update", "delete", "create", "drop", "alter", "truncate", "merge", "replace"}) {
    for (const std::string& v : ql::test::ascii_case_variants(w)) {
      texts.push_back(v + " x");
      texts.push_back("a line long enough to cross a block, then " + v);
      texts.push_back("x" + v + "y");
      for (std::string_view edge : {"_", "2", "\xC3\xA9", "\xE2\x80\x94", ".", "\n"}) {
        texts.push_back(std::string(edge) + v + std::string(edge));
        texts.push_back(v + std::string(edge) + v);
      }
    }
  }
  for (const std::string& text : texts) {
    if (verb.is_match(text)) EXPECT_TRUE(may_hold_statement_verb(text)) << text;
    if (verb.is_match(text)) EXPECT_TRUE(may_hold_verb_word(text)) << text;
    // Without the lead byte of U+017F the quick pass is the pattern's answer, both ways.
    if (text.find('\xC5') == std::string::npos) EXPECT_EQ(may_hold_verb_word(text), verb.is_match(text)) << text;
  }
  EXPECT_FALSE(may_hold_statement_verb("git status\nOn branch feature/1\n\tmodified:   src/a.cpp\n"));
  EXPECT_FALSE(may_hold_verb_word("/usr/include/linux/updates.h\n/usr/include/createrepo_c/x_drop.h\nmerged\n"));
  EXPECT_TRUE(may_hold_verb_word("/usr/include/linux/updates.h\n-- select 1\n"));
}

}  // namespace

namespace {

TEST(SqlDetection, StatementSignQuickTestAgreesWithThePattern) {
  // Texts of up to four chunks of statements, prompts, blanks of every kind and prose: the quick test turns
  // away only texts in which the signs' pattern finds no statement.
  const std::vector<std::string> chunks = {"",       "SELECT", "select", "Select", "UPDATE",    "update",   " ",
                                          "\t",     "\n",     "\v",     "\r",     "x",         " a FROM b", " t SET x",
                                          "mysql> ", "db=> ", "INTO t", "INSERT", "drop",      " TABLE t", ";",
                                          "\u017f", "LOG:  statement: ", "a b> ", "#", " x>"};
  size_t signed_texts = 0;
  ql::test::for_each_combination({chunks, chunks, chunks, chunks}, [&](const std::string& text) {
    const bool want = statement_sign_by_pattern(text);
    ASSERT_EQ(has_statement_sign(text), want) << text;
    // A statement's verb stands as a word: detection asks for the sign alone.
    if (want) ASSERT_TRUE(may_hold_verb_word(text)) << text;
    signed_texts += want ? 1 : 0;
  });
  EXPECT_GT(signed_texts, 1000u);
  // A server log's statements follow the line's prefix: the quick test turns the text away by itself.
  EXPECT_FALSE(may_open_statement("12:00:01.242 UTC [3079] LOG:  statement: SELECT 1 FROM t;\n"));
  EXPECT_TRUE(may_open_statement("x\n  ledger=*# SELECT 1 FROM t;\n"));
}

}  // namespace
