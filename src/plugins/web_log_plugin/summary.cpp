// The access summary of a slice: tallies, top lists, address and agent aliases, routine traffic, scans,
// error bursts, anomalies and slow requests.
//
// Layout of a summarised slice: the lines that could not be read, unchanged; then either one compact health
// line, or the summary block: "$W|SUMMARY|", "$W|TOP_URL|", "$W|TOP_IP|" (with its agent and referrer
// parts), then from 24 records on or when a scan was found "$W|DICT_IP|", "$W|DICT_UA|", "$W|DIAG|",
// "$W|ROUTINE|", "!$W|SCAN|" and "!$W|BURST|" lines, then "!$W|ANOMALY|" and "!$W|SLOW|" lines. The block is
// contiguous, so the restore applies its aliases to it alone: the same alias may stand for another address
// in the next slice. Every alias a block writes is defined in its dictionary lines.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "core/utils/sharded_map.hpp"
#include "core/utils/call_memo.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/web_log_plugin/types.hpp"

namespace ql::plugins::web_log_plugin {

namespace utils = core::utils;

namespace {

using Record = WebAccessRecord;
using RecordRefs = std::vector<const Record*>;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }
// Whether two texts are equal, asked of every record several times: the sizes first, then the bytes.
bool same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

size_t count_of(const CountMap& counts, std::string_view key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

// Entries of a count map in ranking order, the first `n` of them only.
std::vector<const CountMap::value_type*> ranked(const CountMap& counts, size_t n) {
  std::vector<const CountMap::value_type*> all;
  all.reserve(counts.size());
  for (const auto& entry : counts) all.push_back(&entry);
  n = std::min(n, all.size());
  // Map order is key order, so a stable sort on the count alone breaks ties by key.
  std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(n), all.end(),
                    [](const auto* a, const auto* b) { return a->second > b->second || (a->second == b->second && a->first < b->first); });
  all.resize(n);
  return all;
}

template <class Show>
std::string join_ranked(const CountMap& counts, size_t n, Show show) {
  std::string out;
  for (const auto* entry : ranked(counts, n)) {
    if (!out.empty()) out += ',';
    out += show(entry->first);
    out += ':';
    out += std::to_string(entry->second);
  }
  return out;
}

bool is_health_by_route(std::string_view route) {
  std::string r = utils::ascii_lower(route);
  return contains(r, "/health") || contains(r, "/ready") || contains(r, "/live") || r == "/ping";
}

bool is_health_by_agent(std::string_view ua) {
  std::string u = utils::ascii_lower(ua);
  return contains(u, "kube-probe") || contains(u, "elb-healthchecker");
}

bool is_static_route(std::string_view route) {
  std::string r = utils::ascii_lower(route);
  for (std::string_view ext : {".js", ".css", ".png", ".jpg", ".jpeg", ".gif", ".svg", ".ico", ".map", ".woff", ".woff2"}) {
    if (ends_with(r, ext)) return true;
  }
  return false;
}

// Counts by key while the records are read: a hash lookup per record, none while a key repeats the last
// one (a log's lines run in streaks of one address, agent, method), no key copied once it is known. The
// ordered map the top lists read is built once at the end, from the distinct keys only.
class Tally {
 public:
  void add(std::string_view key) {
    if (last_ == nullptr || !same(last_->first, key)) {
      auto it = counts_.find(key);
      if (it == counts_.end()) it = counts_.emplace(std::string(key), 0).first;
      last_ = &*it;  // elements stay in place while the map grows
    }
    ++last_->second;
  }
  CountMap ordered() const { return CountMap(counts_.begin(), counts_.end()); }

 private:
  std::unordered_map<std::string, size_t, utils::TextHash, std::equal_to<>> counts_;
  std::pair<const std::string, size_t>* last_ = nullptr;
};

// The distinct texts of a run of records, views into them; a text repeating the last one is not looked up.
class Distinct {
 public:
  void add(std::string_view text) {
    if (any_ && same(text, last_)) return;
    texts_.insert(text);
    last_ = text;
    any_ = true;
  }
  size_t size() const { return texts_.size(); }

