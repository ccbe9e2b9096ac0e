// The web access-log plugin: detection, the choice between the summary and per-line records, and the
// restore of per-line records and summary aliases.
#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <unordered_map>

#include "core/utils/call_memo.hpp"
#include "core/utils/flat_text_map.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/sharded_map.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/web_log_plugin/types.hpp"

namespace ql::plugins::web_log_plugin {

namespace utils = core::utils;
using core::dictionary_engine::Dictionary;
using core::dictionary_engine::DictionaryEngine;

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Whether a line may read as an access record without a W3C header before it: every other shape holds a
// double quote (around the request), a comma (a CSV row), a brace (a JSON record) or a bar (a table row).
// Most lines hold none and are read to their end: two passes of sixteen bytes at a time cost less than
// a table lookup for every byte.
bool may_read_as_record(std::string_view line) {
  const auto found = [](size_t) { return true; };
  return utils::any_place_of_either(line, '"', ',', found) || utils::any_place_of_either(line, '{', '|', found);
}

constexpr std::string_view kAccessTag = "$W|A|";
constexpr std::string_view kErrorTag = "$W|E|";
constexpr std::string_view kSummaryTag = "$W|SUMMARY|";
constexpr std::string_view kDictIpTag = "$W|DICT_IP|";
constexpr std::string_view kDictUaTag = "$W|DICT_UA|";

// ---- writing per-line records ----

// How the per-line text turns addresses, agents and paths into dictionary keys: through the dictionary,
// or with placeholder keys of a typical length when the text is only measured.
class Keyer {
 public:
  explicit Keyer(const DictionaryEngine* dict) : dict_(dict) {}
  std::string macro(std::string_view value) const {
    if (dict_ != nullptr) return dict_->add_macro(value);
    return value.size() <= 9 ? std::string(value) : std::string("$M000");
  }
  std::string path(std::string_view path) const {
    if (dict_ != nullptr) return dict_->add_path_layered(path);
    auto key = [](std::string_view text) { return text.size() <= 9 ? std::string(text) : std::string("$P000"); };
    if (path.empty() || path.back() == '/' || path.back() == '\\') return key(path);
    size_t n = path.find_last_of("/\\");
    if (n == std::string_view::npos || n == 0) return key(path);
    return key(path.substr(0, n)) + std::string(path.substr(n));
  }

 private:
  const DictionaryEngine* dict_;
};

// Whether `line` is exactly `parts` one after the other: the check that a record's restore gives the line
// back, made without writing the restore out.
bool reads_as(std::string_view line, std::initializer_list<std::string_view> parts) {
  size_t at = 0;
  for (std::string_view p : parts) {
    if (line.size() - at < p.size() || line.compare(at, p.size(), p) != 0) return false;
    at += p.size();
  }
  return at == line.size();
}

bool holds_bar(std::initializer_list<std::string_view> fields) {
  return std::any_of(fields.begin(), fields.end(),
                     [](std::string_view f) { return f.find('|') != std::string_view::npos; });
}

// A line's per-line text before its keys are made: the bytes around the keys, and where each key goes
// with the value it stands for (a stretch of the line), in the order the dictionary is asked for them.
// The same slice is read by a document region's trial and then by its road, each with a dictionary of its
// own: the plan is made once and each reading only asks for its keys. The bytes of every line's plan
// stand one after another in one text of the slice's (SlicePlan::text), not in a string a line.
struct LinePlan {
  struct Hole {
    size_t at;  // from the start of the line's bytes
    size_t from;
    size_t size;
    bool path;  // a layered path key, else a macro
    // The same value of the same kind has the same slot everywhere in the slice (SlicePlan::slots).
    uint32_t slot = 0;
  };
  // A line holds three keys at most (an access record's address, path and agent): they are kept in
  // place, with no list of their own to allocate for each line.
  static constexpr size_t kMostHoles = 3;
  bool rewritten = false;  // false: the line stays as written
  uint8_t hole_count = 0;
  std::array<Hole, kMostHoles> hole_at{};
  size_t from = 0;  // the line's bytes in the slice's text
  size_t size = 0;

