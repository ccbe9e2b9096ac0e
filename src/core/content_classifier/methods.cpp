#include <xxhash.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QL_CLASSIFIER_WIDE 1
#endif

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "core/content_classifier/types.hpp"
#include "core/utils/short_bytes.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"

namespace ql::core::content_classifier {

namespace {

constexpr std::string_view CATEGORY_NAMES[kCategoryCount] = {
    "cargo",    "gcc",       "test",      "git_diff",         "docker_k8s", "node",           "web",
    "java",     "spring_boot", "maven",   "php_ruby",         "dotnet",     "helm",           "terraform",
    "golang",   "web_log",   "python_traceback", "bazel",     "gradle",     "xcode",          "ansible",
    "pulumi",   "cloudformation", "sql",  "db_log",           "unity_unreal", "syslog",       "ci_log",
    "cloud_log", "generic_text",
};

constexpr std::string_view P_RUST_GO[] = {"rust_go"};
constexpr std::string_view P_GCC[] = {"gcc_log"};
constexpr std::string_view P_TEST[] = {"pytest"};
constexpr std::string_view P_GIT_DIFF[] = {"git_diff"};
constexpr std::string_view P_DOCKER[] = {"kubernetes_docker"};
constexpr std::string_view P_NODE[] = {"nodejs", "node_error"};
constexpr std::string_view P_WEB[] = {"webpack_vite"};
constexpr std::string_view P_JAVA[] = {"java_stack"};
constexpr std::string_view P_SPRING[] = {"spring_boot"};
constexpr std::string_view P_MAVEN[] = {"maven"};
constexpr std::string_view P_PHP_RUBY[] = {"php_ruby"};
constexpr std::string_view P_DOTNET[] = {"dotnet"};
constexpr std::string_view P_HELM[] = {"helm"};
constexpr std::string_view P_TERRAFORM[] = {"terraform"};
constexpr std::string_view P_WEB_LOG[] = {"web_log"};
constexpr std::string_view P_PYTHON[] = {"python_traceback"};
constexpr std::string_view P_BAZEL[] = {"bazel"};
constexpr std::string_view P_GRADLE[] = {"android_gradle"};
constexpr std::string_view P_XCODE[] = {"xcode_log"};
constexpr std::string_view P_ANSIBLE[] = {"ansible"};
constexpr std::string_view P_PULUMI[] = {"pulumi"};
constexpr std::string_view P_CFN[] = {"cloudformation"};
constexpr std::string_view P_SQL[] = {"sql"};
constexpr std::string_view P_DB_LOG[] = {"db_log"};
constexpr std::string_view P_UNITY[] = {"unity_unreal"};
constexpr std::string_view P_SYSLOG[] = {"syslog"};
constexpr std::string_view P_CI_LOG[] = {"ci_log"};
constexpr std::string_view P_CLOUD_LOG[] = {"cloud_log"};

const PluginNames CANDIDATES[kCategoryCount] = {
    P_RUST_GO, P_GCC,     P_TEST,    P_GIT_DIFF, P_DOCKER, P_NODE,    P_WEB,    P_JAVA,      P_SPRING,
    P_MAVEN,   P_PHP_RUBY, P_DOTNET, P_HELM,     P_TERRAFORM, P_RUST_GO, P_WEB_LOG, P_PYTHON, P_BAZEL,
    P_GRADLE,  P_XCODE,   P_ANSIBLE, P_PULUMI,   P_CFN,    P_SQL,     P_DB_LOG, P_UNITY,     P_SYSLOG,
    P_CI_LOG,  P_CLOUD_LOG, {},
};

// Phrases are matched on the ASCII-lowered text and appended after the word tokens.
constexpr std::string_view PHRASES[] = {
    "updating (", "previewing update", "pulumi:", "dotnet test", "test run for", "starting test execution",
};

// Each phrase opens with a word of ASCII letters and a byte outside words after it: wherever the phrase
// stands, one of the text's words ends with that word. It is looked for only at the ends of such words.
constexpr std::string_view PHRASE_HEADS[] = {"updating", "previewing", "pulumi", "dotnet", "test", "starting"};
static_assert(std::size(PHRASE_HEADS) == std::size(PHRASES));
static_assert([] {
  for (size_t i = 0; i < std::size(PHRASES); ++i) {
    const std::string_view head = PHRASE_HEADS[i];
    if (!PHRASES[i].starts_with(head) || PHRASES[i].size() == head.size()) return false;
    const char after = PHRASES[i][head.size()];
    if ((after >= 'a' && after <= 'z') || (after >= '0' && after <= '9') || static_cast<unsigned char>(after) >= 0x80) {
      return false;
    }
    for (char c : head)
      if (c < 'a' || c > 'z') return false;
  }
  return true;
}());
// The byte after each head is " " or ":": a word that ends where another byte follows opens no phrase.
static_assert([] {
  for (size_t i = 0; i < std::size(PHRASES); ++i) {
    const char after = PHRASES[i][PHRASE_HEADS[i].size()];
    if (after != ' ' && after != ':') return false;
  }
  return true;
}());

constexpr std::string_view STOP_WORDS[] = {
    // 2 letters
    "an", "at", "as", "by", "in", "is", "it", "on", "or", "be", "we", "do", "so", "up",
    // 3 letters
    "the", "and", "for", "has", "was", "are", "not", "but", "you", "our", "its", "did", "can", "may", "all",
    "any", "who", "why", "few", "how", "now", "own", "too", "yes", "yet", "off", "out", "via", "usr", "var",
    "etc", "opt", "tmp", "bin", "lib", "dev", "sys", "log", "dir", "src", "cmd", "run", "sec", "min", "foo",
    "bar", "baz", "qux",
    // 4 letters
    "with", "this", "that", "from", "have", "were", "your", "they", "them", "will", "does", "must", "each",
    "some", "such", "than", "then", "when", "into", "onto", "upon", "both", "down", "ever", "just", "more",
    "most", "much", "only", "over", "same", "very", "what", "home", "user", "root", "sbin", "proc", "logs",
    "file", "path", "dirs", "args", "flag", "line", "code", "info", "fail", "warn", "note", "help", "done",
    "stop", "time", "main",
    // 5 letters
    "their", "could", "would", "might", "there", "where", "which", "while", "about", "after", "again",
    "every", "under", "until", "files", "paths", "build", "flags", "lines", "debug", "error", "value",
    "start", "total", "count", "hello", "world", "dummy",
    // 6 letters
    "should", "before", "folder", "target", "builds", "output", "option", "number", "failed", "errors",
    "status", "values", "result", "foobar", "sample",
    // 7 letters
    "against", "between", "outputs", "options", "failure", "warning", "results", "process", "running",
    "default", "example", "general", "samplee", "testfoo",
    // 8 and more
    "argument", "warnings", "examples", "directory", "arguments", "processes", "directories",
};
static_assert(std::size(STOP_WORDS) == 181);
constexpr size_t kLongestStopWord = 11;

bool is_stop_word(std::string_view word) {
  static const std::unordered_set<std::string_view, TokenHash, std::equal_to<>> set(std::begin(STOP_WORDS),
                                                                                   std::end(STOP_WORDS));
  // Stop words are lowercase ASCII letters: a word's length and first two letters rule most words out
  // before the set is asked.
  using Heads = std::array<std::array<uint32_t, 26>, kLongestStopWord + 1>;  // [length][first] -> second letters
  static const Heads heads = [] {
    Heads h{};
    for (std::string_view w : STOP_WORDS) h[w.size()][w[0] - 'a'] |= uint32_t{1} << (w[1] - 'a');
    return h;
  }();
  if (word.size() < 2 || word.size() > kLongestStopWord) return false;
  const auto first = static_cast<unsigned char>(word[0] - 'a');
  const auto second = static_cast<unsigned char>(word[1] - 'a');
  if (first >= 26 || second >= 26 || (heads[word.size()][first] >> second & 1) == 0) return false;
  return set.contains(word);
}

bool all_ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Read by the window classification where it has no vector form.
[[maybe_unused]] constexpr bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

// The bytes of a window of 64 that are ASCII letters or digits (bit i for byte i), those that are ASCII
// digits, those from 0x80 up, and those a phrase's head can be followed by (" " and ":").
struct WindowBytes {
  uint64_t alnum = 0;
  uint64_t digit = 0;
  uint64_t high = 0;
  uint64_t after_head = 0;
};

[[gnu::always_inline]] inline WindowBytes window_bytes(const unsigned char* p) {
  WindowBytes w;
#if defined(__SSE2__)
  // Shifted so that a range starts at -128, a byte lies in it when below -128 plus its length; bytes from
  // 0x80 up land above every range.
  const __m128i digit_shift = _mm_set1_epi8(static_cast<char>(0x80 - '0'));
  const __m128i digit_len = _mm_set1_epi8(static_cast<char>(-128 + 10));
  const __m128i letter_shift = _mm_set1_epi8(static_cast<char>(0x80 - 'a'));
  const __m128i letter_len = _mm_set1_epi8(static_cast<char>(-128 + 26));
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i colon = _mm_set1_epi8(':');
  for (size_t k = 0; k < 4; ++k) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i digit = _mm_cmplt_epi8(_mm_add_epi8(x, digit_shift), digit_len);
    const __m128i letter = _mm_cmplt_epi8(_mm_add_epi8(_mm_or_si128(x, case_bit), letter_shift), letter_len);
    const __m128i after = _mm_or_si128(_mm_cmpeq_epi8(x, case_bit), _mm_cmpeq_epi8(x, colon));
    w.alnum |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_or_si128(digit, letter)))} << (16 * k);
    w.digit |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(digit))} << (16 * k);
    w.high |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(x))} << (16 * k);
    w.after_head |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(after))} << (16 * k);
  }