 private:
  std::unordered_set<std::string_view, utils::TextHash, std::equal_to<>> texts_;
  std::string_view last_;
  bool any_ = false;
};

// Records grouped by key while they are read, as Tally counts them: a hash lookup per record, none while a
// key repeats the last one, no key copied once it is known. The ordered map the readers take the groups
// from is built once at the end, from the distinct keys only (where looking each record's key up in it
// compared long keys at every level of its tree).
class Groups {
 public:
  void add(std::string_view key, const Record* record) {
    if (last_ == nullptr || !same(last_->first, key)) {
      auto it = groups_.find(key);
      if (it == groups_.end()) it = groups_.emplace(std::string(key), RecordRefs{}).first;
      last_ = &*it;  // elements stay in place while the map grows
    }
    last_->second.push_back(record);
  }
  std::map<std::string, RecordRefs, std::less<>> ordered() {
    std::map<std::string, RecordRefs, std::less<>> out;
    for (auto& [key, refs] : groups_) out.emplace(key, std::move(refs));
    return out;
  }

 private:
  std::unordered_map<std::string, RecordRefs, utils::TextHash, std::equal_to<>> groups_;
  std::pair<const std::string, RecordRefs>* last_ = nullptr;
};

// "a<sep>b<sep>..." written over `into`: sized once, then each part copied in.
std::string_view joined(std::string& into, char sep, std::initializer_list<std::string_view> parts) {
  size_t size = parts.size() == 0 ? 0 : parts.size() - 1;
  for (std::string_view p : parts) size += p.size();
  into.resize(size);
  char* out = into.data();
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) *out++ = sep;
    if (!p.empty()) std::memcpy(out, p.data(), p.size());
    out += p.size();
    first = false;
  }
  return into;
}

struct AccessSummaryStats {
  RecordRefs slow;
  CountMap status_buckets, methods, endpoints, ips, uas, referers, sources, statuses;
  // Views into the routes, which outlive the stats. The distinct addresses and agents are the keys of
  // `ips` and `uas`.
  Distinct routes;
  std::map<std::string, RecordRefs, std::less<>> anomalies;
  uint64_t bytes_total = 0;
};

AccessSummaryStats collect_stats(const std::vector<Record>& records, const std::vector<std::string_view>& routes) {
  AccessSummaryStats s;
  Tally methods, endpoints, ips, uas, referers, sources, statuses;
  Groups anomalies;
  std::string key;
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    const std::string_view route = routes[i];
    if (r.duration_ms && *r.duration_ms >= 1000) s.slow.push_back(&r);
    methods.add(r.method);
    endpoints.add(joined(key, ' ', {r.method, route}));
    ips.add(r.ip);
    uas.add(r.ua);
    if (!r.referer.empty() && r.referer != "-") referers.add(r.referer);
    sources.add(r.source);
    statuses.add(r.status);
    s.routes.add(route);
    if (!r.status.empty() && (r.status[0] == '4' || r.status[0] == '5')) {
      anomalies.add(joined(key, ' ', {r.status, r.method, route}), &r);
    }
    if (auto b = parse_unsigned(r.bytes)) {
      s.bytes_total = *b > UINT64_MAX - s.bytes_total ? UINT64_MAX : s.bytes_total + *b;
    }
  }
  s.methods = methods.ordered();
  s.statuses = statuses.ordered();
  s.endpoints = endpoints.ordered();
  s.ips = ips.ordered();
  s.uas = uas.ordered();
  s.referers = referers.ordered();
  s.sources = sources.ordered();
  s.anomalies = anomalies.ordered();
  // A status's class is read off the status: the classes are counted over the distinct statuses.
  for (const auto& [status, count] : s.statuses) s.status_buckets[std::string(status_bucket(status))] += count;
  return s;
}

std::string line_of(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  out += '\n';
  return out;
}

std::string render_dict_line(std::string_view tag, const std::vector<std::string>& entries) {
  if (entries.empty()) return {};
  std::string out(tag);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    out += entries[i];
  }
  out += '\n';
  return out;
}