  std::span<const Hole> holes() const { return {hole_at.data(), hole_count}; }
};

// The plans of a slice's lines, the bytes they write, and how many distinct values (of either kind) their
// keys stand for.
struct SlicePlan {
  std::vector<LinePlan> lines;
  std::string text;
  uint32_t slots = 0;
};

// Writes one line's plan at the end of the slice's text.
class PlanWriter {
 public:
  PlanWriter(LinePlan& plan, std::string& text) : plan_(plan), text_(text) {}
  // Marks the line rewritten, its plan made from here on.
  PlanWriter& open() {
    plan_.rewritten = true;
    plan_.from = text_.size();
    return *this;
  }
  PlanWriter& put(std::string_view bytes) {
    text_.append(bytes);
    plan_.size = text_.size() - plan_.from;
    return *this;
  }
  // A key for `value`, a stretch of `line`.
  PlanWriter& key(std::string_view line, std::string_view value, bool path = false) {
    plan_.hole_at.at(plan_.hole_count++) = {text_.size() - plan_.from, static_cast<size_t>(value.data() - line.data()),
                                            value.size(), path};
    return *this;
  }

 private:
  LinePlan& plan_;
  std::string& text_;
};

// The keys of one reading, by slot: the dictionary is asked once for each value, the first time a line
// needs it, as it was asked in line order. It gives the same text the same key every time after its
// first, so a key kept is the key it would give again.
class SlotKeys {
 public:
  SlotKeys(const Keyer& keyer, uint32_t slots) : keyer_(keyer), keys_(slots), made_(slots, false) {}
  const std::string& key(const LinePlan::Hole& hole, std::string_view value) {
    if (!made_[hole.slot]) {
      keys_[hole.slot] = hole.path ? keyer_.path(value) : keyer_.macro(value);
      made_[hole.slot] = true;
    }
    return keys_[hole.slot];
  }

