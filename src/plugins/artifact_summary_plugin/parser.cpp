// Reading JUnit XML reports and SARIF logs, and writing their summary lines.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/artifact_summary_plugin/types.hpp"

namespace ql::plugins::artifact_summary_plugin {

namespace utils = core::utils;
using utils::XmlEvent;
using utils::XmlEventKind;

namespace {

// The test subtracts instead of adding, so it cannot wrap itself: a counter at UINT64_MAX - 1 with
// n = 3 exceeds UINT64_MAX - 3 and is pinned at UINT64_MAX.
void saturating_add(uint64_t& counter, uint64_t n) { counter = (counter > UINT64_MAX - n) ? UINT64_MAX : counter + n; }

// Seconds with exactly three decimals.
std::string seconds(double t) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.3f", t);
  // snprintf returns the length the whole text needs, even when it was cut. 63 characters still
  // fit beside the terminating NUL; 64 or more take the second pass below, into a string of the
  // exact size.
  if (n > 0 && static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');  // very large times: hundreds of digits
  std::snprintf(big.data(), big.size(), "%.3f", t);
  // The extra byte was room for the NUL that snprintf writes; it must not stay in the string.
  big.pop_back();
  return big;
}

std::optional<JunitOutcome> marker_kind(std::string_view name) {
  if (name == "failure") return JunitOutcome::Failure;
  if (name == "error") return JunitOutcome::Error;
  if (name == "skipped") return JunitOutcome::Skipped;
  return std::nullopt;
}

// Adds one suite's declared totals to the running sums. A missing or unreadable attribute adds 0,
// which lets parse_junit tell "nothing declared" and fall back on its own count of cases.
void add_suite_counts(const XmlEvent& el, JunitSummary& s) {
  ++s.suites;
  saturating_add(s.tests, attr_usize(el, "tests"));
  saturating_add(s.failures, attr_usize(el, "failures"));
  saturating_add(s.errors, attr_usize(el, "errors"));
  saturating_add(s.skipped, attr_usize(el, "skipped"));
  const double t = s.time + attr_f64(el);
  if (std::isfinite(t)) s.time = t;  // a sum that would overflow stays where it was
}

// A case that is not passed is recorded; a passed one is dropped.
void close_case(std::optional<JunitCase>& current, JunitSummary& s) {
  if (current && current->kind != JunitOutcome::Passed) s.cases.push_back(std::move(*current));
  // Moving the case out leaves the optional engaged, so the reset is what marks "no open case". It
  // also makes a second call harmless, as when the end of input follows a closed case.
  current.reset();
}

}  // namespace

// ---- Attributes ----------------------------------------------------------------------------------------

std::optional<std::string> xml_attr(const XmlEvent& element, std::string_view name) { return element.attribute(name); }

// Reads a whole decimal count, or 0 for anything else: "+12" gives 12, while "-3", "1.5", "7 " and
// a number too large for 64 bits all give 0. The view v points into value, which has to outlive
// it.
uint64_t attr_usize(const XmlEvent& element, std::string_view name) {
  const auto value = xml_attr(element, name);
  if (!value) return 0;
  std::string_view v = *value;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v[0] < '0' || v[0] > '9') return 0;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return 0;
  return n;
}

// Reads the "time" attribute as seconds, with 0 for a missing or malformed one. The whole text
// must be a number: "1,234.5" stops at the comma and gives 0, and so does "1e400", which is out of
// range.
double attr_f64(const XmlEvent& element) {
  const auto value = xml_attr(element, "time");
  if (!value) return 0.0;
  std::string_view v = *value;
  if (v.starts_with('+')) {
    v.remove_prefix(1);
    // from_chars accepts a leading minus, so without this test "+-1" would be read as -1.
    if (v.starts_with('-')) return 0.0;
  }
  if (v.empty()) return 0.0;
  double d = 0.0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d, std::chars_format::general);
  if (ec != std::errc() || p != v.data() + v.size()) return 0.0;
  return std::isfinite(d) ? d : 0.0;  // "inf" and "nan" count as no time
}

