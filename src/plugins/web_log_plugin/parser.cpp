// Reading access-log lines in every shape the plugin knows, and the small classifiers and normalisers the
// records go through.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/utils/ascii_scan.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/web_log_plugin/types.hpp"

namespace ql::plugins::web_log_plugin {

namespace utils = core::utils;

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// A fixed pattern with the indices of the groups its readers use, looked up once.
class Pattern {
 public:
  Pattern(std::string_view pattern, std::initializer_list<std::string_view> names) : re_(pattern) {
    for (std::string_view n : names) idx_.push_back(re_.group_index(n));
  }
  std::optional<utils::Captures> match(std::string_view text) const { return re_.captures(text); }
  std::string_view get(const utils::Captures& c, size_t k) const { return c[static_cast<size_t>(idx_[k])]; }
  std::optional<std::string_view> opt(const utils::Captures& c, size_t k) const {
    return c.get(static_cast<size_t>(idx_[k]));
  }

 private:
  utils::Regex re_;
  std::vector<int> idx_;
};

// Group positions, in the order of each pattern's name list below.
enum CombinedGroup { cIp, cIdent, cUser, cTime, cMethod, cPath, cProto, cStatus, cBytes, cReferer, cUa, cTail };
enum ErrorGroup { eTime, eLevel, ePid, eTid, eCid, eMsg };
enum UvicornGroup { uIp, uMethod, uPath, uStatus, uReason };
enum EnvoyGroup { vTime, vMethod, vPath, vStatus, vFlags, vBytesOut, vDuration, vXff, vUa };
enum BalancerGroup { bKind, bTime, bIp, bRequestTime, bTargetTime, bElbStatus, bTargetStatus, bSent, bMethod, bPath, bUa };
enum WrapGroup { wTime, wStream, wMessage };

const Pattern& combined_re() {
  static const Pattern p(
      R"re(^(?P<ip>[\da-fA-F:\.]+)\s+(?P<ident>\S+)\s+(?P<user>\S+)\s+\[(?P<time>[^\]]+)\]\s+"(?P<method>[A-Z]+)\s+(?P<path>[^\s]+)\s+(?P<proto>[^"]+)"\s+(?P<status>\d{3})\s+(?P<bytes>\d+|-)\s+"(?P<referer>[^"]*)"\s+"(?P<ua>[^"]*)"(?:\s+(?P<tail>.*))?$)re",
      {"ip", "ident", "user", "time", "method", "path", "proto", "status", "bytes", "referer", "ua", "tail"});
  return p;
}
const Pattern& common_re() {
  static const Pattern p(
      R"re(^(?P<ip>[\da-fA-F:\.]+)\s+(?P<ident>\S+)\s+(?P<user>\S+)\s+\[(?P<time>[^\]]+)\]\s+"(?P<method>[A-Z]+)\s+(?P<path>[^\s]+)\s+(?P<proto>[^"]+)"\s+(?P<status>\d{3})\s+(?P<bytes>\d+|-)(?:\s+(?P<tail>.*))?$)re",
      {"ip", "ident", "user", "time", "method", "path", "proto", "status", "bytes", "referer", "ua", "tail"});
  return p;
}
const Pattern& nginx_error_re() {
  static const Pattern p(
      R"re(^(?P<time>\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})\s+\[(?P<level>[a-z]+)\]\s+(?P<pid>\d+)#(?P<tid>\d+):\s+\*(?P<cid>\d+)\s+(?P<msg>.*)$)re",
      {"time", "level", "pid", "tid", "cid", "msg"});
  return p;
}
const Pattern& uvicorn_access_re() {
  static const Pattern p(
      R"re(^(?P<level>[A-Z]+):\s+(?P<ip>[\da-fA-F:\.]+):\d+\s+-\s+"(?P<method>[A-Z]+)\s+(?P<path>[^\s"]+)\s+HTTP/[0-9.]+"\s+(?P<status>\d{3})\s+(?P<reason>.*)$)re",
      {"ip", "method", "path", "status", "reason"});
  return p;
}
const Pattern& envoy_access_re() {
  static const Pattern p(
      R"re(^\[(?P<time>[^\]]+)\]\s+"(?P<method>[A-Z]+)\s+(?P<path>[^\s"]+)\s+HTTP/[0-9.]+"\s+(?P<status>\d{3})\s+(?P<flags>\S+)\s+(?P<bytes_in>\d+|-)\s+(?P<bytes_out>\d+|-)\s+(?P<duration>\d+|-)\s+\S+\s+"(?P<xff>[^"]*)"\s+"(?P<ua>[^"]*)".*$)re",
      {"time", "method", "path", "status", "flags", "bytes_out", "duration", "xff", "ua"});
  return p;
}
const Pattern& load_balancer_re() {
  static const Pattern p(
      R"re(^(?P<kind>http|https|h2|ws|wss|grpcs)\s+(?P<time>\d{4}-\d{2}-\d{2}T\S+)\s+\S+\s+(?P<ip>[\da-fA-F:\.]+):\d+\s+\S+\s+(?P<request_time>-?\d+(?:\.\d+)?)\s+(?P<target_time>-?\d+(?:\.\d+)?)\s+(?P<response_time>-?\d+(?:\.\d+)?)\s+(?P<elb_status>\d{3}|-)\s+(?P<target_status>\d{3}|-)\s+(?P<received>\d+|-)\s+(?P<sent>\d+|-)\s+"(?P<method>[A-Z]+)\s+(?P<path>[^\s"]+)\s+HTTP/[0-9.]+"\s+"(?P<ua>[^"]*)".*$)re",
      {"kind", "time", "ip", "request_time", "target_time", "elb_status", "target_status", "sent", "method", "path",
       "ua"});
  return p;
}
const Pattern& stream_message_re() {
  static const Pattern p(R"re(^(?P<time>\d{4}-\d{2}-\d{2}T\S+)\s+(?P<stream>\S+)\s+(?P<message>.+)$)re",
                         {"time", "stream", "message"});
  return p;
}
const Pattern& table_row_re() {
  static const Pattern p(R"re(^\|\s*(?P<time>\d{10,}|\d{4}-\d{2}-\d{2}T[^|]+)\s*\|\s*(?P<message>.*?)\s*\|$)re",
                         {"time", "message", "message"});
  return p;
}

// First byte a client address may start with (an address class holds hex digits, ':' and '.'; non-ASCII
// digits are let through to the pattern).
bool may_start_address(char c) { return is_hex(c) || c == ':' || c == '.' || static_cast<unsigned char>(c) >= 0x80; }

// The combined and common patterns matched by hand on ASCII lines, where their classes are ASCII ones:
// the same groups as the patterns give, at a fraction of the cost. Lines with other bytes go through the
// patterns.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether an access message may open with `c`: with a balancer's kind word ("http", "h2", "ws", "grpcs"),
// Envoy's '[', uvicorn's capitals, or a client address.
bool may_open_access_message(char c) {
  return c == 'h' || c == 'w' || c == 'g' || c == '[' || is_upper(c) || may_start_address(c);
}

// Whether a trimmed line may read as a record when no W3C or CSV header came before it: a wrapped row of
// three cells holds a comma; every other shape opens with a digit or a bar (a wrapped record), a brace
// (JSON) or a byte an access message may open with. And every one holds a double quote: each access
// message layout quotes its request line, a JSON record its keys, and a wrapped record carries an access
// message in the line's own bytes (a CSV cell's quotes are the line's). Build steps, compiler gutters and
// prose hold none and are passed over in one byte search.
bool may_read_without_header(std::string_view t) {
  const char c = t[0];
  const bool may_open = is_digit(c) || c == '|' || c == '{' || may_open_access_message(c) ||
                        t.find(',') != std::string_view::npos;
  return may_open && t.find('"') != std::string_view::npos;
}

}  // namespace

bool holds_bracket_after_blank(std::string_view line) {
  for (size_t at = line.find('['); at != std::string_view::npos; at = line.find('[', at + 1)) {
    if (at > 0 && is_space(line[at - 1])) return true;
  }
  return false;
}

namespace {

class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool eat(char c) {
    if (peek() != c || done()) return false;
    ++i_;
    return true;
  }
  template <class Pred>
  std::string_view run(Pred pred) {
    // Read with a local place and end, so that the loop keeps both in registers.
    const char* const bytes = s_.data();
    const size_t start = i_, end = s_.size();
    size_t at = start;
    while (at < end && pred(bytes[at])) ++at;
    i_ = at;
    return std::string_view(bytes + start, at - start);
  }
  // The bytes up to the next `stop` (or the end): what run() gives for every byte but `stop`, in one search.
  std::string_view until(char stop) {
    size_t start = i_;
    size_t at = s_.find(stop, i_);
    i_ = at == std::string_view::npos ? s_.size() : at;
    return s_.substr(start, i_ - start);
  }
  size_t spaces() { return run([](char c) { return is_space(c); }).size(); }
  std::string_view rest() {
    std::string_view r = s_.substr(i_);
    i_ = s_.size();
    return r;
  }
  size_t pos() const { return i_; }
  void back(size_t n) { i_ -= n; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// `read_common` (when given) tells whether the scan got past the fields both layouts share: a scan that
// stops before them stops at the same byte for either layout.
std::optional<CombinedFields> scan_access_line(std::string_view line, bool combined, bool* read_common = nullptr) {
  Scan sc(line);
  CombinedFields f;
  auto non_space = [](char c) { return !is_space(c); };
  f.ip = sc.run([](char c) { return is_hex(c) || c == ':' || c == '.'; });
  if (f.ip.empty() || sc.spaces() == 0) return std::nullopt;
  f.ident = sc.run(non_space);
  if (f.ident.empty() || sc.spaces() == 0) return std::nullopt;
  f.user = sc.run(non_space);
  if (f.user.empty() || sc.spaces() == 0 || !sc.eat('[')) return std::nullopt;
  f.time = sc.until(']');
  if (f.time.empty() || !sc.eat(']') || sc.spaces() == 0 || !sc.eat('"')) return std::nullopt;
  f.method = sc.run([](char c) { return is_upper(c); });
  if (f.method.empty() || sc.spaces() == 0) return std::nullopt;
  f.path = sc.run(non_space);
  size_t gap = sc.spaces();
  if (f.path.empty() || gap == 0) return std::nullopt;
  if (sc.peek() == '"') {
    // The protocol needs one byte: the last blank of the gap gives it.
    if (gap < 2) return std::nullopt;
    sc.back(1);
  }
  f.proto = sc.until('"');
  if (f.proto.empty() || !sc.eat('"') || sc.spaces() == 0) return std::nullopt;
  f.status = sc.run([](char c) { return is_digit(c); });
  if (f.status.size() != 3 || sc.spaces() == 0) return std::nullopt;
  if (sc.peek() == '-') {
    f.bytes = line.substr(sc.pos(), 1);
    sc.eat('-');
  } else {
    f.bytes = sc.run([](char c) { return is_digit(c); });
    if (f.bytes.empty()) return std::nullopt;
  }
  if (read_common != nullptr) *read_common = true;
  if (combined) {
    if (sc.spaces() == 0 || !sc.eat('"')) return std::nullopt;
    f.referer = sc.until('"');
    if (!sc.eat('"') || sc.spaces() == 0 || !sc.eat('"')) return std::nullopt;
    f.ua = sc.until('"');
    if (!sc.eat('"')) return std::nullopt;
  }
  if (sc.done()) return f;
  if (sc.spaces() == 0) return std::nullopt;
  f.tail = sc.rest();
  return f;
}

std::string reason_of(std::string_view status) { return std::string(status_reason(status)); }

// A value that turns into what `make()` gives: an object initialised from it is that result itself, made
// in its own room rather than moved in.
template <class Make>
struct MadeBy {
  Make make;
  operator std::invoke_result_t<Make&>() { return make(); }  // NOLINT: the conversion is the point
};
template <class Make>
MadeBy(Make) -> MadeBy<Make>;  // spelled out: not every compiler deduces an aggregate's arguments

// The duration in a combined or common line's tail: the first token that reads as seconds. A token counts
// only when it holds "." or ends in "s"; a bare integer is a byte or microsecond count, not seconds.
std::optional<uint64_t> tail_duration(std::optional<std::string_view> tail) {
  if (!tail) return std::nullopt;
  for (std::string_view token : utils::split_white_space(*tail)) {
    std::string_view bare = strip_quotes(token);
    if (!contains(bare, ".") && !ends_with(bare, "s")) continue;
    if (auto ms = parse_duration_ms(token)) return ms;
  }
  return std::nullopt;
}

// A load-balancer time: negative values (-1 when no target answered) mean "none".
std::optional<uint64_t> balancer_duration(std::string_view text) {
  if (starts_with(text, "-")) return std::nullopt;
  return parse_duration_ms(text);
}

std::string time_of(std::optional<std::string_view> given, std::string_view own) {
  return compact_time(given ? *given : own);
}

// The next '"' and the next ',' at or after a position, each searched for again only once passed: a line
// is read in a few byte searches, not byte by byte.
class QuoteOrComma {
 public:
  explicit QuoteOrComma(std::string_view line) : line_(line) {}
  size_t quote(size_t from) { return next(quote_, '"', from); }
  size_t comma(size_t from) { return next(comma_, ',', from); }

 private:
  size_t next(size_t& cached, char c, size_t from) {
    if (cached == kUnread || (cached != std::string_view::npos && cached < from)) cached = line_.find(c, from);
    return cached;
  }
  static constexpr size_t kUnread = std::string_view::npos - 1;
  std::string_view line_;
  size_t quote_ = kUnread;
  size_t comma_ = kUnread;
};

// Cells split_csv_line would give, without building them: the commas outside double quotes, a doubled
// quote inside quotes standing for one.
}  // namespace

size_t count_csv_cells(std::string_view line, size_t most) {
  if (line.find(',') == std::string_view::npos) return 1;  // most lines: one byte search
  size_t cells = 1;
  QuoteOrComma next(line);
  size_t i = 0;
  bool quoted = false;
  while (i < line.size() && cells <= most) {
    const size_t quote = next.quote(i);
    if (quoted) {
      if (quote == std::string_view::npos) break;
      if (quote + 1 < line.size() && line[quote + 1] == '"') {
        i = quote + 2;
      } else {
        quoted = false;
        i = quote + 1;
      }
      continue;
    }
    const size_t comma = next.comma(i);
    if (comma < quote) {
      ++cells;
      i = comma + 1;
    } else if (quote == std::string_view::npos) {
      break;
    } else {
      quoted = true;
      i = quote + 1;
    }
  }
  return cells;
}

// Where the first cell split_csv_line gives ends: the first comma outside double quotes, or the line's end.
// The split's quotes toggle in order (a doubled quote inside quotes turns it twice and it stays quoted), so
// a comma stands outside them when an even number of quotes comes before it: the commas are found by byte
// searches and the quotes between them counted many bytes at a time. The cell is the line's bytes up to
// there, less some of its quotes and blanks.
size_t first_csv_cell_end(std::string_view line) {
  size_t comma = line.find(',');
  if (comma == std::string_view::npos) return line.size();  // most lines: one byte search
  size_t quotes = utils::count_byte(line.substr(0, comma), '"');
  while ((quotes & 1) != 0) {
    const size_t next = line.find(',', comma + 1);
    if (next == std::string_view::npos) return line.size();
    quotes += utils::count_byte(line.substr(comma + 1, next - comma - 1), '"');
    comma = next;
  }
  return comma;
}

namespace {

// Whether `word` (lower-case ASCII) stands in `line` in any case once its double quotes are left out, with
// its letter `k` at byte `at`: the letters before and after are read outwards, passing over quotes.
bool word_past_quotes_at(std::string_view line, size_t at, std::string_view word, size_t k) {
  if ((line[at] | 0x20) != word[k]) return false;
  size_t i = at;
  for (size_t w = k; w > 0;) {
    do {
      if (i == 0) return false;
      --i;
    } while (line[i] == '"');
    if ((line[i] | 0x20) != word[--w]) return false;
  }
  i = at + 1;
  for (size_t w = k + 1; w < word.size(); ++i) {
    if (i == line.size()) return false;
    if (line[i] == '"') continue;
    if ((line[i] | 0x20) != word[w++]) return false;
  }
  return true;
}

// Whether the line, its double quotes left out, names a header's column words in any case: "message", or
// "status" with "method" or "request". A cell split_csv_line gives is a stretch of the line's bytes without
// some of its quotes, so no cell can hold a word, lower-cased, when the line does not. One pass over the
// places of 'm' and 'u' finds all four: "message" and "method" open with 'm', "status" and "request" hold
// a 'u' (their letters 4 and 3), both letters rarer than the others.
bool holds_header_words_past_quotes(std::string_view line) {
  bool status = false, method_or_request = false;
  // Whether the byte `at + step` may be the word's next letter `letter` (or a quote passed over): most
  // places of the two letters are settled by that byte alone.
  const auto may_go_on = [&](size_t at, ptrdiff_t step, char letter, char other) {
    if ((step < 0 && at == 0) || (step > 0 && at + 1 == line.size())) return false;
    const char c = line[at + static_cast<size_t>(step)];
    return c == '"' || (c | 0x20) == letter || (c | 0x20) == other;
  };
  return utils::any_place_of_either_letter(line, 'm', 'u', [&](size_t at) {
    if ((line[at] | 0x20) == 'm') {
      // "message" and "method" go on with 'e'.
      if (!may_go_on(at, 1, 'e', 'e')) return false;
      if (word_past_quotes_at(line, at, "message", 0)) return true;
      method_or_request = method_or_request || word_past_quotes_at(line, at, "method", 0);
    } else {
      // The 'u' of "status" follows a 't', that of "request" a 'q'.
      if (!may_go_on(at, -1, 't', 'q')) return false;
      status = status || word_past_quotes_at(line, at, "status", 4);
      method_or_request = method_or_request || word_past_quotes_at(line, at, "request", 3);
    }
    return status && method_or_request;
  });
}

bool is_stream_name(std::string_view cell) {
  if (cell.empty() || cell.size() > 32) return false;
  size_t pos = 0;
  while (pos < cell.size()) {
    char32_t cp = utils::decode_utf8(cell, pos);
    if (cp != U'-' && cp != U'_' && !utils::is_alphanumeric(cp)) return false;
  }
  return true;
}

using Json = nlohmann::json;

const Json* json_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> json_string(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* at = &value;
  for (std::string_view key : path) {
    at = json_member(*at, key);
    if (at == nullptr) return std::nullopt;
  }
  if (!at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

std::optional<std::string> json_status(const Json& value, std::string_view key) {
  const Json* at = json_member(value, key);
  if (at == nullptr) return std::nullopt;
  if (at->is_string()) return at->get<std::string>();
  if (at->is_number_unsigned()) {
    uint64_t v = at->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return std::to_string(v);
  }
  if (at->is_number_integer()) return std::to_string(at->get<int64_t>());
  return std::nullopt;
}

std::optional<std::string> first_string(const Json& value, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (auto s = json_string(value, {key})) return s;
  }
  return std::nullopt;
}
std::optional<std::string> first_status(const Json& value, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (auto s = json_status(value, key)) return s;
  }
  return std::nullopt;
}

std::optional<WebAccessRecord> parse_w3c_record(std::string_view t, const W3cState& fields) {
  std::vector<std::string_view> cells = split_w3c_line(t);
  if (cells.size() < fields.size()) return std::nullopt;
  auto method = w3c_value(fields, cells, {"cs-method"});
  auto status = w3c_value(fields, cells, {"sc-status"});
  auto target = w3c_value(fields, cells, {"cs-uri-stem", "cs-uri"});
  if (!method || !status || !target) return std::nullopt;
  if (auto query = w3c_value(fields, cells, {"cs-uri-query"}); query && !query->empty() && *query != "-") {
    *target += "?" + *query;
  }
  WebAccessRecord r;
  r.time = compact_spaces(w3c_value(fields, cells, {"date"}).value_or("") + " " +
                          w3c_value(fields, cells, {"time"}).value_or(""));
  bool edge = std::any_of(fields.begin(), fields.end(),
                          [](const std::string& f) { return f.size() >= 7 && starts_with(f, "x-edge-"); });
  bool iis = std::find(fields.begin(), fields.end(), "s-sitename") != fields.end();
  r.source = edge ? "CloudFront" : iis ? "IIS_W3C" : "W3C";
  r.ip = w3c_value(fields, cells, {"c-ip", "client-ip", "x-forwarded-for"}).value_or("-");
  r.method = std::move(*method);
  r.path = std::string(path_from_url(*target));
  r.status = std::move(*status);
  r.bytes = w3c_value(fields, cells, {"sc-bytes", "bytes"}).value_or("-");
  auto referer = w3c_value(fields, cells, {"cs(referer)"});
  r.referer = referer ? compact_w3c_text(*referer) : "-";
  auto ua = w3c_value(fields, cells, {"cs(user-agent)", "user-agent"});
  r.ua = ua ? compact_w3c_text(*ua) : "-";
  r.reason = reason_of(r.status);
  if (auto taken = w3c_value(fields, cells, {"time-taken"})) {
    r.duration_ms = r.source == "IIS_W3C" ? parse_unsigned(*taken) : parse_duration_ms(*taken);
  }
  r.raw = t;
  return r;
}

std::optional<WebAccessRecord> parse_csv_record(std::string_view t, const CsvState& csv) {
  if (count_csv_cells(t) != csv.headers.size()) return std::nullopt;
  std::vector<std::string> cells = split_csv_line(t);
  const auto& h = csv.headers;
  if (auto message = csv_value(h, cells, {"message", "log", "textpayload"})) {
    std::string provider = csv_value(h, cells, {"provider", "cloud", "source"}).value_or("CSV");
    auto time = csv_value(h, cells, {"timestamp", "time"});
    return parse_access_message(*message, provider,
                                time ? std::optional<std::string_view>(*time) : std::nullopt, t);
  }
  auto method = csv_value(h, cells, {"method", "request_method", "clientrequestmethod"});
  auto path = csv_value(h, cells, {"path", "uri", "request_uri", "clientrequesturi", "url"});
  auto status = csv_value(h, cells, {"status", "response_status", "edgeresponsestatus"});
  if (!method || !path || !status) return std::nullopt;
  WebAccessRecord r;
  r.source = csv_value(h, cells, {"provider", "source"}).value_or("CSV_ACCESS");
  auto time = csv_value(h, cells, {"timestamp", "time"});
  r.time = time ? compact_time(*time) : "-";
  r.ip = csv_value(h, cells, {"ip", "remote_addr", "client_ip", "clientip"}).value_or("-");
  r.method = std::move(*method);
  r.path = std::string(path_from_url(*path));
  r.status = std::move(*status);
  r.bytes = csv_value(h, cells, {"bytes", "body_bytes_sent"}).value_or("-");
  r.referer = csv_value(h, cells, {"referer", "http_referer"}).value_or("-");
  r.ua = csv_value(h, cells, {"user_agent", "ua", "http_user_agent", "clientrequestuseragent"}).value_or("-");
  r.reason = reason_of(r.status);
  if (auto d = csv_value(h, cells, {"request_time", "duration", "latency", "upstream_response_time"})) {
    r.duration_ms = parse_duration_ms(*d);
  }
  r.raw = t;
  return r;
}

// Whether the second cell split_csv_line gives of `t` (its first cell ending at `first_end`, a comma)
// may be a stream name: read in place when it holds no quote (as written, trimmed), so that most rows of
// three cells (prose with two commas) are passed over without the split and its copies.
bool may_name_stream_second(std::string_view t, size_t first_end) {
  if (first_end >= t.size()) return true;
  const std::string_view rest = t.substr(first_end + 1);
  const std::string_view second = rest.substr(0, first_csv_cell_end(rest));
  return second.find('"') != std::string_view::npos || is_stream_name(utils::trim(second));
}

// Whether split_csv_line gives three cells of `t`, its first cell ending at `first_end`: the cells past a
// comma outside quotes are those of the rest of the line, read only until a third comma is found there.
bool holds_three_csv_cells(std::string_view t, size_t first_end) {
  return first_end < t.size() && count_csv_cells(t.substr(first_end + 1), 2) == 2;
}

// `first_end` is first_csv_cell_end(t).
std::optional<WebAccessRecord> parse_wrapped_record(std::string_view t, size_t first_end) {
  if (t.substr(0, first_end).find(':') != std::string_view::npos && holds_three_csv_cells(t, first_end) &&
      may_name_stream_second(t, first_end)) {
    std::vector<std::string> cells = split_csv_line(t);
    if (contains(cells[0], ":") && is_stream_name(cells[1])) {
      if (auto r = parse_access_message(cells[2], cells[1], cells[0], t)) return r;
    }
  }
  // Where the date's month and day are ASCII, the pattern's 'T' is the eleventh byte: a line with a blank
  // there (most logs that open with a date) is settled without the pattern.
  if (t.size() > 10 && is_digit(t[0]) && t[4] == '-' && (t[10] == 'T' || !utils::is_ascii(t.substr(5, 5)))) {
    const Pattern& sp = stream_message_re();
    if (auto c = sp.match(t)) {
      return parse_access_message(sp.get(*c, wMessage), "AWS:" + compact_stream(sp.get(*c, wStream)),
                                  sp.get(*c, wTime), t);
    }
  }
  // A table row opens and closes with a bar (the pattern reads the whole trimmed line).
  if (t.size() >= 2 && t[0] == '|' && t.back() == '|') {
    const Pattern& tp = table_row_re();
    if (auto c = tp.match(t)) return parse_access_message(tp.get(*c, 1), "CLOUD_TABLE", tp.get(*c, 0), t);
  }
  return std::nullopt;
}

std::optional<WebAccessRecord> parse_json_record(std::string_view t) {
  if (t.empty() || t[0] != '{' || utils::json::nesting_exceeds(t, kMaxJsonDepth)) return std::nullopt;
  Json doc = Json::parse(t, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  if (auto message = first_string(doc, {"message", "log", "textPayload"})) {
    std::string provider = first_string(doc, {"cloud", "provider"})
                               .value_or(json_string(doc, {"resource", "type"}).value_or("JSON"));
    auto time = first_string(doc, {"timestamp", "@timestamp", "time"});
    if (auto r = parse_access_message(*message, provider,
                                      time ? std::optional<std::string_view>(*time) : std::nullopt, t)) {
      return r;
    }
  }
  WebAccessRecord r;
  if (const Json* req = json_member(doc, "httpRequest")) {
    auto status = json_status(*req, "status");
    if (!status) return std::nullopt;
    r.source = "GCP_HTTP";
    auto time = json_string(doc, {"timestamp"});
    r.time = time ? compact_time(*time) : "-";
    r.ip = json_string(*req, {"remoteIp"}).value_or("-");
    r.method = json_string(*req, {"requestMethod"}).value_or("GET");
    r.path = std::string(path_from_url(json_string(*req, {"requestUrl"}).value_or("-")));
    r.status = std::move(*status);
    r.bytes = json_status(*req, "responseSize").value_or("-");
    r.referer = json_string(*req, {"referer"}).value_or("-");
    r.ua = json_string(*req, {"userAgent"}).value_or("-");
    if (auto latency = json_string(*req, {"latency"})) r.duration_ms = parse_duration_ms(*latency);
  } else {
    auto method = first_string(doc, {"request_method", "method", "ClientRequestMethod"});
    auto status = first_status(doc, {"status", "EdgeResponseStatus", "response_status"});
    if (!method || !status) return std::nullopt;
    r.source = first_string(doc, {"source", "provider"}).value_or("JSON_ACCESS");
    auto time = first_string(doc, {"time_local", "time", "timestamp", "EdgeStartTimestamp"});
    r.time = time ? compact_time(*time) : "-";
    r.ip = first_string(doc, {"remote_addr", "client_ip", "ClientIP"}).value_or("-");
    r.method = std::move(*method);
    r.path = std::string(path_from_url(first_string(doc, {"request_uri", "path", "uri", "ClientRequestURI"}).value_or("-")));
    r.status = std::move(*status);
    r.bytes = first_status(doc, {"body_bytes_sent", "bytes", "EdgeResponseBytes"}).value_or("-");
    r.referer = first_string(doc, {"http_referer", "referer"}).value_or("-");
    r.ua = first_string(doc, {"http_user_agent", "user_agent", "ClientRequestUserAgent"}).value_or("-");
    if (auto d = first_string(doc, {"request_time", "upstream_response_time"})) r.duration_ms = parse_duration_ms(*d);
  }
  r.reason = reason_of(r.status);
  r.raw = t;
  return r;
}

}  // namespace

// ---- classification ----

std::string_view status_bucket(std::string_view status) {
  if (status.empty()) return "other";
  switch (status[0]) {
    case '2': return "2xx";
    case '3': return "3xx";
    case '4': return "4xx";
    case '5': return "5xx";
    default: return "other";
  }
}

std::string_view status_reason(std::string_view status) {
  static constexpr std::pair<std::string_view, std::string_view> kReasons[] = {
      {"200", "OK"},           {"201", "Created"},          {"204", "No Content"},
      {"301", "Moved Permanently"}, {"302", "Found"},       {"400", "Bad Request"},
      {"401", "Unauthorized"}, {"403", "Forbidden"},        {"404", "Not Found"},
      {"408", "Request Timeout"}, {"429", "Too Many Requests"}, {"500", "Internal Server Error"},
      {"502", "Bad Gateway"},  {"503", "Service Unavailable"}, {"504", "Gateway Timeout"},
  };
  if (status.size() != 3) return "";
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return reason;
  }
  return "";
}

bool is_internal_ip(std::string_view ip) {
  if (ip == "127.0.0.1" || ip == "::1") return true;
  if (starts_with(ip, "10.") || starts_with(ip, "192.168.")) return true;
  if (ip.size() >= 2 && (starts_with(ip, "fc") || starts_with(ip, "fd"))) return true;
  if (starts_with(ip, "172.")) {
    std::string_view part = ip.substr(4);
    part = part.substr(0, part.find('.'));
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_digit)) return false;
    unsigned v = 0;
    std::from_chars(part.data(), part.data() + part.size(), v);
    return v >= 16 && v <= 31;
  }
  return false;
}

std::string_view ip_class(std::string_view ip) {
  if (ip.empty() || ip == "-") return "Unknown";
  if (is_internal_ip(ip)) return "Internal";
  if (starts_with(ip, "203.0.113.")) return "Documentation/Scanner";
  if (starts_with(ip, "198.51.100.")) return "Documentation/Edge";
  return "External";
}

std::string_view ua_class(std::string_view ua) {
  if (ua.empty()) return "Unknown";
  std::string l = utils::ascii_lower(ua);
  if (l == "-") return "Unknown";
  static constexpr std::pair<std::string_view, std::string_view> kTests[] = {
      {"kube-probe", "Health/Kubernetes"}, {"elb-healthchecker", "Health/ALB"}, {"googlebot", "Bot/Google"},
      {"bingbot", "Bot/Bing"},             {"python-requests", "Bot/Script"},   {"curl/", "Bot/Script"},
      {"wget/", "Bot/Script"},             {"go-http-client", "Bot/Script"},    {"mozilla/", "Browser"},
  };
  for (const auto& [needle, cls] : kTests) {
    if (contains(l, needle)) return cls;
  }
  return "Other";
}

bool is_sensitive_probe(std::string_view route) {
  std::string l = utils::ascii_lower(route);
  for (std::string_view needle :
       {".env", "wp-", "wp/", "admin", "config", "backup", "phpmyadmin", ".git", "passwd", "secret"}) {
    if (contains(l, needle)) return true;
  }
  return false;
}

std::string_view path_from_url(std::string_view target) {
  std::string_view t = utils::trim(target);
  if (t.size() < 7) return t;
  std::string_view rest;
  if (starts_with(t, "http://")) {
    rest = t.substr(7);
  } else if (t.size() > 7 && starts_with(t, "https://")) {
    rest = t.substr(8);
  } else {
    return t;
  }
  size_t slash = rest.find('/');
  return slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
}

std::string normalize_route(std::string_view path) {
  std::string_view p = path_from_url(path);
  p = p.substr(0, p.find('?'));
  std::string out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view piece = p.substr(start, slash - start);
    if (!piece.empty()) {
      bool digits = piece.size() >= 4 && std::all_of(piece.begin(), piece.end(), is_digit);
      bool hex = piece.size() >= 16 &&
                 std::all_of(piece.begin(), piece.end(), [](char c) { return is_hex(c) || c == '-'; });
      out += '/';
      out += (digits || hex) ? std::string_view(":id") : piece;
    }
    start = slash + 1;
  }
  return out.empty() ? std::string("/") : out;
}

// ---- normalisers ----

std::string compact_time(std::string_view text) {
  std::string_view t = strip_quotes(utils::trim(text));
  // The date/time separator: a "T" between two ASCII digits (so "Thu, 15 Jan ..." stays whole), each 'T'
  // found by a byte search.
  for (size_t i = t.find('T', 1); i != std::string_view::npos && i + 1 < t.size(); i = t.find('T', i + 1)) {
    if (is_digit(t[i - 1]) && is_digit(t[i + 1])) {
      std::string_view time = t.substr(i + 1);
      time = time.substr(0, time.find_first_of("+.Z"));
      return std::string(t.substr(0, i)) + " " + std::string(time);
    }
  }
  // The zones dropped below each hold a '+' or a 'U': a time holding neither is kept whole, and one whose
  // only '+' opens a closing " +0000" loses just that (an access log's "14/Dec/2026:10:00:01 +0000").
  if (t.find('U') == std::string_view::npos) {
    const size_t plus = t.find('+');
    if (plus == std::string_view::npos) return std::string(t);
    constexpr std::string_view kUtc = " +0000";
    if (t.ends_with(kUtc) && plus == t.size() - kUtc.size() + 1) return std::string(t.substr(0, plus - 1));
  }
  std::string out(t);
  for (std::string_view suffix : {" +0000", " +0800", " UTC"}) {
    size_t at;
    while ((at = out.find(suffix)) != std::string::npos) out.erase(at, suffix.size());
  }
  return out;
}

std::string compact_spaces(std::string_view text) {
  std::string out;
  for (std::string_view piece : utils::split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> parse_duration_ms(std::string_view text) {
  std::string_view t = strip_quotes(utils::trim(text));
  if (t.empty() || t == "-") return std::nullopt;
  if (t.back() == 's') t.remove_suffix(1);
  // Grammar: sign? digits? ("." digits?)? with at least one digit, then an optional exponent.
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;  // inf, nan and non-numbers give none
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  std::string_view number = t[0] == '+' ? t.substr(1) : t;
  double v = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Beyond a double: a negative exponent reads as zero, a positive one saturates.
    size_t e = number.find_first_of("eE");
    bool tiny = e != std::string_view::npos && number.substr(e + 1).find('-') != std::string_view::npos;
    if (negative || tiny) return 0;
    return std::numeric_limits<uint64_t>::max();
  }
  if (ec != std::errc() || !std::isfinite(v)) return std::nullopt;
  double ms = std::round(v * 1000.0);
  if (!(ms > 0)) return 0;
  if (ms >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(ms);
}

// ---- record shapes ----

std::optional<W3cState> w3c_header(std::string_view line) {
  std::string_view t = utils::trim_start(line);
  if (!starts_with(t, "#Fields:")) return std::nullopt;
  W3cState names;
  for (std::string_view name : utils::split_white_space(t.substr(8))) names.push_back(utils::ascii_lower(name));
  bool method = std::find(names.begin(), names.end(), "cs-method") != names.end();
  bool status = std::find(names.begin(), names.end(), "sc-status") != names.end();
  if (!method || !status) return std::nullopt;
  return names;
}

std::optional<CsvState> csv_header(std::string_view line) {
  std::string_view t = utils::trim_start(line);
  if (!t.empty() && (t[0] == '{' || t[0] == '[')) return std::nullopt;
  if (t.find(',') == std::string_view::npos) return std::nullopt;  // one cell: most lines, one byte search
  return csv_header_cut(t, first_csv_cell_end(t));
}

std::optional<CsvState> csv_header_cut(std::string_view t, size_t first_end) {
  if (!t.empty() && (t[0] == '{' || t[0] == '[')) return std::nullopt;
  // A header has a comma outside quotes, and names a message column, or a status column with a method or
  // request one. The comma is asked first: an access line's commas stand inside its quoted agent, and
  // passing its quotes takes a few byte searches where the words take a look at every 'm' and 'u'.
  if (first_end == t.size() || !holds_header_words_past_quotes(t)) return std::nullopt;
  CsvState state;
  for (std::string& cell : split_csv_line(t)) state.headers.push_back(utils::ascii_lower(cell));
  auto any = [&](std::string_view needle) {
    return std::any_of(state.headers.begin(), state.headers.end(),
                       [&](const std::string& h) { return contains(h, needle); });
  };
  if (any("message") || (any("status") && (any("method") || any("request")))) return state;
  return std::nullopt;
}

bool is_cloudwatch_table_noise(std::string_view line) {
  std::string_view t = utils::trim(line);
  if (std::all_of(t.begin(), t.end(), [](char c) { return c == '-' || c == '+'; })) return true;
  if (starts_with(t, "|---")) return true;
  if (!contains(t, "|")) return false;
  return utils::contains_any_case(t, "timestamp") && utils::contains_any_case(t, "message");
}

std::vector<std::string> split_csv_line(std::string_view line) {
  std::vector<std::string> cells;
  std::string cell;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        cell += '"';
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (c == ',' && !quoted) {
      cells.emplace_back(utils::trim(cell));
      cell.clear();
    } else {
      cell += c;
    }
  }
  cells.emplace_back(utils::trim(cell));
  return cells;
}

std::vector<std::string_view> split_w3c_line(std::string_view line) { return utils::split_white_space(line); }

std::optional<std::string> csv_value(const std::vector<std::string>& headers, const std::vector<std::string>& cells,
                                     std::initializer_list<std::string_view> names) {
  auto cell_at = [&](size_t i) -> std::optional<std::string> {
    if (i >= cells.size()) return std::nullopt;
    return cells[i];
  };
  for (std::string_view name : names) {
    for (size_t i = 0; i < headers.size(); ++i) {
      if (headers[i] == name) return cell_at(i);
    }
  }
  for (std::string_view name : names) {
    for (size_t i = 0; i < headers.size(); ++i) {
      if (contains(headers[i], name)) return cell_at(i);
    }
  }
  return std::nullopt;
}

std::optional<std::string> w3c_value(const W3cState& fields, const std::vector<std::string_view>& cells,
                                     std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] != name) continue;
      if (i >= cells.size()) return std::nullopt;
      return std::string(cells[i]);
    }
  }
  return std::nullopt;
}