 private:
  const Keyer& keyer_;
  std::vector<std::string> keys_;
  std::vector<bool> made_;
};

// The line a plan stands for (its bytes `text`), its keys taken from `keys` in order, written at the end
// of `out`.
void render_into(std::string& out, const LinePlan& plan, std::string_view text, std::string_view line,
                 SlotKeys& keys) {
  size_t copied = 0;
  for (const LinePlan::Hole& hole : plan.holes()) {
    out.append(text.substr(copied, hole.at - copied));
    out.append(keys.key(hole, line.substr(hole.from, hole.size)));
    copied = hole.at;
  }
  out.append(text.substr(copied));
}

// The access record of a combined line, or nothing when its restore would not give the line back exactly.
// The record keeps no ident, user, protocol or tail: its restore writes "- -", "HTTP/1.1" and nothing
// after the agent, so a line with a user, another protocol or a tail (nginx's $request_time) stays as
// written rather than come back stating what it did not say.
bool plan_access_record(std::string_view line, PlanWriter& plan) {
  auto f = match_combined(line);
  if (!f) return false;
  // A "|" before the agent would shift every later field; a path or agent starting with "$" would read as
  // a dictionary key on restore.
  if (holds_bar({f->time, f->path, f->referer})) return false;
  if (starts_with(f->path, "$") || starts_with(f->ua, "$")) return false;
  // The restore would not give any other line back.
  if (!reads_as(line, {f->ip, " - - [", f->time, "] \"", f->method, " ", f->path, " HTTP/1.1\" ", f->status, " ",
                       f->bytes, " \"", f->referer, "\" \"", f->ua, "\""})) {
    return false;
  }
  plan.open().put(kAccessTag).key(line, f->ip).put("|").put(f->time).put("|").put(f->method).put("|");
  plan.key(line, f->path, /*path=*/true).put("|").put(f->status).put("|").put(f->bytes).put("|").put(f->referer);
  plan.put("|").key(line, f->ua);
  return true;
}

// The error record of an nginx error line, or nothing when its restore would not give the line back
// exactly: the record keeps no process, thread or connection id and its restore writes "0#0: *0", so
// only a line with those ids comes back as it was.
bool plan_error_record(std::string_view line, const ErrorFields& f, PlanWriter& plan) {
  if (f.time.find('|') != std::string_view::npos || f.level.find('|') != std::string_view::npos) return false;
  if (!reads_as(line, {f.time, " [", f.level, "] 0#0: *0 ", f.msg})) return false;
  plan.open().put(kErrorTag).put(f.time).put("|").put(f.level).put("|").put(f.msg);
  return true;
}

// An nginx error line that keeps its ids, written with macro keys: a message the slice repeats (the
// same failure of the same request, "client 10.0.0.1 closed keepalive connection") as one key, any
// other with the request context nginx appends to it as keys: ", client: <address>, server: <name>" with
// the ", request:" after it, and a closing ", host: \"<host>\"". Every byte of the line comes back, and
// a key is never followed by a letter or digit that would read on into it.
bool plan_keyed_error_line(std::string_view line, const ErrorFields& f, size_t repeats, PlanWriter& plan) {
  if (repeats >= 2) {
    plan.open().put(line.substr(0, line.size() - f.msg.size())).key(line, f.msg);
    return true;
  }
  constexpr std::string_view kClient = ", client: ", kServer = ", server: ", kRequest = ", request:";
  constexpr std::string_view kHost = ", host: \"";
  const size_t client = line.find(kClient);
  if (client == std::string_view::npos) return false;
  const size_t server = line.find(kServer, client + kClient.size());
  if (server == std::string_view::npos || line.substr(client, server - client).find(", ", 1) != std::string_view::npos) {
    return false;
  }
  size_t end = line.find(", ", server + kServer.size());
  if (end == std::string_view::npos) end = line.size();
  if (line.substr(end, kRequest.size()) == kRequest) end += kRequest.size();
  plan.open().put(line.substr(0, client)).key(line, line.substr(client, end - client));
  const size_t host = line.rfind(kHost);
  if (host != std::string_view::npos && host >= end && line.back() == '"' &&
      line.find('"', host + kHost.size()) == line.size() - 1) {
    plan.put(line.substr(end, host - end)).key(line, line.substr(host));
  } else {
    plan.put(line.substr(end));
  }
  return true;
}

SlicePlan plan_lines(const std::vector<utils::LineView>& lines) {
  // Each line's nginx error fields, read once; how often each message stands in the slice, counted in one
  // flat table by the message's hash (an error log's messages share long openings, "connect() failed
  // (111: ...", that an ordered map compared again at every level of its tree, and a sort compared again
  // for every pair of equal ones): each message is hashed once, its bytes compared once a lookup.
  std::vector<std::optional<ErrorFields>> errors;
  errors.reserve(lines.size());
  std::vector<size_t> message_hash(lines.size(), 0);
  utils::FlatTextMap<size_t> message_counts;
  for (size_t k = 0; k < lines.size(); ++k) {
    errors.push_back(match_nginx_error(lines[k].body));
    if (errors.back()) {
      message_hash[k] = utils::TextHash{}(errors.back()->msg);
      ++message_counts.try_emplace_hashed(errors.back()->msg, message_hash[k], 0).value;
    }
  }
  std::vector<size_t> repeats(lines.size(), 0);
  for (size_t k = 0; k < lines.size(); ++k) {
    if (errors[k]) repeats[k] = message_counts.try_emplace_hashed(errors[k]->msg, message_hash[k], 0).value;
  }
  SlicePlan slice;
  slice.lines.resize(lines.size());
  for (size_t k = 0; k < lines.size(); ++k) {
    const std::string_view body = lines[k].body;
    const std::optional<ErrorFields>& error = errors[k];
    LinePlan& plan = slice.lines[k];
    PlanWriter writer(plan, slice.text);
    const size_t mark = slice.text.size();
    if (error ? !plan_error_record(body, *error, writer) : !plan_access_record(body, writer)) {
      plan = LinePlan{};
      slice.text.resize(mark);
      if (error) plan_keyed_error_line(body, *error, repeats[k], writer);
    }
  }
  // The slots: one for each distinct value of each kind. A repeated message's key stands for the whole
  // message, whose hash is known already.
  utils::FlatTextMap<uint32_t> slots[2];
  for (size_t k = 0; k < lines.size(); ++k) {
    LinePlan& plan = slice.lines[k];
    for (size_t h = 0; h < plan.hole_count; ++h) {
      LinePlan::Hole& hole = plan.hole_at[h];
      const std::string_view value = lines[k].body.substr(hole.from, hole.size);
      utils::FlatTextMap<uint32_t>& kind = slots[hole.path ? 1 : 0];
      const bool whole_message = errors[k] && value.data() == errors[k]->msg.data() && value.size() == errors[k]->msg.size();
      hole.slot = (whole_message ? kind.try_emplace_hashed(value, message_hash[k], slice.slots)
                                 : kind.try_emplace(value, slice.slots)).value;
      if (hole.slot == slice.slots) ++slice.slots;
    }
  }
  return slice;
}

// The plans of a slice's lines, made once per text in a compression: known by the text up to its last
// line's end (lines_key), which both readings of a region share whatever line end follows it.
std::shared_ptr<const SlicePlan> line_plans(std::string_view key, const std::vector<utils::LineView>& lines) {
  static constexpr char kMemoTag = 0;
  utils::CallMemo* memo = utils::active_call_memo();
  if (memo == nullptr || lines.empty()) return std::make_shared<const SlicePlan>(plan_lines(lines));
  auto kept = memo->find_text<SlicePlan>(&kMemoTag, key);
  if (kept && kept->lines.size() == lines.size()) return kept;
  auto plans = std::make_shared<const SlicePlan>(plan_lines(lines));
  const size_t bytes = sizeof(SlicePlan) + plans->lines.capacity() * sizeof(LinePlan) + plans->text.capacity();
  memo->keep_text(&kMemoTag, key, plans, bytes);
  return plans;
}

// The lines, each written as its plan says and followed by its own end, into one text. That is what
// join_lines makes of them: the last line's end is the text's, and no line cut_lines gives is an empty
// last line without an end (the only lines join_lines would drop).
std::string per_line_text(const std::vector<utils::LineView>& lines, const SlicePlan& slice, const Keyer& keyer) {
  const std::vector<LinePlan>& plans = slice.lines;
  SlotKeys keys(keyer, slice.slots);
  size_t size = 0;
  for (const utils::LineView& l : lines) size += l.body.size() + l.end.size();
  std::string out;
  out.reserve(size);
  for (size_t k = 0; k < lines.size(); ++k) {
    const utils::LineView& l = lines[k];
    if (plans[k].rewritten) {
      render_into(out, plans[k], std::string_view(slice.text).substr(plans[k].from, plans[k].size), l.body, keys);
    } else {
      out.append(l.body);
    }
    out.append(l.end);
  }
  return out;
}

// ---- restore ----

// Whether `field` is exactly a "$<kind><digits>" dictionary key.
bool is_whole_key(std::string_view field, char kind) {
  return field.size() > 2 && field[0] == '$' && field[1] == kind &&
         std::all_of(field.begin() + 2, field.end(), is_digit);
}

std::string resolve_whole(std::string_view field, char kind, const Dictionary& dictionary) {
  if (is_whole_key(field, kind)) {
    if (auto v = dictionary.resolve(field)) return *v;
  }
  return std::string(field);
}

// A path written as a leading path key, then nothing or a separator and the file name.
std::string resolve_path(std::string_view field, const Dictionary& dictionary) {
  size_t end = field.find_first_of("/\\");
  if (end == std::string_view::npos) end = field.size();
  std::string_view key = field.substr(0, end);
  if (is_whole_key(key, 'P')) {
    if (auto v = dictionary.resolve(key)) return *v + std::string(field.substr(end));
  }
  return std::string(field);
}

// Positions of the first `n` '|' in `line`, or fewer when the line holds fewer.
std::vector<size_t> bars(std::string_view line, size_t n) {
  std::vector<size_t> at;
  for (size_t i = 0; i < line.size() && at.size() < n; ++i) {
    if (line[i] == '|') at.push_back(i);
  }
  return at;
}

std::optional<std::string> restore_access(std::string_view line, const Dictionary& dictionary) {
  std::vector<size_t> b = bars(line, 9);
  if (b.size() < 9) return std::nullopt;
  auto part = [&](size_t k) { return line.substr(b[k - 1] + 1, b[k] - b[k - 1] - 1); };
  std::string out = resolve_whole(part(2), 'M', dictionary);
  out.append(" - - [").append(part(3)).append("] \"").append(part(4)).append(" ");
  out.append(resolve_path(part(5), dictionary)).append(" HTTP/1.1\" ").append(part(6)).append(" ");
  out.append(part(7)).append(" \"").append(part(8)).append("\" \"");
  out.append(resolve_whole(line.substr(b[8] + 1), 'M', dictionary)).append("\"");
  return out;
}

std::optional<std::string> restore_error(std::string_view line) {
  std::vector<size_t> b = bars(line, 4);
  if (b.size() < 4) return std::nullopt;
  std::string out(line.substr(b[1] + 1, b[2] - b[1] - 1));
  out.append(" [").append(line.substr(b[2] + 1, b[3] - b[2] - 1)).append("] 0#0: *0 ").append(line.substr(b[3] + 1));
  return out;
}

bool is_summary_record(std::string_view line) {
  if (starts_with(line, kAccessTag) || starts_with(line, kErrorTag)) return false;
  return starts_with(line, "$W|") || starts_with(line, "!$W|");
}
bool is_alias_line(std::string_view line) { return starts_with(line, kDictIpTag) || starts_with(line, kDictUaTag); }

using AliasMap = std::map<std::string, std::string, std::less<>>;

// Entries "token=value(class)" separated by "," before the next "$". A token is "$" and word characters;
// other entries are skipped.
void collect_aliases(std::string_view line, AliasMap& aliases) {
  std::string_view payload = utils::trim_end(line.substr(kDictIpTag.size()));
  size_t start = 0;
  while (start <= payload.size()) {
    size_t cut = payload.find(",$", start);
    if (cut == std::string_view::npos) cut = payload.size();
    std::string_view piece = payload.substr(start, cut - start);
    start = cut + 1;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view token = utils::trim(piece.substr(0, eq));
    if (token.size() < 2 || token[0] != '$' || !std::all_of(token.begin() + 1, token.end(), is_word)) continue;
    std::string_view value = utils::trim(piece.substr(eq + 1));
    if (!value.empty() && value.back() == ')') {
      size_t open = value.rfind('(');
      if (open != std::string_view::npos) value = value.substr(0, open);
    }
    aliases.insert_or_assign(std::string(token), std::string(value));
  }
}

// Every alias in `line` replaced by its value. A token matches only as "$" and its whole run of word
// characters, so "$IP12" is never read as "$IP1" followed by "2".
void replace_aliases(std::string_view line, const AliasMap& aliases, std::string& out) {
  size_t copied = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '$') continue;
    size_t end = i + 1;
    while (end < line.size() && is_word(line[end])) ++end;
    auto it = aliases.find(line.substr(i, end - i));
    if (it == aliases.end()) continue;
    out.append(line.substr(copied, i - copied)).append(it->second);
    copied = end;
    i = end - 1;
  }
  out.append(line.substr(copied));
}

}  // namespace

