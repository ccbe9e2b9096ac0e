// Writing cloud records: grouped access summaries, the META line and per-record lines, the multi-line CSV
// road, and the plugin's operations.
#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/cloud_log_plugin/types.hpp"
#include "plugins/structured_common/types.hpp"

namespace ql::plugins::cloud_log_plugin {

namespace utils = core::utils;
namespace de = core::dictionary_engine;

namespace {

bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

struct AccessPattern {
  utils::Regex re{
      R"(^(?P<level>[A-Z]+):\s+(?P<ip>[\da-fA-F:\.]+):\d+\s+-\s+"(?P<method>[A-Z]+)\s+(?P<path>[^\s"]+)\s+)"
      R"(HTTP/[0-9.]+"\s+(?P<status>\d{3})\s+(?P<reason>.*)$)"};
  size_t level = static_cast<size_t>(re.group_index("level"));
  size_t ip = static_cast<size_t>(re.group_index("ip"));
  size_t method = static_cast<size_t>(re.group_index("method"));
  size_t path = static_cast<size_t>(re.group_index("path"));
  size_t status = static_cast<size_t>(re.group_index("status"));
  size_t reason = static_cast<size_t>(re.group_index("reason"));
};

const AccessPattern& access_pattern() {
  static const AccessPattern compiled;
  return compiled;
}

std::string access_key(const AccessRecord& r) {
  const std::string_view source = r.source ? std::string_view(*r.source) : std::string_view("-");
  std::string key = r.provider;
  for (std::string_view part : {source, std::string_view(r.method), std::string_view(r.path),
                                std::string_view(r.status), std::string_view(r.reason)}) {
    key += '|';
    key += part;
  }
  return key;
}

// "+"? digits below 65536.
std::optional<uint16_t> parse_u16(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  uint16_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// ---- access summaries ----------------------------------------------------------------------------------

std::optional<AccessRecord> CloudLogPlugin::parse_access_record(const CloudRecord& record) const {
  const std::string_view message = utils::trim(record.message);
  // Every access line starts with an upper-case level word; anything else is not tried.
  if (message.empty() || message[0] < 'A' || message[0] > 'Z') return std::nullopt;
  const AccessPattern& p = access_pattern();
  auto caps = p.re.captures(message);
  if (!caps) return std::nullopt;
  AccessRecord r;
  r.provider = record.provider;
  r.time = compact_cloud_time(record.time);
  r.source = record.source;
  r.level = std::string((*caps)[p.level]);
  r.ip = std::string((*caps)[p.ip]);
  r.method = std::string((*caps)[p.method]);
  r.path = std::string((*caps)[p.path]);
  r.status = std::string((*caps)[p.status]);
  r.reason = compact_spaces((*caps)[p.reason]);
  return r;
}

std::optional<std::vector<AccessRecord>> collect_strict_access_records(const CloudLogPlugin& plugin,
                                                                        const std::vector<CloudRecord>& records) {
  std::vector<AccessRecord> out;
  out.reserve(records.size());
  for (const CloudRecord& r : records) {
    auto access = plugin.parse_access_record(r);
    if (!access) return std::nullopt;
    out.push_back(std::move(*access));
  }
  return out;
}

std::vector<AccessGroup> group_access_records(std::vector<AccessRecord> records) {
  // Grouped on the full source, so two streams sharing a compacted name stay apart.
  std::map<std::string, AccessGroup> by_key;
  for (AccessRecord& r : records) by_key[access_key(r)].push_back(std::move(r));
  std::vector<AccessGroup> groups;
  groups.reserve(by_key.size());
  for (auto& [key, group] : by_key) groups.push_back(std::move(group));
  std::stable_sort(groups.begin(), groups.end(),
                   [](const AccessGroup& a, const AccessGroup& b) { return a.front().time < b.front().time; });
  return groups;
}

std::optional<std::string> format_access_summary_line(const AccessGroup& group) {
  if (group.empty()) return std::nullopt;
  const AccessRecord& f = group.front();
  const AccessRecord& l = group.back();
  std::map<std::string, size_t> ips;
  for (const AccessRecord& r : group) ++ips[r.ip];
  std::string ip_list;
  for (const auto& [ip, count] : ips) {
    if (!ip_list.empty()) ip_list += ',';
    ip_list += ip + ":" + std::to_string(count);
  }
  const auto status = parse_u16(f.status);
  const bool error = status && *status >= 400;
  const bool health = f.method == "GET" && f.path == "/health" && f.status == "200" && f.reason.size() == 2 &&
                      (f.reason[0] | 0x20) == 'o' && (f.reason[1] | 0x20) == 'k';
  std::string line = error ? "!$CL|" : "$CL|";
  line += health ? "WEB_HEALTH" : "WEB_ACCESS";
  line += "|provider=" + f.provider + "|" + f.time + ".." + l.time;
  line += "|source=" + (f.source ? compact_cloud_source(*f.source) : std::string("-"));
  line += "|" + f.method + " " + f.path + "|" + f.status + " " + f.reason;
  line += "|hits=" + std::to_string(group.size()) + "|ips=" + ip_list + "|level=" + f.level + "\n";
  return line;
}

std::optional<std::string> CloudLogPlugin::try_render_access_summary(const std::vector<CloudRecord>& records) const {
  if (records.size() < 2) return std::nullopt;
  auto access = collect_strict_access_records(*this, records);
  if (!access || access->size() < 2) return std::nullopt;
  std::string out;
  for (const AccessGroup& g : group_access_records(std::move(*access))) {
    if (auto line = format_access_summary_line(g)) out += *line;
  }
  return out;
}

// ---- record messages -----------------------------------------------------------------------------------

void append_cloud_meta_line(std::string& out, const std::vector<CloudRecord>& records) {
  if (records.size() < 2) return;
  std::set<std::string_view> providers;
  std::set<std::string_view> sources;
  for (const CloudRecord& r : records) {
    providers.insert(r.provider);
    if (r.source) sources.insert(*r.source);
  }
  std::set<std::string> compacted;
  size_t taken = 0;
  for (std::string_view s : sources) {
    if (taken++ == 3) break;
    compacted.insert(compact_cloud_source(s));
  }
  out += "$CL|META|providers=";
  bool first = true;
  for (std::string_view p : providers) {
    if (!first) out += ',';
    out += p;
    first = false;
  }
  out += "|sources=";
  first = true;
  for (const std::string& s : compacted) {
    if (!first) out += ',';
    out += s;
    first = false;
  }
  out += "|records=" + std::to_string(records.size()) + "\n";
}

std::optional<std::string> compact_offer_examples(std::string_view value) {
  const std::string_view t = utils::trim(value);
  if (!contains(t, "'shop'") && !contains(t, "\"shop\"")) return std::nullopt;
  std::string out = "[";
  size_t start = 0;
  for (size_t n = 0; n < kMaxOffers && start <= t.size(); ++n) {
    const size_t sep = t.find("},", start);
    const std::string_view piece = t.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    const std::string shop = extract_object_field(piece, "shop").value_or("-");
    const std::string price =
        extract_object_field(piece, "price_value").value_or(extract_object_field(piece, "price_text").value_or("-"));
    const std::string currency = extract_object_field(piece, "currency").value_or("");
    const std::string pos = extract_object_field(piece, "pos").value_or("-");
    if (n > 0) out += ';';
    out += "pos" + pos + ":" + shop + ":" + price + currency;
    for (auto [field, label] : {std::pair<std::string_view, std::string_view>{"delivery_eta", " eta="},
                                std::pair<std::string_view, std::string_view>{"rating", " rating="}}) {
      const std::string v = extract_object_field(piece, field).value_or("");
      if (!v.empty() && v != "None" && v != "null") out += std::string(label) + v;
    }
    if (sep == std::string_view::npos) break;
    start = sep + 2;
  }
  out += "]";
  return out;
}

std::string compact_structured_field_value(std::string_view key, std::string_view value) {
  static constexpr std::string_view kExampleKeys[] = {"examples", "samples", "example", "示例", "sample"};
  if (std::find(std::begin(kExampleKeys), std::end(kExampleKeys), key) != std::end(kExampleKeys)) {
    if (auto offers = compact_offer_examples(value)) return *offers;
    return compact_long_value(value, kExampleValueCap);
  }
  return compact_long_value(value, kFieldValueCap);
}

std::string compact_cloud_record_message(std::string_view message) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t sep = message.find(" | ", start);
    const std::string_view piece =
        utils::trim(message.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
    if (contains(piece, "=") || parts.empty()) {
      parts.emplace_back(piece);
    } else {
      parts.back() += " / ";
      parts.back() += piece;
    }
    if (sep == std::string_view::npos) break;
    start = sep + 3;
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += " | ";
    const std::string_view part = utils::trim(parts[i]);
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out += part;
      continue;
    }
    const std::string_view key = part.substr(0, eq);
    out += key;
    out += '=';
    out += compact_structured_field_value(utils::trim(key), part.substr(eq + 1));
  }
  return out;
}

std::string normalize_cloud_message_for_dedupe(std::string_view message) {
  std::string_view t = utils::trim(message);
  for (int pass = 0; pass < 3; ++pass) {
    if (t.starts_with("[INFO] ")) {
      // Pieces split at single spaces: "[INFO]", time, request id, rest.
      const size_t a = t.find(' ');
      const size_t b = t.find(' ', a + 1);
      const size_t c = b == std::string_view::npos ? b : t.find(' ', b + 1);
      if (c != std::string_view::npos) {
        const std::string_view time = t.substr(a + 1, b - a - 1);
        const std::string_view id = t.substr(b + 1, c - b - 1);
        if (contains(time, "T") && contains(id, "-")) {
          t = t.substr(c + 1);
          continue;
        }
      }
    }
    const size_t info = t.find("] INFO: ");
    if (t.starts_with("[") && info != std::string_view::npos) {
      t = t.substr(info + 8);
      continue;
    }
    break;
  }
  return std::string(t);
}

bool is_error_level(std::string_view level) {
  const std::string up = ascii_upper(level);
  return up == "ERROR" || up == "FATAL" || up == "CRITICAL" || up == "SEVERE";
}

bool contains_error_signal(std::string_view message) {
  const std::string low = utils::ascii_lower(message);
  return contains(low, "error") || contains(low, "exception") || contains(low, "traceback") ||
         contains(low, "fatal") || contains(low, "panic");
}

namespace {

// Writes record lines, leaving out a record whose time and normalised message repeat an earlier one.
class RecordLineWriter {
 public:
  void write(std::string& out, const CloudRecord& r) {
    const std::string m = compact_cloud_record_message(r.message);
    const std::string time = compact_cloud_time(r.time);
    if (!seen_.insert(time + "|" + normalize_cloud_message_for_dedupe(m)).second) return;
    const bool error = r.level ? is_error_level(*r.level) : contains_error_signal(m);
    if (error) out += '!';
    out += "$CL|REC|";
    if (!r.time.empty()) out += "t=" + time + "|";
    if (r.level) out += "lvl=" + *r.level + "|";
    if (r.source) out += "src=" + compact_cloud_source(*r.source) + "|";
    out += "msg=";
    out += utils::trim_end(m);
    out += '\n';
  }

