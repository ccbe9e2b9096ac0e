/*
 * Checks a plugin that shrinks Unity and Unreal engine logs. It folds long runs of asset-loading
 * lines into one line with their count, and replaces 32-digit identifiers by short dictionary keys
 * such as $M1. A Road compresses with a dictionary manager whose snapshot turns the keys back into
 * text, while compress_single_text runs without one, so there only changes that need no dictionary
 * can happen. Detection, the masking done by normalize and the word-boundary rule behind find_guid
 * are tested apart.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/dictionary_engine/dictionary.hpp"
#include "plugin_test_support.hpp"
#include "plugins/unity_unreal_plugin/types.hpp"

using namespace ql::core;
using ql::plugins::unity_unreal_plugin::find_guid;
using ql::plugins::unity_unreal_plugin::UnityUnrealPlugin;

namespace {

using Road = ql::test::ManagedRoad<UnityUnrealPlugin>;

// Exactly 32 upper-case hex digits. The boundary cases add one or cut one off to leave the
// accepted form.
const std::string kGuid = "0123456789ABCDEF0123456789ABCDEF";

// Makes n loading lines that differ only in their last number. The line end can be chosen, because
// a fold has to keep the kind of end its run had.
std::string loading(int n, std::string_view end = "\n") {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += "[2024.01.15-10.30.00:123][  0]LogStreaming: Display: Loading Object /Game/Maps/Arena_" + std::to_string(i);
    s += end;
  }
  return s;
}

struct Case {
  const char* label;
  std::string input;
  std::string expected;
};

// Six loading lines are enough to fold and five are not. The summary takes over the end of the
// run's last line: CR LF stays CR LF, and a run that closes the text without a line feed gets
// none. Both kinds of loading line count towards one run, so three of each make six.
TEST(UnityUnrealPlugin, FoldsLongAssetRunsAndKeepsLineEnds) {
  const std::vector<Case> cases = {
      {"six lines fold", "start\n" + loading(6) + "end\n", "start\n[ENGINE_ASSETS: 6 objects loaded]\nend\n"},
      {"a run at the end without final line feed",
       "start\r\n" + loading(6).substr(0, loading(6).size() - 1),
       "start\r\n[ENGINE_ASSETS: 6 objects loaded]"},
      {"uasset lines count, CR LF run keeps its last end",
       "x\n" + loading(3, "\r\n") + "Loading /Game/A.uasset\r\nLoading /Game/B.uasset\r\nLoading /Game/C.uasset\r\ny",
       "x\n[ENGINE_ASSETS: 6 objects loaded]\r\ny"},
  };
  for (const auto& c : cases) EXPECT_EQ(ql::test::compress_single_text(UnityUnrealPlugin(), c.input).text, c.expected) << c.label;

  // Five lines stay, each on its own (paths may become tokens, and come back).
  Road road;
  // The .prefab line follows five loading lines but does not count as a sixth, or this text would
  // fold like those above.
  const std::string five = loading(5) + "Loading /Game/Prefabs/Door.prefab\n";
  const std::string packed = road.compress(five);
  EXPECT_EQ(packed.find("ENGINE_ASSETS"), std::string::npos);
  EXPECT_EQ(std::count(packed.begin(), packed.end(), '\n'), 6);
  EXPECT_EQ(road.manager->snapshot().resolve_recursive(packed), five);
}

TEST(UnityUnrealPlugin, IdentifiersBecomeMacrosAndComeBack) {
  const std::vector<std::string> texts = {
      "LogUObject: Warning: Object " + kGuid + " missing\r\nagain (" + kGuid + ")",
      "Guid=" + kGuid + ",\n" + "\xC3\xA9" + kGuid + " " + kGuid + "\xC2\xB2\n",
  };
  for (const auto& text : texts) {
    // Each text gets a new manager, so its keys do not depend on the texts before it.
    Road road;
    const std::string packed = road.compress(text);
    EXPECT_EQ(road.manager->snapshot().resolve_recursive(packed), text) << text;
  }
  Road road;
  // Both occurrences share one dictionary entry and so the same key.
  EXPECT_EQ(road.compress("LogUObject: " + kGuid + " and " + kGuid + "\n"), "LogUObject: $M1 and $M1\n");
}

// An identifier must stand as a word of its own, so 32 digits inside a run of 33 do not count.
// Neighbours are judged as whole Unicode characters: a check for ASCII letters alone would miss
// that "é" before the digits makes them part of a longer word.
TEST(UnityUnrealPlugin, FindGuidUsesUnicodeWordBoundaries) {
  struct GuidCase {
    const char* label;
    std::string text;
    bool found;
  };
  const std::vector<GuidCase> cases = {
      {"alone", kGuid, true},
      {"between punctuation", "[" + kGuid + "]", true},
      {"lower case", "0123456789abcdef0123456789abcdef", false},
      {"33 digits", kGuid + "0", false},
      {"31 digits", kGuid.substr(1), false},
      {"ASCII letter before", "x" + kGuid, false},
      {"underscore after", kGuid + "_", false},
      {"accented letter before", "\xC3\xA9" + kGuid, false},
      {"CJK letter after", kGuid + "\xE4\xB8\xAD", false},
      {"Devanagari digit after", kGuid + "\xE0\xA5\xA7", false},
      {"no-break space around", "\xC2\xA0" + kGuid + "\xC2\xA0", true},
      {"superscript two after (not a word character)", kGuid + "\xC2\xB2", true},
  };
  for (const auto& c : cases) EXPECT_EQ(find_guid(c.text, 0).has_value(), c.found) << c.label;
}

TEST(UnityUnrealPlugin, KeysNeverRunIntoTheNextCharacter) {
  // "²" is no word character, so the identifier stands as a word, but a key before it would read on.
  Road road;
  const std::string text = "LogHAL: " + kGuid + "\xC2\xB2 and " + kGuid + ".\n";
  const std::string packed = road.compress(text);
  // The choice is made for each occurrence: the same identifier stays in full before "²" and
  // becomes $M1 before the full stop.
  EXPECT_EQ(packed, "LogHAL: " + kGuid + "\xC2\xB2 and $M1.\n");
  EXPECT_EQ(road.manager->snapshot().resolve_recursive(packed), text);
}

// Lines built from identifiers with all kinds of neighbours, paths and plain text come back through the
// dictionary byte for byte, and the rewrite never grows.
TEST(UnityUnrealPlugin, MixedLinesComeBackThroughTheDictionary) {
  const std::vector<std::string> pieces = {
      kGuid, "x" + kGuid, kGuid + "_", "\xC3\xA9", "\xC2\xB2", "\xE0\xA5\xA7", " ", "/", "(", "[", ".",
      "/Game/Maps/Arena", "C:\\Users\\dev\\Project\\Content\\Map.umap", "LogHAL: ", "0x00007ff6a1b2c3d4", "\t",
  };
  const std::vector<std::string> ends = {"\n", "\r\n", "\n\n"};
  // A fixed start value makes all 300 rounds repeatable.
  uint32_t state = 777;
  auto next = [&](size_t n) {
    state = state * 1103515245u + 12345u;
    // Drops the low eight bits, which repeat after short periods in a generator of this kind. n
    // must not be zero.
    return static_cast<size_t>((state >> 8) % n);
  };
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const size_t lines = 1 + next(6);
    for (size_t i = 0; i < lines; ++i) {
      for (size_t k = 1 + next(8); k > 0; --k) text += pieces[next(pieces.size())];
      // The last line gets an end in about half of the rounds, so texts with and without a final
      // line feed are both covered.
      if (i + 1 < lines || next(2) == 0) text += ends[next(ends.size())];
    }
    Road road;
    const std::string packed = road.compress(text);
    // Keys may be longer than what they replace, so the size is checked as well as the way back.
    EXPECT_LE(packed.size(), text.size()) << text;
    EXPECT_EQ(road.manager->snapshot().resolve_recursive(packed), text) << text;
  }
}

TEST(UnityUnrealPlugin, NoOutputIsLongerThanItsInput) {
  // Short paths become longer tokens and nothing else changes: the input comes back whole.
  Road road;
  const std::string text = "LogHAL: /a/b\nx";
  EXPECT_EQ(road.compress(text), text);
  EXPECT_EQ(ql::test::compress_single_text(UnityUnrealPlugin(), "").text, "");
  // Without a manager identifiers stay.
  const std::string with_id = "LogHAL: " + kGuid + "\n";
  EXPECT_EQ(ql::test::compress_single_text(UnityUnrealPlugin(), with_id).text, with_id);
}

// "Loading" and an asset extension count only together, with 0.8; neither is enough alone, since
// other programs print both. Phrases typical of the engines claim the text by themselves with 0.9.
// A text that is not claimed has confidence 0.
TEST(UnityUnrealPlugin, Detect) {
  struct DetectCase {
    const char* label;
    std::string text;
    bool claims;
    float confidence;
  };
  const std::vector<DetectCase> cases = {
      {"LogHAL anywhere", "unrelated\nmore LogHAL text\n", true, 0.9f},
      {"Shader compilation", "Shader compilation done\n", true, 0.9f},
      {"Unloading with blank", "Unloading 5 unused Assets\n", true, 0.9f},
      {"Loading and a prefab", "Loading /Game/Door.prefab\n", true, 0.8f},
      {"Loading and a material", "Loading stone.mat\n", true, 0.8f},
      {"Loading alone", "Loading config\n", false, 0.0f},
      {"asset extension alone", "/Game/Door.uasset\n", false, 0.0f},
      {"empty", "", false, 0.0f},
  };
  for (const auto& c : cases) {
    const auto d = UnityUnrealPlugin().detect(ql::test::slice_of(c.text));
    EXPECT_EQ(d.claims, c.claims) << c.label;
    EXPECT_FLOAT_EQ(d.confidence, c.confidence) << c.label;
  }
}

// An address needs at least 8 hex digits after 0x and at most 16 are masked, so the 7 digits of
// 0x1234567 stay. The identifier after "x" stays too, because it is not a word of its own.
TEST(UnityUnrealPlugin, NormalizeMasksIdentifiersAndAddresses) {
  const UnityUnrealPlugin plugin;
  EXPECT_EQ(plugin.normalize("obj " + kGuid + " at 0x00007ff6a1b2c3d4 and 0x1234abcd"),
            "obj [GUID] at 0x[ADDR] and 0x[ADDR]");
  EXPECT_EQ(plugin.normalize("0x0123456789abcdef0123"), "0x[ADDR]0123");  // 20 digits: the last 4 stay
  EXPECT_EQ(plugin.normalize("0x1234567 x" + kGuid), "0x1234567 x" + kGuid);
}

// The plugin leaves both its summary line and the keys as they are. Turning keys back into text is
// the work of the dictionary snapshot, as the round-trip tests above do it.
TEST(UnityUnrealPlugin, DecompressIsTheIdentity) {
  const std::string text = "[ENGINE_ASSETS: 6 objects loaded]\r\n$M1";
  EXPECT_EQ(UnityUnrealPlugin().decompress(text, dictionary_engine::Dictionary{}), text);
}

}  // namespace
