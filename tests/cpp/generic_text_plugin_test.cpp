/*
 * Pins down how the generic text plugin cleans up, folds and keys text, mostly through tables of
 * input and exact expected output. A Road ties the plugin to a manager, engines and an arena. Its
 * compress yields the packed text, and its restore undoes it through a dictionary snapshot, which
 * has to be taken after the compress that added the keys. State builds up inside a Road, so table
 * cases get a new one, while the tests for repeats across slices reuse one on purpose. Other tests
 * call the plugin or its free functions directly.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/dedup_engine/dedup_engine.hpp"
#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "plugins/generic_text_plugin/types.hpp"

using namespace ql::core;
using ql::plugins::generic_text_plugin::GenericTextOptions;
using ql::plugins::generic_text_plugin::GenericTextPlugin;
using ql::plugins::generic_text_plugin::is_noise_line;
using ql::plugins::generic_text_plugin::is_tidy;
using ql::plugins::generic_text_plugin::tidy_text;
using ql::plugins::generic_text_plugin::tidy_text_line_by_line;

namespace {

// One table row; the label is streamed into a failed expectation, since the loop would otherwise
// not show which row failed.
struct Case {
  const char* label;
  std::string input;
  std::string expected;
};

// One road: a dictionary manager, the road's engines and arena, and the plugin under test.
class Road {
 public:
  // Members are initialised in declaration order, not in the order of this list. The manager must
  // therefore stay declared before dict, which is built from it.
  explicit Road(GenericTextOptions options = {})
      : plugin(options),
        manager(dictionary_manager::DictionaryManager::create()),
        dict(dictionary_engine::DictionaryEngine::with_manager(manager)) {}

  // The slice only borrows the text, so the caller's buffer must live through the call. The result
  // is returned as an owning string, independent of slice and arena. Engines and arena carry over
  // to the next call on the same Road.
  std::string compress(std::string_view text) {
    text_slicer::Slice slice;
    slice.text = utils::CowText::borrowed(text);
    auto outcome = plugin.compress(slice, dict, dedup, arena);
    EXPECT_TRUE(outcome.ok());
    // EXPECT macros don't stop the function, so this return keeps value() from being read on a
    // failed outcome; the size check further down guards tokens[0] the same way.
    if (!outcome.ok()) return {};
    auto& result = outcome.value();
    EXPECT_EQ(result.plugin_name, std::optional<std::string_view>("generic_text"));
    EXPECT_FALSE(result.metadata.has_value());
    EXPECT_EQ(result.tokens.size(), 1u);
    if (result.tokens.size() != 1) return {};
    EXPECT_TRUE(result.tokens[0].is_text());
    return std::string(result.tokens[0].value());
  }

  // What rehydration does for this plugin's output: the plugin's own decompress, then the macro keys it
  // wrote (whole lines) resolved through the dictionary snapshot.
  std::string restore(std::string_view text, const dictionary_engine::Dictionary& dictionary) const {
    const std::string decoded = plugin.decompress(text, dictionary);
    std::string out;
    size_t pos = 0;
    while (pos < decoded.size()) {
      size_t nl = decoded.find('\n', pos);
      // Without a further line feed the last line runs to the end of the text.
      size_t stop = nl == std::string::npos ? decoded.size() : nl;
      std::string_view body(decoded.data() + pos, stop - pos);
      // The carriage return is set aside before the lookup and put back after it. For "$M1\r\n"
      // the key looked up is "$M1"; with the "\r" left on, no macro would match.
      std::string_view cr = body.ends_with('\r') ? "\r" : "";
      body.remove_suffix(cr.size());
      // Only a line equal to a key is replaced. A line such as "$M1 literal text" misses the map
      // and is copied as it is.
      auto hit = dictionary.macros.find(body);
      out += hit != dictionary.macros.end() ? std::string_view(hit->second) : body;
      out += cr;
      // A last line without a line feed must not gain one. When the text does end in a line feed,
      // pos reaches the size and the loop ends without an extra empty line.
      if (nl == std::string::npos) break;
      out += '\n';
      pos = nl + 1;
    }
    return out;
  }

  void expect_round_trip(const std::string& input) {
    // Packing comes first as a separate statement, so the snapshot taken below already holds the
    // keys this call created.
    const std::string packed = compress(input);
    EXPECT_EQ(restore(packed, manager->snapshot()), input) << "packed: " << packed;
  }

  GenericTextPlugin plugin;
  std::shared_ptr<dictionary_manager::DictionaryManager> manager;
  dictionary_engine::DictionaryEngine dict;
  dedup_engine::DedupEngine dedup;
  utils::Arena arena;
};

// Each case through a fresh road with the given switches.
void expect_cases(const std::vector<Case>& cases, GenericTextOptions options = {}) {
  // A new Road for each row keeps keys and lines seen in one case from changing the output of the
  // next.
  for (const auto& c : cases) {
    Road road(options);
    EXPECT_EQ(road.compress(c.input), c.expected) << c.label;
  }
}

}  // namespace

TEST(GenericText, NameAndPriority) {
  GenericTextPlugin p;
  EXPECT_EQ(p.name(), "generic_text");
  EXPECT_EQ(p.priority(), 160);
}

TEST(GenericText, CleansUpTheDefaultWay) {
  const std::vector<Case> cases = {
      {"escapes", "\x1b[31mred\x1b[0m\n", "red\n"},
      {"long escaped lines fold", "\x1b[32ma long line of build output, coloured green\x1b[0m  \n"
                                  "\x1b[32ma long line of build output, coloured green\x1b[0m\n",
       "a long line of build output, coloured green \u00D72\n"},
      {"blank run", "a\n\n\n\nb", "a\n\nb"},
      {"only blanks", "\n\n\n", "\n"},
      {"tabs kept, trailing blanks trimmed", "x\ty \t \n", "x\ty \t\n"},
      {"tab-separated columns", "2024-05-01 08:30:00 status\tinstalled\nprocessor\t: 0\n",
       "2024-05-01 08:30:00 status\tinstalled\nprocessor\t: 0\n"},
      {"empty fields of a TSV row", "id\tname\tscore\n2\tbob\t\n\t\t\n\n\t\t\n", "id\tname\tscore\n2\tbob\t\n\t\t\n\n\t\t\n"},
      {"rows of empty fields fold as lines", "a\n\t\n\t\n", "a\n\t \u00D72\n"},
      {"carriage-return redraw", "50%\r75%\r100%", "100%"},
      {"clock times kept, so equal lines at different times stay apart",
       "12:00:01 tick\n12:00:02 tick\n12:00:02 tick\n", "12:00:01 tick\n12:00:02 tick \u00D72\n"},
      {"ISO stamp with fraction and zone", "2024-05-01T08:30:00.123Z ok", "2024-05-01T08:30:00.123Z ok"},
      {"fold without final line feed", "same\nsame\nsame", "same \u00D73"},
      {"fold is not length-guarded", "a\na", "a \u00D72"},
      {"stray carriage return before line end", "a\r\r\nb", "a\r\nb"},
      {"white-space-only line is blank", "a\n\u00A0\n\n\nb\n", "a\n\u00A0\nb\n"},
      {"empty", "", ""},
  };
  expect_cases(cases);
}

// Each kept line keeps its line end, and the text keeps or lacks its final line feed.
TEST(GenericText, KeepsLineEndsAndTheFinalLineFeed) {
  const std::vector<Case> cases = {
      {"CRLF line with tab and trailing blanks", "x\ty \t \r\n", "x\ty \t\r\n"},
      {"CRLF text", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"CRLF blank run", "a\r\n\r\n\r\n\r\nb", "a\r\n\r\nb"},
      {"CRLF fold", "same\r\nsame\r\n", "same \u00D72\r\n"},
      {"mixed ends", "a\r\nb\nc\r\n", "a\r\nb\nc\r\n"},
      {"trailing blank lines with final LF", "x\n\n\n", "x\n\n"},
      {"white-space last line without LF", "a\n  ", "a\n  "},
      {"tab last line after a blank", "a\n\n\t", "a\n\n\t"},
      {"redraw to blanks on the last line", "a\nabc\r  ", "a\n  "},
      {"final lone CR", "a\nb\r", "a\nb\r"},
      {"redraw ending in CR", "50%\r100%\r", "100%\r"},
      {"only a line feed", "\n", "\n"},
  };
  expect_cases(cases);
}

// The two switches that lose data are off by default; set, they behave as documented.
TEST(GenericText, MasksTimesAndTabsWhenAsked) {
  GenericTextOptions o;
  o.mask_timestamps = true;
  o.tabs_to_spaces = true;
  // Masking runs before folding, so lines that differ only in their time become equal and fold.
  // The mask takes in the blanks after the stamp and writes one space, which stays even when
  // nothing follows: "12:00:01\n" gives "[T] \n". Tabs turn into one space apiece, so "q\t\tr"
  // becomes "q  r", and a line of tabs now counts as blank.
  const std::vector<Case> cases = {
      {"times masked before folding", "12:00:01 tick\n12:00:02 tick\n12:00:03 tock", "[T] tick \u00D72\n[T] tock"},
      {"zone taken with the stamp", "2024-05-01T08:30:00.123Z ok\n2024-05-01T08:30:00+02:00 ok", "[T] ok \u00D72"},
      {"date, comma fraction, blanks", "2024-05-01 08:30:00,5  ok", "[T] ok"},
      {"bracketed time untouched", "[08:30:00] ok", "[08:30:00] ok"},
      {"non-ASCII digits", "\u0661\u0662:\u0660\u0660:\u0660\u0661 x", "[T] x"},
      {"time alone", "12:00:01\n", "[T] \n"},
      {"a zone needs its digits", "12:00:01+ok", "[T] +ok"},
      {"tabs", "x\ty \t \n", "x y\n"},
      {"tabs between and after fields", "p\tq\t\tr\t\n", "p q  r\n"},
      {"a line of tabs is blank", "a\n\t\t\nb", "a\n\nb"},
      {"a last line of tabs keeps its blanks", "a\n\t \t", "a\n   "},
      {"tabs in a folded run", "k\tv\t\nk\tv\n", "k v \u00D72\n"},
  };
  expect_cases(cases, o);
}

TEST(GenericText, DetectsAnyNonBlankText) {
  GenericTextPlugin p;
  text_slicer::Slice slice;
  slice.text = utils::CowText::owned("  \n\t ");
  auto d = p.detect(slice);
  EXPECT_FALSE(d.claims);
  // The confidence is the same 0.11 whether or not the slice is claimed, so claims is the field
  // that tells the two apart.
  EXPECT_FLOAT_EQ(d.confidence, 0.11f);
  slice.text = utils::CowText::owned("\u3000\u00A0");  // Unicode white space only
  EXPECT_FALSE(p.detect(slice).claims);
  slice.text = utils::CowText::owned("x");
  d = p.detect(slice);
  EXPECT_TRUE(d.claims);
  EXPECT_FLOAT_EQ(d.confidence, 0.11f);
}

TEST(GenericText, NoiseLines) {
  // Noise is a line of rule or progress marks, a percentage, or both together, with blanks allowed
  // around and between.
  for (const char* noise : {"-----", "===>", "\u00B7 \u00B7 \u00B7", "45%", "  ~~~  ", "=====> 60%", "#*._"}) {
    EXPECT_TRUE(is_noise_line(noise)) << noise;
  }
  // One letter is enough to keep a line, and so is a tab between marks or a percent sign with no
  // digits before it. Empty and blank lines are not noise either; they fall under the blank-line
  // rules.
  for (const char* kept : {"45% done", "a-b", "", "   ", "--\t--", "50 %x", "\u00B7%"}) {
    EXPECT_FALSE(is_noise_line(kept)) << kept;
  }
  // The lengths are given explicitly because a view built from a plain literal would end at the
  // NUL, and the bytes after it would never be tested.
  for (std::string_view kept : {std::string_view("45\0%", 4), std::string_view("--\0--", 5)}) {
    EXPECT_FALSE(is_noise_line(kept)) << kept;
  }
}

TEST(GenericText, DropsNoiseLinesWhenAsked) {
  GenericTextOptions o;
  o.drop_noise_lines = true;
  // Dropping the last line must not leave a line feed at the end of a text that had none:
  // "a\n-----" becomes "a", and "a\n\n-----" also loses the blank line before the noise. A text of
  // noise alone that ended in a line feed keeps just that.
  const std::vector<Case> cases = {
      {"mixed", "title\n-----\n===>\n\u00B7 \u00B7 \u00B7\n45%\n45% done\na-b\n", "title\n45% done\na-b\n"},
      {"dropped last line keeps no final LF", "a\n-----", "a"},
      {"blank left last goes too", "a\n\n-----", "a"},
      {"all noise with final LF", "-----\n", "\n"},
  };
  expect_cases(cases, o);
}

TEST(GenericText, KeysLongLinesWhenAsked) {
  GenericTextOptions o;
  o.dictionary_lines = true;
  Road road(o);
  // The two lengths straddle the limit for keying: 24 characters get a key, 23 stay as text.
  const std::string long_line(24, 'q');
  const std::string short_line(23, 'r');
  const std::string input = long_line + "\r\n" + short_line + "\n";
  const std::string packed = road.compress(input);
  // The key stands for the line without its carriage return, so "\r\n" follows "$M1" unchanged.
  // The number 1 relies on the Road being new.
  EXPECT_EQ(packed, "$M1\r\n" + short_line + "\n");
  EXPECT_EQ(road.restore(packed, road.manager->snapshot()), input);

  // Without a manager the engine hands the line back: nothing changes.
  GenericTextPlugin plugin(o);
  dictionary_engine::DictionaryEngine bare;
  dedup_engine::DedupEngine dedup;
  utils::Arena arena;
  text_slicer::Slice slice;
  slice.text = utils::CowText::borrowed(input);
  auto outcome = plugin.compress(slice, bare, dedup, arena);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.value().tokens.at(0).value(), input);
}

TEST(GenericText, DeduplicatesLinesAcrossSlicesWhenAsked) {
  GenericTextOptions o;
  o.dedup_lines = true;
  Road road(o);
  const std::string line = "connection reset by peer on port 8443";
  const std::string first = line + "\nother\n";
  const std::string second = "again\n" + line;
  // The order matters: the first sighting is written out in full, and only the repeat in the
  // second slice becomes a key. Both calls must share one Road, or the line would look new again.
  EXPECT_EQ(road.compress(first), first);
  const std::string packed = road.compress(second);
  EXPECT_EQ(packed, "again\n$M1");
  EXPECT_EQ(road.restore(packed, road.manager->snapshot()), second);
}

// The one-pass test for a text with nothing to clean up agrees with the clean-up line by line: a text it
// passes comes back as it is, and tidy_text gives what the whole clean-up gives with every switch set.
TEST(GenericText, TidyTextsAreToldWithoutCuttingLines) {
  struct TidyCase {
    const char* label;
    std::string text;
    bool tidy;  // with the default switches
  };
  const std::vector<TidyCase> cases = {
      {"empty", "", true},
      {"lines with a final line feed", "2024-05-01 08:30:00 status installed a\n2024-05-01 08:30:01 b\n", true},
      {"no final line feed", "a\nb", true},
      {"one blank line between", "a\n\nb\n", true},
      {"blank lines at the end", "a\n\n", true},
      {"tabs and a tab last", "x\ty\t\n\t\t\n", true},
      {"indented", "  a\n    b\n", true},
      {"equal lines apart", "a\nb\na\n", true},
      {"blank run", "a\n\n\nb\n", false},
      {"blank run of other white space", "a\n\u00A0\n \u00A0x\n\v\n\n", false},
      {"rows of tabs apart from blanks", "a\n\t\n\n\t\n", true},
      {"trailing blank", "a \nb\n", false},
      {"trailing blank last", "a\nb ", false},
      {"only blanks last", "a\n  ", false},
      {"repeated line", "a\nb\nb\n", false},
      {"repeated last line without line feed", "b\nb", false},
      {"repeated first lines", "\n\n", false},
      {"escape", "\x1b[31mred\x1b[0m\n", false},
      {"CRLF", "a\r\nb\r\n", false},
      {"redraw", "50%\r100%\n", false},
      {"lone CR last", "a\r", false},
  };
  GenericTextOptions every;
  // Adds the lossy switches to those on by default. The two keying switches stay off, so the
  // output depends on the clean-up alone.
  every.tabs_to_spaces = every.mask_timestamps = every.drop_noise_lines = true;
  GenericTextOptions none;
  // Turns off the three clean-ups that are on by default.
  none.squeeze_blank_lines = none.trim_trailing_whitespace = none.collapse_repeats = false;
  for (const auto& c : cases) {
    EXPECT_EQ(is_tidy(GenericTextOptions{}, c.text), c.tidy) << c.label;
    for (const GenericTextOptions& o : {GenericTextOptions{}, every, none}) {
      auto manager = dictionary_manager::DictionaryManager::create();
      auto dict = dictionary_engine::DictionaryEngine::with_manager(manager);
      dedup_engine::DedupEngine dedup;
      const std::string whole = tidy_text_line_by_line(o, c.text, dict, dedup);
      // The check goes one way only. A false answer just means the full pass has to run, and that
      // pass may still change nothing, as with "a\r\nb\r\n".
      if (is_tidy(o, c.text)) EXPECT_EQ(whole, c.text) << c.label;
      EXPECT_EQ(tidy_text(o, c.text, dict, dedup), whole) << c.label;
    }
  }
  // With the lossy switches set the answer is false even for this text, which has no tab, time or
  // noise line, so the full clean-up decides.
  EXPECT_FALSE(is_tidy(every, "a\nb\n"));
  // Trailing blank, blank run and repeated line all pass once their switches are off.
  EXPECT_TRUE(is_tidy(none, "a \n\n\n\na\na\n"));
}

// Text the clean-up has nothing to do to comes back byte for byte.
TEST(GenericText, CleanTextRoundTrips) {
  // Several inputs already look like plugin output, with "$P1", "[T]" or a fold count in them, and
  // must survive as ordinary text.
  const std::vector<std::string> inputs = {
      "plain line\nsecond line\n",
      "no final line feed\nlast",
      "windows\r\nline ends\r\n",
      "mixed\r\nends\nand none",
      "costs $5 and $$ and $P1 and $M1\n",
      "$\n$$\n$P1\n",
      "a\n\nb\n",
      "unicode caf\u00E9 \u00D7 \u2603\n",
      "x \u00D72\n[T] already\n",
      "  indented\n    more\n",
      "final lone CR\r",
      "2024-05-01T08:30:00.123Z ok\n08:30:01 next\n",
      "name\tsize\tmodified\nlib.so\t4096\t2024-05-01\n\tindented by a tab\n",
  };
  for (const auto& input : inputs) {
    Road road;
    road.expect_round_trip(input);
  }
}

TEST(GenericText, LosslessThroughTheDictionaryWithEveryKeyingPassOn) {
  GenericTextOptions o;
  o.dictionary_lines = true;
  o.dedup_lines = true;
  Road road(o);
  // Both trips share one Road, so the long line comes back in the second with its key already
  // known, this time ending in "\n" instead of "\r\n". The literal "$M1" line is longer than the
  // key itself, so restore leaves it alone.
  road.expect_round_trip("a fairly long line of build output here\r\nshort\n$M1 literal text\n");
  road.expect_round_trip("short\na fairly long line of build output here\nend");
}

TEST(GenericText, DecompressLeavesForeignTextUntouched) {
  GenericTextPlugin p;
  dictionary_engine::Dictionary dictionary;
  // Both keys exist in the dictionary, yet decompress must not expand them, not even "$P1" alone
  // on a line. Resolving keys is a separate step, which Road::restore imitates for macros.
  dictionary.paths["$P1"] = "/usr/lib";
  dictionary.macros["$M1"] = "a macro";
  for (const std::string text : {"$", "$$", "$P1", "x $P1 y $$ $M1\n", "a\r\nb\r\n", "no final", "\r",
                                 "[T] tick \u00D72", ""}) {
    EXPECT_EQ(p.decompress(text, dictionary), text);
  }
}
