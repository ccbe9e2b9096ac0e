// Reading cloud log lines: line tests, value compaction, provider inference, the JSON, CSV, pipe-table and
// plain-text record shapes, record collection and the detection signals.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>

#include <nlohmann/json.hpp>

#include "core/utils/block_scan.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/cloud_log_plugin/types.hpp"
#include "plugins/infra_tools_common/types.hpp"
#include "plugins/web_log_plugin/types.hpp"

namespace ql::plugins::cloud_log_plugin {

namespace utils = core::utils;
using Json = nlohmann::json;

namespace {

bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// A lower-cased (ASCII letters only) copy of a text for case-blind substring tests; the thread keeps the
// buffers for the next copy.
class Lowered {
 public:
  explicit Lowered(std::string_view text) {
    std::vector<std::string>& pool = buffers();
    if (!pool.empty()) {
      buf_ = std::move(pool.back());
      pool.pop_back();
    }
    buf_.assign(text);
    for (char& c : buf_) c = lower(c);
  }
  ~Lowered() { buffers().push_back(std::move(buf_)); }
  Lowered(const Lowered&) = delete;
  Lowered& operator=(const Lowered&) = delete;

  std::string_view view() const { return buf_; }
  bool has(std::string_view needle) const { return buf_.find(needle) != std::string::npos; }
  bool has_any(std::initializer_list<std::string_view> needles) const {
    return std::any_of(needles.begin(), needles.end(), [this](std::string_view n) { return has(n); });
  }

 private:
  static std::vector<std::string>& buffers() {
    thread_local std::vector<std::string> pool;
    return pool;
  }
  std::string buf_;
};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}
bool any_contains(std::string_view hay, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [hay](std::string_view n) { return contains(hay, n); });
}
bool lower_is_one_of(std::string_view word, std::span<const std::string_view> list) {
  return std::any_of(list.begin(), list.end(), [word](std::string_view w) { return iequals(word, w); });
}

// "oci" standing as a word of its own in a lower-cased text: no ASCII letter or digit on either side.
bool contains_word_oci(std::string_view low) {
  for (size_t at = low.find("oci"); at != std::string_view::npos; at = low.find("oci", at + 1)) {
    const bool left = at == 0 || !is_alnum(low[at - 1]);
    const bool right = at + 3 >= low.size() || !is_alnum(low[at + 3]);
    if (left && right) return true;
  }
  return false;
}

// Case-insensitive (ASCII only) alternation of literal needles, for one pass over a large text.
std::string ascii_ci_alternation(std::initializer_list<std::string_view> needles) {
  std::string pattern;
  for (std::string_view n : needles) {
    if (!pattern.empty()) pattern += '|';
    for (char c : n) {
      const char l = lower(c);
      if (l >= 'a' && l <= 'z') {
        pattern += '[';
        pattern += l;
        pattern += static_cast<char>(l - 32);
        pattern += ']';
      } else {
        pattern += utils::regex_escape(std::string_view(&c, 1));
      }
    }
  }
  return pattern;
}
std::string alternation(std::initializer_list<std::string_view> needles) {
  std::string pattern;
  for (std::string_view n : needles) {
    if (!pattern.empty()) pattern += '|';
    pattern += utils::regex_escape(n);
  }
  return pattern;
}

constexpr std::string_view kTimeLike[] = {"time", "__time__", "datetime", "timestamp", "@timestamp", "timegenerated"};
constexpr std::string_view kMessageLike[] = {"msg",        "log",        "message",     "content",    "@message",
                                             "logmessage", "logcontent", "textpayload", "log_content"};
constexpr std::string_view kMessageNames[] = {"message",     "@message",   "msg",        "log",         "content",
                                              "textPayload", "LogMessage", "logContent", "log_content", "Content"};
constexpr std::string_view kTimeNames[] = {"timestamp", "time", "TimeGenerated", "__time__", "@timestamp", "datetime"};
constexpr std::string_view kSourceNames[] = {
    "logStream", "@logStream", "logStreamName", "resourceId",   "resource",       "Category",
    "source",    "__source__", "resourceName",  "topic",        "logsetName",     "logGroupName",
    "containerName", "cloud_RoleName", "scriptName", "rayID", "RayID"};
constexpr std::string_view kLevelNames[] = {"level", "severity", "SeverityLevel", "LogLevel",
                                            "type",  "status",   "levelName"};
constexpr std::string_view kEnvelope[] = {
    "msg",        "log",          "time",         "type",          "topic",         "rayid",        "level",
    "source",     "status",       "message",      "content",       "__time__",      "datetime",     "@message",
    "resource",   "category",     "severity",     "loglevel",      "timestamp",     "logstream",    "levelname",
    "@timestamp", "logmessage",   "logcontent",   "@logstream",    "resourceid",    "__source__",   "logsetname",
    "scriptname", "textpayload",  "log_content",  "resourcename",  "loggroupname",  "timegenerated",
    "logstreamname", "containername", "severitylevel", "cloud_rolename"};
constexpr std::string_view kPipeLevels[] = {"INFO", "WARN", "ERROR", "DEBUG", "TRACE", "WARNING", "CRITICAL"};

bool has_time_and_message_word(const Cells& cells) {
  bool time = false, message = false;
  for (const std::string& c : cells) {
    time = time || lower_is_one_of(c, kTimeLike);
    message = message || lower_is_one_of(c, kMessageLike);
  }
  return time && message;
}

}  // namespace

// ---- line tests ----------------------------------------------------------------------------------------

// The words one of which every cloud command line holds, in some case.
#define QL_CLOUD_COMMAND_WORDS \
  "aws ", "gcloud logging", "az monitor", "aliyun", "oci logging", "tccli cls", "hcloud lts", "wrangler tail"

bool is_cloud_command_line(std::string_view text) {
  // Every form holds a space; most lines without one are settled without a copy.
  if (text.find(' ') == std::string_view::npos) return false;
  // Each form holds one of these words in some case: a line holding none is settled without a copy.
  static const infra_tools_common::AsciiWords kWords = {QL_CLOUD_COMMAND_WORDS};
  if (!kWords.found_in(text)) return false;
  const Lowered low(text);
  if (low.has("aws ") && low.has(" logs ")) return true;
  return low.has_any({"gcloud logging", "az monitor", " aliyun ", "oci logging", "tccli cls", "hcloud lts",
                      "wrangler tail"}) ||
         low.view().starts_with("aliyun ");
}