void append_ir(std::string& out, const std::vector<Record>& records, const AccessV3Collection& c,
               const TokenMap& ip_tokens, const TokenMap& ua_tokens) {
  if (!should_emit_access_v3(records.size(), !c.scans.empty())) return;
  if (!ip_tokens.empty()) {
    std::vector<std::string> entries;
    bool attacker_listed = false;
    for (const auto& [ip, count] : sorted_counts(c.ip_counts)) {
      auto it = ip_tokens.find(ip);
      if (it == ip_tokens.end()) continue;
      attacker_listed |= it->second == "$IP_ATK";
      entries.push_back(it->second + "=" + ip + "(" + std::string(ip_class(ip)) + ")");
    }
    // The scan address may rank below the ten listed; it is written in scan, routine and burst lines all
    // the same, so it is defined here too.
    if (!attacker_listed) {
      for (const auto& [ip, token] : ip_tokens) {
        if (token == "$IP_ATK") entries.push_back(token + "=" + ip + "(" + std::string(ip_class(ip)) + ")");
      }
    }
    out += render_dict_line("$W|DICT_IP|", entries);
  }
  if (!ua_tokens.empty()) {
    std::vector<std::string> entries;
    for (const auto& [ua, count] : sorted_counts(c.ua_counts)) {
      auto it = ua_tokens.find(ua);
      if (it == ua_tokens.end()) continue;
      entries.push_back(it->second + "=" + trim_to(ua, 42) + "(" + std::string(ua_class(ua)) + ")");
    }
    out += render_dict_line("$W|DICT_UA|", entries);
  }
  if (records.size() >= 24) {
    size_t e4 = count_of(c.status_bucket_counts, "4xx"), e5 = count_of(c.status_bucket_counts, "5xx");
    double rate = static_cast<double>(e4 + e5) * 100.0 / static_cast<double>(records.size());
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", rate);
    out += "$W|DIAG|err_rate=" + std::string(buf) + "%|4xx=" + std::to_string(e4) + "|5xx=" + std::to_string(e5);
    bool noisy = std::any_of(records.begin(), records.end(), [](const Record& r) {
      return r.source == "Envoy" || r.source == "IIS_W3C" || r.source == "CloudFront";
    });
    if (noisy) {
      out += "|noise=health:" + std::to_string(c.health_count) + ",static:" + std::to_string(c.static_count) +
             ",bot:" + std::to_string(c.bot_count);
    }
    out += '\n';
  }
  size_t written = 0;
  for (const RoutineBucket& b : c.routines) {
    if (written == 8) break;
    if (b.kind == "routine" && b.count == 1) continue;
    std::string avg = b.timed_count == 0 ? "-" : std::to_string(b.total_ms / b.timed_count);
    out += line_of({"$W|ROUTINE|kind=", b.kind, "|", b.status, " ", status_reason(b.status), "|", b.method, " ",
                    b.route, "|count=", std::to_string(b.count), "|ips=", token_set_ref(b.ips, ip_tokens),
                    "|ua=", token_set_ref(b.uas, ua_tokens), "|avg_ms=", avg});
    ++written;
  }
  for (size_t i = 0; i < c.scans.size() && i < 5; ++i) {
    const ScanGroup& g = c.scans[i];
    TextSet ips, uas;
    for (const Record* r : g.records) {
      ips.insert(r->ip);
      uas.insert(r->ua);
    }
    std::string sample;
    size_t k = 0;
    for (const std::string& t : g.targets) {
      if (k++ == 8) break;
      if (!sample.empty()) sample += ',';
      sample += t;
    }
    out += line_of({"!$W|SCAN|source=", token_set_ref(ips, ip_tokens), "|ua=", token_set_ref(uas, ua_tokens),
                    "|window=", g.records.front()->time, "..", g.records.back()->time,
                    "|hits=", std::to_string(g.records.size()), "|targets=", std::to_string(g.targets.size()),
                    "|sample=", sample});
  }
  for (size_t i = 0; i < c.bursts.size() && i < 5; ++i) {
    const RecordRefs& g = c.bursts[i];
    TextSet ips;
    for (const Record* r : g) ips.insert(r->ip);
    const Record& first = *g.front();
    out += line_of({"!$W|BURST|", first.status, " ", status_reason(first.status), "|", first.method, " ",
                    normalize_route(first.path), "|window=", first.time, "..", g.back()->time,
                    "|count=", std::to_string(g.size()), "|ips=", std::to_string(ips.size()),
                    "|sample_ip=", token_set_ref(ips, ip_tokens)});
  }
}

