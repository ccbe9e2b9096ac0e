#include <array>
#include <vector>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/utils/ascii_scan.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/text_utils.hpp"
#include "plugins/syslog_plugin/types.hpp"

namespace ql::plugins::syslog_plugin {

namespace utils = core::utils;
namespace de = core::dictionary_engine;

namespace {

// The syslog line pattern up to its message. The message is "the rest of the line" (any text without a
// line feed), so matching the head alone gives the same lines and groups while the capture work stays
// off the message.
struct LineRe {
  utils::Regex re{
      R"(^(?P<time>[A-Z][a-z]{2}\s+\d+\s+\d{2}:\d{2}:\d{2})\s+(?P<host>[a-zA-Z0-9_\-\.]+)\s+)"
      R"((?P<proc>[a-zA-Z0-9_\-\.]+)(?:\[(?P<pid>\d+)\])?:\s+)"};
  int time = re.group_index("time");
  int host = re.group_index("host");
  int proc = re.group_index("proc");
  int pid = re.group_index("pid");
};

const LineRe& line_re() {
  static const LineRe compiled;
  return compiled;
}

// A dictionary macro key as the macro dictionary issues it: "$M" and digits, nothing else.
bool is_macro_key(std::string_view field) {
  if (field.size() < 3 || field.substr(0, 2) != "$M") return false;
  for (char c : field.substr(2)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Record fields back to names: a macro key the dictionary holds becomes its name while the names given
// back stay within the resolution budget of the text; anything else stays as written. A key left in place
// (over budget, or a value holding further keys) is resolved with the rest of the text, under the
// pipeline's own budget.
class NameResolver {
 public:
  NameResolver(const de::Dictionary& dictionary, size_t text_size)
      : dictionary_(dictionary), left_(de::Dictionary::default_resolve_budget(text_size)) {}

  std::string_view operator()(std::string_view field) {
    if (!is_macro_key(field)) return field;
    auto it = dictionary_.macros.find(field);
    if (it == dictionary_.macros.end()) return field;
    const std::string& name = it->second;
    if (name.find('$') != std::string::npos || name.size() > left_) return field;
    left_ -= name.size();
    return name;
  }

 private:
  const de::Dictionary& dictionary_;
  size_t left_;
};

void append_record(std::string& out, const SyslogLine& line, std::string_view host, std::string_view proc) {
  out.append(kTag);
  out.append(line.time);
  out.push_back('|');
  out.append(host);
  out.push_back('|');
  out.append(proc);
  out.push_back('|');
  out.append(line.pid);
  out.push_back('|');
  out.append(line.msg);
}

// Whether `line` begins with the record tag behind any number of backslashes. The peeled head is taken
// from the text before any escaping; such a first line is left to the normal road, where the record-tag
// escape covers it.
bool looks_like_record(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] == '\\') ++i;
  return line.substr(i).starts_with(kTag);
}

}  // namespace

std::optional<SyslogLine> match_syslog_pattern(std::string_view line) {
  const LineRe& p = line_re();
  auto caps = p.re.captures(line);
  if (!caps) return std::nullopt;
  SyslogLine out;
  out.time = (*caps)[static_cast<size_t>(p.time)];
  out.host = (*caps)[static_cast<size_t>(p.host)];
  out.proc = (*caps)[static_cast<size_t>(p.proc)];
  auto pid = caps->get(static_cast<size_t>(p.pid));
  out.has_pid = pid.has_value();
  if (pid) out.pid = *pid;
  out.msg = line.substr(caps->end(0));
  return out;
}

namespace {

enum class Scan : uint8_t { Match, NoMatch, Unsure };

// The bytes of a host or process name ([a-zA-Z0-9_\-\.]), by a table: the names are most of what the
// reader reads.
constexpr std::array<bool, 256> kNameBytes = [] {
  std::array<bool, 256> names{};
  for (int c = 0; c < 0x80; ++c) {
    names[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
  }
  return names;
}();

// The syslog pattern read by hand over ASCII bytes: each of its parts is told from the next by its byte
// class, so one forward pass decides. A byte outside ASCII met before the message (where a Unicode space or
// digit could stand) leaves the line to the pattern itself.
Scan scan_ascii(std::string_view line, SyslogLine& out) {
  utils::AsciiScan scan(line);
  const auto fail = [&scan] { return scan.unsure() ? Scan::Unsure : Scan::NoMatch; };
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  // Lambdas rather than function pointers, so that each run's test is inlined.
  const auto digit = [](char c) { return utils::is_ascii_digit(c); };
  const auto name = [](char c) { return kNameBytes[static_cast<unsigned char>(c)]; };
  if (!scan.run(upper, 1, 1) || !scan.run(lower, 2, 2)) return fail();
  if (!scan.blanks() || !scan.run(digit) || !scan.blanks()) return fail();
  for (int part = 0; part < 3; ++part) {
    if (part > 0 && !scan.expect(':')) return fail();
    if (!scan.run(digit, 2, 2)) return fail();
  }
  out.time = scan.since(0);
  if (!scan.blanks() || !scan.keep(out.host, name)) return fail();
  if (!scan.blanks() || !scan.keep(out.proc, name)) return fail();
  out.has_pid = false;
  out.pid = {};
  if (scan.expect('[')) {
    if (!scan.keep(out.pid, digit) || !scan.expect(']')) return fail();
    out.has_pid = true;
  }
  if (!scan.expect(':') || !scan.blanks()) return fail();
  if (scan.unsure()) return Scan::Unsure;  // a byte outside ASCII ended the blank run: it may be a blank too
  out.msg = scan.rest();
  return Scan::Match;
}

}  // namespace

std::optional<SyslogLine> match_syslog_line(std::string_view line) {
  SyslogLine out;
  switch (scan_ascii(line, out)) {
    case Scan::Match: return out;
    case Scan::NoMatch: return std::nullopt;
    case Scan::Unsure: break;
  }
  return match_syslog_pattern(line);
}

std::optional<SyslogLine> parse_exact_syslog_line(std::string_view line) {
  auto parts = match_syslog_line(line);
  if (!parts) return std::nullopt;
  // The record writes one space between time, host and process and ": " before the message: a line with
  // other separators is copied rather than restored differently.
  const char* base = line.data();
  auto offset = [base](std::string_view part) { return static_cast<size_t>(part.data() - base); };
  const size_t host_at = offset(parts->time) + parts->time.size() + 1;
  const size_t proc_at = host_at + parts->host.size() + 1;
  if (offset(parts->host) != host_at || line[host_at - 1] != ' ') return std::nullopt;
  if (offset(parts->proc) != proc_at || line[proc_at - 1] != ' ') return std::nullopt;
  size_t colon = proc_at + parts->proc.size();
  if (parts->has_pid) colon += parts->pid.size() + 2;
  // The pattern puts ':' and at least one white-space character here; the message starts after one space.
  if (colon + 1 >= line.size() || line[colon] != ':' || line[colon + 1] != ' ') return std::nullopt;
  parts->msg = line.substr(colon + 2);
  return parts;
}

void append_syslog_line(std::string& out, std::string_view time, std::string_view host, std::string_view proc,
                        std::string_view pid, std::string_view msg) {
  out.append(time);
  out.push_back(' ');
  out.append(host);
  out.push_back(' ');
  out.append(proc);
  if (!pid.empty()) {
    out.push_back('[');
    out.append(pid);
    out.push_back(']');
  }
  out.append(": ");
  out.append(msg);
}

pd::Detection SyslogPlugin::detect_text(std::string_view text) {
  size_t taken = 0;
  size_t matched = 0;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    ++taken;
    if (match_syslog_line(line.content)) ++matched;
    return taken < kDetectLines;
  });
  if (taken == 0) return {false, 0.0f};
  const float share = static_cast<float>(matched) / static_cast<float>(taken);
  return {share >= kDetectShare, share};
}