std::string compact_w3c_text(std::string_view text) {
  std::string out(text);
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"%20", " "}, {"%2F", "/"}, {"%3A", ":"},
                          {"%3F", "?"}, {"%3D", "="}}) {
    std::string next;
    size_t pos = 0, at;
    while ((at = out.find(from, pos)) != std::string::npos) {
      next.append(out, pos, at - pos);
      next += to;
      pos = at + from.size();
    }
    next.append(out, pos);
    out = std::move(next);
  }
  std::replace(out.begin(), out.end(), '+', ' ');
  return out;
}

std::string compact_stream(std::string_view stream) {
  size_t first = stream.find('/');
  if (first == std::string_view::npos) return std::string(stream);
  size_t second = stream.find('/', first + 1);
  if (second == std::string_view::npos) return std::string(stream);
  std::string_view last = stream.substr(stream.rfind('/') + 1);
  if (last.size() > 8 && (static_cast<unsigned char>(last[8]) & 0xC0) != 0x80) last = last.substr(0, 8);
  return std::string(stream.substr(0, second + 1)) + std::string(last);
}

namespace {

// Reads an access message and hands its record to `keep` (once, as a WebAccessRecord or as a MadeBy that
// makes one): whether it read as one. A caller keeps the record where it stays, with no move.
template <class Keep>
bool read_access_message(std::string_view message, std::string_view source, std::optional<std::string_view> time,
                         std::string_view raw, Keep&& keep) {
  std::string_view t = utils::trim(message);
  if (t.empty()) return false;
  char first = t[0];
  if (!may_open_access_message(first)) return false;
  // The balancer pattern opens with its kind word; the uvicorn one with capitals and a colon.
  const bool balancer_kind = t.starts_with("http") || t.starts_with("h2") || t.starts_with("ws") ||
                             t.starts_with("grpcs");
  if (balancer_kind) {
    const Pattern& p = load_balancer_re();
    if (auto c = p.match(t)) {
      WebAccessRecord r;  // made only for a line a pattern reads
      std::string_view target = p.get(*c, bTargetStatus);
      r.source = "ALB:" + std::string(p.get(*c, bKind));
      r.time = time_of(time, p.get(*c, bTime));
      r.ip = p.get(*c, bIp);
      r.method = p.get(*c, bMethod);
      r.path = path_from_url(p.get(*c, bPath));
      r.status = target == "-" ? p.get(*c, bElbStatus) : target;
      r.bytes = p.get(*c, bSent);
      r.referer = "-";
      r.ua = p.get(*c, bUa);
      r.reason = reason_of(r.status);
      r.duration_ms = balancer_duration(p.get(*c, bTargetTime));
      if (!r.duration_ms) r.duration_ms = balancer_duration(p.get(*c, bRequestTime));
      r.raw = raw;
      keep(std::move(r));
      return true;
    }
  }
  // Envoy's and uvicorn's records quote their request line, "HTTP/" included: a bracketed build step or a
  // "LEVEL:" log line without it is passed over before the pattern.
  const auto quotes_request = [t] { return t.find("HTTP/") != std::string_view::npos; };
  if (first == '[' && quotes_request()) {
    const Pattern& p = envoy_access_re();
    if (auto c = p.match(t)) {
      WebAccessRecord r;  // made only for a line a pattern reads
      r.source = "Envoy";
      r.time = time_of(time, p.get(*c, vTime));
      r.ip = p.get(*c, vXff);
      r.method = p.get(*c, vMethod);
      r.path = path_from_url(p.get(*c, vPath));
      r.status = p.get(*c, vStatus);
      r.bytes = p.get(*c, vBytesOut);
      r.referer = "-";
      r.ua = p.get(*c, vUa);
      r.reason = p.get(*c, vFlags);
      r.duration_ms = parse_unsigned(p.get(*c, vDuration));
      r.raw = raw;
      keep(std::move(r));
      return true;
    }
  }
  size_t capitals = 0;
  while (capitals < t.size() && is_upper(t[capitals])) ++capitals;
  if (capitals > 0 && capitals < t.size() && t[capitals] == ':' && quotes_request()) {
    const Pattern& p = uvicorn_access_re();
    if (auto c = p.match(t)) {
      WebAccessRecord r;  // made only for a line a pattern reads
      r.source = source;
      r.time = time ? compact_time(*time) : "-";
      r.ip = p.get(*c, uIp);
      r.method = p.get(*c, uMethod);
      r.path = p.get(*c, uPath);
      r.status = p.get(*c, uStatus);
      r.bytes = "-";
      r.referer = "-";
      r.ua = "-";
      r.reason = compact_spaces(p.get(*c, uReason));
      r.raw = raw;
      keep(std::move(r));
      return true;
    }
  }
  if (!may_start_address(first)) return false;
  // Both layouts, read by hand or by their patterns, open with an address of hex digits, ':' and '.' and
  // blanks after it: a message without them (an error log's date, "2026/12/14 ...") is not read further.
  const size_t address = static_cast<size_t>(
      std::find_if(t.begin(), t.end(), [](char c) { return !is_hex(c) && c != ':' && c != '.'; }) - t.begin());
  if (address == 0 || address == t.size() || !is_space(t[address])) return false;
  std::optional<CombinedFields> f;
  bool combined = true;
  if (utils::is_ascii(t)) {
    // Both layouts open the time with a '[' after blanks: a line holding none is neither, unread.
    bool read_common = false;
    f = holds_bracket_after_blank(t) ? scan_access_line(t, true, &read_common) : std::nullopt;
    if (!f) {
      combined = false;
      if (read_common) f = scan_access_line(t, false);
    }
  } else {
    for (const Pattern* p : {&combined_re(), &common_re()}) {
      if (auto c = p->match(t)) {
        f = CombinedFields{p->get(*c, cIp),    p->get(*c, cIdent),  p->get(*c, cUser),   p->get(*c, cTime),
                           p->get(*c, cMethod), p->get(*c, cPath),  p->get(*c, cProto),  p->get(*c, cStatus),
                           p->get(*c, cBytes), p->get(*c, cReferer), p->get(*c, cUa),    p->opt(*c, cTail)};
        break;
      }
      combined = false;
    }
  }
  if (!f) return false;
  // Most records of an access log come here: each field is made as a string of its own in place, where
  // assigning views to the empty strings of `r` went through the library's general replace; and the
  // record is made in the room its caller keeps it in (MadeBy), not moved there.
  keep(MadeBy{[&] {
    return WebAccessRecord{.duration_ms = tail_duration(f->tail),
                           .source = std::string(source),
                           .time = time_of(time, f->time),
                           .ip = std::string(f->ip),
                           .method = std::string(f->method),
                           .path = std::string(f->path),
                           .status = std::string(f->status),
                           .bytes = std::string(f->bytes),
                           .referer = std::string(combined ? f->referer : std::string_view("-")),
                           .ua = std::string(combined ? f->ua : std::string_view("-")),
                           .reason = reason_of(f->status),
                           .raw = raw};
  }});
  return true;
}

}  // namespace

