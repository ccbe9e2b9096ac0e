// Line records of the database-log plugin: PostgreSQL, MySQL, MongoDB (JSON documents and looser lines)
// and Redis.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/utils/ascii_scan.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/db_log_plugin/types.hpp"

namespace ql::plugins::db_log_plugin {

namespace utils = core::utils;
using Json = nlohmann::json;

namespace {

// A pattern and the numbers of its named groups.
struct Pattern {
  explicit Pattern(std::string_view text) : re(text) {}
  size_t operator()(std::string_view name) const { return static_cast<size_t>(re.group_index(name)); }
  utils::Regex re;
};

// A PostgreSQL line prefix in the other shapes of the usual server settings: the time ("%m", with
// milliseconds, or "%t" followed by the session line number "[%l-1]"), the pid, then the session's user and
// database when the prefix names them ("%u@%d " or "user=%u,db=%d "; background processes print none).
// Tried after the plain "%m [%p] " prefix, whose patterns read unambiguously byte by byte and stay fast.
std::string pg_session_prefix() {
  return R"(^(?P<time>\d{4}-\d{2}-\d{2}\s\d{2}:\d{2}:\d{2}(?:\.\d{3}\s[A-Z]+\s+\[(?P<pid>\d+)\](?::\s+\[\d+-\d+\])?|)"
         R"(\s[A-Z]+\s+\[(?P<tpid>\d+)\]:\s+\[\d+-\d+\]))\s+)"
         R"((?:(?P<user>[^\s@]+)@(?P<db>[^\s@]+)\s+|user=(?P<ruser>[^,\s]*),db=(?P<rdb>\S*)\s+)?)";
}

constexpr std::string_view kPgPlainPrefix =
    R"(^(?P<time>\d{4}-\d{2}-\d{2}\s\d{2}:\d{2}:\d{2}\.\d{3}\s[A-Z]+)\s+\[(?P<pid>\d+)\]\s+)";
constexpr std::string_view kPgLevel = R"((?P<level>[A-Z]+):\s+)";
constexpr std::string_view kPgDuration = R"(LOG:\s+duration:\s+(?P<duration>[0-9.]+)\s+ms\s+)";

// The line patterns end where their message begins: the message is the rest of the line (any text
// without a line feed), so matching up to it gives the same lines and groups while the capture work
// stays off the message.
struct Patterns {
  Pattern pg_line{std::string(kPgPlainPrefix) + std::string(kPgLevel)};
  Pattern pg_duration{std::string(kPgPlainPrefix) + std::string(kPgDuration)};
  Pattern pg_session_line{pg_session_prefix() + std::string(kPgLevel)};
  Pattern pg_session_duration{pg_session_prefix() + std::string(kPgDuration)};
  Pattern mysql{
      R"(^(?P<time>\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)\s+(?P<tid>\d+)\s+\[(?P<level>[A-Za-z]+)\]\s+)"};
  Pattern mongo{R"re("ctx"\s*:\s*"(?P<ctx>[^"]+)".*"msg"\s*:\s*"(?P<msg>[^"]+)")re"};
  Pattern redis{
      R"(^(?P<pid>\d+):(?P<role>[A-Z])\s+(?P<time>\d{1,2}\s+\w+\s+\d{4}\s+\d{2}:\d{2}:\d{2}\.\d{3})\s+)"
      R"((?P<level>[*#-])\s+)"};
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// The groups of a server line's pattern, by name (empty when the pattern has no such group or it took no
// part), and the message: the rest of the line after the match.
struct Fields {
  std::string_view time, pid, tpid, user, db, ruser, rdb, level, duration, tid, role, ctx, msg;
  std::string_view rest;
};

std::optional<Fields> match(const Pattern& p, std::string_view line) {
  static constexpr std::pair<std::string_view Fields::*, std::string_view> kGroups[] = {
      {&Fields::time, "time"},   {&Fields::pid, "pid"},   {&Fields::tpid, "tpid"},         {&Fields::user, "user"},
      {&Fields::db, "db"},       {&Fields::ruser, "ruser"}, {&Fields::rdb, "rdb"},         {&Fields::level, "level"},
      {&Fields::duration, "duration"}, {&Fields::tid, "tid"}, {&Fields::role, "role"},     {&Fields::ctx, "ctx"},
      {&Fields::msg, "msg"}};
  auto caps = p.re.captures(line);
  if (!caps) return std::nullopt;
  Fields f;
  for (const auto& [field, name] : kGroups) f.*field = (*caps)[p(name)];
  f.rest = line.substr(caps->end(0));
  return f;
}

// The fields of pattern `p`'s match in a line read by `scan` from where `s` stands, read into `f` (holding
// what was read before), or read by the pattern into `matched` where the scan is unsure (the patterns are
// compiled only then); the fields found, or null. The scans read the server lines' fixed prefixes, which
// each pattern reads one way only, for a small part of what the engine's capturing pass costs on every
// line. The fields are read in place: they are many, and a copy of them per step cost more than the scan.
template <class Scan>
const Fields* read_in(Fields& f, std::optional<Fields>& matched, Pattern Patterns::*p, utils::AsciiScan s, Scan scan) {
  const bool found = scan(s, f);
  if (s.unsure()) {
    matched = match(patterns().*p, s.text());
    return matched ? &*matched : nullptr;
  }
  if (!found) return nullptr;
  f.rest = s.rest();
  return &f;
}
template <class Scan>
std::optional<Fields> read(Pattern Patterns::*p, std::string_view line, Scan scan) {
  // Read in `out`'s own room, which the pattern's reading takes over where the scan is unsure.
  std::optional<Fields> out;
  if (read_in(out.emplace(), out, p, utils::AsciiScan(line), scan) == nullptr) out.reset();
  return out;
}

// The pattern classes among ASCII bytes, as the scans test them.
constexpr auto kDigit = [](char c) { return utils::is_ascii_digit(c); };
constexpr auto kUpper = [](char c) { return c >= 'A' && c <= 'Z'; };
constexpr auto kBlank = [](char c) { return utils::is_ascii_space(c); };

// kPgPlainPrefix: "2026-12-15 08:45:02.253 UTC [8824] ".
bool scan_pg_plain_prefix(utils::AsciiScan& s, Fields& f) {
  // Most stamps have a space at both blanks: read as one shape, and as the pattern reads them otherwise.
  if (utils::AsciiScan spaced = s; spaced.shape("dddd-dd-dd dd:dd:dd.ddd ")) {
    s = spaced;
    if (!s.run(kUpper)) return false;
  } else if (!(s.shape("dddd-dd-dd") && s.run(kBlank, 1, 1) && s.shape("dd:dd:dd.ddd") && s.run(kBlank, 1, 1) &&
               s.run(kUpper))) {
    return false;
  }
  f.time = s.since(0);
  return s.blanks() && s.expect('[') && s.keep(f.pid, kDigit) && s.expect(']') && s.blanks();
}

// kPgLevel after the prefix: "LOG:  ".
bool scan_pg_level(utils::AsciiScan& s, Fields& f) { return s.keep(f.level, kUpper) && s.expect(':') && s.blanks(); }

// The prefix and kPgLevel.
bool scan_pg_line(utils::AsciiScan& s, Fields& f) { return scan_pg_plain_prefix(s, f) && scan_pg_level(s, f); }

// kPgDuration after its "LOG:  ": "duration: 12.5 ms ".
bool scan_pg_duration_after_log(utils::AsciiScan& s, Fields& f) {
  return s.literal("duration:") && s.blanks() &&
         s.keep(f.duration, [](char c) { return utils::is_ascii_digit(c) || c == '.'; }) && s.blanks() &&
         s.literal("ms") && s.blanks();
}

// kPgDuration after the prefix: "LOG:  duration: 12.5 ms ".
bool scan_pg_duration(utils::AsciiScan& s, Fields& f) {
  return s.literal("LOG:") && s.blanks() && scan_pg_duration_after_log(s, f);
}

// The duration pattern (into `duration`) or else the line pattern (into `line`) after a plain prefix read
// by `prefix`, as read_in reads each in turn: the duration's fields where both match.
void read_pg_after_prefix(const utils::AsciiScan& prefix, Fields& fields, std::optional<Fields>& matched,
                          const Fields*& duration, const Fields*& line) {
  // The level is read first: where that scan is sure, the duration scan's "LOG:" and blanks are its very
  // steps, which pass only for the level "LOG" (any other word parts from "LOG:" at an ASCII byte), so
  // the duration is read on from there and the level is not read twice.
  utils::AsciiScan level = prefix;
  const bool leveled = !prefix.unsure() && scan_pg_level(level, fields);
  if (prefix.unsure() || level.unsure()) {
    fields.level = {};
    duration = read_in(fields, matched, &Patterns::pg_duration, prefix, scan_pg_duration);
    if (duration == nullptr) {
      fields.duration = {};
      line = read_in(fields, matched, &Patterns::pg_line, prefix, scan_pg_level);
    }
    return;
  }
  if (!leveled) return;
  if (fields.level == "LOG") {
    // The duration scan writes only the duration (the level it leaves is read by no duration record),
    // cleared again for the line pattern.
    duration = read_in(fields, matched, &Patterns::pg_duration, level, scan_pg_duration_after_log);
    if (duration != nullptr) return;
    fields.duration = {};
  }
  fields.rest = level.rest();
  line = &fields;
}

// Whether a line may match the session patterns: those open with "2026-12-15 08:45:02" and then either the
// milliseconds' '.' or one blank and an upper-case letter (the zone), and a line that surely does not (as
// most logs stamped to the second) is left unread by them.
bool may_open_pg_session(std::string_view line) {
  utils::AsciiScan s(line);
  if (!(s.shape("dddd-dd-dd") && s.run(kBlank, 1, 1) && s.shape("dd:dd:dd"))) return s.unsure();
  return s.expect('.') || (s.run(kBlank, 1, 1) && s.run(kUpper, 1, 1)) || s.unsure();
}

// The MySQL pattern: "2026-12-15T08:45:02.253123Z 12 [Note] ".
bool scan_mysql(utils::AsciiScan& s, Fields& f) {
  if (!s.shape("dddd-dd-ddTdd:dd:dd.ddddddZ")) return false;
  f.time = s.since(0);
  return s.blanks() && s.keep(f.tid, kDigit) && s.blanks() && s.expect('[') &&
         s.keep(f.level, [](char c) { return utils::is_ascii_letter(c); }) && s.expect(']') && s.blanks();
}

// The Redis pattern: "8842:M 15 Dec 2026 08:45:04.808 * ".
bool scan_redis(utils::AsciiScan& s, Fields& f) {
  if (!(s.keep(f.pid, kDigit) && s.expect(':') && s.keep(f.role, kUpper, 1, 1) && s.blanks())) {
    return false;
  }
  const size_t time = s.pos();
  auto word = [](char c) { return utils::is_ascii_word_byte(static_cast<unsigned char>(c)); };
  if (!(s.run(kDigit, 1, 2) && s.blanks() && s.run(word) && s.blanks() && s.shape("dddd") && s.blanks() &&
        s.shape("dd:dd:dd.ddd"))) {
    return false;
  }
  f.time = s.since(time);
  return s.blanks() && s.keep(f.level, [](char c) { return c == '*' || c == '#' || c == '-'; }, 1, 1) &&
         s.blanks();
}

// Whether `text` is ASCII words one blank apart, with no blank at either end: its own join (most messages
// are), copied without being cut into words. Read eight bytes at a time: a block fails on a byte of 0x80
// on, a control byte (tabs and line ends among them) or two blanks side by side; the bit tricks may also
// fail a block that holds none of them, which only sends the text to the word by word join.
bool single_spaced_ascii(std::string_view text) {
  constexpr uint64_t kEach = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const size_t size = text.size();
  if (size == 0) return true;
  if (text.front() == ' ' || text.back() == ' ') return false;
  bool after_blank = false;
  size_t at = 0;
  for (uint64_t word; at + 8 <= size; at += 8) {
    std::memcpy(&word, text.data() + at, 8);
    const uint64_t control = (word - kEach * 0x20) & ~word;
    const uint64_t spaces = word ^ (kEach * ' ');
    const uint64_t blank = (spaces - kEach) & ~spaces & kHigh;  // the high bit of each blank's byte
    if (((word | control) & kHigh) != 0 || (blank & (blank << 8)) != 0 || (after_blank && (blank & 0x80) != 0)) {
      return false;
    }
    after_blank = (blank >> 63) != 0;
  }
  for (; at < size; ++at) {
    const char c = text[at];
    if (static_cast<unsigned char>(c) >= 0x80 || (c != ' ' && utils::is_ascii_space(c))) return false;
    if (c == ' ' && after_blank) return false;
    after_blank = c == ' ';
  }
  return true;
}

std::string join_words(std::string_view text) {
  if (single_spaced_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (std::string_view word = utils::next_white_space_run(text, pos); !word.empty();
       word = utils::next_white_space_run(text, pos)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

// The fields joined with "|" in place of `out`'s text, its room kept. (The first field is never empty.)
void join_into(std::string& out, std::initializer_list<std::string_view> fields) {
  out.clear();
  for (std::string_view f : fields) {
    if (!out.empty()) out.push_back('|');
    out.append(f);
  }
}

// `rec` made the record of a server line that opens with its stamp, its fields already written: the stamp
// may be written as its clock. The fields end with `shared_tail` bytes that end the line too.
void line_record(DbRecord& rec, std::string_view tag, std::string_view stamp, size_t shared_tail) {
  rec.tag = tag;
  rec.stamp.assign(stamp);
  rec.clock_form = true;
  rec.shared_tail = shared_tail;
}

using utils::is_ascii_digit;

// The length of the clock "HH:MM:SS[.fraction]" at the start of `text`, or 0.
size_t clock_length(std::string_view text) {
  if (text.size() < 8) return 0;
  for (size_t i : {0, 1, 3, 4, 6, 7}) {
    if (!is_ascii_digit(text[i])) return 0;
  }
  if (text[2] != ':' || text[5] != ':') return 0;
  size_t end = 8;
  if (end + 1 < text.size() && text[end] == '.' && is_ascii_digit(text[end + 1])) {
    ++end;
    while (end < text.size() && is_ascii_digit(text[end])) ++end;
  }
  return end;
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A JSON value's short text: a string as it is, anything else as compact JSON cut to 80 bytes.
std::string compact_json_value(const Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  std::string text = dump(value);
  if (text.size() <= kJsonValueBytes) return text;
  std::string cut(truncate_utf8_safe(text, kJsonValueBytes));
  cut.append("...");
  return cut;
}

// "find=orders" for the first of the known command keys, else "cmd=" and the smallest key.
std::optional<std::string> compact_mongo_command(const Json& command) {
  if (!command.is_object() || command.empty()) return std::nullopt;
  static constexpr std::array<std::string_view, 7> kKeys = {"find",  "aggregate", "insert",  "update",
                                                            "delete", "count",    "distinct"};
  for (std::string_view key : kKeys) {
    auto it = command.find(key);
    if (it != command.end()) return std::string(key) + "=" + compact_json_value(*it);
  }
  return "cmd=" + command.begin().key();  // keys are held in byte order
}

std::string_view string_or(const Json& doc, std::string_view key, std::string_view fallback) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return fallback;
  return it->get_ref<const std::string&>();
}

// The severity of a loose MongoDB line: the quoted text after the first "s": marker.
std::string_view loose_mongo_severity(std::string_view line) {
  static constexpr std::string_view kMarker = "\"s\":";
  const size_t at = line.find(kMarker);
  if (at == std::string_view::npos) return "?";
  std::string_view piece = line.substr(at + kMarker.size());
  piece = piece.substr(0, piece.find(kMarker));
  const size_t open = piece.find('"');
  if (open == std::string_view::npos) return "?";
  piece.remove_prefix(open + 1);
  return piece.substr(0, piece.find('"'));
}

// The time of a MongoDB document: "t" is {"$date": "<ISO 8601 text>"}; a value of another shape is kept as
// its short text.
std::string mongo_time(const Json& t) {
  if (t.is_object()) {
    if (auto date = t.find("$date"); date != t.end() && date->is_string() && t.size() == 1) {
      return date->get_ref<const std::string&>();
    }
  }
  return compact_json_value(t);
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::optional<DbRecord> mongo_record(std::string_view line) {
  // Only an object can give a record: skip the parse for anything else.
  size_t first = 0;
  while (first < line.size() && is_json_space(line[first])) ++first;
  if (first == line.size() || line[first] != '{') return std::nullopt;
  if (utils::json::nesting_depth(line, kMaxJsonDepth) > kMaxJsonDepth) return std::nullopt;
  Json doc = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  // MongoDB's own layout: its fields only. Another service's JSON log with a "msg" ("level", "time", ...)
  // is not a MongoDB record and would lose those fields.
  static constexpr std::array<std::string_view, 11> kMongoFields = {"t",   "s",    "c",    "id",        "ctx", "svc",
                                                                    "msg", "attr", "tags", "truncated", "size"};
  for (const auto& item : doc.items()) {
    if (std::find(kMongoFields.begin(), kMongoFields.end(), item.key()) == kMongoFields.end()) return std::nullopt;
  }
  auto msg_it = doc.find("msg");
  if (msg_it == doc.end() || !msg_it->is_string()) return std::nullopt;
  const std::string& msg = msg_it->get_ref<const std::string&>();
  const std::string_view severity = string_or(doc, "s", "?");

  DbRecord rec;
  const bool error = is_db_error_level(severity) || utils::ascii_lower(msg).find("error") != std::string::npos;
  rec.tag = error ? "!MONGO" : "MONGO";
  if (auto t = doc.find("t"); t != doc.end()) rec.stamp = mongo_time(*t);
  std::string& out = rec.fields;
  out.append("ctx=");
  out.append(string_or(doc, "ctx", "-"));
  out.push_back('|');
  out.append(string_or(doc, "c", "-"));
  out.push_back('|');
  out.append(severity);
  out.push_back('|');
  out.append(msg);

  auto attr_it = doc.find("attr");
  if (attr_it == doc.end() || !attr_it->is_object()) return rec;
  const Json& attr = *attr_it;
  auto part = [&out](std::string_view text) {
    out.push_back('|');
    out.append(text);
  };
  if (auto ns = attr.find("ns"); ns != attr.end() && ns->is_string()) {
    part("ns=" + ns->get_ref<const std::string&>());
  }
  if (auto cmd = attr.find("command"); cmd != attr.end()) {
    if (auto text = compact_mongo_command(*cmd)) part(*text);
  }
  if (auto dur = attr.find("durationMillis"); dur != attr.end()) {
    if (dur->is_number_unsigned()) {
      const auto v = dur->get<uint64_t>();
      if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) part("dur=" + std::to_string(v) + "ms");
    } else if (dur->is_number_integer()) {
      part("dur=" + std::to_string(dur->get<int64_t>()) + "ms");
    }
  }
  if (auto err = attr.find("error"); err != attr.end() && err->is_string()) {
    part("err=" + err->get_ref<const std::string&>());
  }
  if (auto code = attr.find("code"); code != attr.end()) part("code=" + compact_json_value(*code));
  return rec;
}

// The stamp a PostgreSQL line opens with: its time and zone, up to the bracketed pid.
std::string_view pg_stamp(std::string_view line) {
  std::string_view stamp = line.substr(0, line.find('['));
  // The patterns' "\s": a blank, a tab, a line feed, a form feed or a carriage return.
  while (!stamp.empty() && std::string_view(" \t\n\f\r").find(stamp.back()) != std::string_view::npos) {
    stamp.remove_suffix(1);
  }
  return stamp;
}

// `piece` copied to `at` in a string sized for it; where its copy ends.
char* put_piece(char* at, std::string_view piece) {
  if (piece.empty()) return at;  // an empty view may hold no pointer at all
  std::memcpy(at, piece.data(), piece.size());
  return at + piece.size();
}

// The fields of a PostgreSQL record in place of `out`'s text (its room kept from line to line): "pid=" and
// the pid, then "user@db" when the prefix names the session ("%u@%d" as written; "user=%u,db=%d" in the
// same form unless both are empty), then `after`, each after a "|".
void pg_fields(const Fields& m, std::initializer_list<std::string_view> after, std::string& out) {
  const std::string_view pid = m.pid.empty() ? m.tpid : m.pid;
  std::string_view user = m.user, db = m.db;
  if (user.empty() && db.empty()) user = m.ruser, db = m.rdb;
  const bool session = !user.empty() || !db.empty();
  size_t size = 4 + pid.size() + (session ? user.size() + db.size() + 2 : 0);
  for (std::string_view f : after) size += f.size() + 1;
  // Sized once and filled piece by piece: one call per piece, where each append asked for room again.
  out.resize(size);
  char* at = out.data();
  auto put = [&at](std::string_view piece) { at = put_piece(at, piece); };
  put("pid=");
  put(pid);
  if (session) {
    *at++ = ' ';
    put(user);
    *at++ = '@';
    put(db);
  }
  for (std::string_view f : after) {
    *at++ = '|';
    put(f);
  }
}

// pg_stamp of a line read by the plain prefix, whose time opens the line: the time itself when only ASCII
// blanks stand between it and the pid's '[' (the time holds no '[' and ends with its zone's letter).
std::string_view plain_pg_stamp(std::string_view line, std::string_view time) {
  size_t at = time.size();
  while (at < line.size() && std::string_view(" \t\n\f\r").find(line[at]) != std::string_view::npos) ++at;
  if (time.data() == line.data() && at < line.size() && line[at] == '[') return time;
  return pg_stamp(line);
}

}  // namespace

bool is_db_error_level(std::string_view level) {
  static constexpr std::array<std::string_view, 9> kLevels = {"E",     "W",     "F",      "ERR",    "ERROR",
                                                              "FATAL", "PANIC", "SEVERE", "WARNING"};
  if (level.empty() || level.size() > 7) return false;
  char bytes[7];
  for (size_t k = 0; k < level.size(); ++k) {
    const char c = level[k];
    bytes[k] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  const std::string_view upper(bytes, level.size());
  for (std::string_view word : kLevels) {
    if (upper == word) return true;
  }
  return false;
}

std::string_view truncate_utf8_safe(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string compact_sql_statement(std::string_view sql) {
  std::string joined = join_words(sql);
  if (joined.size() <= kSqlLabelBytes) return joined;
  std::string cut(truncate_utf8_safe(joined, kSqlLabelBytes));
  cut.append("...");
  return cut;
}

std::string compact_query_label(std::string_view message) {
  const std::string_view trimmed = utils::trim(message);
  const std::string lower = utils::ascii_lower(trimmed);
  for (std::string_view marker : {std::string_view("statement:"), std::string_view("execute <unnamed>:")}) {
    const size_t at = lower.find(marker);
    if (at != std::string::npos) return compact_sql_statement(utils::trim(trimmed.substr(at + marker.size())));
  }
  return compact_sql_statement(trimmed);
}

std::string compact_redis_message(std::string_view message) { return join_words(message); }

void append_record_text(const DbRecord& rec, std::string_view time, std::string& out) {
  // Sized once and filled piece by piece, as pg_fields fills the fields.
  const size_t start = out.size();
  out.resize(start + rec.tag.size() + (time.empty() ? 0 : time.size() + 1) + 1 + rec.fields.size());
  char* at = out.data() + start;
  auto put = [&at](std::string_view piece) { at = put_piece(at, piece); };
  put(rec.tag);
  if (!time.empty()) {
    *at++ = '|';
    put(time);
  }
  *at++ = '|';
  put(rec.fields);
}

std::string record_text(const DbRecord& rec, std::string_view time) {
  std::string out;
  append_record_text(rec, time, out);
  return out;
}

namespace {

// `stamp` cut around the clock of `length` bytes at `at`; nothing when the text around it passes
// kMaxStampFrame.
std::optional<StampParts> stamp_cut_at(std::string_view stamp, size_t at, size_t length) {
  StampParts parts{stamp.substr(0, at), stamp.substr(at, length), stamp.substr(at + length)};
  if (parts.before.size() + parts.after.size() > kMaxStampFrame) return std::nullopt;
  return parts;
}

}  // namespace

std::optional<StampParts> split_stamp(std::string_view stamp) {
  for (size_t at = stamp.find(':'); at != std::string_view::npos; at = stamp.find(':', at + 1)) {
    if (at < 2) continue;
    const size_t length = clock_length(stamp.substr(at - 2));
    if (length == 0) continue;
    return stamp_cut_at(stamp, at - 2, length);
  }
  return std::nullopt;
}

std::optional<StampParts> record_stamp_parts(const DbRecord& rec) {
  if (rec.clock_size == 0) return split_stamp(rec.stamp);
  return stamp_cut_at(rec.stamp, rec.clock_at, rec.clock_size);
}

bool is_bare_clock(std::string_view field) { return !field.empty() && clock_length(field) == field.size(); }

namespace {

std::optional<DbRecord> mongo_document_record(std::string_view line) {
  try {
    return mongo_record(line);
  } catch (...) {
    // A value of an unexpected shape is no document record; the looser patterns get the line.
    return std::nullopt;
  }
}

// The time a loose MongoDB line names ("t":{"$date":"..."}), as written; empty when it names none.
std::string_view loose_mongo_time(std::string_view line) {
  static constexpr std::string_view kMarker = "\"$date\":\"";
  const size_t at = line.find(kMarker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = line.substr(at + kMarker.size());
  const size_t close = rest.find('"');
  return close == std::string_view::npos ? std::string_view{} : rest.substr(0, close);
}

}  // namespace

std::optional<std::string> compact_mongo_json_line(std::string_view line) {
  auto rec = mongo_document_record(line);
  if (!rec) return std::nullopt;
  return record_text(*rec, rec->stamp);
}

namespace {

// Whether a Redis warning reports a failure ("Failed opening the RDB file", "Background saving error").
bool redis_failure_message(std::string_view message) {
  const std::string low = utils::ascii_lower(message);
  for (std::string_view word : {"error", "failed", "fatal", "denied", "can't", "cannot", "unable to"}) {
    if (low.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool db_record_into(std::string_view line, DbRecord& rec) {
  // The plain prefix first; a line in one of the session shapes is a PostgreSQL line, then perhaps a
  // duration line.
  utils::AsciiScan prefix(line);
  // The fields the prefix and the pattern after it read, in place; a pattern's own reading where a scan
  // was unsure.
  Fields fields;
  std::optional<Fields> matched;
  const Fields* duration = nullptr;
  const Fields* pg = nullptr;
  // Both plain patterns open with the prefix: it is scanned once (an unsure scan stays unsure, and each
  // pattern then reads the line itself).
  const bool plain = scan_pg_plain_prefix(prefix, fields) || prefix.unsure();
  if (plain) read_pg_after_prefix(prefix, fields, matched, duration, pg);
  const bool plain_match = duration != nullptr || pg != nullptr;
  if (!plain_match && may_open_pg_session(line) && patterns().pg_session_line.re.is_match(line)) {
    if ((matched = match(patterns().pg_session_duration, line))) {
      duration = &*matched;
    } else if ((matched = match(patterns().pg_session_line, line))) {
      pg = &*matched;
    }
  }
  rec.clock_size = 0;
  // A stamp the plain prefix's scan read is "dddd-dd-dd dd:dd:dd.ddd ZONE" (one ASCII blank at each gap,
  // the zone upper-case ASCII letters): its first colon is its clock's, which ends at the blank.
  auto plain_stamp = [&](const Fields* m) {
    const std::string_view stamp = plain_pg_stamp(line, m->time);
    if (m == &fields && stamp.data() == m->time.data() && stamp.size() == m->time.size()) {
      rec.clock_at = 11;
      rec.clock_size = 12;
    }
    return stamp;
  };
  if (const Fields* m = duration) {
    const std::string_view value_text = m->duration;
    double value = 0.0;
    auto [end, ec] = std::from_chars(value_text.data(), value_text.data() + value_text.size(), value);
    const bool slow = ec == std::errc() && end == value_text.data() + value_text.size() && value >= 100.0;
    pg_fields(*m, {slow ? "SLOW" : "DUR", value_text}, rec.fields);
    rec.fields.append("ms|").append(compact_query_label(m->rest));
    line_record(rec, "PG", plain_match ? plain_stamp(m) : pg_stamp(line), 0);
    return true;
  }
  if (const Fields* m = pg) {
    const std::string_view level = m->level;
    pg_fields(*m, {level, m->rest}, rec.fields);
    line_record(rec, is_db_error_level(level) ? "!PG" : "PG", plain_match ? plain_stamp(m) : pg_stamp(line),
                m->rest.size());
    return true;
  }
  if (auto m = read(&Patterns::mysql, line, scan_mysql)) {
    const std::string_view level = m->level;
    rec.fields.assign("tid=").append(m->tid).append(1, '|').append(level).append(1, '|').append(m->rest);
    line_record(rec, is_db_error_level(level) ? "!MY" : "MY", m->time, m->rest.size());
    return true;
  }
  if (auto json = mongo_document_record(line)) {
    rec = std::move(*json);
    return true;
  }
  if (line.find("\"ctx\"") != std::string_view::npos) {
    if (auto m = match(patterns().mongo, line)) {
      const std::string_view severity = loose_mongo_severity(line);
      const std::string ctx = "ctx=" + std::string(m->ctx);
      rec.tag = is_db_error_level(severity) ? "!MONGO" : "MONGO";
      rec.stamp.assign(loose_mongo_time(line));
      join_into(rec.fields, {ctx, severity, m->msg});
      rec.clock_form = false;
      rec.shared_tail = 0;
      return true;
    }
  }
  if (auto m = read(&Patterns::redis, line, scan_redis)) {
    // Redis has four levels: "." debug, "-" verbose, "*" notice, "#" warning. It has no error level: its
    // failures are warnings whose message says so, and only those are marked.
    const char level = m->level.front();
    const std::string_view word = level == '#' ? "WRN" : level == '*' ? "INF" : "DBG";
    // "pid:role" as the line opens with it (both patterns read the pid from the line's start, then ':'
    // and the role's one letter).
    const std::string_view source(m->pid.data(), m->pid.size() + 1 + m->role.size());
    // A message already joined is its own join: the record takes it from the line.
    std::string joined_words;
    const std::string_view message =
        single_spaced_ascii(m->rest) ? m->rest : std::string_view(joined_words = compact_redis_message(m->rest));
    const bool error = level == '#' && redis_failure_message(message);
    const size_t shared_tail = message == m->rest ? message.size() : 0;
    join_into(rec.fields, {source, word, message});
    line_record(rec, error ? "!REDIS" : "REDIS", m->time, shared_tail);
    return true;
  }
  return false;
}

std::optional<DbRecord> db_record(std::string_view line) {
  DbRecord rec;
  if (!db_record_into(line, rec)) return std::nullopt;
  return rec;
}

std::optional<std::string> compact_db_line(std::string_view line) {
  auto rec = db_record(line);
  if (!rec) return std::nullopt;
  return record_text(*rec, rec->stamp);
}

namespace {

// Whether `line` may open as a PostgreSQL, MySQL or Redis line does. Their patterns open with a digit (\d
// reads any Unicode digit, whose UTF-8 form starts with a byte above 0x7F); after its ASCII digits each of
// them reads a '-' (a date) or a ':' (Redis), or a digit past ASCII.
bool opens_like_server_line(std::string_view line) {
  const auto first = line.empty() ? 0u : static_cast<unsigned char>(line.front());
  size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  const auto after = digits < line.size() ? static_cast<unsigned char>(line[digits]) : 0u;
  return (digits > 0 && (after == '-' || after == ':' || after >= 0x80)) || first >= 0x80;
}

}  // namespace

std::optional<std::string> clock_stamp_of(std::string_view line) {
  if (!opens_like_server_line(line)) return std::nullopt;
  auto rec = db_record(line);
  if (!rec || !rec->clock_form) return std::nullopt;
  return std::move(rec->stamp);
}

bool is_db_line(std::string_view line) {
  // The duration pattern is the line pattern with more after "LOG:", so the line pattern answers for both.
  // The patterns are compiled only once a line needs one read: detection asks about every text.
  if (opens_like_server_line(line)) {
    if (read(&Patterns::pg_line, line, scan_pg_line) || read(&Patterns::mysql, line, scan_mysql) ||
        read(&Patterns::redis, line, scan_redis) ||
        (may_open_pg_session(line) && patterns().pg_session_line.re.is_match(line))) {
      return true;
    }
  }
  if (mongo_document_record(line)) return true;
  return line.find("\"ctx\"") != std::string_view::npos && patterns().mongo.re.is_match(line);
}

}  // namespace ql::plugins::db_log_plugin