void append_anomalies(std::string& out, const AccessSummaryStats& stats, bool token_switch,
                      const AccessV3Collection& c) {
  std::vector<const std::pair<const std::string, RecordRefs>*> groups;
  for (const auto& entry : stats.anomalies) groups.push_back(&entry);
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto* a, const auto* b) { return a->second.size() > b->second.size(); });
  const bool suppress = token_switch && !c.scan_ips.empty();
  for (size_t i = 0; i < groups.size() && i < 8; ++i) {
    const auto& [key, refs] = *groups[i];
    if (suppress && std::all_of(refs.begin(), refs.end(), [&](const Record* r) { return c.scan_ips.count(r->ip) > 0; })) {
      continue;
    }
    CountMap ips;
    for (const Record* r : refs) inc(ips, r->ip);
    std::string sample = trim_to(compact_spaces(refs.front()->raw), 36);
    std::replace(sample.begin(), sample.end(), '"', '\'');
    out += line_of({"!$W|ANOMALY|", key, "|hits=", std::to_string(refs.size()), "|ips=", top_entries(ips, 5),
                    "|r=", refs.front()->reason, "|sample=\"", sample, "\""});
  }
}

void append_slow(std::string& out, const AccessSummaryStats& stats) {
  RecordRefs slow = stats.slow;
  std::stable_sort(slow.begin(), slow.end(), [](const Record* a, const Record* b) {
    if (!a->duration_ms || !b->duration_ms) return a->duration_ms.has_value() && !b->duration_ms.has_value();
    return *a->duration_ms > *b->duration_ms;
  });
  for (size_t i = 0; i < slow.size() && i < 5; ++i) {
    const Record& r = *slow[i];
    out += line_of({"!$W|SLOW|", r.method, " ", normalize_route(r.path), "|status=", r.status,
                    "|ms=", std::to_string(r.duration_ms.value_or(0)), "|ip=", r.ip, "|ua=", trim_to(r.ua, 60)});
  }
}

}  // namespace

// ---- tallies and top lists ----

void inc(CountMap& counts, std::string_view key) {
  auto it = counts.find(key);
  if (it == counts.end()) it = counts.emplace(std::string(key), 0).first;
  ++it->second;
}

std::vector<std::pair<std::string, size_t>> sorted_counts(const CountMap& counts) {
  std::vector<std::pair<std::string, size_t>> out;
  for (const auto* entry : ranked(counts, 10)) out.emplace_back(entry->first, entry->second);
  return out;
}

std::string top_entries(const CountMap& counts, size_t n) {
  return join_ranked(counts, n, [](std::string_view key) { return trim_to(key, 80); });
}

std::string top_entries_tok(const CountMap& counts, size_t n, const TokenMap& tokens) {
  return join_ranked(counts, n, [&](std::string_view key) { return token_ref(key, tokens); });
}

std::string token_ref(std::string_view value, const TokenMap& tokens) {
  auto it = tokens.find(value);
  return it != tokens.end() ? it->second : trim_to(value, 28);
}

std::string token_set_ref(const TextSet& set, const TokenMap& tokens) {
  if (set.empty()) return "-";
  if (set.size() == 1) return token_ref(*set.begin(), tokens);
  return "Mixed(" + std::to_string(set.size()) + ")";
}

