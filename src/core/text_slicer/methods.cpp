#include <array>
#include <chrono>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QL_STACK_FRAMES_WIDE 1
#endif

#include "core/observability/types.hpp"
#include "core/text_slicer/types.hpp"
#include "core/utils/cpu_features.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"

namespace ql::core::text_slicer {

namespace {

using Clock = std::chrono::steady_clock;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Whether any of "/", "-", "[", ":", "at ", "in ", "T", "Z" occurs: one pass over the bytes.
bool has_special_trigger(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    switch (s[i]) {
      case '/':
      case '-':
      case '[':
      case ':':
      case 'T':
      case 'Z':
        return true;
      case ' ':
        if (i >= 2 && ((s[i - 2] == 'a' && s[i - 1] == 't') || (s[i - 2] == 'i' && s[i - 1] == 'n'))) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

// Template and self-closing markers. The four attribute forms (= then a quote then "${" or "#{")
// contain "${" or "#{" themselves, so these three decide alone.
bool contains_xml_pattern(std::string_view t) {
  return contains(t, "${") || contains(t, "#{") || contains(t, "/>");
}

const utils::Regex& macro_re() {
  static const utils::Regex re(R"((-[DIULfWom][\w\.\-\+=]+|-std=\w+|-O[0-9z]+|-Wall|-Wextra|-fPIC|-fomit-frame-pointer|-pipe))");
  return re;
}

const utils::Regex& compile_cmd_re() {
  static const utils::Regex re(
      R"(^(?:\[[\d\-:TZ]+\]\s*)?([\w\-\./]+(?:gcc|g\+\+|clang|ld)(?:\s*[\w\-\./]+)*)\s+.*?\s+-c\s+.*?\s+-o\s+(\S+))");
  return re;
}

// Whether a compile_cmd_re match may start the text, the pattern being anchored there: after an optional
// "[stamp]" and blanks, a run of word bytes, "-", "." and "/" holding "gcc", "g++", "clang" or "ld" past its
// first byte. Read by hand on ASCII bytes; a byte past ASCII where it decides leaves it to the pattern.
bool may_open_compile_command(std::string_view t) {
  const auto wide = [&](size_t i) { return static_cast<unsigned char>(t[i]) >= 0x80; };
  size_t i = 0;
  if (!t.empty() && t[0] == '[') {
    size_t k = 1;
    while (k < t.size() && ((t[k] >= '0' && t[k] <= '9') || t[k] == '-' || t[k] == ':' || t[k] == 'T' || t[k] == 'Z')) ++k;
    if (k < t.size() && wide(k)) return true;
    if (k == 1 || k >= t.size() || t[k] != ']') return false;  // no stamp, and "[" opens no run
    i = k + 1;
    while (i < t.size() && utils::is_ascii_space(t[i])) ++i;
  }
  size_t end = i;
  for (; end < t.size(); ++end) {
    const char c = t[end];
    if (wide(end)) return true;
    if (!(utils::is_ascii_word_byte(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '/' || c == '+')) break;
  }
  if (end <= i + 1) return false;
  const std::string_view run = t.substr(i + 1, end - i - 1);
  return contains(run, "gcc") || contains(run, "g++") || contains(run, "clang") || contains(run, "ld");
}

const utils::Regex& stack_frame_re() {
  static const utils::Regex re(R"((?:at|in)\s+[\w:\(\)\[\]<>]+(?:\s+\(.*\))?)");
  return re;
}

#if defined(QL_STACK_FRAMES_WIDE)
// The spaces after "at" or "in" of `s` from place `i` on (at least 2), thirty-two places at a time, handed
// to `take` in order until it is true; `i` is left at the first place not read.
template <typename Take>
__attribute__((target("avx2"))) bool any_spaced_at_or_in_wide(std::string_view s, size_t& i, Take&& take) {
  const auto* const p = s.data();
  for (; i + 32 <= s.size(); i += 32) {
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i - 2));
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i - 1));
    const __m256i third = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i at = _mm256_and_si256(_mm256_cmpeq_epi8(first, _mm256_set1_epi8('a')),
                                        _mm256_cmpeq_epi8(second, _mm256_set1_epi8('t')));
    const __m256i in = _mm256_and_si256(_mm256_cmpeq_epi8(first, _mm256_set1_epi8('i')),
                                        _mm256_cmpeq_epi8(second, _mm256_set1_epi8('n')));
    const __m256i spaced = _mm256_and_si256(_mm256_cmpeq_epi8(third, _mm256_set1_epi8(' ')), _mm256_or_si256(at, in));
    for (auto places = static_cast<unsigned>(_mm256_movemask_epi8(spaced)); places != 0; places &= places - 1) {
      if (take(i + static_cast<size_t>(__builtin_ctz(places)))) return true;
    }
  }
  return false;
}
#endif

// Whether the text holds "at " or "in ", and a frame of a stack trace: "at" or "in", blanks, then a byte of
// a name ("at com.x.Y.run(Y.java:10)", "in main"), where stack_frame_re would match. On ASCII bytes the
// pattern's blanks are the space and \t to \r and its name bytes ASCII ones, so the text is read by hand,
// sixteen places of a blank after "at" or "in" at a time, and each place found read on to the name. Most
// texts hold no "at " or "in " at all, or a frame right after one: the places of a space are read first, and
// those of the other blanks only when the text holds "at " or "in " but no frame after them. Past ASCII the
// pattern takes more (spaces and letters of every script), so a text with "at " or "in " whose hand reading
// finds no frame is left to the pattern when it holds a byte from 0x80 up.
bool holds_stack_trace(std::string_view s) {
  const size_t n = s.size();
  const auto name_byte = [](char c) {
    return utils::is_ascii_word_byte(static_cast<unsigned char>(c)) || c == ':' || c == '(' || c == ')' || c == '[' ||
           c == ']' || c == '<' || c == '>';
  };
  bool spaced = false, framed = false;
  // The blank at `i` follows "at" or "in": whether the text is known to hold both now.
  const auto take = [&](size_t i) {
    spaced = spaced || s[i] == ' ';
    if (!framed) {
      size_t k = i;
      while (k < n && utils::is_ascii_space(s[k])) ++k;
      framed = k < n && name_byte(s[k]);
    }
    return spaced && framed;
  };
  const auto read = [&](auto spaces_only) {
    constexpr bool kSpacesOnly = decltype(spaces_only)::value;
    const auto here = [&](char c) { return kSpacesOnly ? c == ' ' : utils::is_ascii_space(c); };
    size_t i = 2;  // where the blank would stand
#if defined(QL_STACK_FRAMES_WIDE)
    // The spaces, read first, thirty-two places at a time where the processor allows.
    if (kSpacesOnly && n >= 34 && utils::cpu_has_avx2() && any_spaced_at_or_in_wide(s, i, take)) return true;
#endif
#if defined(__SSE2__)
    const auto load = [&](size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at)); };
    const auto same = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    for (; i + 16 <= n; i += 16) {
      const __m128i first = load(i - 2), second = load(i - 1), third = load(i);
      const __m128i at = _mm_and_si128(same(first, 'a'), same(second, 't'));
      const __m128i in = _mm_and_si128(same(first, 'i'), same(second, 'n'));
      __m128i blanks = same(third, ' ');
      if constexpr (!kSpacesOnly) {
        // \t to \r: the bytes that land at 0 to 4 once '\t' is taken off.
        const __m128i low = _mm_sub_epi8(third, _mm_set1_epi8('\t'));
        blanks = _mm_or_si128(blanks, _mm_cmpeq_epi8(_mm_min_epu8(low, _mm_set1_epi8(4)), low));
      }
      auto places = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(blanks, _mm_or_si128(at, in))));
      for (; places != 0; places &= places - 1) {
        if (take(i + static_cast<size_t>(__builtin_ctz(places)))) return true;
      }
    }