 private:
  std::set<std::string, std::less<>> seen_;
};

}  // namespace

void append_cloud_record_messages(std::string& out, const std::vector<CloudRecord>& records) {
  RecordLineWriter writer;
  for (const CloudRecord& r : records) writer.write(out, r);
}

std::string unwrapped_record_line(const CloudRecord& record, std::string_view line, bool in_envelope) {
  if (!in_envelope) return std::string(utils::trim_end(line));
  std::string out;
  for (std::string_view field : {std::string_view(record.time), record.level ? std::string_view(*record.level) : "",
                                 record.source ? std::string_view(*record.source) : "",
                                 record.resource ? std::string_view(*record.resource) : ""}) {
    field = utils::trim(field);
    if (field.empty()) continue;
    out.append(field);
    out += ' ';
  }
  out.append(utils::trim_end(record.message));
  return out;
}

bool csv_quotes_balanced(std::string_view text) {
  bool inside = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    if (inside && i + 1 < text.size() && text[i + 1] == '"') {
      ++i;
    } else {
      inside = !inside;
    }
  }
  return !inside;
}

std::optional<std::string> render_multiline_csv_records(std::string_view text) {
  if (!contains(text, "Traceback (most recent call last):\n")) return std::nullopt;
  const std::vector<std::string_view> lines = utils::line_contents(text);
  if (lines.empty()) return std::nullopt;
  auto header = parse_csv_header(utils::trim(lines[0]));
  if (!header) return std::nullopt;
  // Rows are joined line by line. The quote state is carried from line to line, so each line is read once
  // (an escaped quote pair never spans a line end).
  std::vector<std::string> rows;
  std::string pending;
  bool inside = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (!pending.empty()) pending += '\n';
    pending += lines[i];
    const std::string_view line = lines[i];
    for (size_t k = 0; k < line.size(); ++k) {
      if (line[k] != '"') continue;
      if (inside && k + 1 < line.size() && line[k + 1] == '"') {
        ++k;
      } else {
        inside = !inside;
      }
    }
    if (!inside) {
      rows.push_back(std::move(pending));
      pending.clear();
    }
  }
  if (!utils::trim(pending).empty()) rows.push_back(std::move(pending));
  std::vector<CloudRecord> records;
  for (const std::string& row : rows) {
    if (auto r = parse_csv_record(*header, row)) records.push_back(std::move(*r));
  }
  if (records.empty()) return std::nullopt;
  std::string out;
  append_cloud_meta_line(out, records);
  append_cloud_record_messages(out, records);
  return out;
}

// ---- plugin --------------------------------------------------------------------------------------------

const privacy_plugin::PrivacyPlugin& CloudLogPlugin::redactor() const {
  std::call_once(redactor_once_, [this] {
    redactor_ = std::make_shared<const privacy_plugin::PrivacyPlugin>(privacy_plugin::PrivacyPlugin::make());
  });
  return *redactor_;
}

pd::Detection CloudLogPlugin::detect(const pd::Slice& slice) const {
  pd::Detection d = detect_text(slice.view());
  if (d.claims && redactor().detect(slice).claims) d.claims = false;
  return d;
}

pd::Detection CloudLogPlugin::detect_text(std::string_view text) const {
  if (!has_cloud_shell_signal(text)) return {false, 0.0f};
  float sum = detect_hint_score(text);
  sum = sum + detect_parse_ratio_score(*this, text);
  if (sum >= 0.35f) return {true, std::min(sum, 1.0f)};
  return {false, sum};
}

namespace {

// The records of a log service's JSON document of events, one compact object a line, below the lines above
// the document.
std::optional<std::string> event_lines_of_document(std::string_view text) {
  if (text.find("\"events\"") == std::string_view::npos) return std::nullopt;
  const auto below = structured_common::json_document_below(text);
  if (!below || !below->document.is_object()) return std::nullopt;
  const auto events = below->document.find("events");
  if (events == below->document.end() || !events->is_array() || events->empty()) return std::nullopt;
  std::string out(below->above);
  for (const auto& event : *events) {
    if (!event.is_object() || !event.contains("message")) return std::nullopt;
    out += event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '\n';
  }
  return out;
}

}  // namespace

std::optional<std::string> CloudLogPlugin::compress_cloud_records(std::string_view input) const {
  // `aws logs filter-log-events` and `get-log-events` print one JSON document whose "events" are the
  // records: read as one record line each, the document's other members left out.
  const std::optional<std::string> event_lines = event_lines_of_document(input);
  const std::string_view text = event_lines ? std::string_view(*event_lines) : input;
  if (auto rendered = render_multiline_csv_records(text)) return rendered;
  CloudCollectOutput c = collect_cloud_records(text);
  if (c.records.empty()) return std::nullopt;
  std::string out;
  if (auto summary = try_render_access_summary(c.records)) {
    for (std::string_view line : c.command_lines) {
      out += line;
      out += '\n';
    }
    out += *summary;
    // Lines that are neither commands nor access records follow the summary, in input order.
    for (std::string_view line : c.other_lines) {
      out += line;
      out += '\n';
    }
    return out;
  }
  // The record lines keep the input order: the META line stands before the first record, and command
  // lines and other lines stay where they stood.
  RecordLineWriter writer;
  bool meta = false;
  for (const auto& [kind, i] : c.order) {
    switch (kind) {
      case LineKind::Command:
        out += c.command_lines[i];
        out += '\n';
        break;
      case LineKind::Record:
        if (!meta) append_cloud_meta_line(out, c.records);
        meta = true;
        writer.write(out, c.records[i]);
        break;
      case LineKind::Other:
        out += c.other_lines[i];
        out += '\n';
        break;
    }
  }
  return out;
}

std::string CloudLogPlugin::compress_text(std::string_view text) const {
  auto result = compress_cloud_records(text);
  if (!result) return std::string(text);
  // Every written line ends with a line feed; the slice's last line keeps its own end (often none).
  if (!text.ends_with('\n') && result->ends_with('\n')) result->pop_back();
  return utils::roi::prefer_non_expanding(text, std::move(*result));
}

pd::CompressOutcome CloudLogPlugin::compress(const pd::Slice& slice, de::DictionaryEngine&,
                                             core::dedup_engine::DedupEngine&, utils::Arena&) const {
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(compress_text(slice.view())));
  return pd::CompressResult::of(std::move(tokens), kName);
}

