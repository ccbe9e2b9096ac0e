/*
 * Checks how web access logs are tallied, grouped, given short aliases and rewritten as a `$W|`
 * summary. Small request values are printed as access-log lines; those go either through the
 * parser into records for the collection checks, or as whole text into the compressor for the
 * summary checks. The early tests pin the building blocks (ranking, cutting, scan and burst
 * grouping, alias numbering), and the later ones pin the text made from them, its limits and its
 * restore. The last two repeat readings of the same text with and without its final line feed, so
 * the order of calls inside them matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "api.hpp"
#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "plugin_test_support.hpp"
#include "plugins/web_log_plugin/types.hpp"

using namespace ql::core;
namespace wl = ql::plugins::web_log_plugin;

namespace {

// The defaults make a plain successful GET, so a test spells out just what differs. Designated
// initialisers must follow the declaration order, so moving a field here breaks callers that name
// several.
struct Req {
  std::string ip = "10.0.0.1";
  std::string path = "/";
  std::string status = "200";
  std::string ua = "Mozilla/5.0 (X11)";
  // Text placed unquoted after the user agent. The tests use it for a request time in seconds:
  // "0.999" is read as 999 ms.
  std::string tail;
  std::string method = "GET";
  // Offset from 10:00:00 on a fixed day, so expected windows can be written out literally.
  int second = 0;
};

std::string line(const Req& r) {
  char stamp[64];
  // An offset of 75 prints as 10:01:15. The hour is fixed, so 3600 wraps back to 10:00:00.
  std::snprintf(stamp, sizeof stamp, "15/Jan/2024:10:%02d:%02d +0000", r.second / 60 % 60, r.second % 60);
  std::string out = r.ip + " - - [" + stamp + "] \"" + r.method + " " + r.path + " HTTP/1.1\" " + r.status +
                    " 100 \"-\" \"" + r.ua + "\"";
  if (!r.tail.empty()) out += " " + r.tail;
  return out;
}

// Ends every line, the last one included, with a line feed; an empty list gives an empty text.
// Tests that need a text without the final line feed remove that one character afterwards.
std::string log_of(const std::vector<Req>& reqs) {
  std::string out;
  for (const Req& r : reqs) out += line(r) + "\n";
  return out;
}

// `count` requests a second apart from `ips` addresses and to `paths` paths, every `every`-th with `status`.
std::vector<Req> requests(int count, const std::string& ip, int ips, const std::string& path, int paths,
                          const std::string& status, int every) {
  // The three divisors must be above zero. Suffixes start at 0, and request 0 always carries
  // `status`: with count 30 and every 7, requests 0, 7, 14, 21 and 28 do, five in all.
  std::vector<Req> out;
  for (int i = 0; i < count; ++i) {
    out.push_back({.ip = ip + std::to_string(i % ips), .path = path + std::to_string(i % paths),
                   .status = i % every == 0 ? status : "200", .second = i});
  }
  return out;
}

// Every request must print as a line the parser accepts, because its result is dereferenced
// directly.
std::vector<wl::WebAccessRecord> records_of(const std::vector<Req>& reqs) {
  std::vector<wl::WebAccessRecord> out;
  for (const Req& r : reqs) out.push_back(*wl::parse_access_record(line(r), nullptr, nullptr));
  return out;
}

// Routes are passed as a second list that runs parallel to the records: entry i of one belongs to
// entry i of the other.
wl::AccessV3Collection collect(const std::vector<wl::WebAccessRecord>& records) {
  std::vector<std::string> routes;
  for (const auto& r : records) routes.push_back(wl::normalize_route(r.path));
  return wl::collect_access_v3_collection(records, routes);
}

// Turns a refusal into a visible marker, so a string comparison fails with readable output instead
// of reading an empty optional.
std::string summary_of(const std::string& text) {
  auto s = wl::compress_access_records(text);
  return s ? s->text : "<refused>";
}

// A final line feed adds no empty last entry, but blank lines inside the text are kept: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// ---- tallies and top lists ----

TEST(WebLogTallies, RankingAndCutting) {
  wl::CountMap m;
  // "b" goes in before "a" with the same count, so the expected "a:2,b:2" shows that ties follow
  // the key and not the order of insertion.
  for (int i = 0; i < 2; ++i) wl::inc(m, "b"), wl::inc(m, "a");
  for (int i = 0; i < 5; ++i) wl::inc(m, std::string("c"));
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(wl::top_entries(m, 2), "c:5,a:2");
  EXPECT_EQ(wl::top_entries(m, 5), "c:5,a:2,b:2");
  EXPECT_EQ(wl::top_entries(m, 0), "");
  EXPECT_EQ(wl::top_entries(wl::CountMap{{"a", 1}, {"B", 1}}, 5), "B:1,a:1");
  EXPECT_EQ(wl::top_entries(wl::CountMap{{"10.0.0.9", 1}, {"10.0.0.10", 1}}, 5), "10.0.0.10:1,10.0.0.9:1");

  // Counts run from 1 to 12. The list stops at ten entries, so k0 and k1 drop out and k11 leads
  // with 12; a map with three keys comes back whole.
  wl::CountMap twelve;
  for (int i = 0; i < 12; ++i) twelve["k" + std::to_string(i)] = static_cast<size_t>(i + 1);
  auto top = wl::sorted_counts(twelve);
  ASSERT_EQ(top.size(), 10u);
  EXPECT_EQ(top.front(), (std::pair<std::string, size_t>{"k11", 12}));
  EXPECT_EQ(wl::sorted_counts(m).size(), 3u);

  // Exactly 80 bytes pass unchanged; the 81st causes a cut to 80 followed by "...".
  const std::string k80(80, 'x'), k81(81, 'y');
  EXPECT_EQ(wl::top_entries(wl::CountMap{{k81, 1}}, 1), std::string(80, 'y') + "...:1");
  EXPECT_EQ(wl::top_entries(wl::CountMap{{k80, 1}}, 1), k80 + ":1");

  // The alias-aware list cuts at 28 bytes, not 80, and a key with an alias is written as that
  // alias.
  const std::string long_ip(30, '1');
  wl::CountMap ips{{long_ip, 5}, {"10.0.0.2", 3}};
  EXPECT_EQ(wl::top_entries_tok(ips, 5, {{"10.0.0.2", "$IP1"}}), std::string(28, '1') + "...:5,$IP1:3");

  EXPECT_EQ(wl::token_ref(std::string(28, 'a'), {}), std::string(28, 'a'));
  EXPECT_EQ(wl::token_ref(std::string(29, 'a'), {}), std::string(28, 'a') + "...");
  wl::TokenMap t{{"10.0.0.1", "$IP1"}, {"10.0.0.2", "$IP2"}};
  // Two values collapse to a count even though both have aliases; a single one is written by its
  // alias, and an empty set becomes "-".
  EXPECT_EQ(wl::token_set_ref({"10.0.0.1", "10.0.0.2"}, t), "Mixed(2)");
  EXPECT_EQ(wl::token_set_ref({"10.0.0.1"}, t), "$IP1");
  EXPECT_EQ(wl::token_set_ref({}, t), "-");

  // A cut inside a character backs off to its start: the result stays valid UTF-8.
  const std::pair<std::string_view, std::string_view> cuts[] = {
      {"\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9..."},       // é é é, cut at 3
      {"ab\xE2\x82\xAC", "ab..."},                        // ab€, cut at 3
      {"abc\xE2\x82\xAC", "abc..."},
  };
  // In the first text byte 3 falls inside the second two-byte character, so the cut moves back to
  // 2. In the last one it falls exactly between characters and stays at 3.
  for (auto [in, want] : cuts) EXPECT_EQ(wl::trim_to(in, 3), want);
  EXPECT_EQ(wl::trim_to("abc", 3), "abc");
}

// ---- collection ----

TEST(WebLogCollection, KindsBurstsAndRoutines) {
  // Case is ignored in "/Health" and ".JS". "/ping" counts as health just as a whole route, since
  // "/ping/x" is routine, and a health-checking or bot agent decides the kind whatever the route.
  const std::tuple<std::string_view, std::string_view, std::string_view> kinds[] = {
      {"/Health/live", "-", "health"},   {"/ping", "-", "health"},     {"/ping/x", "-", "routine"},
      {"/x", "ELB-HealthChecker/2.0", "health"}, {"/static/app.JS", "-", "static"},
      {"/a", "Mozilla/5.0 (compatible; Googlebot/2.1)", "bot"}, {"/a", "Mozilla/5.0", "routine"},
  };
  for (auto [route, ua, kind] : kinds) EXPECT_EQ(wl::routine_kind(route, ua), kind) << route << " " << ua;

  std::vector<Req> reqs;
  // The three numbered orders normalise to one route and form a burst of three 500s. Two 502s on
  // /pay are too few, and the 503 on the same orders route stays out because its status differs.
  for (int i = 0; i < 3; ++i) reqs.push_back({.path = "/api/orders/" + std::to_string(1000 + i), .status = "500"});
  for (int i = 0; i < 2; ++i) reqs.push_back({.path = "/pay", .status = "502"});
  reqs.push_back({.path = "/api/orders/7777", .status = "503"});
  // Two timed requests and one untimed on the same route. The average divides by the timed ones:
  // 21 / 2 is 10, whereas dividing by all three would give 7.
  reqs.push_back({.path = "/r", .tail = "0.010"});
  reqs.push_back({.path = "/r", .tail = "0.011"});
  reqs.push_back({.path = "/r"});
  reqs.push_back({.path = "/once"});
  reqs.push_back({.path = "/healthz"});
  reqs.push_back({.ip = "", .path = "/e", .status = "201"});
  auto records = records_of(reqs);
  records.back().status = "";  // an empty status joins a bucket of its own
  auto c = collect(records);
  ASSERT_EQ(c.bursts.size(), 1u);
  EXPECT_EQ(c.bursts[0].size(), 3u);
  EXPECT_EQ(c.status_bucket_counts.at("5xx"), 6u);
  EXPECT_EQ(c.health_count, 1u);
  // The 5xx records are absent here. /r leads with three; the other three tie at one, so "health"
  // sorts before "routine", and then /e, the one with the blanked status, before /once.
  ASSERT_EQ(c.routines.size(), 4u);
  EXPECT_EQ(c.routines[0].route, "/r");
  EXPECT_EQ(c.routines[0].count, 3u);
  EXPECT_EQ(c.routines[0].total_ms / c.routines[0].timed_count, 10u);  // avg_ms=10: 21 / 2
  EXPECT_EQ(c.routines[1].kind, "health");  // equal counts: kind, then route
  EXPECT_EQ(c.routines[2].status, "");
  EXPECT_EQ(c.routines[3].route, "/once");
}

TEST(WebLogCollection, ScanThresholds) {
  // One client cycles through the given paths until it has made `hits` requests.
  auto scan = [](int hits, std::vector<std::string> paths, std::string status = "404") {
    std::vector<Req> reqs;
    for (int i = 0; i < hits; ++i) reqs.push_back({.ip = "192.0.2.9", .path = paths[i % paths.size()], .status = status});
    // An ordinary request from another address, which must stay out of both the scan group and the
    // scan addresses.
    reqs.push_back({});
    return collect(records_of(reqs));
  };
  const std::vector<std::string> four = {"/a", "/b", "/c", "/d"};
  const std::vector<std::string> three = {"/a", "/b", "/c"};
  const std::vector<std::string> sensitive = {"/.env", "/a", "/wp-login.php"};
  struct Case {
    int hits;
    std::vector<std::string> paths;
    std::string status;
    size_t groups;
  };
  // Five hits are needed in every case that gives a group. Four distinct paths are then enough, or
  // three when sensitive ones are among them. Status 403 counts like 404, while 401 and 410 do
  // not.
  const Case cases[] = {
      {5, four, "404", 1}, {4, four, "404", 0}, {5, three, "404", 0}, {5, sensitive, "404", 1},
      {4, sensitive, "404", 0}, {5, four, "403", 1}, {5, four, "401", 0}, {5, four, "410", 0},
  };
  for (const Case& c : cases) {
    auto got = scan(c.hits, c.paths, c.status);
    ASSERT_EQ(got.scans.size(), c.groups) << c.hits << " " << c.status;
    if (c.groups) {
      EXPECT_EQ(got.scans[0].records.size(), static_cast<size_t>(c.hits));
      EXPECT_EQ(got.scan_ips, wl::TextSet{"192.0.2.9"});
    }
  }
  // Sensitive probes spread over two clients make one group of all of them.
  std::vector<Req> reqs;
  // Three hits per client would miss the threshold of five; together they make six, so sensitive
  // probes are counted across addresses and agents.
  for (int i = 0; i < 3; ++i) {
    reqs.push_back({.ip = "192.0.2.1", .path = "/.env", .status = "404", .ua = "a/1"});
    reqs.push_back({.ip = "192.0.2.2", .path = "/admin", .status = "403", .ua = "b/1"});
  }
  auto c = collect(records_of(reqs));
  ASSERT_EQ(c.scans.size(), 1u);
  EXPECT_EQ(c.scans[0].records.size(), 6u);
  EXPECT_EQ(c.scan_ips, (wl::TextSet{"192.0.2.1", "192.0.2.2"}));
}

TEST(WebLogTokens, AddressAndAgentAliases) {
  std::vector<Req> reqs;
  for (int i = 0; i < 12; ++i) {
    for (int k = 0; k <= i; ++k) reqs.push_back({.ip = "10.1.0." + std::to_string(i + 1)});
  }
  reqs.push_back({.ip = "10.0.0.9"}), reqs.push_back({.ip = "10.0.0.2"});
  auto c = collect(records_of(reqs));
  auto ip = wl::build_ip_tokens(c);
  EXPECT_EQ(ip.size(), 10u);
  EXPECT_EQ(ip.at("10.1.0.12"), "$IP1");
  EXPECT_EQ(ip.at("10.1.0.3"), "$IP10");
  EXPECT_EQ(ip.count("10.0.0.2"), 0u);
  // Equal counts number in byte order; a scan address keeps $IP_ATK even when most frequent.
  wl::AccessV3Collection tie;
  // The fields are filled directly, without records. The scan address uses up no number, so the
  // next address is still $IP1.
  tie.ip_counts = {{"10.0.0.9", 2}, {"10.0.0.2", 2}, {"192.0.2.5", 9}};
  tie.scan_ips = {"192.0.2.5"};
  EXPECT_EQ(wl::build_ip_tokens(tie),
            (wl::TokenMap{{"192.0.2.5", "$IP_ATK"}, {"10.0.0.2", "$IP1"}, {"10.0.0.9", "$IP2"}}));

  wl::AccessV3Collection agents;
  // The number is the agent's rank in the whole list, not within its kind, and the first agent of
  // a kind goes without one. The second browser ranks third overall, hence $UA_BROWSER3; Wget is
  // fifth, hence $UA_CLI5.
  agents.ua_counts = {{"Mozilla/5.0 a", 9}, {"curl/8.0", 8}, {"MOZILLA/5.0 b", 7}, {"mozilla/5.0 c", 6},
                      {"Wget/1.21", 5}, {"-", 4}};
  EXPECT_EQ(wl::build_ua_tokens(agents),
            (wl::TokenMap{{"Mozilla/5.0 a", "$UA_BROWSER"}, {"curl/8.0", "$UA_CLI"}, {"MOZILLA/5.0 b", "$UA_BROWSER3"},
                          {"mozilla/5.0 c", "$UA_BROWSER4"}, {"Wget/1.21", "$UA_CLI5"}, {"-", "$UA"}}));
}

// ---- the summary ----

TEST(WebLogSummary, CompactLineAndRefusals) {
  const std::vector<Req> health = {{.ip = "10.0.0.5", .path = "/health", .ua = "kube-probe/1.28", .second = 0},
                                   {.ip = "10.0.0.5", .path = "/health", .ua = "kube-probe/1.28", .second = 10},
                                   {.ip = "10.0.0.6", .path = "/health", .ua = "kube-probe/1.28", .second = 20}};
  const std::string compact =
      "$W|SUMMARY|records=3|2xx=3|3xx=0|4xx=0|5xx=0|TOP_URL=GET /health:3|TOP_IP=10.0.0.5:2,10.0.0.6:1|"
      "TOP_UA=kube-probe/1.28:3";
  EXPECT_EQ(summary_of(log_of(health)), compact + "\n");
  // The summary ends as its input ends: without the final line feed in the log there is none after
  // the summary.
  std::string no_final = log_of(health);
  no_final.pop_back();
  EXPECT_EQ(summary_of(no_final), compact);

  struct Case {
    std::vector<std::string> statuses;
    bool summarised;
  };
  // In these short logs 304 is accepted beside 200, but 301, 101 and statuses shorter than three
  // digits refuse, and so does a single record.
  const Case cases[] = {
      {{"200", "304"}, true}, {{"200", "301"}, false}, {{"200", "101"}, false},
      {{"200", "3"}, false},  {{"200", "30"}, false},  {{"200"}, false},
      // The refusing status first or in the middle: the records after it change nothing.
      {{"301", "200", "200"}, false}, {{"200", "101", "304"}, false},
  };
  for (const Case& c : cases) {
    std::vector<wl::WebAccessRecord> records;
    std::string text;
    // A short status is replaced by 200 here because this text is just a placeholder for such a
    // case; the branch below builds the real input and overwrites the result.
    for (const std::string& s : c.statuses) text += line({.status = s == "3" || s == "30" ? "200" : s}) + "\n";
    auto got = wl::compress_access_records(text);
    if (c.statuses.back() == "3" || c.statuses.back() == "30") {
      // Statuses of fewer than three digits only come from structured shapes.
      text = "{\"method\":\"GET\",\"status\":\"200\"}\n{\"method\":\"GET\",\"status\":\"" + c.statuses.back() + "\"}\n";
      got = wl::compress_access_records(text);
    }
    EXPECT_EQ(got.has_value(), c.summarised) << c.statuses.back();
  }
  // An empty status never refuses.
  EXPECT_TRUE(wl::compress_access_records("{\"method\":\"GET\",\"status\":\"200\"}\n{\"method\":\"GET\",\"status\":\"\"}\n"));
}

TEST(WebLogSummary, FullBlockFields) {
  // The times run backwards on purpose of the window check: it is written from the first record to
  // the last, 10:00:50..10:00:10, and is not sorted.
  std::vector<Req> reqs = {{.path = "/a", .second = 50}, {.path = "/a", .tail = "0.999", .second = 10}};
  EXPECT_TRUE(summary_of(log_of(reqs)).starts_with("$W|SUMMARY|records=2|2xx=2|"));  // 999 ms: still compact
  // One millisecond more, 1000 instead of 999, turns the compact line into the full block and adds
  // a SLOW line.
  reqs[1].tail = "1.000";
  // The unreadable line is kept ahead of the summary with its leading spaces; the blank line and
  // the "#" comment disappear. Neither kind adds to records=2.
  std::string text = "  unreadable line\n\n# comment\n" + log_of(reqs);
  std::string got = summary_of(text);
  auto lines = lines_of(got);
  ASSERT_EQ(lines.size(), 5u) << got;
  EXPECT_EQ(lines[0], "  unreadable line");
  EXPECT_EQ(lines[1],
            "$W|SUMMARY|records=2|window=15/Jan/2024:10:00:50..15/Jan/2024:10:00:10|2xx=2|3xx=0|4xx=0|5xx=0|other=0|"
            "ips=1|urls=1|ua=1|bytes=200|st=200:2|m=GET:2|src=WEB:2");
  EXPECT_EQ(lines[2], "$W|TOP_URL|GET /a:2");
  EXPECT_EQ(lines[3], "$W|TOP_IP|10.0.0.1:2|$W|TOP_UA|Mozilla/5.0 (X11):2");
  EXPECT_EQ(lines[4], "!$W|SLOW|GET /a|status=200|ms=1000|ip=10.0.0.1|ua=Mozilla/5.0 (X11)");

  // Byte counts 1024, +5 and - add to 1029; a referrer other than "-" is listed.
  std::string csv = "status,method,request_uri,bytes,referer\n200,GET,/x,1024,https://r.example/\n404,GET,/x,+5,-\n"
                    "200,GET,/x,-,\n";
  // The CSV has no address column, so the anomaly shows "-" as the address. A lone 404 is enough
  // for an ANOMALY line, and its sample quotes the raw row.
  got = summary_of(csv);
  EXPECT_NE(got.find("|bytes=1029|"), std::string::npos) << got;
  EXPECT_NE(got.find("|src=CSV_ACCESS:3\n"), std::string::npos) << got;
  EXPECT_NE(got.find("|$W|TOP_REF|https://r.example/:1\n"), std::string::npos) << got;
  EXPECT_NE(got.find("!$W|ANOMALY|404 GET /x|hits=1|ips=-:1|r=Not Found|sample=\"404,GET,/x,+5,-\"\n"),
            std::string::npos) << got;
}

// Three addresses take turns, and the path alternates between a static file and a page. All
// requests share one agent and succeed, so tests add their errors by index.
std::vector<Req> traffic(int n) {
  std::vector<Req> reqs;
  for (int i = 0; i < n; ++i) {
    reqs.push_back({.ip = "10.0.0." + std::to_string(i % 3 + 1), .path = i % 2 ? "/home" : "/static/app.js",
                    .second = i});
  }
  return reqs;
}

TEST(WebLogSummary, SecondLayerFromTwentyFourRecords) {
  // Three 404s and one 500 make four errors: 4 / 24 is 16.7%. Three 404s are also too few for a
  // scan.
  auto with_errors = [](int n) {
    std::vector<Req> reqs = traffic(n);
    for (int i = 0; i < 3; ++i) reqs[i].status = "404";
    reqs[3].status = "500";
    return log_of(reqs);
  };
  std::string got = summary_of(with_errors(24));
  EXPECT_NE(got.find("$W|DIAG|err_rate=16.7%|4xx=3|5xx=1\n"), std::string::npos) << got;
  EXPECT_NE(got.find("$W|DICT_IP|$IP1=10.0.0.1(Internal),$IP2=10.0.0.2(Internal),$IP3=10.0.0.3(Internal)\n"),
            std::string::npos) << got;
  EXPECT_NE(got.find("$W|DICT_UA|$UA_BROWSER=Mozilla/5.0 (X11)(Browser)\n"), std::string::npos);
  EXPECT_NE(got.find("$W|TOP_IP|$IP1:8,$IP2:8,$IP3:8|$W|TOP_UA|$UA_BROWSER:24\n"), std::string::npos);
  // One record fewer and the same traffic keeps plain addresses, with no DICT or DIAG lines. The
  // third address then has 7 requests, as 23 does not divide evenly by three.
  got = summary_of(with_errors(23));
  EXPECT_NE(got.find("$W|TOP_IP|10.0.0.1:8,10.0.0.2:8,10.0.0.3:7|"), std::string::npos) << got;
  EXPECT_EQ(got.find("DICT"), std::string::npos);
  EXPECT_EQ(got.find("DIAG"), std::string::npos);
}

TEST(WebLogSummary, WarningsInOrderAndEveryAliasDefined) {
  std::vector<Req> reqs = traffic(40);
  // A five-request 404 scan over four routes from one client.
  const char* probes[] = {"/a1", "/a2", "/a3", "/a4", "/a1"};
  // Replaces whole requests, so these five also fall back to second 0. /a1 occurs twice, which
  // gives hits=5 but targets=4.
  for (int i = 0; i < 5; ++i) reqs[20 + i] = {.ip = "192.0.2.200", .path = probes[i], .status = "404", .ua = "zgrab/0.x"};
  // The path is set as well because traffic alternates it; without that the three 500s would split
  // over two routes and form no burst.
  for (int i = 0; i < 3; ++i) reqs[30 + i].status = "500", reqs[30 + i].path = "/home";
  reqs[35].tail = "1.5";
  // A trailing "s" is accepted: "2.5s" becomes ms=2500.
  reqs[36].tail = "2.5s";
  wl::WebLogPlugin plugin;
  std::string got = summary_of(log_of(reqs));
  const char* order[] = {"$W|SUMMARY|", "$W|TOP_URL|", "$W|TOP_IP|", "$W|DICT_IP|", "$W|DICT_UA|", "$W|DIAG|",
                         "$W|ROUTINE|", "!$W|SCAN|", "!$W|BURST|", "!$W|ANOMALY|", "!$W|SLOW|"};
  auto lines = lines_of(got);
  size_t at = 0;
  // `at` never moves back, so a tag that appears too early in the summary is missed and the check
  // fails. This tests the order as well as the presence.
  for (const char* tag : order) {
    while (at < lines.size() && !lines[at].starts_with(tag)) ++at;
    EXPECT_LT(at, lines.size()) << tag << "\n" << got;
  }
  EXPECT_NE(got.find("!$W|SCAN|source=$IP_ATK|ua=$UA|window="), std::string::npos) << got;
  EXPECT_NE(got.find("|hits=5|targets=4|sample=/a1,/a2,/a3,/a4\n"), std::string::npos);
  EXPECT_NE(got.find("!$W|BURST|500 Internal Server Error|GET /home|"), std::string::npos);
  EXPECT_EQ(got.find("!$W|ANOMALY|404"), std::string::npos);  // the scan line covers it
  EXPECT_NE(got.find("!$W|SLOW|GET /static/app.js|status=200|ms=2500|"), std::string::npos);
  // Every alias written is defined, and the restore leaves none behind.
  std::string back = plugin.decompress(got, dictionary_engine::Dictionary{});
  // The dictionary passed to the restore is empty, so the aliases can be resolved just from the
  // DICT lines inside the text. Those lines are removed too.
  EXPECT_EQ(back.find("DICT_"), std::string::npos) << back;
  EXPECT_EQ(back.find("$IP"), std::string::npos) << back;
  EXPECT_EQ(back.find("$UA"), std::string::npos) << back;
}

TEST(WebLogSummary, ScanAddressOutsideTheTopTenIsStillDefined) {
  std::vector<Req> reqs;
  // Ten addresses with six requests each outrank the scanner's five, which pushes it to eleventh
  // place.
  for (int a = 0; a < 10; ++a) {
    for (int k = 0; k < 6; ++k) reqs.push_back({.ip = "10.9.0." + std::to_string(a + 1), .path = "/p"});
  }
  for (int i = 0; i < 5; ++i) reqs.push_back({.ip = "192.0.2.200", .path = "/a" + std::to_string(i), .status = "404"});
  std::string got = summary_of(log_of(reqs));
  EXPECT_NE(got.find(",$IP10=10.9.0.9(Internal),$IP_ATK=192.0.2.200(External)\n"), std::string::npos) << got;
  EXPECT_NE(got.find("!$W|SCAN|source=$IP_ATK|"), std::string::npos) << got;
  wl::WebLogPlugin plugin;
  std::string back = plugin.decompress(got, dictionary_engine::Dictionary{});
  EXPECT_NE(back.find("!$W|SCAN|source=192.0.2.200|"), std::string::npos) << back;
}

TEST(WebLogSummary, AnomalyAndSlowCaps) {
  std::vector<Req> reqs;
  for (int g = 0; g < 9; ++g) {
    // Groups 0 to 7 get two errors and group 8 gets one. Two is below the burst size, so all nine
    // compete for the eight ANOMALY lines.
    for (int k = 0; k <= (g == 8 ? 0 : 1); ++k) reqs.push_back({.path = "/g" + std::to_string(g), .status = "500"});
  }
  // The times run 1, 2, 3, 1, 2, 3, 1 seconds. Seven requests are slow but five lines are written,
  // and the two of 3000 ms stand next to each other.
  for (int i = 0; i < 7; ++i) reqs.push_back({.path = "/s", .tail = std::to_string(1 + i % 3) + ".0"});
  std::string got = summary_of(log_of(reqs));
  auto count = [&](std::string_view tag) {
    size_t n = 0;
    for (const auto& l : lines_of(got)) n += l.starts_with(tag) ? 1 : 0;
    return n;
  };
  EXPECT_EQ(count("!$W|ANOMALY|"), 8u);
  EXPECT_EQ(got.find("/g8|hits"), std::string::npos);  // the smallest group sorts ninth
  EXPECT_EQ(count("!$W|SLOW|"), 5u);
  EXPECT_NE(got.find("!$W|SLOW|GET /s|status=200|ms=3000|ip=10.0.0.1|ua=Mozilla/5.0 (X11)\n!$W|SLOW|GET /s|status=200|ms=3000"),
            std::string::npos);
}

TEST(WebLogSummary, IisLogWithUnreadableLine) {
  // The "#Fields" line names the columns. Here time-taken is already in milliseconds, so 2400 is
  // slow while 15 and 30 are not.
  std::string text =
      "#Software: Microsoft Internet Information Services 10.0\n"
      "#Fields: date time s-sitename cs-method cs-uri-stem cs-uri-query s-port c-ip cs(User-Agent) sc-status "
      "time-taken\n"
      "2024-01-15 10:30:00 W3SVC1 GET /default.aspx - 443 10.0.0.4 Mozilla/5.0+(Windows) 200 15\n"
      "garbage between lines\n"
      "2024-01-15 10:30:02 W3SVC1 GET /report.aspx id=4 443 10.0.0.5 Mozilla/5.0+(Windows) 200 2400\n"
      "2024-01-15 10:30:03 W3SVC1 POST /api/save - 443 10.0.0.5 curl/8.0 500 30\n";
  std::string got = summary_of(text);
  // The unreadable line moves from between the records to the front of the output, and is not
  // counted among the three.
  EXPECT_TRUE(got.starts_with("garbage between lines\n$W|SUMMARY|records=3|")) << got;
  EXPECT_NE(got.find("|src=IIS_W3C:3\n"), std::string::npos) << got;
  // The "+" in the logged agent is written as a space, and the query "id=4" is left out of the
  // URL.
  EXPECT_NE(got.find("!$W|SLOW|GET /report.aspx|status=200|ms=2400|ip=10.0.0.5|ua=Mozilla/5.0 (Windows)\n"),
            std::string::npos) << got;
}

TEST(WebLogSummary, PluginKeepsTheDictionaryForTheTextItReturns) {
  auto manager = dictionary_manager::DictionaryManager::create();
  auto dict = dictionary_engine::DictionaryEngine::with_manager(manager);
  wl::WebLogPlugin plugin;
  std::vector<Req> reqs = traffic(30);
  for (auto& r : reqs) r.ua = "Mozilla/5.0 (a fairly long agent text)";
  std::string out = ql::test::compress_single_text(plugin, log_of(reqs), dict).text;
  EXPECT_TRUE(out.starts_with("$W|SUMMARY|")) << out;
  // The manager behind the engine must still be empty after the call: what a reader needs to
  // resolve the aliases is not registered there.
  EXPECT_EQ(manager->snapshot(), dictionary_engine::Dictionary{});
}

}  // namespace

TEST(WebLogSummary, ReadAgainWithOrWithoutTheLastLineFeedEndsAsItsOwnText) {
  // A log region's trial reads its lines with the last line feed and the road's slice reads them without:
  // the second reading takes the first one's summary, which must still end as the text read ends.
  const std::string with_end = log_of(requests(30, "10.0.0.", 5, "/api/", 3, "500", 7));
  const std::string without_end = with_end.substr(0, with_end.size() - 1);
  const std::string other = log_of({{.path = "/x"}, {.path = "/y", .second = 1}});

  // An unrelated text is read first and its result ignored, so the reading that sets `first` does
  // not directly follow another reading of the same log.
  summary_of(other);
  const std::string first = summary_of(with_end);
  ASSERT_NE(first, "<refused>");
  ASSERT_EQ(first.back(), '\n');
  const std::string trimmed = first.substr(0, first.size() - 1);
  struct Step {
    const std::string* text;
    // Null marks a step that is there to come between two readings; its result is not compared.
    const std::string* expected;
  };
  // Each order of the two texts, and the same text read twice and three times running.
  const Step steps[] = {{&without_end, &trimmed}, {&other, nullptr},     {&without_end, &trimmed},
                        {&with_end, &first},      {&with_end, &first},   {&with_end, &first},
                        {&without_end, &trimmed}, {&without_end, &trimmed}};
  for (size_t k = 0; k < std::size(steps); ++k) {
    const std::string got = summary_of(*steps[k].text);
    if (steps[k].expected != nullptr) EXPECT_EQ(got, *steps[k].expected) << "step " << k;
  }
}

TEST(WebLogSummary, AnAccessLogAfterACommandGivesOneDocumentEachTime) {
  // The log is a region of the document (tried, then read by the road): a call after it on the same text
  // writes the same document, with or without the text's last line feed, and the summary keeps the
  // command line and ends as the text ends.
  const std::string log = log_of(requests(60, "192.168.1.", 7, "/shop/item/", 4, "404", 11));
  // Sets the digits after the first processing time to 0, since that value may differ between two
  // otherwise equal runs. A document without the field comes back unchanged.
  auto without_clock = [](std::string doc) {
    constexpr std::string_view kClock = "\"processing_time_ms\":";
    if (const size_t at = doc.find(kClock); at != std::string::npos) {
      size_t end = at + kClock.size();
      while (end < doc.size() && doc[end] >= '0' && doc[end] <= '9') ++end;
      doc.replace(at + kClock.size(), end - at - kClock.size(), "0");
    }
    return doc;
  };
  for (const std::string& text : {"$ tail -n 60 /var/log/nginx/access.log\n" + log,
                                  "$ tail -n 60 /var/log/nginx/access.log\n" + log.substr(0, log.size() - 1)}) {
    const auto doc = ql::api::compress(text);
    ASSERT_TRUE(doc.ok);
    EXPECT_NE(doc.text.find("$W|SUMMARY|"), std::string::npos);
    const auto again = ql::api::compress(text);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(without_clock(again.text), without_clock(doc.text));
    const auto back = ql::api::decompress(doc.text);
    ASSERT_TRUE(back.ok);
    // What comes back is the command line followed by the summary, not the 60 original log lines,
    // so the restore does not rebuild the log.
    EXPECT_TRUE(back.text.starts_with("$ tail -n 60 /var/log/nginx/access.log\n$W|SUMMARY|records=60|"));
    EXPECT_EQ(back.text.ends_with('\n'), text.ends_with('\n'));
  }
}
