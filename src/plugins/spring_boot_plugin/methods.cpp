#include <unordered_set>
#include <vector>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/token_estimate.hpp"
#include "plugins/spring_boot_plugin/types.hpp"

namespace ql::plugins::spring_boot_plugin {

namespace utils = core::utils;
using core::dictionary_engine::DictionaryEngine;

namespace {

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

const utils::Regex& download_re() {
  static const utils::Regex re(
      R"(^(?P<verb>Download(?:ing|ed))\s+from\s+(?P<repo>[\w\-]+):\s+(?P<url>https?://\S+)(?:\s*\((?P<meta>[^()]*)\))?$)");
  return re;
}

const utils::Regex& lifecycle_re() {
  static const utils::Regex re(
      R"(^(?P<ts>.*)\s+(?P<level>INFO|DEBUG)\s+(?P<pid>.*)\s+---\s+(?P<threads>\[.*\])\s+)"
      R"((?P<logger>[\w\.]+)\s+:\s+(?P<msg>.*)$)");
  return re;
}

const utils::Regex& bean_init_re() {
  static const utils::Regex re(R"(Initializing (?:ExecutorService|Bean) '(?P<name>.*?)')");
  return re;
}

const utils::Regex& thread_re() {
  static const utils::Regex re(R"(\[[\w\-]{2,}\])");
  return re;
}

const utils::Regex& context_segment_re() {
  static const utils::Regex re(R"(/[a-f0-9]{8,16}/)");
  return re;
}

bool may_be_lifecycle(std::string_view line) {
  return contains(line, "---") && (contains(line, "INFO") || contains(line, "DEBUG"));
}

bool lifecycle_in(std::string_view text) {
  bool found = false;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    found = may_be_lifecycle(line.content) && lifecycle_re().is_match(line.content);
    return !found;
  });
  return found;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r'; }

// `text` with the layout's padding gone: each run of white space one space, none just inside a bracket
// ("[           main]" as "[main]").
void append_unpadded(std::string_view text, std::string& out) {
  bool blank = false;
  for (char c : text) {
    if (is_blank(c)) {
      blank = true;
      continue;
    }
    if (blank && c != ']' && !out.empty() && out.back() != '[') out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
}

// The dictionary keys a text's rewrites have written so far: an entry is counted against the first line
// that names its key, as a model reads it once.
using WrittenKeys = std::unordered_set<std::string>;

// A lifecycle line's rewrite and the dictionary entries it adds to what a model reads.
struct Rewrite {
  std::string text;
  uint64_t entry_tokens = 0;
  std::vector<std::string> new_keys;
};

// `value` as the dictionary writes it when `keyed` (its key, or itself when too short for one), else as
// written; a key not written before in the text adds its entry.
void append_value(Rewrite& r, std::string_view value, std::string key, const WrittenKeys& written) {
  if (key != value && !written.contains(key)) {
    r.entry_tokens += utils::estimate_entry_tokens(key, value);
    r.new_keys.push_back(key);
  }
  r.text.append(key);
}

// A default-layout INFO or DEBUG line without the layout's padding and "---": its stamp, level, process
// number, thread and logger, then the message ("Init bean <name>" for a bean initialisation). With `keyed`
// the logger (when `package_loggers` is on) and the bean name are written as the dictionary keys them.
Rewrite lifecycle_line(const SpringBootOptions& o, const utils::Captures& m, const DictionaryEngine& dict, bool keyed,
                       const WrittenKeys& written) {
  const std::string_view msg = m.name("msg").value_or("");
  const std::string_view logger = m.name("logger").value_or("");
  Rewrite r;
  std::string& out = r.text;
  append_unpadded(m.name("ts").value_or(""), out);
  out.push_back(' ');
  out.append(m.name("level").value_or(""));
  out.push_back(' ');
  append_unpadded(m.name("pid").value_or(""), out);
  out.push_back(' ');
  append_unpadded(m.name("threads").value_or(""), out);
  out.push_back(' ');
  append_value(r, logger, keyed && o.package_loggers ? dict.add_package(logger) : std::string(logger), written);
  out.append(": ");
  if (auto bean = bean_init_re().captures(msg)) {
    const std::string_view name = bean->name("name").value_or("");
    out.append("Init bean ");
    append_value(r, name, keyed ? dict.add_macro(name) : std::string(name), written);
  } else {
    out.append(msg);
  }
  return r;
}

bool rewrite_line(const SpringBootOptions& o, std::string_view line, const DictionaryEngine& dict,
                  WrittenKeys& written, std::string& out) {
  if (o.shorten_downloads && line.starts_with("Download")) {
    if (auto m = download_re().captures(line)) {
      out.append(m->name("verb").value_or("")).append(" from ").append(m->name("repo").value_or("")).append(" ");
      out.append(dict.add_path_layered(m->name("url").value_or("")));
      if (auto meta = m->name("meta")) out.append(" (").append(*meta).append(")");
      return true;
    }
  }
  if (o.shorten_lifecycle && may_be_lifecycle(line)) {
    if (auto m = lifecycle_re().captures(line)) {
      // Lossy for its padding and the bean message's wording only: kept where a model reads fewer tokens
      // of it and the entries it adds than of the line; keyed values first, then as written.
      const uint64_t reads = utils::estimate_tokens(line);
      for (bool keyed : {true, false}) {
        Rewrite r = lifecycle_line(o, *m, dict, keyed, written);
        if (utils::estimate_tokens_up_to(r.text, reads) + r.entry_tokens >= reads) continue;
        for (std::string& key : r.new_keys) written.insert(std::move(key));
        out.append(r.text);
        return true;
      }
    }
  }
  return false;
}

}  // namespace

std::string shorten_spring_text(const SpringBootOptions& options, std::string_view text, const DictionaryEngine& dict) {
  WrittenKeys written;
  auto rewritten = utils::rewrite_lines(
      text, [&](std::string_view line, std::string& out) { return rewrite_line(options, line, dict, written, out); });
  return rewritten ? std::move(*rewritten) : std::string(text);
}

pd::Detection SpringBootPlugin::detect(const pd::Slice& slice) const {
  const std::string_view text = slice.view();
  const bool downloads = contains(text, "Downloaded from") || contains(text, "Downloading from");
  const bool lifecycle = lifecycle_in(text);
  float score = downloads ? 0.6f : 0.0f;
  if ((contains(text, "Spring Boot") || contains(text, "Starting application")) && (downloads || lifecycle)) {
    score += 0.5f;
  }
  if (lifecycle) score += 0.4f;
  return {score > 0.3f, score < 1.0f ? score : 1.0f};
}

std::vector<pd::DetectLiteral> SpringBootPlugin::detect_literals() const {
  // Banner words add to a download or a lifecycle line only; a lifecycle line names its level.
  return {{"Downloaded from", false}, {"Downloading from", false}, {"INFO", false}, {"DEBUG", false}};
}

pd::CompressOutcome SpringBootPlugin::compress(const pd::Slice& slice, DictionaryEngine& dict,
                                               core::dedup_engine::DedupEngine&, utils::Arena&) const {
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(shorten_spring_text(options_, slice.view(), dict)));
  return pd::CompressResult::of(std::move(tokens), kName);
}

std::string SpringBootPlugin::decompress(std::string_view text, const core::dictionary_engine::Dictionary&) const {
  return std::string(text);
}

std::string SpringBootPlugin::normalize(std::string_view text) const {
  return context_segment_re().replace_all(thread_re().replace_all(text, "[THREAD]"), "/[CTX]/");
}

}  // namespace ql::plugins::spring_boot_plugin
