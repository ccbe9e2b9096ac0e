/*
 * Exercises the database log plugin from single lines up to whole documents. The line cases turn
 * one PostgreSQL, MySQL, Redis or MongoDB line into a bar-separated record and compare it byte for
 * byte, an empty optional standing for a line that is not recognised. The plugin cases check
 * detection by share of lines, compression that keeps line ends, and decompression that carries
 * the last whole stamp forward to complete shortened clocks. The closing test goes through the
 * public compress and decompress calls and weighs the result in estimated tokens. Tables are
 * looped over with a label or the text itself in the failure message.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/record_tags.hpp"
#include "core/utils/token_estimate.hpp"
#include "plugin_test_support.hpp"
#include "plugins/db_log_plugin/types.hpp"

using namespace ql::core;
using namespace ql::plugins::db_log_plugin;

namespace {

using Record = std::optional<std::string>;

// One row of a line table. An expected std::nullopt says the line is no record at all, which
// differs from a record that happens to be empty.
struct LineCase {
  const char* label;
  std::string line;
  Record expected;
};

// A whole stamp: date, clock with milliseconds, zone. kPg below is built from it, and strings at
// file scope are initialised from top to bottom, so this definition has to stay above kPg.
const std::string kStamp = "2024-01-15 10:23:45.123 UTC";
const std::string kPg = kStamp + " [12345] ";

// The rows fix the rules of the record format. A leading "!" marks an error level, so WARNING gets
// one and LOG does not. A duration of 100 ms is SLOW, 99.9 ms is DUR, and "1.2.3", which is no
// number, falls back to DUR. Redis "#" lines read WRN, with "!" added only where the message tells
// of a failure. Blanks are squeezed in statements and Redis messages, but an error's text stays as
// written. The loose MongoDB rows are no valid JSON, so their fields have to be found by searching
// the line.
TEST(DbLogLines, CompactDbLine) {
  // Longer than the statement cap: of these 200 bytes the record keeps 120 and adds "...".
  const std::string long_sql(200, 'a');
  const std::vector<LineCase> cases = {
      {"pg slow statement squeezed", kPg + "LOG:  duration: 152.334 ms  statement: SELECT *   FROM users WHERE id = 1",
       "PG|" + kStamp + "|pid=12345|SLOW|152.334ms|SELECT * FROM users WHERE id = 1"},
      {"pg just under the mark", kPg + "LOG:  duration: 99.9 ms  statement: SELECT 1", "PG|" + kStamp + "|pid=12345|DUR|99.9ms|SELECT 1"},
      {"pg at the mark", kPg + "LOG:  duration: 100 ms  statement: SELECT 1", "PG|" + kStamp + "|pid=12345|SLOW|100ms|SELECT 1"},
      {"pg duration not a number", kPg + "LOG:  duration: 1.2.3 ms  x", "PG|" + kStamp + "|pid=12345|DUR|1.2.3ms|x"},
      {"pg unnamed execute", kPg + "LOG:  duration: 0.5 ms  execute <unnamed>: SELECT 1", "PG|" + kStamp + "|pid=12345|DUR|0.5ms|SELECT 1"},
      {"pg capital marker", kPg + "LOG:  duration: 0.5 ms  STATEMENT:  SELECT  2", "PG|" + kStamp + "|pid=12345|DUR|0.5ms|SELECT 2"},
      {"pg no marker: whole message", kPg + "LOG:  duration: 0.5 ms  bind S_1:  a  b", "PG|" + kStamp + "|pid=12345|DUR|0.5ms|bind S_1: a b"},
      {"pg long statement capped", kPg + "LOG:  duration: 1 ms  statement: " + long_sql,
       "PG|" + kStamp + "|pid=12345|DUR|1ms|" + std::string(120, 'a') + "..."},
      {"pg nothing after ms", "2024-01-15 10:23:45.123 UTC [1] LOG:  duration: 12.3 ms", "PG|" + kStamp + "|pid=1|LOG|duration: 12.3 ms"},
      {"pg error kept as written", kPg + "ERROR:  deadlock   detected", "!PG|" + kStamp + "|pid=12345|ERROR|deadlock   detected"},
      {"pg warning is an error level", kPg + "WARNING:  a|b", "!PG|" + kStamp + "|pid=12345|WARNING|a|b"},
      {"pg detail", kPg + "DETAIL:  Key (id)=(1) exists.", "PG|" + kStamp + "|pid=12345|DETAIL|Key (id)=(1) exists."},
      {"mysql warning", "2024-01-15T10:23:45.123456Z 8 [Warning] Aborted connection", "!MY|2024-01-15T10:23:45.123456Z|tid=8|Warning|Aborted connection"},
      {"mysql note", "2024-01-15T10:23:45.123456Z 0 [Note] [MY-010051] ready", "MY|2024-01-15T10:23:45.123456Z|tid=0|Note|[MY-010051] ready"},
      {"redis info squeezed", "1234:M 15 Jan 2024 10:23:45.123 * Ready to accept   connections",
       "REDIS|15 Jan 2024 10:23:45.123|1234:M|INF|Ready to accept connections"},
      {"redis warning level is no error", "1234:M 15 Jan 2024 10:23:45.123 # Server   initialized",
       "REDIS|15 Jan 2024 10:23:45.123|1234:M|WRN|Server initialized"},
      {"redis warning reporting a failure", "1234:M 15 Jan 2024 10:23:45.123 # Failed opening the RDB file dump.rdb",
       "!REDIS|15 Jan 2024 10:23:45.123|1234:M|WRN|Failed opening the RDB file dump.rdb"},
      {"redis debug", "7:S 1 Feb 2024 00:00:00.000 - Accepted 10.0.0.1:6379", "REDIS|1 Feb 2024 00:00:00.000|7:S|DBG|Accepted 10.0.0.1:6379"},
      {"loose mongo with severity", R"({"t":1,"s":"W", "ctx":"conn1","msg":"Slow query","attr":{)",
       "!MONGO|ctx=conn1|W|Slow query"},
      {"loose mongo keeps its time",
       R"({"t":{"$date":"2024-01-15T10:23:45.123+00:00"},"s":"I","ctx":"conn1","msg":"Slow query","attr":{)",
       "MONGO|2024-01-15T10:23:45.123+00:00|ctx=conn1|I|Slow query"},
      {"loose mongo without severity", R"(x "ctx": "conn2" y "msg" : "hello" z)", "MONGO|ctx=conn2|?|hello"},
      {"loose mongo severity unterminated", R"("ctx":"c","msg":"m","s": "E)", "!MONGO|ctx=c|E|m"},
      {"plain prose", "The server started fine.", std::nullopt},
      {"pg with bad time", "2024-01-15 10:23:45 UTC [1] LOG:  x", std::nullopt},
      // The session named by the prefix ("%u@%d", "user=%u,db=%d") stays beside the pid and the time; the
      // line number goes.
      {"pg user@db statement", kPg + "app@ledger LOG:  statement: SELECT * FROM accounts WHERE id = 42",
       "PG|" + kStamp + "|pid=12345 app@ledger|LOG|statement: SELECT * FROM accounts WHERE id = 42"},
      {"pg user@db error", kPg + "app@ledger ERROR:  relation \"t\" does not exist",
       "!PG|" + kStamp + "|pid=12345 app@ledger|ERROR|relation \"t\" does not exist"},
      {"pg user@db duration", kPg + "app@ledger LOG:  duration: 250.5 ms  statement: SELECT 1",
       "PG|" + kStamp + "|pid=12345 app@ledger|SLOW|250.5ms|SELECT 1"},
      {"pg unknown session", kPg + "[unknown]@[unknown] LOG:  connection received: host=127.0.0.1 port=5",
       "PG|" + kStamp + "|pid=12345 [unknown]@[unknown]|LOG|connection received: host=127.0.0.1 port=5"},
      {"pg seconds with line number and session",
       "2026-12-14 21:41:46 UTC [14290]: [14-1] user=app,db=ledger LOG:  statement: DELETE FROM t WHERE id = 43;",
       "PG|2026-12-14 21:41:46 UTC|pid=14290 app@ledger|LOG|statement: DELETE FROM t WHERE id = 43;"},
      {"pg line number, no session", "2026-12-14 21:41:44 UTC [14112]: [4-1] user=,db= LOG:  ready",
       "PG|2026-12-14 21:41:44 UTC|pid=14112|LOG|ready"},
      {"pg milliseconds with line number", "2026-12-14 21:41:44.123 UTC [7]: [2-1] LOG:  ready", "PG|2026-12-14 21:41:44.123 UTC|pid=7|LOG|ready"},
      {"pg session without level", kPg + "app@ledger statement: SELECT 1", std::nullopt},
      {"pg half a session", kPg + "@ledger LOG:  x", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // Comparing optionals checks presence and content together, so a std::nullopt row fails as soon
  // as any record comes back.
  for (const auto& c : cases) EXPECT_EQ(compact_db_line(c.line), c.expected) << c.label;
}

// These lines are parsed as whole JSON documents. A missing context or component reads "-" and a
// missing severity "?", while a missing time drops its field altogether: {"msg":"hi"} gives
// "MONGO|ctx=-|-|?|hi". Loose lines have no component field at all, which is how the two readings
// can be told apart in a record.
TEST(DbLogLines, MongoDocuments) {
  // Ends after a comma with the object still open, so each row that uses it must add its remaining
  // fields and the closing brace.
  const std::string base = R"({"t":{"$date":"2024-01-15T10:23:45.123+00:00"},"s":"I","c":"NETWORK","id":22943,"ctx":"listener",)";
  // Used in two ways. As a plain string value it is kept whole, all 100 bytes. Inside an object
  // the value's JSON text is cut at 80 bytes: {"k":" takes 6 of them, which leaves 74 letters
  // before the "...".
  const std::string big(100, 'q');
  // Brackets nested 100000 deep and closed again below, so the document is well formed and only
  // its depth can be the ground for refusing it. A reader that recursed once per level could run
  // out of stack here.
  std::string deep(100000, '[');
  deep = R"({"msg":"x","attr":{"code":)" + deep + std::string(100000, ']') + "}}";
  // Durations count only as integers that fit a signed 64-bit number: 9223372036854775807 is kept,
  // one more is dropped, and so are 1.5 and 1e3. For a command, a known name such as find wins
  // over insert whatever their order in the text. With no known name the smallest key is reported:
  // of getMore and collection, "cmd=collection".
  const std::vector<LineCase> cases = {
      {"no attr", base + R"("msg":"Connection accepted"})",
       "MONGO|2024-01-15T10:23:45.123+00:00|ctx=listener|NETWORK|I|Connection accepted"},
      {"time of another shape kept as JSON", R"({"t":{"$date":{"$numberLong":"1705314225123"}},"msg":"m"})",
       R"(MONGO|{"$date":{"$numberLong":"1705314225123"}}|ctx=-|-|?|m)"},
      {"severity E", R"({"s":"E","c":"NETWORK","ctx":"listener","msg":"Connection accepted"})",
       "!MONGO|ctx=listener|NETWORK|E|Connection accepted"},
      {"severity F is an error", R"({"s":"F","c":"CONTROL","ctx":"main","msg":"Fatal assertion"})",
       "!MONGO|ctx=main|CONTROL|F|Fatal assertion"},
      {"error in the message", R"( {"s":"I","ctx":"listener","msg":"Error in listener"} )", "!MONGO|ctx=listener|-|I|Error in listener"},
      {"attr parts in order", base + R"("msg":"Slow query","attr":{"durationMillis":152,"command":{"filter":{"a":1},"find":"orders"},"ns":"shop.orders"}})",
       "MONGO|2024-01-15T10:23:45.123+00:00|ctx=listener|NETWORK|I|Slow query|ns=shop.orders|find=orders|dur=152ms"},
      {"fraction duration", R"({"msg":"m","attr":{"durationMillis":1.5}})", "MONGO|ctx=-|-|?|m"},
      {"negative duration", R"({"msg":"m","attr":{"durationMillis":-3}})", "MONGO|ctx=-|-|?|m|dur=-3ms"},
      {"largest signed duration", R"({"msg":"m","attr":{"durationMillis":9223372036854775807}})",
       "MONGO|ctx=-|-|?|m|dur=9223372036854775807ms"},
      {"duration above the signed range", R"({"msg":"m","attr":{"durationMillis":9223372036854775808}})", "MONGO|ctx=-|-|?|m"},
      {"exponent duration", R"({"msg":"m","attr":{"durationMillis":1e3}})", "MONGO|ctx=-|-|?|m"},
      {"smallest key", R"({"msg":"m","attr":{"command":{"getMore":1,"collection":"c"}}})", "MONGO|ctx=-|-|?|m|cmd=collection"},
      {"fixed key order wins", R"({"msg":"m","attr":{"command":{"insert":"a","find":"b"}}})", "MONGO|ctx=-|-|?|m|find=b"},
      {"empty command", R"({"msg":"m","attr":{"command":{}}})", "MONGO|ctx=-|-|?|m"},
      {"long non-string value cut", R"({"msg":"m","attr":{"command":{"find":{"k":")" + big + R"("}}}})",
       R"(MONGO|ctx=-|-|?|m|find={"k":")" + std::string(80 - 6, 'q') + "..."},
      {"long string never cut", R"({"msg":"m","attr":{"command":{"find":")" + big + R"("}}})", "MONGO|ctx=-|-|?|m|find=" + big},
      {"error object and code", R"({"msg":"m","attr":{"error":{"code":1},"code":11000}})", "MONGO|ctx=-|-|?|m|code=11000"},
      {"error string", R"({"msg":"m","attr":{"error":"E11000 dup","code":"x"}})", "MONGO|ctx=-|-|?|m|err=E11000 dup|code=x"},
      {"values of other types count as absent", R"({"s":1,"c":[],"ctx":null,"msg":"hi","attr":[1]})", "MONGO|ctx=-|-|?|hi"},
      {"only a message", R"({"msg":"hi"})", "MONGO|ctx=-|-|?|hi"},
      // Another service's JSON log: its level and other fields are not MongoDB's.
      {"a field MongoDB does not write", R"({"level":"error","msg":"b"})", std::nullopt},
      {"message a number", R"({"s":"I","ctx":"c","msg":5})", std::nullopt},
      {"text after the document", R"({"msg":"hi"} x)", std::nullopt},
      {"not an object", R"(["msg"])", std::nullopt},
      {"nested far too deep", deep, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_mongo_json_line(c.line), c.expected) << c.label;
}

// Levels match as whole words, so ERRORS is no error level. Letter case is free for the words
// listed, yet "warn" is refused although "w" and "Warning" are accepted. The second half checks
// that a cut never leaves part of a UTF-8 character behind.
TEST(DbLogLines, LevelsAndTruncation) {
  for (std::string_view level : {"E", "e", "W", "w", "F", "ERR", "error", "FATAL", "Panic", "SEVERE", "WARNING", "Warning"}) {
    EXPECT_TRUE(is_db_error_level(level)) << level;
  }
  for (std::string_view level : {"warn", "LOG", "NOTICE", "I", "", "ERRORS", "Note"}) {
    EXPECT_FALSE(is_db_error_level(level)) << level;
  }
  const std::string ascii(120, 'a');
  // Cutting this at 120 bytes would keep only the first half of the two-byte character, so the cut
  // has to step back to 119.
  const std::string split = std::string(119, 'a') + "\xC3\xA9" + "tail";  // é spans bytes 120 and 121
  // A text of exactly the limit is not cut.
  EXPECT_EQ(truncate_utf8_safe(ascii, 120), ascii);
  EXPECT_EQ(truncate_utf8_safe(split, 120), std::string(119, 'a'));
  // The first character alone needs three bytes, so a limit of two leaves nothing rather than a
  // broken character.
  EXPECT_EQ(truncate_utf8_safe("\xE2\x82\xAC", 2), "");
  // The dots come on top of the limit and after the safe cut: 119 letters, then "...".
  EXPECT_EQ(compact_sql_statement(split + " x"), std::string(119, 'a') + "...");
}

// Confidence is the share of database lines among the first ten lines. Three of ten is enough to
// claim the slice and two of ten is not. Twenty database lines after ten of prose score 0, because
// they stand past the lines that are read. A single database line scores 1.0, so the divisor is
// the number of lines present and not a fixed ten, and an empty text has to give 0 without a
// division by zero.
TEST(DbLogPlugin, Detect) {
  const std::string db = kPg + "LOG:  checkpoint starting: time\n";
  const std::string prose = "just some prose\n";
  // Adds no line feed of its own; the strings handed to it must already end in one, or the copies
  // would run together into a single line.
  auto repeat = [](const std::string& line, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line;
    return out;
  };
  struct DetectCase {
    const char* label;
    std::string text;
    bool claims;
    float confidence;
  };
  const std::vector<DetectCase> cases = {
      {"three of ten", repeat(prose, 7) + repeat(db, 3), true, 0.3f},
      {"two of ten", repeat(db, 2) + repeat(prose, 8), false, 0.2f},
      {"database lines after ten prose lines", repeat(prose, 10) + repeat(db, 20), false, 0.0f},
      {"one of one", db, true, 1.0f},
      {"empty", "", false, 0.0f},
  };
  for (const auto& c : cases) {
    const auto d = DbLogPlugin().detect(ql::test::slice_of(c.text));
    EXPECT_EQ(d.claims, c.claims) << c.label;
    // The share is a computed quotient, so it is compared within a few units of rounding and not
    // bit for bit.
    EXPECT_FLOAT_EQ(d.confidence, c.confidence) << c.label;
  }
}

// A rewritten or untouched line keeps the ending it came with: CRLF, LF, or none on the last line.
// In the first row the closing record shows only "10:23:45.123", since the first line, left as
// written, already gives the date and the zone.
TEST(DbLogPlugin, CompressKeepsLineEnds) {
  struct Case {
    const char* label;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"records with their own ends, no final line feed",
       kPg + "ERROR:  deadlock detected\r\nplain line\n" + kPg + "LOG:  checkpoint starting: time",
       // The first record, its stamp whole, reads no shorter than its line: the line stays and frames the clock.
       kPg + "ERROR:  deadlock detected\r\nplain line\nPG|10:23:45.123|pid=12345|LOG|checkpoint starting: time"},
      {"nothing recognised, no final line feed", "a\r\nb", "a\r\nb"},
      {"nothing recognised", "a\r\nb\n", "a\r\nb\n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    const auto out = ql::test::compress_single_text(DbLogPlugin(), c.input);
    EXPECT_EQ(out.text, c.expected) << c.label;
    // The plugin names itself in the result even where no line was changed or the input was empty.
    EXPECT_EQ(out.plugin_name, std::optional<std::string_view>("db_log")) << c.label;
  }
}

// PostgreSQL and MySQL records open up into "[PG] ..." and "[MY] ...", while Redis and MongoDB
// records keep their bars, Redis only getting its date back. The tag must be in capitals and stand
// at the very start of the line; elsewhere, or after a backslash, the text is left alone.
TEST(DbLogPlugin, Decompress) {
  struct Case {
    const char* label;
    std::string input;
    std::string expected;
  };
  // Only the bars that separate the fixed fields are consumed, so "PG|pid=7|SLOW|250.5ms|SELECT 1"
  // becomes "[PG] pid=7 SLOW: 250.5ms|SELECT 1" with its last bar intact. The frame for clocks is
  // one for all servers: after a Redis stamp of 1 Feb 2024, "MY|10:23:47" reads "1 Feb 2024
  // 10:23:47" and no longer has the "Z" of the earlier MySQL stamp. A whole stamp with 61 bytes
  // before its clock gives no frame, and the next clock stays bare.
  const std::vector<Case> cases = {
      {"pg record", "PG|pid=42|LOG|connection received\n", "[PG] pid=42 LOG: connection received\n"},
      {"third piece keeps bars", "!MY|tid=12|ERROR|Table 'a|b' missing", "[!MY] tid=12 ERROR: Table 'a|b' missing"},
      {"duration record", "PG|pid=7|SLOW|250.5ms|SELECT 1\r\n", "[PG] pid=7 SLOW: 250.5ms|SELECT 1\r\n"},
      {"missing pieces empty", "PG|pid=1\n", "[PG] pid=1 : \n"},
      {"error tag kept", "!PG|pid=1|FATAL|x\nMY|tid=1|Note|y\n", "[!PG] pid=1 FATAL: x\n[MY] tid=1 Note: y\n"},
      {"mongo and redis stay", "MONGO|ctx=c|-|I|m\n!REDIS|role=M|ERR|x\n", "MONGO|ctx=c|-|I|m\n!REDIS|role=M|ERR|x\n"},
      {"escaped and mid-line tags stay", "\\PG|pid=1|LOG|x\nsee PG|pid=1\n\\!MY|a\n", "\\PG|pid=1|LOG|x\nsee PG|pid=1\n\\!MY|a\n"},
      {"lower-case tag stays", "pg|pid=1|LOG|x", "pg|pid=1|LOG|x"},
      // Records with their time: a clock alone takes the day and zone of the last whole stamp before it.
      {"timed pg records",
       "PG|2026-12-15 08:45:02.253 UTC|pid=8824|LOG|a\n!PG|08:45:02.347|pid=8824|ERROR|b\r\nPG|08:45:03|pid=9|SLOW|2ms|c",
       "[PG] 2026-12-15 08:45:02.253 UTC pid=8824 LOG: a\n[!PG] 2026-12-15 08:45:02.347 UTC pid=8824 ERROR: b\r\n"
       "[PG] 2026-12-15 08:45:03 UTC pid=9 SLOW: 2ms|c"},
      {"a new whole stamp frames the clocks after it",
       "MY|2024-01-15T10:23:45.123456Z|tid=8|Note|a\nMY|10:23:46.5|tid=8|Note|b\n"
       "REDIS|1 Feb 2024 00:00:00.000|7:S|DBG|c\n!REDIS|00:00:01.250|7:S|WRN|Failed d\nMY|10:23:47|tid=1|Note|e\n",
       "[MY] 2024-01-15T10:23:45.123456Z tid=8 Note: a\n[MY] 2024-01-15T10:23:46.5Z tid=8 Note: b\n"
       "REDIS|1 Feb 2024 00:00:00.000|7:S|DBG|c\n!REDIS|1 Feb 2024 00:00:01.250|7:S|WRN|Failed d\n"
       "[MY] 1 Feb 2024 10:23:47 tid=1 Note: e\n"},
      {"server lines kept as written frame the clocks after them",
       "8842:M 15 Dec 2026 08:45:04.806 * Ready\nREDIS|08:45:05.100|8842:M|INF|a\n"
       "2026-12-15 08:45:02.253 UTC [8824] LOG:  connection received\nPG|08:45:02.347|pid=8824|LOG|b\n"
       "2026-12-15T08:45:05.000000Z 3 [Note] ready\n!MY|08:45:06.000000|tid=3|Warning|c\n",
       "8842:M 15 Dec 2026 08:45:04.806 * Ready\nREDIS|15 Dec 2026 08:45:05.100|8842:M|INF|a\n"
       "2026-12-15 08:45:02.253 UTC [8824] LOG:  connection received\n[PG] 2026-12-15 08:45:02.347 UTC pid=8824 LOG: b\n"
       "2026-12-15T08:45:05.000000Z 3 [Note] ready\n[!MY] 2026-12-15T08:45:06.000000Z tid=3 Warning: c\n"},
      {"a clock before any whole stamp stays a clock", "PG|08:45:02.347|pid=1|LOG|x\nREDIS|08:45:02.347|1:M|INF|y",
       "[PG] 08:45:02.347 pid=1 LOG: x\nREDIS|08:45:02.347|1:M|INF|y"},
      {"a stamp too wide to frame clocks", "PG|" + std::string(60, '1') + " 08:00:00 UTC|pid=1|LOG|x\nPG|08:00:01|pid=1|LOG|y",
       "[PG] " + std::string(60, '1') + " 08:00:00 UTC pid=1 LOG: x\n[PG] 08:00:01 pid=1 LOG: y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DbLogPlugin().decompress(c.input, {}), c.expected) << c.label;
    // What rehydration calls: nothing stands for the text handed back as it is.
    const auto changed = DbLogPlugin().decompress_if_changed(c.input, {});
    // Falling back to the input lets one expectation serve both outcomes: a row that needs a
    // change fails if nothing comes back, and a row that needs none passes with or without a
    // returned text.
    EXPECT_EQ(changed ? *changed : c.input, c.expected) << c.label;
  }
}

// Four lines of more than four million bytes each take the four ways through the code: a
// PostgreSQL duration, a strict MongoDB document, a loose MongoDB line and a Redis message. No
// time is asserted; a step that rescans the line for every word or blank would show as a test that
// hardly ends.
TEST(DbLogPlugin, LongLinesTakeLinearWork) {
  // Built by a lambda called on the spot, so that the finished text can be const. Each word is
  // followed by three blanks, which makes the squeezing work all along the line.
  const std::string words = [] {
    std::string w;
    while (w.size() < (size_t{4} << 20)) w += "abc   ";
    return w;
  }();
  const std::string text = kPg + "LOG:  duration: 1 ms  statement: SELECT " + words + "\n" +
                           R"({"ctx":"c","msg":"m","attr":{"note":")" + words + "\"}}\n" + R"("ctx":"c" )" + words +
                           R"( "msg":"m")" + "\n1:M 1 Jan 2024 00:00:00.000 * " + words;
  const std::string packed = ql::test::compress_single_text(DbLogPlugin(), text).text;
  // The texts here run to megabytes, so a failure prints only the first 80 bytes.
  EXPECT_TRUE(packed.starts_with("PG|" + kStamp + "|pid=12345|DUR|1ms|SELECT abc abc")) << packed.substr(0, 80);
  // The leading "..." shows that the statement was capped. The strict document then reads
  // "ctx=c|-|?|m" and the loose line "ctx=c|?|m", which proves that each took its own reading.
  EXPECT_NE(packed.find("...\nMONGO|ctx=c|-|?|m\nMONGO|ctx=c|?|m\nREDIS|1 Jan 2024 00:00:00.000|1:M|INF|abc abc"),
            std::string::npos);
}

// A user's text may hold lines that look like records. Unescaped, "REDIS|10:23:46.000|..." would
// gain the date of the line above it, and "MY|Kuala Lumpur|Malaysia" would open up into the "[MY]"
// form. The order matters: escape before compressing, restore after decompressing. The line that
// already starts with a backslash must come back with exactly that one.
TEST(DbLogPlugin, UserLinesWithTagsSurviveThroughTheTagEscape) {
  DbLogPlugin plugin;
  const utils::RecordTags tags(plugin.record_tags());
  const std::string input =
      "| city | country |\nPG|pid=1|LOG|x\r\nMY|Kuala Lumpur|Malaysia\n!PG|y\n\\MY|z\nMONGO|a\n"
      "REDIS|15 Jan 2024 10:23:45.123|1:M|INF|a\nREDIS|10:23:46.000|1:M|INF|b\n!REDIS|9|x";
  // An empty optional stands for a text with nothing to escape, in which case the input itself
  // goes on; restore is handled alike below.
  const std::string escaped = tags.escape(input).value_or(input);
  const std::string packed = ql::test::compress_single_text(plugin, escaped).text;
  const std::string decoded = plugin.decompress(packed, {});
  EXPECT_EQ(tags.restore(decoded).value_or(decoded), input);
}

}  // namespace

// Detection asks only whether a line is a database line: the quick answer must be the record's presence.
// Server prefixes are read by hand where their bytes are ASCII; a blank, digit or letter of another script
// where the patterns' \s \d \w decide is read as those classes read it, and ASCII blanks of every kind
// separate the fields as a blank does.
TEST(DbLogLines, PrefixesReadAsThePatternsReadThem) {
  // Unlike kPg this has no blank at its end, so that each row supplies the separator it is about.
  const std::string pg = kStamp + " [12345]";
  const std::string nbsp = "\xC2\xA0", em_space = "\xE2\x80\x83";
  // Blanks, digits and letters beyond ASCII are accepted where the pattern has a class for them: a
  // no-break space separates fields, a pid may be in Arabic-Indic digits, a Redis month may hold
  // an accented letter. They are separators or content, never both: the blank after a level is
  // dropped, while the blanks inside a PostgreSQL stamp stay as written. Counts remain strict, so
  // a Redis day of three digits or a fraction of two is no record.
  const std::vector<LineCase> cases = {
      {"pg no-break space after the level", pg + " LOG:" + nbsp + " x", "PG|" + kStamp + "|pid=12345|LOG|x"},
      {"pg no-break space before the level", pg + nbsp + "LOG:  x", "PG|" + kStamp + "|pid=12345|LOG|x"},
      {"pg no-break space opening the message", pg + " LOG: " + nbsp + "x", "PG|" + kStamp + "|pid=12345|LOG|x"},
      {"pg pid in Arabic-Indic digits", kStamp + " [\xD9\xA1\xD9\xA2] LOG:  x",
       "PG|" + kStamp + "|pid=\xD9\xA1\xD9\xA2|LOG|x"},
      {"pg message past ASCII", pg + " LOG:  caf\xC3\xA9", "PG|" + kStamp + "|pid=12345|LOG|caf\xC3\xA9"},
      {"pg no-break space before ms", pg + " LOG:  duration: 1.5" + nbsp + "ms  statement: SELECT 1",
       "PG|" + kStamp + "|pid=12345|DUR|1.5ms|SELECT 1"},
      {"pg em space after ms", pg + " LOG:  duration: 1.5 ms" + em_space + "statement: SELECT 1",
       "PG|" + kStamp + "|pid=12345|DUR|1.5ms|SELECT 1"},
      {"pg level opening like LOG", pg + " LOGS:  duration: 1 ms  x", "PG|" + kStamp + "|pid=12345|LOGS|duration: 1 ms  x"},
      {"pg level cut short of LOG", pg + " LO:  duration: 1 ms  x", "PG|" + kStamp + "|pid=12345|LO|duration: 1 ms  x"},
      {"pg error level before a duration", pg + " ERROR:  duration: 1 ms  x",
       "!PG|" + kStamp + "|pid=12345|ERROR|duration: 1 ms  x"},
      {"pg level going on past ASCII", pg + " LOG\xC3\x89:  duration: 1 ms  x", std::nullopt},
      {"pg duration word past ASCII", pg + " LOG:  dur\xC3\xA9tion: 1 ms  x",
       "PG|" + kStamp + "|pid=12345|LOG|dur\xC3\xA9tion: 1 ms  x"},
      {"pg no blank after LOG", pg + " LOG:duration: 1 ms  x", std::nullopt},
      {"pg tab, vertical tab, form feed, carriage return", "2024-01-15\t10:23:45.123\vUTC\t[1]\fLOG:\rx",
       "PG|2024-01-15\t10:23:45.123\vUTC|pid=1|LOG|x"},
      {"mysql em space before the thread", "2024-01-15T10:23:45.123456Z" + em_space + "8 [Warning] x",
       "!MY|2024-01-15T10:23:45.123456Z|tid=8|Warning|x"},
      {"mysql level past ASCII", "2024-01-15T10:23:45.123456Z 8 [W\xC3\xA4rning] x", std::nullopt},
      {"redis month past ASCII", "1:M 15 D\xC3\xA9z 2024 10:23:45.123 * x", "REDIS|15 D\xC3\xA9z 2024 10:23:45.123|1:M|INF|x"},
      {"redis day of three digits", "1:M 123 Jan 2024 10:23:45.123 * x", std::nullopt},
      {"redis no-break space after the level", "1:M 15 Jan 2024 10:23:45.123 *" + nbsp + "x",
       "REDIS|15 Jan 2024 10:23:45.123|1:M|INF|x"},
      {"redis short milliseconds", "1:M 15 Jan 2024 10:23:45.12 * x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact_db_line(c.line), c.expected) << c.label;
    // The quick test has to say yes for exactly the lines that give a record, since detection
    // counts lines by it alone.
    EXPECT_EQ(is_db_line(c.line), c.expected.has_value()) << c.label;
  }
}

// A message's words are joined by one blank, White_Space of every script cutting them; a message already
// so joined comes back as it is.
TEST(DbLogLines, RedisMessagesJoinTheirWords) {
  // The byte 0x1F stays because it is a control character without the White_Space property, unlike
  // tab, vertical tab, form feed and carriage return. One literal is split before its "b" on
  // purpose: a hex escape takes every hex digit that follows, so "\xA0b" would be read as a
  // single, too large value.
  const std::pair<std::string, std::string> cases[] = {
      {"Ready to accept connections", "Ready to accept connections"},
      {"connections_accepted=1234567 rejected", "connections_accepted=1234567 rejected"},
      {"connections_accepted=12345\t67  rejected ", "connections_accepted=12345 67 rejected"},
      {"Ready  to accept", "Ready to accept"},
      {" Ready", "Ready"},
      {"Ready ", "Ready"},
      {"a\tb\vc\fd\re", "a b c d e"},
      {"a\xC2\xA0" "b", "a b"},
      {"a\xE2\x80\x83 b", "a b"},
      {"caf\xC3\xA9 ok", "caf\xC3\xA9 ok"},
      {"a\x1F b", "a\x1F b"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [message, joined] : cases) EXPECT_EQ(compact_redis_message(message), joined) << message;
}

// Where a line's reading knows its stamp's clock, the record's stamp is cut there, as split_stamp cuts it.
TEST(DbLogLines, StampsAreCutWhereTheirClocksWereRead) {
  // known is false where the prefix took a less common shape, such as a session name, a line
  // number, a vertical tab before the bracket or digits of another script. The record then carries
  // a clock size of 0, and the cut must still agree with split_stamp.
  struct StampCase {
    std::string line;
    bool known;  // whether the reading knows the clock
  };
  // The two zones stand on either side of a width limit. The date and its blank take 11 bytes;
  // with the blank before the zone the total around the clock is 48 for 36 letters and 49 for 37.
  // The check at the end of the test requires that 49 gives no split, even though the clock itself
  // was read.
  const std::string zone_36(36, 'Z'), zone_37(37, 'Z');
  const std::vector<StampCase> cases = {
      {kPg + "LOG:  connection received", true},
      {kPg + "ERROR:  deadlock detected", true},
      {kPg + "LOG:  duration: 152.334 ms  statement: SELECT 1", true},
      {kPg + "LOG:  duration: 0.482 ms", true},
      {"2024-01-15\t10:23:45.123\fUTC \t[1] LOG:  x", true},
      {"2024-01-15 10:23:45.123 " + zone_36 + " [1] LOG:  x", true},
      {"2024-01-15 10:23:45.123 " + zone_37 + " [1] LOG:  x", true},
      {"2024-01-15 10:23:45.123 UTC\v[1] LOG:  x", false},
      {"2024-01-15 10:23:45.123 UTC\xC2\xA0[1] LOG:  x", false},
      {"\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4-01-15 10:23:45.123 UTC [1] LOG:  x", false},
      {kStamp + " [1] app@ledger LOG:  x", false},
      {"2024-01-15 10:23:45 UTC [1]: [3-1] user=a,db=b LOG:  x", false},
      {"2024-01-15T10:23:45.123456Z 8 [Note] x", false},
      {"1:M 15 Jan 2024 10:23:45.123 * x", false},
  };
  for (const auto& c : cases) {
    const auto rec = db_record(c.line);
    // ASSERT leaves the test at once, which is needed because the record is dereferenced right
    // after.
    ASSERT_TRUE(rec.has_value()) << c.line;
    EXPECT_EQ(rec->clock_size != 0, c.known) << c.line;
    const auto cut = record_stamp_parts(*rec);
    const auto split = split_stamp(rec->stamp);
    // Both ways must also agree on refusing a stamp; only when both have parts are the three
    // pieces compared.
    ASSERT_EQ(cut.has_value(), split.has_value()) << c.line;
    if (!cut) continue;
    EXPECT_EQ(cut->before, split->before) << c.line;
    EXPECT_EQ(cut->clock, split->clock) << c.line;
    EXPECT_EQ(cut->after, split->after) << c.line;
  }
  EXPECT_FALSE(split_stamp(db_record("2024-01-15 10:23:45.123 " + zone_37 + " [1] LOG:  x")->stamp).has_value());
}

TEST(DbLogLines, QuickLineTestAgreesWithTheRecord) {
  const std::string arabic_pg = "\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4-01-15 10:23:45.123 UTC [1] LOG:  x";  // ٢٠٢٤
  const std::vector<std::string> lines = {
      kPg + "LOG:  duration: 152.334 ms  statement: SELECT 1",
      kPg + "LOG:  duration: x ms  statement: SELECT 1",
      kPg + "ERROR:  deadlock detected",
      kPg + "error:  lower-case level",
      arabic_pg,
      " " + kPg + "LOG:  leading space",
      "2024-01-15 10:23:45 UTC [1] LOG:  x",
      kPg + "app@ledger LOG:  statement: SELECT 1",
      kPg + "app@ledger statement: SELECT 1",
      "2024-01-15 10:23:45 UTC [1]: [3-1] user=a,db=b LOG:  x",
      "2024-01-15 10:23:45 UTC [1]: LOG:  x",
      "2024-01-15T10:23:45.123456Z 8 [Warning] Aborted connection",
      "2024-01-15T10:23:45.123Z 8 [Warning] short fraction",
      "\xEF\xBC\x91\xEF\xBC\x92:M 15 Jan 2024 10:23:45.123 * fullwidth pid",
      "1234:M 15 Jan 2024 10:23:45.123 * Ready",
      "1234:M 15 Jan 2024 10:23:45.123 ! unknown level",
      "1234:m 15 Jan 2024 10:23:45.123 * lower role",
      R"({"t":1,"s":"W","ctx":"conn1","msg":"Slow query"})",
      R"(  {"msg":"no ctx"})",
      "\t\r\n{\"msg\":\"json white space first\"}",
      R"({"\u006dsg":"escaped key"})",
      R"({"msg":1})",
      R"({"msg":"unclosed")",
      R"(["msg"])",
      R"(x "ctx": "conn2" y "msg" : "hello" z)",
      R"("ctx":"c")",
      R"("ctx" : "" "msg":"empty ctx")",
      "\xC3\xA9t\xC3\xA9 2024",
      "12 files changed, 3 insertions(+)",
      // ASCII digits, then a digit past ASCII, a date's dash, Redis's colon or another byte.
      "20\xD9\xA2\xD9\xA4-01-15 10:23:45.123 UTC [1] LOG:  mixed digits",
      "1\xEF\xBC\x92:M 15 Jan 2024 10:23:45.123 * mixed pid",
      "12345 openat(AT_FDCWD, \"/usr/lib\", O_RDONLY) = 3",
      "2024/01/15 10:23:45 [error] 1#1: x",
      "2024",
      "The server started fine.",
      "",
      "{",
      std::string(70, '[') + R"("msg":"deep")" + std::string(70, ']'),
      "{" + std::string(70, '[') + std::string(70, ']') + R"(,"msg":"x"})",
  };
  for (const std::string& line : lines) EXPECT_EQ(is_db_line(line), compact_db_line(line).has_value()) << line;
}

namespace {

// A Redis server started and stopped, a PostgreSQL server's first lines and a MySQL error log, as the
// servers write them.
const std::string kRedisStartStop =
    "3804:C 14 Dec 2026 17:55:10.507 # oO0OoO0OoO0Oo Redis is starting oO0OoO0OoO0Oo\n"
    "3804:C 14 Dec 2026 17:55:10.507 # Redis version=7.0.15, bits=64, commit=00000000, modified=0, pid=3804, "
    "just started\n"
    "3804:C 14 Dec 2026 17:55:10.507 # Configuration loaded\n"
    "3804:M 14 Dec 2026 17:55:10.507 * monotonic clock: POSIX clock_gettime\n"
    "3804:M 14 Dec 2026 17:55:10.508 * Running mode=standalone, port=6390.\n"
    "3804:M 14 Dec 2026 17:55:10.508 # Server initialized\n"
    "3804:M 14 Dec 2026 17:55:10.509 * Ready to accept connections\n"
    "3804:M 14 Dec 2026 17:55:11.541 # User requested shutdown...\n"
    "3804:M 14 Dec 2026 17:55:11.541 * Removing the pid file.\n"
    "3804:M 14 Dec 2026 17:55:11.541 # Redis is now ready to exit, bye bye...\n";
// All lines share one date and zone, so clocks after the first whole stamp can be shortened. The
// last line is an ERROR, which brings a "!" record into the mix.
const std::string kPostgresStart =
    "2026-12-15 08:45:02.253 UTC [8796] LOG:  listening on IPv4 address \"127.0.0.1\", port 15432\n"
    "2026-12-15 08:45:02.257 UTC [8799] LOG:  database system was shut down at 2026-12-15 08:45:02 UTC\n"
    "2026-12-15 08:45:02.261 UTC [8796] LOG:  database system is ready to accept connections\n"
    "2026-12-15 08:45:02.342 UTC [8824] LOG:  connection received: host=127.0.0.1 port=34776\n"
    "2026-12-15 08:45:02.343 UTC [8824] LOG:  connection authorized: user=bench database=postgres\n"
    "2026-12-15 08:45:02.347 UTC [8824] ERROR:  relation \"orders\" does not exist at character 15\n";
const std::string kMysqlStart =
    "2026-12-15T08:00:00.249523Z 0 [System] [MY-010116] [Server] /usr/sbin/mysqld (mysqld 8.0.35) starting as "
    "process 1\n"
    "2026-12-15T08:00:01.245713Z 1 [System] [MY-013576] [InnoDB] InnoDB initialization has started.\n"
    "2026-12-15T08:00:02.583120Z 1 [System] [MY-013577] [InnoDB] InnoDB initialization has ended.\n"
    "2026-12-15T08:00:03.004301Z 8 [Warning] [MY-013360] [Server] Plugin sha256_password reported: "
    "'sha256_password' is deprecated\n";

// The text of a document's tokens, dictionary references as their keys, and its entries' "key=value" lines.
struct Reading {
  std::string body;
  uint64_t entry_tokens = 0;
};

// Flattens the compressed document into what a model would read. A dictionary reference adds its
// key and not the text it stands for, so the cost of the entries is summed separately and must be
// added by the caller. Text that is not JSON makes the parse throw.
Reading reading_of(const std::string& document) {
  const auto doc = nlohmann::json::parse(document);
  Reading r;
  for (const auto& t : doc["tokens"]) {
    // Each token is tested for its kind first, because reading a missing key from a const JSON
    // object is undefined.
    if (t.contains("Text")) r.body += t["Text"].get<std::string>();
    if (t.contains("DictRef")) r.body += t["DictRef"].get<std::string>();
    if (t.contains("Marker")) r.body += t["Marker"]["value"].get<std::string>();
  }
  for (const auto& [name, entries] : doc["dictionary"].items()) {
    for (const auto& [key, value] : entries.items()) {
      if (value.is_string()) r.entry_tokens += utils::estimate_entry_tokens(key, value.get<std::string>());
    }
  }
  return r;
}

// Through compress with every plugin: a line becomes a record only where a model reads fewer tokens of the
// record, the document reads less than the text, and each record's time comes back whole.
TEST(DbLogThroughCompress, RecordsReadFewerTokensThanTheirLines) {
  // text is a reference to one of the file-scope strings above. restored_first_record is sought in
  // the decompressed text, and in all three rows it comes from the second input line.
  struct Case {
    const char* label;
    const std::string& text;
    std::string_view restored_first_record;
  };
  const Case cases[] = {
      {"redis", kRedisStartStop, "REDIS|14 Dec 2026 17:55:10.507|3804:C|WRN|Redis version=7.0.15"},
      {"postgres", kPostgresStart, "[PG] 2026-12-15 08:45:02.257 UTC pid=8799 LOG: database system was shut down"},
      {"mysql", kMysqlStart, "[MY] 2026-12-15T08:00:01.245713Z tid=1 System: [MY-013576]"},
  };
  for (const auto& c : cases) {
    const auto packed = ql::api::compress(c.text);
    // Must hold before the result is parsed as a document.
    ASSERT_TRUE(packed.ok) << c.label;
    const Reading r = reading_of(packed.text);
    const auto in = utils::line_contents(c.text);
    const auto out = utils::line_contents(r.body);
    // Compression may rewrite lines but not add or drop any, and the loop below relies on that to
    // pair line i of the input with line i of the output.
    ASSERT_EQ(in.size(), out.size()) << c.label;
    size_t records = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] == out[i]) continue;
      ++records;
      EXPECT_LT(utils::estimate_tokens(out[i]), utils::estimate_tokens(in[i])) << c.label << ": " << out[i];
    }
    // Without this the loop would also pass when no line had been rewritten at all.
    EXPECT_GT(records, 0u) << c.label;
    // The dictionary entries are charged to the document, so a body that is short only because its
    // text moved into the dictionary does not count as a gain.
    EXPECT_LT(utils::estimate_tokens(r.body) + r.entry_tokens, utils::estimate_tokens(c.text)) << c.label;
    const auto restored = ql::api::decompress(packed.text);
    ASSERT_TRUE(restored.ok) << c.label;
    // The text sought holds date and clock together, so it is found only if a record that was
    // shortened to its clock got its day back.
    EXPECT_NE(restored.text.find(c.restored_first_record), std::string::npos) << c.label << "\n" << restored.text;
  }
}

}  // namespace
