#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <nlohmann/json.hpp>

#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/infra_tools_common/types.hpp"
#include "plugins/kubernetes_docker_plugin/types.hpp"

namespace ql::plugins::kubernetes_docker_plugin {

namespace utils = core::utils;
namespace itc = infra_tools_common;

namespace {

const utils::Regex& docker_step_re() {
  static const utils::Regex re(R"re(Step \d+/\d+ : )re");
  return re;
}
const utils::Regex& id_norm_re() {
  static const utils::Regex re(R"re(\b[a-f0-9]{12,64}\b)re");
  return re;
}
const utils::Regex& ip_norm_re() {
  static const utils::Regex re(R"re(\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b)re");
  return re;
}

constexpr std::array<std::string_view, 4> kMessageFields = {"message", "log", "content", "msg"};

// Reads one JSON value and keeps the last value of each top-level message field; gives up on anything
// that is not an object and on nesting beyond kMaxJsonDepth, so hostile records cost no deep structures.
class MessageSax {
 public:
  using json = nlohmann::json;

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(json::number_integer_t) { return scalar(); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(); }
  bool binary(json::binary_t&) { return scalar(); }
  bool string(json::string_t& value) {
    if (depth_ == 0) return false;
    if (depth_ == 1 && pending_ >= 0) values_[static_cast<size_t>(pending_)] = std::move(value);
    pending_ = -1;
    return true;
  }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) {
    if (depth_ == 0) return false;
    return open();
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    pending_ = -1;
    if (depth_ != 1) return true;
    for (size_t i = 0; i < kMessageFields.size(); ++i) {
      if (k == kMessageFields[i]) pending_ = static_cast<int>(i);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::optional<std::string> message() && {
    for (auto& v : values_) {
      if (v && !v->empty()) return std::move(*v);
    }
    return std::nullopt;
  }

 private:
  bool scalar() {
    if (depth_ == 0) return false;
    if (depth_ == 1 && pending_ >= 0) values_[static_cast<size_t>(pending_)].reset();
    pending_ = -1;
    return true;
  }
  bool open() {
    if (depth_ == 1 && pending_ >= 0) values_[static_cast<size_t>(pending_)].reset();
    pending_ = -1;
    return ++depth_ <= kMaxJsonDepth;
  }
  bool close() {
    --depth_;
    return true;
  }

  size_t depth_ = 0;
  int pending_ = -1;
  std::array<std::optional<std::string>, kMessageFields.size()> values_;
};

// The message of a log record, when it may stand in the text: every "$" word in it must be written as
// such in the record. A dollar written as an escape ("\u0024P2") would otherwise put a dictionary token into
// the text that the input never held, and restoring would replace it.
std::optional<std::string> record_message(std::string_view object) {
  auto message = KubernetesDockerPlugin::message_field_of_json(object);
  if (!message || message->find('$') == std::string::npos) return message;
  // The "$" words of the record, then those of the message looked up among them: linear in both.
  auto dollar_words = [](std::string_view text, auto&& fn) {
    for (size_t i = text.find('$'); i != std::string_view::npos; i = text.find('$', i + 1)) {
      const std::string_view run = text.substr(i, itc::token_run_end(text, i) - i);
      if (run.size() > 1 && !fn(run)) return false;
    }
    return true;
  };
  std::unordered_set<std::string_view> written;
  dollar_words(object, [&](std::string_view run) {
    written.insert(run);
    return true;
  });
  if (!dollar_words(*message, [&](std::string_view run) { return written.count(run) > 0; })) return std::nullopt;
  return message;
}

// The message of the first JSON object in `text`, when it is a log record.
std::optional<std::string> message_of_object_in(std::string_view text) {
  auto object = utils::json::extract_json_object(text);
  if (!object) return std::nullopt;
  return record_message(object->object);
}

// The run of carriage returns and line feeds that ends `text`.
std::string_view trailing_line_ends(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  return text.substr(end);
}

// Each line whose content opens (after white space) with "{" and holds a log record becomes its message;
// every line keeps the end it had. Nothing when no line was replaced.
std::optional<std::string> messages_by_line(std::string_view text) {
  std::optional<std::string> out;
  size_t copied_to = 0;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    const size_t piece_end = nl == std::string_view::npos ? text.size() : nl + 1;
    size_t content_end = nl == std::string_view::npos ? text.size() : nl;
    if (content_end > start && text[content_end - 1] == '\r') --content_end;
    const std::string_view content = text.substr(start, content_end - start);
    if (utils::trim_start(content).starts_with('{')) {
      if (auto message = message_of_object_in(content)) {
        if (!out) {
          out.emplace();
          out->reserve(text.size());
        }
        out->append(text.substr(copied_to, start - copied_to));
        out->append(*message);
        out->append(text.substr(content_end, piece_end - content_end));
        copied_to = piece_end;
      }
    }
    start = piece_end;
  }
  if (out) out->append(text.substr(copied_to));
  return out;
}

std::string extract_messages(std::string_view input) {
  const std::string_view ends = trailing_line_ends(input);
  const std::string_view core_text = input.substr(0, input.size() - ends.size());
  if (core_text.find('\n') == std::string_view::npos) {
    // One line: the record's message, with the line end the input had.
    if (auto message = message_of_object_in(input)) return *message + std::string(ends);
    return std::string(input);
  }
  const std::string_view trimmed = utils::trim(input);
  if (trimmed.starts_with('{')) {
    auto object = utils::json::extract_json_object(trimmed);
    if (object && object->start == 0 && object->end == trimmed.size()) {
      if (auto message = record_message(object->object)) {
        return *message + std::string(ends);
      }
    }
  }
  if (auto out = messages_by_line(input)) return std::move(*out);
  return std::string(input);
}

// Whether a token written in place of text[..end) would read as written: the engine reads a token as "$"
// and the longest run of letters, digits and "_" after it, so the next character must end that run.
bool ends_token_run(std::string_view text, size_t end) {
  return end == 0 || itc::token_run_end(text, end - 1) == end;
}

// Calls fn(start, line) for each line of `text` that may_hold_pod_name() lets through, with the offset
// it starts at, until fn returns false. No class of pod_re() holds a line feed and it reads nothing around
// a match: each match lies on one such line, and those lines searched alone find every match. The quick
// pass reads no byte across a line feed, so run over the whole text it names a place on each such line:
// only those lines are cut out.
template <typename Fn>
void for_each_pod_line(std::string_view text, Fn&& fn) {
  size_t done = 0;  // the start of the line after the last one given
  for (size_t at = pod_name_candidate(text, 0); at != std::string_view::npos; at = pod_name_candidate(text, done)) {
    const void* nl_before = at == done ? nullptr : memrchr(text.data() + done, '\n', at - done);
    const size_t start = nl_before == nullptr ? done : static_cast<size_t>(static_cast<const char*>(nl_before) - text.data()) + 1;
    const size_t end = std::min(text.find('\n', at), text.size());
    if (!fn(start, text.substr(start, end - start))) return;
    done = end + 1;
  }
}

// Replaces in `text` each match of pod_re() by what `replace` gives for it (the match, where it ends in
// `text`, which stays as it was until every match is read), as Regex::replace_all_with does; a text
// without a match is left in place, uncopied. Only the lines for_each_pod_line() gives are searched. A
// match holds one '/', between its namespace and its pod: the pattern's groups are read off the match,
// without asking the pattern for them.
void replace_pod_names(std::string& source, const std::function<std::string(std::string_view, size_t)>& replace) {
  const std::string_view text(source);
  std::string out;
  bool any = false;
  size_t copied = 0;  // bytes of `source` already written to `out`
  for_each_pod_line(text, [&](size_t start, std::string_view line) {
    for (size_t from = 0; auto match = pod_re().find(line, from);) {
      if (!any) out.reserve(source.size());
      any = true;
      out.append(source, copied, start + match->start - copied);
      out += replace(match->text, start + match->end);
      copied = start + match->end;
      from = match->end;
    }
    return true;
  });
  if (!any) return;
  out.append(source, copied);
  source = std::move(out);
}

// Whether `text` holds a match of pod_re(): a text may_hold_pod_name() passes is searched line by line, so
// that one line of a long slice that might name a pod costs no search through the rest.
bool holds_pod_name(std::string_view text) {
  bool found = false;
  for_each_pod_line(text, [&](size_t, std::string_view line) {
    // The place the quick pass found lies within the line, and over ASCII bytes its name bytes are the
    // pattern's [\w\-]: an ASCII line holds a match there, and the pattern is read only for the others.
    found = utils::is_ascii(line) || pod_re().is_match(line);
    return !found;
  });
  return found;
}

}  // namespace

namespace {

// The word sets, each searched in one pass, ASCII letters in either case: on an already lower-cased text
// that is the plain substring search, on the text itself it spares the lower-cased copy.
const std::vector<std::string_view>& docker_word_list() {
  static const std::string naming_to = "naming to " + std::string(kDefaultRegistryHost) + "/";
  static const std::vector<std::string_view> words = {
      "docker build", "docker buildx", "docker compose", "docker-compose", "#1 [internal]", "=> [internal]",
      "writing image sha256:", "failed to solve:", naming_to};
  return words;
}
constexpr std::string_view kKubernetesWords[] = {
    "kubectl rollout",  "kubectl apply", "kubectl diff", "deployment.apps/",       "statefulset.apps/",
    "daemonset.apps/", "service/",      "configmap/",   "waiting for deployment", "error: deployment"};
constexpr std::string_view kBuildWords[] = {"sending build context to docker daemon", "successfully built"};

const itc::AsciiWords& docker_words() {
  static const itc::AsciiWords words(docker_word_list());
  return words;
}
const itc::AsciiWords& kubernetes_words() {
  static const itc::AsciiWords words(std::vector<std::string_view>(std::begin(kKubernetesWords), std::end(kKubernetesWords)));
  return words;
}
}  // namespace

const utils::Regex& pod_re() {
  static const utils::Regex re(R"re((?P<ns>[\w\-]+)/(?P<pod>[\w\-]+-[a-z0-9]{5,10}-[a-z0-9]{5}))re");
  return re;
}
// Whether some '-' is followed by 5 to 10 bytes of [a-z0-9], a '-' and 5 more, and stands in a run of name
// bytes (past its first byte) right after a '/' with a name byte before it: every match of pod_re() is
// such a place (a byte from 0x80 on is taken for a name byte, as a letter's may be). The first such dash
// from `from` on, or npos.
size_t pod_name_candidate(std::string_view text, size_t from) {
  // The '/' stands before the dash: the dashes up to the text's first '/' (a command's options, say) are
  // none, and a text without one holds no candidate.
  const size_t first_slash = text.find('/');
  if (first_slash == std::string_view::npos) return std::string_view::npos;
  from = std::max(from, first_slash + 1);
  const auto name_byte = [](unsigned char c) {
    return c >= 0x80 || c == '_' || c == '-' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  };
  const auto suffix_byte = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The run of name bytes that holds the last dash read back from starts at `known_start`: a run is read
  // back once, however many dashes it holds.
  size_t known_dash = std::string_view::npos, known_start = 0;
  // The bytes between a dash and `second` are suffix bytes, none a dash: the next dash is found from
  // `second` on, and a dash standing there (as in "x86_64-linux-gnu") needs no search.
  const auto next_dash = [text](size_t at) { return at < text.size() && text[at] == '-' ? at : text.find('-', at); };
  for (size_t dash = text.find('-', from), second = 0; dash != std::string_view::npos; dash = next_dash(second)) {
    size_t first = 0;
    while (first < 10 && dash + 1 + first < text.size() && suffix_byte(text[dash + 1 + first])) ++first;
    second = dash + 1 + first;
    if (first < 5 || second >= text.size() || text[second] != '-') continue;
    size_t last = 0;
    while (last < 5 && second + 1 + last < text.size() && suffix_byte(text[second + 1 + last])) ++last;
    if (last < 5) continue;
    size_t slash = dash;
    while (slash > 0 && slash - 1 != known_dash && name_byte(static_cast<unsigned char>(text[slash - 1]))) --slash;
    if (slash > 0 && slash - 1 == known_dash) slash = known_start;
    known_dash = dash;
    known_start = slash;
    // `slash` is where the run of name bytes before the dash starts: a '/' must stand right before it.
    if (slash >= 2 && slash < dash && text[slash - 1] == '/' && name_byte(static_cast<unsigned char>(text[slash - 2]))) {
      return dash;
    }
  }
  return std::string_view::npos;
}
bool may_hold_pod_name(std::string_view text) { return pod_name_candidate(text, 0) != std::string_view::npos; }

const utils::Regex& docker_id_re() {
  static const utils::Regex re(R"re(\b[0-9a-f]{12,64}\b)re");
  return re;
}
// Whether the text holds a run of 12 lower-case hex digits or more: every match of docker_id_re() does,
// so a text without one is not searched for identifiers (has_hex_word(text, 12, 64) tells whether there
// is one, for detect).
bool may_hold_hex_id(std::string_view text) { return itc::has_hex_digit_run(text, 12, /*upper_too=*/false); }

// Any sign at all: a pod reference, an identifier, "Step " or any word of the sets above and of the listing
// header (in either case, wider than ASCII folding: it only decides whether the exact tests run). Most
// texts hold none, and one pass tells.
const utils::Regex& any_sign_re() {
  static const utils::Regex re([] {
    std::string words;
    auto add = [&](std::string_view w) {
      if (!words.empty()) words += '|';
      words += utils::regex_escape(w);
    };
    for (std::string_view w : docker_word_list()) add(w);
    for (std::string_view w : kKubernetesWords) add(w);
    for (std::string_view w : kBuildWords) add(w);
    add("container id");
    return std::string(R"re([\w\-]+/[\w\-]+-[a-z0-9]{5,10}-[a-z0-9]{5}|\b[0-9a-f]{12,64}\b|Step |(?i:)re") + words +
           ")";
  }());
  return re;
}
namespace {

// The word sets the detection reads, each a bit: the signs' words (Docker's, kubectl's, a build's, the
// container listing's "container id"), then the listing header's other words.
enum WordSet : uint64_t {
  kDockerSet = 1,
  kKubernetesSet = 2,
  kBuildSet = 4,
  kContainerIdSet = 8,
  kImageSet = 16,
  kNamesSet = 32,
};
constexpr uint64_t kSignSets = kDockerSet | kKubernetesSet | kBuildSet | kContainerIdSet;
constexpr uint64_t kAllSets = kSignSets | kImageSet | kNamesSet;

struct WordSets {
  std::vector<uint64_t> tags;
  itc::AsciiWords words;
  static WordSets make() {
    std::vector<std::string_view> all;
    std::vector<uint64_t> tags;
    auto add = [&](std::span<const std::string_view> set, uint64_t tag) {
      for (std::string_view w : set) {
        all.push_back(w);
        tags.push_back(tag);
      }
    };
    add(docker_word_list(), kDockerSet);
    add(kKubernetesWords, kKubernetesSet);
    add(kBuildWords, kBuildSet);
    constexpr std::string_view kContainerId[] = {"container id"}, kImage[] = {"image"}, kNames[] = {"names", "command"};
    add(kContainerId, kContainerIdSet);
    add(kImage, kImageSet);
    add(kNames, kNamesSet);
    return {std::move(tags), itc::AsciiWords(all, itc::AsciiWords::SliceGate{})};
  }
};

// Which word sets stand in the text, in any ASCII case, in one pass; `all` ends it once those are found.
const WordSets& word_sets() {
  static const WordSets sets = WordSets::make();
  return sets;
}
uint64_t word_sets_in(std::string_view text, uint64_t all) {
  const WordSets& sets = word_sets();
  return sets.words.tags_found(text, sets.tags, all);
}

// Whether the sign pattern can match at all: a '/' with a '-' after it (a pod reference needs both),
// twelve lower-case hexadecimal digits in a row, "Step ", or a word of the sets in some ASCII case (or
// U+017F or U+212A, which case folding reads as "s" and "k"). One cheap pass spares the pattern most texts.
// `sign_sets()` tells the word sets the text holds (the signs' ones at least).
template <class SignSets>
bool may_show_sign_given(std::string_view text, SignSets&& sign_sets) {
  if (const size_t slash = text.find('/'); slash != std::string_view::npos && text.find('-', slash) != std::string_view::npos) {
    return true;
  }
  if (text.find("Step ") != std::string_view::npos) return true;
  if ((sign_sets() & kSignSets) != 0 || text.find("\xC5\xBF") != std::string_view::npos ||
      text.find("\xE2\x84\xAA") != std::string_view::npos) {
    return true;
  }
  return itc::has_hex_digit_run(text, 12, /*upper_too=*/false);
}

}  // namespace

bool may_show_sign(std::string_view text) {
  return may_show_sign_given(text, [text] { return word_sets_in(text, kSignSets); });
}

namespace {

// The header kubectl writes over a pod listing: "NAME" (after "NAMESPACE" with -A) at a line start, then
// "READY", "STATUS" and "RESTARTS", as `kubectl get pods` and `kubectl get all` print them.
const utils::Regex& pod_listing_header_re() {
  static const utils::Regex re(R"re((?m)^(?:NAMESPACE +)?NAME +READY +STATUS +RESTARTS +AGE\b)re");
  return re;
}
bool is_pod_listing(std::string_view text) {
  return text.find("READY") != std::string_view::npos && pod_listing_header_re().is_match(text);
}

// A pod listing's row: the pod's name at the line start (after "pod/" in `kubectl get all`, after its
// namespace column with -A), the name its owner gave (a deployment and its replica-set hash, or a job and
// its run) then the pod's own five characters, then the columns.
const utils::Regex& listing_row_re() {
  static const utils::Regex re(
      R"re(^(?:pod/|[a-z0-9][a-z0-9-]* {2,})?(?P<owner>[a-z0-9][a-z0-9.-]*-[a-z0-9]{5,10})-[a-z0-9]{5} )re");
  return re;
}

// In a pod listing, the owner part of each pod name that two rows or more share becomes a path token: the
// replicas of one deployment read as one name and their own suffixes. Rows, columns and line ends stay
// as written; a name on one row alone stays too, since its token would read no shorter.
std::string key_listing_owners(std::string_view text, core::dictionary_engine::DictionaryEngine& dict) {
  struct Row {
    size_t start, end;
    std::string_view owner;
  };
  std::vector<Row> rows;
  std::unordered_map<std::string_view, size_t> seen;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    const size_t line_start = static_cast<size_t>(line.content.data() - text.data());
    if (auto caps = listing_row_re().captures(line.content)) {
      const std::string_view owner = caps->name("owner").value_or("");
      const size_t start = line_start + caps->start(1);
      rows.push_back({start, start + owner.size(), owner});
      ++seen[owner];
    }
    return true;
  });
  std::string out;
  size_t copied = 0;
  for (const Row& row : rows) {
    if (seen[row.owner] < 2 || row.owner.size() < 10) continue;
    out.append(text.substr(copied, row.start - copied));
    out += dict.add_path_layered(row.owner);
    copied = row.end;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace

bool is_docker_ci_output(std::string_view low) { return docker_words().found_in(low); }

bool is_kubernetes_ci_output(std::string_view low) { return kubernetes_words().found_in(low); }

KubernetesDockerPlugin::KubernetesDockerPlugin(KubernetesDockerOptions options) : options_(options) {
  (void)word_sets();
}

std::optional<std::string> KubernetesDockerPlugin::message_field_of_json(std::string_view json) {
  MessageSax sax;
  try {
    if (!nlohmann::json::sax_parse(json.begin(), json.end(), &sax)) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  return std::move(sax).message();
}

std::optional<pd::Detection> KubernetesDockerPlugin::detection(std::string_view text, bool whole) {
  bool pod = false, build = false, docker = false, kubernetes = false, listing = false;
  // The word sets are read in one pass, for the sign test and the word tests alike.
  const uint64_t sets = word_sets_in(text, kAllSets);
  // Each test below finds only what any_sign_re() matches, and may_show_sign() passes every such text: the
  // tests' own quick passes read the text in place of that pattern's one.
  const bool signs = may_show_sign_given(text, [sets] { return sets; });
  if (signs) {
    pod = holds_pod_name(text);
    // The header of a container listing: "container id" and "image", with "names" or "command".
    listing = (sets & (kContainerIdSet | kImageSet | kNamesSet)) == (kContainerIdSet | kImageSet | kNamesSet);
    build = (text.find("Step ") != std::string_view::npos && docker_step_re().is_match(text)) || (sets & kBuildSet) != 0;
    // Matching ASCII letters in either case is the lower-cased search the word tests describe.
    docker = (sets & kDockerSet) != 0;
    kubernetes = (sets & kKubernetesSet) != 0;
  }
  // A listing's header: Docker's containers, or kubectl's pods (whose rows carry no other sign).
  listing = listing || is_pod_listing(text);
  // A JSON record is the container runtime's own only in its layouts: Docker's json-file record ("log" with
  // "stream") or a CloudWatch batch ("logGroup"). Any other JSON log keeps its fields: it is not unwrapped.
  const bool record = utils::trim_start(text).starts_with('{') &&
                      ((text.find("\"log\":") != std::string_view::npos && text.find("\"stream\":") != std::string_view::npos) ||
                       text.find("\"logGroup\"") != std::string_view::npos);
  if (!whole && !(pod || build || docker || kubernetes || listing || record)) return std::nullopt;
  // The score, added up in this order.
  float score = 0.0f;
  if (pod) score += 0.5f;
  if (signs && itc::has_hex_word(text, 12, 64)) score += 0.3f;
  if (build) score += 0.5f;
  if (docker) score += 0.5f;
  if (kubernetes) score += 0.5f;
  if (listing) score += 0.5f;
  if (record) score += 0.6f;
  return pd::Detection{score > 0.3f, std::min(score, 1.0f)};
}

pd::Detection KubernetesDockerPlugin::detect(const pd::Slice& slice) const { return *detection(slice.view(), true); }

std::optional<pd::Detection> KubernetesDockerPlugin::detect_if_above(const pd::Slice& slice, float threshold) const {
  std::optional<pd::Detection> d = detection(slice.view(), false);
  if (d && d->claims && d->confidence > threshold) return d;
  return std::nullopt;
}

std::string KubernetesDockerPlugin::rewrite(std::string_view input, core::dictionary_engine::DictionaryEngine& dict) const {
  std::string text = options_.extract_json_messages ? extract_messages(input) : std::string(input);
  if (options_.compact_pod_names && is_pod_listing(text)) text = key_listing_owners(text, dict);
  if (options_.compact_pod_names && text.find('/') != std::string::npos) {
    const auto& manager = dict.manager();
    replace_pod_names(text, [&](std::string_view match, size_t end) {
      // A match glued to more name characters ("app-abcde-123456") would merge with its token.
      if (!ends_token_run(text, end)) return std::string(match);
      const size_t slash = match.find('/');
      const std::string_view ns = match.substr(0, slash);
      std::string out = manager ? manager->get_or_add_package(ns) : std::string(ns);
      out += '/';
      out += dict.add_path_layered(match.substr(slash + 1));
      return out;
    });
  }
  if (options_.compact_container_ids && may_hold_hex_id(text)) {
    const std::string source = std::move(text);
    text = docker_id_re().replace_all_with(source, [&](const utils::Captures& caps) {
      if (!ends_token_run(source, caps.end())) return std::string(caps[0]);
      return dict.add_path_layered(caps[0]);
    });
  }
  return text;
}

pd::CompressOutcome KubernetesDockerPlugin::compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                                                     core::dedup_engine::DedupEngine&, core::utils::Arena&) const {
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(rewrite(slice.view(), dict)));
  return pd::CompressResult::of(std::move(tokens), kName);
}

std::string KubernetesDockerPlugin::decompress(std::string_view text, const core::dictionary_engine::Dictionary&) const {
  return std::string(text);
}

std::string KubernetesDockerPlugin::normalize(std::string_view text) const {
  return ip_norm_re().replace_all(id_norm_re().replace_all(text, "[ID]"), "[IP]");
}

}  // namespace ql::plugins::kubernetes_docker_plugin