std::optional<WebAccessRecord> parse_access_message(std::string_view message, std::string_view source,
                                                    std::optional<std::string_view> time, std::string_view raw) {
  std::optional<WebAccessRecord> record;
  read_access_message(message, source, time, raw, [&](auto&& made) { record.emplace(std::forward<decltype(made)>(made)); });
  return record;
}

namespace {

// parse_record_line once a line without a header is known to pass its first test; `first_end` is
// first_csv_cell_end(t), or SIZE_MAX when not yet read.
std::optional<WebAccessRecord> read_record_line(std::string_view t, std::string_view line, const CsvState* csv,
                                                const W3cState* w3c, size_t first_end = SIZE_MAX) {
  if (w3c != nullptr) {
    if (auto r = parse_w3c_record(t, *w3c)) return r;
  }
  if (csv != nullptr) {
    if (auto r = parse_csv_record(t, *csv)) return r;
  }
  if (first_end == SIZE_MAX) first_end = first_csv_cell_end(t);
  if (auto r = parse_wrapped_record(t, first_end)) return r;
  if (auto r = parse_json_record(t)) return r;
  return parse_access_message(t, "WEB", std::nullopt, line);
}

}  // namespace

std::optional<WebAccessRecord> parse_access_record(std::string_view line, const CsvState* csv, const W3cState* w3c) {
  return parse_trimmed_access_record(utils::trim(line), line, csv, w3c);
}