#else
  for (size_t k = 0; k < 64; ++k) {
    w.alnum |= uint64_t{ascii_alnum(p[k])} << k;
    w.digit |= uint64_t{p[k] >= '0' && p[k] <= '9'} << k;
    w.high |= uint64_t{p[k] >= 0x80} << k;
    w.after_head |= uint64_t{p[k] == ' ' || p[k] == ':'} << k;
  }
#endif
  return w;
}

// The bits from `from` up (none from 64 on).
constexpr uint64_t bits_from(size_t from) { return from >= 64 ? 0 : ~uint64_t{0} << from; }

// The phrases whose head ends with a byte, in either case (bit k: PHRASES[k]).
constexpr std::array<uint8_t, 256> kHeadsEndingWith = [] {
  std::array<uint8_t, 256> t{};
  for (size_t k = 0; k < std::size(PHRASE_HEADS); ++k) {
    const auto last = static_cast<unsigned char>(PHRASE_HEADS[k].back());
    t[last] |= static_cast<uint8_t>(1u << k);
    t[last - 0x20] |= static_cast<uint8_t>(1u << k);
  }
  return t;
}();
static_assert(std::size(PHRASES) <= 8);

// Four bytes as one word, the first lowest.
constexpr uint32_t four_bytes(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The last four letters of each phrase's head (every head has four or more): the four bytes a word ends
// with are compared with them first, in either case, and most words that end with a head's last letter
// are turned away there.
constexpr std::array<uint32_t, std::size(PHRASE_HEADS)> kHeadTails = [] {
  std::array<uint32_t, std::size(PHRASE_HEADS)> t{};
  for (size_t k = 0; k < std::size(PHRASE_HEADS); ++k) {
    const std::string_view head = PHRASE_HEADS[k];
    unsigned char tail[4] = {};
    for (size_t j = 0; j < 4; ++j) tail[j] = static_cast<unsigned char>(head[head.size() - 4 + j]);
    t[k] = four_bytes(tail);
  }
  return t;
}();
static_assert([] {
  for (std::string_view head : PHRASE_HEADS)
    if (head.size() < 4) return false;
  return true;
}());

// A word is a run of ASCII letters and digits and of other characters that are letters or digits.
// Reads text in either case: `word` is handed each word of two bytes or more that is not all digits (a stop
// word too), in order, as the text writes it, then `phrase` each phrase the text holds in either case, in
// their order. ASCII lowering changes no byte's class, so the words are those of the lowered text. The views
// point into `text` or at the static phrases. The text is read 64 bytes at a time: which bytes belong to
// words is found for all of them at once, and a word's ends from those bits.
template <typename Word, typename Phrase>
void read_words(std::string_view text, Word&& word, Phrase&& phrase) {
  constexpr size_t npos = std::string_view::npos;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  uint32_t held = 0;  // bit i: PHRASES[i] found
  // The phrases that stand where a word ends at `end`, in either case.
  auto phrases_at = [&](size_t end) {
    for (uint32_t heads = kHeadsEndingWith[bytes[end - 1]] & ~held; heads != 0; heads &= heads - 1) {
      const auto k = static_cast<size_t>(std::countr_zero(heads));
      const std::string_view head = PHRASE_HEADS[k];
      if (end < head.size()) continue;
      // Lowering with the case bit: a head's letters are lower-case ASCII, which only their own upper-case
      // letters turn into.
      if ((four_bytes(bytes + end - 4) | 0x20202020u) != kHeadTails[k]) continue;
      const size_t at = end - head.size();
      const std::string_view phrase = PHRASES[k];
      if (n - at < phrase.size()) continue;
      bool same = true;
      for (size_t j = 0; j < phrase.size() && same; ++j) {
        same = utils::ascii_lower_byte(static_cast<char>(bytes[at + j])) == phrase[j];
      }
      if (same) held |= uint32_t{1} << k;
    }
  };
  auto keep = [&](size_t start, size_t end) {
    phrases_at(end);
    const std::string_view run(text.data() + start, end - start);
    if (run.size() < 2 || (static_cast<unsigned char>(run[0] - '0') < 10 && all_ascii_digits(run))) return;
    word(run);
  };
  size_t start = npos;  // where a word begun in an earlier window began
  uint64_t last_in_word = 0;  // whether the last byte of the window before belongs to a word
  size_t carried = 0;   // the bytes at the next window's start that end a character begun before it
  bool carried_word = false;
  for (size_t base = 0; base < n; base += 64) {
    WindowBytes w;
    if (n - base >= 64) {
      w = window_bytes(bytes + base);
    } else {
      // The last window: bytes past the text read as zeros, outside words.
      alignas(16) unsigned char last[64] = {};
      std::memcpy(last, bytes + base, n - base);
      w = window_bytes(last);
    }
    uint64_t in_words = w.alnum;
    // A character of more than one byte belongs to words when it is a letter or a digit, each of its bytes.
    uint64_t pending = w.high;
    if (carried != 0) {
      const uint64_t covered = ~bits_from(carried);
      in_words = (in_words & ~covered) | (carried_word ? covered : 0);
      pending &= ~covered;
      carried = 0;
    }
    while (pending != 0) {
      const auto at = static_cast<size_t>(std::countr_zero(pending));
      size_t next = base + at;
      const bool letter = utils::is_alphanumeric(utils::decode_utf8(text, next));
      const size_t end = next - base;
      const uint64_t covered = bits_from(at) & ~bits_from(end);
      in_words = (in_words & ~covered) | (letter ? covered : 0);
      pending &= bits_from(end);
      if (end > 64) carried = end - 64, carried_word = letter;
    }
    // Where words open (a word byte after none) and close (a byte outside words after a word byte).
    const uint64_t after_word = in_words << 1 | last_in_word;
    uint64_t opens = in_words & ~after_word;
    uint64_t closes = ~in_words & after_word;
    last_in_word = in_words >> 63;
    if (start != npos) {
      if (closes == 0) continue;  // the word runs on into the next window
      keep(start, base + static_cast<size_t>(std::countr_zero(closes)));
      closes &= closes - 1;
      start = npos;
    }
    while (opens != 0) {
      const auto from = static_cast<size_t>(std::countr_zero(opens));
      opens &= opens - 1;
      if (closes == 0) {
        start = base + from;  // the word runs on into the next window
        break;
      }
      const auto to = static_cast<size_t>(std::countr_zero(closes));
      closes &= closes - 1;
      // A word within the window, read from its bits: a phrase can open only where " " or ":" follows it.
      if ((w.after_head >> to & 1) != 0) phrases_at(base + to);
      if (to - from < 2) continue;
      if ((w.digit >> from & 1) != 0) {
        const uint64_t bits = (uint64_t{1} << to) - (uint64_t{1} << from);
        if ((w.digit & bits) == bits) continue;
      }
      word(std::string_view(text.data() + base + from, to - from));
    }
  }
  if (start != npos) keep(start, n);
  for (size_t k = 0; k < std::size(PHRASES); ++k)
    if ((held >> k & 1) != 0) phrase(PHRASES[k]);
}

// Tokenizes text that is already lowered in ASCII; the views point into `lowered` or at
// the static phrases.
void tokenize_lowered(std::string_view lowered, std::vector<std::string_view>& out) {
  read_words(
      lowered,
      [&](std::string_view word) {
        if (!is_stop_word(word)) out.push_back(word);
      },
      [&](std::string_view phrase) { out.push_back(phrase); });
}

// Eight bytes with their ASCII upper-case letters lowered (bytes from 0x80 up stay).
constexpr uint64_t lowered8(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  const uint64_t low7 = x & (0x7F * kOnes);
  const uint64_t from_a = low7 + (0x80 - 'A') * kOnes;      // top bit set from 'A' up
  const uint64_t past_z = low7 + (0x80 - 'Z' - 1) * kOnes;  // top bit set past 'Z'
  const uint64_t upper = from_a & ~past_z & ~x & (0x80 * kOnes);
  return x | (upper >> 2);
}

// A word's key, lowered in ASCII: its length and its first and last eight bytes (four, or three of them, in
// a shorter one), which spell the whole word when it is sixteen bytes or shorter. Only a word's bytes are
// read: ASCII letters and digits, and bytes from 0x80 up.
struct WordKey {
  uint64_t head = 0, tail = 0;
  explicit WordKey(std::string_view word) {
    const utils::EndWords words(word);
    head = words.head, tail = words.tail;
    // The case bit of each byte read: it lowers an ASCII letter and a digit holds it already.
    const size_t n = word.size();
    uint64_t head_case = 0x2020202020202020ULL, tail_case = head_case;
    if (n >= 4 && n < 8) {
      head_case = tail_case = 0x20202020;
    } else if (n > 0 && n < 4) {
      head_case = 0x202020, tail_case = 0;
    }
    if (((head | tail) & 0x8080808080808080ULL) == 0) {
      head |= head_case, tail |= tail_case;
    } else {
      head = lowered8(head), tail = lowered8(tail);
    }
  }
};

// Whether a token could be a word lowered: ASCII lower-case letters and digits, and bytes from 0x80 up.
bool may_be_lowered_word(std::string_view token) {
  return std::all_of(token.begin(), token.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z');
  });
}