bool is_table_noise(std::string_view text) {
  const std::string_view t = utils::trim(text);
  if (t.empty()) return true;
  if (std::all_of(t.begin(), t.end(), [](char c) { return c == '-' || c == '+'; })) return true;
  if (t.size() >= 4 && (t.starts_with("|---") || t.starts_with("|==="))) return true;
  if (t.find('|') == std::string_view::npos) return false;
  // A header row's column names, in any ASCII case ("logmessage" holds "message").
  static const infra_tools_common::AsciiWords kColumns = {"timestamp", "timegenerated", "message"};
  return kColumns.found_in(t);
}

// ---- value compaction ----------------------------------------------------------------------------------

std::string compact_spaces(std::string_view text) { return web_log_plugin::compact_spaces(text); }

std::string compact_cloud_time(std::string_view text) {
  const std::string_view t = utils::trim(text);
  const size_t tee = t.find('T');
  if (tee == std::string_view::npos) return std::string(t);
  const std::string_view rest = t.substr(tee + 1);
  const std::string_view clock = rest.substr(0, rest.find_first_of("+.Z"));
  if (clock.empty()) return std::string(t);
  std::string out(t.substr(0, tee));
  out += ' ';
  out += clock;
  return out;
}

std::string compact_cloud_source(std::string_view text) {
  const size_t first = text.find('/');
  if (first == std::string_view::npos) return std::string(text);
  const size_t second = text.find('/', first + 1);
  if (second == std::string_view::npos) return std::string(text);
  const size_t last = text.rfind('/');
  std::string_view tail = text.substr(last + 1);
  if (tail.size() > 8 && (static_cast<unsigned char>(tail[8]) & 0xC0) != 0x80) tail = tail.substr(0, 8);
  std::string out(text.substr(0, second + 1));
  out += tail;
  return out;
}

std::string compact_long_value(std::string_view text, size_t limit) {
  const std::string_view t = utils::trim(text);
  size_t chars = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if ((static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) continue;
    if (chars == limit) {
      std::string out(t.substr(0, i));
      out += "<TRUNCATED>";
      return out;
    }
    ++chars;
  }
  return std::string(t);
}

std::optional<std::string> extract_object_field(std::string_view text, std::string_view field) {
  const auto quoted_key = [field](char quote) {
    std::string key(1, quote);
    key.append(field);
    key.push_back(quote);
    key.push_back(':');
    return key;
  };
  std::string key = quoted_key('\'');
  size_t at = text.find(key);
  if (at == std::string_view::npos) {
    key = quoted_key('"');
    at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
  }
  const std::string_view rest = utils::trim_start(text.substr(at + key.size()));
  if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
    const size_t close = rest.find(rest[0], 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(1, close - 1));
  }
  size_t end = rest.find(',');
  if (end == std::string_view::npos) end = rest.find('}');
  return std::string(utils::trim(rest.substr(0, end)));
}

// ---- provider inference --------------------------------------------------------------------------------

std::string_view infer_provider(std::string_view text) {
  const Lowered low(text);
  if (low.has_any({"huaweicloud", "hcloud", "lts/", "log_content", "loggroupname"})) return "huawei";
  if (low.has_any({"tencentcloud", "tccli", "cls/", "logsetname"})) return "tencent";
  if (low.has_any({"cloudflare", "wrangler", "rayid", "scriptname"})) return "cloudflare";
  if (contains_word_oci(low.view()) || low.has_any({"ocid1.", "oraclecloud"})) return "oci";
  if (low.has_any({"loggroup", "logstream", "ecs/"})) return "aws";
  if (low.has_any({"textpayload", "gcloud", "logname", "googleapis.com", "projects/"})) return "gcp";
  if (low.has_any({"timegenerated", "microsoft.", "resourceid"})) return "azure";
  if (low.has_any({"__time__", "__source__", "aliyun"})) return "aliyun";
  return "cloud";
}

std::optional<std::string_view> infer_provider_from_headers(const Cells& headers) {
  struct Group {
    std::initializer_list<std::string_view> names;
    std::string_view label;
  };
  static const Group groups[] = {
      {{"__source__", "__time__"}, "aliyun"},
      {{"logsetname", "logcontent"}, "tencent"},
      {{"log_content", "loggroupname"}, "huawei"},
      {{"resourceid", "timegenerated"}, "azure"},
      {{"severitylevel", "cloud_rolename"}, "azure"},
      {{"@message", "logstreamname", "@timestamp"}, "aws"},
      {{"clientrequesturi", "rayid"}, "cloudflare"},
  };
  for (const Group& g : groups) {
    for (const std::string& h : headers) {
      for (std::string_view n : g.names)
        if (iequals(h, n)) return g.label;
    }
  }
  return std::nullopt;
}

// ---- JSON records --------------------------------------------------------------------------------------