#endif
    for (; i < n; ++i) {
      if (here(s[i]) && ((s[i - 2] == 'a' && s[i - 1] == 't') || (s[i - 2] == 'i' && s[i - 1] == 'n')) && take(i)) {
        return true;
      }
    }
    return false;
  };
  if (read(std::true_type{}) || (spaced && read(std::false_type{}))) return true;
  return spaced && !utils::is_ascii(s) && stack_frame_re().is_match(s);
}

const utils::Regex& log_header_re() {
  static const utils::Regex re(R"(^\[(?P<ts>\d{4}-\d{2}-\d{2}T[\w:\.]+Z)\]\s*)");
  return re;
}

// What a byte after a '-' tells: bit 0 a macro_re match may stand there, bit 1 "-c", bit 2 "-o".
constexpr std::array<uint8_t, 256> kAfterDash = [] {
  std::array<uint8_t, 256> t{};
  for (char c : std::string_view("DIULfWmsOp")) t[static_cast<unsigned char>(c)] = 1;
  t['c'] = 2;
  t['o'] = 1 | 4;
  return t;
}();

std::vector<std::string> match_texts(const utils::Regex& re, std::string_view text) {
  std::vector<std::string> texts;
  for (const auto& m : re.find_all(text)) texts.emplace_back(m.text);
  return texts;
}