// Keeps a property only when it has both attributes and its name is on the short list. The first
// value of a name wins; a hostname already taken from a testsuite start tag therefore blocks a
// later hostname property.
void capture_junit_property(const XmlEvent& element, JunitSummary& summary) {
  auto name = xml_attr(element, "name");
  auto value = xml_attr(element, "value");
  if (!name || !value) return;
  static constexpr std::string_view kKept[] = {"commit", "python", "pytest", "workflow", "hostname"};
  if (std::find(std::begin(kKept), std::end(kKept), *name) == std::end(kKept)) return;
  for (const auto& [held, _] : summary.properties) {
    if (held == *name) return;
  }
  summary.properties.emplace_back(std::move(*name), std::move(*value));
}

// A blank name would leave an empty field in the summary line, so "?" stands in for it.
std::string compact_junit_name(std::string_view text) { return text.empty() ? std::string("?") : std::string(text); }

std::string compact_test_name(const JunitCase& c) {
  if (!c.classname.empty()) return c.classname + "::" + c.name;
  return compact_junit_name(c.name);
}

// ---- JUnit ---------------------------------------------------------------------------------------------

std::optional<JunitSummary> parse_junit(std::string_view text) {
  utils::XmlPullReader::Options options;
  options.allow_unclosed_elements = true;  // a truncated report is still read
  utils::XmlPullReader reader(text, options);
  JunitSummary s;
  std::string suite;
  // The testcase being read, empty between cases. Markers and text met while it is empty are
  // ignored.
  std::optional<JunitCase> current;
  uint64_t testcase_count = 0;

  // Records the outcome a failure, error or skipped element gives the open case, with "message"
  // preferred over "type". The last marker wins: it replaces the kind and also whatever message
  // text had been gathered before it.
  auto mark = [&](const XmlEvent& el, JunitOutcome kind) {
    if (!current) return;
    current->kind = kind;
    auto msg = xml_attr(el, "message");
    if (!msg) msg = xml_attr(el, "type");
    current->message = msg ? std::move(*msg) : std::string();
  };

  for (;;) {
    const XmlEvent& ev = reader.next();
    switch (ev.kind) {
      case XmlEventKind::Error:
        // A reader error drops everything gathered so far, so the caller gets no summary rather
        // than a partial one.
        return std::nullopt;
      case XmlEventKind::End: {
        close_case(current, s);  // a failing case of a truncated report still counts
        // Declared counts come first; the counted cases serve only when the suites declare none.
        // Three testcases under a bare "<testsuites>" root thus give tests=3 and, by the next
        // line, suites=1.
        if (s.tests == 0) s.tests = testcase_count;
        if (s.suites == 0 && s.tests != 0) s.suites = 1;
        // The totals never fall below what the report shows case by case.
        uint64_t failures = 0, errors = 0, skipped = 0;
        for (const JunitCase& c : s.cases) {
          if (c.kind == JunitOutcome::Failure) ++failures;
          if (c.kind == JunitOutcome::Error) ++errors;
          if (c.kind == JunitOutcome::Skipped) ++skipped;
        }
        // The larger value is taken, not the sum, since both describe the same cases: failures="5"
        // with two failing cases listed stays 5, and failures="0" with two listed becomes 2.
        s.failures = std::max(s.failures, failures);
        s.errors = std::max(s.errors, errors);
        s.skipped = std::max(s.skipped, skipped);
        // This has to follow the fallback count above; tested earlier, it would reject reports
        // that list cases but declare no totals.
        if (s.tests == 0 && s.cases.empty()) return std::nullopt;
        return s;
      }
      case XmlEventKind::StartTag:
        if (ev.name == "testsuite") {
          suite = xml_attr(ev, "name").value_or("");
          add_suite_counts(ev, s);
          if (auto host = xml_attr(ev, "hostname")) s.properties.emplace_back("hostname", std::move(*host));
        } else if (ev.name == "testcase") {
          ++testcase_count;
          close_case(current, s);  // a case left open by a truncated or nested testcase
          JunitCase c;
          c.suite = suite;
          // A missing name reads "unknown", while one that is present but empty stays empty and is
          // rendered as "?" when there is no classname either.
          c.name = xml_attr(ev, "name").value_or("unknown");
          c.classname = xml_attr(ev, "classname").value_or("");
          c.time = attr_f64(ev);
          current = std::move(c);
        } else if (ev.name == "property") {
          capture_junit_property(ev, s);
        } else if (auto kind = marker_kind(ev.name)) {
          mark(ev, *kind);
        }
        break;
      case XmlEventKind::EmptyTag:
        if (ev.name == "testsuite") {
          // A self-closed suite holds no cases, so its name is not needed and the current suite
          // name is left alone.
          add_suite_counts(ev, s);
        } else if (ev.name == "testcase") {
          // A self-closed testcase has no child that could mark it failed or skipped, so it is
          // counted as a test and nothing more is kept.
          ++testcase_count;
        } else if (ev.name == "property") {
          capture_junit_property(ev, s);
        } else if (auto kind = marker_kind(ev.name)) {
          mark(ev, *kind);
        }
        break;
      case XmlEventKind::EndTag:
        if (ev.name == "testcase") close_case(current, s);
        break;
      case XmlEventKind::Text:
        // Text counts only after a marker has set the kind. From then on, any text up to the end
        // of the case is appended, not just the marker's own content; rendering later squeezes it
        // to one line.
        if (current && current->kind != JunitOutcome::Passed) {
          if (!current->message.empty()) current->message += ' ';
          current->message += ev.text;
        }
        break;
      case XmlEventKind::Reference:
      case XmlEventKind::CData:
      case XmlEventKind::Comment:
      case XmlEventKind::Doctype:
        break;
    }
  }
}

