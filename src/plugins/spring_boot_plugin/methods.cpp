#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/regex.hpp"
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
      R"(^(?P<ts>.*)\s+(?P<level>INFO|DEBUG)\s+.*\s+---\s+\[.*\]\s+(?P<logger>[\w\.]+)\s+:\s+(?P<msg>.*)$)");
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

bool rewrite_line(const SpringBootOptions& o, std::string_view line, const DictionaryEngine& dict, std::string& out) {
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
      const std::string_view msg = m->name("msg").value_or("");
      if (auto bean = bean_init_re().captures(msg)) {
        out.append("  Init bean ").append(dict.add_macro(bean->name("name").value_or("")));
        return true;
      }
      const std::string_view logger = m->name("logger").value_or("");
      out.append(o.package_loggers ? dict.add_package(logger) : std::string(logger)).append(" ").append(msg);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string shorten_spring_text(const SpringBootOptions& options, std::string_view text, const DictionaryEngine& dict) {
  auto rewritten = utils::rewrite_lines(
      text, [&](std::string_view line, std::string& out) { return rewrite_line(options, line, dict, out); });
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