namespace {

using KeyPath = std::initializer_list<std::string_view>;

const Json* json_at_path(const Json& value, KeyPath path) {
  const Json* at = &value;
  for (std::string_view key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

std::optional<std::string> scalar_text(const Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  if (v.is_boolean()) return std::string(v.get<bool>() ? "true" : "false");
  // The JSON writer prints integers as integers and other numbers in their shortest round-trip form.
  if (v.is_number()) return v.dump();
  return std::nullopt;
}

std::optional<std::string> first_json_string(const Json& value, std::initializer_list<KeyPath> paths) {
  for (KeyPath path : paths) {
    if (const Json* at = json_at_path(value, path)) {
      if (auto text = scalar_text(*at)) return text;
    }
  }
  return std::nullopt;
}

std::optional<std::string> first_object_string(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    if (it->is_string()) {
      const std::string_view t = utils::trim(it->get_ref<const std::string&>());
      if (!t.empty()) return std::string(t);
    } else if (it->is_number() || it->is_boolean()) {
      return scalar_text(*it);
    }
  }
  return std::nullopt;
}

struct AccessKeys {
  KeyPath start;
  std::initializer_list<std::string_view> client, method, url, status;
};

// The facts of a request record besides method, URL and status, each under the names its services use,
// written "<label>=<value>" when present.
struct AccessFact {
  std::string_view label;
  std::initializer_list<std::string_view> keys;
};

// A request record (a load balancer's or CDN's JSON) written as a line of its own facts:
// "<METHOD> <url> <status>" and then each further fact present, as written. Nothing is supplied that the
// record does not hold (no level, port, protocol or reason phrase).
std::optional<std::string> synthesize_http_access_from_path(const Json& value, const AccessKeys& keys) {
  const Json* at = json_at_path(value, keys.start);
  if (at == nullptr) return std::nullopt;
  auto method = first_object_string(*at, keys.method);
  if (!method) return std::nullopt;
  auto url = first_object_string(*at, keys.url);
  if (!url) return std::nullopt;
  auto status = first_object_string(*at, keys.status);
  if (!status) return std::nullopt;
  static const AccessFact kAccessFacts[] = {
      {"proto", {"protocol", "ClientRequestProtocol"}},
      {"bytes", {"responseSize", "EdgeResponseBytes", "sent_bytes", "bytes"}},
      {"latency", {"latency", "EdgeTimeToFirstByteMs", "OriginResponseTime", "request_processing_time"}},
      {"ip", {}},  // the client, read with the record's client keys
      {"ua", {"userAgent", "ClientRequestUserAgent", "user_agent"}},
      {"referer", {"referer", "ClientRequestReferer"}},
  };
  std::string line = *method + " " + *url + " " + *status;
  for (const AccessFact& fact : kAccessFacts) {
    auto found = fact.label == "ip" ? first_object_string(*at, keys.client) : first_object_string(*at, fact.keys);
    if (!found) continue;
    line += ' ';
    line += fact.label;
    line += '=';
    const bool quote = found->find(' ') != std::string::npos;
    if (quote) line += '"';
    line += *found;
    if (quote) line += '"';
  }
  return line;
}

std::optional<std::string> synthesize_http_access_message(const Json& value) {
  static const AccessKeys attempts[] = {
      {{"httpRequest"},
       {"remoteIp", "clientIp", "ClientIP", "sourceIp", "ip"},
       {"requestMethod", "method", "ClientRequestMethod"},
       {"requestUrl", "requestUri", "url", "ClientRequestURI"},
       {"status", "statusCode", "EdgeResponseStatus"}},
      {{"jsonPayload"},
       {"remoteIp", "clientIp", "ClientIP", "sourceIp", "ip"},
       {"requestMethod", "method", "ClientRequestMethod"},
       {"requestUrl", "requestUri", "path", "url", "ClientRequestURI"},
       {"status", "statusCode", "EdgeResponseStatus"}},
      {{},
       {"ClientIP", "remoteIp", "clientIp", "sourceIp", "ip"},
       {"ClientRequestMethod", "requestMethod", "method"},
       {"ClientRequestURI", "requestUrl", "requestUri", "path", "url"},
       {"EdgeResponseStatus", "status", "statusCode", "elb_status_code"}},
  };
  for (const AccessKeys& keys : attempts) {
    if (auto line = synthesize_http_access_from_path(value, keys)) return line;
  }
  return std::nullopt;
}

// The monitored resource of a Google Cloud entry: its type and the labels that name it, joined by "/"
// ("k8s_container/orders/orders-api-7f9c6b5d4-x2kqz/orders-api"); nothing without a typed resource.
std::optional<std::string> gcp_resource(const Json& value) {
  const Json* resource = json_at_path(value, {"resource"});
  if (resource == nullptr) return std::nullopt;
  auto type = first_object_string(*resource, {"type"});
  if (!type) return std::nullopt;
  std::string out = *type;
  if (const Json* labels = json_at_path(*resource, {"labels"})) {
    for (std::string_view key : {"namespace_name", "pod_name", "container_name", "service_name", "revision_name",
                                 "function_name", "instance_id", "forwarding_rule_name", "backend_service_name"}) {
      if (auto label = first_object_string(*labels, {key})) out += "/" + *label;
    }
  }
  return out;
}

std::string infer_provider_from_json(const Json& value, std::string_view line) {
  struct Group {
    std::initializer_list<std::string_view> members;
    std::string_view label;
  };
  static const Group groups[] = {
      {{"logGroup", "logStream", "logStreamName", "@logStream", "@message"}, "aws"},
      {{"textPayload", "jsonPayload", "protoPayload", "logName"}, "gcp"},
      {{"TimeGenerated", "resourceId"}, "azure"},
      {{"__time__", "__source__"}, "aliyun"},
      {{"logsetName", "topic"}, "tencent"},
      {{"logGroupName", "log_content"}, "huawei"},
      {{"scriptName", "rayID", "RayID", "EdgeStartTimestamp", "ClientRequestURI"}, "cloudflare"},
  };
  for (const Group& g : groups) {
    for (std::string_view m : g.members)
      if (value.contains(m)) return std::string(g.label);
  }
  const std::string kind = first_json_string(value, {{"source"}, {"type"}}).value_or("");
  if (Lowered(kind).has_any({"ocid1.", "oraclecloud"})) return "oci";
  return std::string(infer_provider(line));
}

}  // namespace

std::optional<CloudRecord> parse_json_record(std::string_view line) {
  // Only an object can give a record; deep nesting is refused before the parser sees it.
  if (line.empty() || line.front() != '{' || utils::json::nesting_exceeds(line, kMaxJsonDepth)) return std::nullopt;
  const Json value = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto message = first_json_string(value, {{"message"},
                                           {"@message"},
                                           {"log"},
                                           {"msg"},
                                           {"content"},
                                           {"textPayload"},
                                           {"jsonPayload", "message"},
                                           {"jsonPayload", "msg"},
                                           {"protoPayload", "status", "message"},
                                           {"properties", "message"},
                                           {"LogMessage"},
                                           {"ResultDescription"},
                                           {"Message"},
                                           {"data", "message"},
                                           {"data", "logContent"},
                                           {"data", "content"},
                                           {"logContent"},
                                           {"log_content"},
                                           {"Content"},
                                           {"event"},
                                           {"request", "url"}});
  if (!message) message = synthesize_http_access_message(value);
  if (!message) return std::nullopt;
  CloudRecord r;
  r.provider = infer_provider_from_json(value, line);
  r.time = first_json_string(value, {{"timestamp"},
                                     {"time"},
                                     {"@timestamp"},
                                     {"datetime"},
                                     {"TimeGenerated"},
                                     {"__time__"},
                                     {"receiveTimestamp"},
                                     {"eventTime"},
                                     {"timeLocal"},
                                     {"Timestamp"},
                                     {"timeUnixNano"},
                                     {"EdgeStartTimestamp"}})
               .value_or("");
  r.source = first_json_string(value, {{"logStream"},
                                       {"@logStream"},
                                       {"logStreamName"},
                                       {"logName"},
                                       {"resource", "labels", "container_name"},
                                       {"resourceId"},
                                       {"Category"},
                                       {"__source__"},
                                       {"source"},
                                       {"resourceName"},
                                       {"topic"},
                                       {"logsetName"},
                                       {"logGroupName"},
                                       {"containerName"},
                                       {"cloud_RoleName"},
                                       {"scriptName"},
                                       {"rayID"},
                                       {"RayID"}});
  r.level = first_json_string(value, {{"level"},
                                      {"severity"},
                                      {"SeverityLevel"},
                                      {"LogLevel"},
                                      {"priority"},
                                      {"type"},
                                      {"status"},
                                      {"levelName"},
                                      {"Level"}});  // Azure Monitor rows
  r.resource = gcp_resource(value);
  r.message = std::move(*message);
  return r;
}

// ---- CSV and pipe-table records ------------------------------------------------------------------------

namespace {

// Calls fn(field) for each field of a CSV line, trimmed, with quotes taken off ("" inside quotes is one
// quote); one buffer serves all fields.
template <class Fn>
void for_each_csv_field(std::string_view line, Fn&& fn) {
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (c == ',' && !quoted) {
      fn(utils::trim(field));
      field.clear();
    } else {
      field += c;
    }
  }
  fn(utils::trim(field));
}

}  // namespace