std::string trim_to(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  size_t cut = n;
  // Never split a character: back off over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

// ---- collection ----

namespace {

// What a route and an agent each tell of a request's kind.
struct RouteKind {
  bool health = false;
  bool is_static = false;
};
struct AgentKind {
  bool health = false;
  bool bot = false;
};
RouteKind route_kind_of(std::string_view route) { return {is_health_by_route(route), is_static_route(route)}; }
AgentKind agent_kind_of(std::string_view ua) { return {is_health_by_agent(ua), starts_with(ua_class(ua), "Bot/")}; }

std::string_view kind_of(RouteKind route, AgentKind agent) {
  if (route.health || agent.health) return "health";
  if (route.is_static) return "static";
  if (agent.bot) return "bot";
  return "routine";
}

// routine_kind over the records of one slice: each distinct route and agent is read once.
class KindMemo {
 public:
  std::string_view kind(std::string_view route, std::string_view ua) {
    // The same bytes as the last record's route (a summary hands each record a view of one text a route):
    // no lookup.
    if (last_route_ == nullptr || last_route_->first.data() != route.data() || last_route_->first.size() != route.size()) {
      auto r = routes_.find(route);
      if (r == routes_.end()) r = routes_.emplace(route, route_kind_of(route)).first;
      last_route_ = &*r;
    }
    if (last_agent_ == nullptr || !same(last_agent_->first, ua)) {
      auto a = agents_.find(ua);
      if (a == agents_.end()) a = agents_.emplace(ua, agent_kind_of(ua)).first;
      last_agent_ = &*a;
    }
    return kind_of(last_route_->second, last_agent_->second);
  }

 private:
  // The agent of the record before: a log's lines run in streaks of one agent.
  const std::pair<const std::string_view, AgentKind>* last_agent_ = nullptr;
  const std::pair<const std::string_view, RouteKind>* last_route_ = nullptr;
  // Views into the records and routes, which outlive the memo.
  std::unordered_map<std::string_view, RouteKind, utils::TextHash, std::equal_to<>> routes_;
  std::unordered_map<std::string_view, AgentKind, utils::TextHash, std::equal_to<>> agents_;
};

}  // namespace

std::string_view routine_kind(std::string_view route, std::string_view ua) {
  return kind_of(route_kind_of(route), agent_kind_of(ua));
}

namespace {

// The statuses a scan is made of.
bool is_scan_status(std::string_view status) {
  return status.size() == 3 && status[0] == '4' && status[1] == '0' && (status[2] == '4' || status[2] == '3');
}

// A routine bucket while the records are read, with the address and agent of its last record.
struct OpenBucket {
  RoutineBucket bucket;
  std::string_view last_ip, last_ua;
};

// The collection of a slice's records, given the same records' stats: its counts by address, agent and
// status class are those the stats hold already, copied rather than tallied again.
AccessV3Collection collect_collection(const std::vector<Record>& records, const std::vector<std::string_view>& routes,
                                      const AccessSummaryStats& stats) {
  AccessV3Collection c;
  Groups scan_groups, burst_groups;
  // Buckets by key, found by hash while the records are read and taken in key order at the end.
  std::unordered_map<std::string, OpenBucket, utils::TextHash, std::equal_to<>> buckets;
  KindMemo kinds;
  std::string key;
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    const std::string_view route = routes[i];
    std::string_view kind = kinds.kind(route, r.ua);
    // kind_of gives one of four words, told apart by their first letters.
    switch (kind[0]) {
      case 'h': ++c.health_count; break;
      case 's': ++c.static_count; break;
      case 'b': ++c.bot_count; break;
      default: break;
    }
    if (is_scan_status(r.status)) scan_groups.add(joined(key, '|', {r.ip, r.ua}), &r);
    const char lead = r.status.empty() ? '\0' : r.status[0];
    if (lead == '5') burst_groups.add(joined(key, '|', {r.status, r.method, route}), &r);
    if (lead == '4' || lead == '5') continue;
    joined(key, '|', {kind, r.status, r.method, route});
    auto it = buckets.find(key);
    const bool fresh = it == buckets.end();
    if (fresh) it = buckets.emplace(key, OpenBucket{}).first;
    OpenBucket& open = it->second;
    RoutineBucket& b = open.bucket;
    if (fresh) {
      b.status = r.status;
      b.method = r.method;
      b.route = route;
      b.kind = kind;
    }
    ++b.count;
    // A bucket's records run in streaks of one address and agent: a text equal to the bucket's last one
    // is in its set already.
    if (b.count == 1 || !same(r.ip, open.last_ip)) b.ips.insert(r.ip);
    if (b.count == 1 || !same(r.ua, open.last_ua)) b.uas.insert(r.ua);
    open.last_ip = r.ip;
    open.last_ua = r.ua;
    if (r.duration_ms) {
      b.total_ms = *r.duration_ms > UINT64_MAX - b.total_ms ? UINT64_MAX : b.total_ms + *r.duration_ms;
      ++b.timed_count;
    }
  }
  c.ip_counts = stats.ips;
  c.ua_counts = stats.uas;
  c.status_bucket_counts = stats.status_buckets;
  auto scan_candidates = scan_groups.ordered();
  auto burst_candidates = burst_groups.ordered();
  for (auto& [key, refs] : burst_candidates) {
    if (refs.size() >= 3) c.bursts.push_back(std::move(refs));
  }

  // Whether the route of record i is a sensitive probe, kept a record (both scan readings ask it of the
  // same 404 and 403 records) and read once a route, however many records ask for it.
  std::vector<int8_t> probes_at(records.size(), -1);
  std::unordered_map<std::string_view, bool, utils::TextHash, std::equal_to<>> probe_routes;
  auto probe_at = [&](size_t i) {
    if (probes_at[i] < 0) {
      auto [it, fresh] = probe_routes.try_emplace(routes[i]);
      if (fresh) it->second = is_sensitive_probe(routes[i]);
      probes_at[i] = it->second ? 1 : 0;
    }
    return probes_at[i] == 1;
  };
  // Scans: one client asking for many routes or for sensitive ones ...
  std::vector<ScanGroup> per_client;
  for (auto& [key, refs] : scan_candidates) {
    if (refs.size() < 5) continue;
    ScanGroup g;
    size_t sensitive = 0;
    for (const Record* r : refs) {
      const size_t i = static_cast<size_t>(r - records.data());
      g.targets.emplace(routes[i]);
      sensitive += probe_at(i) ? 1 : 0;
    }
    if (g.targets.size() < 4 && sensitive < 2) continue;
    g.records = std::move(refs);
    per_client.push_back(std::move(g));
  }
  // ... or sensitive probes spread over several clients.
  ScanGroup probes;
  TextSet probe_ips;
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (is_scan_status(r.status) && probe_at(i)) {
      probes.records.push_back(&r);
      probes.targets.emplace(routes[i]);
      probe_ips.insert(r.ip);
    }
  }
  if (probes.records.size() >= 6 && probe_ips.size() >= 2) {
    c.scans.push_back(std::move(probes));
    c.scan_ips = std::move(probe_ips);
  } else {
    c.scans = std::move(per_client);
    for (const ScanGroup& g : c.scans) c.scan_ips.insert(g.records.front()->ip);
  }

  std::vector<std::pair<std::string_view, RoutineBucket*>> by_key;
  by_key.reserve(buckets.size());
  for (auto& [bucket_key, open] : buckets) by_key.emplace_back(bucket_key, &open.bucket);
  std::sort(by_key.begin(), by_key.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  c.routines.reserve(by_key.size());
  for (auto& [bucket_key, b] : by_key) c.routines.push_back(std::move(*b));
  std::stable_sort(c.routines.begin(), c.routines.end(), [](const RoutineBucket& a, const RoutineBucket& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.route < b.route;
  });
  return c;
}

}  // namespace