// The row a token has in a likelihood table, or nullptr for a token the table lacks.
template <typename Table>
const std::array<double, kCategoryCount>* row_in(const Table& table, std::string_view token) {
  auto it = table.index.find(token);
  return it == table.index.end() ? nullptr : &table.rows[it->second];
}

// Adds a token's row to the 30 sums; a token without one adds `unseen` to each.
void add_row(const std::array<double, kCategoryCount>* row, double unseen, std::array<double, kCategoryCount>& out) {
  if (row == nullptr) {
    for (double& s : out) s += unseen;
  } else {
    for (size_t c = 0; c < kCategoryCount; ++c) out[c] += (*row)[c];
  }
}

#if defined(QL_CLASSIFIER_WIDE)
// add_rows four sums to a register: the same additions, each sum's in the same order.
__attribute__((target("avx"))) void add_rows_wide(std::span<const double* const> rows,
                                                  std::array<double, kCategoryCount>& out) {
  constexpr size_t kQuads = kCategoryCount / 4;
  static_assert(kCategoryCount == 4 * kQuads + 2);
  __m256d sums[kQuads];
  for (size_t k = 0; k < kQuads; ++k) sums[k] = _mm256_loadu_pd(out.data() + 4 * k);
  __m128d last = _mm_loadu_pd(out.data() + 4 * kQuads);
  for (const double* row : rows) {
    for (size_t k = 0; k < kQuads; ++k) sums[k] = _mm256_add_pd(sums[k], _mm256_loadu_pd(row + 4 * k));
    last = _mm_add_pd(last, _mm_loadu_pd(row + 4 * kQuads));
  }
  for (size_t k = 0; k < kQuads; ++k) _mm256_storeu_pd(out.data() + 4 * k, sums[k]);
  _mm_storeu_pd(out.data() + 4 * kQuads, last);
}