bool is_ascii_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The end of the run of bytes `in_run` accepts from `at`, or npos when the run is empty.
template <typename Pred>
size_t run_end(std::string_view text, size_t at, Pred in_run) {
  size_t end = at;
  while (end < text.size() && in_run(text[end])) ++end;
  return end == at ? std::string_view::npos : end;
}

// The end of the macro_re match that starts at the '-' at `at`, or npos: its alternatives in their order
// ("-Wall", "-Wextra", "-fPIC" and "-fomit-frame-pointer" are all taken by the first one).
size_t macro_end_at(std::string_view text, size_t at) {
  const std::string_view rest = text.substr(at + 1);
  if (rest.empty()) return std::string_view::npos;
  switch (rest[0]) {
    case 'D': case 'I': case 'U': case 'L': case 'f': case 'W': case 'o': case 'm':
      if (const size_t end = run_end(text, at + 2, [](char c) {
            return is_ascii_word_byte(c) || c == '.' || c == '-' || c == '+' || c == '=';
          });
          end != std::string_view::npos) {
        return end;
      }
      break;
    default:
      break;
  }
  if (rest.starts_with("std=")) {
    if (const size_t end = run_end(text, at + 5, is_ascii_word_byte); end != std::string_view::npos) return end;
  }
  if (rest[0] == 'O') {
    if (const size_t end = run_end(text, at + 2, [](char c) { return (c >= '0' && c <= '9') || c == 'z'; });
        end != std::string_view::npos) {
      return end;
    }
  }
  if (rest.starts_with("pipe")) return at + 5;
  return std::string_view::npos;
}

// What the bytes after a text's dashes allow, told in one pass over the dashes: a macro_re match (every
// match holds a '-' followed by a byte that can follow it there) and a compile_cmd_re match (every match
// holds "-c" and "-o").
struct DashSigns {
  bool macro = false;
  bool compile = false;
};

// Reads the dashes of `text`, handing `on_macro`, in order, the macro_re matches read by hand, which are
// the pattern's when the text is ASCII (its word characters are then ASCII ones).
template <typename OnMacro>
DashSigns read_dashes(std::string_view text, OnMacro&& on_macro) {
  // A text of dates and versions holds a dash every few bytes, many texts none: see any_place_of.
  DashSigns signs;
  uint8_t seen = 0;
  size_t from = 0;  // a dash inside the last match opens none
  utils::any_place_of(text, '-', [&](size_t dash) {
    if (dash + 1 >= text.size()) return false;
    const uint8_t sign = kAfterDash[static_cast<unsigned char>(text[dash + 1])];
    seen |= sign;
    if ((sign & 1) != 0 && dash >= from) {
      if (const size_t end = macro_end_at(text, dash); end != std::string_view::npos) {
        on_macro(text.substr(dash, end - dash));
        from = end;
      }
    }
    return false;
  });
  signs.macro = (seen & 1) != 0;
  signs.compile = (seen & 6) == 6;
  return signs;
}

// Hands what macro_re finds in `text` to the manager, in order, as its dashes are read, and tells the
// dashes' signs and whether it found any macro: for an ASCII text the matches read by hand, each where it
// stands with no copy; for any other the pattern's.
std::pair<DashSigns, bool> add_macros_of(std::string_view text, DictionaryManager& manager) {
  std::optional<bool> ascii;  // read at the first match: most texts hold none
  bool found = false;
  const DashSigns signs = read_dashes(text, [&](std::string_view macro) {
    if (!ascii) ascii = utils::is_ascii(text);
    if (!*ascii) return;
    manager.get_or_add_macro(macro);
    found = true;
  });
  if (signs.macro && !(ascii ? *ascii : utils::is_ascii(text))) {
    std::vector<std::string> texts = match_texts(macro_re(), text);
    found = !texts.empty();
    if (found) manager.add_macros(std::move(texts));
  }
  return {signs, signs.macro && found};
}