Cells split_csv_line(std::string_view line) {
  Cells cells;
  for_each_csv_field(line, [&](std::string_view f) { cells.emplace_back(f); });
  return cells;
}

namespace {

// Whether "time" stands in `line` in some case once the quotes among its letters are passed over: every
// time name holds it, and a field's text is the line's bytes with the quotes that open and close its
// quoted pieces left out.
bool holds_time_between_quotes(std::string_view line) {
  static constexpr std::string_view kWord = "time";
  // Only the places of a 't' in either case are read on from: a quoted access line holds some hundreds
  // of bytes and a handful of them.
  return utils::any_place_of_either_letter(line, kWord[0], kWord[0], [&](size_t at) {
    size_t j = at + 1, k = 1;
    while (j < line.size() && k < kWord.size()) {
      if (line[j] == '"') {
        ++j;
      } else if (lower(line[j]) == kWord[k]) {
        ++j;
        ++k;
      } else {
        break;
      }
    }
    return k == kWord.size();
  });
}

}  // namespace

std::optional<Cells> parse_csv_header(std::string_view line) {
  if (!contains(line, ",")) return std::nullopt;
  // Each time name holds "time" in some case: as a piece of the line when it has no quotes, else once
  // the quotes are passed over.
  static const infra_tools_common::AsciiWords kTime = {"time"};
  if (!contains(line, "\"") ? !kTime.found_in(line) : !holds_time_between_quotes(line)) return std::nullopt;
  bool time = false, message = false;
  for_each_csv_field(line, [&](std::string_view f) {
    time = time || lower_is_one_of(f, kTimeLike);
    message = message || lower_is_one_of(f, kMessageLike);
  });
  if (!time || !message) return std::nullopt;
  return split_csv_line(line);
}

std::optional<std::string> pick_field_by_header_names(const Cells& headers, const Cells& cells,
                                                      std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    auto it = std::find_if(headers.begin(), headers.end(), [name](const std::string& h) { return iequals(h, name); });
    if (it == headers.end()) continue;
    const size_t i = static_cast<size_t>(it - headers.begin());
    if (i >= cells.size()) continue;
    const std::string_view c = utils::trim(cells[i]);
    if (!c.empty()) return std::string(c);
  }
  return std::nullopt;
}

bool is_cloud_envelope_header(std::string_view name) { return lower_is_one_of(name, kEnvelope); }

std::string merge_structured_message_fields(const Cells& headers, const Cells& cells, std::string_view message) {
  const std::string_view m = utils::trim(message);
  std::vector<std::string> extras;
  for (size_t i = 0; i < cells.size(); ++i) {
    const std::string_view c = utils::trim(cells[i]);
    const std::string_view h = i < headers.size() ? std::string_view(headers[i]) : std::string_view{};
    if (c.empty() || c == m || is_cloud_envelope_header(h)) continue;
    if (!h.empty()) {
      extras.push_back(std::string(h) + "=" + std::string(c));
    } else if (contains(c, "=") || extras.empty()) {
      extras.emplace_back(c);
    } else {
      extras.back() += " / ";
      extras.back() += c;
    }
  }
  std::string out(m);
  for (const std::string& e : extras) {
    out += " | ";
    out += e;
  }
  return out;
}

namespace {

CloudRecord record_from_cells(const Cells& headers, const Cells& cells, std::string message, std::string_view line) {
  CloudRecord r;
  if (auto p = infer_provider_from_headers(headers)) {
    r.provider = std::string(*p);
  } else {
    r.provider = std::string(infer_provider(line));
  }
  r.time = pick_field_by_header_names(headers, cells, kTimeNames).value_or("");
  r.source = pick_field_by_header_names(headers, cells, kSourceNames);
  r.level = pick_field_by_header_names(headers, cells, kLevelNames);
  r.message = merge_structured_message_fields(headers, cells, message);
  return r;
}

}  // namespace

std::optional<CloudRecord> parse_csv_record(const Cells& headers, std::string_view line) {
  if (!contains(line, ",")) return std::nullopt;
  const Cells cells = split_csv_line(line);
  if (cells.size() < std::min<size_t>(2, headers.size())) return std::nullopt;
  auto message = pick_field_by_header_names(headers, cells, kMessageNames);
  if (!message) return std::nullopt;
  return record_from_cells(headers, cells, std::move(*message), line);
}