namespace {

// A hunk header or a `diff --git` line at a line start.
bool holds_unified_diff(std::string_view text) {
  return utils::next_line_start_with(text, "diff --git ", 0) != std::string_view::npos ||
         utils::next_line_start_with(text, "@@ -", 0) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> CloudLogPlugin::unwrap(std::string_view text) const {
  // Only a cloud log is unwrapped: no unified diff, and for every record at most four other lines (a
  // stack trace a record printed, prose around the log). Record-shaped lines inside other output (a
  // fixture in a diff, events quoted in a build log) stay as written there. The diff is looked for
  // first: it refuses the text without collecting its records.
  if (!has_strong_cloud_signal(text) || !has_cloud_shell_signal(text) || holds_unified_diff(text)) return std::nullopt;
  const CloudCollectOutput c = collect_cloud_records(text);
  if (c.records.empty() || c.records.size() * 4 < c.other_lines.size()) return std::nullopt;
  // Every kept line stays where it stood, with its own line end; a record in an envelope gives its time,
  // level, source and message. Blank lines stay too; header and border lines of the log's tables go.
  std::string out;
  out.reserve(text.size() / 2);
  size_t next = 0;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    if (next < c.order.size() && c.line_of(c.order[next]).data() == line.content.data()) {
      const auto [kind, i] = c.order[next++];
      if (kind == LineKind::Record) {
        out += unwrapped_record_line(c.records[i], c.record_lines[i], c.record_in_envelope[i]);
      } else {
        out += line.content;
      }
    } else if (!utils::trim(line.content).empty()) {
      return true;  // a header or border line
    } else {
      out += line.content;
    }
    out += line.end;
    return true;
  });
  if (out == text) return std::nullopt;
  return out;
}

