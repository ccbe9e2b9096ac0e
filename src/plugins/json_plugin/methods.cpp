#include <algorithm>
#include <utility>

#include "core/utils/line_rewrite.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/text_utils.hpp"
#include "plugins/json_plugin/types.hpp"
#include "plugins/structured_common/types.hpp"

namespace ql::plugins::json_plugin {

namespace utils = core::utils;
namespace sc = structured_common;
using json = nlohmann::json;

namespace {

// Depth stays within the reader's nesting cap, so the recursion is bounded.
void write_value(const json& value, const core::dictionary_engine::DictionaryEngine& dict, std::string& out) {
  switch (value.type()) {
    case json::value_t::string:
      out.push_back('"');
      out.append(sc::keyed_string_body(value.get_ref<const json::string_t&>(), dict));
      out.push_back('"');
      return;
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const json& item : value) {
        if (!first) out.push_back(',');
        first = false;
        write_value(item, dict, out);
      }
      out.push_back(']');
      return;
    }
    case json::value_t::object: {
      // Values are rewritten in key order, then each key; members are written in byte order of the keys
      // as written. Escaped user keys never begin with '$', so no two written keys are equal.
      std::vector<std::pair<std::string, std::string>> members;
      members.reserve(value.size());
      for (const auto& [key, item] : value.items()) {
        std::string body;
        write_value(item, dict, body);
        members.emplace_back(sc::keyed_key_body(key, dict), std::move(body));
      }
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      bool first = true;
      for (const auto& [key, body] : members) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        out.append(key);
        out.append("\":");
        out.append(body);
      }
      out.push_back('}');
      return;
    }
    default:
      out.append(value.dump());
  }
}

// Whether writing a JSON value again could make it shorter: white space between its tokens, an escape
// (which may be written another way), or a string or key long enough to go to the dictionary. Without any
// of them the record, a header longer than the value, could only grow, and compress hands the text back.
bool may_shrink(std::string_view value) {
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return true;
    if (c != '"') continue;
    size_t j = i + 1;
    while (j < value.size() && value[j] != '"') {
      if (value[j] == '\\') return true;
      ++j;
    }
    const size_t body = j - i - 1;
    if (body > sc::kStringThreshold) return true;
    if (body >= sc::kMinMacroKeyBytes && j + 1 < value.size() && value[j + 1] == ':') return true;
    i = j;
  }
  return false;
}

// Whether an object found inside other text holds a member: "{ }" on a line of its own is a code block
// of C, C++ or Java (an empty body), not a JSON payload, and keeps its place and indentation.
bool holds_members(const std::optional<json>& doc) { return doc && !doc->empty(); }

}  // namespace

std::string write_compact(const json& value, const core::dictionary_engine::DictionaryEngine& dict) {
  std::string out;
  write_value(value, dict, out);
  return out;
}