constexpr std::string_view kProfileStepNames[] = {"slice_paragraph_push_time", "slice_paragraph_flush_time",
                                                  "slice_paragraph_empty_time", "slice_paragraph_flush_empty_time"};

// Samples held per step before they go to the profile.
constexpr uint64_t kSampleBatch = 1024;

}  // namespace

SlicingMode slicing_mode_from_u8(uint8_t value) {
  if (value == 0) return SlicingMode::Line;
  if (value == 1) return SlicingMode::Paragraph;
  return SlicingMode::Auto;
}

bool is_blank_line(std::string_view text) { return utils::trim_start(text).empty(); }

SpecialContentFlags detect_and_add_special_content(std::string_view text, DictionaryManager* manager) {
  SpecialContentFlags f;
  if (!has_special_trigger(text)) return f;
  f.has_path = contains(text, "/") || (text.size() >= 4 && text[1] == ':');
  if (manager == nullptr) return f;
  if (const auto [signs, macros] = add_macros_of(text, *manager); signs.macro || signs.compile) {
    f.has_macros = macros;
    if (auto commands = signs.compile && may_open_compile_command(text) ? match_texts(compile_cmd_re(), text)
                                                                           : std::vector<std::string>();
        !commands.empty()) {
      f.has_compile_cmd = true;
      manager->add_compile_commands(std::move(commands));
    }
  }
  f.has_stack_trace = holds_stack_trace(text);
  // The header pattern is anchored at the text's start.
  f.has_log_header = text.starts_with('[') && contains(text, "T") && contains(text, "Z") && log_header_re().is_match(text);
  return f;
}

bool contains_html_entities(std::string_view t) {
  static constexpr std::string_view kEntities[] = {
      "&nbsp;", "&lt;",    "&gt;",    "&amp;",    "&quot;",  "&apos;",   "&copy;",  "&reg;",   "&trade;", "&mdash;",
      "&ndash;", "&lsquo;", "&rsquo;", "&ldquo;", "&rdquo;", "&hellip;", "&bull;", "&middot;", "&#",
  };  // "&#x" and "&#X" begin with "&#"
  for (size_t amp = t.find('&'); amp != std::string_view::npos; amp = t.find('&', amp + 1)) {
    std::string_view rest = t.substr(amp);
    for (std::string_view e : kEntities)
      if (starts_with(rest, e)) return true;
  }
  return false;
}

std::optional<SliceType> first_matching_config(std::string_view trimmed,
                                               const std::vector<FrameworkDetectionConfig>& configs) {
  for (const auto& config : configs)
    if (detect_framework_syntax(trimmed, config)) return config.slice_type;
  return std::nullopt;
}

std::optional<SliceType> match_framework_configs(std::string_view trimmed) {
  return first_matching_config(trimmed, get_framework_configs());
}

// ---------------------------------------------------------------------------------------------------------------

TextSlicer::TextSlicer(std::shared_ptr<DictionaryManager> manager, bool skip_blank_lines, SlicingMode mode)
    : dict_manager_(std::move(manager)),
      skip_blank_lines_(skip_blank_lines),
      mode_(mode),
      framework_matcher_(match_framework_configs) {
  paragraph_buffer_.reserve(kParagraphBufferCapacity);
}

TextSlicer TextSlicer::with_dict_manager(std::shared_ptr<DictionaryManager> manager, bool skip_blank_lines,
                                         SlicingMode mode) {
  observability::ScopeProbe probe("text_slicer", "with_dict_manager");
  return TextSlicer(std::move(manager), skip_blank_lines, mode);
}

TextSlicer::TextSlicer(TextSlicer&& o) noexcept
    : paragraph_start_line_(o.paragraph_start_line_),
      paragraph_start_offset_(o.paragraph_start_offset_),
      paragraph_buffer_(std::move(o.paragraph_buffer_)),
      paragraph_view_(o.paragraph_view_),
      line_source_(o.line_source_),
      paragraph_line_end_(o.paragraph_line_end_),
      paragraph_lone_cr_at_(std::move(o.paragraph_lone_cr_at_)),
      paragraph_last_line_(o.paragraph_last_line_),
      paragraph_last_offset_(o.paragraph_last_offset_),
      paragraph_last_metadata_(o.paragraph_last_metadata_),
      next_id_(o.next_id_.load()),
      buffered_lines_(o.buffered_lines_),
      buffered_bytes_(o.buffered_bytes_),
      breaks_(std::move(o.breaks_)),
      breaks_have_blank_(o.breaks_have_blank_),
      breaks_offset_(o.breaks_offset_),
      breaks_start_line_(o.breaks_start_line_),
      breaks_end_line_(o.breaks_end_line_),
      breaks_metadata_(o.breaks_metadata_),
      dict_manager_(std::move(o.dict_manager_)),
      skip_blank_lines_(o.skip_blank_lines_),
      mode_(o.mode_),
      exact_line_ends_(o.exact_line_ends_),
      lone_cr_as_lf_(o.lone_cr_as_lf_),
      whole_document_(o.whole_document_),
      framework_matcher_(std::move(o.framework_matcher_)) {
  samples_ = o.samples_;
  o.samples_ = {};
}

