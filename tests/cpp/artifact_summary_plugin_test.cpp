/*
 * Checks that JUnit XML reports and SARIF JSON logs shrink to a few marked lines under an anchor
 * line, and that text which cannot be read that way comes back unchanged. The table tests pass
 * small literal reports straight to compact_artifact_summary and compare the result, so a change
 * in wording, order or rounding of a summary line shows up here. Small helpers build the longer
 * inputs by repeating, numbering or wrapping pieces of text. The plugin tests take the road a
 * caller takes: detect, compress, then decompress. The last test damages valid reports at random
 * and checks only what must hold for any input. Each test builds its own input and leaves no state
 * for another.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "core/utils/xml_reader.hpp"
#include "plugin_test_support.hpp"
#include "plugins/artifact_summary_plugin/types.hpp"
#include "time_limit.hpp"

namespace {

using namespace ql::plugins::artifact_summary_plugin;
using std::string;

// Joins n copies of the piece with nothing between them; n of 0 or less gives an empty string.
string repeat(const string& piece, int n) {
  string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Formats one piece for each i from 0 to n-1. The index is passed twice, so a format may hold one
// or two %d and no other conversion; with one, the second argument is ignored. "f%d" with "0.%d"
// gives f3 and 0.3 for i = 3.
string numbered(const char* format, int n) {
  string out;
  char buf[512];
  for (int i = 0; i < n; ++i) {
    // snprintf cuts a piece at 511 bytes without a word, so a longer format would give a broken
    // report.
    std::snprintf(buf, sizeof buf, format, i, i);
    out += buf;
  }
  return out;
}

// ---- JUnit ---------------------------------------------------------------------------------------------

TEST(JunitSummary, ReportsAsSummaries) {
  // 258 + 2 = 260 bytes, exactly the limit, so this message must come through whole and without
  // dots.
  const string msg259 = string(258, 'a') + "\u00e9";  // the two-byte character sits at bytes 258-259
  // 259 + 2 + 4 = 265 bytes. A plain cut at 260 would keep half of the two-byte character, so 259
  // bytes stay and "..." follows.
  const string msg_straddle = string(259, 'a') + "\u00e9tail";  // bytes 259-260: cut before it
  struct Case {
    const char* what;
    string report;
    string expected;  // the whole summary; the report itself when it must come back unchanged
  };
  // Some rules to read out of the rows: the summary's time is the sum of the suites' own time
  // attributes, so a case with time="1" in a suite without one leaves 0.000s. The SLOW line names
  // a failed or skipped case with a time above zero; a passing case gets none. A failure's msg
  // joins the message attribute, the element's text and the captured output, as in "boom trace out
  // text". The anchor is the report's first line, which for a one-line report is the whole report.
  const Case cases[] = {
      {"three cases, a failure and a skip, declaration as anchor",
       "<?xml version=\"1.0\"?>\n<testsuite name=\"unit\" tests=\"3\" failures=\"1\" skipped=\"1\" time=\"0.5\">\n"
       "<testcase classname=\"Calc\" name=\"adds\" time=\"0.1\"/>\n"
       "<testcase classname=\"Calc\" name=\"divides\" time=\"0.2\"><failure message=\"boom\">trace</failure>"
       "<system-out>out text</system-out></testcase>\n"
       "<testcase name=\"later\"><skipped message=\"not\nready\"/></testcase>\n</testsuite>\n",
       "<?xml version=\"1.0\"?>\nJUNIT|SUMMARY|suites=1 tests=3 failures=1 errors=0 skipped=1 time=0.500s\n"
       "!JUNIT|FAIL|suite=unit test=Calc::divides time=0.200s msg=boom trace out text\n"
       "JUNIT|SKIP|sample=later reason=not ready\nJUNIT|SLOW|test=Calc::divides time=0.200s"},
      {"all passing: summary and properties only",
       "<testsuite name=\"s\" tests=\"2\" hostname=\"h1\"><properties><property name=\"python\" value=\"3.11\"/>"
       "<property name=\"secretless\" value=\"x\"/></properties><testcase name=\"a\" time=\"1\"/><testcase name=\"b\"/>"
       "</testsuite>",
       "<testsuite name=\"s\" tests=\"2\" hostname=\"h1\"><properties><property name=\"python\" value=\"3.11\"/>"
       "<property name=\"secretless\" value=\"x\"/></properties><testcase name=\"a\" time=\"1\"/><testcase name=\"b\"/>"
       "</testsuite>\nJUNIT|SUMMARY|suites=1 tests=2 failures=0 errors=0 skipped=0 time=0.000s\n"
       "JUNIT|PROPS|hostname=h1 python=3.11"},
      {"no tests attribute: testcase elements counted; no testsuite element: suites=1",
       "<testsuites>\n<testcase name=\"a\"/>\n<testcase name=\"b\"></testcase>\n<testcase name=\"c\"/>\n</testsuites>",
       "<testsuites>\nJUNIT|SUMMARY|suites=1 tests=3 failures=0 errors=0 skipped=0 time=0.000s"},
      {"capitalised element names: claimed but nothing read",
       "<TestSuite><TestCase name=\"a\"><Failure/></TestCase></TestSuite>", ""},
      {"hostnames of two suite start tags; a later hostname property and a self-closing suite's add nothing",
       "<testsuites><testsuite name=\"a\" hostname=\"h1\" tests=\"1\"><properties>"
       "<property name=\"hostname\" value=\"h3\"/><property name=\"commit\" value=\"c1\"/>"
       "<property name=\"commit\" value=\"c2\"/></properties><testcase name=\"t\"/></testsuite>"
       "<testsuite name=\"b\" hostname=\"h2\" tests=\"1\"><testcase name=\"u\"/></testsuite>"
       "<testsuite name=\"c\" hostname=\"h4\" tests=\"2\" time=\"+1.5e0\"/></testsuites>",
       "<testsuites><testsuite name=\"a\" hostname=\"h1\" tests=\"1\"><properties>"
       "<property name=\"hostname\" value=\"h3\"/><property name=\"commit\" value=\"c1\"/>"
       "<property name=\"commit\" value=\"c2\"/></properties><testcase name=\"t\"/></testsuite>"
       "<testsuite name=\"b\" hostname=\"h2\" tests=\"1\"><testcase name=\"u\"/></testsuite>"
       "<testsuite name=\"c\" hostname=\"h4\" tests=\"2\" time=\"+1.5e0\"/></testsuites>\n"
       "JUNIT|SUMMARY|suites=3 tests=4 failures=0 errors=0 skipped=0 time=1.500s\n"
       "JUNIT|PROPS|hostname=h1 commit=c1 hostname=h2"},
      {"CDATA gives nothing, the type attribute stands in; empty message; error kind",
       "<testsuite tests=\"2\" errors=\"1\" failures=\"1\">\n<testcase name=\"a\"><failure type=\"Boom\"><![CDATA[deep]]>"
       "</failure></testcase>\n<testcase name=\"b\"><error/></testcase>\n</testsuite>",
       "<testsuite tests=\"2\" errors=\"1\" failures=\"1\">\nJUNIT|SUMMARY|suites=1 tests=2 failures=1 errors=1 "
       "skipped=0 time=0.000s\n!JUNIT|FAIL|suite=? test=a time=0.000s msg=Boom\n!JUNIT|ERROR|suite=? test=b time=0.000s msg="},
      {"totals never below the recorded cases (no failures attribute, or failures=0)",
       "<testsuite name=\"s\" tests=\"3\" failures=\"0\">\n<testcase name=\"a\"><failure message=\"x\"/></testcase>\n"
       "<testcase name=\"b\"><skipped/></testcase>\n<testcase name=\"c\"><error message=\"e\"/></testcase>\n</testsuite>",
       "<testsuite name=\"s\" tests=\"3\" failures=\"0\">\nJUNIT|SUMMARY|suites=1 tests=3 failures=1 errors=1 skipped=1 "
       "time=0.000s\n!JUNIT|FAIL|suite=s test=a time=0.000s msg=x\n!JUNIT|ERROR|suite=s test=c time=0.000s msg=e\n"
       "JUNIT|SKIP|sample=b"},
      {"a failing case still open at the next testcase, and at the end of a truncated report, is recorded",
       "<testsuite name=\"s\">\n<testcase name=\"outer\" time=\"2\"><failure message=\"first\"/>\n"
       "<testcase name=\"inner\" time=\"1\"><failure message=\"second\"/>\nCaptured",
       "<testsuite name=\"s\">\nJUNIT|SUMMARY|suites=1 tests=2 failures=2 errors=0 skipped=0 time=0.000s\n"
       "!JUNIT|FAIL|suite=s test=outer time=2.000s msg=first\n!JUNIT|FAIL|suite=s test=inner time=1.000s msg=second "
       "Captured\nJUNIT|SLOW|test=outer time=2.000s"},
      {"inf and nan times count as 0; unreadable counts as 0",
       "<testsuite tests=\"-1\" failures=\"1 \" time=\"inf\">\n<testcase name=\"a\" time=\"NaN\"><failure/></testcase>"
       "\n<testcase name=\"b\" time=\"-inf\"/>\n</testsuite>",
       "<testsuite tests=\"-1\" failures=\"1 \" time=\"inf\">\nJUNIT|SUMMARY|suites=1 tests=2 failures=1 errors=0 "
       "skipped=0 time=0.000s\n!JUNIT|FAIL|suite=? test=a time=0.000s msg="},
      {"references in failure text read as characters; a declared entity splits the text",
       "<!DOCTYPE testsuite [<!ENTITY e \"E\">]>\n<testsuite tests=\"1\">\n<testcase name=\"a\"><failure>"
       "a &lt; b &amp;&amp; c&#33;&e;tail</failure></testcase>\n</testsuite>",
       "<!DOCTYPE testsuite [<!ENTITY e \"E\">]>\nJUNIT|SUMMARY|suites=1 tests=1 failures=1 errors=0 skipped=0 "
       "time=0.000s\n!JUNIT|FAIL|suite=? test=a time=0.000s msg=a < b && c! tail"},
      {"message cut at 260 bytes on a character boundary",
       "<testsuite tests=\"2\">\n<testcase name=\"a\"><failure message=\"" + msg259 + "\"/></testcase>\n"
       "<testcase name=\"b\"><failure message=\"" + msg_straddle + "\"/></testcase>\n</testsuite>",
       "<testsuite tests=\"2\">\nJUNIT|SUMMARY|suites=1 tests=2 failures=2 errors=0 skipped=0 time=0.000s\n"
       "!JUNIT|FAIL|suite=? test=a time=0.000s msg=" + msg259 + "\n!JUNIT|FAIL|suite=? test=b time=0.000s msg=" +
           string(259, 'a') + "..."},
      {"no tests and no cases: unchanged", "<testsuite name=\"x\"><testcase-like/></testsuite>", ""},
      {"malformed: unchanged", "<testsuite><testcase name=\"a\"></testsuite></testcase>", ""},
      {"cut inside a tag: unchanged", "<testsuite tests=\"1\"><testcase name=\"a\"><failure message=\"x", ""},
      {"cut inside CDATA: unchanged", "<testsuite tests=\"1\"><testcase name=\"a\"><failure><![CDATA[x", ""},
      {"empty text", "", ""},
  };
  for (const Case& c : cases) {
    // An empty expected field stands for the report itself, so a row cannot ask for an empty
    // result from a report that has text.
    const string expected = c.expected.empty() ? c.report : c.expected;
    EXPECT_EQ(compact_artifact_summary(c.report), expected) << c.what;
  }
}

// The report records 13 failing cases (f0 to f11 and tie) and 7 skipped ones (s0 to s5 and slow),
// more than either list may show.
TEST(JunitSummary, ListsTenFailuresFourSkipsAndTheSlowest) {
  const string report = "<testsuite name=\"big\" tests=\"40\" failures=\"30\" skipped=\"9\">\n" +
                        numbered("<testcase name=\"f%d\" time=\"0.%d\"><failure message=\"m\"/></testcase>\n", 12) +
                        numbered("<testcase name=\"s%d\" time=\"0\"><skipped message=\"r%d\"/></testcase>\n", 6) +
                        "<testcase name=\"slow\" time=\"9.5\"><skipped/></testcase>\n" +
                        "<testcase name=\"tie\" time=\"9.5\"><failure/></testcase>\n</testsuite>";
  const string out = compact_artifact_summary(report);
  // 30 and 9 are the suite's attributes, which win because they are larger than the 13 and 7 cases
  // recorded. The table above covers the other side, where the recorded cases are more than the
  // attributes say.
  EXPECT_NE(out.find("JUNIT|SUMMARY|suites=1 tests=40 failures=30 errors=0 skipped=9 time=0.000s\n"), string::npos);
  // f0 to f9 are the ten listed, in report order. The space after the name ends it, so that no
  // longer name can match.
  EXPECT_NE(out.find("test=f9 "), string::npos);
  EXPECT_EQ(out.find("test=f10 "), string::npos);  // the eleventh is not listed
  // The newline after r3 shows that the list stops there: s4, s5 and slow are counted but not
  // named.
  EXPECT_NE(out.find("JUNIT|SKIP|sample=s0 reason=r0,s1 reason=r1,s2 reason=r2,s3 reason=r3\n"), string::npos);
  EXPECT_TRUE(out.ends_with("JUNIT|SLOW|test=slow time=9.500s")) << out;  // the earlier of two equal times
}

// Reads each value once as a count and once as a time. A count takes digits with an optional plus
// sign and gives 0 for anything else, including a value one past the 64-bit maximum. A time also
// takes a minus sign, a fraction and an exponent, but gives 0 for a leading blank, hex, infinity,
// nan or a number too large for a double.
TEST(JunitSummary, AttributeReaders) {
  struct Case {
    const char* value;
    uint64_t as_count;
    double as_time;
  } cases[] = {
      {"12", 12, 12.0},
      {"+7", 7, 7.0},
      {"18446744073709551615", UINT64_MAX, 18446744073709551615.0},
      {"18446744073709551616", 0, 18446744073709551616.0},
      {"1.5", 0, 1.5},
      {".25", 0, 0.25},
      {"-3", 0, -3.0},
      {"2e-3", 0, 0.002},
      {" 4", 0, 0.0},
      {"", 0, 0.0},
      {"Infinity", 0, 0.0},
      {"nan", 0, 0.0},
      {"1e999", 0, 0.0},
      {"0x10", 0, 0.0},
      {"+-1", 0, 0.0},
  };
  for (const auto& c : cases) {
    // The value goes into the tag unescaped, so a new row must not hold a double quote, '<' or
    // '&'. It is written under both names because attr_f64 takes no attribute name.
    const string doc = string("<t n=\"") + c.value + "\" time=\"" + c.value + "\"/>";
    ql::core::utils::XmlPullReader reader(doc);
    const auto& ev = reader.next();
    // Stops the test here, since the readers below would otherwise look at an event that is not
    // the tag.
    ASSERT_EQ(ev.kind, ql::core::utils::XmlEventKind::EmptyTag) << c.value;
    EXPECT_EQ(attr_usize(ev, "n"), c.as_count) << c.value;
    EXPECT_DOUBLE_EQ(attr_f64(ev), c.as_time) << c.value;
    // A missing attribute reads as 0, the same as an unreadable one, so a caller cannot tell the
    // two apart.
    EXPECT_EQ(attr_usize(ev, "absent"), 0u);
  }
}

TEST(JunitSummary, TextUtilities) {
  EXPECT_EQ(one_line("a\r\nb\n\tc   d  "), "a b c d");  // CR LF: two spaces, then squeezed
  // max counts the bytes kept from the text, not the length of the result: "abcd" with 3 gives
  // "abc...", six bytes. When the cut falls inside a character it moves back to that character's
  // start, which may leave nothing but the dots.
  struct Case {
    string text;
    size_t max;
    string expected;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc..."},
      {"ab\u00e9", 3, "ab..."},       // é is bytes 2-3: cut before it
      {"a\u20ac", 3, "a..."},         // € is bytes 1-3
      {"\U0001F600x", 2, "..."},      // nothing fits
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate(c.text, c.max), c.expected) << c.text;
}

// Each entity holds ten references to the one before it, so lol9 would grow to 10^9 copies of
// "lol", about 3 GB. The test puts it in element text and in an attribute value, which end
// differently.
TEST(JunitSummary, NestedEntityBombIsNotExpanded) {
  string dtd = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    // The first level refers to the base entity, which has no number; level i refers to level i -
    // 1.
    dtd += "<!ENTITY lol" + std::to_string(i) + " \"" +
           repeat(i == 1 ? "&lol;" : "&lol" + std::to_string(i - 1) + ";", 10) + "\">";
  }
  dtd += "]>\n";
  // One clock covers both calls, so the limit below is for their sum.
  const auto start = std::chrono::steady_clock::now();
  const string in_text = dtd + "<testsuite tests=\"1\"><testcase name=\"a\"><failure>x&lol9;</failure></testcase></testsuite>";
  const string out = compact_artifact_summary(in_text);
  // In text the reference adds nothing and the "x" before it stays as the message.
  EXPECT_TRUE(out.ends_with("msg=x")) << out;
  // Looks for the word doubled: the declarations hold "lol" and "&lol;&lol;" but never "lollol",
  // which only expansion could give.
  EXPECT_EQ(out.find("lollol"), string::npos);
  const string in_attr = dtd + "<testsuite tests=\"1\"><testcase name=\"&lol9;\"/></testsuite>";
  // In an attribute the same reference makes the whole report come back unchanged, without a
  // summary.
  EXPECT_EQ(compact_artifact_summary(in_attr), in_attr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, ql_test::time_limit(std::chrono::milliseconds(500)));
}

// ---- SARIF ---------------------------------------------------------------------------------------------

string result_json(const string& level, const string& rule, const string& loc,
                   const string& msg = "{\"text\":\"m\"}") {
  // Each argument is raw JSON, so a string needs its own quotes and a test can pass a wrong type,
  // such as 7 for the level. An empty argument leaves the key out, while "\"\"" writes the key
  // with an empty string. The message comes last and is always written, so the comma after each
  // earlier member is never left dangling.
  string r = "{";
  if (!level.empty()) r += "\"level\":" + level + ",";
  if (!rule.empty()) r += "\"ruleId\":" + rule + ",";
  if (!loc.empty()) r += "\"locations\":" + loc + ",";
  return r + "\"message\":" + msg + "}";
}

// Wraps the results in a log with one run of the tool "lint", all on one line. extra_run is pasted
// in before "results", so when it is not empty it must end with its own comma.
string sarif(const string& results, const string& extra_run = "") {
  return "{\"$schema\":\"sarif-2.1.0\",\"runs\":[{\"tool\":{\"driver\":{\"name\":\"lint\"}}," + extra_run +
         "\"results\":[" + results + "]}]}";
}

// In the levels row, four results count as warnings: the word "info", the missing level, the empty
// one and the number 7. The RESULT line still prints a level string it was given, in small
// letters, so "info" and the empty level show as they are, while the missing one and the 7 print
// as "warning". The first result's "ERROR" counts and prints as error.
TEST(SarifSummary, LogsAsSummaries) {
  // A start line joins the uri only when it is a whole number of 0 or more: 0 gives "a.py:0",
  // while -1, 2.0 and the string "4" leave the uri alone. An empty uri prints as an empty loc, and
  // an empty locations array as "?".
  const string loc_line0 = "[{\"physicalLocation\":{\"artifactLocation\":{\"uri\":\"a.py\"},\"region\":{\"startLine\":0}}}]";
  const string loc_neg = "[{\"physicalLocation\":{\"artifactLocation\":{\"uri\":\"b.py\"},\"region\":{\"startLine\":-1}}}]";
  const string loc_frac = "[{\"physicalLocation\":{\"artifactLocation\":{\"uri\":\"c.py\"},\"region\":{\"startLine\":2.0}}}]";
  const string loc_str = "[{\"physicalLocation\":{\"artifactLocation\":{\"uri\":\"\"},\"region\":{\"startLine\":\"4\"}}}]";
  struct Case {
    const char* what;
    string log;
    string expected;  // lines after the anchor; empty: the log comes back unchanged
  };
  // In the message row the newline becomes a space but the tab stays, unlike in one_line, which
  // turns a tab into a space too. In the invocation rows only a literal false counts as a failure:
  // true, a missing member and the string "no" together give inv=3 exec=ok. The next row has six
  // invocations, five of them false, hence fail:5; the one without a command line takes no place
  // among the three commands listed. A run that is no object, the 7, still counts in runs=3.
  const Case cases[] = {
      {"empty runs", "{\"$schema\":\"sarif\",\"runs\":[],\"x\":{\"tool\":1,\"results\":2}}",
       "SARIF|SUMMARY|runs=0 results=0 error=0 warning=0 note=0 none=0 tools=?"},
      {"levels: capitals, other words, missing, empty",
       sarif(result_json("\"ERROR\"", "\"r1\"", "") + "," + result_json("\"info\"", "\"r1\"", "") + "," +
             result_json("", "\"r2\"", "") + "," + result_json("\"\"", "", "") + "," +
             result_json("\"note\"", "\"r2\"", "") + "," + result_json("\"none\"", "\"r3\"", "") + "," +
             result_json("7", "\"r3\"", "")),
       "SARIF|SUMMARY|runs=1 results=7 error=1 warning=4 note=1 none=1 tools=lint\n"
       "!SARIF|RESULT|level=error rule=r1 loc=? msg=m\n!SARIF|RESULT|level=info rule=r1 loc=? msg=m\n"
       "!SARIF|RESULT|level=warning rule=r2 loc=? msg=m\n!SARIF|RESULT|level= rule=unknown loc=? msg=m\n"
       "!SARIF|RESULT|level=note rule=r2 loc=? msg=m\n!SARIF|RESULT|level=none rule=r3 loc=? msg=m\n"
       "!SARIF|RESULT|level=warning rule=r3 loc=? msg=m\nSARIF|RULES|r1=2,r2=2,r3=2,unknown=1"},
      {"start lines 0, -1, fractional, a string; an empty uri",
       sarif(result_json("\"error\"", "\"x\"", loc_line0) + "," + result_json("\"error\"", "\"x\"", loc_neg) + "," +
             result_json("\"error\"", "\"x\"", loc_frac) + "," + result_json("\"error\"", "\"x\"", loc_str) + "," +
             result_json("\"error\"", "\"x\"", "[]")),
       "SARIF|SUMMARY|runs=1 results=5 error=5 warning=0 note=0 none=0 tools=lint\n"
       "!SARIF|RESULT|level=error rule=x loc=a.py:0 msg=m\n!SARIF|RESULT|level=error rule=x loc=b.py msg=m\n"
       "!SARIF|RESULT|level=error rule=x loc=c.py msg=m\n!SARIF|RESULT|level=error rule=x loc= msg=m\n"
       "!SARIF|RESULT|level=error rule=x loc=? msg=m\nSARIF|RULES|x=5"},
      {"message: text, then markdown; an empty text wins; spaces squeezed, lines joined",
       sarif(result_json("\"note\"", "\"a\"", "", "{\"markdown\":\"**md**\"}") + "," +
             result_json("\"note\"", "\"a\"", "", "{\"text\":\"\",\"markdown\":\"md\"}") + "," +
             result_json("\"note\"", "\"a\"", "", "{\"text\":\"  two   words\\nnext\\tline \"}")),
       "SARIF|SUMMARY|runs=1 results=3 error=0 warning=0 note=3 none=0 tools=lint\n"
       "!SARIF|RESULT|level=note rule=a loc=? msg=**md**\n!SARIF|RESULT|level=note rule=a loc=? msg=\n"
       "!SARIF|RESULT|level=note rule=a loc=? msg=two words next\tline\nSARIF|RULES|a=3"},
      {"two runs with one driver name; a run that is no object; invocations",
       "{\"runs\":[{\"tool\":{\"driver\":{\"name\":\"lint\"}},\"invocations\":[{\"executionSuccessful\":true},{}],"
       "\"results\":[]},7,{\"tool\":{\"driver\":{\"name\":\"lint\"}},\"invocations\":[{\"executionSuccessful\":\"no\"}],"
       "\"results\":[]}],\"sarif\":1}",
       "SARIF|SUMMARY|runs=3 results=0 error=0 warning=0 note=0 none=0 tools=lint inv=3 exec=ok"},
      {"four failed invocations: three commands listed",
       sarif("", "\"invocations\":[{\"executionSuccessful\":false,\"commandLine\":\"lint\\n -a\"},"
                 "{\"executionSuccessful\":false},{\"executionSuccessful\":false,\"commandLine\":\"lint -b\"},"
                 "{\"executionSuccessful\":false,\"commandLine\":\"lint -c\"},"
                 "{\"executionSuccessful\":false,\"commandLine\":\"lint -d\"},{\"executionSuccessful\":true}],"),
       "SARIF|SUMMARY|runs=1 results=0 error=0 warning=0 note=0 none=0 tools=lint inv=6 exec=fail:5\n"
       "!SARIF|EXEC|cmd=lint -a\n!SARIF|EXEC|cmd=lint -b\n!SARIF|EXEC|cmd=lint -c"},
      {"runs that is no array", "{\"runs\":{},\"tool\":1,\"results\":[],\"sarif\":1}", ""},
      {"a line of text before the log", "lint output:\n" + sarif(result_json("\"error\"", "\"x\"", "")), ""},
      {"not JSON", "{\"runs\": [ \"tool\" \"results\" sarif", ""},
      {"nested deeper than the cap",
       sarif(result_json("\"error\"", "\"x\"", "", "{\"text\":\"m\",\"deep\":" + repeat("[", 70) + repeat("]", 70) + "}")),
       ""},
  };
  for (const Case& c : cases) {
    const string got = compact_artifact_summary(c.log);
    // An unchanged log has no anchor to strip, so it is compared whole and the rest of the loop is
    // skipped.
    if (c.expected.empty()) {
      EXPECT_EQ(got, c.log) << c.what;
      continue;
    }
    const size_t nl = got.find('\n');
    // Must stop the test: without a newline nl is npos, nl + 1 wraps to 0, and the line below
    // would compare the whole text.
    ASSERT_NE(nl, string::npos) << c.what << "\n" << got;
    // The logs that get a summary have no raw newline, since those in messages are JSON escapes.
    // The first newline of the output therefore ends the anchor, whose own text is not checked
    // here.
    EXPECT_EQ(got.substr(nl + 1), c.expected) << c.what;
  }
}

TEST(SarifSummary, ThirteenResultsAndSevenRules) {
  // Counts b=3, c=3, d=2, e=2, f=2, a=1, g=1: ties fall back to the id order and g is the seventh rule.
  const char* rules[] = {"g", "f", "e", "d", "c", "b", "b", "c", "d", "e", "f", "b", "c", "a"};
  string results;
  // The bound must match the number of entries in rules. Each message carries its index, so the
  // checks below can tell which results were listed.
  for (int i = 0; i < 14; ++i) {
    if (i > 0) results += ",";
    results += result_json("\"warning\"", string("\"") + rules[i] + "\"", "", "{\"text\":\"r" + std::to_string(i) + "\"}");
  }
  // The first line is a lone brace, so the anchor is just "{" and the check below can spell it
  // out.
  const string log = "{\n  \"runs\": [{\"tool\":{\"driver\":{\"name\":\"lint\"}},\"results\":[" + results + "]}],\"sarif\":1\n}";
  const string out = compact_artifact_summary(log);
  EXPECT_TRUE(out.starts_with("{\nSARIF|SUMMARY|runs=1 results=14 error=0 warning=14 ")) << out;
  // r0 to r11 are the twelve results listed; the count in the summary still says 14.
  EXPECT_NE(out.find("msg=r11\n"), string::npos);
  EXPECT_EQ(out.find("msg=r12"), string::npos);  // the thirteenth result is counted, not listed
  // "a" comes last in the log and "g" first, both once, yet "a" takes the sixth place: ties go by
  // id, not by first appearance.
  EXPECT_TRUE(out.ends_with("\nSARIF|RULES|b=3,c=3,d=2,e=2,f=2,a=1")) << out;
}

// ---- Plugin ----------------------------------------------------------------------------------------------

TEST(ArtifactSummaryPlugin, DetectsReportsWithFullConfidence) {
  const ArtifactSummaryPlugin plugin = ArtifactSummaryPlugin::make();
  struct Case {
    const char* text;
    bool claims;
  } cases[] = {
      {"<TESTSUITE><TestCase/>", true},
      {"<testsuites><testcase/>", true},
      {"<testsuite> only", false},
      {"{\"runs\":[],\"tool\":{},\"results\":[],\"ruleId\":1}", true},
      {"{\"runs\":[],\"tool\":{},\"results\":[]}", false},
      {"plain text", false},
  };
  // Confidence is 1 even for text that is not claimed, so a caller must look at claims first.
  // Letter case does not matter to detection and the tags need not be closed, though the summary
  // itself reads only lower-case element names. The two JSON rows differ only in ruleId, which is
  // what tips the second one over.
  for (const auto& c : cases) {
    const auto d = plugin.detect(ql::test::slice_of(c.text));
    EXPECT_EQ(d.claims, c.claims) << c.text;
    EXPECT_FLOAT_EQ(d.confidence, 1.0f);
  }
}

TEST(ArtifactSummaryPlugin, CompressWritesOneTextAndRestoresIt) {
  const ArtifactSummaryPlugin plugin;
  // All forty cases pass and the suite has no time attribute, so one summary line is left and its
  // time is 0 although each case took 0.001.
  const string report = "<testsuite name=\"s\" tests=\"40\">\n" +
                        numbered("<testcase classname=\"pkg.Class%d\" name=\"test_%d\" time=\"0.001\"/>\n", 40) +
                        "</testsuite>\n";
  // This text ends with a newline, while compact_artifact_summary gives none for a report that
  // ends with one, as the first JUnit row shows.
  const auto out = ql::test::compress_single_text(plugin, report);
  EXPECT_EQ(out.text, "<testsuite name=\"s\" tests=\"40\">\nJUNIT|SUMMARY|suites=1 tests=40 failures=0 errors=0 "
                      "skipped=0 time=0.000s\n");
  EXPECT_EQ(out.plugin_name, "artifact_summary");
  ql::core::dictionary_engine::Dictionary empty;
  // Decompressing gives back the summary, not the report: the dropped cases cannot be recovered.
  // An empty dictionary is enough because the text passes through as it is, and the flag below
  // must agree with that.
  EXPECT_EQ(plugin.decompress(out.text, empty), out.text);
  EXPECT_TRUE(plugin.decompress_is_identity());
  // A summary longer than a tiny report gives the report back.
  const string tiny = "<testsuite><testcase name=\"a\"/></testsuite>";
  // compact_artifact_summary has no such size check of its own: the one-line reports in the JUnit
  // table come back whole with the summary added, longer than they went in.
  EXPECT_EQ(ql::test::compress_single_text(plugin, tiny).text, tiny);
}

}  // namespace

// Mutated reports (bytes inserted, dropped, cut) never throw, and either come back unchanged or as a summary
// under their anchor.
TEST(ArtifactSummaryPlugin, MutatedReportsNeverThrow) {
  // One seed for each format, with the constructs a reader can trip over when cut: a DOCTYPE with
  // an entity, character references, CDATA, a comment, nested arrays and objects.
  const string seeds[] = {
      "<?xml version=\"1.0\"?>\n<!DOCTYPE t [<!ENTITY e \"x\">]>\n<testsuite name=\"s\" tests=\"2\" failures=\"1\">\n"
      "<properties><property name=\"commit\" value=\"c&amp;1\"/></properties>\n<testcase name=\"a\" time=\"0.5\">"
      "<failure message=\"m &lt; n\">t&e;<![CDATA[raw]]><!-- c --></failure></testcase>\n<testcase name=\"b\"/>\n"
      "</testsuite>\n",
      sarif(result_json("\"error\"", "\"r\"", "[{\"physicalLocation\":{\"artifactLocation\":{\"uri\":\"a\"},"
                                               "\"region\":{\"startLine\":3}}}]"),
            "\"invocations\":[{\"executionSuccessful\":false,\"commandLine\":\"x\"}],"),
  };
  // Marks of both formats, blanks, a NUL, and bytes past ASCII that go in one at a time and so
  // mostly break the UTF-8.
  const char alphabet[] = "<>&;/\"'=![]{}:,#x \n\r\t\0\xc3\xa9\xff";
  // The fixed seed gives the same mutations on each run, so a failing text can be produced again.
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    string s = seeds[i % 2];
    // One to five edits, each applied to the result of the one before.
    for (int k = 0, n = 1 + static_cast<int>(rng() % 5); k < n; ++k) {
      // The + 1 lets an edit fall at the very end, and keeps the modulo from dividing by zero once
      // a cut has emptied the text.
      const size_t at = rng() % (s.size() + 1);
      switch (rng() % 3) {
        // sizeof counts the embedded NUL, where strlen would stop; the - 1 leaves out only the
        // literal's terminator.
        case 0: s.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
        case 1: if (at < s.size()) s.erase(at, 1); break;
        // Keeps the first at bytes; later edits then work on the shorter text.
        default: s.resize(at); break;
      }
    }
    string out;
    ASSERT_NO_THROW(out = compact_artifact_summary(s)) << s;
    if (out != s) {
      std::vector<string> anchor;
      // The anchor is taken from the mutated text, not from the seed, because an edit may have
      // changed the first line.
      ql::plugins::infra_tools_common::push_anchor(anchor, s);
      ASSERT_FALSE(anchor.empty());
      EXPECT_TRUE(out.starts_with(anchor[0] + "\n")) << s;
    }
  }
}