AccessV3Collection collect_access_v3_collection(const std::vector<Record>& records,
                                                const std::vector<std::string>& routes) {
  const std::vector<std::string_view> views(routes.begin(), routes.end());
  return collect_collection(records, views, collect_stats(records, views));
}

// ---- tokens ----

TokenMap build_ip_tokens(const AccessV3Collection& c) {
  TokenMap tokens;
  if (!c.scan_ips.empty()) tokens[*c.scan_ips.begin()] = "$IP_ATK";
  size_t n = 1;
  for (const auto& [ip, count] : sorted_counts(c.ip_counts)) {
    if (tokens.count(ip) > 0) continue;
    tokens[ip] = "$IP" + std::to_string(n++);
  }
  return tokens;
}

std::string_view ua_token_base(std::string_view ua) {
  std::string l = utils::ascii_lower(ua);
  static constexpr std::pair<std::string_view, std::string_view> kBases[] = {
      {"kube-probe", "$UA_KUBE"},     {"elb-healthchecker", "$UA_ELB"}, {"googlebot", "$UA_BOT_GOOGLE"},
      {"bingbot", "$UA_BOT_BING"},    {"python-requests", "$UA_REQ"},   {"curl/", "$UA_CLI"},
      {"wget/", "$UA_CLI"},           {"mozilla/", "$UA_BROWSER"},
  };
  for (const auto& [needle, base] : kBases) {
    if (contains(l, needle)) return base;
  }
  return "$UA";
}