std::optional<WebAccessRecord> parse_trimmed_access_record(std::string_view t, std::string_view line, const CsvState* csv,
                                                           const W3cState* w3c) {
  if (t.empty() || t[0] == '#') return std::nullopt;
  // Without a header most lines fail parse_record_line's first test: it is asked before the noise test,
  // which searches the line for its words.
  if (w3c == nullptr && csv == nullptr && !may_read_without_header(t)) return std::nullopt;
  // Most lines read as no record at all: the noise test, which searches a barred line for its words, is
  // asked only of a line that reads as one (reading a line changes nothing, so the order is free).
  std::optional<WebAccessRecord> record = read_record_line(t, line, csv, w3c);
  if (record && is_cloudwatch_table_noise(t)) return std::nullopt;
  return record;
}

std::optional<WebAccessRecord> parse_record_line(std::string_view t, std::string_view line, const CsvState* csv,
                                                 const W3cState* w3c) {
  if (w3c == nullptr && csv == nullptr && !may_read_without_header(t)) return std::nullopt;
  return read_record_line(t, line, csv, w3c);
}

std::optional<WebAccessRecord> parse_record_line_cut(std::string_view t, std::string_view line, const CsvState* csv,
                                                     const W3cState* w3c, size_t first_end) {
  if (w3c == nullptr && csv == nullptr && !may_read_without_header(t)) return std::nullopt;
  return read_record_line(t, line, csv, w3c, first_end);
}

