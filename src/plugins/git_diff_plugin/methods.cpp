#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/utils/line_rewrite.hpp"
#include "core/utils/text_utils.hpp"
#include "plugins/git_diff_plugin/types.hpp"

namespace ql::plugins::git_diff_plugin {

namespace utils = core::utils;

namespace {

constexpr std::string_view kDiffHeaderStart = "diff --git";
constexpr std::string_view kHunkHeaderStart = "@@ -";
constexpr std::string_view kContextIndent = "  ";

// The three markers that detection looks for anywhere in a text, and for each two of its bytes that
// rarely stand at that distance in other text: a block of 16 candidate starts is tested with two
// compares per marker, and only the starts where both bytes agree are checked in full.
struct Marker {
  std::string_view text;
  size_t first;
  size_t second;
};
constexpr Marker kMarkers[] = {{kDiffHeaderStart, 5, 7}, {"--- a/", 1, 4}, {"+++ b/", 0, 4}};
constexpr size_t kMarkerCount = std::size(kMarkers);
constexpr size_t kBlock = 16;
constexpr size_t kProbeReach = 7;  // the largest probe offset above
static_assert(std::all_of(std::begin(kMarkers), std::end(kMarkers), [](const Marker& m) {
  return m.first < m.text.size() && m.second < m.text.size() && m.first <= kProbeReach && m.second <= kProbeReach;
}));

using Block = unsigned char __attribute__((vector_size(kBlock)));

Block load_block(const char* at) {
  Block b;
  std::memcpy(&b, at, kBlock);
  return b;
}

Block splat(char c) { return Block{} + static_cast<unsigned char>(c); }

// Which markers occur in `text`, one bit each in the order of kMarkers.
unsigned markers_in(std::string_view text) {
  const unsigned all = (1u << kMarkerCount) - 1;
  unsigned found = 0;
  const char* data = text.data();
  size_t start = 0;  // every candidate start below this has been checked
  auto check = [&](size_t at) {
    for (size_t m = 0; m < kMarkerCount; ++m) {
      if (text.substr(at, kMarkers[m].text.size()) == kMarkers[m].text) found |= 1u << m;
    }
  };
  Block first[kMarkerCount], second[kMarkerCount];
  for (size_t m = 0; m < kMarkerCount; ++m) {
    first[m] = splat(kMarkers[m].text[kMarkers[m].first]);
    second[m] = splat(kMarkers[m].text[kMarkers[m].second]);
  }
  for (; start + kBlock + kProbeReach <= text.size() && found != all; start += kBlock) {
    Block hits{};
    for (size_t m = 0; m < kMarkerCount; ++m) {
      const Block a = load_block(data + start + kMarkers[m].first) == first[m];
      const Block b = load_block(data + start + kMarkers[m].second) == second[m];
      hits |= a & b;
    }
    uint64_t words[2];
    std::memcpy(words, &hits, sizeof(words));
    if ((words[0] | words[1]) == 0) continue;
    unsigned char bytes[kBlock];
    std::memcpy(bytes, &hits, kBlock);
    for (size_t k = 0; k < kBlock; ++k) {
      if (bytes[k] != 0) check(start + k);
    }
  }
  for (; start < text.size() && found != all; ++start) check(start);
  return found;
}

// A count of a hunk header; a count too large for 64 bits, or written in other than ASCII digits, never
// runs out.
uint64_t parse_count(std::string_view digits) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return kMax;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return kMax;
    value = value * 10 + digit;
  }
  return value;
}

uint64_t count_down(uint64_t left) { return left == 0 ? 0 : left - 1; }

// The captures of a complete hunk header at the start of `line`.
std::optional<utils::Captures> hunk_header(std::string_view line) {
  if (!line.starts_with(kHunkHeaderStart)) return std::nullopt;
  return HUNK_HEADER_RE().captures(line);
}

// Writes the lines of one text, each followed by its own line end, and walks its hunks.
class DiffWriter {
 public:
  DiffWriter(std::string_view text, size_t context_lines) : context_lines_(context_lines) { out_.reserve(text.size()); }

  void line(std::string_view line, std::string_view end) {
    end_ = end;
    if (in_hunk_) {
      std::optional<utils::Captures> header = hunk_header(line);
      if (header || ends_hunk(line)) {
        end_hunk();
        outside(line, std::move(header));
      } else {
        inside(line);
      }
      return;
    }
    outside(line, hunk_header(line));
  }

  std::string finish(bool final_line_feed) {
    if (in_hunk_) end_hunk();
    if (!final_line_feed && out_.ends_with('\n')) {
      // A note written last ends with a line end the input's last line lacked.
      out_.pop_back();
      if (out_.ends_with('\r')) out_.pop_back();
    }
    return std::move(out_);
  }

 private:
  // Whether `line` lies past the hunk: a line no hunk holds (anything but context, change, empty,
  // backslash and "@@" lines), or an empty, backslash or "@@" line once the header's line counts are
  // used up, such as the blank line between a patch and the next commit of a `git log -p`.
  bool ends_hunk(std::string_view line) const {
    const bool used_up = old_left_ == 0 && new_left_ == 0;
    if (line.empty()) return used_up;
    switch (line[0]) {
      case ' ':
      case '+':
      case '-':
        return false;
      case '\\':
        return used_up;
      case '@':
        return used_up || !line.starts_with("@@");
      default:
        return true;
    }
  }

  void outside(std::string_view line, std::optional<utils::Captures> header) {
    if (header) {
      // Whatever follows the closing "@@" (the section heading) is dropped.
      out_ += "@@ -";
      out_ += (*header)[1];
      out_ += ',';
      out_ += (*header)[2];
      out_ += " +";
      out_ += (*header)[3];
      out_ += ',';
      out_ += (*header)[4];
      out_ += " @@";
      out_ += end_;
      start_hunk(parse_count((*header)[2]), parse_count((*header)[4]));
      return;
    }
    // Any other line, a file header among them, is written as it stands.
    write(line);
  }