bool wide_rows_supported() {
  static const bool supported = __builtin_cpu_supports("avx");
  return supported;
}
#endif

// Adds the rows to the 30 sums in their order, each sum held in a register while the rows pass: the
// same additions in the same order as add_row on each in turn.
void add_rows(std::span<const double* const> rows, std::array<double, kCategoryCount>& out) {
#if defined(QL_CLASSIFIER_WIDE)
  if (wide_rows_supported()) return add_rows_wide(rows, out);
#endif
#if defined(__SSE2__)
  static_assert(kCategoryCount % 2 == 0);
  constexpr size_t kPairs = kCategoryCount / 2;
  __m128d sums[kPairs];
  for (size_t k = 0; k < kPairs; ++k) sums[k] = _mm_loadu_pd(out.data() + 2 * k);
  for (const double* row : rows) {
    for (size_t k = 0; k < kPairs; ++k) sums[k] = _mm_add_pd(sums[k], _mm_loadu_pd(row + 2 * k));
  }
  for (size_t k = 0; k < kPairs; ++k) _mm_storeu_pd(out.data() + 2 * k, sums[k]);
#else
  for (const double* row : rows)
    for (size_t c = 0; c < kCategoryCount; ++c) out[c] += row[c];
#endif
}

void write_stderr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void debug_dump(const std::vector<std::string_view>& tokens,
                const std::array<std::pair<Category, double>, kCategoryCount>& sorted, double sum,
                double denom) {
  std::string line = "[cc-dbg] tokens=[";
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) line += ", ";
    line += utils::debug_quoted(tokens[i]);
  }
  line += "]\n";
  write_stderr(line);

  line = "[cc-dbg] probs=[";
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) line += ", ";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f", sorted[i].second / sum);
    std::string item(category_name(sorted[i].first));
    item += ':';
    item += buf;
    line += utils::debug_quoted(item);
  }
  char dbuf[512];
  auto res = std::to_chars(dbuf, dbuf + sizeof dbuf, denom, std::chars_format::fixed);
  line += "] denom=";
  line.append(dbuf, res.ptr);
  line += '\n';
  write_stderr(line);
}