TokenMap build_ua_tokens(const AccessV3Collection& c) {
  TokenMap tokens;
  TextSet used;
  size_t rank = 0;
  for (const auto& [ua, count] : sorted_counts(c.ua_counts)) {
    ++rank;
    std::string token(ua_token_base(ua));
    if (used.count(token) > 0) token += std::to_string(rank);
    used.insert(token);
    tokens[ua] = std::move(token);
  }
  return tokens;
}

// ---- the summary ----

namespace {

// The summary of a text's lines, read from their bodies alone: it ends with a line feed whatever the
// text ends with.
std::optional<AccessSummary> summary_of_lines(const std::vector<utils::LineView>& lines) {
  // A record is large (its fields are strings of their own) and most lines of an access log are one: the
  // room for one a line is taken at once, where growing by doubling would hold the old list and the new
  // one together, three times the records, as the last lines are read. Room no record takes is never
  // written.
  std::vector<Record> records;
  records.reserve(lines.size());
  std::vector<std::string_view> copied;
  std::optional<W3cState> w3c;
  std::optional<CsvState> csv;
  for (const utils::LineView& l : lines) {
    std::string_view trimmed = utils::trim(l.body);
    // A W3C header and every other comment open with '#': most lines are neither.
    if (!trimmed.empty() && trimmed[0] == '#') {
      if (auto state = w3c_header(trimmed)) w3c = std::move(state);
      continue;
    }
    // Where the first CSV cell ends: read once for the header test and the record.
    const size_t first_end = first_csv_cell_end(trimmed);
    if (auto header = csv_header_cut(trimmed, first_end)) {
      csv = std::move(header);
      continue;
    }
    // Noise takes in the empty lines too: what is left is read as a record, or copied.
    if (is_cloudwatch_table_noise(trimmed)) continue;
    if (parse_record_line_cut_into(records, trimmed, l.body, csv ? &*csv : nullptr, w3c ? &*w3c : nullptr, first_end)) {
      // A status the summary cannot stand for rules it out: the lines after it need no reading.
      const std::string& status = records.back().status;
      if (starts_with(status, "1") || (starts_with(status, "3") && status != "304")) return std::nullopt;
    } else {
      copied.push_back(l.body);
    }
  }
  if (records.size() < 2) return std::nullopt;

  // A log asks for few distinct paths, mostly several in a row: each is normalised once, and every record
  // holds a view of its route. The keys are views into the records, which stay in place from here on.
  std::deque<std::string> route_texts;
  std::unordered_map<std::string_view, std::string_view, utils::TextHash, std::equal_to<>> route_of;
  std::vector<std::string_view> routes;
  routes.reserve(records.size());
  const std::string* last_path = nullptr;
  for (const Record& r : records) {
    if (last_path == nullptr || *last_path != r.path) {
      auto [it, fresh] = route_of.try_emplace(r.path);
      if (fresh) it->second = route_texts.emplace_back(normalize_route(r.path));
      routes.push_back(it->second);
    } else {
      routes.push_back(routes.back());
    }
    last_path = &r.path;
  }
  AccessSummaryStats stats = collect_stats(records, routes);

  std::string out;
  for (std::string_view line : copied) out.append(line).append("\n");
  const std::string n = std::to_string(records.size());
  if (stats.anomalies.empty() && stats.slow.empty() && stats.routes.size() == 1) {
    out += line_of({"$W|SUMMARY|records=", n, "|2xx=", std::to_string(count_of(stats.status_buckets, "2xx")),
                    "|3xx=", std::to_string(count_of(stats.status_buckets, "3xx")), "|4xx=0|5xx=0|TOP_URL=",
                    top_entries(stats.endpoints, 3), "|TOP_IP=", top_entries(stats.ips, 5),
                    "|TOP_UA=", top_entries(stats.uas, 3)});
  } else {
    AccessV3Collection collection = collect_collection(records, routes, stats);
    TokenMap ip_tokens = build_ip_tokens(collection);
    TokenMap ua_tokens = build_ua_tokens(collection);
    auto bucket = [&](std::string_view b) { return std::to_string(count_of(stats.status_buckets, b)); };
    out += line_of({"$W|SUMMARY|records=", n, "|window=", records.front().time, "..", records.back().time,
                    "|2xx=", bucket("2xx"), "|3xx=", bucket("3xx"), "|4xx=", bucket("4xx"), "|5xx=", bucket("5xx"),
                    "|other=", bucket("other"), "|ips=", std::to_string(stats.ips.size()),
                    "|urls=", std::to_string(stats.routes.size()), "|ua=", std::to_string(stats.uas.size()),
                    "|bytes=", std::to_string(stats.bytes_total), "|st=", top_entries(stats.statuses, 8),
                    "|m=", top_entries(stats.methods, 6), "|src=", top_entries(stats.sources, 4)});
    out += line_of({"$W|TOP_URL|", top_entries(stats.endpoints, 8)});
    const bool token_switch = should_emit_access_v3(records.size(), !collection.scans.empty());
    out += "$W|TOP_IP|";
    out += token_switch ? top_entries_tok(stats.ips, 8, ip_tokens) : top_entries(stats.ips, 8);
    out += "|$W|TOP_UA|";
    out += token_switch ? top_entries_tok(stats.uas, 6, ua_tokens) : top_entries(stats.uas, 6);
    if (!stats.referers.empty()) out += "|$W|TOP_REF|" + top_entries(stats.referers, 6);
    out += '\n';
    append_ir(out, records, collection, ip_tokens, ua_tokens);
    append_anomalies(out, stats, token_switch, collection);
    append_slow(out, stats);
  }
  return AccessSummary{std::move(out), records.size()};
}

}  // namespace