std::optional<Cells> split_pipe_cells(std::string_view line) {
  if (line.empty() || line.front() != '|' || line.back() != '|') return std::nullopt;
  const size_t first = line.find_first_not_of('|');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view inner = line.substr(first, line.find_last_not_of('|') + 1 - first);
  Cells cells;
  size_t start = 0;
  while (start <= inner.size()) {
    size_t bar = inner.find('|', start);
    if (bar == std::string_view::npos) bar = inner.size();
    const std::string_view piece = utils::trim(inner.substr(start, bar - start));
    if (!piece.empty()) cells.emplace_back(piece);
    start = bar + 1;
  }
  if (cells.empty()) return std::nullopt;
  return cells;
}

bool looks_like_pipe_table_time(std::string_view cell) {
  if (cell.size() >= 10 && std::all_of(cell.begin(), cell.end(), is_digit)) return true;
  return contains(cell, "T") && contains(cell, ":");
}

bool is_pipe_table_level(std::string_view cell) { return lower_is_one_of(cell, kPipeLevels); }

std::optional<CloudRecord> parse_pipe_table_record(std::string_view line) {
  auto cells = split_pipe_cells(line);
  if (!cells || cells->size() < 2) return std::nullopt;
  CloudRecord r;
  r.provider = std::string(infer_provider(line));
  for (const std::string& c : *cells) {
    if (looks_like_pipe_table_time(c)) {
      r.time = c;
      break;
    }
  }
  for (const std::string& c : *cells) {
    if (is_pipe_table_level(c)) {
      r.level = c;
      break;
    }
  }
  r.message = cells->back();
  return r;
}

std::optional<CloudRecord> parse_pipe_record_with_headers(const Cells& headers, std::string_view line) {
  auto cells = split_pipe_cells(line);
  if (!cells || cells->size() < std::min<size_t>(headers.size(), 2)) return std::nullopt;
  auto message = pick_field_by_header_names(headers, *cells, kMessageNames);
  if (!message) return std::nullopt;
  return record_from_cells(headers, *cells, std::move(*message), line);
}

// ---- plain-text records --------------------------------------------------------------------------------

bool looks_like_cloud_source(std::string_view text) {
  return any_contains(text, {"/", "Microsoft.", "ecs", "app", "ocid1.", "tencent", "cloudflare", "workers"});
}

bool looks_like_inner_log(std::string_view text) {
  return any_contains(utils::trim(text), {"INFO:", "ERROR:", "WARNING:", "Traceback", "Exception", " at ", "GET ",
                                          "POST ", "SELECT ", "duration:", "Connection accepted",
                                          "client disconnected", "ERROR", "WARN",
                                          // a function runtime's lines around each invocation, and its log levels
                                          "RequestId: ", "[INFO]", "[DEBUG]"});
}