pd::Detection SyslogPlugin::detect(const pd::Slice& slice) const { return detect_text(slice.view()); }

std::string SyslogPlugin::compress_text(std::string_view text, de::DictionaryEngine& dict) {
  auto rewritten = utils::rewrite_lines(text, [&](std::string_view content, std::string& out) {
    auto parts = parse_exact_syslog_line(content);
    if (!parts) return false;
    // The host takes its key before the process name.
    const std::string host = dict.add_macro(parts->host);
    const std::string proc = dict.add_macro(parts->proc);
    append_record(out, *parts, host, proc);
    return true;
  });
  if (!rewritten) return std::string(text);
  return utils::roi::prefer_non_expanding(text, std::move(*rewritten));
}

pd::CompressOutcome SyslogPlugin::compress(const pd::Slice& slice, de::DictionaryEngine& dict,
                                           core::dedup_engine::DedupEngine&, utils::Arena&) const {
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(compress_text(slice.view(), dict)));
  return pd::CompressResult::of(std::move(tokens), kName);
}

std::string SyslogPlugin::decompress(std::string_view text, const de::Dictionary& dictionary) const {
  if (text.find(kTag) == std::string_view::npos) return std::string(text);
  NameResolver resolve(dictionary, text.size());
  auto rewritten = utils::rewrite_lines(text, [&](std::string_view content, std::string& out) {
    if (!content.starts_with(kTag)) return false;
    std::string_view rest = content.substr(kTag.size());
    std::string_view fields[4];
    for (auto& field : fields) {
      const size_t bar = rest.find('|');
      if (bar == std::string_view::npos) return false;  // too few fields: not a record
      field = rest.substr(0, bar);
      rest.remove_prefix(bar + 1);
    }
    const std::string_view host = resolve(fields[1]);
    append_syslog_line(out, fields[0], host, resolve(fields[2]), fields[3], rest);
    return true;
  });
  return rewritten ? std::move(*rewritten) : std::string(text);
}

std::optional<std::pair<std::string, std::string>> SyslogPlugin::peel_document(std::string_view text) const {
  bool first = true;
  bool first_is_record = false;
  std::optional<size_t> body_start;
  bool interleaved = false;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    if (first) {
      first = false;
      first_is_record = looks_like_record(line.content);
      return !first_is_record;
    }
    const bool syslog = match_syslog_line(line.content).has_value();
    if (!body_start) {
      if (!syslog) body_start = static_cast<size_t>(line.content.data() - text.data());
      return true;
    }
    // A syslog line after another line: moving it to the head would change the text's order.
    interleaved = syslog;
    return !interleaved;
  });
  if (!body_start || interleaved || first_is_record) return std::nullopt;
  // The head is written as it stands: records without macro keys would be longer than their lines, and
  // the pipeline escapes the head like any input text.
  return std::make_pair(std::string(text.substr(0, *body_start)), std::string(text.substr(*body_start)));
}

}  // namespace ql::plugins::syslog_plugin