bool parse_record_line_cut_into(std::vector<WebAccessRecord>& records, std::string_view t, std::string_view line,
                                const CsvState* csv, const W3cState* w3c, size_t first_end) {
  if (w3c == nullptr && csv == nullptr && !may_read_without_header(t)) return false;
  // read_record_line, the record of a bare access message (most lines of an access log) made in its place
  // at the end of the list.
  auto kept = [&](std::optional<WebAccessRecord>&& r) {
    if (r) records.push_back(std::move(*r));
    return r.has_value();
  };
  if (w3c != nullptr && kept(parse_w3c_record(t, *w3c))) return true;
  if (csv != nullptr && kept(parse_csv_record(t, *csv))) return true;
  if (kept(parse_wrapped_record(t, first_end)) || kept(parse_json_record(t))) return true;
  return read_access_message(t, "WEB", std::nullopt, line,
                             [&](auto&& made) { records.emplace_back(std::forward<decltype(made)>(made)); });
}

// ---- per-line records ----

std::optional<CombinedFields> match_combined(std::string_view line) {
  if (line.empty() || !may_start_address(line[0])) return std::nullopt;
  if (utils::is_ascii(line)) return scan_access_line(line, true);
  const Pattern& p = combined_re();
  auto c = p.match(line);
  if (!c) return std::nullopt;
  return CombinedFields{p.get(*c, cIp),     p.get(*c, cIdent),  p.get(*c, cUser),   p.get(*c, cTime),
                        p.get(*c, cMethod), p.get(*c, cPath),   p.get(*c, cProto),  p.get(*c, cStatus),
                        p.get(*c, cBytes),  p.get(*c, cReferer), p.get(*c, cUa),    p.opt(*c, cTail)};
}