void render_junit_summary(const JunitSummary& s, std::vector<std::string>& lines) {
  lines.push_back("JUNIT|SUMMARY|suites=" + std::to_string(s.suites) + " tests=" + std::to_string(s.tests) +
                  " failures=" + std::to_string(s.failures) + " errors=" + std::to_string(s.errors) +
                  " skipped=" + std::to_string(s.skipped) + " time=" + seconds(s.time) + "s");
  if (!s.properties.empty()) {
    std::string line = "JUNIT|PROPS|";
    for (size_t i = 0; i < s.properties.size(); ++i) {
      if (i > 0) line += ' ';
      line += s.properties[i].first + "=" + s.properties[i].second;
    }
    lines.push_back(std::move(line));
  }
  // Counts printed lines, not cases looked at, so skipped cases do not use up the limit. Cases
  // appear in report order.
  size_t listed = 0;
  for (const JunitCase& c : s.cases) {
    if (listed == kMaxFailureLines) break;
    if (c.kind != JunitOutcome::Failure && c.kind != JunitOutcome::Error) continue;
    lines.push_back(std::string(c.kind == JunitOutcome::Failure ? "!JUNIT|FAIL" : "!JUNIT|ERROR") +
                    "|suite=" + compact_junit_name(c.suite) + " test=" + compact_test_name(c) +
                    " time=" + seconds(c.time) + "s msg=" + truncate(one_line(c.message), kFailureMessageBytes));
    ++listed;
  }
  std::string skips;
  size_t sampled = 0;
  for (const JunitCase& c : s.cases) {
    if (c.kind != JunitOutcome::Skipped) continue;
    if (sampled == kMaxSkipSamples) break;
    if (sampled > 0) skips += ',';
    skips += compact_test_name(c);
    // Squeezing comes before cutting, so that line breaks and runs of spaces do not use up the
    // byte limit. A blank reason leaves just the test name, as in "a::x reason=no db,b::y".
    const std::string reason = truncate(one_line(c.message), kSkipReasonBytes);
    if (!reason.empty()) skips += " reason=" + reason;
    ++sampled;
  }
  if (sampled > 0) lines.push_back("JUNIT|SKIP|sample=" + skips);
  const JunitCase* slowest = nullptr;
  for (const JunitCase& c : s.cases) {
    // Passed cases were dropped while parsing, so the choice is among failed, errored and skipped
    // ones. On equal times the first stays, and a time of 0 never qualifies.
    if (c.time > 0 && (slowest == nullptr || c.time > slowest->time)) slowest = &c;
  }
  if (slowest != nullptr) {
    lines.push_back("JUNIT|SLOW|test=" + compact_test_name(*slowest) + " time=" + seconds(slowest->time) + "s");
  }
}

// ---- SARIF ---------------------------------------------------------------------------------------------