WebLogPlugin::WebLogPlugin() {
  // Compile the shared patterns up front so that the first slice does not pay for them.
  (void)parse_access_message("-", "WEB", std::nullopt, "");
  (void)match_nginx_error("0");
}

// Claims lines whose start reads as an access record or an nginx error line; the summary keeps counts, top
// lists and warnings in place of single access lines, the per-line records and keyed lines lose nothing.
pd::Detection WebLogPlugin::detect(const pd::Slice& slice) const {
  size_t n = 0, hits = 0;
  std::optional<W3cState> w3c;
  std::optional<CsvState> csv;
  // A CSV header holds a comma: in a slice without one (most), no line is asked whether it is one.
  const bool commas = slice.view().find(',') != std::string_view::npos;
  utils::for_each_line(slice.view(), [&](const utils::TextLine& l) {
    ++n;
    std::string_view line = l.content;
    std::string_view trimmed = utils::trim(line);
    if (!trimmed.empty() && trimmed[0] == '#') {
      // a W3C header is a hit; any other comment counts among the lines but is no hit
      if (auto state = w3c_header(trimmed)) {
        w3c = std::move(state);
        ++hits;
      }
    } else if (auto header = commas ? csv_header(trimmed) : std::nullopt) {
      csv = std::move(header);
      ++hits;
    } else if (((w3c || may_read_as_record(line)) &&
                parse_trimmed_access_record(trimmed, line, csv ? &*csv : nullptr, w3c ? &*w3c : nullptr)) ||
               nginx_error_matches(line)) {
      ++hits;
    }
    return n < kDetectLines;
  });
  if (n == 0) return {};
  float ratio = static_cast<float>(hits) / static_cast<float>(n);
  return {ratio >= 0.25f, std::min(ratio + 0.2f, 1.0f)};
}