bool debug_dump_enabled() {
  const char* v = std::getenv("QL_CC_DBG");
  return v != nullptr && utils::is_valid_utf8(v);
}

}  // namespace

size_t TokenHash::operator()(std::string_view s) const noexcept { return XXH3_64bits(s.data(), s.size()); }

std::string_view category_name(Category c) {
  auto i = static_cast<size_t>(c);
  return i < kCategoryCount ? CATEGORY_NAMES[i] : CATEGORY_NAMES[kCategoryCount - 1];
}

Category category_from_name(std::string_view name) {
  for (size_t i = 0; i + 1 < kCategoryCount; ++i)
    if (CATEGORY_NAMES[i] == name) return static_cast<Category>(i);
  return Category::generic_text;
}

PluginNames candidate_plugins(Category c) {
  auto i = static_cast<size_t>(c);
  return i < kCategoryCount ? CANDIDATES[i] : PluginNames{};
}

std::vector<std::string> tokenize(std::string_view text) {
  std::string lowered = utils::ascii_lower(text);
  std::vector<std::string_view> views;
  tokenize_lowered(lowered, views);
  return {views.begin(), views.end()};
}


size_t NaiveBayesClassifier::WordIndex::first_slot(uint64_t head, uint64_t tail, size_t size) const {
  const uint64_t h = (head ^ std::rotl(tail, 29) ^ size) * 0x9E3779B97F4A7C15ULL;
  return static_cast<size_t>(h ^ (h >> 32)) & mask_;
}

