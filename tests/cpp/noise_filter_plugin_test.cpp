/*
 * Drives the noise filter plugin directly: detect on slices of text, compress through a
 * dictionary, then decompress and normalize. Tables fix exact results for chosen inputs, and most
 * compress tests go through Road, which ties a plugin to a dictionary manager of its own. Keys
 * made by compress are kept in that manager, so a test that restores text takes its snapshot after
 * compressing. Detection is also compared with reference_detect, which applies the same checks in
 * the same order in plain loops, on chosen texts, random texts and runs placed at every offset.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/utils/digest.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/text_utils.hpp"
#include "plugin_test_support.hpp"
#include "plugins/noise_filter_plugin/types.hpp"

using namespace ql::core;
using ql::plugins::noise_filter_plugin::NoiseFilterOptions;
using ql::plugins::noise_filter_plugin::NoiseFilterPlugin;

namespace {

// Not the same as a default NoiseFilterOptions: with the defaults a run of 32 hexadecimal digits
// stays in the text, so a test that expects a $P key needs these options.
constexpr NoiseFilterOptions kAllOn{true, true, true};

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Numbers the lines from 0, so no two are equal: lines_of("Copying", 2) gives "Copying 0\nCopying
// 1\n". Folding such lines therefore shows that a run is formed by keyword and not by equal text.
std::string lines_of(std::string_view prefix, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += std::string(prefix) + " " + std::to_string(i) + "\n";
  return out;
}

// 32 digits is the shortest run that becomes a key. Joined four times it gives 128 digits, the
// longest run not yet treated as a dump, and one more digit gives the 129 of a dump.
const std::string kHex32 = repeat("0123456789abcdef", 2);

using ql::test::slice_of;

// One complete setting for compress. Keys belong to the manager, so texts compressed through the
// same Road share them, while a new Road starts with none.
class Road {
 public:
  explicit Road(NoiseFilterOptions options = kAllOn)
      : plugin(options),
        manager(dictionary_manager::DictionaryManager::create()),
        dict(dictionary_engine::DictionaryEngine::with_manager(manager)) {}

  // Also checks that the output carries the plugin's name, on unchanged texts as well. The check
  // does not stop the test, so the text is returned and compared either way.
  std::string compress(std::string_view text) {
    const auto out = ql::test::compress_single_text(plugin, text, dict);
    EXPECT_EQ(out.plugin_name, std::optional<std::string_view>("noise_filter"));
    return out.text;
  }

  NoiseFilterPlugin plugin;
  // Must stay declared before dict: members are initialised in declaration order, and dict is
  // built from this pointer. Tests also reach through it for the snapshot that holds the keys.
  std::shared_ptr<dictionary_manager::DictionaryManager> manager;
  dictionary_engine::DictionaryEngine dict;
};

// The confidence is compared only in rows that claim the text, so the 0.0f in the other rows is
// not checked.
struct DetectCase {
  const char* label;
  std::string input;
  bool claims;
  float confidence;
};

// The order of the checks decides, not the highest confidence. "10%\r55%\r100%\n" has both a
// redraw and a digit before its first percent sign, and gets the redraw's 0.7 because that check
// runs before the one worth 0.5.
TEST(NoiseFilterDetect, FirstFiringTestDecides) {
  // The NUL is at index 1999, past the window detection searches for binary content. It is
  // appended as a char because a literal converted to std::string would end at it.
  const std::string nul_late = std::string(1999, 'x') + '\0' + "tail";
  // Literals are split after a hex escape because the escape takes in every hexadecimal digit that
  // follows, so "\x04ab" would be a single escape. A text with a NUL inside passes its length for
  // a similar reason. In the noise rows the confidence is the share of noisy lines, but at least
  // 0.4: 3 of 10 gives 0.4 and 6 of 10 gives 0.6.
  const std::vector<DetectCase> cases = {
      {"NUL byte", std::string("ab\0cd\n", 6), true, 1.0f},
      {"mostly control bytes", "\x01\x02\x03\x04" "ab\n", true, 1.0f},
      {"a lone form feed is text", "page one\fpage two\n", false, 0.0f},
      {"a lone bell, backspace, escape", "ding\a oops\b esc\x1b done\n", false, 0.0f},
      {"NUL beyond the first 1024 bytes", nul_late, false, 0.0f},
      {"redraw inside a line", "10%\r55%\r100%\n", true, 0.7f},
      {"CR LF line ends", "one\r\ntwo\r\n", false, 0.0f},
      {"CR ending the text is a line end", "one\nWorking...\r", false, 0.0f},
      {"CR before the final CR", "one\nabc\r\r", true, 0.7f},
      {"first percent after a digit", "build 50% done\n", true, 0.5f},
      {"first percent is the first byte", "%d then 7%\n", false, 0.0f},
      {"first percent after a blank", "at 5 % then 7%\n", false, 0.0f},
      {"3 noise lines of 10", lines_of("Copying", 3) + lines_of("plain", 7), true, 0.4f},
      {"6 noise lines of 10", lines_of("Checking", 6) + lines_of("plain", 4), true, 0.6f},
      {"all noise lines", "Generating a\nInstalling b\nSkiped c\nskipping d\n", true, 1.0f},
      {"keyword in other case or indented", "copying a\n  Copying b\nCOPYING c\n", false, 0.0f},
      // An id of up to 128 hex digits belongs to its line (a request id, a task id); a longer run is a dump.
      {"hex run of 32", "id " + kHex32 + "\n", false, 0.0f},
      {"hex run of 128", "id " + kHex32 + kHex32 + kHex32 + kHex32 + "\n", false, 0.0f},
      {"hex dump of 129", "dump " + kHex32 + kHex32 + kHex32 + kHex32 + "a\n", true, 0.6f},
      {"hex run of 160 inside a word", "x" + kHex32 + kHex32 + kHex32 + kHex32 + kHex32 + "y\n", false, 0.0f},
      {"hex runs of 64 and 65 apart", kHex32 + kHex32 + " " + kHex32 + kHex32 + "a\n", false, 0.0f},
      {"Lambda report", "REPORT RequestId: 6b1e0000-3c2d-4e5f-8a9b-0c1d2e3f0000\tDuration: 20.01 ms\n"
                        "ecs/checkout-api/c751459f45b90d8c39f90f812dd96b62 GET /cart 200\n", false, 0.0f},
      {"plain text", "nothing to see\n", false, 0.0f},
      {"empty", "", false, 0.0f},
  };
  const NoiseFilterPlugin plugin;
  for (const auto& c : cases) {
    const auto d = plugin.detect(slice_of(c.input));
    EXPECT_EQ(d.claims, c.claims) << c.label;
    if (c.claims) EXPECT_FLOAT_EQ(d.confidence, c.confidence) << c.label;
  }
}

TEST(NoiseFilterBinary, Md5HelperMatchesKnownDigests) {
  EXPECT_EQ(utils::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(utils::md5_hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
}

// The marker replaces the whole text and has no line feed after it. One control byte in three is
// 33%, over the 30% limit, and Size counts bytes: 1999 + 1 + 100 = 2100.
TEST(NoiseFilterBinary, BinaryTextBecomesOneSummaryLine) {
  Road road;
  EXPECT_EQ(road.compress(std::string("a\x01" "b", 3)), "[BINARY_DATA: Size=3B, MD5=aa36c080]");
  // A NUL byte anywhere counts, also beyond detection's window.
  const std::string late = std::string(1999, 'x') + '\0' + std::string(100, 'y');
  EXPECT_EQ(road.compress(late), "[BINARY_DATA: Size=2100B, MD5=98fb0859]");
}

TEST(NoiseFilterBinary, StrayControlBytesAreText) {
  const std::vector<std::string> texts = {
      "page one\fpage two\n",
      "ding\a and back\b space\n",
      "a lone \x1b escape",
      // Exactly 30% control bytes is still text.
      "\x01\x02\x03" "abcdefg",
  };
  Road road;
  for (const auto& t : texts) EXPECT_EQ(road.compress(t), t) << t;
  // 4 control bytes of 11 are about 36%, just past the limit that 3 of 10 only reaches. rfind with
  // position 0 is a prefix test, so the digest is left out of the comparison.
  EXPECT_EQ(road.compress("\x01\x02\x03\x04" "abcdefg").rfind("[BINARY_DATA: Size=11B", 0), 0u);
}

struct Case {
  const char* label;
  std::string input;
  std::string expected;
};

// A run folds from six lines on: its first line stays and the count names the others, so eight
// lines give "and 7 similar". The folded line takes the ending of the run's last line, which is
// how a missing final line feed or a CR LF survives.
TEST(NoiseFilterCompress, LineStages) {
  const std::string copying8 = lines_of("Copying", 8);
  // A redrawn line keeps what follows its last inner CR, trimmed: "10%\r55%\r 100% done \n"
  // becomes "100% done\n". In "x\r\r\n" the CR LF is the line end and the body "x\r" ends in an
  // empty state, so the line is dropped.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"plain text unchanged", "a\n\nb\n", "a\n\nb\n"},
      {"missing final line feed stays missing", "a\nb", "a\nb"},
      {"CR LF line ends kept", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"redraw keeps the last state, trimmed", "10%\r55%\r 100% done \nnext\n", "100% done\nnext\n"},
      {"redraw in the last line keeps its ending", "x\n10%\r55%", "x\n55%"},
      {"line whose last state is blank is dropped", "a\nspin\r   \nb\n", "a\nb\n"},
      {"dropped last line keeps the text's ending", "a\nb\nspin\r \r", "a\nb\r"},
      {"CR ending the text is a line end", "a\nWorking...\r", "a\nWorking...\r"},
      {"lone CR text", "Working...\r", "Working...\r"},
      {"CR before CR LF drops the line", "a\nx\r\r\nb\n", "a\nb\n"},
      {"run of six folds", lines_of("Generating", 6) + "end\n",
       "Generating 0 (and 5 similar lines suppressed)\nend\n"},
      {"run of five stays", lines_of("Installing", 5), lines_of("Installing", 5)},
      {"eight Copying lines", copying8, "Copying 0 (and 7 similar lines suppressed)\n"},
      {"mixed keywords make one run", "Checking a\nCopying b\nSkiped c\nskipping d\nGenerating e\nInstalling f\n",
       "Checking a (and 5 similar lines suppressed)\n"},
      {"folded run at the end keeps the missing line feed", "x\n" + lines_of("Copying", 5) + "Copying 5",
       "x\nCopying 0 (and 5 similar lines suppressed)"},
      {"folded run keeps CR LF", repeat("Copying f\r\n", 6), "Copying f (and 5 similar lines suppressed)\r\n"},
      {"indented keyword is not noise", repeat("  Copying f\n", 6), repeat("  Copying f\n", 6)},
      {"redraw into a noise line starts a run", "50%\rCopying a\n" + lines_of("Copying", 5),
       "Copying a (and 5 similar lines suppressed)\n"},
      {"hex 31 stays", "id " + kHex32.substr(1) + "\n", "id " + kHex32.substr(1) + "\n"},
      {"hex 32 becomes a key", "id " + kHex32 + " ok\n", "id $P1 ok\n"},
      {"hex 129 becomes a dump marker", "d " + repeat("a", 129) + "\n", "d [HEX_DUMP: 129 chars]\n"},
      {"hex after 0x stays", "at 0x" + kHex32 + "\n", "at 0x" + kHex32 + "\n"},
      {"hex after a letter past f stays", "g" + kHex32 + "\n", "g" + kHex32 + "\n"},
      {"hex before an underscore stays", kHex32 + "_x\n", kHex32 + "_x\n"},
      // Only the lines holding a run are rewritten; the lines around them stay as read.
      {"hex on one line among others", "a\r\nid " + kHex32 + "\r\nb", "a\r\nid $P1\r\nb"},
      {"upper-case hex 32 becomes a key", "id " + repeat("C", 32) + "\n", "id $P1\n"},
      {"hex key in the line a run folds into", "Copying " + kHex32 + "\n" + lines_of("Copying", 5),
       "Copying $P1 (and 5 similar lines suppressed)\n"},
  };
  for (const auto& c : cases) {
    // A new Road for each row, since several rows with different hexadecimal runs all expect $P1.
    // A shared manager would carry the keys of earlier rows along.
    Road road;
    EXPECT_EQ(road.compress(c.input), c.expected) << c.label;
  }
}

// The run is counted on the lines as they stand in the input: a following redrawn line that ends in a
// noise keyword does not extend it.
TEST(NoiseFilterCompress, RunCountsInputLines) {
  Road road;
  // Five input lines are one short of a run that folds. The sixth begins with "50%" in the input
  // and reads "Copying z" only after its redraw is resolved, too late to be counted.
  const std::string text = lines_of("Copying", 5) + "50%\rCopying z\n";
  EXPECT_EQ(road.compress(text), lines_of("Copying", 5) + "Copying z\n");
}

TEST(NoiseFilterCompress, HexKeysComeBackThroughTheDictionary) {
  Road road;
  // A lower-case run of 32 and an upper-case run of 64, so that the restored text also proves that
  // length and letter case are kept.
  const std::string input = "commit " + kHex32 + "\nparent " + repeat("F", 64) + "\n";
  const std::string packed = road.compress(input);
  EXPECT_EQ(packed.find(kHex32), std::string::npos);
  const auto dictionary = road.manager->snapshot();
  // What rehydration's dictionary pass does for path keys.
  static const utils::Regex key(R"(\$P\d+)");
  // The plugin's decompress leaves keys in place, so they are replaced here from the snapshot. The
  // pattern takes all digits after $P, so $P10 is not read as $P1 and a 0, and a key without an
  // entry stays as written.
  const std::string restored =
      key.replace_all_with(road.plugin.decompress(packed, dictionary), [&](const utils::Captures& c) {
        const auto hit = dictionary.paths.find(c[0]);
        return hit == dictionary.paths.end() ? std::string(c[0]) : hit->second;
      });
  EXPECT_EQ(restored, input);
}

// With default options folding is on and keying is off, so one input shows both: the six Copying
// lines fold while the 32 digits stay.
TEST(NoiseFilterCompress, RegistrySettingsLeaveHexRunsAlone) {
  Road road(NoiseFilterOptions{});
  const std::string input = "id " + kHex32 + "\n" + lines_of("Copying", 6);
  EXPECT_EQ(road.compress(input), "id " + kHex32 + "\nCopying 0 (and 5 similar lines suppressed)\n");
}

// A key is useful only where its value can be looked up again. With no dictionary passed, the run
// stays although every switch is on.
TEST(NoiseFilterCompress, WithoutADictionaryManagerHexStays) {
  const std::string input = "id " + kHex32 + "\n";
  EXPECT_EQ(ql::test::compress_single_text(NoiseFilterPlugin(kAllOn), input).text, input);
}

// With kAllOn this input would lose its redraw and have its six Copying lines folded. With the
// switches off it must come back byte for byte.
TEST(NoiseFilterCompress, SwitchesGateTheirStages) {
  Road road(NoiseFilterOptions{false, false, false});
  const std::string input = "10%\r100%\n" + lines_of("Copying", 6);
  EXPECT_EQ(road.compress(input), input);
}

TEST(NoiseFilterDecompress, LeavesEveryByteAsGiven) {
  const NoiseFilterPlugin plugin;
  dictionary_engine::Dictionary dictionary;
  // A known key in the dictionary shows that decompress does not look keys up. The fold and binary
  // markers among the texts come back as they are too, since the suppressed content cannot be
  // rebuilt from them.
  dictionary.paths["$P1"] = "/x";
  for (const std::string text : {"$P1 and $$ stay\r\nlast\r", "no final line feed", "Copying a (and 5 similar lines suppressed)\n",
                                 "[BINARY_DATA: Size=3B, MD5=aa36c080]", ""}) {
    EXPECT_EQ(plugin.decompress(text, dictionary), text);
  }
}

// Only a number with its percent sign inside brackets is replaced, blanks included, so "[ 42% ]"
// and "[7%]" both become "[...%]" and progress lines that differ only in that number become equal.
TEST(NoiseFilterNormalize, BracketedPercentages) {
  const NoiseFilterPlugin plugin;
  EXPECT_EQ(plugin.normalize("[ 42% ] then [7%] and 9% and [x%]"), "[...%] then [...%] and 9% and [x%]");
  EXPECT_EQ(plugin.normalize("plain"), "plain");
}

}  // namespace

namespace {

namespace nf = ql::plugins::noise_filter_plugin;

// Detection as first written: the lines collected by cut_lines, the hex pattern run over every text.
ql::core::plugin_dispatcher::Detection reference_detect(std::string_view text) {
  using nf::hex_re;
  using nf::is_binary;
  using nf::is_noise_line;
  using nf::kDetectWindow;
  // Only the leading window is tested for binary content, while the checks below read the whole
  // text. substr shortens the window by itself for a shorter text.
  if (is_binary(text.substr(0, kDetectWindow))) return {true, 1.0f};
  // A CR counts as a redraw when some byte other than a line feed follows it. A CR that ends the
  // text is a line end, but in "abc\r\r" the first CR is followed by another and does count.
  for (size_t pos = text.find('\r'); pos != std::string_view::npos; pos = text.find('\r', pos + 1)) {
    if (pos + 1 < text.size() && text[pos + 1] != '\n') return {true, 0.7f};
  }
  const size_t percent = text.find('%');
  // Only the first percent sign is looked at: "%d then 7%" is not claimed. Testing percent > 0
  // first keeps the index before it from wrapping around.
  if (percent != std::string_view::npos && percent > 0 && text[percent - 1] >= '0' && text[percent - 1] <= '9') {
    return {true, 0.5f};
  }
  const auto lines = ql::core::utils::cut_lines(text);
  size_t noisy = 0;
  for (const auto& l : lines) noisy += is_noise_line(l.body) ? 1 : 0;
  // At least one noisy line means that lines is not empty, so the division is defined.
  if (noisy > 0) {
    const float share = static_cast<float>(noisy) / static_cast<float>(lines.size());
    return {true, share > 0.4f ? share : 0.4f};
  }
  for (const auto& m : hex_re().find_all(text)) {
    if (m.end - m.start > ql::plugins::noise_filter_plugin::kMaxKeyedHex) return {true, 0.6f};
  }
  return {};
}

}  // namespace

TEST(NoiseFilterDetect, AgreesWithTheFirstWrittenDetection) {
  // 32 digits of mixed case, exactly the shortest length that is keyed. The texts below put it at
  // the start and end of a text, beside letters, an underscore and a non-ASCII character, and
  // split over two lines.
  const std::string hex32 = "0123456789abcdefABCDEF0123456789";
  const std::vector<std::string> texts = {
      "",
      "\n",
      "\n\n\n",
      "Copying",
      "Copying\r",
      "plain\nCopying\r",
      "plain\nplain\nCopying x\n",
      "Copying a\nb\nc\n\n",
      "Copying a\r\nb\r\nc\r\n",
      "Generating\nInstalling\nSkiped\nskipping\nx\ny\nz\n",
      hex32,
      "x" + hex32,
      hex32 + "g",
      hex32 + "_",
      "-" + hex32 + "-",
      "\xC3\xA9" + hex32,
      hex32.substr(1) + " " + hex32.substr(1),
      hex32 + hex32 + "z",
      "z" + hex32 + hex32,
      "line\n" + hex32.substr(0, 16) + "\n" + hex32.substr(16) + "\n",
      "sha " + hex32 + hex32.substr(0, 8) + " done\n",
      "dump " + hex32 + hex32 + hex32 + hex32 + "0 done\n",
      "dump " + hex32 + hex32 + hex32 + hex32 + "g done\n",
  };
  const NoiseFilterPlugin plugin;
  for (const std::string& text : texts) {
    const auto got = plugin.detect(slice_of(text));
    const auto want = reference_detect(text);
    EXPECT_EQ(got.claims, want.claims) << text;
    // Exact equality, and checked for unclaimed texts too, unlike in the table test above: the
    // share of noisy lines must come out as the very same float.
    EXPECT_EQ(got.confidence, want.confidence) << text;
  }
}

// The same over random texts: hexadecimal runs of every length across 16- and 64-byte blocks, control
// bytes at every density, and the binary test against its byte-by-byte count.
TEST(NoiseFilterDetect, AgreesWithTheFirstWrittenDetectionOnRandomTexts) {
  const std::string_view pieces[] = {"0", "9", "a", "F", "f", "g", "G", " ", "-", "_", "\t", "\n", "\r\n", "\x01",
                                     "\x1f", "\x7f", "\x80", "\xC3\xA9", ":", "%", "x"};
  // A fixed seed, so that a failing text turns up again on the next run.
  std::mt19937 rng(11);
  // A NUL settles it alone. Otherwise control bytes are counted, with tab, line feed and CR left
  // out, and compared by multiplication, so an empty text gives 0 > 0 and is not binary.
  auto reference_binary = [](std::string_view bytes) {
    if (bytes.find('\0') != std::string_view::npos) return true;
    size_t controls = 0;
    for (const char c : bytes) {
      const auto u = static_cast<unsigned char>(c);
      controls += u < 0x20 && u != '\t' && u != '\n' && u != '\r' ? 1 : 0;
    }
    return controls * 100 > bytes.size() * nf::kBinaryControlPercent;
  };
  const NoiseFilterPlugin plugin;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const size_t target = rng() % 400;
    while (text.size() < target) {
      if (rng() % 3 == 0) {
        text.append(rng() % 70, "0123456789abcdefABCDEF"[rng() % 22]);  // a run of one digit
      } else if (rng() % 4 == 0) {
        for (size_t k = rng() % 40; k > 0; --k) text.push_back("0123456789abcdefABCDEF"[rng() % 22]);
      } else {
        text += pieces[rng() % std::size(pieces)];
      }
    }
    const auto got = plugin.detect(slice_of(text));
    const auto want = reference_detect(text);
    EXPECT_EQ(got.claims, want.claims) << text;
    EXPECT_EQ(got.confidence, want.confidence) << text;
    EXPECT_EQ(nf::is_binary(text), reference_binary(text)) << text;
  }
}

// Runs of 31 to 65 digits and around a dump's 129 at every offset (block edges included), and control
// densities right at the binary threshold with each byte that is or is not a control.
TEST(NoiseFilterDetect, HexRunsAndControlDensitiesAtEveryOffset) {
  const NoiseFilterPlugin plugin;
  for (size_t offset = 0; offset < 140; ++offset) {
    for (size_t length : {31, 32, 33, 63, 64, 65, 128, 129, 130}) {
      // Blanks on both sides make the run stand alone, and the text has no CR, percent sign or
      // noise keyword, so only the check for hex dumps can claim it.
      const std::string text = std::string(offset, ' ') + std::string(length, 'c') + std::string(130, ' ') + "tail";
      const auto got = plugin.detect(slice_of(text));
      EXPECT_EQ(got.claims, length > 128) << offset << " " << length;
      EXPECT_EQ(got.confidence, reference_detect(text).confidence) << offset << " " << length;
    }
  }
  for (const char c : {'\x01', '\x0b', '\x1f', '\t', '\n', '\r', ' ', '\x7f'}) {
    for (size_t size : {10, 16, 17, 100, 1000}) {
      // One below, at and one above three tenths, rounded down. For size 17 that is 4, 5 and 6: 5
      // * 100 is below 17 * 30 = 510 and 6 * 100 is above it. Sizes start at 10, so the
      // subtraction cannot wrap.
      for (size_t controls = size * 3 / 10 - 1; controls <= size * 3 / 10 + 1; ++controls) {
        std::string text(size, 'x');
        // 7 has no common factor with any of the sizes, so the steps reach a different index each
        // time and no control byte overwrites another.
        for (size_t k = 0; k < controls; ++k) text[(k * 7) % size] = c;
        const bool control = static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r';
        const size_t placed = std::count(text.begin(), text.end(), c);
        EXPECT_EQ(nf::is_binary(text), control && placed * 100 > size * nf::kBinaryControlPercent)
            << int(c) << " " << size << " " << controls;
      }
    }
  }
}