// The hand scan of an ASCII line against the pattern (for tests).
std::optional<CombinedFields> match_access_line_by_pattern(std::string_view line, bool combined) {
  const Pattern& p = combined ? combined_re() : common_re();
  auto c = p.match(line);
  if (!c) return std::nullopt;
  return CombinedFields{p.get(*c, cIp),     p.get(*c, cIdent),  p.get(*c, cUser),   p.get(*c, cTime),
                        p.get(*c, cMethod), p.get(*c, cPath),   p.get(*c, cProto),  p.get(*c, cStatus),
                        p.get(*c, cBytes),  combined ? p.get(*c, cReferer) : "", combined ? p.get(*c, cUa) : "",
                        p.opt(*c, cTail)};
}
std::optional<CombinedFields> match_access_line_by_scan(std::string_view line, bool combined) {
  return scan_access_line(line, combined);
}

std::optional<ErrorFields> match_nginx_error_pattern(std::string_view line) {
  const Pattern& p = nginx_error_re();
  auto c = p.match(line);
  if (!c) return std::nullopt;
  return ErrorFields{p.get(*c, eTime), p.get(*c, eLevel), p.get(*c, ePid),
                     p.get(*c, eTid),  p.get(*c, eCid),   p.get(*c, eMsg)};
}

std::optional<ErrorFields> match_nginx_error_scan(std::string_view line) {
  // "2026/12/14 10:00:01 [error] 4242#4242: *7 ": the pattern's "\s+" are runs of ASCII blanks here.
  utils::AsciiScan s(line);
  ErrorFields f;
  if (!s.shape("dddd/dd/dd dd:dd:dd")) return std::nullopt;
  f.time = s.since(0);
  // A class as a lambda, not a function's address: the scan's loop tests it inline.
  const auto digit = [](char c) { return is_digit(c); };
  if (!(s.blanks() && s.expect('[') && s.keep(f.level, [](char c) { return c >= 'a' && c <= 'z'; }) &&
        s.expect(']') && s.blanks() && s.keep(f.pid, digit) && s.expect('#') && s.keep(f.tid, digit) &&
        s.expect(':') && s.blanks() && s.expect('*') && s.keep(f.cid, digit) && s.blanks())) {
    return std::nullopt;
  }
  f.msg = s.rest();
  return f;
}

std::optional<ErrorFields> match_nginx_error(std::string_view line) {
  // The date's shape first ("2026/12/14 "): an access line, which also opens with a digit, fails here.
  if (line.size() < 20 || !is_digit(line[0]) || line[4] != '/' || line[7] != '/' || line[10] != ' ') {
    return std::nullopt;
  }
  // A line of ASCII bytes is read by hand; the pattern reads any other (its message may hold any character).
  return utils::is_ascii(line) ? match_nginx_error_scan(line) : match_nginx_error_pattern(line);
}

bool nginx_error_matches(std::string_view line) { return match_nginx_error(line).has_value(); }

}  // namespace ql::plugins::web_log_plugin