void NaiveBayesClassifier::WordIndex::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : 2 * old.size(), Slot{});
  mask_ = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.size == 0) continue;
    size_t i = first_slot(slot.head, slot.tail, slot.size);
    while (slots_[i].size != 0) i = (i + 1) & mask_;
    slots_[i] = slot;
  }
}

inline uint32_t NaiveBayesClassifier::WordIndex::find(std::string_view word) const {
  const size_t n = word.size();
  if (n == 0 || n > longest_) return kAbsent;
  const WordKey key(word);
  for (size_t i = first_slot(key.head, key.tail, n);; i = (i + 1) & mask_) {
    const Slot& slot = slots_[i];
    if (slot.size == 0) return kAbsent;
    if (slot.size != n || slot.head != key.head || slot.tail != key.tail) continue;
    if (n <= 16) return slot.value;
    const std::string_view spelled = std::string_view(long_words_).substr(slot.spelled, n);
    if (std::equal(word.begin(), word.end(), spelled.begin(),
                   [](char a, char b) { return utils::ascii_lower_byte(a) == b; })) {
      return slot.value;
    }
  }
}

void NaiveBayesClassifier::WordIndex::add(std::string_view word, uint32_t value) {
  // A word is asked for lowered, and holds no other ASCII byte than letters and digits: no other token is
  // ever asked for.
  if (word.empty() || word.size() > UINT32_MAX || !may_be_lowered_word(word) || find(word) != kAbsent) return;
  if (2 * (used_ + 1) > slots_.size()) grow();
  const WordKey key(word);
  size_t i = first_slot(key.head, key.tail, word.size());
  while (slots_[i].size != 0) i = (i + 1) & mask_;
  Slot& slot = slots_[i];
  slot.head = key.head, slot.tail = key.tail;
  slot.size = static_cast<uint32_t>(word.size());
  slot.value = value;
  if (word.size() > 16) {
    slot.spelled = static_cast<uint32_t>(long_words_.size());
    long_words_.append(word);
  }
  ++used_;
  longest_ = std::max(longest_, word.size());
}


NaiveBayesClassifier NaiveBayesClassifier::from_features(FeatureSet features, double alpha) {
  NaiveBayesClassifier m;
  // Compensated (Neumaier) summation: W comes out as the correctly rounded total whatever
  // the order of the weights, so D prints as the plain decimal total (5049.83 built in).
  double sum = 0.0;
  double carry = 0.0;
  std::unordered_set<std::string_view, TokenHash, std::equal_to<>> distinct;
  for (const auto& [cat, tokens] : features) {
    for (const auto& [token, weight] : tokens) {
      double t = sum + weight;
      carry += std::abs(sum) >= std::abs(weight) ? (sum - t) + weight : (weight - t) + sum;
      sum = t;
      distinct.insert(token);
    }
  }
  sum += carry;
  m.total_weight_ = sum > 0.0 ? sum : 1.0;
  m.vocabulary_size_ = static_cast<double>(distinct.size());
  m.alpha_ = alpha < 0.0 ? 1.0 : alpha;
  m.features_ = std::move(features);
  return m;
}