std::string WebLogPlugin::compress_text(std::string_view text, DictionaryEngine& dict) const {
  const std::vector<utils::LineView> lines = utils::cut_lines(text);
  std::optional<AccessSummary> summary = compress_access_records(text, lines);
  // The lines' plans only when the per-line text is written or measured.
  std::shared_ptr<const SlicePlan> plans;
  auto line_text = [&](const Keyer& keyer) {
    if (!plans) plans = line_plans(lines_key(text, lines), lines);
    return per_line_text(lines, *plans, keyer);
  };
  bool take_summary = false;
  if (summary) {
    // A summary of two records or more shorter than the slice is taken; any other only when it is shorter
    // than the per-line text. That is measured with placeholder keys: the dictionary is asked only for the
    // text kept, so a summarised slice leaves no unused entries behind.
    take_summary = (summary->text.size() < text.size() && summary->records >= 2) ||
                   summary->text.size() < line_text(Keyer(nullptr)).size();
  }
  std::string chosen = take_summary ? std::move(summary->text) : line_text(Keyer(&dict));
  return utils::roi::prefer_non_expanding(text, std::move(chosen));
}

pd::CompressOutcome WebLogPlugin::compress(const pd::Slice& slice, DictionaryEngine& dict,
                                           core::dedup_engine::DedupEngine&, core::utils::Arena&) const {
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(compress_text(slice.view(), dict)));
  return pd::CompressResult::of(std::move(tokens), kName);
}