namespace {

// Whether the document at `at`, `size` bytes long, is laid out over several lines and opens on a line that
// has white space before it: a document shown so in a help page, a manual or a message is an example
// quoted in prose, written as its author laid it out, not a tool's output.
bool quoted_example(std::string_view text, size_t at, size_t size) {
  if (text.substr(at, size).find('\n') == std::string_view::npos) return false;
  const size_t line_start = text.rfind('\n', at == 0 ? 0 : at - 1);
  const size_t from = at == 0 ? 0 : (line_start == std::string_view::npos ? 0 : line_start + 1);
  const std::string_view head = text.substr(from, at - from);
  return !head.empty() && head.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

pd::Detection JsonPlugin::detect_text(std::string_view text) {
  const auto [b, e] = sc::trimmed_span(text);
  const std::string_view trimmed = text.substr(b, e - b);
  const bool has_brace = trimmed.find('{') != std::string_view::npos;
  if (!has_brace && trimmed.find('[') == std::string_view::npos) return {false, 0.8f};
  if (quoted_example(text, b, e - b)) return {false, 0.8f};
  // A document nested past the cap would not be rewritten: leave it to other plugins.
  auto claim = [&](float confidence) -> pd::Detection {
    if (core::utils::json::nesting_exceeds(trimmed, sc::kMaxNesting)) return {false, 0.8f};
    return {true, confidence};
  };
  if (trimmed.front() == '[' && trimmed.back() == ']') return claim(1.0f);
  if (trimmed.front() == '{' && trimmed.back() == '}') {
    // Compress rewrites the text's first object (the whole text when it is one document); one already
    // written compact (a container's JSON log line, say) would come back unchanged and is left to the
    // plugins made for such lines.
    auto span = utils::json::extract_json_object(trimmed);
    if (span && !may_shrink(span->object)) return {false, 0.8f};
    return claim(1.0f);
  }
  // Compress rewrites an object inside other text only when it stands on lines of its own and parses;
  // any other claim would hand the slice back unchanged and keep it from the plugins made for its lines
  // (a log line carrying a JSON payload, say).
  if (has_brace) {
    if (auto span = utils::json::extract_json_object(trimmed)) {
      if (may_shrink(span->object) && !quoted_example(trimmed, span->start, span->end - span->start) &&
          sc::place_record(trimmed, span->start, span->end, {}) &&
          holds_members(sc::read_json_document(span->object))) {
        return {true, 0.85f};
      }
    }
  }
  return {false, 0.8f};
}

pd::Detection JsonPlugin::detect(const pd::Slice& slice) const { return detect_text(slice.view()); }

std::string JsonPlugin::compress_text(std::string_view text, const core::dictionary_engine::DictionaryEngine& dict) {
  size_t begin = 0;
  size_t end = 0;
  std::optional<json> doc = sc::read_json_document(text);
  if (doc) {
    std::tie(begin, end) = sc::trimmed_span(text);
  } else {
    auto span = utils::json::extract_json_object(text);
    if (!span) return std::string(text);
    doc = sc::read_json_document(span->object);
    if (!holds_members(doc)) return std::string(text);
    begin = span->start;
    end = span->end;
  }
  if (begin == end) return std::string(text);
  // The whole-lines test comes first, so no key is made for an object left in place.
  if (!sc::place_record(text, begin, end, {})) return std::string(text);
  std::string record(kHeader);
  record.append(write_compact(*doc, dict));
  auto placed = sc::place_record(text, begin, end, record);
  if (!placed) return std::string(text);
  return utils::roi::prefer_non_expanding(text, std::move(*placed));
}

pd::CompressOutcome JsonPlugin::compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                                         core::dedup_engine::DedupEngine&, utils::Arena&) const {
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(compress_text(slice.view(), dict)));
  return pd::CompressResult::of(std::move(tokens), kName);
}

std::string JsonPlugin::decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const {
  auto rewritten = utils::rewrite_lines(text, [&](std::string_view content, std::string& out) {
    if (!content.starts_with(kHeader)) return false;
    out.append(sc::resolve_whole_keys(content.substr(kHeader.size()), dictionary));
    return true;
  });
  return rewritten ? std::move(*rewritten) : std::string(text);
}