namespace {

struct TextPattern {
  utils::Regex re;
  int time, source, level, message;
  explicit TextPattern(std::string_view pattern)
      : re(pattern),
        time(re.group_index("time")),
        source(re.group_index("source")),
        level(re.group_index("level")),
        message(re.group_index("message")) {}
  std::string group(const utils::Captures& caps, int index) const {
    return index < 0 ? std::string() : std::string(caps[static_cast<size_t>(index)]);
  }
};

struct TextPatterns {
  // The time as the text output prints it, or as a log service's JSON event gives it (milliseconds since
  // the epoch) once the event is unwrapped to its time, stream and message.
  TextPattern iso_source{R"(^(?P<time>\d{4}-\d{2}-\d{2}T\S+|\d{13})\s+(?P<source>\S+)\s+(?P<message>.+)$)"};
  TextPattern iso_level{
      R"(^(?P<time>\d{4}-\d{2}-\d{2}T\S+)\s+(?P<level>INFO|WARN|WARNING|ERROR|DEBUG|TRACE|CRITICAL|NOTICE)\s+)"
      R"((?P<source>\S+)\s+(?P<message>.+)$)"};
  TextPattern bracketed_level{
      R"(^\[(?P<level>[A-Z]+)\]\s+(?P<time>\d{4}-\d{2}-\d{2}T\S+Z)\s+(?P<source>[a-f0-9\-]+)\s+(?P<message>.+)$)"};
  TextPattern bracketed_time{
      R"(^\[(?P<time>\d{4}-\d{2}-\d{2}\s\d{2}:\d{2}:\d{2},\d+)\]\s+(?P<level>[A-Z]+):\s+(?P<message>.+)$)"};
};

const TextPatterns& text_patterns() {
  static const TextPatterns compiled;
  return compiled;
}

std::optional<CloudRecord> parse_text_shapes(std::string_view t) {
  const TextPatterns& p = text_patterns();
  const unsigned char first = static_cast<unsigned char>(t[0]);
  // The ISO shapes start with a digit (possibly outside ASCII), the bracketed ones with "[".
  if (is_digit(t[0]) || first >= 0x80) {
    if (auto caps = p.iso_level.re.captures(t)) {
      const std::string_view whole = t;
      return CloudRecord{std::string(infer_provider(whole)), p.iso_level.group(*caps, p.iso_level.time),
                         p.iso_level.group(*caps, p.iso_level.source), p.iso_level.group(*caps, p.iso_level.level),
                         p.iso_level.group(*caps, p.iso_level.message)};
    }
    if (auto caps = p.iso_source.re.captures(t)) {
      std::string source = p.iso_source.group(*caps, p.iso_source.source);
      std::string message = p.iso_source.group(*caps, p.iso_source.message);
      if (looks_like_cloud_source(source) && looks_like_inner_log(message)) {
        return CloudRecord{"aws", p.iso_source.group(*caps, p.iso_source.time), std::move(source), std::nullopt,
                           std::move(message)};
      }
    }
  }
  if (t[0] == '[') {
    if (auto caps = p.bracketed_level.re.captures(t)) {
      const TextPattern& b = p.bracketed_level;
      return CloudRecord{"aws", b.group(*caps, b.time), b.group(*caps, b.source), b.group(*caps, b.level),
                         b.group(*caps, b.message)};
    }
    if (auto caps = p.bracketed_time.re.captures(t)) {
      const TextPattern& b = p.bracketed_time;
      return CloudRecord{"cloud", b.group(*caps, b.time), std::nullopt, b.group(*caps, b.level),
                         b.group(*caps, b.message)};
    }
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The record shapes of a trimmed line that is neither blank, decoration nor a command line.
std::optional<CloudRecord> parse_record_shapes(std::string_view t, const Cells* headers) {
  if (auto r = parse_json_record(t)) return r;
  if (headers != nullptr) {
    if (auto r = parse_csv_record(*headers, t)) return r;
  }
  if (auto r = parse_pipe_table_record(t)) return r;
  return parse_text_shapes(t);
}

}  // namespace

std::optional<CloudRecord> CloudLogPlugin::parse_cloud_record(std::string_view line, const Cells* headers) const {
  const std::string_view t = utils::trim(line);
  if (t.empty() || is_table_noise(t) || is_cloud_command_line(t)) return std::nullopt;
  return parse_record_shapes(t, headers);
}

// ---- collection ----------------------------------------------------------------------------------------

namespace {

std::optional<Cells> parse_pipe_header(std::string_view t) {
  auto cells = split_pipe_cells(t);
  if (!cells || !has_time_and_message_word(*cells)) return std::nullopt;
  return cells;
}

std::optional<std::string_view> infer_provider_hint_from_pipe_line(std::string_view t) {
  if (!contains(t, "|")) return std::nullopt;
  static constexpr std::pair<std::string_view, std::string_view> kHints[] = {
      {"timegenerated", "azure"}, {"logmessage", "azure"},    {"__time__", "aliyun"},    {"__source__", "aliyun"},
      {"logsetname", "tencent"},  {"tencent", "tencent"},     {"loggroupname", "huawei"}, {"log_content", "huawei"},
  };
  const Lowered low(t);
  for (const auto& [word, hint] : kHints)
    if (low.has(word)) return hint;
  if (low.has("timestamp") && low.has("message")) return "cloud";
  return std::nullopt;
}

void set_hint(CloudCollectState& state, std::optional<std::string_view> hint) {
  state.provider_hint = hint ? std::optional<std::string>(std::string(*hint)) : std::nullopt;
}

// Takes a command or header line; true when the line was consumed.
bool update_collect_state_from_line(std::string_view line, std::string_view t, CloudCollectState& state,
                                    CloudCollectOutput& out) {
  if (is_cloud_command_line(t)) {
    out.order.emplace_back(LineKind::Command, out.command_lines.size());
    out.command_lines.emplace_back(line);
    return true;
  }
  if (auto header = parse_csv_header(t)) {
    set_hint(state, infer_provider_from_headers(*header));
    state.csv_header = std::move(*header);
    return true;
  }
  if (auto header = parse_pipe_header(t)) {
    set_hint(state, infer_provider_from_headers(*header));
    state.pipe_header = std::move(*header);
    return true;
  }
  if (auto hint = infer_provider_hint_from_pipe_line(t)) set_hint(state, hint);
  return false;
}

void apply_provider_hint(CloudRecord& record, const std::optional<std::string>& hint) {
  if (record.provider == "cloud" && hint) record.provider = *hint;
}

}  // namespace

CloudCollectOutput CloudLogPlugin::collect_cloud_records(std::string_view text) const {
  CloudCollectOutput out;
  CloudCollectState state;
  utils::for_each_line(text, [&](const utils::TextLine& tl) {
    const std::string_view line = tl.content;
    const std::string_view t = utils::trim(line);
    if (update_collect_state_from_line(line, t, state, out) || is_table_noise(t)) return true;
    std::optional<CloudRecord> record;
    if (state.pipe_header) record = parse_pipe_record_with_headers(*state.pipe_header, t);
    // The line is no command and no decoration (both tested above).
    if (!record) record = parse_record_shapes(t, state.csv_header ? &*state.csv_header : nullptr);
    if (record) {
      apply_provider_hint(*record, state.provider_hint);
      out.order.emplace_back(LineKind::Record, out.records.size());
      out.records.push_back(std::move(*record));
      out.record_lines.emplace_back(line);
      out.record_in_envelope.push_back(t.starts_with('{') || t.starts_with('|') || state.csv_header ||
                                       state.pipe_header);
    } else {
      out.order.emplace_back(LineKind::Other, out.other_lines.size());
      out.other_lines.emplace_back(line);
    }
    return true;
  });
  return out;
}

// ---- detection -----------------------------------------------------------------------------------------

namespace {

#define QL_CLOUD_COMMANDS \
  "aws logs tail", "gcloud logging", "az monitor", "aliyun", "oci logging", "tccli cls", "hcloud lts", "wrangler tail"
#define QL_CLOUD_FIELDS                                                                                        \
  "\"textPayload\"", "\"jsonPayload\"", "\"httpRequest\"", "\"logGroup\"", "\"logStream\"", "\"logStreamName\"", \
      "\"TimeGenerated\"", "\"@message\"", "\"timeLocal\"", "\"logContent\"", "\"rayID\"", "\"RayID\""
// The field names that alone tell a cloud log, as a record quotes them.
#define QL_CLOUD_QUOTED_FIELDS QL_CLOUD_FIELDS, "\"__time__\""
#define QL_CLOUD_TABLE_COLUMNS "| timestamp", "| TimeGenerated", "| @timestamp", "| datetime"
#define QL_CLOUD_CSV_COLUMNS "timestamp,", "TimeGenerated,", "@timestamp,", "datetime,"
#define QL_CLOUD_LOWER_WORDS                                                                                      \
  "timegenerated", "logmessage", "__time__", "__source__", "logsetname", "loggroupname", "log_content", "logstream", \
      "ocid1.", "oraclecloud"
// The lines a function runtime writes around each invocation (AWS Lambda), whatever fetched them.
#define QL_CLOUD_RUNTIME_LINES "START RequestId: ", "END RequestId: ", "REPORT RequestId: "
struct SignalPatterns {
  // Tests 1 to 5 of the signal, then the two words that count only together, all in one pass.
  utils::Regex any_sign{alternation({QL_CLOUD_COMMANDS, QL_CLOUD_FIELDS, "__time__", QL_CLOUD_TABLE_COLUMNS,
                                     QL_CLOUD_CSV_COLUMNS, "logs tail", QL_CLOUD_RUNTIME_LINES}) +
                        "|" + ascii_ci_alternation({QL_CLOUD_LOWER_WORDS}) + "|(" +
                        ascii_ci_alternation({"timestamp"}) + ")|(" + ascii_ci_alternation({"message"}) + ")"};
};

// The quoted field names that alone tell a cloud log, and the bytes that follow the quote opening one: the
// quotes of a text (two an argument in a trace, four a JSON pair) are passed over on the byte after them.
constexpr std::string_view kQuotedFields[] = {QL_CLOUD_QUOTED_FIELDS};
constexpr std::array<bool, 256> kAfterFieldQuote = [] {
  std::array<bool, 256> t{};
  for (std::string_view field : kQuotedFields) t[static_cast<unsigned char>(field[1])] = true;
  return t;
}();

// Whether `text` holds one of kQuotedFields, as written: each quote read with the bytes after it.
bool holds_quoted_field(std::string_view text) {
  return utils::any_place_of(text, '"', [text](size_t at) {
    return at + 1 < text.size() && kAfterFieldQuote[static_cast<unsigned char>(text[at + 1])] &&
           utils::starts_with_any(text.substr(at), kQuotedFields);
  });
}

const SignalPatterns& signal_patterns() {
  static const SignalPatterns compiled;
  return compiled;
}

}  // namespace

float detect_command_hint_score(std::string_view text) {
  return any_contains(text, {QL_CLOUD_COMMANDS}) ? 0.45f : 0.0f;
}

float detect_structured_field_hint_score(std::string_view text) {
  return any_contains(text, {QL_CLOUD_FIELDS, "__time__"}) ? 0.45f : 0.0f;
}

float detect_table_or_csv_hint_score(std::string_view text) {
  const float table = any_contains(text, {QL_CLOUD_TABLE_COLUMNS}) ? 0.35f : 0.0f;
  const float csv = any_contains(text, {QL_CLOUD_CSV_COLUMNS}) ? 0.35f : 0.0f;
  return table + csv;
}

float detect_hint_score(std::string_view text) {
  enum : uint64_t { kCommand = 1, kField = 2, kTableOrCsv = 4 };
  static constexpr std::string_view kCommands[] = {QL_CLOUD_COMMANDS};
  static constexpr std::string_view kFields[] = {QL_CLOUD_FIELDS, "__time__"};
  static constexpr std::string_view kColumns[] = {QL_CLOUD_TABLE_COLUMNS, QL_CLOUD_CSV_COLUMNS};
  struct Groups {
    std::vector<std::string_view> words;
    std::vector<uint64_t> tags;
    Groups() {
      for (auto [group, tag] : {std::pair{std::span<const std::string_view>(kCommands), kCommand},
                                std::pair{std::span<const std::string_view>(kFields), kField},
                                std::pair{std::span<const std::string_view>(kColumns), kTableOrCsv}}) {
        for (std::string_view word : group) {
          words.push_back(word);
          tags.push_back(tag);
        }
      }
    }
  };
  static const Groups groups;
  static const infra_tools_common::AsciiWords any_case(groups.words);
  // A word found in some case only may be absent as written: its group's own score decides.
  const uint64_t present = any_case.tags_found(text, groups.tags, kCommand | kField | kTableOrCsv);
  float sum = ((present & kCommand) != 0 ? detect_command_hint_score(text) : 0.0f) +
              ((present & kField) != 0 ? detect_structured_field_hint_score(text) : 0.0f);
  return sum + ((present & kTableOrCsv) != 0 ? detect_table_or_csv_hint_score(text) : 0.0f);
}

float detect_parse_ratio_score(const CloudLogPlugin& plugin, std::string_view text) {
  std::optional<Cells> header;
  size_t taken = 0, counted = 0, parsed = 0;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    ++taken;
    const std::string_view t = utils::trim(line.content);
    if (!t.empty()) {
      ++counted;
      if (auto h = parse_csv_header(t)) {
        header = std::move(*h);
        ++parsed;
      } else if (plugin.parse_cloud_record(t, header ? &*header : nullptr)) {
        ++parsed;
      }
    }
    return taken < kDetectLines;
  });
  if (counted == 0) return 0.0f;
  return 0.5f * (static_cast<float>(parsed) / static_cast<float>(counted));
}