std::optional<std::pair<std::string, std::string>> CloudLogPlugin::peel_document(std::string_view text) const {
  if (!has_strong_cloud_signal(text) || !has_cloud_shell_signal(text)) return std::nullopt;
  const CloudCollectOutput c = collect_cloud_records(text);
  // The head is written as it stands, past the plugins that see the body (privacy redaction among them),
  // so it holds the META line only; with fewer than two records there is none, and an empty head would
  // make the input's own first line the head: no peel then.
  if (c.records.size() < 2) return std::nullopt;
  std::string head;
  append_cloud_meta_line(head, c.records);
  // The META line names sources; anything redaction would change in it is redacted here.
  if (redactor().must_see_every_copy(head)) head = redactor().redact_text(head);
  std::string body;
  bool first = true;
  for (const auto& [kind, i] : c.order) {
    if (!first) body += '\n';
    first = false;
    switch (kind) {
      case LineKind::Command: body += c.command_lines[i]; break;
      case LineKind::Record: body += unwrapped_record_line(c.records[i], c.record_lines[i], c.record_in_envelope[i]); break;
      case LineKind::Other: body += c.other_lines[i]; break;
    }
  }
  if (text.ends_with('\n')) body += '\n';
  return std::make_pair(std::move(head), std::move(body));
}

}  // namespace ql::plugins::cloud_log_plugin