void NaiveBayesClassifier::append_features(Category c, std::vector<std::pair<std::string, double>> rows) {
  table_.reset();
  TokenWeights& tokens = features_[c];
  double added = 0.0;
  for (auto& [token, weight] : rows) {
    if (!(weight > 0.0)) continue;
    auto it = tokens.find(token);
    double previous = it == tokens.end() ? 0.0 : it->second;
    if (previous == 0.0) vocabulary_size_ += 1.0;
    if (it == tokens.end())
      tokens.emplace(std::move(token), previous + weight);
    else
      it->second = previous + weight;
    added += weight;
  }
  if (added > 0.0) total_weight_ += added;
}

void NaiveBayesClassifier::build_likelihood_table() {
  const double denom = denominator();
  LikelihoodTable t;
  t.unseen = std::log(alpha_ / denom);
  for (const auto& [cat, tokens] : features_) {
    for (const auto& [token, weight] : tokens) {
      auto [it, fresh] = t.index.try_emplace(token, static_cast<uint32_t>(t.rows.size()));
      if (fresh) {
        t.rows.emplace_back();
        t.rows.back().fill(t.unseen);
      }
      t.rows[it->second][static_cast<size_t>(cat)] = std::log((weight + alpha_) / denom);
    }
  }
  // A stop word is never scored, whatever row it has.
  for (std::string_view w : STOP_WORDS) t.words.add(w, WordIndex::kStop);
  for (const auto& [token, row] : t.index) t.words.add(token, row);
  table_ = std::move(t);
}

double NaiveBayesClassifier::log_likelihood(Category c, std::string_view token) const {
  const double denom = denominator();
  auto cat = features_.find(c);
  if (cat != features_.end()) {
    auto it = cat->second.find(token);
    if (it != cat->second.end()) return std::log((it->second + alpha_) / denom);
  }
  return std::log(alpha_ / denom);
}

void NaiveBayesClassifier::score(const std::vector<std::string_view>& tokens,
                                 std::array<double, kCategoryCount>& out) const {
  out.fill(0.0);
  if (table_) {
    for (std::string_view token : tokens) add_row(row_in(*table_, token), table_->unseen, out);
    return;
  }
  for (std::string_view token : tokens)
    for (size_t c = 0; c < kCategoryCount; ++c) out[c] += log_likelihood(static_cast<Category>(c), token);
}

void NaiveBayesClassifier::score_text(std::string_view text, bool dump, std::string& lowered,
                                     std::vector<std::string_view>& tokens,
                                     std::array<double, kCategoryCount>& scores) const {
  if (table_ && !dump) {
    // Each token is scored as the text is read, in the order a list of them would be: the same sums. A word
    // is looked up as it stands, lowered only in its key. The tokens' rows are added a batch at a time.
    scores.fill(0.0);
    const WordIndex& words = table_->words;
    std::array<double, kCategoryCount> unseen_row;
    unseen_row.fill(table_->unseen);
    constexpr size_t kBatch = 512;
    std::array<const double*, kBatch> batch;
    size_t batched = 0;
    auto add = [&](const double* row) {
      batch[batched++] = row;
      if (batched == kBatch) add_rows(batch, scores), batched = 0;
    };
    read_words(
        text,
        [&](std::string_view word) {
          const uint32_t found = words.find(word);
          if (found == WordIndex::kStop) return;
          add(found == WordIndex::kAbsent ? unseen_row.data() : table_->rows[found].data());
        },
        [&](std::string_view phrase) {
          const auto* row = row_in(*table_, phrase);
          add(row == nullptr ? unseen_row.data() : row->data());
        });
    add_rows(std::span(batch).first(batched), scores);
  } else {
    lowered = utils::ascii_lower(text);
    tokens.reserve(lowered.size() / 8 + 8);
    tokenize_lowered(lowered, tokens);
    score(tokens, scores);
  }
}

