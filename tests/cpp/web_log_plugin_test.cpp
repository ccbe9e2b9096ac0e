#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api.hpp"
#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/utils/record_tags.hpp"
#include "core/utils/unicode.hpp"
#include "plugin_test_support.hpp"
#include "plugins/web_log_plugin/types.hpp"
#include "time_limit.hpp"

using namespace ql::core;
namespace wl = ql::plugins::web_log_plugin;

namespace {

std::string csv_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

const std::string kLine =
    R"x(203.0.113.50 - - [15/Jan/2024:10:30:00 +0000] "GET /static/css/site.css HTTP/1.1" 301 178 "-" "Mozilla/5.0 (X11; Linux x86_64)")x";

using Road = ql::test::ManagedRoad<wl::WebLogPlugin>;

// ---- classification and normalisers ----

TEST(WebLogClassify, FieldClassesAndRoutes) {
  struct Case {
    std::string_view got, want;
  };
  const Case cases[] = {
      {wl::status_bucket("200"), "2xx"},
      {wl::status_bucket("2"), "2xx"},
      {wl::status_bucket("101"), "other"},
      {wl::status_bucket(""), "other"},
      {wl::status_reason("304"), ""},
      {wl::status_reason("5000"), ""},
      {wl::status_reason("503"), "Service Unavailable"},
      {wl::ip_class("127.0.0.1"), "Internal"},
      {wl::ip_class("127.0.0.2"), "External"},
      {wl::ip_class("::1"), "Internal"},
      {wl::ip_class("fd12::1"), "Internal"},
      {wl::ip_class("FD12::1"), "External"},
      {wl::ip_class("172.16.0.1"), "Internal"},
      {wl::ip_class("172.31.255.255"), "Internal"},
      {wl::ip_class("172.32.0.1"), "External"},
      {wl::ip_class("172.15.0.1"), "External"},
      {wl::ip_class("172."), "External"},
      {wl::ip_class("203.0.113.7"), "Documentation/Scanner"},
      {wl::ip_class("198.51.100.7"), "Documentation/Edge"},
      {wl::ip_class("-"), "Unknown"},
      {wl::ua_class("Mozilla/5.0 (compatible; Googlebot/2.1)"), "Bot/Google"},
      {wl::ua_class("Go-http-client/1.1"), "Bot/Script"},
      {wl::ua_class("curl/8.4.0"), "Bot/Script"},
      {wl::ua_class("-"), "Unknown"},
      {wl::ua_class("Java/17"), "Other"},
      {wl::path_from_url("https://example.com/a/b?x=1"), "/a/b?x=1"},
      {wl::path_from_url("http://example.com"), "/"},
      {wl::path_from_url("/plain"), "/plain"},
      {wl::path_from_url("HTTP://example.com/a"), "HTTP://example.com/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);

  const std::pair<std::string_view, std::string_view> routes[] = {
      {"/api/users/12345/profile?x=1", "/api/users/:id/profile"},
      {"/api/123", "/api/123"},
      {"/orders/a1b2c3d4-e5f6-a7b8-c9d0-e1f2a3b4c5d6", "/orders/:id"},
      {"/files/deadbeefcafe", "/files/deadbeefcafe"},
      {"//a//b/", "/a/b"},
      {"", "/"},
      {"/?q=1", "/"},
      {"https://h.example/x/99999", "/x/:id"},
  };
  for (auto [path, route] : routes) EXPECT_EQ(wl::normalize_route(path), route) << path;

  EXPECT_TRUE(wl::is_sensitive_probe("/WP-LOGIN.PHP"));
  EXPECT_TRUE(wl::is_sensitive_probe("/.gitignore"));
  EXPECT_TRUE(wl::is_sensitive_probe("/api/configure"));
  EXPECT_FALSE(wl::is_sensitive_probe("/api/users"));
}

TEST(WebLogNormalise, TimesAndDurations) {
  const std::pair<std::string_view, std::string_view> times[] = {
      {"2024-01-15T10:30:00.123Z", "2024-01-15 10:30:00"},
      {"\"2024-01-15T10:30:00+02:00\"", "2024-01-15 10:30:00"},
      {"2024-01-15T10:30:00-05:00", "2024-01-15 10:30:00-05:00"},
      {"15/Jan/2024:10:30:00 +0000", "15/Jan/2024:10:30:00"},
      {"2024-01-15 10:30:00 UTC", "2024-01-15 10:30:00"},
      {"15/Jan/2024:10:30:00 -0700", "15/Jan/2024:10:30:00 -0700"},
      // Only a "T" between digits separates date and time.
      {"Thu, 15 Jan 2024 10:30:00 GMT", "Thu, 15 Jan 2024 10:30:00 GMT"},
      // Every zone dropped goes, wherever it stands, and a zone left by a dropped one goes too.
      {"15/Jan/2024:10:30:00 +0000 +0000", "15/Jan/2024:10:30:00"},
      {"15/Jan/2024:10:30:00 +0000 UTC", "15/Jan/2024:10:30:00"},
      {"15/Jan/2024:10:30:00 +0800", "15/Jan/2024:10:30:00"},
      {"a+b 10:30:00 +0000", "a+b 10:30:00"},
      {"10:30:00 +0000 x", "10:30:00 x"},
      {"10:30:00 + +0000", "10:30:00 +"},
      {"10:30:00+0000", "10:30:00+0000"},
      {"+0000", "+0000"},
      {"x +0000", "x"},
  };
  for (auto [in, want] : times) EXPECT_EQ(wl::compact_time(in), want) << in;

  const std::pair<std::string_view, std::optional<uint64_t>> durations[] = {
      {"0.0004", 0},   {"0.0005", 1},         {"1.5s", 1500},       {"12ms", std::nullopt},
      {"-", std::nullopt}, {"", std::nullopt}, {"-3", 0},          {"2", 2000},
      {"inf", std::nullopt}, {"NaN", std::nullopt}, {"infinity", std::nullopt}, {"1e3", 1000000},
      {".5", 500},     {"5.", 5000},          {"0x10", std::nullopt}, {"1,5", std::nullopt},
      {"1e400", UINT64_MAX},
  };
  for (auto [in, want] : durations) EXPECT_EQ(wl::parse_duration_ms(in), want) << in;
}

// ---- record shapes ----

struct Expect {
  std::string_view source, time, ip, method, path, status, bytes, ua;
  std::optional<uint64_t> ms;
};

void expect_record(const std::optional<wl::WebAccessRecord>& r, const Expect& e, std::string_view label) {
  ASSERT_TRUE(r.has_value()) << label;
  EXPECT_EQ(r->source, e.source) << label;
  EXPECT_EQ(r->time, e.time) << label;
  EXPECT_EQ(r->ip, e.ip) << label;
  EXPECT_EQ(r->method, e.method) << label;
  EXPECT_EQ(r->path, e.path) << label;
  EXPECT_EQ(r->status, e.status) << label;
  EXPECT_EQ(r->bytes, e.bytes) << label;
  EXPECT_EQ(r->ua, e.ua) << label;
  EXPECT_EQ(r->duration_ms, e.ms) << label;
}

// The entry that puts a line's record at the end of a list gives what parse_record_line_cut gives, after
// the records there already, or adds nothing.
void expect_appended_as_cut(std::string_view line, const wl::CsvState* csv, const wl::W3cState* w3c) {
  const std::string_view t = ql::core::utils::trim(line);
  const size_t end = wl::first_csv_cell_end(t);
  const auto want = wl::parse_record_line_cut(t, line, csv, w3c, end);
  std::vector<wl::WebAccessRecord> records(2);
  records[0].ip = "kept";
  EXPECT_EQ(wl::parse_record_line_cut_into(records, t, line, csv, w3c, end), want.has_value()) << line;
  ASSERT_EQ(records.size(), want ? 3u : 2u) << line;
  EXPECT_EQ(records[0].ip, "kept") << line;
  if (!want) return;
  const wl::WebAccessRecord& got = records.back();
  const auto fields = [](const wl::WebAccessRecord& r) {
    return std::make_tuple(r.duration_ms, r.source, r.time, r.ip, r.method, r.path, r.status, r.bytes, r.referer, r.ua,
                           r.reason, r.raw);
  };
  EXPECT_EQ(fields(got), fields(*want)) << line;
}

TEST(WebLogRecords, BareLineShapes) {
  struct Case {
    std::string line;
    Expect want;
  };
  const Case cases[] = {
      {kLine + " 0.005",
       {"WEB", "15/Jan/2024:10:30:00", "203.0.113.50", "GET", "/static/css/site.css", "301", "178",
        "Mozilla/5.0 (X11; Linux x86_64)", 5}},
      {kLine + " \"-\" 0.005", {"WEB", "15/Jan/2024:10:30:00", "203.0.113.50", "GET", "/static/css/site.css", "301",
                                "178", "Mozilla/5.0 (X11; Linux x86_64)", 5}},
      // An integer tail is a byte or microsecond count, not seconds.
      {kLine + " 1234", {"WEB", "15/Jan/2024:10:30:00", "203.0.113.50", "GET", "/static/css/site.css", "301", "178",
                         "Mozilla/5.0 (X11; Linux x86_64)", std::nullopt}},
      {R"x(10.1.2.3 - - [15/Jan/2024:10:30:00 +0000] "POST /api HTTP/1.0" 200 -)x",
       {"WEB", "15/Jan/2024:10:30:00", "10.1.2.3", "POST", "/api", "200", "-", "-", std::nullopt}},
      {R"x(h2 2024-01-15T10:30:00.123456Z app/lb 198.51.100.7:443 10.0.0.1:80 0.001 0.012 0.000 200 200 10 20 "GET https://shop.example:443/cart?x=1 HTTP/2.0" "curl/8.0" ECDHE)x",
       {"ALB:h2", "2024-01-15 10:30:00", "198.51.100.7", "GET", "/cart?x=1", "200", "20", "curl/8.0", 12}},
      // No target answered: -1 is no duration, the ELB status stands in.
      {R"x(https 2024-01-15T10:30:00Z app/lb 198.51.100.7:443 - -1 -1 -1 502 - 10 20 "GET https://shop.example/ HTTP/1.1" "curl/8.0")x",
       {"ALB:https", "2024-01-15 10:30:00", "198.51.100.7", "GET", "/", "502", "20", "curl/8.0", std::nullopt}},
      {R"x([2024-01-15T10:30:00.000Z] "GET /api/v1 HTTP/1.1" 200 - 0 512 37 36 "10.0.0.9" "Envoy-UA/1" "id" "host" "10.0.0.1:80")x",
       {"Envoy", "2024-01-15 10:30:00", "10.0.0.9", "GET", "/api/v1", "200", "512", "Envoy-UA/1", 37}},
      {R"x(INFO:     10.0.0.3:51234 - "GET /items/5 HTTP/1.1" 404 Not   Found)x",
       {"WEB", "-", "10.0.0.3", "GET", "/items/5", "404", "-", "-", std::nullopt}},
  };
  for (const Case& c : cases) {
    expect_record(wl::parse_access_record(c.line, nullptr, nullptr), c.want, c.line);
    expect_appended_as_cut(c.line, nullptr, nullptr);
  }
  EXPECT_FALSE(wl::parse_access_record("2024/01/15 10:30:00 [error] 1#1: *5 open() failed", nullptr, nullptr));
  expect_appended_as_cut("2024/01/15 10:30:00 [error] 1#1: *5 open() failed, client: 10.0.0.1", nullptr, nullptr);
  auto uv = wl::parse_access_record(cases[7].line, nullptr, nullptr);
  EXPECT_EQ(uv->reason, "Not Found");
  // A plain line keeps its blanks in raw; other shapes keep the trimmed text.
  EXPECT_EQ(wl::parse_access_record("  " + kLine + " ", nullptr, nullptr)->raw, "  " + kLine + " ");
}

// Every balancer kind word opens a balancer record, and a level word of capitals right before its colon a
// uvicorn one; lines that only look like them at their first byte are no records.
TEST(WebLogRecords, BalancerAndUvicornOpenings) {
  const std::string alb_rest =
      R"x( 2024-01-15T10:30:00Z app/lb 198.51.100.7:443 10.0.0.1:80 0.001 0.012 0.000 200 200 10 20 "GET https://shop.example/a HTTP/2.0" "curl/8.0")x";
  for (std::string_view kind : {"http", "https", "h2", "ws", "wss", "grpcs"}) {
    const std::string line = std::string(kind) + alb_rest;
    expect_record(wl::parse_access_record(line, nullptr, nullptr),
                  {"ALB:" + std::string(kind), "2024-01-15 10:30:00", "198.51.100.7", "GET", "/a", "200", "20", "curl/8.0", 12},
                  line);
  }
  const std::string uvicorn_rest = R"x(:  10.0.0.3:51234 - "GET /items/5 HTTP/1.1" 200 OK)x";
  for (std::string_view level : {"INFO", "WARNING", "E"}) {
    const std::string line = std::string(level) + uvicorn_rest;
    expect_record(wl::parse_access_record(line, nullptr, nullptr),
                  {"WEB", "-", "10.0.0.3", "GET", "/items/5", "200", "-", "-", std::nullopt}, line);
  }
  for (const std::string& line :
       {std::string("grpc") + alb_rest, std::string("Https") + alb_rest, std::string("git") + alb_rest,
        std::string("wsx") + alb_rest, std::string("INFO ") + uvicorn_rest, std::string("INFO1") + uvicorn_rest,
        std::string("Info") + uvicorn_rest, std::string("INFO"), std::string("INFO:"), std::string("git log -n 3"),
        std::string("Author: Dev 1 <dev1@example.com>"), std::string("On branch feature/12")}) {
    EXPECT_FALSE(wl::parse_access_record(line, nullptr, nullptr)) << line;
  }
}

TEST(WebLogRecords, HeaderAndWrappedShapes) {
  auto iis = wl::w3c_header("#Fields: date time s-sitename cs-method cs-uri-stem cs-uri-query sc-status "
                            "c-ip cs(User-Agent) time-taken");
  ASSERT_TRUE(iis);
  EXPECT_FALSE(wl::w3c_header("#Fields: date time cs-method cs-uri-stem"));
  auto edge = wl::w3c_header("#Fields: date time x-edge-location cs-method cs-uri-stem sc-status cs(User-Agent) time-taken");
  ASSERT_TRUE(edge);
  auto csv_msg = wl::csv_header("Timestamp,Message");
  auto csv_src = wl::csv_header("timestamp,source,message");
  auto csv_flat = wl::csv_header("status,request_uri,method,remote_addr,request_time");
  ASSERT_TRUE(csv_msg && csv_src && csv_flat);
  EXPECT_FALSE(wl::csv_header("alpha,beta"));
  EXPECT_FALSE(wl::csv_header("message"));
  EXPECT_FALSE(wl::csv_header("{\"message\":1,\"x\":2}"));
  // Column names in any case, quoted, or with quotes inside them: a cell is the line's bytes less its quotes.
  for (const auto& [line, header] : std::vector<std::pair<std::string, bool>>{
           {"TIME,MESSAGE", true},
           {"\"time\",\"Message\"", true},
           {"time,mes\"sa\"ge", true},
           {"St\"a\"tus,Request", true},
           {"status,level", false},
           {"time,mess age", false},
           {"\"mess\"\"age\",time", false},
           {"pid 12, status", false},
           // Every comma inside quotes: one cell, no header; a doubled quote keeps the quotes open.
           {"\"time,message\"", false},
           {"\"time\"\",message\"", false},
           {"\"time\"\"\",message", true},
       }) {
    EXPECT_EQ(wl::csv_header(line).has_value(), header) << line;
    const std::string_view t = ql::core::utils::trim(line);
    EXPECT_EQ(wl::csv_header_cut(t, wl::first_csv_cell_end(t)).has_value(), header) << line;
  }

  struct Case {
    std::string line;
    const wl::CsvState* csv;
    const wl::W3cState* w3c;
    Expect want;
  };
  const Case cases[] = {
      {"2024-01-15 10:30:00 Site1 GET /a.aspx q=1 200 10.0.0.4 Mozilla/5.0+(Windows%20NT) 15", nullptr, &*iis,
       {"IIS_W3C", "2024-01-15 10:30:00", "10.0.0.4", "GET", "/a.aspx?q=1", "200", "-", "Mozilla/5.0 (Windows NT)", 15}},
      {"2024-01-15 10:30:00 Site1 GET /b - 500 10.0.0.4 - 7", nullptr, &*iis,
       {"IIS_W3C", "2024-01-15 10:30:00", "10.0.0.4", "GET", "/b", "500", "-", "-", 7}},
      {"2024-01-15 10:30:00 FRA2 GET /img.png 304 curl/8 0.002", nullptr, &*edge,
       {"CloudFront", "2024-01-15 10:30:00", "-", "GET", "/img.png", "304", "-", "curl/8", 2}},
      {"2024-01-15T10:30:00Z," + csv_quoted(kLine), &*csv_msg, nullptr,
       {"CSV", "2024-01-15 10:30:00", "203.0.113.50", "GET", "/static/css/site.css", "301", "178",
        "Mozilla/5.0 (X11; Linux x86_64)", std::nullopt}},
      {"2024-01-15T10:30:00Z,aws," + csv_quoted(kLine), &*csv_src, nullptr,
       {"aws", "2024-01-15 10:30:00", "203.0.113.50", "GET", "/static/css/site.css", "301", "178",
        "Mozilla/5.0 (X11; Linux x86_64)", std::nullopt}},
      {"404,https://x.example/missing,GET,10.0.0.8,0.250", &*csv_flat, nullptr,
       {"CSV_ACCESS", "0.250", "10.0.0.8", "GET", "/missing", "404", "-", "-", 250}},
      {R"x({"remote_addr":"10.0.0.2","request_method":"GET","request_uri":"/j","status":200,"http_user_agent":"ua/1","request_time":"0.100","time":"2024-01-15T10:30:00Z"})x",
       nullptr, nullptr, {"JSON_ACCESS", "2024-01-15 10:30:00", "10.0.0.2", "GET", "/j", "200", "-", "ua/1", 100}},
      {R"x({"timestamp":"2024-01-15T10:30:00Z","httpRequest":{"status":503,"requestUrl":"https://a.example/g","remoteIp":"10.0.0.3","latency":"1.5s"}})x",
       nullptr, nullptr, {"GCP_HTTP", "2024-01-15 10:30:00", "10.0.0.3", "GET", "/g", "503", "-", "-", 1500}},
      {R"x({"message":")x" + std::string("10.0.0.1 - - [15/Jan/2024:10:30:00 +0000] \\\"GET /m HTTP/1.1\\\" 200 5") +
           R"x(","cloud":"gcp"})x",
       nullptr, nullptr, {"gcp", "15/Jan/2024:10:30:00", "10.0.0.1", "GET", "/m", "200", "5", "-", std::nullopt}},
      {"2024-01-15T10:30:00Z 2024/01/15/[$LATEST]abcdef0123 " + kLine, nullptr, nullptr,
       {"AWS:2024/01/[$LATEST", "2024-01-15 10:30:00", "203.0.113.50", "GET", "/static/css/site.css", "301", "178",
        "Mozilla/5.0 (X11; Linux x86_64)", std::nullopt}},
      {"2024-01-15T10:30:00Z,nginx-1," + csv_quoted(kLine), nullptr, nullptr,
       {"nginx-1", "2024-01-15 10:30:00", "203.0.113.50", "GET", "/static/css/site.css", "301", "178",
        "Mozilla/5.0 (X11; Linux x86_64)", std::nullopt}},
      // The time cell quoted: its colons stand inside the quotes.
      {"\"2024-01-15T10:30:00Z\",nginx-1," + csv_quoted(kLine), nullptr, nullptr,
       {"nginx-1", "2024-01-15 10:30:00", "203.0.113.50", "GET", "/static/css/site.css", "301", "178",
        "Mozilla/5.0 (X11; Linux x86_64)", std::nullopt}},
      {"| 1705314600000 | " + kLine + " |", nullptr, nullptr,
       {"CLOUD_TABLE", "1705314600000", "203.0.113.50", "GET", "/static/css/site.css", "301", "178",
        "Mozilla/5.0 (X11; Linux x86_64)", std::nullopt}},
      {" \t| 1705314600000 |" + kLine + "| \r", nullptr, nullptr,
       {"CLOUD_TABLE", "1705314600000", "203.0.113.50", "GET", "/static/css/site.css", "301", "178",
        "Mozilla/5.0 (X11; Linux x86_64)", std::nullopt}},
  };
  for (const Case& c : cases) expect_record(wl::parse_access_record(c.line, c.csv, c.w3c), c.want, c.line);
  // The stream cell quoted, or padded with blanks: the split's cell is the stream's name.
  for (const std::string stream : {"\"nginx-1\"", " \"nginx\"-\"1\" "}) {
    const std::string line = "2024-01-15T10:30:00Z," + stream + "," + csv_quoted(kLine);
    const auto record = wl::parse_access_record(line, nullptr, nullptr);
    ASSERT_TRUE(record) << line;
    EXPECT_EQ(record->source, "nginx-1");
    EXPECT_EQ(record->path, "/static/css/site.css");
  }

  // A log stream's record opens with its time, a 'T' between date and clock whatever digits the date is
  // written in; a line whose date and clock stand apart (most logs' opening) is no stream's record.
  for (const auto& [time, stream] : std::vector<std::pair<std::string, bool>>{
           {"2024-01-15T10:30:00Z", true},
           {"2024-\u0660\u0661-\u0661\u0665T10:30:00Z", true},
           {"2024-01-\u0661\u0665T10:30:00Z", true},
           {"2024-01-15 10:30:00Z", false},
           {"2024-01-15t10:30:00Z", false},
           {"2024-\u0660\u0661-\u0661\u0665 10:30:00Z", false},
       }) {
    const std::string line = time + " 2024/01/15/[$LATEST]abcdef0123 " + kLine;
    const auto record = wl::parse_access_record(line, nullptr, nullptr);
    EXPECT_EQ(record && record->source.starts_with("AWS:"), stream) << line;
  }

  // Refusals: a status with a fraction, httpRequest without a status, a CSV row of the wrong width, a
  // W3C line without the required fields, table decoration.
  const std::pair<std::string, const wl::CsvState*> refused[] = {
      {R"x({"method":"GET","status":200.0})x", nullptr},
      {R"x({"httpRequest":{"requestUrl":"/x"},"method":"GET","status":200})x", nullptr},
      {"404,/x,GET,10.0.0.8,0.1,extra", &*csv_flat},
      {"+------+------+", nullptr},
      {"|--------|", nullptr},
      {"| timestamp | message |", nullptr},
      // Three cells whose first holds no colon (the colons stand past its comma): no wrapped record.
      {"20240115,nginx-1," + csv_quoted(kLine), nullptr},
      {"\"2024-01-15\",\"nginx-1:80\"," + csv_quoted(kLine), nullptr},
      // A second cell that names no stream (blanks inside it, or a doubled quote kept in it).
      {"2024-01-15T10:30:00Z,nginx 1," + csv_quoted(kLine), nullptr},
      {"2024-01-15T10:30:00Z,\"nginx\"\"1\"," + csv_quoted(kLine), nullptr},
      // A traced system call: digits first, then no access record's fields.
      {"21637 openat(AT_FDCWD, \"/etc/ld.so.cache\", O_RDONLY|O_CLOEXEC) = 3", nullptr},
      // A table row left open, or closed before its end.
      {"| 1705314600000 | " + kLine, nullptr},
      {"| 1705314600000 | " + kLine + " | x", nullptr},
      // No double quote: no access layout, JSON record or wrapped message reads without one.
      {"10.1.2.3 - - [15/Jan/2024:10:30:00 +0000] GET /api HTTP/1.0 200 -", nullptr},
      {"   Compiling hyper v1.9.4", nullptr},
      {"     Running `rustc --crate-name hyper --edition=2021 src/lib.rs -C opt-level=3`", nullptr},
      {"153 |     let v4 = compute();", nullptr},
  };
  for (const auto& [line, csv] : refused) {
    EXPECT_FALSE(wl::parse_access_record(line, csv, nullptr)) << line;
    expect_appended_as_cut(line, csv, nullptr);
  }
  // Table decoration is refused under every header state, and the detector's entry with the trimmed line
  // in hand answers as the line's own does.
  for (const std::string line : {"+------+------+", "|--------|", "  | Timestamp | Message |\r"}) {
    for (const auto& [csv, w3c] : {std::pair<const wl::CsvState*, const wl::W3cState*>{nullptr, nullptr},
                                   {&*csv_flat, nullptr}, {nullptr, &*edge}}) {
      EXPECT_FALSE(wl::parse_access_record(line, csv, w3c)) << line;
      EXPECT_FALSE(wl::parse_trimmed_access_record(ql::core::utils::trim(line), line, csv, w3c)) << line;
    }
  }
  for (const Case& c : cases) {
    const std::string_view t = ql::core::utils::trim(c.line);
    expect_record(wl::parse_trimmed_access_record(t, c.line, c.csv, c.w3c), c.want, c.line);
    // The entry given the first cell's end, as the summary reads a line, answers the same.
    expect_record(wl::parse_record_line_cut(t, c.line, c.csv, c.w3c, wl::first_csv_cell_end(t)), c.want, c.line);
    expect_appended_as_cut(c.line, c.csv, c.w3c);
  }
  auto no_status = wl::w3c_header("#Fields: date time cs-method cs-uri-stem sc-status");
  EXPECT_FALSE(wl::parse_access_record("2024-01-15 10:30:00 GET", nullptr, &*no_status));
  EXPECT_FALSE(wl::parse_access_record("| 2024-01-15T10:30:00Z | started |", nullptr, nullptr));

  EXPECT_EQ(wl::split_csv_line(R"x(a,"b,c")x"), (std::vector<std::string>{"a", "b,c"}));
  EXPECT_EQ(wl::split_csv_line(R"x("say ""hi""",x)x"), (std::vector<std::string>{"say \"hi\"", "x"}));
  EXPECT_EQ(wl::split_csv_line(""), (std::vector<std::string>{""}));
  EXPECT_EQ(wl::compact_stream("plain-stream"), "plain-stream");
}

// The cell count and the first cell's end, read without splitting, agree with split_csv_line on every
// line of up to eight bytes of quotes, commas and a letter.
TEST(WebLogRecords, CellCountsAgreeWithTheSplit) {
  constexpr std::string_view kBytes = "\",a";
  for (size_t n = 0; n <= 8; ++n) {
    size_t lines = 1;
    for (size_t k = 0; k < n; ++k) lines *= kBytes.size();
    for (size_t code = 0; code < lines; ++code) {
      std::string line;
      for (size_t k = 0, c = code; k < n; ++k, c /= kBytes.size()) line += kBytes[c % kBytes.size()];
      const size_t cells = wl::split_csv_line(line).size();
      ASSERT_EQ(wl::count_csv_cells(line), cells) << line;
      // A bounded count stops one past its bound.
      for (size_t most = 1; most <= 4; ++most) EXPECT_EQ(wl::count_csv_cells(line, most), std::min(cells, most + 1)) << line;
      // The first cell ends at a comma the split cuts at, or at the line's end; the cells after that comma
      // are the rest's own.
      const size_t end = wl::first_csv_cell_end(line);
      ASSERT_LE(end, line.size()) << line;
      EXPECT_EQ(wl::count_csv_cells(line.substr(0, end)), 1u) << line;
      if (end < line.size()) {
        EXPECT_EQ(line[end], ',') << line;
        EXPECT_EQ(wl::count_csv_cells(line.substr(0, end + 1)), 2u) << line;
        EXPECT_EQ(wl::count_csv_cells(line.substr(end + 1)) + 1, cells) << line;
      }
    }
  }
}

// A header as its definition reads it: two cells or more, one naming a message, or one a status and one a
// method or request. The column words are looked for on the line's bytes before the split: every word in
// either case, a quote at each of its places, shifted across sixteen-byte stretches, must be read alike.
TEST(WebLogRecords, HeaderWordsReadAsTheSplitReadsThem) {
  auto by_split = [](const std::string& line) {
    if (line.empty() || line[0] == '{' || line[0] == '[') return false;
    std::vector<std::string> cells = wl::split_csv_line(line);
    if (cells.size() < 2) return false;
    auto any = [&](std::string_view word) {
      return std::any_of(cells.begin(), cells.end(), [&](std::string cell) {
        for (char& c : cell) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return cell.find(word) != std::string::npos;
      });
    };
    return any("message") || (any("status") && (any("method") || any("request")));
  };
  const std::string words[] = {"message", "Status", "METHOD", "request", "stat", "mess", "sta,tus"};
  const std::string others[] = {"", ",x", ",status", ",Request", ",meth\"od", ",\"status", "\",method"};
  size_t headers = 0;
  for (size_t pad = 0; pad <= 17; ++pad) {
    for (const std::string& word : words) {
      for (size_t q = 0; q <= word.size() + 1; ++q) {
        std::string quoted = word;
        if (q <= word.size()) quoted.insert(q, 1, '"');
        for (const std::string& other : others) {
          for (const std::string& line : {std::string(pad, 'u') + quoted + other, "m," + std::string(pad, 'm') +
                                                                                        quoted + other,
                                          other + std::string(pad, ' ') + quoted}) {
            const bool want = by_split(line);
            headers += want ? 1 : 0;
            ASSERT_EQ(wl::csv_header(line).has_value(), want) << line;
          }
        }
      }
    }
  }
  EXPECT_GT(headers, 100u);  // the table holds headers, not refusals alone
}

TEST(WebLogRecords, HostileLinesAreLinear) {
  std::string deep(100000, '[');
  std::string deep_obj = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  std::string huge = "10.0.0.1 - - [" + std::string(4 << 20, 'x');
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wl::parse_access_record(deep, nullptr, nullptr));
  EXPECT_FALSE(wl::parse_access_record(deep_obj, nullptr, nullptr));
  EXPECT_FALSE(wl::parse_access_record(huge, nullptr, nullptr));
  Road road;
  EXPECT_EQ(road.compress(deep_obj), deep_obj);
  EXPECT_LT(std::chrono::steady_clock::now() - start, ql_test::time_limit(std::chrono::seconds(5)));
}

TEST(WebLogRecords, ScanAgreesWithThePatternOnAsciiLines) {
  // Lines built from the pieces the pattern cares about, and real lines cut and mutated at random.
  const std::vector<std::string> pieces = {" ",  "  ", "\t", "\x0B", "\"", "[", "]", "-", "GET", "HTTP/1.1", "200",
                                           "1234", "10.0.0.1", "::1", "a", "|", "x y", "\r", "\f", "5"};
  const std::string seeds[] = {
      kLine, kLine + " 0.005", kLine + "   ", kLine + "\t", R"x(1.2.3.4 - - [t] "GET /a  " 200 - "" "")x",
      R"x(1.2.3.4 - - [t] "GET /a " 200 - "" "")x", R"x(1.2.3.4 a b [t] "GET /a H" 2000 5 "r" "u")x",
      R"x(1.2.3.4 - - [15/Jan/2024] "GET /x HTTP/1.0" 404 -)x", R"x(1.2.3.4 - - [t] "GET /x P" 301 12 tail here)x"};
  std::mt19937 rng(7);
  auto check = [](const std::string& line) {
    for (bool combined : {true, false}) {
      auto a = wl::match_access_line_by_pattern(line, combined);
      auto b = wl::match_access_line_by_scan(line, combined);
      ASSERT_EQ(a.has_value(), b.has_value()) << combined << " [" << line << "]";
      if (!a) continue;
      // The quick test before the scan never turns such a line away.
      ASSERT_TRUE(wl::holds_bracket_after_blank(line)) << "[" << line << "]";
      EXPECT_EQ(std::vector<std::string_view>({a->ip, a->ident, a->user, a->time, a->method, a->path, a->proto,
                                               a->status, a->bytes, a->referer, a->ua}),
                std::vector<std::string_view>({b->ip, b->ident, b->user, b->time, b->method, b->path, b->proto,
                                               b->status, b->bytes, b->referer, b->ua}))
          << "[" << line << "]";
      EXPECT_EQ(a->tail, b->tail) << "[" << line << "]";
    }
  };
  for (const std::string& seed : seeds) check(seed);
  for (int n = 0; n < 20000; ++n) {
    std::string line = seeds[rng() % std::size(seeds)];
    for (int k = rng() % 3; k >= 0; --k) {
      size_t at = rng() % (line.size() + 1);
      switch (rng() % 3) {
        case 0: line.insert(at, pieces[rng() % pieces.size()]); break;
        case 1: line.erase(at, rng() % 4); break;
        default: if (at < line.size()) line[at] = pieces[rng() % pieces.size()][0]; break;
      }
    }
    check(line);
  }
}

// ---- detection ----

TEST(WebLogDetect, ShareOfReadableLines) {
  wl::WebLogPlugin plugin;
  auto detect = [&](const std::string& text) { return plugin.detect(ql::test::slice_of(text)); };
  std::string three = kLine + "\n" + kLine + "\n" + kLine + "\n" + std::string(9, '\n');
  auto d = detect(three);
  EXPECT_TRUE(d.claims);
  EXPECT_FLOAT_EQ(d.confidence, 0.45f);
  EXPECT_FALSE(detect(std::string(12, '\n') + kLine + "\n").claims);
  EXPECT_FALSE(detect("# one\n# two\n").claims);
  EXPECT_FALSE(detect("").claims);
  EXPECT_TRUE(detect("#Fields: date time cs-method cs-uri-stem sc-status\n").claims);
  EXPECT_TRUE(detect("2024/01/15 10:30:00 [error] 12#7: *3 open() failed\n").claims);
}

// Every shape a record is read in counts as a hit: a slice of one such line (after its header, for the
// shapes read under one) is claimed with the confidence of a full share.
TEST(WebLogDetect, EveryReadableShapeCounts) {
  wl::WebLogPlugin plugin;
  const std::string alb =
      R"x(h2 2024-01-15T10:30:00.123456Z app/lb 198.51.100.7:443 10.0.0.1:80 0.001 0.012 0.000 200 200 10 20 "GET https://shop.example:443/cart HTTP/2.0" "curl/8.0")x";
  const std::string texts[] = {
      kLine,
      R"x(10.1.2.3 - - [15/Jan/2024:10:30:00 +0000] "POST /api HTTP/1.0" 200 -)x",
      alb,
      R"x([2024-01-15T10:30:00.000Z] "GET /api/v1 HTTP/1.1" 200 - 0 512 37 36 "10.0.0.9" "Envoy-UA/1" "id" "host" "10.0.0.1:80")x",
      R"x(INFO:     10.0.0.3:51234 - "GET /items/5 HTTP/1.1" 404 Not Found)x",
      R"x({"remote_addr":"10.0.0.2","request_method":"GET","request_uri":"/j","status":200})x",
      R"x({"timestamp":"2024-01-15T10:30:00Z","httpRequest":{"status":503,"requestUrl":"https://a.example/g"}})x",
      "2024-01-15T10:30:00Z 2024/01/15/[$LATEST]abcdef0123 " + kLine,
      "2024-01-15T10:30:00Z,nginx-1," + csv_quoted(kLine),
      "| 1705314600000 | " + kLine + " |",
      "Timestamp,Message\n2024-01-15T10:30:00Z," + csv_quoted(kLine),
      "status,request_uri,method,remote_addr,request_time\n404,https://x.example/missing,GET,10.0.0.8,0.250",
      "#Fields: date time s-sitename cs-method cs-uri-stem cs-uri-query sc-status c-ip cs(User-Agent) time-taken\n"
      "2024-01-15 10:30:00 Site1 GET /b - 500 10.0.0.4 - 7",
  };
  for (const std::string& text : texts) {
    const auto d = plugin.detect(ql::test::slice_of(text + "\n"));
    EXPECT_TRUE(d.claims) << text;
    EXPECT_FLOAT_EQ(d.confidence, 1.0f) << text;
  }
}

// A record is told from other lines by the byte it opens with, past blanks of any kind, or by a comma
// when it is a wrapped row: each opening of each shape is still read, and lines of other openings are not.
TEST(WebLogDetect, RecordsOfEveryOpeningAreRead) {
  const std::string rest = R"x( - - [15/Jan/2024:10:30:00 +0000] "GET /a HTTP/1.1" 200 5 "-" "curl/8.0")x";
  const std::string readable[] = {
      "::1" + rest,
      "fe80::1" + rest,
      "Fe80::1" + rest,
      ".1" + rest,
      "\xC2\xA0" + kLine,
      "\t" + kLine + "\r",
      "ts:2024-01-15T10:30:00Z,nginx-1," + csv_quoted(kLine),
      "ts:2024-01-15T10:30:00Z,nginx-1," + csv_quoted("ws" + std::string(R"x( 2024-01-15T10:30:00Z app/lb 198.51.100.7:443 10.0.0.1:80 0.001 0.012 0.000 200 200 10 20 "GET https://shop.example/a HTTP/2.0" "curl/8.0")x")),
  };
  for (const std::string& line : readable) EXPECT_TRUE(wl::parse_access_record(line, nullptr, nullptr)) << line;
  wl::WebLogPlugin plugin;
  for (const std::string& line : readable) EXPECT_TRUE(plugin.detect(ql::test::slice_of(line + "\n")).claims) << line;
  // Lines opening with no byte a record opens with, and holding no comma, are no records.
  for (const std::string& line : {"src/a.c | 12 ++--" + rest, "zz" + rest, "- " + kLine, "\"" + kLine + "\"",
                                  "~" + rest, std::string("_x | y | z")}) {
    EXPECT_FALSE(wl::parse_access_record(line, nullptr, nullptr)) << line;
  }
}

// ---- per-line records and their restore ----

TEST(WebLogPerLine, RecordsAndCopiedLines) {
  Road road;
  EXPECT_EQ(road.compress(kLine), "$W|A|$M1|15/Jan/2024:10:30:00 +0000|GET|$P1/site.css|301|178|-|$M2");
  struct Case {
    std::string line;
    std::string record;  // empty: copied unchanged
  };
  // Redirects keep every slice below out of the summary.
  const Case cases[] = {
      {R"x(10.0.0.1 - - [15/Jan/2024:10:30:00 +0000] "GET /a|b HTTP/1.1" 301 5 "-" "curl/8")x", ""},
      {R"x(10.0.0.1 - - [15/Jan/2024:10:30:00 +0000] "GET /a HTTP/1.1" 301 5 "x|y" "curl/8")x", ""},
      {R"x(10.0.0.1  - - [15/Jan/2024:10:30:00 +0000] "GET /a HTTP/1.1" 301 5 "-" "curl/8")x", ""},
      {R"x(10.0.0.1 - - [15/Jan/2024:10:30:00 +0000] "GET $P9/x HTTP/1.1" 301 5 "-" "curl/8")x", ""},
      {R"x(10.0.0.1 - - [15/Jan/2024:10:30:00 +0000] "GET /a HTTP/1.1" 301 5 "-" "$M7")x", ""},
      {R"x(10.0.0.1 - - [15/Jan/2024:10:30:00 +0000] "GET /a HTTP/1.1" 301 5 "-")x", ""},
      // A record would restore "- -", "HTTP/1.1" and no tail: a user, another protocol or a tail stays.
      {R"x(10.0.0.1 - bob [15/Jan/2024:10:30:00 +0000] "GET /a HTTP/1.1" 301 5 "-" "curl/8")x", ""},
      {R"x(10.0.0.1 - - [15/Jan/2024:10:30:00 +0000] "GET /a HTTP/2.0" 301 5 "-" "curl/8")x", ""},
      {R"x(10.0.0.1 - - [15/Jan/2024:10:30:00 +0000] "GET /a HTTP/1.0" 301 5 "-" "curl/8")x", ""},
      {R"x(10.0.0.1 - - [15/Jan/2024:10:30:00 +0000] "GET /a HTTP/1.1" 301 5 "-" "curl/8" 0.005)x", ""},
      {R"x(10.0.0.1 - - [15/Jan/2024:10:30:00 +0000] "GET /a HTTP/1.1" 301 5 "-" "a|b")x",
       "$W|A|10.0.0.1|15/Jan/2024:10:30:00 +0000|GET|/a|301|5|-|a|b"},
      {"2024/01/15 10:30:00 [error] 0#0: *0 open() failed", "$W|E|2024/01/15 10:30:00|error|open() failed"},
      {"2024/01/15 10:30:00 [warn] 0#0: *0 upstream | slow", "$W|E|2024/01/15 10:30:00|warn|upstream | slow"},
      // The record restores "0#0: *0": other process, thread or connection ids stay as written, and a
      // repeated message too short to read shorter as a key stays too.
      {"2024/01/15 10:30:00 [warn] 12#3: *45 upstream slow", ""},
      {"2024/01/15 10:30:00  [error] 0#0: *0 spaced", ""},
  };
  for (const Case& c : cases) {
    std::string text = c.line + "\n" + c.line + "\n";
    std::string want = c.record.empty() ? text : c.record + "\n" + c.record + "\n";
    EXPECT_EQ(road.compress(text), want) << c.line;
  }
  // Each line keeps its own end; a missing final line feed stays missing.
  const std::string crlf = kLine + "\r\nnot a record\r\n" + kLine;
  std::string out = road.compress(crlf);
  EXPECT_EQ(out, "$W|A|$M1|15/Jan/2024:10:30:00 +0000|GET|$P1/site.css|301|178|-|$M2\r\nnot a record\r\n"
                 "$W|A|$M1|15/Jan/2024:10:30:00 +0000|GET|$P1/site.css|301|178|-|$M2");
  EXPECT_EQ(road.restore(out), crlf);
  // One unreadable line without a final line feed comes back as given.
  EXPECT_EQ(road.compress("hello"), "hello");
  EXPECT_EQ(road.compress("\n\n" + kLine + "x\n\n\n"), "\n\n" + kLine + "x\n\n\n");
  EXPECT_EQ(road.compress(""), "");
}

TEST(WebLogPerLine, NginxErrorLinesKeepTheirIdsAndKeyWhatRepeats) {
  Road road;
  const std::string head = "2026/12/14 10:00:01 [error] 4242#4242: *7 ";
  const std::string context = ", client: 10.0.0.1, server: shop.example.test, request:";
  const std::string host = ", host: \"shop.example.test\"";
  struct Case {
    std::string message;
    std::string written;  // the line after its ids; empty: the line stays as written
  };
  const Case cases[] = {
      {"open() \"/srv/a\" failed (2: No such file)" + context + " \"GET /a HTTP/1.1\"" + host,
       "open() \"/srv/a\" failed (2: No such file)$M1 \"GET /a HTTP/1.1\"$M2"},
      // The context without a request, or with an empty server name, ends where nginx ends it.
      {"limiting requests" + context.substr(0, context.size() - 10), "limiting requests$M3"},
      {"no live upstreams, client: 10.0.0.1, server: , request: \"GET /b HTTP/1.1\"" + host,
       "no live upstreams$M4 \"GET /b HTTP/1.1\"$M2"},
      // A client field nginx never writes, a host holding a quote: nothing keyed.
      {"odd, client: 10.0.0.1, 10.0.0.2, server: x, request: \"GET / HTTP/1.1\"", ""},
      {"upstream timed out" + context + " \"GET /c HTTP/1.1\", host: \"a\"b\"",
       "upstream timed out$M1 \"GET /c HTTP/1.1\", host: \"a\"b\""},
  };
  for (const Case& c : cases) {
    const std::string line = head + c.message;
    const std::string want = c.written.empty() ? line : head + c.written;
    EXPECT_EQ(road.compress(line + "\n"), want + "\n") << c.message;
  }
  // A message the slice repeats is one key, each line keeping its time and ids.
  const std::string closed = "client 10.0.0.1 closed keepalive connection";
  EXPECT_EQ(road.compress(head + closed + "\n2026/12/14 10:00:02 [info] 4243#4243: *9 " + closed + "\n"),
            head + "$M5\n2026/12/14 10:00:02 [info] 4243#4243: *9 $M5\n");
}

// Values a slice keys more than once, near or far apart, keep the key they got where they first stood:
// the keys are numbered in the order of first use, whatever repeats after.
TEST(WebLogPerLine, RepeatedValuesKeepTheirFirstKeys) {
  Road road;
  const std::string head = "2026/12/14 10:00:01 [error] 4242#4242: *7 open() failed";
  auto line = [&](std::string_view client, std::string_view host) {
    return head + ", client: " + std::string(client) + ", server: shop, request: \"GET / HTTP/1.1\", host: \"" +
           std::string(host) + "\"\n";
  };
  const std::string text = line("10.0.0.1", "one.example") + line("10.0.0.2", "two.example") +
                           line("10.0.0.1", "two.example") + line("10.0.0.3", "one.example");
  auto keyed = [&](std::string_view context, std::string_view host) {
    return head + std::string(context) + " \"GET / HTTP/1.1\"" + std::string(host) + "\n";
  };
  const std::string packed = road.compress(text);
  EXPECT_EQ(packed, keyed("$M1", "$M2") + keyed("$M3", "$M4") + keyed("$M1", "$M4") + keyed("$M5", "$M2"));
}

TEST(WebLogPerLine, RoundTripsExactly) {
  Road road;
  const std::string text = kLine + "\n" +
                           R"x(10.0.0.1 - - [15/Jan/2024:10:30:01 +0000] "GET /api/v1/users/77 HTTP/1.1" 200 512 "https://ref.example/a" "python-requests/2.31")x" +
                           "\n\n   indented prose\r\n" + "2024/01/15 10:30:00 [error] 0#0: *0 open() failed\n" +
                           R"x(10.0.0.1 - - [15/Jan/2024:10:30:00 +0000] "GET /a|b HTTP/1.1" 200 5 "-" "curl/8")x";
  EXPECT_EQ(road.restore(road.compress(text)), text);
  // Lines a record could not give back come back as written, next to lines kept as records.
  const std::string kept = kLine + "\n" +
      R"x(10.0.0.1 ident bob [15/Jan/2024:10:30:00 +0000] "GET /a HTTP/2.0" 200 5 "-" "curl/8.4.0 x" 0.005)x" + "\n" +
      "2024/01/15 10:30:00 [error] 2241#2241: *7 open() failed\n";
  const std::string packed = road.compress(kept);
  EXPECT_NE(packed.find("$W|A|"), std::string::npos) << packed;
  EXPECT_EQ(road.restore(packed), kept);
}

TEST(WebLogRestore, SummaryBlocksScopeTheirAliases) {
  wl::WebLogPlugin plugin;
  dictionary_engine::Dictionary dict;
  const std::string doc =
      "$IP1 in prose before\n"
      "$W|SUMMARY|records=30|x\n"
      "$W|TOP_IP|$IP1:20,$IP12:3,$IP1x:1|$W|TOP_UA|$UA_BROWSER:30\n"
      "$W|DICT_IP|$IP1=10.0.0.1(Internal)\n"
      "$W|DICT_UA|$UA_BROWSER=Mozilla/5.0 (X11, Linux) Gecko(Browser)\n"
      "!$W|SCAN|source=$IP1|ua=$UA_BROWSER\n"
      "between blocks $IP1\n"
      "$W|SUMMARY|records=40|y\n"
      "$W|DICT_IP|$IP1=192.0.2.9(External)\n"
      "$W|TOP_IP|$IP1:40\r\n"
      "\\$W|DICT_IP|$IP1=escaped(External)\n"
      "$W|DICT_UA|$UA=stray(Other)";
  EXPECT_EQ(plugin.decompress(doc, dict),
            "$IP1 in prose before\n"
            "$W|SUMMARY|records=30|x\n"
            "$W|TOP_IP|10.0.0.1:20,$IP12:3,$IP1x:1|$W|TOP_UA|Mozilla/5.0 (X11, Linux) Gecko:30\n"
            "!$W|SCAN|source=10.0.0.1|ua=Mozilla/5.0 (X11, Linux) Gecko\n"
            "between blocks $IP1\n"
            "$W|SUMMARY|records=40|y\n"
            "$W|TOP_IP|192.0.2.9:40\r\n"
            "\\$W|DICT_IP|$IP1=escaped(External)\n"
            "$W|DICT_UA|$UA=stray(Other)");
  // A dropped last line without a line end leaves the text without one.
  EXPECT_EQ(plugin.decompress("$W|SUMMARY|a\n$W|DICT_IP|$IP1=x(External)", dict), "$W|SUMMARY|a");
  // Short records are copied.
  EXPECT_EQ(plugin.decompress("$W|A|1|2|3\n$W|E|x|y", dict), "$W|A|1|2|3\n$W|E|x|y");
  EXPECT_EQ(plugin.decompress("", dict), "");
}

TEST(WebLogRestore, ManyAliasesStayLinear) {
  wl::WebLogPlugin plugin;
  dictionary_engine::Dictionary dict;
  std::string doc = "$W|SUMMARY|records=2\n$W|DICT_IP|";
  for (int i = 0; i < 100000; ++i) {
    doc += (i ? ",$IP" : "$IP") + std::to_string(i) + "=10.0." + std::to_string(i) + "(External)";
  }
  doc += "\n$W|TOP_IP|";
  for (int i = 0; i < 100000; ++i) doc += "$IP" + std::to_string(i) + ":1,";
  auto start = std::chrono::steady_clock::now();
  std::string out = plugin.decompress(doc, dict);
  EXPECT_LT(std::chrono::steady_clock::now() - start, ql_test::time_limit(std::chrono::seconds(5)));
  EXPECT_NE(out.find("10.0.99999:1,"), std::string::npos);
  EXPECT_EQ(out.find("DICT_IP"), std::string::npos);
}

TEST(WebLogRestore, EscapedUserLinesRoundTrip) {
  // The pipeline escapes user lines that start with a record tag; the decoder must leave them alone.
  Road road;
  ql::core::utils::RecordTags tags(road.plugin.record_tags());
  const std::string text = "$W|A|a|b|c|d|e|f|g|h\r\n!$W|SCAN|x\n$W|SUMMARY|records=3\n$W|DICT_UA|$UA=x(Other)\n" +
                           kLine + "\n$W|E|t|l|m";
  std::string escaped = tags.escape(text).value();
  std::string back = road.restore(road.compress(escaped));
  EXPECT_EQ(tags.restore(back).value_or(back), text);
}

}  // namespace

namespace {

// The hand reader of ASCII nginx error lines agrees with the pattern on every line: match or not, and
// each field.
TEST(WebLogNginxError, HandReaderAgreesWithThePattern) {
  const std::vector<std::vector<std::string>> slots = {
      {"2026/12/14 10:00:01", "2026/12/14 10:00:1", "2026-12-14 10:00:01", "2026/12/14T10:00:01"},
      {" ", "  ", "\t", "", "\v"},
      {"[error]", "[Error]", "[]", "[warn", "error]"},
      {" ", "", " \f"},
      {"4242#4242:", "4242#:", "#1:", "12 #3:", "1#2"},
      {" ", "", "\r\n"},
      {"*7", "*", "7", "*x"},
      {" ", "", "  \t"},
      {"open() \"/srv/a\" failed, client: 10.0.0.1", "", " [x] *3 #2:", "msg | with bar"},
  };
  const size_t tried = ql::test::for_each_combination(slots, [](const std::string& line) {
    const auto hand = wl::match_nginx_error_scan(line);
    const auto pattern = wl::match_nginx_error_pattern(line);
    ASSERT_EQ(hand.has_value(), pattern.has_value()) << line;
    if (hand) {
      EXPECT_EQ(hand->time, pattern->time) << line;
      EXPECT_EQ(hand->level, pattern->level) << line;
      EXPECT_EQ(hand->pid, pattern->pid) << line;
      EXPECT_EQ(hand->tid, pattern->tid) << line;
      EXPECT_EQ(hand->cid, pattern->cid) << line;
      EXPECT_EQ(hand->msg, pattern->msg) << line;
    }
  });
  EXPECT_GT(tried, 50000u);
}

}  // namespace

namespace {

// Through compress with every plugin: an nginx error log long enough to be tried as a document region is
// read twice in one call (the region's trial, then its road), each reading with a dictionary of its own,
// and comes back as written whatever its line ends; a second text differing only in its messages gets keys
// of its own.
TEST(WebLogThroughCompress, NginxErrorLogReadTwiceRoundTrips) {
  auto log = [](std::string_view end, std::string_view page) {
    std::string text;
    for (int i = 0; i < 40; ++i) {
      const std::string n = std::to_string(i);
      text += "2026/12/16 05:57:38 [error] 16446#16446: *" + n + " open() \"/srv/html/" + std::string(page) + n +
              ".php\" failed (2: No such file or directory), client: 127.0.0.1, server: , request: \"GET /" +
              std::string(page) + n + ".php HTTP/1.1\", host: \"127.0.0.1:18080\"" + std::string(end);
      text += "2026/12/16 05:57:38 [info] 16446#16446: *" + n + " client 127.0.0.1 closed keepalive connection" +
              std::string(end);
    }
    return text;
  };
  for (const std::string& text : {log("\n", "page"), log("\r\n", "page"), log("\n", "other"),
                                  log("\n", "page").substr(0, log("\n", "page").size() - 1)}) {
    const auto packed = ql::api::compress(text);
    ASSERT_TRUE(packed.ok);
    EXPECT_NE(packed.text.find("$M"), std::string::npos) << packed.text.substr(0, 400);
    const auto restored = ql::api::decompress(packed.text);
    ASSERT_TRUE(restored.ok);
    EXPECT_EQ(restored.text, text);
  }
}

}  // namespace