TextSlicer::~TextSlicer() { record_pending_profile(); }

Clock::time_point TextSlicer::step_start() {
  return observability::step_profiling() ? Clock::now() : Clock::time_point{};
}

void TextSlicer::note_step(ProfileStep step, Clock::time_point start) {
  if (start == Clock::time_point{}) return;  // started while profiling was off: not timed
  StepSamples& s = samples_[step];
  s.count += 1;
  s.total_ms += observability::whole_millis(Clock::now() - start);
  if (s.count >= kSampleBatch) {
    observability::record_profile_samples(kProfileStepNames[step], s.count, s.total_ms);
    s = {};
  }
}

void TextSlicer::record_pending_profile() {
  for (size_t step = 0; step < samples_.size(); ++step) {
    observability::record_profile_samples(kProfileStepNames[step], samples_[step].count, samples_[step].total_ms);
    samples_[step] = {};
  }
}

Slice TextSlicer::one_input_slice(const SliceInput& input, SliceType type) {
  Slice s = Slice::from_input(input, next_id(), type);
  s.set_flags(detect_and_add_special_content(s.view(), dict_manager_.get()));
  return s;
}

std::optional<SliceType> TextSlicer::slice_by_tags(std::string_view t) const {
  if (t.empty()) return std::nullopt;
  if (starts_with(t, "<!DOCTYPE") || starts_with(t, "<html")) return SliceType::HtmlBlock;
  if (starts_with(t, "<?xml")) return SliceType::XmlBlock;
  if (starts_with(t, "<svg")) return SliceType::HtmlBlock;
  if (contains_xml_pattern(t)) return SliceType::HtmlBlock;
  if (size_t colon = t.find(':'); colon != std::string_view::npos && contains(t.substr(0, colon), "<"))
    return SliceType::HtmlBlock;  // a namespaced tag such as <h:form>
  if (framework_matcher_) {
    if (auto kind = framework_matcher_(t)) return kind;
  }
  if (contains_html_entities(t)) return SliceType::HtmlBlock;
  if (starts_with(t, "diff --git")) return SliceType::GitDiffBlock;
  return std::nullopt;
}

std::optional<SliceType> TextSlicer::auto_line_type(std::string_view text) const {
  std::string_view t = utils::trim(text);
  if (auto kind = slice_by_tags(t)) return kind;
  if (!t.empty()) {
    size_t pos = 0;
    if (utils::is_white_space(utils::decode_utf8(text, pos))) return SliceType::CodeBlock;
  }
  return std::nullopt;
}

void TextSlicer::push_slices_by_mode(const SliceInput& input, std::vector<Slice>& out) {
  std::string_view text = input.text.view();
  if (whole_document_) {
    push_paragraph_line(input, out);
    return;
  }
  if (mode_ == SlicingMode::Line) {
    emit_pending_breaks(out);
    out.push_back(one_input_slice(input, SliceType::Line));
    add_line_end(input);
    emit_pending_breaks(out);
    return;
  }
  const bool blank = is_blank_line(text);
  if (mode_ == SlicingMode::Auto && !blank) {
    if (auto kind = auto_line_type(text)) {
      // The pending paragraph ends here so that the slices keep the input's order.
      close_paragraph(input.line_number > 0 ? input.line_number - 1 : 0, input.metadata, out);
      emit_pending_breaks(out);
      out.push_back(one_input_slice(input, *kind));
      add_line_end(input);
      return;
    }
  }
  if (blank)
    push_blank_line(input, out);
  else
    push_paragraph_line(input, out);
}

void TextSlicer::set_line_source(std::string_view source) {
  if (paragraph_viewed() && (source.data() != line_source_.data() || source.size() != line_source_.size())) {
    copy_viewed_paragraph();
  }
  line_source_ = source;
}