namespace {

// The shares of the 30 values (exp(score - best), the best's 1), their sum in category order, and the first
// of the highest shares, as classify answers them; `dumped`, when given, are the scored tokens, written to
// standard error with every share.
std::pair<Category, float> choose(const std::array<double, kCategoryCount>& scores,
                                  const std::vector<std::string_view>* dumped, double denom) {
  const bool dump = dumped != nullptr;
  const double best = *std::max_element(scores.begin(), scores.end());

  std::array<double, kCategoryCount> shares;
  double sum = 0.0;
  for (size_t c = 0; c < kCategoryCount; ++c) {
    shares[c] = std::exp(scores[c] - best);
    sum += shares[c];
  }
  const double generic = shares[static_cast<size_t>(Category::generic_text)];
  // The first of the highest shares: what a stable sort, highest first, puts at the head. A share that is
  // not a number compares with none, and the list is sorted as it stands then (and for the dump).
  size_t top = 0;
  bool comparable = !std::isnan(shares[0]);
  for (size_t c = 1; c < kCategoryCount; ++c) {
    comparable = comparable && !std::isnan(shares[c]);
    if (shares[c] > shares[top]) top = c;
  }
  std::pair<Category, double> head{static_cast<Category>(top), shares[top]};
  if (dump || !comparable) {
    std::array<std::pair<Category, double>, kCategoryCount> probs;
    for (size_t c = 0; c < kCategoryCount; ++c) probs[c] = {static_cast<Category>(c), shares[c]};
    // A stable insertion sort, highest first: thirty entries need no merge buffer.
    for (size_t i = 1; i < probs.size(); ++i) {
      const auto item = probs[i];
      size_t j = i;
      for (; j > 0 && item.second > probs[j - 1].second; --j) probs[j] = probs[j - 1];
      probs[j] = item;
    }
    if (dump) debug_dump(*dumped, probs, sum, denom);
    head = probs[0];
  }

  Category chosen = std::abs(generic - head.second) <= 1e-6 ? Category::generic_text : head.first;
  return {chosen, static_cast<float>(head.second / sum)};
}

}  // namespace

std::pair<Category, float> choose_category(const std::array<double, kCategoryCount>& scores) {
  return choose(scores, nullptr, 0.0);
}

std::optional<Category> choose_confident(const std::array<double, kCategoryCount>& scores, float min_confidence) {
  auto decided = [&](std::pair<Category, float> chosen) -> std::optional<Category> {
    if (chosen.second < min_confidence) return std::nullopt;
    return chosen.first;
  };
  const double best = *std::max_element(scores.begin(), scores.end());
  // The sum of the shares is 1/confidence. Shares within 3 of the best are worked out as choose works them
  // out (the highest, and generic_text's when it is within 1e-6 of it, are among them); each share further
  // down is below 1/(1 + y + y^2/2 + y^3/6 + y^4/24), y = best - score, the first terms of e^y. When the sum
  // is bounded clear of 1/min_confidence on one side, the answer is choose's; near it, or for scores that
  // are not all finite numbers, choose decides.
  const double bound = 1.0 / static_cast<double>(min_confidence);
  if (!std::isfinite(best) || !(bound > 1.0) || !std::isfinite(bound)) return decided(choose(scores, nullptr, 0.0));
  constexpr double kNear = 3.0;
  double near_sum = 0.0;  // the shares within kNear, their exp as choose's
  double far_sum = 0.0;   // the bounds of the others
  size_t top = kCategoryCount;
  double top_share = 0.0;
  double generic = 0.0;
  for (size_t c = 0; c < kCategoryCount; ++c) {
    const double y = best - scores[c];
    if (!std::isfinite(y)) return decided(choose(scores, nullptr, 0.0));
    if (y < kNear) {
      const double share = std::exp(scores[c] - best);
      near_sum += share;
      if (top == kCategoryCount || share > top_share) top = c, top_share = share;
      if (c == static_cast<size_t>(Category::generic_text)) generic = share;
    } else {
      far_sum += 1.0 / (1.0 + y * (1.0 + y * (0.5 + y * (1.0 / 6.0 + y * (1.0 / 24.0)))));
    }
  }
  // Rounding moves the sums by far less than the 0.5% kept on either side.
  const double low = near_sum;
  const double high = near_sum + far_sum * 1.001;
  if (low > bound * 1.005) return std::nullopt;
  if (high < bound * 0.995) {
    const auto category = static_cast<Category>(top);
    return std::abs(generic - top_share) <= 1e-6 ? Category::generic_text : category;
  }
  return decided(choose(scores, nullptr, 0.0));
}

std::pair<Category, float> NaiveBayesClassifier::classify(std::string_view text) const {
  const bool dump = debug_dump_enabled();
  std::string lowered;
  std::vector<std::string_view> tokens;
  std::array<double, kCategoryCount> scores;
  score_text(text, dump, lowered, tokens, scores);
  return choose(scores, dump ? &tokens : nullptr, denominator());
}

std::optional<Category> NaiveBayesClassifier::confident_category(std::string_view text, float min_confidence) const {
  // The dump writes every share: classify then.
  if (debug_dump_enabled()) {
    const auto chosen = classify(text);
    if (chosen.second < min_confidence) return std::nullopt;
    return chosen.first;
  }
  std::string lowered;
  std::vector<std::string_view> tokens;
  std::array<double, kCategoryCount> scores;
  score_text(text, false, lowered, tokens, scores);
  return choose_confident(scores, min_confidence);
}

}  // namespace ql::core::content_classifier