std::string_view lines_key(std::string_view text, const std::vector<utils::LineView>& lines) {
  if (lines.empty()) return text.substr(0, 0);
  const std::string_view body = lines.back().body;
  return text.substr(0, static_cast<size_t>(body.data() - text.data()) + body.size());
}

std::optional<AccessSummary> compress_access_records(std::string_view text) {
  return compress_access_records(text, utils::cut_lines(text));
}

std::optional<AccessSummary> compress_access_records(std::string_view text, const std::vector<utils::LineView>& lines) {
  // A slice is read twice in a compression (a document region's trial, then its road): the summary is kept
  // in the call's memo for the second reading, known by the text its lines' bodies come from.
  static constexpr char kMemoTag = 0;
  std::optional<AccessSummary> summary;
  if (utils::CallMemo* memo = utils::active_call_memo()) {
    const std::string_view key = lines_key(text, lines);
    if (auto kept = memo->find_text<std::optional<AccessSummary>>(&kMemoTag, key)) {
      summary = *kept;
    } else {
      summary = summary_of_lines(lines);
      const size_t bytes = sizeof(summary) + (summary ? summary->text.capacity() : 0);
      memo->keep_text(&kMemoTag, key, std::make_shared<const std::optional<AccessSummary>>(summary), bytes);
    }
  } else {
    summary = summary_of_lines(lines);
  }
  // The summary ends with a line feed exactly when the slice does.
  if (summary && !ends_with(text, "\n") && !summary->text.empty() && summary->text.back() == '\n') {
    summary->text.pop_back();
  }
  return summary;
}

}  // namespace ql::plugins::web_log_plugin
