/*
 * Checks that a document of text, dictionary and marker tokens is turned back into the right text,
 * or fails with the right error. A test builds a document and a RehydrationPipeline, then hands
 * both to restored() or failure(), which run rehydrate_with and give back the text or the error
 * string. Because errors are compared as whole strings, both the code and the token it names are
 * pinned. TracePlugin makes the order of decoding visible in the output, and the later tests cover
 * AI mode filtering and the limit on expanded size.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/output/json.hpp"
#include "core/rehydration_pipeline/types.hpp"
#include "core/utils/expansion_budget.hpp"
#include "core/utils/pipeline_marker.hpp"

namespace {

using ql::core::dictionary_engine::Dictionary;
using ql::core::output::CompressionOutput;
using ql::core::output::MarkerKind;
using ql::core::output::Token;
using ql::core::plugin_dispatcher::CompressOutcome;
using ql::core::plugin_dispatcher::Detection;
using ql::core::plugin_dispatcher::ExecutionError;
using ql::core::plugin_dispatcher::Plugin;
using ql::core::text_slicer::Slice;
using namespace ql::core::rehydration_pipeline;
namespace utils = ql::core::utils;

// A plugin whose decoding appends "<name>;" to the text and records the text it was given.
class TracePlugin : public Plugin {
 public:
  // The plugin owns neither the name nor the vector, so both must outlive it: names are string
  // literals and each seen vector is declared before the plugin list. A null seen turns recording
  // off.
  TracePlugin(std::string_view name, uint8_t priority, std::vector<std::string>* seen = nullptr)
      : name_(name), priority_(priority), seen_(seen) {}
  std::string_view name() const override { return name_; }
  uint8_t priority() const override { return priority_; }
  Detection detect(const Slice&) const override { return {}; }
  CompressOutcome compress(const Slice&, ql::core::dictionary_engine::DictionaryEngine&,
                           ql::core::dedup_engine::DedupEngine&, utils::Arena&) const override {
    return ExecutionError::other("not used");
  }
  std::string decompress(std::string_view text, const Dictionary&) const override {
    // Recorded before the suffix is added, so seen shows the input of this step and not its
    // result.
    if (seen_) seen_->emplace_back(text);
    return std::string(text) + std::string(name_) + ";";
  }

 private:
  std::string_view name_;
  uint8_t priority_;
  std::vector<std::string>* seen_;
};

CompressionOutput document(std::vector<Token> tokens) {
  CompressionOutput out;
  out.tokens = std::move(tokens);
  return out;
}

CompressionOutput text_document(std::string text) { return document({Token::text(std::move(text))}); }

// Lenient unless a test passes false. The dictionary is taken by value, so one test can build
// several pipelines from the same one.
RehydrationPipeline pipeline(Dictionary dict = {}, bool allow_unresolved = true, PluginList plugins = {}) {
  return RehydrationPipeline(std::move(dict), std::move(plugins), allow_unresolved);
}

std::string restored(const RehydrationPipeline& p, const CompressionOutput& doc, bool ai_mode = false) {
  auto r = p.rehydrate_with(doc, ai_mode);
  // The streamed r.error() is evaluated only when the expectation fails, so it is not read on a
  // success. EXPECT lets the test go on, hence the empty string returned below.
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r.has_value() ? r.value() : std::string();
}

std::string failure(const RehydrationPipeline& p, const CompressionOutput& doc, bool ai_mode = false) {
  auto r = p.rehydrate_with(doc, ai_mode);
  // On an unexpected success the empty string returned below also fails the caller's comparison
  // with an error text.
  EXPECT_FALSE(r.has_value());
  return r.has_value() ? std::string() : r.error().to_string();
}

TEST(Rehydration, JoinsTextDictRefAndMarkerTokens) {
  Dictionary dict;
  dict.macros["$M1"] = "hello";
  auto doc = document({Token::text("a "), Token::dict_ref("$M1"), Token::marker(MarkerKind::LogLine, " end")});
  EXPECT_EQ(restored(pipeline(dict), doc), "a hello end");
  EXPECT_EQ(restored(pipeline(dict, false), doc), "a hello end");
}

TEST(Rehydration, UnknownDictRefStaysOrFailsInStrictMode) {
  // The same missing key is kept as written in lenient mode and named in the error in strict mode.
  auto doc = document({Token::text("x "), Token::dict_ref("$M99")});
  EXPECT_EQ(restored(pipeline(), doc), "x $M99");
  EXPECT_EQ(failure(pipeline({}, false), doc), "E_REHYDRATION_DICT_RESOLUTION_FAILED:$M99");
  // A DictRef whose value names a token the dictionary lacks fails on that token.
  Dictionary dict;
  dict.macros["$M1"] = "see $P7 here";
  EXPECT_EQ(failure(pipeline(dict, false), document({Token::dict_ref("$M1")})),
            "E_REHYDRATION_DICT_RESOLUTION_FAILED:$P7");
}

TEST(Rehydration, StrictModeChecksTheWholeText) {
  // A token found in plain text has its own error code, distinct from the one for a DictRef that
  // cannot be resolved.
  EXPECT_EQ(failure(pipeline({}, false), text_document("cost $P5")), "E_REHYDRATION_UNKNOWN_TOKEN:$P5");
  // Neither piece counts as a token: in "$P5x" a letter follows the digits, and the last "$" has
  // nothing after it.
  EXPECT_EQ(restored(pipeline({}, false), text_document("cost $P5x and US$")), "cost $P5x and US$");
  EXPECT_EQ(restored(pipeline(), text_document("cost $P5")), "cost $P5");
  Dictionary dict;
  dict.paths["$P5"] = "/srv/app.log";
  EXPECT_EQ(restored(pipeline(dict, false), text_document("cost $P5")), "cost /srv/app.log");
}

// The cases fix what a token looks like: "$", a known uppercase kind, at least one digit, and no
// letter straight after. Text may touch it in front, as in "x$C7", and "$$P1" still matches from
// the second "$". AI mode passes over directory tokens but scans on, so "$D9 $M2" gives "$M2".
TEST(Rehydration, FindsUnresolvedTokens) {
  struct Case {
    const char* text;
    bool ai_mode;
    std::optional<std::string> hit;
  } cases[] = {
      {"a $PK3 b", false, "$PK3"}, {"$P12", false, "$P12"}, {"$M4.", false, "$M4"},
      {"x$C7", false, "$C7"},      {"$D9/src", false, "$D9"}, {"$D9/src", true, std::nullopt},
      {"$D9 $M2", true, "$M2"},    {"$PK $P $PX1 $P12a $p12 $Q5 $", false, std::nullopt},
      {"$$P1", false, "$P1"},      {"", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_unresolved_dict_token(c.text, c.ai_mode), c.hit) << c.text;
}

TEST(Rehydration, PluginsDecodeInAscendingPriorityWithStableTies) {
  std::vector<std::string> seen;
  PluginList plugins;
  // Added as 160, 0, 160, 20 so that insertion order cannot pass for priority order; the two at
  // 160 must keep their insertion order.
  plugins.push_back(std::make_unique<TracePlugin>("first160", 160, &seen));
  plugins.push_back(std::make_unique<TracePlugin>("zero", 0, &seen));
  plugins.push_back(std::make_unique<TracePlugin>("second160", 160, &seen));
  plugins.push_back(std::make_unique<TracePlugin>("mid", 20, &seen));
  auto p = pipeline({}, true, std::move(plugins));
  // The list is already sorted before the first rehydration.
  EXPECT_EQ(p.plugins()[0]->name(), "zero");
  EXPECT_EQ(restored(p, text_document("t:")), "t:zero;mid;first160;second160;");
  // Every plugin sees the whole text as the previous one left it.
  EXPECT_EQ(seen, (std::vector<std::string>{"t:", "t:zero;", "t:zero;mid;", "t:zero;mid;first160;"}));
}

TEST(Rehydration, ObserverGetsEachPluginAndSkipsReentrantCalls) {
  PluginList plugins;
  plugins.push_back(std::make_unique<TracePlugin>("b", 5));
  plugins.push_back(std::make_unique<TracePlugin>("a", 1));
  auto p = pipeline({}, true, std::move(plugins));
  std::vector<std::string> names;
  bool nested_ok = false;
  p.set_decompress_observer([&](std::string_view plugin, double ms) {
    EXPECT_GE(ms, 0.0);
    names.emplace_back(plugin);
    // The name is stored before this check, so if a nested run did notify the observer, it would
    // see a size of 2 or more and not start yet another run.
    if (names.size() == 1) {
      // A rehydration started from inside the observer runs, but records nothing.
      auto inner = p.rehydrate(text_document("in:"));
      nested_ok = inner.has_value() && inner.value() == "in:a;b;";
    }
  });
  // Plugins run even on empty text. The names below must be exactly two, since the nested run
  // would have added two more.
  EXPECT_EQ(restored(p, text_document("")), "a;b;");
  EXPECT_TRUE(nested_ok);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

TEST(Rehydration, PipelineTagsThroughTheWholePipeline) {
  // The converter's lines come back as tags; a user's literal "$PL" (escaped when written, also inside a
  // deduplicated line) comes back as written.
  Dictionary dict;
  dict.macros["$M1"] = utils::escape_pipeline_markers("$PL is our planner\n");
  // Only the user's text goes through the escape; the "$PL" lines joined in front of it stay raw
  // and so play the converter's part. The value of $M1 is escaped too, so the unescaping must also
  // reach text that came from the dictionary.
  std::string user = utils::escape_pipeline_markers("$PL literal\nmid $PL\n");
  auto doc = document({Token::text("$PL Start\n[T+0ms] $PL deploy\n" + user), Token::dict_ref("$M1")});
  EXPECT_EQ(restored(pipeline(dict), doc),
            "[Pipeline] Start\n[T+0ms] [Pipeline] deploy\n$PL literal\nmid $PL\n$PL is our planner\n");
}

TEST(Rehydration, FuzzyDuplicateLinesAreLeftAsWrittenByDefault) {
  // The carriage return and the missing final line end must survive as well.
  const std::string text = "x // [FUZZY_DUP] base=cp a.txt b.txt, patch=2:b.txt->c.txt\r\nlast";
  EXPECT_EQ(restored(pipeline(), text_document(text)), text);
}

TEST(Rehydration, FuzzyDuplicateExpansionWhenSwitchedOn) {
  Dictionary dict;
  dict.macros["$M1"] = "cp a.txt b.txt";
  // A patch is index:old->new, the index counting words from 0, so 2 picks "b.txt" in "cp a.txt
  // b.txt". The old word is not compared: "1:q->s" still replaces "a.txt". An index out of range,
  // a non-number, a second arrow or a second colon makes that entry do nothing, while "+0" reads
  // as 0 and an empty new word deletes. Of two patch fields the last counts. Spaces in the base
  // are kept, and a line with no base or an empty one stays whole.
  struct Case {
    const char* line;
    const char* expected;
  } cases[] = {
      {"x // [FUZZY_DUP] base=$M1, patch=2:b.txt->c.txt", "cp a.txt c.txt"},
      {"x // [FUZZY_DUP] base=$M1, patch=7:b.txt->c.txt", "cp a.txt b.txt"},
      {"x // [FUZZY_DUP] base=$M1, patch=x:b.txt->c.txt", "cp a.txt b.txt"},
      {"x // [FUZZY_DUP] base=$M1, patch=+0:cp->mv,2:b->", "mv a.txt "},
      {"x // [FUZZY_DUP] base=$M1, patch=0:a->b->c,1:z:y->w", "cp a.txt b.txt"},
      {"x // [FUZZY_DUP] base=$M1, patch=2:q->r, patch=1:q->s", "cp s b.txt"},
      {"x // [FUZZY_DUP] base=  two  words , patch=1:w->x", "  two  x "},
      {"x // [FUZZY_DUP] base=$M1", "cp a.txt b.txt"},
      {"x // [FUZZY_DUP] patch=0:a->b", "x // [FUZZY_DUP] patch=0:a->b"},
      {"x // [FUZZY_DUP] base=, patch=0:a->b", "x // [FUZZY_DUP] base=, patch=0:a->b"},
  };
  for (const auto& c : cases) {
    auto p = pipeline(dict);
    p.set_expand_fuzzy_duplicates(true);
    EXPECT_EQ(restored(p, text_document(c.line)), c.expected) << c.line;
  }
  // Only tagged lines change: other lines keep their line ends, no line end is added.
  auto p = pipeline(dict);
  p.set_expand_fuzzy_duplicates(true);
  EXPECT_EQ(restored(p, text_document("a\r\nx // [FUZZY_DUP] base=$M1, patch=0:cp->mv\r\nend")),
            "a\r\nmv a.txt b.txt\r\nend");
}

TEST(Rehydration, AiModeKeepsAlertsWithNeighboursAndNotableLines) {
  // The alert keeps one line on each side, so "compiling a" is one skipped line and "compiling d"
  // and "compiling e" are two. The final line end does not count as a further line.
  auto doc = text_document("compiling a\ncompiling b\nerror: x\ncompiling c\ncompiling d\ncompiling e\n");
  EXPECT_EQ(restored(pipeline(), doc, true),
            "... [Quenchlet AI Mode: Skipped 1 normal build lines] ...\n"
            "compiling b\nerror: x\ncompiling c\n"
            "... [Quenchlet AI Mode: Skipped 2 normal build lines] ...\n");
  // Notable lines are kept without neighbours: both "noise" lines touch one and are still skipped.
  auto notable = text_document("noise\n========== done\n$D1: 3 files\nExit code 0\n耗时 3s\nnoise\n");
  EXPECT_EQ(restored(pipeline(), notable, true),
            "... [Quenchlet AI Mode: Skipped 1 normal build lines] ...\n"
            "========== done\n$D1: 3 files\nExit code 0\n耗时 3s\n"
            "... [Quenchlet AI Mode: Skipped 1 normal build lines] ...\n");
  EXPECT_EQ(restored(pipeline(), doc, false), doc.tokens[0].value());
}

TEST(Rehydration, AiModeNotesTheBaseTimestampOnlyInThatMode) {
  auto doc = text_document("[T+0ms] build failed\n");
  // The note goes in front of the filtered text, followed by a blank line, and is not counted as a
  // line by the filter.
  doc.metadata.base_timestamp = "2024-01-01T00:00:00Z";
  EXPECT_EQ(restored(pipeline(), doc, true),
            "Note: [T+Xms] are relative to Base Timestamp 2024-01-01T00:00:00Z\n\n[T+0ms] build failed\n");
  EXPECT_EQ(restored(pipeline(), doc, false), "[T+0ms] build failed\n");
}

TEST(Rehydration, AiModeResolutionInStrictMode) {
  Dictionary dict;
  dict.directories["$D3"] = "/home/u/src";
  dict.macros["$M1"] = "step FAILED";
  dict.macros["$M2"] = "routine step";
  // $M1 holds an alert word, so its value is kept, while the value of $M2 is dropped and replaced
  // by the "noise events" note. $D3 stays a token even though the dictionary has it, and the
  // strict check must let it pass.
  auto doc = document({Token::text("fatal in $D3/a.c\n"), Token::dict_ref("$M1"), Token::text("\n"),
                       Token::dict_ref("$M2"), Token::text("\n")});
  // Directory tokens stand; the dropped macro's note survives the line filter.
  EXPECT_EQ(restored(pipeline(dict, false), doc, true),
            "fatal in $D3/a.c\nstep FAILED\n\n"
            "... [Quenchlet AI Mode: Skipped 1 noise events] ...\n"
            "... [Quenchlet AI Mode: Skipped 1 normal build lines] ...\n");
  EXPECT_EQ(failure(pipeline({}, false), text_document("in $D3/a.c"), false), "E_REHYDRATION_UNKNOWN_TOKEN:$D3");
}

// Ten macros, each four copies of the next: a small document that would expand to gigabytes.
Dictionary nested_dictionary() {
  Dictionary dict;
  for (int i = 1; i < 10; ++i) {
    std::string next = "$M" + std::to_string(i + 1) + " ";
    dict.macros["$M" + std::to_string(i)] = next + next + next + next;
  }
  // The chain ends here, as this is the one value that names no key. From $M1 it is reached 4^9 =
  // 262144 times, which at 64 bytes each comes to 16 MiB before the spaces, well past the 1 MiB
  // limit set by the test.
  dict.macros["$M10"] = std::string(64, 'x');
  return dict;
}

TEST(Rehydration, NestedValuesBeyondTheBudgetFail) {
  std::vector<std::string> seen;
  PluginList plugins;
  plugins.push_back(std::make_unique<TracePlugin>("resolver", 0, &seen));
  auto p = pipeline(nested_dictionary(), true, std::move(plugins));
  p.set_max_output_bytes(1 << 20);
  EXPECT_EQ(failure(p, document({Token::dict_ref("$M1")})), "E_REHYDRATION_DICT_RESOLUTION_FAILED:$M1");
  // The error names $M1 although the text names $M3, and further down even plain text fails the
  // same way: rehydrate_with works out the dictionary's values whether or not the document uses
  // them.
  EXPECT_EQ(failure(p, text_document("$M3"), true), "E_REHYDRATION_DICT_RESOLUTION_FAILED:$M1");
  // Refused before any plugin (which may resolve tokens on its own) sees the text.
  EXPECT_TRUE(seen.empty());
  // The same holds where no plugin runs, and for a token standing in text.
  auto tokens_only = p.rehydrate_tokens_with({Token::text("a"), Token::dict_ref("$M2")}, false);
  ASSERT_FALSE(tokens_only.has_value());
  // Here the failing token is the one that was asked for, $M2, not the first macro of the
  // dictionary.
  EXPECT_EQ(tokens_only.error().to_string(), "E_REHYDRATION_DICT_RESOLUTION_FAILED:$M2");
  EXPECT_EQ(failure(p, text_document("plain text")), "E_REHYDRATION_DICT_RESOLUTION_FAILED:$M1");
  // A modest nesting within the budget resolves.
  Dictionary dict;
  dict.directories["$D1"] = "/srv/app";
  dict.paths["$P1"] = "$D1/main.c";
  auto fits = pipeline(dict);
  // The result takes 4 + 15 + 3 = 22 bytes, within 64. With the limit at 10 below, $D1 alone would
  // fit with its 8 bytes but the 15 of $P1 do not, so the error names $P1.
  fits.set_max_output_bytes(64);
  EXPECT_EQ(restored(fits, document({Token::text("see "), Token::dict_ref("$P1"), Token::text(":10")})),
            "see /srv/app/main.c:10");
  fits.set_max_output_bytes(10);
  EXPECT_EQ(failure(fits, document({Token::dict_ref("$P1")})), "E_REHYDRATION_DICT_RESOLUTION_FAILED:$P1");
}

// Each mention of a repeated key earns the room of its value, whether or not an enclosing budget (which
// is charged for every mention) is installed; a key the dictionary lacks stays as written.
TEST(Rehydration, EveryMentionOfARepeatedKeyEarnsItsRoom) {
  constexpr size_t kValue = 64 << 10;
  constexpr size_t kMentions = 200;  // 12.5 MiB restored: past what the document's own bytes earn
  Dictionary dict;
  // One byte short plus the line end makes the value exactly kValue bytes.
  dict.macros["$M1"] = std::string(kValue - 1, 'x') + "\n";
  std::vector<Token> tokens;
  for (size_t i = 0; i < kMentions; ++i) {
    tokens.push_back(Token::dict_ref("$M1"));
    tokens.push_back(Token::dict_ref("$M9"));
  }
  const std::string expected = [&] {
    std::string text;
    for (size_t i = 0; i < kMentions; ++i) text += dict.macros["$M1"] + "$M9";
    return text;
  }();
  auto p = pipeline(dict);
  for (bool enclosed : {false, true}) {
    // 2^40 bytes is far above what is restored, so the enclosing budget is charged but never the
    // limit. It is declared before the scope so that the scope, which uses it, is destroyed first.
    utils::ExpansionBudget outer(uint64_t{1} << 40);
    std::optional<utils::ExpansionScope> scope;
    if (enclosed) scope.emplace(outer);
    auto back = p.rehydrate_tokens_with(tokens, false);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    // A plain comparison keeps a mismatch from printing megabytes of text.
    EXPECT_TRUE(*back == expected) << "enclosed " << enclosed;
    // Checks both directions: with the scope, at least 200 * 65536 bytes are charged to outer;
    // without it, outer stays below that.
    EXPECT_EQ(outer.spent() >= kMentions * kValue, enclosed);
  }
}

// Keys of every length up to past 16 bytes, those of one length differing in a single byte at each place,
// each named twice among texts of every length up to past 32 bytes: joined over the document's own buffer
// (the reader's copy the tokens borrow from) and from tokens of their own, every value is the one of its key.
TEST(Rehydration, KeysDifferingInOneByteRestoreTheirOwnValues) {
  Dictionary dict;
  std::vector<Token> tokens;
  std::string expected;
  size_t text_size = 0;
  for (size_t size = 1; size <= 20; ++size) {
    for (size_t at = 0; at < size; ++at) {
      for (char c : {'1', '2'}) {
        // With size 3, at 1 and c '2' the key is "$M727" and its value "M727=3012;". The two keys
        // made at one place differ only in that byte, so a lookup that skipped it would return the
        // wrong value. The value drops the "$", so it is not taken for a token and expanded again.
        std::string key = "$M" + std::string(size, '7');
        key[2 + at] = c;
        const std::string value = key.substr(1) + "=" + std::to_string(size * 100 + at) + c + ";";
        dict.macros[key] = value;
        for (int mention = 0; mention < 2; ++mention) {
          // The counter runs on across all keys, so lengths cycle through 0 to 40 and meet keys of
          // different lengths, empty texts included.
          std::string text(text_size++ % 41, ' ');
          for (size_t j = 0; j < text.size(); ++j) text[j] = static_cast<char>('A' + (j + at) % 26);
          tokens.push_back(Token::text(text));
          tokens.push_back(Token::dict_ref(key));
          expected += text + value;
        }
      }
    }
  }
  CompressionOutput doc;
  doc.tokens = tokens;
  doc.dictionary = dict;
  EXPECT_TRUE(restored(pipeline(dict), doc) == expected);

  const std::string json = ql::core::output::write_output(doc);
  std::string backing;
  // The tokens read here point into backing, so it must stay alive and unchanged until the
  // rehydration below is done.
  auto read = ql::core::output::read_output_borrowing(json, backing);
  ASSERT_TRUE(read) << read.error();
  // Built before the next line moves the document away, because the dictionary is taken from it.
  const RehydrationPipeline p(read->dictionary, {}, true);
  auto back = p.rehydrate(std::move(*read), &backing);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_TRUE(*back == expected);
}

TEST(Rehydration, ErrorTexts) {
  EXPECT_EQ(RehydrationError::unknown_token("$P1").to_string(), "E_REHYDRATION_UNKNOWN_TOKEN:$P1");
  EXPECT_EQ(RehydrationError::dict_resolution_failed("$M9").to_string(), "E_REHYDRATION_DICT_RESOLUTION_FAILED:$M9");
  // A long token is quoted as its first 80 characters.
  const std::string shown = RehydrationError::unknown_token("$M1 " + std::string(100, 'x')).to_string();
  // "$M1 " takes 4 of the 80 characters, which leaves 76 of the 100 x's before the ellipsis.
  EXPECT_EQ(shown, "E_REHYDRATION_UNKNOWN_TOKEN:$M1 " + std::string(76, 'x') + "\u2026");
}

}  // namespace