namespace {

using Json = nlohmann::json;

// The value an RFC 6901 pointer leads to, or nothing. "~1" reads as "/", "~0" as "~"; array indexes are
// decimal without leading zeros.
const Json* at_pointer(const Json& root, std::string_view pointer) {
  // Walks one token per round: "/locations/0" finds the member "locations", then element 0 of that
  // array. An empty pointer gives the root itself.
  const Json* v = &root;
  size_t i = 0;
  std::string token;
  while (i < pointer.size()) {
    if (pointer[i] != '/') return nullptr;
    // For the last token find returns npos, which min turns into the end of the pointer.
    const size_t end = std::min(pointer.find('/', i + 1), pointer.size());
    token.clear();
    for (size_t k = i + 1; k < end; ++k) {
      // Both escapes are decoded in a single pass, so "~01" becomes "~1" and not "/". Replacing
      // them one after the other could decode a character twice.
      if (pointer[k] == '~' && k + 1 < end && (pointer[k + 1] == '0' || pointer[k + 1] == '1')) {
        token += pointer[k + 1] == '0' ? '~' : '/';
        ++k;
      } else {
        token += pointer[k];
      }
    }
    i = end;
    if (v->is_object()) {
      auto it = v->find(token);
      if (it == v->end()) return nullptr;
      v = &*it;
    } else if (v->is_array()) {
      // "0" is a valid index, "01" is not. The checks after from_chars refuse "1a", "-1" and an
      // index past the end.
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      size_t index = 0;
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      if (ec != std::errc() || p != token.data() + token.size() || index >= v->size()) return nullptr;
      v = &(*v)[index];
    } else {
      // Tokens remain but the value is a string, number, boolean or null, so there is nothing to
      // descend into.
      return nullptr;
    }
  }
  return v;
}

// Null means either that the path leads nowhere or that the value is not a string. The result
// points into the parsed document and is valid only as long as that document is.
const std::string* string_at(const Json& root, std::string_view pointer) {
  const Json* v = at_pointer(root, pointer);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<uint64_t> non_negative_integer(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // Non-negative integers parsed from text are stored as unsigned and handled above; this covers
  // values held as signed. A floating value such as 12.0 gives nothing.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

// Counts one result and, while there is room, keeps it as a finding. Wrongly typed fields fall
// back to defaults instead of failing, so even a result that is not an object counts, as a warning
// of rule "unknown".
void read_result(const Json& result, SarifSummary& s) {
  ++s.results;
  std::string level = "warning";
  if (const Json* l = member(result, "level"); l != nullptr && l->is_string()) {
    level = utils::ascii_lower(l->get_ref<const std::string&>());
  }
  if (level == "error") {
    ++s.error;
  } else if (level == "note") {
    ++s.note;
  } else if (level == "none") {
    ++s.none;
  } else {
    // Unrecognised levels land here too: "critical" raises the warning count, though the finding
    // still shows level=critical.
    ++s.warning;
  }
  std::string rule = "unknown";
  if (const Json* r = member(result, "ruleId"); r != nullptr && r->is_string()) rule = r->get_ref<const std::string&>();
  ++s.rule_counts[rule];
  // Leaves only after the level and rule have been counted, so the totals and the rule list cover
  // every result read, including those beyond kMaxFindings. The moves below also rely on the
  // counting being done.
  if (s.findings.size() >= kMaxFindings) return;
  SarifFinding f;
  f.level = std::move(level);
  f.rule_id = std::move(rule);
  const std::string* msg = string_at(result, "/message/text");
  if (msg == nullptr) msg = string_at(result, "/message/markdown");
  if (msg != nullptr) f.message = itc::compact_spaces(*msg);
  f.uri = "?";
  if (const Json* locs = member(result, "locations"); locs != nullptr && locs->is_array() && !locs->empty()) {
    // Only the first location is used. Without a uri the finding keeps "?", and without a usable
    // startLine it has no line number.
    const Json& first = (*locs)[0];
    if (const std::string* uri = string_at(first, "/physicalLocation/artifactLocation/uri")) f.uri = *uri;
    f.start_line = non_negative_integer(at_pointer(first, "/physicalLocation/region/startLine"));
  }
  s.findings.push_back(std::move(f));
}

}  // namespace

std::optional<SarifSummary> parse_sarif(std::string_view text) {
  // Measured on the raw text, before any tree is built; a log nested deeper than kMaxSarifDepth
  // gives no summary.
  if (utils::json::nesting_depth(text, kMaxSarifDepth) > kMaxSarifDepth) return std::nullopt;
  // With exceptions off, malformed JSON comes back as a discarded value, which the next line
  // tests.
  const Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const Json* runs = member(doc, "runs");
  if (runs == nullptr || !runs->is_array()) return std::nullopt;
  SarifSummary s;
  // Takes in every array element, even those skipped below for not being objects. An empty array
  // still yields a summary with zero counts.
  s.runs = runs->size();
  for (const Json& run : *runs) {
    if (!run.is_object()) continue;
    if (const std::string* tool = string_at(run, "/tool/driver/name")) {
      // Several runs of the same tool list its name once, in order of first appearance.
      if (std::find(s.tools.begin(), s.tools.end(), *tool) == s.tools.end()) s.tools.push_back(*tool);
    }
    if (const Json* invs = member(run, "invocations"); invs != nullptr && invs->is_array()) {
      for (const Json& inv : *invs) {
        const Json* ok = member(inv, "executionSuccessful");
        // Only an explicit false is a failure; an invocation with the field missing or of another
        // type counts as ok.
        if (ok != nullptr && ok->is_boolean() && !ok->get<bool>()) {
          ++s.invocations_failed;
          const Json* cmd = member(inv, "commandLine");
          // The limit applies to the commands kept, not to the failure count, which has already
          // been raised.
          if (s.failed_commands.size() < kMaxFailedCommands && cmd != nullptr && cmd->is_string()) {
            s.failed_commands.push_back(cmd->get<std::string>());
          }
        } else {
          ++s.invocations_ok;
        }
      }
    }
    if (const Json* results = member(run, "results"); results != nullptr && results->is_array()) {
      for (const Json& result : *results) read_result(result, s);
    }
  }
  return s;
}

void render_sarif_summary(const SarifSummary& s, std::vector<std::string>& lines) {
  std::string tools;
  for (size_t i = 0; i < s.tools.size(); ++i) {
    if (i > 0) tools += ',';
    tools += s.tools[i];
  }
  if (s.tools.empty()) tools = "?";
  std::string line = "SARIF|SUMMARY|runs=" + std::to_string(s.runs) + " results=" + std::to_string(s.results) +
                     " error=" + std::to_string(s.error) + " warning=" + std::to_string(s.warning) +
                     " note=" + std::to_string(s.note) + " none=" + std::to_string(s.none) + " tools=" + tools;
  // Logs without invocations get no execution fields at all. Two ok and one failed give "inv=3
  // exec=fail:1".
  const uint64_t invocations = s.invocations_ok + s.invocations_failed;
  if (invocations > 0) {
    line += " inv=" + std::to_string(invocations);
    line += s.invocations_failed == 0 ? std::string(" exec=ok") : " exec=fail:" + std::to_string(s.invocations_failed);
  }
  lines.push_back(std::move(line));
  for (const std::string& cmd : s.failed_commands) {
    lines.push_back("!SARIF|EXEC|cmd=" + truncate(one_line(cmd), kCommandBytes));
  }
  for (const SarifFinding& f : s.findings) {
    std::string l = "!SARIF|RESULT|level=" + f.level + " rule=" + f.rule_id + " loc=" + f.uri;
    if (f.start_line) l += ":" + std::to_string(*f.start_line);
    l += " msg=" + truncate(one_line(f.message), kFindingMessageBytes);
    lines.push_back(std::move(l));
  }
  if (!s.rule_counts.empty()) {
    // The views borrow the keys of s.rule_counts, so names are copied only for the rules that get
    // printed.
    std::vector<std::pair<std::string_view, uint64_t>> rules(s.rule_counts.begin(), s.rule_counts.end());
    // Highest count first; the stable sort leaves equal counts in the order rule_counts yields
    // them. From A=2, B=5, C=2 the line reads "B=5,A=2,C=2".
    std::stable_sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string out = "SARIF|RULES|";
    for (size_t i = 0; i < rules.size() && i < kMaxListedRules; ++i) {
      if (i > 0) out += ',';
      out += std::string(rules[i].first) + "=" + std::to_string(rules[i].second);
    }
    lines.push_back(std::move(out));
  }
}

}  // namespace ql::plugins::artifact_summary_plugin