  void start_hunk(uint64_t old_lines, uint64_t new_lines) {
    old_left_ = old_lines;
    new_left_ = new_lines;
    in_hunk_ = true;
    suppressed_ = 0;
    budget_ = 0;
    queued_ = 0;
    head_ = 0;
  }

  void inside(std::string_view line) {
    const char first = line.empty() ? '\0' : line[0];
    if (first == ' ') {
      old_left_ = count_down(old_left_);
      new_left_ = count_down(new_left_);
      context({line.substr(1), end_});
    } else if (first == '+' || first == '-') {
      if (first == '+') new_left_ = count_down(new_left_);
      else old_left_ = count_down(old_left_);
      flush_pending();
      write(line);
      budget_ = context_lines_;
    } else {
      // An empty line stands for a context line whose space was trimmed away.
      if (line.empty()) {
        old_left_ = count_down(old_left_);
        new_left_ = count_down(new_left_);
      }
      // The queued lines stood above this one, so they go first.
      flush_pending();
      write(line);
    }
  }

  void context(utils::TextLine text) {
    if (budget_ > 0) {
      write_context(text);
      --budget_;
      return;
    }
    if (queued_ < context_lines_) {
      // Not full yet, so nothing has been dropped since the last flush and the queue starts at 0.
      if (queued_ < queue_.size()) queue_[queued_] = text;
      else queue_.push_back(text);
      ++queued_;
      return;
    }
    utils::TextLine dropped = text;
    if (context_lines_ > 0) {
      dropped = queue_[head_];
      queue_[head_] = text;  // the oldest entry goes
      head_ = (head_ + 1) % context_lines_;
    }
    // The note ends as the first line it stands for did.
    if (suppressed_ == 0) note_end_ = dropped.end.empty() ? std::string_view("\n") : dropped.end;
    ++suppressed_;
  }

  void flush_pending() {
    if (suppressed_ > 0) {
      out_ += "  ... ";
      out_ += std::to_string(suppressed_);
      out_ += " context lines suppressed ...";
      out_ += note_end_;
      suppressed_ = 0;
    }
    for (size_t i = 0; i < queued_; ++i) write_context(queue_[(head_ + i) % queued_]);
    queued_ = 0;
    head_ = 0;
  }

  void end_hunk() {
    flush_pending();
    in_hunk_ = false;
  }

  void write(std::string_view line) {
    out_ += line;
    out_ += end_;
  }

  void write_context(const utils::TextLine& text) {
    out_ += kContextIndent;
    out_ += text.content;
    out_ += text.end;
  }

  const size_t context_lines_;
  std::string out_;
  bool in_hunk_ = false;
  uint64_t old_left_ = 0;
  uint64_t new_left_ = 0;
  uint64_t suppressed_ = 0;
  std::string_view end_;       // the end of the line being read
  std::string_view note_end_;  // the end of the first suppressed line
  size_t budget_ = 0;
  // The pending queue: a ring over `queue_`, `queued_` entries from `head_`.
  std::vector<utils::TextLine> queue_;
  size_t queued_ = 0;
  size_t head_ = 0;
};

}  // namespace

const utils::Regex& DIFF_HEADER_RE() {  // NOLINT(readability-identifier-naming)
  static const utils::Regex re(R"(^diff --git a/(?P<old>.*?) b/(?P<new>.*))");
  return re;
}

const utils::Regex& HUNK_HEADER_RE() {  // NOLINT(readability-identifier-naming)
  static const utils::Regex re(R"(^@@ -(?P<os>\d+),(?P<ol>\d+) \+(?P<ns>\d+),(?P<nl>\d+) @@)");
  return re;
}

float diff_score(std::string_view text) {
  const unsigned markers = markers_in(text);
  float score = (markers & 1u) != 0 ? 0.6f : 0.0f;
  if ((markers & 2u) != 0) score += 0.2f;
  if ((markers & 4u) != 0) score += 0.2f;
  if (text.starts_with(kHunkHeaderStart) && HUNK_HEADER_RE().is_match(text)) score += 0.5f;
  return score;
}

std::string shorten_diff(std::string_view text, size_t context_lines) {
  DiffWriter writer(text, context_lines);
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    writer.line(line.content, line.end);
    return true;
  });
  const bool final_line_feed = !text.empty() && text.back() == '\n';
  return utils::roi::prefer_non_expanding(text, writer.finish(final_line_feed));
}

pd::Detection GitDiffPlugin::detect(const pd::Slice& slice) const {
  const float score = diff_score(slice.view());
  const bool claims = score > 0.4f && !redactor_.detect(slice).claims;
  return {claims, std::min(score, 1.0f)};
}

// The two file markers together reach only 0.4: a claim needs the header or a leading hunk header.
std::vector<pd::DetectLiteral> GitDiffPlugin::detect_literals() const {
  return {{std::string(kDiffHeaderStart), false}, {std::string(kHunkHeaderStart), false}};
}

pd::CompressOutcome GitDiffPlugin::compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine&,
                                            core::dedup_engine::DedupEngine&, utils::Arena&) const {
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(utils::CowText::owned(shorten_diff(slice.view(), context_lines_))));
  return pd::CompressResult::of(std::move(tokens), kName);
}

std::string GitDiffPlugin::decompress(std::string_view text, const core::dictionary_engine::Dictionary&) const {
  return std::string(text);
}

}  // namespace ql::plugins::git_diff_plugin