namespace {

constexpr size_t kFailed = std::string_view::npos;

// The end of the string opening at `at` (just past its closing quote), or kFailed.
size_t string_end(std::string_view text, size_t at) {
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return kFailed;
}

// The number of a member key written as a whole macro key between quotes ("$M12"), if it is one.
std::optional<uint64_t> macro_key_number(std::string_view quoted) {
  constexpr std::string_view kOpen = "\"$M";
  if (quoted.size() < kOpen.size() + 2 || !quoted.starts_with(kOpen) || quoted.back() != '"') return std::nullopt;
  const std::string_view digits = quoted.substr(kOpen.size(), quoted.size() - kOpen.size() - 1);
  if (digits.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// Copies the compact value at `at` into `out`, each object's macro-keyed members in the order of their
// numbers (`moved` set when one moves); returns the end of the value, or kFailed. The depth is bounded as
// the writer's.
size_t copy_ordered(std::string_view text, size_t at, std::string& out, bool& moved, size_t depth) {
  if (at >= text.size() || depth > sc::kMaxNesting + 1) return kFailed;
  const char c = text[at];
  if (c == '"') {
    const size_t end = string_end(text, at);
    if (end != kFailed) out.append(text.substr(at, end - at));
    return end;
  }
  if (c == '[') {
    out.push_back('[');
    ++at;
    if (at < text.size() && text[at] == ']') {
      out.push_back(']');
      return at + 1;
    }
    while (true) {
      at = copy_ordered(text, at, out, moved, depth + 1);
      if (at == kFailed || at >= text.size()) return kFailed;
      out.push_back(text[at]);
      if (text[at] == ']') return at + 1;
      if (text[at] != ',') return kFailed;
      ++at;
    }
  }
  if (c == '{') {
    out.push_back('{');
    ++at;
    if (at < text.size() && text[at] == '}') {
      out.push_back('}');
      return at + 1;
    }
    // Each member as written to `out` (without the comma after it), and its key's number if it is a macro key.
    struct Member {
      size_t begin;
      size_t end;
      std::optional<uint64_t> number;
    };
    std::vector<Member> members;
    while (true) {
      if (at >= text.size() || text[at] != '"') return kFailed;
      const size_t key_end = string_end(text, at);
      if (key_end == kFailed || key_end >= text.size() || text[key_end] != ':') return kFailed;
      const size_t begin = out.size();
      out.append(text.substr(at, key_end + 1 - at));
      const std::optional<uint64_t> number = macro_key_number(text.substr(at, key_end - at));
      at = copy_ordered(text, key_end + 1, out, moved, depth + 1);
      if (at == kFailed || at >= text.size()) return kFailed;
      members.push_back({begin, out.size(), number});
      if (text[at] == '}') break;
      if (text[at] != ',') return kFailed;
      out.push_back(',');
      ++at;
    }
    std::vector<Member> keyed;
    for (const Member& m : members) {
      if (m.number) keyed.push_back(m);
    }
    const auto by_number = [](const Member& a, const Member& b) { return *a.number < *b.number; };
    if (!std::ranges::is_sorted(keyed, by_number)) {
      // The object's members are written again, the keyed ones in the order of their numbers in the
      // places keyed members held.
      std::ranges::stable_sort(keyed, by_number);
      std::string ordered;
      ordered.reserve(members.back().end - members.front().begin);
      size_t next_keyed = 0;
      for (const Member& m : members) {
        const Member& put = m.number ? keyed[next_keyed++] : m;
        if (!ordered.empty()) ordered.push_back(',');
        ordered.append(out, put.begin, put.end - put.begin);
      }
      out.replace(members.front().begin, ordered.size(), ordered);
      moved = true;
    }
    out.push_back('}');
    return at + 1;
  }
  // A number, true, false or null: up to the next delimiter.
  size_t end = at;
  while (end < text.size() && text[end] != ',' && text[end] != ']' && text[end] != '}' && text[end] != '\n') ++end;
  out.append(text.substr(at, end - at));
  return end;
}

}  // namespace

std::optional<std::string> order_numbered_members(std::string_view text) {
  std::optional<std::string> out;
  size_t copied = 0;
  std::string value;
  for (size_t at = text.find(kHeader); at != std::string_view::npos; at = text.find(kHeader, at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    const size_t begin = at + kHeader.size();
    // A record is one line: one that holds no macro key has no member to move.
    const std::string_view line = text.substr(begin, text.find('\n', begin) - begin);
    if (line.find("\"$M") == std::string_view::npos) continue;
    value.clear();
    bool moved = false;
    const size_t end = copy_ordered(text, begin, value, moved, 0);
    if (end == kFailed || !moved) continue;
    if (!out) out.emplace().reserve(text.size());
    out->append(text.substr(copied, begin - copied));
    out->append(value);
    copied = end;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

}  // namespace ql::plugins::json_plugin