const infra_tools_common::AsciiWords& shell_signal_words() {
  static const infra_tools_common::AsciiWords words({QL_CLOUD_COMMANDS, QL_CLOUD_FIELDS, "__time__",
                                                    QL_CLOUD_TABLE_COLUMNS, QL_CLOUD_CSV_COLUMNS, "logs tail",
                                                    QL_CLOUD_LOWER_WORDS, "timestamp", "message",
                                                    QL_CLOUD_RUNTIME_LINES},
                                                   infra_tools_common::AsciiWords::SliceGate{});
  return words;
}

bool has_cloud_shell_signal(std::string_view text) {
  // The patterns are compiled only once a text needs one read: detection asks about every text.
  // Every sign is a literal, some in any ASCII case: a text holding none of them in any case skips the
  // pattern's pass.
  const infra_tools_common::AsciiWords& any_case = shell_signal_words();
  // No match of the pattern starts before the first word's anchor less the longest word.
  static const size_t kLongest = std::ranges::max(any_case.words(), {}, &std::string::size).size();
  const auto before_anchor = [](size_t anchor) { return anchor < kLongest ? 0 : anchor - kLongest; };
  const size_t first_anchor = any_case.anchor_at_or_after(text, 0);
  const bool may_sign = first_anchor != std::string_view::npos;
  // A match of a sign decides at once; "timestamp" and "message" (any case) only when both occur. No other
  // sign is either word in any case, so a match that is one of them is that word's group: the pattern runs
  // without its groups.
  static_assert([] {
    constexpr auto is_any_case = [](std::string_view sign, std::string_view word) {
      if (sign.size() != word.size()) return false;
      for (size_t i = 0; i < sign.size(); ++i) {
        const char c = sign[i] >= 'A' && sign[i] <= 'Z' ? static_cast<char>(sign[i] + 32) : sign[i];
        if (c != word[i]) return false;
      }
      return true;
    };
    for (std::string_view sign : {QL_CLOUD_COMMANDS, QL_CLOUD_FIELDS, "__time__", QL_CLOUD_TABLE_COLUMNS,
                                  QL_CLOUD_CSV_COLUMNS, "logs tail", QL_CLOUD_RUNTIME_LINES, QL_CLOUD_LOWER_WORDS}) {
      if (is_any_case(sign, "timestamp") || is_any_case(sign, "message")) return false;
    }
    return true;
  }());
  // The same words without one of the two: once that one is found, only a later match of another word
  // decides, and a rest of the text holding none of them ends the search (a symbol listing can hold
  // "message" in thousands of names).
  static const infra_tools_common::AsciiWords but_timestamp = {QL_CLOUD_COMMANDS,      QL_CLOUD_FIELDS, "__time__",
                                                               QL_CLOUD_TABLE_COLUMNS, QL_CLOUD_CSV_COLUMNS,
                                                               "logs tail",            QL_CLOUD_LOWER_WORDS,
                                                               "message",              QL_CLOUD_RUNTIME_LINES};
  static const infra_tools_common::AsciiWords but_message = {QL_CLOUD_COMMANDS,      QL_CLOUD_FIELDS, "__time__",
                                                             QL_CLOUD_TABLE_COLUMNS, QL_CLOUD_CSV_COLUMNS,
                                                             "logs tail",            QL_CLOUD_LOWER_WORDS,
                                                             "timestamp",            QL_CLOUD_RUNTIME_LINES};
  bool timestamp = false, message = false;
  for (size_t from = may_sign ? before_anchor(first_anchor) : 0; may_sign && from < text.size();) {
    const auto match = signal_patterns().any_sign.find(text, from);
    if (!match) break;
    const bool first_of_pair = !timestamp && !message;
    if (iequals(match->text, "timestamp")) {
      timestamp = true;
    } else if (iequals(match->text, "message")) {
      message = true;
    } else {
      return true;
    }
    if (timestamp && message) return true;
    from = match->end;
    // Every match is one of the words, found from `from` on: without another word there, none decides. Up to
    // the first one there, the pattern could only find the word found again.
    if (first_of_pair) {
      const size_t next = (timestamp ? but_timestamp : but_message).anchor_at_or_after(text, from);
      if (next == std::string_view::npos) break;
      from = std::max(from, before_anchor(next));
    }
  }
  // A log stream named by the container log driver ("ecs/checkout-api/<task id>") after the event's time, as
  // a log tail prints each event.
  const auto task_stream = []() -> const utils::Regex& {
    static const utils::Regex re(R"(^(?:\d{4}-\d\d-\d\dT\S+|\d{13}) [^\s/]+/[^\s/]+/[0-9a-f]{32} )");
    return re;
  };
  // Over an ASCII opening the pattern's digits are single bytes: the time's fifth and eighth bytes are its
  // '-' and the eleventh its 'T' (a database's "2026-12-15 00:39:38" is turned away here), or thirteen
  // digits and a blank open the line (a server's "9243:C 17 Dec ..." is not). Any other line goes to the
  // pattern.
  const auto may_open_task_stream = [](std::string_view t) {
    if (!utils::is_ascii(t.substr(0, 14))) return true;
    if (t.size() > 10 && t[4] == '-' && t[7] == '-' && t[10] == 'T') return true;
    return t.size() > 13 && t[13] == ' ' && std::all_of(t.begin(), t.begin() + 13, is_digit);
  };
  bool found = false;
  size_t taken = 0;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    ++taken;
    // Only a line opening with a brace or a digit is read further: its end is trimmed then.
    const std::string_view lead = utils::trim_start(line.content);
    if (lead.empty() || (lead.front() != '{' && !is_digit(lead.front()))) return taken < kDetectLines;
    const std::string_view t = utils::trim_end(lead);
    if (t.starts_with("{")) {
      if (auto r = parse_json_record(t)) found = !r->provider.empty() && r->provider != "cloud";
    } else if (!t.empty() && is_digit(t.front())) {
      found = may_open_task_stream(t) && task_stream().is_match(t);
    }
    return !found && taken < kDetectLines;
  });
  return found;
}