void TextSlicer::copy_viewed_paragraph() {
  paragraph_buffer_.assign(paragraph_view_);
  paragraph_view_ = {};
}

void TextSlicer::push_paragraph_line(const SliceInput& input, std::vector<Slice>& out) {
  const auto start = step_start();
  std::string_view text = input.text.view();
  const bool pending = !paragraph_text().empty();
  // A line of the source that starts a paragraph, or follows a paragraph read in place there after the
  // line end it was read with, is read in place too. A lone carriage return written as a line feed, or a
  // line from elsewhere, has the paragraph copied, and appended to from then on.
  const bool from_source = input.text.is_borrowed() && !line_source_.empty() && utils::lies_within(text, line_source_);
  bool in_place = false;
  if (from_source && !pending) {
    in_place = true;
  } else if (from_source && paragraph_viewed()) {
    const std::string_view end = paragraph_line_end_;
    const char* const after = paragraph_view_.data() + paragraph_view_.size();
    // A line end is at most two bytes: compared in place, with no call to compare them.
    in_place = !(lone_cr_as_lf_ && end == "\r") && text.data() == after + end.size() &&
               (end.empty() || after[0] == end[0]) && (end.size() < 2 || after[1] == end[1]);
  }
  if (!in_place) {
    if (paragraph_viewed()) copy_viewed_paragraph();
    // A paragraph that outgrows the buffer's first reservation takes room for the longest paragraph at
    // once: one block, instead of a run of ever larger ones that each leave the last behind.
    const size_t needed = paragraph_buffer_.size() + paragraph_line_end_.size() + text.size();
    if (needed > paragraph_buffer_.capacity() && paragraph_buffer_.capacity() < kParagraphMaxBytes) {
      paragraph_buffer_.reserve(std::max<size_t>(needed, kParagraphMaxBytes + kParagraphBufferCapacity));
    }
  }
  if (pending) {
    if (in_place) {
      paragraph_view_ = std::string_view(paragraph_view_.data(),
                                         paragraph_view_.size() + paragraph_line_end_.size() + text.size());
    } else if (lone_cr_as_lf_ && paragraph_line_end_ == "\r") {
      paragraph_lone_cr_at_.push_back(static_cast<uint32_t>(paragraph_buffer_.size()));
      paragraph_buffer_ += '\n';
    } else {
      paragraph_buffer_ += paragraph_line_end_;
    }
    buffered_bytes_ = saturating_add(buffered_bytes_, paragraph_line_end_.size());
  } else {
    emit_pending_breaks(out);
    paragraph_start_line_ = input.line_number;
    paragraph_start_offset_ = input.offset;
    if (in_place) paragraph_view_ = text;
  }
  if (!in_place) paragraph_buffer_ += text;
  buffered_lines_ += 1;
  buffered_bytes_ = saturating_add(buffered_bytes_, text.size());
  paragraph_line_end_ = line_end_of(input);
  paragraph_last_line_ = input.line_number;
  paragraph_last_offset_ = input.offset;
  paragraph_last_metadata_ = input.metadata;
  if (!whole_document_ && (buffered_lines_ >= kParagraphMaxLines || buffered_bytes_ >= kParagraphMaxBytes)) {
    close_paragraph(input.line_number, input.metadata, out);
    note_step(kFlushStep, start);
  } else {
    note_step(kPushStep, start);
  }
}

void TextSlicer::push_blank_line(const SliceInput& input, std::vector<Slice>& out) {
  const auto start = step_start();
  const bool had_paragraph = !paragraph_text().empty();
  if (had_paragraph) {
    close_paragraph(input.line_number > 0 ? input.line_number - 1 : 0, input.metadata, out);
  } else {
    next_id();  // the blank line's own slice is built and dropped; its id stays used
  }
  std::string_view text = input.text.view();
  std::string_view end = line_end_of(input);
  if (!text.empty() || !end.empty()) {
    if (!breaks_have_blank_) {
      // A run that holds a blank line is located at its first blank line.
      breaks_have_blank_ = true;
      breaks_offset_ = input.offset;
      breaks_start_line_ = input.line_number;
      breaks_metadata_ = input.metadata;
    }
    breaks_ += text;
    breaks_ += end;
    breaks_end_line_ = input.line_number;
  }
  // A long run of blank lines is cut at the paragraph byte limit like any gathered slice.
  if (!skip_blank_lines_ || breaks_.size() >= kParagraphMaxBytes) emit_pending_breaks(out);
  note_step(had_paragraph ? kFlushEmptyStep : kEmptyStep, start);
}

