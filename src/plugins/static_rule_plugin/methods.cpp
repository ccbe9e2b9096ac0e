/*
 * Rule sections are compiled once, when the plugin is built, and only read afterwards. Compressing
 * cuts the text into lines and runs the sections over them one after another, all adding to one
 * counter table and one list of kept lines, which are then rendered through the template or as a
 * tagged record. When both stay empty, the input goes out as it came. Compiling leaves null
 * pointers for unusable patterns, so the code that runs a section tests its single patterns before
 * use.
 */
#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "core/utils/text_utils.hpp"
#include "plugins/static_rule_plugin/types.hpp"

namespace ql::plugins::static_rule_plugin {

namespace utils = core::utils;

namespace {

CompiledPattern compile_pattern(std::string_view pattern) {
  if (pattern.size() > kMaxPatternBytes) return nullptr;
  return CompiledPattern(utils::Regex::compile(pattern));
}

CompiledPattern compile_optional(const std::optional<std::string>& pattern) {
  return pattern ? compile_pattern(*pattern) : nullptr;
}

std::vector<CompiledPattern> compile_list(const std::vector<std::string>& patterns) {
  std::vector<CompiledPattern> out;
  // The bound counts positions in the list, not successes: a pattern that fails to compile still
  // uses up one of the slots.
  for (size_t i = 0; i < patterns.size() && i < kMaxPatternsPerList; ++i) {
    if (CompiledPattern re = compile_pattern(patterns[i])) out.push_back(std::move(re));
  }
  return out;
}

bool any_match(const std::vector<CompiledPattern>& patterns, std::string_view text) {
  for (const CompiledPattern& re : patterns) {
    // No null test is needed, as compile_list puts only compiled patterns in these lists. An empty
    // list matches nothing.
    if (re->is_match(text)) return true;
  }
  return false;
}

void add_to(CounterTable& counters, std::string_view label, int64_t amount) {
  auto it = counters.find(label);
  if (it == counters.end()) it = counters.emplace(std::string(label), 0).first;
  // Totals saturate instead of wrapping. A sum can overflow only when both parts have the same
  // sign, so the sign of the amount picks the limit: the maximum plus 1 stays at the maximum.
  if (__builtin_add_overflow(it->second, amount, &it->second)) {
    it->second = amount > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
}

// A label enters the table only when something is added. A sum whose group is missing, empty or
// not a plain integer ("12ms") leaves no entry, while a captured "0" makes one with total 0.
void apply_aggregates(const CompiledSection& section, std::string_view line, CounterTable& counters) {
  for (const CompiledAggregate& agg : section.aggregates) {
    if (agg.mode == kSumMode) {
      if (!agg.pattern) continue;
      const auto caps = agg.pattern->captures(line);
      if (!caps) continue;
      const auto group = caps->get(1);
      if (!group || group->empty()) continue;
      if (const auto value = parse_i64(*group)) add_to(counters, agg.label, *value);
    } else if (!agg.pattern || agg.pattern->is_match(line)) {
      add_to(counters, agg.label, 1);
    }
  }
}

// Each section scans all the lines by itself and starts closed, so kept lines are grouped by
// section, and a line inside two sections can be kept twice. A section may open again after its
// end, and without an end pattern it runs to the last line.
void run_section(const CompiledSection& section, const std::vector<utils::LineView>& lines, CounterTable& counters,
                 std::vector<std::string>& kept) {
  if (!section.start) return;  // never opens
  bool open = false;
  for (const utils::LineView& l : lines) {
    const std::string_view line = l.body;
    if (!open) {
      // The opening line is not tested against the end pattern, so a line matching both only opens
      // the section.
      open = section.start->is_match(line);
      continue;
    }
    // Tested before the filter, so an end line closes the section even when the filter would skip
    // it.
    if (section.end && section.end->is_match(line)) {
      open = false;
      continue;
    }
    if (section.filter && !section.filter->is_match(line)) continue;
    // Counting comes before the drop and keep tests, so a line left out of the output still
    // counts.
    apply_aggregates(section, line, counters);
    if (any_match(section.drop, line)) continue;
    if (section.keep.empty() || any_match(section.keep, line)) {
      std::string out;
      out.reserve(section.name.size() + line.size() + 3);
      out += '[';
      out += section.name;
      out += "] ";
      out += line;
      kept.push_back(std::move(out));
    }
  }
}

std::string join_body(const std::vector<std::string>& kept) {
  std::string body;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) body += '\n';
    body += kept[i];
  }
  return body;
}

// "{body}" and "{<label>}" filled in one pass over the template; any other brace is copied as it stands.
std::string fill_template(std::string_view tmpl, std::string_view body, const CounterTable& counters) {
  std::string out;
  size_t pos = 0;
  while (pos < tmpl.size()) {
    const size_t brace = tmpl.find('{', pos);
    if (brace == std::string_view::npos) break;
    out.append(tmpl.substr(pos, brace - pos));
    const std::string_view rest = tmpl.substr(brace);
    // Tested before the labels, so a counter labelled "body" cannot be reached from a template.
    if (rest.starts_with(kBodyField)) {
      out += body;
      pos = brace + kBodyField.size();
      continue;
    }
    bool filled = false;
    for (const auto& [label, total] : counters) {
      // The two extra bytes are the braces. For label "err", "{err}" needs 5 bytes, the closing
      // brace is at index 4, and the scan moves on by 5. The size test comes first to keep that
      // index in range.
      if (rest.size() >= label.size() + 2 && rest.substr(1, label.size()) == label && rest[label.size() + 1] == '}') {
        out += std::to_string(total);
        pos = brace + label.size() + 2;
        filled = true;
        break;
      }
    }
    if (!filled) {
      out += '{';
      // Only the brace is passed over, so a field right behind it is still found: "{{err}" with
      // total 3 gives "{3".
      pos = brace + 1;
    }
  }
  out.append(tmpl.substr(pos));
  return out;
}

}  // namespace