std::string WebLogPlugin::decompress(std::string_view text, const Dictionary& dictionary) const {
  constexpr std::string_view kRecordStart = "$W|";
  if (text.find(kRecordStart) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  AliasMap aliases;
  std::vector<utils::LineView> block;
  // From one record at a line start to the next: the lines between are copied unread.
  size_t copied_to = 0;  // bytes of `text` already written to `out`
  size_t pos = 0;
  while ((pos = utils::next_line_start_with(text, kRecordStart, pos)) != std::string_view::npos) {
    out.append(text.substr(copied_to, pos - copied_to));
    const utils::LineView first = utils::line_view_at(text, pos);
    if (starts_with(first.body, kSummaryTag)) {
      // A summary block: this line and the summary records right after it, up to the next block. Its
      // aliases apply to its own lines only.
      block.assign(1, first);
      while (pos < text.size()) {
        size_t next = pos;
        const utils::LineView line = utils::line_view_at(text, next);
        if (!is_summary_record(line.body) || starts_with(line.body, kSummaryTag)) break;
        block.push_back(line);
        pos = next;
      }
      aliases.clear();
      for (const utils::LineView& line : block) {
        if (is_alias_line(line.body)) collect_aliases(line.body, aliases);
      }
      size_t last_end = 0;  // size of the last line end written; the block opens with a line kept
      for (const utils::LineView& line : block) {
        if (is_alias_line(line.body)) {
          // Dropped with its line end; a dropped last line without one takes the previous line's end.
          if (line.end.empty()) {
            out.resize(out.size() - last_end);
            last_end = 0;
          }
          continue;
        }
        replace_aliases(line.body, aliases, out);
        out.append(line.end);
        last_end = line.end.size();
      }
    } else {
      std::optional<std::string> restored;
      if (starts_with(first.body, kAccessTag)) {
        restored = restore_access(first.body, dictionary);
      } else if (starts_with(first.body, kErrorTag)) {
        restored = restore_error(first.body);
      }
      out.append(restored ? std::string_view(*restored) : first.body).append(first.end);
    }
    copied_to = pos;
  }
  out.append(text.substr(copied_to));
  return out;
}

}  // namespace ql::plugins::web_log_plugin