void TextSlicer::add_line_end(const SliceInput& input) {
  std::string_view end = line_end_of(input);
  if (end.empty()) return;
  if (breaks_.empty()) {
    breaks_have_blank_ = false;
    breaks_offset_ = input.offset;
    breaks_start_line_ = breaks_end_line_ = input.line_number;
    breaks_metadata_ = input.metadata;
  }
  breaks_ += end;
}

void TextSlicer::close_paragraph(uint64_t end_line, const stream_reader::FileMetadata* metadata,
                                 std::vector<Slice>& out) {
  if (paragraph_text().empty()) return;
  // Built where it goes in `out`: a slice moved in would be built twice.
  Slice& s = out.emplace_back();
  s.id = next_id();
  if (paragraph_viewed()) {
    // Read where it lies in the source, which outlives the slice.
    s.set_flags(detect_and_add_special_content(paragraph_view_, dict_manager_.get()));
    s.text = utils::CowText::borrowed(paragraph_view_);
    paragraph_view_ = {};
    } else {
    // A paragraph that fits the buffer's first reservation is copied out at its own size and the buffer
    // keeps its room for the next one; a longer one takes the grown buffer along.
    std::string text;
    if (paragraph_buffer_.size() <= kParagraphBufferCapacity) {
      text.assign(paragraph_buffer_);
      paragraph_buffer_.clear();
    } else {
      text = std::move(paragraph_buffer_);
      paragraph_buffer_ = std::string();
      paragraph_buffer_.reserve(kParagraphBufferCapacity);
    }
    s.set_flags(detect_and_add_special_content(text, dict_manager_.get()));
    s.text = utils::CowText::owned(std::move(text));
  }
  s.offset = paragraph_start_offset_.value_or(0);
  s.start_line = paragraph_start_line_.value_or(end_line);
  s.end_line = end_line;
  s.metadata = metadata;
  s.slice_type = SliceType::Paragraph;
  s.lone_cr_at = std::move(paragraph_lone_cr_at_);
  paragraph_lone_cr_at_.clear();
  s.end_after = paragraph_line_end_;

  // The last line's end has not been written yet: it opens the line-feed run.
  if (!paragraph_line_end_.empty()) {
    if (breaks_.empty()) {
      breaks_have_blank_ = false;
      breaks_offset_ = paragraph_last_offset_;
      breaks_start_line_ = breaks_end_line_ = paragraph_last_line_;
      breaks_metadata_ = paragraph_last_metadata_;
    }
    breaks_ += paragraph_line_end_;
  }
  paragraph_line_end_ = {};
  paragraph_start_line_.reset();
  paragraph_start_offset_.reset();
  paragraph_last_metadata_ = nullptr;
  buffered_lines_ = 0;
  buffered_bytes_ = 0;
}

void TextSlicer::emit_pending_breaks(std::vector<Slice>& out) {
  if (breaks_.empty()) {
    breaks_have_blank_ = false;
    return;
  }
  Slice& s = out.emplace_back();
  s.id = next_id();
  if (breaks_.size() <= utils::CowText::kMediumBytes) {
    // Copied into the text's own room, as a string that size is taken: the run keeps its buffer.
    s.text = utils::CowText::borrowed(breaks_).into_owned();
    breaks_.clear();
  } else {
    s.text = utils::CowText::owned(std::move(breaks_));
    breaks_ = std::string();
  }
  s.offset = breaks_offset_;
  s.start_line = breaks_start_line_;
  s.end_line = breaks_end_line_;
  s.metadata = breaks_metadata_;
  s.slice_type = SliceType::Line;
  s.is_line_feed = true;
  breaks_have_blank_ = false;
}

void TextSlicer::flush_into(std::vector<Slice>& out) {
  if (!paragraph_text().empty()) {
    uint64_t first = paragraph_start_line_.value_or(0);
    uint64_t last = saturating_add(first, buffered_lines_);
    close_paragraph(last > 0 ? last - 1 : 0, nullptr, out);
  }
  emit_pending_breaks(out);
}

std::vector<Slice> TextSlicer::flush() {
  std::vector<Slice> out;
  flush_into(out);
  return out;
}

}  // namespace ql::core::text_slicer