bool has_strong_cloud_signal(std::string_view text) {
  // A quoted field name anywhere (every one starts with a quote, so the scan is quick), a long text read
  // in blocks on the pool: a name that starts in a block is read whole with the bytes after it.
  static const size_t overlap = [] {
    size_t longest = 1;
    for (std::string_view field : kQuotedFields) longest = std::max(longest, field.size());
    return longest - 1;
  }();
  if (utils::any_block_overlapping(text, overlap, holds_quoted_field)) {
    return true;
  }
  // The command that fetched the logs and the header of an export stand before the records: only the
  // opening lines are read for them. Each such line holds a command word or "time" in some case (every
  // time column's name holds it), or a quote (a quoted CSV header's may be cut by quotes): the lines with
  // none of them are passed over unread.
  static const infra_tools_common::AsciiWords kLineWords = {QL_CLOUD_COMMAND_WORDS, "time"};
  const std::string_view opening = utils::opening_lines(text, kStrongSignLines);
  size_t next_word = kLineWords.anchor_at_or_after(opening, 0);
  size_t next_quote = opening.find('"');
  bool found = false;
  utils::for_each_line(opening, [&](const utils::TextLine& line) {
    const size_t start = static_cast<size_t>(line.content.data() - opening.data());
    if (next_word < start) next_word = kLineWords.anchor_at_or_after(opening, start);
    if (next_quote < start) next_quote = opening.find('"', start);
    // No word nor quote left in the opening: no line after this one is read either.
    if (next_word == std::string_view::npos && next_quote == std::string_view::npos) return false;
    if (std::min(next_word, next_quote) >= start + line.content.size()) return true;
    const std::string_view t = utils::trim(line.content);
    if (is_cloud_command_line(t)) {
      found = true;
    } else if (auto header = parse_csv_header(t)) {
      found = infer_provider_from_headers(*header).has_value();
    } else if (auto cells = parse_pipe_header(t)) {
      found = infer_provider_from_headers(*cells).has_value();
    }
    return !found;
  });
  return found;
}

}  // namespace ql::plugins::cloud_log_plugin
