#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dictionary_engine/dictionary.hpp"
#include "core/utils/block_scan.hpp"
#include "core/utils/regex.hpp"
#include "plugin_test_support.hpp"
#include "plugins/cloud_log_plugin/types.hpp"

using namespace ql::plugins::cloud_log_plugin;

namespace {

using Opt = std::optional<std::string>;

CloudRecord rec(std::string provider, std::string time, Opt source, Opt level, std::string message) {
  return CloudRecord{std::move(provider), std::move(time), std::move(source), std::move(level), std::move(message)};
}

std::string compress(std::string_view text) { return ql::test::compress_single_text(CloudLogPlugin(), text).text; }

// ---- value compaction ----

TEST(CloudLogValues, CompactTimeSourceAndLongValues) {
  const std::pair<std::string_view, std::string_view> times[] = {
      {"2024-05-01T10:00:01Z", "2024-05-01 10:00:01"},
      {"2024-05-01T10:00:01.123456+00:00", "2024-05-01 10:00:01"},
      {"2024-05-01T10:00:01-05:00", "2024-05-01 10:00:01-05:00"},
      {" 2024-05-01 10:00:01 ", "2024-05-01 10:00:01"},
      {"1714557601000", "1714557601000"},
      {"2024-05-01T", "2024-05-01T"},
      {"2024-05-01TZ", "2024-05-01TZ"},
      {"", ""},
  };
  for (auto [in, want] : times) EXPECT_EQ(compact_cloud_time(in), want) << in;

  const std::pair<std::string_view, std::string_view> sources[] = {
      {"/aws/lambda/my-function", "/aws/my-funct"},
      {"projects/p1/logs/requests", "projects/p1/requests"},
      {"2024/05/01/[$LATEST]0123456789abcdef", "2024/05/[$LATEST"},
      {"group/stream", "group/stream"},
      {"worker-1", "worker-1"},
      {"a/b/c", "a/b/c"},
      {"a/b/12345678\xC3\xA9", "a/b/12345678"},  // the ninth byte opens a character: cut there
      {"a/b/1234567\xC3\xA9x", "a/b/1234567\xC3\xA9x"},  // the ninth byte is inside one: the whole tail
  };
  for (auto [in, want] : sources) EXPECT_EQ(compact_cloud_source(in), want) << in;

  EXPECT_EQ(compact_spaces("  Not   Found \t"), "Not Found");
  EXPECT_EQ(compact_long_value("  abcdef ", 5), "abcde<TRUNCATED>");
  EXPECT_EQ(compact_long_value("abcde", 5), "abcde");
  EXPECT_EQ(compact_long_value("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 5),
            "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9<TRUNCATED>");
}

TEST(CloudLogValues, ExtractObjectField) {
  const std::pair<std::string_view, Opt> cases[] = {
      {"{'shop': 'Acme', 'pos': 2}", "Acme"},
      {"{\"shop\": \"Acme\", \"pos\": 2}", "Acme"},
      {"{'shop': 12, 'x': 1}", "12"},
      {"{'shop': 12}", "12"},
      {"{'shop': 'Acme", std::nullopt},
      {"{'shop':}", ""},
      {"{'pos': 2}", std::nullopt},
      {"{\"shop\": \"B\", 'shop': 'A'}", "A"},  // the single-quoted key wins
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(extract_object_field(in, "shop"), want) << in;
}

// ---- provider inference and line tests ----

TEST(CloudLogProviders, TextAndHeaderInference) {
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"logGroupName=x", "huawei"},
      {"logGroup=x", "aws"},
      {"associated request failed", "cloud"},  // "oci" inside a word is no sign
      {"Request failed", "cloud"},
      {"oci: instance stopped", "oci"},
      {"ECS/web/abc", "aws"},
      {"call to storage.googleapis.com failed", "gcp"},
      {"projects/p1/logs/x", "gcp"},
      {"Microsoft.Web/sites", "azure"},
      {"__time__ 1", "aliyun"},
      {"wrangler says hi", "cloudflare"},
  };
  for (auto [in, want] : texts) EXPECT_EQ(infer_provider(in), want) << in;

  const std::pair<Cells, std::optional<std::string_view>> headers[] = {
      {{"TimeGenerated", "Message"}, "azure"},
      {{"@timestamp", "@message"}, "aws"},
      {{"timestamp", "message"}, std::nullopt},
      {{"__time__", "content"}, "aliyun"},
      {{"ClientRequestURI", "x"}, "cloudflare"},
  };
  for (const auto& [in, want] : headers) EXPECT_EQ(infer_provider_from_headers(in), want) << in[0];
}

TEST(CloudLogLines, CommandLinesAndTableNoise) {
  const std::pair<std::string_view, bool> commands[] = {
      {"aliyun log GetLogs --project p", true},
      {"aliyunlog get", false},
      {"$ aws logs tail /aws/lambda/fn --follow", true},
      {"run AWS with LOGS of things", true},
      {"check aws logs", false},
      {"gcloud logging read 'severity>=ERROR'", true},
      {"wrangler tail my-worker", true},
      {"just aws here", false},
  };
  for (auto [in, want] : commands) EXPECT_EQ(is_cloud_command_line(in), want) << in;

  const std::pair<std::string_view, bool> noise[] = {
      {"", true},        {"   ", true},          {"+-----+---+", true},        {"|---|---|", true},
      {"|===", true},    {"| a | MESSAGE |", true}, {"timestamp message", false}, {"| a | b |", false},
  };
  for (auto [in, want] : noise) EXPECT_EQ(is_table_noise(in), want) << in;
}

// ---- record shapes ----

TEST(CloudLogRecords, JsonShapes) {
  struct Case {
    std::string_view line;
    std::optional<CloudRecord> want;
  };
  const Case cases[] = {
      {R"({"severity":"ERROR","textPayload":"boom","timestamp":"2024-05-01T10:00:00Z"})",
       rec("gcp", "2024-05-01T10:00:00Z", std::nullopt, "ERROR", "boom")},
      {R"({"@message":"m","textPayload":"t"})", rec("aws", "", std::nullopt, std::nullopt, "m")},
      {R"({"message":"","msg":"x"})", rec("cloud", "", std::nullopt, std::nullopt, "")},
      {R"({"message":null,"msg":"x"})", rec("cloud", "", std::nullopt, std::nullopt, "x")},
      {R"({"msg":42})", rec("cloud", "", std::nullopt, std::nullopt, "42")},
      {R"({"msg":true})", rec("cloud", "", std::nullopt, std::nullopt, "true")},
      {R"({"msg":19.90,"time":1714557600})", rec("cloud", "1714557600", std::nullopt, std::nullopt, "19.9")},
      {R"({"msg":"a","source":"ocid1.log.x"})", rec("oci", "", "ocid1.log.x", std::nullopt, "a")},
      {R"({"msg":"a","type":"OracleCloud"})", rec("oci", "", std::nullopt, "OracleCloud", "a")},
      {R"({"msg":"a","path":"projects/p"})", rec("gcp", "", std::nullopt, std::nullopt, "a")},
      {R"({"msg":"a","resource":{"labels":{"container_name":"api"}}})",
       rec("cloud", "", "api", std::nullopt, "a")},
      {R"({"httpRequest":{"requestMethod":"get","status":503,"requestUrl":"https://h.example/a?b=1"}})",
       rec("cloud", "", std::nullopt, std::nullopt, "get https://h.example/a?b=1 503")},
      {R"({"ClientRequestMethod":"GET","ClientRequestURI":"/x","EdgeResponseStatus":200,"ClientIP":"10.0.0.7"})",
       rec("cloudflare", "", std::nullopt, std::nullopt, "GET /x 200 ip=10.0.0.7")},
      // A request record's own facts, none supplied: protocol, size, latency, client and agent as written.
      {R"({"httpRequest":{"requestMethod":"GET","requestUrl":"/o/1","status":502,"responseSize":"912",)"
       R"("latency":"1.3s","remoteIp":"203.0.113.4","userAgent":"curl/8","protocol":"HTTP/2.0"}})",
       rec("cloud", "", std::nullopt, std::nullopt,
           "GET /o/1 502 proto=HTTP/2.0 bytes=912 latency=1.3s ip=203.0.113.4 ua=curl/8")},
      {R"({"httpRequest":{"requestMethod":"GET","status":200,"requestUrl":"https://host.example"}})",
       rec("cloud", "", std::nullopt, std::nullopt, "GET https://host.example 200")},
      {R"({"httpRequest":{"requestMethod":" ","status":200,"requestUrl":"/x"}})", std::nullopt},
      {R"(["message"])", std::nullopt},
      {R"("message")", std::nullopt},
      {R"({"msg":"a"} tail)", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_json_record(c.line), c.want) << c.line;
}

TEST(CloudLogRecords, JsonNestedBeyondTheCapIsRefusedWithoutRecursion) {
  const std::string deep = "{\"msg\":\"x\",\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(parse_json_record(deep), std::nullopt);
  CloudLogPlugin plugin;
  EXPECT_FALSE(plugin.detect_text(deep).claims);
  EXPECT_EQ(plugin.unwrap(deep), std::nullopt);
}

TEST(CloudLogRecords, CsvSplitHeaderAndRows) {
  const std::pair<std::string_view, Cells> splits[] = {
      {R"(a,"b,c",d)", {"a", "b,c", "d"}},
      {R"("say ""hi""")", {"say \"hi\""}},
      {" a , b ", {"a", "b"}},
      {"a,", {"a", ""}},
      {R"(x"y"z)", {"xyz"}},
      {"", {""}},
  };
  for (const auto& [in, want] : splits) EXPECT_EQ(split_csv_line(in), want) << in;

  EXPECT_TRUE(parse_csv_header("timestamp,message,level"));
  EXPECT_TRUE(parse_csv_header("Time,Msg"));
  EXPECT_FALSE(parse_csv_header("timestamp,level"));
  EXPECT_FALSE(parse_csv_header("date,message"));
  EXPECT_FALSE(parse_csv_header("timestamp message"));
  // Quotes may stand anywhere in a header's names: a time name split by them still counts.
  const std::pair<std::string_view, bool> quoted_headers[] = {
      {R"("timestamp","message")", true},   {R"("TimeGenerated","LogMessage")", true},
      {R"("ti"me,msg)", true},              {R"(t"ime","log")", true},
      {R"("a,b",message)", false},          {R"("tim e","message")", false},
      {R"("date","message","time" )", true}, {R"("ti""me",message)", false},
  };
  for (const auto& [line, header] : quoted_headers) EXPECT_EQ(parse_csv_header(line).has_value(), header) << line;

  const Cells h4 = {"timestamp", "message", "level", "requestId"};
  EXPECT_EQ(parse_csv_record(h4, "2024-05-01T10:00:00Z,Started,INFO,abc"),
            rec("cloud", "2024-05-01T10:00:00Z", std::nullopt, "INFO", "Started | requestId=abc"));
  const Cells h2 = {"time", "message"};
  EXPECT_EQ(parse_csv_record(h2, "t1,hello,k=v,extra")->message, "hello | k=v / extra");
  EXPECT_EQ(parse_csv_record(h2, "t1,hello,extra,k=v")->message, "hello | extra | k=v");
  const Cells h3 = {"time", "message", "level"};
  EXPECT_TRUE(parse_csv_record(h3, "a,b"));
  EXPECT_FALSE(parse_csv_record(h3, "a"));
  // A blank first "message" cell makes the picker try "@message", not a second "message" column.
  const Cells dup = {"time", "message", "message", "@message"};
  EXPECT_EQ(parse_csv_record(dup, "t, ,second,third")->message.substr(0, 5), "third");
}

TEST(CloudLogRecords, PipeTablesAndTextShapes) {
  EXPECT_EQ(parse_pipe_table_record("| 2024-05-01T10:00:00Z | ERROR | payment failed |"),
            rec("cloud", "2024-05-01T10:00:00Z", std::nullopt, "ERROR", "payment failed"));
  EXPECT_EQ(parse_pipe_table_record("| 1714557600123 | warn | retrying |"),
            rec("cloud", "1714557600123", std::nullopt, "warn", "retrying"));
  EXPECT_EQ(parse_pipe_table_record("| 12345 | x |"), rec("cloud", "", std::nullopt, std::nullopt, "x"));
  EXPECT_EQ(split_pipe_cells("|a||b|"), (Cells{"a", "b"}));
  EXPECT_EQ(split_pipe_cells("| only |"), (Cells{"only"}));
  EXPECT_EQ(parse_pipe_table_record("| only |"), std::nullopt);
  EXPECT_EQ(split_pipe_cells("|||"), std::nullopt);

  CloudLogPlugin plugin;
  struct Case {
    std::string_view line;
    std::optional<CloudRecord> want;
  };
  const Case cases[] = {
      {"   ", std::nullopt},
      {"aws logs tail /aws/lambda/fn", std::nullopt},
      {"+----+", std::nullopt},
      {"2024-05-01T10:00:00Z INFO api-7f9 Started", rec("cloud", "2024-05-01T10:00:00Z", "api-7f9", "INFO", "Started")},
      {"2024-05-01T10:00:00Z /aws/lambda/fn ERROR: boom",
       rec("aws", "2024-05-01T10:00:00Z", "/aws/lambda/fn", std::nullopt, "ERROR: boom")},
      {"2024-05-01T10:00:00Z worker-1 started", std::nullopt},
      {"[INFO] 2024-05-01T10:00:00.123Z 0f1e2d3c-aaaa-bbbb message text",
       rec("aws", "2024-05-01T10:00:00.123Z", "0f1e2d3c-aaaa-bbbb", "INFO", "message text")},
      {"[2024-05-01 10:00:00,123] WARNING: disk low",
       rec("cloud", "2024-05-01 10:00:00,123", std::nullopt, "WARNING", "disk low")},
  };
  for (const Case& c : cases) EXPECT_EQ(plugin.parse_cloud_record(c.line, nullptr), c.want) << c.line;
  const Cells header = {"timestamp", "message"};
  // Under a CSV header a line with a comma is read as a row first; one without falls through to the shapes.
  EXPECT_EQ(plugin.parse_cloud_record("[2024-05-01 10:00:00,123] WARNING: disk low", &header)->message,
            "123] WARNING: disk low");
  EXPECT_EQ(plugin.parse_cloud_record("2024-05-01T10:00:00Z INFO api Started", &header)->level, "INFO");
}

// ---- collection ----

TEST(CloudLogCollect, HeadersHintsAndLineOrder) {
  CloudLogPlugin plugin;
  const std::string text =
      "aws logs tail group --format short,timestamp,message\n"
      "  leading spaces stay\n"
      "| TimeGenerated | x |\n"
      "2024-05-01T10:00:00Z INFO api Started\n"
      "[INFO] 2024-05-01T10:00:00.123Z 0f1e2d3c-aa x\n"
      "|---|---|\n"
      "\n"
      "| time | level | message |\n"
      "| t1 | INFO |\n"
      "| t2 | WARN | slow |\n"
      "timestamp,message\n"
      "2024-05-01T10:00:00Z INFO api After\n";
  const CloudCollectOutput c = plugin.collect_cloud_records(text);
  EXPECT_EQ(c.command_lines, std::vector<std::string_view>{"aws logs tail group --format short,timestamp,message"});
  EXPECT_EQ(c.other_lines, std::vector<std::string_view>{"  leading spaces stay"});
  ASSERT_EQ(c.records.size(), 5u);
  // The TimeGenerated pipe line gives the hint (and is then dropped as a header-like row).
  EXPECT_EQ(c.records[0].provider, "azure");  // "cloud" replaced by the hint
  EXPECT_EQ(c.records[1].provider, "aws");    // kept
  // A one-cell row under a three-column header is not read with the header.
  EXPECT_EQ(c.records[2], rec("cloud", "", std::nullopt, "INFO", "INFO"));
  EXPECT_EQ(c.records[3], rec("cloud", "t2", std::nullopt, "WARN", "slow"));
  // The CSV header without provider columns cleared the hint.
  EXPECT_EQ(c.records[4].provider, "cloud");
  const std::vector<std::pair<LineKind, size_t>> order = {
      {LineKind::Command, 0}, {LineKind::Other, 0},  {LineKind::Record, 0}, {LineKind::Record, 1},
      {LineKind::Record, 2},  {LineKind::Record, 3}, {LineKind::Record, 4}};
  EXPECT_EQ(c.order, order);
}

// ---- detection ----

// The hint scores read after one pass in any case give the sum of the three read one by one: texts of
// three chunks, each word as written, in the other case and cut short.
TEST(CloudLogDetect, HintScoreReadOnceIsTheSumOfTheThree) {
  std::vector<std::string> chunks = {"", " ", "\n", "x", "|", ",", "\""};
  for (std::string_view word : {"aws logs tail", "az monitor", "wrangler tail", "\"textPayload\"", "\"rayID\"",
                                "\"RayID\"", "__time__", "| timestamp", "| TimeGenerated", "timestamp,", "datetime,",
                                "@timestamp,"}) {
    for (const std::string& variant : ql::test::ascii_case_variants(word)) chunks.push_back(variant);
    chunks.emplace_back(word.substr(0, word.size() - 1));
    chunks.emplace_back(word.substr(1));
  }
  size_t scored = 0;
  ql::test::for_each_combination({chunks, chunks, chunks}, [&](const std::string& text) {
    const float one_by_one = detect_command_hint_score(text) + detect_structured_field_hint_score(text);
    const float want = one_by_one + detect_table_or_csv_hint_score(text);
    ASSERT_EQ(detect_hint_score(text), want) << text;
    scored += want > 0.0f ? 1 : 0;
  });
  EXPECT_GT(scored, 10000u);
}

TEST(CloudLogDetect, ScoresAndClaims) {
  CloudLogPlugin plugin;
  EXPECT_EQ(detect_command_hint_score("$ aws logs tail /x"), 0.45f);
  EXPECT_EQ(detect_command_hint_score("AZ MONITOR"), 0.0f);
  EXPECT_EQ(detect_structured_field_hint_score("textPayload: x"), 0.0f);
  EXPECT_EQ(detect_structured_field_hint_score("__time__: x"), 0.45f);
  EXPECT_EQ(detect_table_or_csv_hint_score("timestamp,level,message"), 0.35f);
  EXPECT_EQ(detect_table_or_csv_hint_score("| timestamp |\ntimestamp,x"), 0.35f + 0.35f);

  // A pipe header with a timestamp column alone: the table score alone reaches the threshold.
  const auto table = plugin.detect_text("| timestamp | level |\nplain text\n");
  EXPECT_TRUE(table.claims);
  EXPECT_EQ(table.confidence, 0.35f);

  // Five non-blank lines of which three parse.
  const std::string five =
      "tool logs tail\n\n2024-05-01T10:00:00Z INFO a x\n2024-05-01T10:00:01Z INFO a y\n"
      "[2024-05-01 10:00:00,1] INFO: z\nplain\n";
  EXPECT_EQ(detect_parse_ratio_score(plugin, five), 0.5f * (3.0f / 5.0f));
  const auto weak = plugin.detect_text(five);
  EXPECT_FALSE(weak.claims);
  EXPECT_EQ(weak.confidence, 0.5f * (3.0f / 5.0f));

  EXPECT_EQ(detect_parse_ratio_score(plugin, std::string(12, '\n') + "2024-05-01T10:00:00Z INFO a x\n"), 0.0f);
  EXPECT_TRUE(has_cloud_shell_signal("the TIMESTAMP and the Message"));
  EXPECT_TRUE(has_cloud_shell_signal("TIMEGENERATED"));
  EXPECT_TRUE(has_cloud_shell_signal(R"({"msg":"x","logGroupName":"g"})"));
  EXPECT_FALSE(has_cloud_shell_signal(R"({"msg":"x"})"));
  // One of the two words over and over (a symbol listing's names): the other word, or any other sign, far
  // below still decides; without one nothing does.
  {
    std::string names;
    for (int i = 0; i < 400; ++i) names += "0000000000401a2" + std::to_string(i % 10) + " T _Z7messageP" + std::to_string(i) + "\n";
    const std::pair<std::string, bool> cases[] = {
        {names, false},
        {names + "last TimeStamp\n", true},
        {names + "$ aws logs tail /g\n", true},
        {names + "a logMessage field\n", true},
        {"timestamp\n" + names, true},
        {"timestamp timestamp\n" + std::string(2000, 'x'), false},
        {"timestamp timestamp\n" + std::string(2000, 'x') + " datetime,\n", true},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(has_cloud_shell_signal(text), expected) << text.substr(text.size() - 40);
  }
  // A function runtime's own lines and a container's task stream, as a log tail prints them, fetched by any
  // tool (or unwrapped from a log service's JSON events).
  const std::string tails[] = {
      "2026-12-15T00:39:38.661Z 2026/12/15/[$LATEST]db5b5fab8f4d3e27dda1494c73cf256d START RequestId: "
      "ec99108d-c7fd-4773-a73a-dae48201e2bd Version: $LATEST\n"
      "2026-12-15T00:39:38.664Z 2026/12/15/[$LATEST]db5b5fab8f4d3e27dda1494c73cf256d [INFO]\t2026-12-15T00:39:38.661Z"
      "\tec99108d-c7fd-4773-a73a-dae48201e2bd\tFetched 37 items\n"
      "2026-12-15T00:39:38.681Z 2026/12/15/[$LATEST]db5b5fab8f4d3e27dda1494c73cf256d END RequestId: "
      "ec99108d-c7fd-4773-a73a-dae48201e2bd\n",
      "2026-12-15T00:39:38.661000+00:00 ecs/checkout-api/c751459f45b90d8c39f90f812dd96b62 2026-12-15 00:39:38 INFO  "
      "[http] GET /orders 200 46ms\n"
      "1797295192311 ecs/checkout-api/c751459f45b90d8c39f90f812dd96b62 2026-12-15 00:39:52 ERROR "
      "[checkout] payment gateway timeout after 5000 ms\n",
  };
  for (const std::string& tail : tails) {
    EXPECT_TRUE(has_cloud_shell_signal(tail)) << tail;
    EXPECT_TRUE(plugin.detect_text(tail).claims) << tail;
  }
  EXPECT_FALSE(has_cloud_shell_signal("the START of a RequestId: x\n"));
  EXPECT_FALSE(has_cloud_shell_signal("2026-12-15T00:39:38Z src/main/c751459f45b90d8c39f90f812dd96b6 x\n"));
  // A task stream after the time, in each of its two shapes, and lines that open like one but are none.
  {
    const std::string stream = " ecs/api/c751459f45b90d8c39f90f812dd96b62 x\n";
    const std::pair<std::string, bool> lines[] = {
        {"2026-12-15T00:39:38Z" + stream, true},
        {"1797295192311" + stream, true},
        {"179729519231" + stream, false},          // twelve digits
        {"17972951923111" + stream, false},        // fourteen
        {"2026-12-15 00:39:38Z" + stream, false},  // no T
        {"2026-12-15t00:39:38Z" + stream, false},  // a lower-case t
        {"179729519a311" + stream, false},
        {"9243:C 17 Dec" + stream, false},
        {"2026/12-15T00:39:38Z" + stream, false},
        {"2026-12/15T00:39:38Z" + stream, false},
        {"2026-12-15T0" + stream, true},
        {"2026-12-15T\xC3\xA9" + stream, true},
        {"16762 execve(\"/usr/bin/git\") = 0\n", false},
        {"2\xD9\xA0\xD9\xA2\xD9\xA6-12-15T00:39:38Z" + stream, true},  // Arabic-Indic digits are digits
        {"1\xD9\xA7\xD9\xA9\xD9\xA7\xD9\xA2\xD9\xA9\xD9\xA5\xD9\xA1\xD9\xA9\xD9\xA2\xD9\xA3\xD9\xA1\xD9\xA1" + stream, true},
    };
    for (const auto& [line, expected] : lines) EXPECT_EQ(has_cloud_shell_signal(line), expected) << line;
  }
  const auto none = plugin.detect_text("plain build output\n");
  EXPECT_FALSE(none.claims);
  EXPECT_EQ(none.confidence, 0.0f);
  EXPECT_GE(plugin.detect_text("$ aws logs tail /aws/lambda/fn\nhello\n").confidence, 0.45f);
  // A slice holding a secret is left to redaction.
  EXPECT_TRUE(plugin.detect(ql::test::slice_of("$ aws logs tail /aws/lambda/fn\nhello\n")).claims);
  EXPECT_FALSE(plugin.detect(ql::test::slice_of("$ aws logs tail /aws/lambda/fn\nkey AKIAIOSFODNN7EXAMPLE\n")).claims);
}

// ---- access summaries ----

std::vector<CloudRecord> access_example() {
  return {
      rec("aws", "2024-05-01T10:00:01Z", std::nullopt, std::nullopt,
          R"(INFO:     10.0.0.2:5000 - "GET /api/items HTTP/1.1" 200 OK)"),
      rec("aws", "2024-05-01T10:00:03Z", std::nullopt, std::nullopt,
          R"(INFO:     10.0.0.1:5001 - "GET /api/items HTTP/1.1" 200 OK)"),
      rec("aws", "2024-05-01T10:00:02Z", std::nullopt, std::nullopt,
          R"(WARNING:  10.0.0.2:5002 - "POST /api/login HTTP/1.1" 401 Unauthorized)"),
  };
}

// A quoted field name tells a cloud log wherever it stands in a long text: across the border of two of
// the blocks a long text is read in, or in its last bytes; a text without one is no cloud log.
TEST(CloudLogDetect, QuotedFieldFarIntoALongTextIsASignal) {
  const size_t block = ql::core::utils::kScanBlockBytes;
  std::string filler;
  while (filler.size() < 5 * block) filler += "compiling src/module/file.c with the usual flags and no surprise\n";
  const std::string field = "\"logStreamName\"";
  auto with_field_at = [&](size_t at) {
    std::string text = filler;
    return text.replace(at, field.size(), field);
  };
  EXPECT_FALSE(has_strong_cloud_signal(filler));
  for (size_t at : {2 * block - 1, 2 * block - field.size() + 1, 3 * block - 7, filler.size() - field.size()}) {
    EXPECT_TRUE(has_strong_cloud_signal(with_field_at(at))) << at;
  }
}

// The command that fetched a log and an export's header tell a cloud log in any of the opening 32 lines,
// whatever the lines around them hold (quotes, the word "time" elsewhere), and not further down.
TEST(CloudLogDetect, OpeningLineSignalsInTheFirst32Lines) {
  const std::vector<std::pair<std::string, bool>> signs = {
      {"$ aws logs tail /aws/lambda/checkout --since 1h", true},
      {"  GCLOUD LOGGING read 'severity>=ERROR'", true},
      {"timestamp,message,logStreamName", true},
      {"t\"ime\"stamp,message,logstreamname", true},
      {"Time,Message,__source__", true},
      {"| TimeGenerated | Message | ResourceId |", true},
      {"timestamp,message,level", false},
      {"aws s3 ls", false},
  };
  const std::vector<std::string> fillers = {"compiling src/module/file.c with the usual flags",
                                            "say \"hello\", then \"bye\"", "runtime 3 s, timeout 10 s"};
  for (const auto& [sign, cloud] : signs) {
    for (const std::string& filler : fillers) {
      for (size_t at : {size_t{0}, size_t{5}, size_t{31}, size_t{32}}) {
        std::string text;
        for (size_t n = 0; n < 40; ++n) text += (n == at ? sign : filler) + (n % 2 ? "\r\n" : "\n");
        EXPECT_EQ(has_strong_cloud_signal(text), cloud && at < 32) << sign << " | " << filler << " @" << at;
      }
    }
  }
}

// The quoted field names are found as the pattern of their alternation finds them: at either edge of the
// text, after other quotes, cut short, in the other case, unquoted.
TEST(CloudLogDetect, QuotedFieldsAsTheirPatternFinds) {
  const std::vector<std::string> fields = {"\"textPayload\"", "\"jsonPayload\"", "\"httpRequest\"", "\"logGroup\"",
                                           "\"logStream\"", "\"logStreamName\"", "\"TimeGenerated\"", "\"@message\"",
                                           "\"timeLocal\"", "\"logContent\"", "\"rayID\"", "\"RayID\"", "\"__time__\""};
  std::string pattern;
  for (const std::string& f : fields) pattern += (pattern.empty() ? "" : "|") + ql::core::utils::regex_escape(f);
  const ql::core::utils::Regex quoted(pattern);
  std::vector<std::string> texts = {"", "\"", "\"\"", "say \"hello\" and \"bye\"", "logGroup", "\"loggroup\"", "\"RAYID\""};
  for (const std::string& f : fields) {
    const std::string bare = f.substr(1, f.size() - 2);
    texts.insert(texts.end(), {f, "x " + f + " y", "\"" + f, "\"\"" + bare + "\"", f.substr(0, f.size() - 1),
                               "open(" + f.substr(0, f.size() - 1) + ", \"" + bare + "\")", "\"\\" + bare + "\"",
                               "\"a\" \"b\" " + f});
  }
  for (const std::string& text : texts) EXPECT_EQ(has_strong_cloud_signal(text), quoted.is_match(text)) << text;
}

TEST(CloudLogAccess, GroupedSummaryLines) {
  CloudLogPlugin plugin;
  EXPECT_EQ(plugin.try_render_access_summary(access_example()),
            "$CL|WEB_ACCESS|provider=aws|2024-05-01 10:00:01..2024-05-01 10:00:03|source=-|GET /api/items|200 OK|"
            "hits=2|ips=10.0.0.1:1,10.0.0.2:1|level=INFO\n"
            "!$CL|WEB_ACCESS|provider=aws|2024-05-01 10:00:02..2024-05-01 10:00:02|source=-|POST /api/login|"
            "401 Unauthorized|hits=1|ips=10.0.0.2:1|level=WARNING\n");

  auto one = access_example();
  one.resize(1);
  EXPECT_EQ(plugin.try_render_access_summary(one), std::nullopt);
  auto mixed = access_example();
  mixed.push_back(rec("aws", "", std::nullopt, std::nullopt, "plain message"));
  EXPECT_EQ(plugin.try_render_access_summary(mixed), std::nullopt);

  // Streams that share a compacted name stay apart; the name is compacted only when written.
  const auto line = [](std::string src) {
    return rec("aws", "2024-05-01T10:00:01Z", std::move(src), std::nullopt,
               R"(INFO: 10.0.0.1:1 - "GET /x HTTP/1.1" 200 OK)");
  };
  const auto split = plugin.try_render_access_summary({line("/aws/lambda/payments-api"), line("/aws/lambda/payments-worker")});
  ASSERT_TRUE(split);
  EXPECT_EQ(std::count(split->begin(), split->end(), '\n'), 2);
  EXPECT_NE(split->find("source=/aws/payments"), std::string::npos);

  const auto parse = [&](std::string_view msg) {
    return plugin.parse_access_record(rec("aws", "", std::nullopt, std::nullopt, std::string(msg)));
  };
  EXPECT_EQ(parse(R"(  INFO: ::1:8000 - "GET / HTTP/1.1" 404 Not   Found  )")->ip, "::1");
  EXPECT_EQ(parse(R"(  INFO: ::1:8000 - "GET / HTTP/1.1" 404 Not   Found  )")->reason, "Not Found");
  EXPECT_EQ(parse(R"(x INFO: 1.2.3.4:80 - "GET / HTTP/1.1" 200 OK)"), std::nullopt);
  EXPECT_EQ(parse(R"(INFO: -:0 - "GET / HTTP/1.1" 200 OK)"), std::nullopt);
}

TEST(CloudLogAccess, KindsPrefixesAndOrder) {
  const auto ar = [](std::string time, std::string method, std::string path, std::string status, std::string reason) {
    return AccessRecord{"aws", std::move(time), std::nullopt, "INFO", "1.1.1.1", std::move(method), std::move(path),
                        std::move(status), std::move(reason)};
  };
  struct Case {
    AccessRecord r;
    std::string_view head;
  };
  const Case cases[] = {
      {ar("t", "GET", "/health", "200", "OK"), "$CL|WEB_HEALTH|"},
      {ar("t", "GET", "/health", "200", "oK"), "$CL|WEB_HEALTH|"},
      {ar("t", "GET", "/health", "200", "OK healthy"), "$CL|WEB_ACCESS|"},
      {ar("t", "GET", "/health/", "200", "OK"), "$CL|WEB_ACCESS|"},
      {ar("t", "HEAD", "/health", "200", "OK"), "$CL|WEB_ACCESS|"},
      {ar("t", "GET", "/", "404", "NF"), "!$CL|WEB_ACCESS|"},
      {ar("t", "GET", "/", "500", "E"), "!$CL|WEB_ACCESS|"},
      {ar("t", "GET", "/", "399", "E"), "$CL|WEB_ACCESS|"},
  };
  for (const Case& c : cases) EXPECT_TRUE(format_access_summary_line({c.r})->starts_with(c.head)) << c.r.reason;
  EXPECT_EQ(format_access_summary_line({}), std::nullopt);

  auto groups = group_access_records({ar("10:00:05", "GET", "/a", "200", "OK"), ar("10:00:01", "GET", "/b", "200", "OK"),
                                      ar("10:00:01", "GET", "/a2", "200", "OK"), ar("10:00:09", "GET", "/c", "200", "OK"),
                                      ar("10:00:01", "GET", "/c", "200", "OK"), ar("10:00:07", "GET", "/d", "200", "OK"),
                                      ar("10:00:07", "GET", "/d", "200", "Ok")});
  std::vector<std::string> paths;
  for (const auto& g : groups) paths.push_back(g.front().path + ":" + g.front().reason);
  EXPECT_EQ(paths, (std::vector<std::string>{"/a2:OK", "/b:OK", "/a:OK", "/d:OK", "/d:Ok", "/c:OK"}));
  EXPECT_NE(format_access_summary_line(groups.back())->find("|10:00:09..10:00:01|"), std::string::npos);
}

// ---- record messages ----

TEST(CloudLogMessages, CompactionOffersAndDedupe) {
  EXPECT_EQ(compact_cloud_record_message("a | b"), "a / b");
  EXPECT_EQ(compact_cloud_record_message("a | k=v | c"), "a | k=v / c");
  EXPECT_EQ(compact_cloud_record_message("k = v"), "k =v");
  EXPECT_EQ(compact_cloud_record_message("detail=" + std::string(400, 'x')),
            "detail=" + std::string(360, 'x') + "<TRUNCATED>");
  EXPECT_EQ(compact_cloud_record_message(
                "examples=[{'shop': 'Acme', 'price_value': 19.9, 'currency': 'USD', 'pos': 1, 'delivery_eta': '2d', "
                "'rating': 4.5}, {'shop': 'B', 'price_text': '$5', 'pos': 2, 'delivery_eta': None}]"),
            "examples=[pos1:Acme:19.9USD eta=2d rating=4.5;pos2:B:$5]");
  EXPECT_EQ(compact_offer_examples("[{'shop': 'A', 'pos': 1}, {'shop': 'B', 'pos': 2}, {'shop': 'C', 'pos': 3}, "
                                   "{'shop': 'D', 'pos': 4}]"),
            "[pos1:A:-;pos2:B:-;pos3:C:-]");
  EXPECT_EQ(compact_cloud_record_message("examples=" + std::string(300, 'y')),
            "examples=" + std::string(240, 'y') + "<TRUNCATED>");

  EXPECT_EQ(normalize_cloud_message_for_dedupe("[INFO] 2024-05-01T10:00:00Z req-1 started"), "started");
  EXPECT_EQ(normalize_cloud_message_for_dedupe("[2024-05-01 10:00:05] INFO: ready"), "ready");

  std::string out;
  append_cloud_record_messages(out, {rec("aws", "t1", std::nullopt, std::nullopt, "same"),
                                     rec("aws", "t1", std::nullopt, std::nullopt, "same"),
                                     rec("aws", "t2", std::nullopt, std::nullopt, "same"),
                                     rec("aws", "t3", std::nullopt, std::nullopt, "[INFO] 2024-05-01T10:00:00Z req-1 started"),
                                     rec("aws", "t3", std::nullopt, std::nullopt, "[INFO] 2024-05-01T10:00:00Z req-2 started")});
  EXPECT_EQ(out, "$CL|REC|t=t1|msg=same\n$CL|REC|t=t2|msg=same\n"
                 "$CL|REC|t=t3|msg=[INFO] 2024-05-01T10:00:00Z req-1 started\n");
}

TEST(CloudLogMessages, RecordLinesErrorMarksAndMeta) {
  struct Case {
    CloudRecord r;
    std::string_view want;
  };
  const Case cases[] = {
      {rec("aws", "2024-05-01T10:00:00Z", "/aws/lambda/fn", "INFO", "ok  "),
       "$CL|REC|t=2024-05-01 10:00:00|lvl=INFO|src=/aws/fn|msg=ok\n"},
      {rec("aws", "", std::nullopt, std::nullopt, "plain"), "$CL|REC|msg=plain\n"},
      {rec("aws", "", std::nullopt, "error", "x"), "!$CL|REC|lvl=error|msg=x\n"},
      {rec("aws", "", std::nullopt, "Fatal", "x"), "!$CL|REC|lvl=Fatal|msg=x\n"},
      {rec("aws", "", std::nullopt, "WARN", "error rate high"), "$CL|REC|lvl=WARN|msg=error rate high\n"},
      {rec("aws", "", std::nullopt, std::nullopt, "Traceback here"), "!$CL|REC|msg=Traceback here\n"},
      {rec("aws", " ", std::nullopt, std::nullopt, "x"), "$CL|REC|t=|msg=x\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_cloud_record_messages(out, {c.r});
    EXPECT_EQ(out, c.want);
  }

  std::string meta;
  append_cloud_meta_line(meta, {rec("aws", "", "b", std::nullopt, "x"), rec("aws", "", "a", std::nullopt, "x"),
                                rec("gcp", "", std::nullopt, std::nullopt, "x")});
  EXPECT_EQ(meta, "$CL|META|providers=aws,gcp|sources=a,b|records=3\n");
  meta.clear();
  std::vector<CloudRecord> five;
  for (std::string s : {"e", "d", "c", "b", "a"}) five.push_back(rec("aws", "", s, std::nullopt, "x"));
  append_cloud_meta_line(meta, five);
  EXPECT_EQ(meta, "$CL|META|providers=aws|sources=a,b,c|records=5\n");
  meta.clear();
  append_cloud_meta_line(meta, {five[0]});
  EXPECT_EQ(meta, "");
}

TEST(CloudLogMessages, MultiLineCsvRows) {
  const std::string text =
      "timestamp,message\n"
      "2024-05-01T10:00:00Z,\"Traceback (most recent call last):\n"
      "  File \"\"a.py\"\", line 1\n"
      "ValueError: x\"\n"
      "2024-05-01T10:00:01Z,\"Traceback (most recent call last):\n"
      "KeyError: y";
  EXPECT_EQ(render_multiline_csv_records(text),
            "$CL|META|providers=cloud|sources=|records=2\n"
            "!$CL|REC|t=2024-05-01 10:00:00|msg=Traceback (most recent call last):\n"
            "  File \"a.py\", line 1\n"
            "ValueError: x\n"
            "!$CL|REC|t=2024-05-01 10:00:01|msg=Traceback (most recent call last):\nKeyError: y\n");
  EXPECT_EQ(render_multiline_csv_records("timestamp,message\nt,one line\n"), std::nullopt);
  EXPECT_EQ(render_multiline_csv_records("timestamp,message\nt,\"Traceback (most recent call last):\nX\"\n"),
            "!$CL|REC|t=t|msg=Traceback (most recent call last):\nX\n");
  EXPECT_TRUE(csv_quotes_balanced("a\"\"b"));
  EXPECT_TRUE(csv_quotes_balanced("\"a\"\"b\""));
  EXPECT_FALSE(csv_quotes_balanced("\"a"));
}

// ---- plugin ----

TEST(CloudLogPlugin, AccessRouteKeepsOtherLinesAfterItsSummary) {
  const std::string text =
      "aws logs tail /aws/ecs/api\n"
      "2024-05-01T10:00:01Z /aws/ecs/api INFO:     10.0.0.2:5000 - \"GET /api/items HTTP/1.1\" 200 OK\n"
      "ERROR could not reach upstream\n"
      "2024-05-01T10:00:02Z /aws/ecs/api INFO:     10.0.0.1:5000 - \"GET /api/items HTTP/1.1\" 200 OK\n";
  EXPECT_EQ(compress(text),
            "aws logs tail /aws/ecs/api\n"
            "$CL|WEB_ACCESS|provider=aws|2024-05-01 10:00:01..2024-05-01 10:00:02|source=/aws/api|"
            "GET /api/items|200 OK|hits=2|ips=10.0.0.1:1,10.0.0.2:1|level=INFO\n"
            "ERROR could not reach upstream\n");
  // A slice without a final line feed gets none added.
  const std::string out = compress(text.substr(0, text.size() - 1));
  EXPECT_TRUE(out.ends_with("level=INFO\nERROR could not reach upstream")) << out;
}

TEST(CloudLogPlugin, RecordRouteAndGuards) {
  std::string text = "$ gcloud logging read 'x'\nleading note\n";
  for (int i = 0; i < 6; ++i) {
    text += R"({"severity":"INFO","textPayload":"request handled in )" + std::to_string(i) +
            R"( ms","timestamp":"2024-05-01T10:00:0)" + std::to_string(i) +
            R"(.123456Z","logName":"projects/p1/logs/run","resource":{"type":"cloud_run_revision"}})" + "\n";
  }
  text += "trailing note\n";
  const std::string out = compress(text);
  EXPECT_TRUE(out.starts_with("$ gcloud logging read 'x'\nleading note\n$CL|META|providers=gcp|sources=projects/p1/run|records=6\n"
                              "$CL|REC|t=2024-05-01 10:00:00|lvl=INFO|src=projects/p1/run|msg=request handled in 0 ms\n"))
      << out;
  EXPECT_TRUE(out.ends_with("msg=request handled in 5 ms\ntrailing note\n")) << out;

  // A log service's JSON document of events: one record each, the command above it kept, its other members
  // (and a document without events) left.
  std::string events = "$ aws logs filter-log-events --log-group-name g --output json\n{\n    \"events\": [\n";
  for (int i = 0; i < 4; ++i) {
    events += std::string(i ? ",\n" : "") + "        {\n            \"logStreamName\": \"ecs/api/c751459f45b90d8c39f90f812dd96b62\",\n"
              "            \"timestamp\": 179729517866" + std::to_string(i) + ",\n            \"message\": \"GET /cart " +
              std::to_string(200 + i) + "\\n\",\n            \"ingestionTime\": 1797298779728,\n            \"eventId\": \"" +
              std::to_string(i) + "\"\n        }";
  }
  events += "\n    ],\n    \"searchedLogStreams\": []\n}\n";
  const std::string from_events = compress(events);
  EXPECT_TRUE(from_events.starts_with("$ aws logs filter-log-events --log-group-name g --output json\n$CL|META|")) << from_events;
  EXPECT_TRUE(from_events.ends_with("|msg=GET /cart 203\n")) << from_events;
  EXPECT_EQ(std::count(from_events.begin(), from_events.end(), '\n'), 6) << from_events;
  const std::string no_events = "{\n  \"logStreams\": [{\"logStreamName\": \"a\"}]\n}\n";
  EXPECT_EQ(compress(no_events), no_events);

  // Longer than its input: the input is kept.
  const std::string short_one = "aws logs tail\n[INFO] 2024-05-01T10:00:00.1Z ab-c x\n";
  EXPECT_EQ(compress(short_one), short_one);
  EXPECT_EQ(compress("no records here\n"), "no records here\n");

  CloudLogPlugin plugin;
  const ql::core::dictionary_engine::Dictionary dict;
  for (std::string_view t : {"$CL|REC|msg=x\n", "!$CL|META|providers=aws|sources=|records=2", "plain"}) {
    EXPECT_EQ(plugin.decompress(t, dict), t);
    EXPECT_EQ(plugin.normalize(t), t);
  }
  EXPECT_TRUE(plugin.decompress_is_identity());
  EXPECT_TRUE(plugin.record_tags().empty());
  EXPECT_EQ(plugin.name(), "cloud_log");
  EXPECT_EQ(plugin.priority(), 41);
}

TEST(CloudLogPlugin, UnwrapKeepsInputOrderAndNeedsAStrongSign) {
  CloudLogPlugin plugin;
  const std::string gcp =
      R"({"jsonPayload":{"message":"first"},"logName":"projects/p/logs/a","timestamp":"2024-05-01T10:00:00Z"})"
      "\n"
      "Traceback (most recent call last):\n"
      "  File \"x.py\", line 1, in <module>\n"
      "ValueError: bad\n"
      R"({"jsonPayload":{"message":"second  "},"logName":"projects/p/logs/a","timestamp":"2024-05-01T10:00:01Z"})";
  // Each record keeps its time, level and source in front of its message.
  EXPECT_EQ(plugin.unwrap(gcp),
            "2024-05-01T10:00:00Z projects/p/logs/a first\nTraceback (most recent call last):\n"
            "  File \"x.py\", line 1, in <module>\nValueError: bad\n2024-05-01T10:00:01Z projects/p/logs/a second");
  const auto peeled = plugin.peel_document("$ gcloud logging read\n" + gcp + "\n");
  ASSERT_TRUE(peeled);
  // The head holds the META line alone: the command line stays in the body, where redaction sees it.
  EXPECT_EQ(peeled->first, "$CL|META|providers=gcp|sources=projects/p/a|records=2\n");
  EXPECT_EQ(peeled->second,
            "$ gcloud logging read\n2024-05-01T10:00:00Z projects/p/logs/a first\nTraceback (most recent call last):\n"
            "  File \"x.py\", line 1, in <module>\nValueError: bad\n2024-05-01T10:00:01Z projects/p/logs/a second\n");
  const std::string severe = R"({"textPayload":"disk full","severity":"ERROR","timestamp":"2024-05-01T10:00:02.5Z",)"
                             R"("logName":"projects/p/logs/b"})";
  const std::string gke = R"({"textPayload":"ready","timestamp":"2024-05-01T10:00:03Z","resource":{"type":"k8s_container",)"
                          R"("labels":{"project_id":"p","namespace_name":"shop","pod_name":"api-7f9c","container_name":"api"}}})";
  EXPECT_EQ(plugin.unwrap(gke + "\n" + gke), "2024-05-01T10:00:03Z api k8s_container/shop/api-7f9c/api ready\n"
                                               "2024-05-01T10:00:03Z api k8s_container/shop/api-7f9c/api ready");
  EXPECT_EQ(plugin.unwrap(severe + "\n" + severe),
            "2024-05-01T10:00:02.5Z ERROR projects/p/logs/b disk full\n2024-05-01T10:00:02.5Z ERROR projects/p/logs/b disk full");

  // One record: no META line, and an empty head would put the raw first line in front: no peel.
  EXPECT_EQ(plugin.peel_document(R"({"textPayload":"only"})"), std::nullopt);
  EXPECT_EQ(plugin.peel_document("aws logs tail g\n" + std::string(R"({"textPayload":"only"})")), std::nullopt);
  // An empty message keeps its line.
  EXPECT_EQ(plugin.peel_document("{\"textPayload\":\"\"}\n{\"textPayload\":\"b\"}")->second, "\nb");

  // A command line further down stays where it stood.
  const std::string later = "intro\naws logs tail g\n" + std::string(R"({"@message":"m"})") + "\n";
  EXPECT_EQ(plugin.unwrap(later), "intro\naws logs tail g\nm\n");

  const std::string_view weak[] = {
      "Intro prose first.\n"
      R"({"timestamp":"2024-05-01T10:00:00Z","level":"info","message":"started","user":"u1"})"
      "\n"
      R"({"timestamp":"2024-05-01T10:00:01Z","level":"warn","message":"slow","user":"u2"})"
      "\nClosing prose last.\n",
      "# Notes\n\n| Timestamp | Message |\n|---|---|\n| 2024-05-01T10:00:00Z | started |\n\nThe end.\n",
      "associated request failed: timestamp and message\n2024-05-01T10:00:00Z INFO api Started\n",
      "no sign at all\n",
  };
  // Record-shaped lines inside other output: a diff of a log fixture, a few events among many lines.
  std::string among = "aws logs tail g\n" + std::string(R"({"@message":"m"})") + "\n";
  for (int i = 0; i < 5; ++i) among += "build step " + std::to_string(i) + "\n";
  const std::string diff = "diff --git a/t.jsonl b/t.jsonl\n--- a/t.jsonl\n+++ b/t.jsonl\n@@ -1,2 +1,3 @@\n" +
                           std::string(R"({"@message":"m"})") + "\n+\n" + R"({"@message":"n"})" + "\n";
  for (const std::string& t : {among, diff}) EXPECT_EQ(plugin.unwrap(t), std::nullopt) << t;
  // Blank lines and line ends stay as written around the records.
  EXPECT_EQ(plugin.unwrap("aws logs tail g\r\n\r\n" + std::string(R"({"@message":"m"})") + "\r\n   \n"),
            "aws logs tail g\r\n\r\nm\r\n   \n");
  for (std::string_view t : weak) {
    EXPECT_EQ(plugin.unwrap(t), std::nullopt) << t;
    EXPECT_EQ(plugin.peel_document(t), std::nullopt) << t;
  }
  // The echoed command is looked for among the opening lines only.
  std::string late;
  for (int i = 0; i < 40; ++i) late += "prose line " + std::to_string(i) + "\n";
  EXPECT_EQ(plugin.unwrap(late + "aws logs tail g\n2024-05-01T10:00:00Z INFO api Started\n"), std::nullopt);
  // A plain record line already shows its time, level and source: it stays, so nothing is unwrapped.
  EXPECT_EQ(plugin.unwrap("aws logs tail g\n" + late + "2024-05-01T10:00:00Z INFO api Started\n"), std::nullopt);
  // A signal but no record.
  EXPECT_EQ(plugin.unwrap("aws logs tail g\nnothing parses\n"), std::nullopt);
  // A CSV header naming the provider is a strong sign.
  EXPECT_EQ(plugin.unwrap("TimeGenerated,Message\n2024-05-01T10:00:00Z,hello\n"), "2024-05-01T10:00:00Z hello\n");
}

TEST(CloudLogPlugin, HostileLinesStayLinear) {
  CloudLogPlugin plugin;
  const std::string long_line = "aws logs tail x\n" + std::string(4u << 20, '|') + "\n" +
                                "2024-05-01T10:00:00Z INFO a " + std::string(1u << 20, '"') + "\n";
  EXPECT_TRUE(plugin.detect_text(long_line).claims);
  (void)plugin.unwrap(long_line);  // a plain record line stays as written: only the time it takes counts
  EXPECT_FALSE(compress(long_line).empty());
  const std::string quotes = "timestamp,message\n" + std::string(200000, '\n') + "t,\"Traceback (most recent call last):\n" +
                             std::string(100000, 'x') + "\n";
  EXPECT_TRUE(render_multiline_csv_records(quotes).has_value());
}

}  // namespace

namespace {

// Every sign answers on its own, wherever it stands: the literals as written, the lower-case words in
// every case; "timestamp" and "message" only together; texts with none of them, or only in other cases
// where case counts, do not.
TEST(CloudLogSignal, EverySignAnswersWhereverItStands) {
  const std::vector<std::string_view> exact = {
      "aws logs tail", "gcloud logging", "az monitor", "aliyun", "oci logging", "tccli cls", "hcloud lts",
      "wrangler tail", "\"textPayload\"", "\"jsonPayload\"", "\"httpRequest\"", "\"logGroup\"", "\"logStream\"",
      "\"logStreamName\"", "\"TimeGenerated\"", "\"@message\"", "\"timeLocal\"", "\"logContent\"", "\"rayID\"",
      "\"RayID\"", "__time__", "| timestamp", "| TimeGenerated", "| @timestamp", "| datetime", "timestamp,",
      "TimeGenerated,", "@timestamp,", "datetime,", "logs tail"};
  const std::vector<std::string_view> any_case = {"timegenerated", "logmessage", "__source__", "logsetname",
                                                  "loggroupname", "log_content", "logstream", "ocid1.", "oraclecloud"};
  const std::string pad = "a line of padding long enough to cross a block ";
  for (std::string_view sign : exact) {
    for (const std::string& text : {std::string(sign), pad + std::string(sign) + " " + pad}) {
      EXPECT_TRUE(has_cloud_shell_signal(text)) << text;
    }
  }
  for (std::string_view word : any_case) {
    for (const std::string& v : ql::test::ascii_case_variants(word)) EXPECT_TRUE(has_cloud_shell_signal(pad + v)) << v;
  }
  EXPECT_TRUE(has_cloud_shell_signal(pad + "TimeStamp" + pad + "MESSAGE"));
  EXPECT_FALSE(has_cloud_shell_signal(pad + "TimeStamp" + pad));
  EXPECT_FALSE(has_cloud_shell_signal(pad + "message" + pad));
  // A file listing naming many messages: only a timestamp beside them answers, wherever it comes.
  std::string listing;
  for (int i = 0; i < 40; ++i) listing += "/usr/include/google/protobuf/message" + std::to_string(i) + ".h\n";
  EXPECT_FALSE(has_cloud_shell_signal(listing));
  EXPECT_TRUE(has_cloud_shell_signal(listing + "/usr/include/google/protobuf/timestamp.pb.h\n"));
  EXPECT_TRUE(has_cloud_shell_signal(listing + "/usr/include/log/timestamp,v\n"));
  EXPECT_FALSE(has_cloud_shell_signal("AZ MONITOR " + pad));
  EXPECT_FALSE(has_cloud_shell_signal("git status\nOn branch feature/1\n\tmodified:   src/a.cpp\n"));
  // Signs right against each other, a word repeated in other cases before the one that decides, a sign
  // whose first bytes spell one of the two words, near or far from the text's start.
  const std::pair<std::string, bool> placed[] = {
      {"TimeStamp" "aws logs tail", true},
      {"MESSAGE" "timestamp", true},
      {"timestamp TIMESTAMP TimeStamp timestamp " + pad + "Message", true},
      {"timestamp TIMESTAMP TimeStamp timestamp " + pad + "aws logs", false},
      {"message" + pad + "timestamp,", true},
      {pad + "messagetimestamp", true},
      {pad + "message" + pad + "message" + pad, false},
      {pad + "message" + pad + "MESSAGE" + pad + "logstream", true},
      {pad + "tImEsTaMp" + pad + "timestam" + "p" + pad, false},
      {pad + pad + pad + "AZ monitor LogMessage", true},
      {pad + "timestamp " + pad + "REPORT RequestId: 3", true},
      {pad + pad + pad + "Az Monitor", false},
  };
  for (const auto& [text, expected] : placed) {
    for (const std::string& t : {text, pad + text, text + pad}) EXPECT_EQ(has_cloud_shell_signal(t), expected) << t;
  }
}

}  // namespace