std::optional<int64_t> parse_i64(std::string_view text) {
  const bool negative = text.starts_with('-');
  std::string_view digits = text;
  if (negative || text.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    // This also rejects a second sign. Without it "+-5" would lose its plus and be read as -5.
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with its sign so that the most negative value reads too.
  const std::string_view number = negative ? text : digits;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // With the digits already checked, this catches values out of range: "9223372036854775808" gives
  // nothing, but reads with a minus in front.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// The sections are compiled from config_, not from the moved-from parameter, which relies on
// config_ being declared before compiled_.
SimpleRulePlugin::SimpleRulePlugin(StaticRuleConfig config)
    : config_(std::move(config)), compiled_(compile_sections(config_.sections)) {}

std::vector<CompiledSection> SimpleRulePlugin::compile_sections(const std::vector<RuleSection>& sections) {
  std::vector<CompiledSection> out;
  for (size_t i = 0; i < sections.size() && i < kMaxSections; ++i) {
    const RuleSection& s = sections[i];
    CompiledSection c;
    c.name = s.name;
    c.keep = compile_list(s.keep_patterns);
    c.drop = compile_list(s.drop_patterns);
    for (size_t a = 0; a < s.aggregates.size() && a < kMaxAggregates; ++a) {
      const AggregateRule& rule = s.aggregates[a];
      c.aggregates.push_back({rule.label, compile_optional(rule.pattern), rule.mode});
    }
    c.start = compile_pattern(s.start_pattern);
    c.end = compile_optional(s.end_pattern);
    c.filter = compile_optional(s.filter_pattern);
    out.push_back(std::move(c));
  }
  return out;
}

// Sections are tried in order, so an earlier one matching only by its keep list answers 0.45 even
// if a later one's start pattern would give 0.75.
pd::Detection SimpleRulePlugin::detect(const pd::Slice& slice) const {
  const std::string_view text = slice.view();
  for (const CompiledSection& section : compiled_) {
    if (section.start && section.start->is_match(text)) return {true, 0.75f};
    if (any_match(section.keep, text)) return {true, 0.45f};
  }
  return {};
}

void SimpleRulePlugin::apply_sections(std::string_view text, CounterTable& counters,
                                      std::vector<std::string>& kept) const {
  const std::vector<utils::LineView> lines = utils::cut_lines(text);
  for (const CompiledSection& section : compiled_) run_section(section, lines, counters, kept);
}

std::string SimpleRulePlugin::render_output(const CounterTable& counters, const std::vector<std::string>& kept) const {
  const std::string body = join_body(kept);
  if (config_.output_template) return fill_template(*config_.output_template, body, counters);
  if (counters.empty()) return body;

  std::vector<std::string> items;
  items.reserve(counters.size());
  for (const auto& [label, total] : counters) items.push_back(label + "=" + std::to_string(total));
  // The table's order by label is not always that of the finished items: "a" comes before "a!",
  // but "a!=1" sorts before "a=1", since '!' is below '='.
  std::sort(items.begin(), items.end());
  std::string out(kRecordTag);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  if (!body.empty()) {
    out += '\n';
    out += body;
  }
  return out;
}

pd::CompressOutcome SimpleRulePlugin::compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine&,
                                               core::dedup_engine::DedupEngine&, utils::Arena&) const {
  CounterTable counters;
  std::vector<std::string> kept;
  if (!compiled_.empty()) apply_sections(slice.view(), counters, kept);

  pd::CompressResult result;
  // Any counter entry, even with total 0, is enough to have the output rendered.
  if (kept.empty() && counters.empty()) {
    result.tokens.push_back(pd::Token::text(std::string(slice.view())));
    return result;
  }
  result.tokens.push_back(pd::Token::text(render_output(counters, kept)));
  result.plugin_name = kName;
  return result;
}

std::string SimpleRulePlugin::decompress(std::string_view text, const core::dictionary_engine::Dictionary&) const {
  return std::string(text);
}

}  // namespace ql::plugins::static_rule_plugin
