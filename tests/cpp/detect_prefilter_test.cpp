// The detection prefilter: which plugins' detect a text leaves worth asking, and the literals the plugins
// declare, checked against their detect on real-shaped texts with those literals taken out.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/plugin_dispatcher/detect_prefilter.hpp"
#include "core/plugin_dispatcher/gate_words.hpp"
#include "plugins/infra_tools_common/types.hpp"
#include "plugin_test_support.hpp"
#include "registry.hpp"

namespace ql::test {
namespace {

namespace fs = std::filesystem;
using core::plugin_dispatcher::DetectLiteral;
using core::plugin_dispatcher::DetectPrefilter;

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

size_t find_literal(std::string_view text, const DetectLiteral& lit, size_t from = 0) {
  if (!lit.any_case) return text.find(lit.text, from);
  for (size_t i = from; i + lit.text.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < lit.text.size() && fold(text[i + j]) == fold(lit.text[j])) ++j;
    if (j == lit.text.size()) return i;
  }
  return std::string_view::npos;
}

bool holds_any(std::string_view text, const std::vector<DetectLiteral>& literals) {
  return std::any_of(literals.begin(), literals.end(),
                     [&](const DetectLiteral& l) { return find_literal(text, l) != std::string_view::npos; });
}

// `text` with every occurrence of the literals cut out, again until none is left.
std::string without_literals(std::string text, const std::vector<DetectLiteral>& literals) {
  for (bool changed = true; changed;) {
    changed = false;
    for (const DetectLiteral& lit : literals) {
      for (size_t at = find_literal(text, lit); at != std::string::npos; at = find_literal(text, lit, at)) {
        text.erase(at, lit.text.size());
        changed = true;
      }
    }
  }
  return text;
}

// Outputs of the tools whose plugins declare literals they claim with, each with the plugin that claims
// it: every form of claim stands here at least once (a head with its frames, frames alone, a head after
// the runtime's own prefix, a heading, a link without a heading, a document and a page).
const std::vector<std::pair<std::string_view, std::string>>& tool_texts() {
  static const std::vector<std::pair<std::string_view, std::string>> texts = {
      {"node_error",
       "TypeError: Cannot read properties of undefined (reading 'map')\n"
       "    at render (/app/src/list.js:12:5)\n    at process (node:internal/process/task_queues:95:5)\n"},
      {"node_error",
       "    at Object.<anonymous> (/app/index.js:3:9)\n    at Module._compile (node:internal/modules/cjs/loader:1256:14)\n"},
      {"node_error", "(node:4242) UnhandledPromiseRejectionWarning: Error: boom\n    at main (/app/main.js:4:11)\n"},
      // A frame of the runtime's own after the parenthesis or the blank before its place.
      {"nodejs", "    at Module._compile (internal/modules/cjs/loader.js:1085:14)\n"},
      {"nodejs", "    at bootstrap internal/bootstrap/node.js:12:5\n"},
      // A lint line's level followed by a blank of another script, which its pattern's "\s" takes.
      {"nodejs",
       "/app/src/index.js\n  3:7\u00a0\u00a0error\u00a0'x' is assigned a value but never used\u00a0\u00a0no-unused-vars\n"
       "  9:1\u00a0\u00a0error\u00a0Unexpected var, use let or const instead\u00a0\u00a0no-var\n"},
      {"nodejs", "/app/src/a.js\n  1:1\u3000error\u3000Missing semicolon\u3000semi\n  2:4\u2003warning\u2003Unexpected console statement\n"},
      // A statement's verb all in capitals or all in lower case, a blank or a line end after it.
      {"sql", "mysql> SELECT id, name FROM users WHERE id = 1;\n"},
      {"sql", "db=> select\n  id, name\nfrom users where id = 1;\n"},
      {"markdown", "# Install\n\nRun the script once.\n\n- build\n- test\n"},
      {"markdown", "See [the guide](https://example.com/guide) first.\n- build\n- test\n"},
      {"xml_html", "<?xml version=\"1.0\"?>\n<project>\n  <name>demo</name>\n  <version>1.0</version>\n</project>\n"},
      {"xml_html", "<html><body><p>Hello</p><p>World</p></body></html>\n"},
      // A report's markers are matched in any case, as the report tests read them.
      {"artifact_summary",
       "<?xml version=\"1.0\"?>\n<TestSuite name=\"s\" tests=\"1\">\n<testcase name=\"a\"/>\n</TestSuite>\n"},
      {"artifact_summary", "{\"RUNS\": [{\"TOOL\": {\"driver\": {\"name\": \"lint\"}},\n\"RESULTS\": [], \"RuleId\": 1}]}\n"},
      {"json", "[1, 2, 3]\n"},
      {"json", "{\n  \"name\": \"demo\",\n  \"tags\": [\"a\", \"b\"]\n}\n"},
      {"json", "Response body:\n{\n  \"status\": \"ok\",\n  \"items\": 2\n}\ndone\n"},
      {"ndjson", "{\"level\":\"info\",\"msg\":\"start\"}\n{\"level\":\"warn\",\"msg\":\"slow\"}\n"},
      {"ndjson", "{\"Action\":\"run\",\"Package\":\"p\",\"Test\":\"TestA\"}\n{\"Action\":\"pass\",\"Package\":\"p\",\"Test\":\"TestA\"}\n"},
  };
  return texts;
}

// The fuzz seed corpora, the sample logs and the Python test sources (whose sample outputs stand inline),
// each whole and in windows of twelve lines from every line on, and the tool outputs above.
const std::vector<std::string>& real_texts() {
  static const std::vector<std::string> texts = [] {
    const fs::path root = fs::path(QL_TEST_DATA).parent_path().parent_path();
    std::vector<std::string> out;
    for (const auto& [plugin, text] : tool_texts()) out.push_back(text);
    for (const fs::path dir : {root / "fuzz" / "corpus", root / "samples", root / "tests" / "python"}) {
      if (!fs::exists(dir)) continue;
      std::vector<fs::path> files;
      for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
      for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        std::string text = buffer.str();
        std::vector<size_t> starts = {0};
        for (size_t i = 0; i < text.size(); ++i) {
          if (text[i] == '\n' && i + 1 < text.size()) starts.push_back(i + 1);
        }
        // Slices start at line starts, where some signs must stand: a window opens at every line.
        for (size_t w = 0; w < starts.size(); ++w) {
          const size_t end = w + 12 < starts.size() ? starts[w + 12] : text.size();
          out.push_back(text.substr(starts[w], end - starts[w]));
        }
        out.push_back(std::move(text));
      }
    }
    return out;
  }();
  return texts;
}

TEST(DetectPrefilter, MarksExactlyThePluginsWhoseLiteralsStandInTheText) {
  // Random literals over a small alphabet (one-byte, overlapping, any-case) against a brute-force search.
  std::mt19937 rng(7);
  const std::string alphabet = "aAbB/ \n\x1b\xC5";
  auto random_text = [&](size_t max) {
    std::string s(rng() % max, ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::vector<DetectLiteral>> declared(1 + rng() % 5);
    for (auto& literals : declared) {
      const size_t count = rng() % 4;  // a plugin without literals is always asked
      for (size_t k = 0; k < count; ++k) literals.push_back({random_text(8) + alphabet[rng() % alphabet.size()], rng() % 2 == 0});
    }
    const DetectPrefilter prefilter(declared);
    for (int t = 0; t < 20; ++t) {
      const std::string text = random_text(90);
      std::vector<uint8_t> askable;
      prefilter.askable(text, askable);
      ASSERT_EQ(askable.size(), declared.size());
      for (size_t p = 0; p < declared.size(); ++p) {
        const bool expected = declared[p].empty() || holds_any(text, declared[p]);
        EXPECT_EQ(askable[p] != 0, expected) << "round " << round << " plugin " << p << " text " << text;
      }
      // A caller's buffer holding anything before gets the same answer, every flag written.
      std::vector<uint8_t> reused(prefilter.flags(), 0xff);
      prefilter.askable(text, std::span<uint8_t>(reused));
      EXPECT_EQ(reused, askable) << "round " << round << " text " << text;
    }
  }
}

// Every plugin's literals of the registry, as the dispatcher's prefilter reads them.
std::vector<std::vector<DetectLiteral>> registry_literals() {
  std::vector<std::vector<DetectLiteral>> declared;
  for (const auto& plugin : registry::get_plugins()) declared.push_back(plugin->detect_literals());
  return declared;
}

void expect_same_answers(const DetectPrefilter& prefilter, const std::vector<std::vector<DetectLiteral>>& declared,
                         std::string_view text, const std::string& what) {
  std::vector<uint8_t> skipping;
  std::vector<uint8_t> bytewise;
  prefilter.askable(text, skipping);
  prefilter.askable_bytewise(text, bytewise);
  ASSERT_EQ(skipping, bytewise) << what;
  for (size_t p = 0; p < declared.size(); ++p) {
    const bool expected = declared[p].empty() || holds_any(text, declared[p]);
    ASSERT_EQ(skipping[p] != 0, expected) << what << " plugin " << p;
  }
}

TEST(DetectPrefilter, SkippingMatchesReadingEveryPlaceOnLongTexts) {
  // Texts long enough to be read eight places at a time, with literals planted at random places, the
  // text's edges and the last places read one at a time among them, as plugins are marked one by one.
  std::mt19937 rng(19);
  const std::string alphabet = "aAbBcC/= \n\x1b\xC5";
  auto random_text = [&](size_t size) {
    std::string s(size, ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 150; ++round) {
    std::vector<std::vector<DetectLiteral>> declared(1 + rng() % 12);
    for (auto& literals : declared) {
      const size_t count = rng() % 5;
      for (size_t k = 0; k < count; ++k) literals.push_back({random_text(1 + rng() % 9), rng() % 2 == 0});
    }
    const DetectPrefilter prefilter(declared);
    for (int t = 0; t < 12; ++t) {
      std::string text = random_text(rng() % 9000);
      // Plant some literals at random places, the edges included.
      for (size_t k = rng() % 6; k > 0; --k) {
        const auto& literals = declared[rng() % declared.size()];
        if (literals.empty() || text.empty()) continue;
        const std::string& lit = literals[rng() % literals.size()].text;
        const size_t at = rng() % 3 == 0 ? (rng() % 2 ? 0 : text.size() - std::min(text.size(), lit.size()))
                                         : rng() % text.size();
        text.replace(at, std::min(lit.size(), text.size() - at), lit);
      }
      expect_same_answers(prefilter, declared, text, "round " + std::to_string(round));
    }
  }
}

TEST(DetectPrefilter, ShortTextsAndTheirLastPlacesAreReadExactly) {
  // The last places of a text, fewer than sixteen, are read from a copy padded past its end: a literal
  // standing in them is found, one cut short by the end is not, at every length of text.
  const std::vector<std::vector<DetectLiteral>> declared = {
      {{"x", false}}, {{"qz", false}}, {{"Q=z", true}}, {{"zqzq", false}}, {{"ZQ/QZ", true}}, {{"q\nz=q=", false}}};
  const DetectPrefilter prefilter(declared);
  for (size_t size = 0; size <= 40; ++size) {
    for (const auto& literals : declared) {
      const std::string& lit = literals.front().text;
      for (size_t back = 0; back <= std::min<size_t>(size, 17); ++back) {
        std::string text(size, 'k');
        // The literal ends `back` bytes before the text's end, or runs past it (cut short) when back is 0
        // and it is longer than one byte.
        const size_t end = size - back;
        const size_t start = end >= lit.size() ? end - lit.size() : 0;
        text.replace(start, std::min(lit.size(), size - start), lit.substr(0, size - start));
        text.resize(size);
        expect_same_answers(prefilter, declared, text, "size " + std::to_string(size) + " back " +
                                                           std::to_string(back) + " literal " + lit + ": " + text);
      }
    }
  }
}

TEST(DetectPrefilter, SkippingMatchesReadingEveryPlaceWithTheRegistrysLiterals) {
  // The registry's literals over real texts, over those texts spliced at random, and over long runs of
  // bytes no literal holds with a literal or two set in at random places.
  const auto declared = registry_literals();
  const DetectPrefilter prefilter(declared);
  for (const std::string& text : real_texts()) expect_same_answers(prefilter, declared, text, text);
  std::mt19937 rng(23);
  const auto& texts = real_texts();
  for (int round = 0; round < 400; ++round) {
    std::string text;
    for (size_t k = 1 + rng() % 6; k > 0; --k) {
      const std::string& from = texts[rng() % texts.size()];
      const size_t at = from.empty() ? 0 : rng() % from.size();
      text += from.substr(at, rng() % 6000);
    }
    expect_same_answers(prefilter, declared, text, "spliced " + std::to_string(round));
    std::string quiet(3000 + rng() % 6000, 'k');
    for (char& c : quiet) c = "kkkqqzz0123\n"[rng() % 12];
    for (size_t k = rng() % 3; k > 0; --k) {
      const auto& literals = declared[rng() % declared.size()];
      if (literals.empty()) continue;
      const std::string& lit = literals[rng() % literals.size()].text;
      quiet.replace(rng() % (quiet.size() - lit.size()), lit.size(), lit);
    }
    expect_same_answers(prefilter, declared, quiet, "quiet " + std::to_string(round));
  }
}

TEST(DetectPrefilter, WhatOneTextFoundNeverHidesALiteralOfTheNext) {
  // A literal found in one text must be looked for again in the next, over more texts than a thread's
  // scan state counts before it starts again.
  const DetectPrefilter prefilter({{{"Building", true}}, {{"xy", false}}, {{"/", false}}, {{"Building", false}}});
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> texts = {
      {"[1/2] Building x.o xy", {1, 1, 1, 1}},
      {"BUILDING xy", {1, 1, 0, 0}},
      {"a/b building", {1, 0, 1, 0}},
      {"nothing here", {0, 0, 0, 0}},
      // Long enough to be read eight places at a time: a byte of a one-byte literal found in one text is
      // looked for again in the next.
      {std::string(20, ' ') + "a/b" + std::string(30, ' ') + "Building", {1, 0, 1, 1}},
      {std::string(40, ' ') + "/" + std::string(20, ' '), {0, 0, 1, 0}},
      {std::string(60, '/') + "xy", {0, 1, 1, 0}},
  };
  std::vector<uint8_t> askable;
  for (size_t round = 0; round < 70000; ++round) {
    const auto& [text, expected] = texts[round % texts.size()];
    prefilter.askable(text, askable);
    ASSERT_EQ(askable, expected) << "round " << round << ": " << text;
  }
}

TEST(DetectPrefilter, PrefiltersTakingTurnsOnOneThreadKeepTheirAnswers) {
  // Two prefilters whose literals share windows and pairs, asked in turn on one thread. A key dies where it
  // is hit again after its plugins are marked (a plugin whose literal no text holds keeps the scan going);
  // a text needing it comes after every count of other texts, more than the thread's scan state counts
  // before it starts again among them, and on either prefilter.
  const std::vector<std::vector<DetectLiteral>> first = {
      {{"Building", false}, {"ab", false}}, {{"uilding", true}}, {{"qqqq", false}}};
  const std::vector<std::vector<DetectLiteral>> second = {
      {{"ab", true}}, {{"Building", true}, {"x/", false}}, {{"ild", false}}, {{"qq", false}}};
  const DetectPrefilter a(first), b(second);
  const std::string pad(24, ' ');
  const std::string killing[] = {pad + "Building Building ab ab" + pad, pad + "AB x/ x/ AB ild ild" + pad};
  const std::string needing[] = {pad + "Building" + pad, pad + "ab" + pad, pad + "x/ ild" + pad};
  const std::string quiet = pad + "nothing here" + pad;
  std::vector<uint8_t> askable;
  auto check = [&](bool one, const std::string& text, size_t gap) {
    const auto& declared = one ? first : second;
    (one ? a : b).askable(text, askable);
    ASSERT_EQ(askable.size(), declared.size());
    for (size_t p = 0; p < declared.size(); ++p) {
      ASSERT_EQ(askable[p] != 0, holds_any(text, declared[p])) << "gap " << gap << " plugin " << p << ": " << text;
    }
  };
  for (size_t gap = 0; gap < 520; ++gap) {
    check(gap % 2 == 0, killing[gap % 2], gap);
    for (size_t k = 0; k < gap; ++k) check(k % 3 == 0, quiet, gap);
    check(gap % 4 < 2, needing[gap % 3], gap);
  }
}

TEST(DetectPrefilter, AnEmptyLiteralMeansAlwaysAsked) {
  const DetectPrefilter prefilter({{{"zz", false}, {"", false}}, {{"zz", true}}});
  std::vector<uint8_t> askable;
  prefilter.askable("no such letters", askable);
  EXPECT_EQ(askable, (std::vector<uint8_t>{1, 0}));
  prefilter.askable("a ZZ b", askable);
  EXPECT_EQ(askable, (std::vector<uint8_t>{1, 1}));
}

TEST(DetectPrefilter, NoPluginClaimsARealTextWithoutItsLiterals) {
  const auto plugins = registry::get_plugins();
  size_t declaring = 0;
  for (const auto& plugin : plugins) {
    const std::vector<DetectLiteral> literals = plugin->detect_literals();
    if (literals.empty()) continue;
    ++declaring;
    size_t claimed_whole = 0;
    for (const std::string& text : real_texts()) {
      const bool claims = plugin->detect(slice_of(text)).claims;
      if (claims) ++claimed_whole;
      EXPECT_TRUE(!claims || holds_any(text, literals)) << plugin->name() << " claims without its literals:\n" << text;
      const std::string stripped = without_literals(text, literals);
      EXPECT_FALSE(plugin->detect(slice_of(stripped)).claims)
          << plugin->name() << " claims a text stripped of its literals:\n" << stripped;
    }
    // The texts reach the plugin's claims at all, or the check above proves little.
    EXPECT_GT(claimed_whole, 0u) << plugin->name();
  }
  EXPECT_GE(declaring, 30u);
}

TEST(DetectPrefilter, EachToolsOutputIsAskedOfItsPluginAndClaimedOnlyWithItsLiterals) {
  // Through the registry's prefilter as compress reads it: the output is asked of its plugin, which claims
  // it, and claims it no more once every literal is taken out (nor any part of it cut at a line start).
  const auto plugins = registry::get_plugins();
  const auto declared = registry_literals();
  const DetectPrefilter prefilter(declared);
  for (const auto& [tool, text] : tool_texts()) {
    const std::string_view name = tool;  // a structured binding cannot be captured by a lambda in every compiler
    const auto at = std::find_if(plugins.begin(), plugins.end(), [name](const auto& p) { return p->name() == name; });
    ASSERT_NE(at, plugins.end()) << name;
    const size_t i = static_cast<size_t>(at - plugins.begin());
    ASSERT_FALSE(declared[i].empty()) << name;
    std::vector<uint8_t> askable;
    prefilter.askable(text, askable);
    EXPECT_TRUE(askable[i]) << name << ":\n" << text;
    EXPECT_TRUE((*at)->detect(slice_of(text)).claims) << name << ":\n" << text;
    for (size_t from = 0; from < text.size(); from = text.find('\n', from) + 1) {
      const std::string stripped = without_literals(text.substr(from), declared[i]);
      EXPECT_FALSE((*at)->detect(slice_of(stripped)).claims) << name << ":\n" << stripped;
      if (text.find('\n', from) == std::string::npos) break;
    }
  }
}

TEST(DetectPrefilter, NoPluginClaimsRandomMixturesWithoutItsLiterals) {
  // Lines of real texts cut and spliced at random, the plugin's literals then taken out.
  const auto plugins = registry::get_plugins();
  std::vector<std::string> lines;
  for (const std::string& text : real_texts()) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line) && lines.size() < 20000;) lines.push_back(line);
  }
  ASSERT_FALSE(lines.empty());
  std::mt19937 rng(11);
  for (const auto& plugin : plugins) {
    const std::vector<DetectLiteral> literals = plugin->detect_literals();
    if (literals.empty()) continue;
    for (int round = 0; round < 150; ++round) {
      std::string text;
      const size_t count = 1 + rng() % 12;
      for (size_t k = 0; k < count; ++k) {
        const std::string& line = lines[rng() % lines.size()];
        const size_t from = line.empty() ? 0 : rng() % line.size();
        text += line.substr(rng() % 3 == 0 ? from : 0);
        text += rng() % 5 == 0 ? "\r\n" : "\n";
      }
      const std::string stripped = without_literals(text, literals);
      EXPECT_FALSE(plugin->detect(slice_of(stripped)).claims) << plugin->name() << ":\n" << stripped;
    }
  }
}

TEST(DetectPrefilter, ClaimsAboveAgreesWithDetect) {
  // The sticky check asks only whether a plugin claims above a threshold, a chain only whether its
  // follow-up plugin claims a run at all; a plugin that stops early must answer as its full detect does.
  const auto plugins = registry::get_plugins();
  for (const auto& plugin : plugins) {
    for (const std::string& text : real_texts()) {
      const auto slice = slice_of(text);
      const auto d = plugin->detect(slice);
      EXPECT_EQ(plugin->claims(slice), d.claims) << plugin->name() << ":\n" << text;
      for (float threshold : {0.1f, 0.3f, 0.5f, 0.8f, 1.0f}) {
        EXPECT_EQ(plugin->claims_above(slice, threshold), d.claims && d.confidence > threshold)
            << plugin->name() << " at " << threshold << ":\n" << text;
        // Short of the threshold, the answer the full scan reuses is the whole detection.
        const auto below = plugin->detect_unless_above(slice, threshold);
        ASSERT_EQ(below.has_value(), !(d.claims && d.confidence > threshold)) << plugin->name() << " at " << threshold;
        if (below) {
          EXPECT_EQ(below->claims, d.claims) << plugin->name() << " at " << threshold << ":\n" << text;
          EXPECT_EQ(below->confidence, d.confidence) << plugin->name() << " at " << threshold << ":\n" << text;
        }
        // Past the threshold, the full scan's answer is the whole detection.
        const auto above = plugin->detect_if_above(slice, threshold);
        ASSERT_EQ(above.has_value(), d.claims && d.confidence > threshold) << plugin->name() << " at " << threshold;
        if (above) {
          EXPECT_TRUE(above->claims) << plugin->name() << " at " << threshold << ":\n" << text;
          EXPECT_EQ(above->confidence, d.confidence) << plugin->name() << " at " << threshold << ":\n" << text;
        }
      }
    }
  }
}

TEST(DetectPrefilter, DetectIfAboveAgreesWithDetectAtTheEdgesOfAClaim) {
  // Texts on either side of a claim of the plugins that stop early: for kubernetes_docker an identifier
  // alone (0.3, no claim) and with one other sign of each kind; for yaml documents and texts turned away
  // at each of its steps.
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"kubernetes_docker", "container 3f2a9c81b7d4e5f6 exited\n"},
      {"kubernetes_docker", "container 3f2a9c81b7d4e5f6 exited\npod default/web-7d4b9c6f8d-x2k9p restarted\n"},
      {"kubernetes_docker", "$ docker build -t app .\nStep 1/4 : FROM alpine\n"},
      {"kubernetes_docker", "Step 2/4 : RUN make\n ---> 3f2a9c81b7d4e5f6\n"},
      {"kubernetes_docker", "{\"log\":\"started\\n\",\"stream\":\"stdout\"}\n"},
      {"kubernetes_docker", "NAME READY STATUS RESTARTS AGE\n"},
      {"kubernetes_docker", "src/lib.rs: 3f2a9c81b7d4e5f6 and a-b/c\n"},
      {"kubernetes_docker", "plain words, no sign\n"},
      // YAML: a document; lines enough to count that are no document (a prompt's ls listing, the listing
      // alone, a tab-indented key, keys written twice, a key missing its colon); too few lines counted.
      {"yaml", "name: app\nversion: 2\nitems:\n  - a\n  - b\nowner: ops\n"},
      {"yaml", "- name: a\n  port: 80\n- name: b\n  port: 81\n"},
      {"yaml", "user@host:~/proj$ ls -la\n-rw-r--r-- 1 root root 94 a.dat\n-rw-r--r-- 1 root root 4 b.dat\n"
               "-rw-r--r-- 1 root root 27 c.dat\n-rw-r--r-- 1 root root 91 d.dat\n"},
      {"yaml", "-rw-r--r-- 1 root root 94 a.dat\n-rw-r--r-- 1 root root 4 b.dat\n-rw-r--r-- 1 root root 27 c.dat\n"
               "-rw-r--r-- 1 root root 91 d.dat\n"},
      {"yaml", "\tmodified: a.cpp\nb: 1\nc: 2\nd: 3\n"},
      {"yaml", "a: 1\nb: 2\na: 3\nc: 4\n"},
      {"yaml", "a: 1\nb: 2\nplain words\nc: 4\nd: 5\n"},
      {"yaml", "a: 1\nb: 2\n"},
  };
  const auto plugins = registry::get_plugins();
  size_t claimed = 0, turned_away = 0, yaml_claimed = 0, yaml_turned_away = 0;
  for (const auto& [name, text] : cases) {
    const std::string_view wanted = name;
    const auto at = std::find_if(plugins.begin(), plugins.end(), [wanted](const auto& p) { return p->name() == wanted; });
    ASSERT_NE(at, plugins.end()) << name;
    EXPECT_TRUE((*at)->detects_if_above()) << name;
    const auto slice = slice_of(text);
    const auto d = (*at)->detect(slice);
    (d.claims ? claimed : turned_away)++;
    if (name == "yaml") (d.claims ? yaml_claimed : yaml_turned_away)++;
    for (float threshold : {0.1f, 0.3f, 0.5f, 0.8f, 1.0f}) {
      const auto above = (*at)->detect_if_above(slice, threshold);
      ASSERT_EQ(above.has_value(), d.claims && d.confidence > threshold) << name << " at " << threshold << ":\n" << text;
      if (above) EXPECT_EQ(above->confidence, d.confidence) << name << " at " << threshold << ":\n" << text;
    }
  }
  // Both sides of the edge are reached.
  EXPECT_GE(claimed, 4u);
  EXPECT_GE(turned_away, 2u);
  EXPECT_EQ(yaml_claimed, 2u);
  EXPECT_EQ(yaml_turned_away, 6u);
}

TEST(DetectPrefilter, TheSharedListGivesEachPluginsOwnLiteralsAndThresholdAnswers) {
  // compress runs over the shared list: each box must hand the dispatcher its plugin's literals, type
  // and threshold answers, or the prefilter asks every plugin and the sticky check reads whole scores.
  const auto own = registry::get_plugins();
  const auto shared = registry::shared_plugins();
  ASSERT_EQ(own.size(), shared.size());
  size_t declaring = 0;
  for (size_t i = 0; i < own.size(); ++i) {
    ASSERT_EQ(shared[i]->name(), own[i]->name());
    EXPECT_EQ(shared[i]->type_id(), own[i]->type_id()) << own[i]->name();
    EXPECT_EQ(shared[i]->detects_if_above(), own[i]->detects_if_above()) << own[i]->name();
    const auto a = own[i]->detect_literals();
    const auto b = shared[i]->detect_literals();
    ASSERT_EQ(a.size(), b.size()) << own[i]->name();
    for (size_t k = 0; k < a.size(); ++k) {
      EXPECT_EQ(a[k].text, b[k].text) << own[i]->name();
      EXPECT_EQ(a[k].any_case, b[k].any_case) << own[i]->name();
    }
    if (!a.empty()) ++declaring;
    for (const std::string& text : real_texts()) {
      const auto slice = slice_of(text);
      EXPECT_EQ(shared[i]->claims_above(slice, 0.5f), own[i]->claims_above(slice, 0.5f)) << own[i]->name();
      EXPECT_EQ(shared[i]->claims(slice), own[i]->claims(slice)) << own[i]->name();
      const auto a_below = own[i]->detect_unless_above(slice, 0.5f);
      const auto b_below = shared[i]->detect_unless_above(slice, 0.5f);
      ASSERT_EQ(a_below.has_value(), b_below.has_value()) << own[i]->name();
      if (a_below) EXPECT_EQ(a_below->confidence, b_below->confidence) << own[i]->name();
    }
  }
  EXPECT_GE(declaring, 30u);
}

}  // namespace
}  // namespace ql::test

namespace ql::test {
namespace {

using core::plugin_dispatcher::registered_gate_words;
using core::plugin_dispatcher::SliceGateAnswer;
using plugins::infra_tools_common::AsciiWords;

std::vector<std::string_view> words_of(const std::vector<DetectLiteral>& set) {
  std::vector<std::string_view> words;
  for (const DetectLiteral& lit : set) words.push_back(lit.text);
  return words;
}

// A text made of the gate sets' words, whole or cut short (at either end), in mixed ASCII case, with "s"
// and "k" sometimes written as the letters case folding reads as them, between runs of other bytes; its
// last word is often cut by the text's end.
std::string gate_fuzz_text(std::mt19937& rng, const std::vector<std::vector<DetectLiteral>>& sets) {
  std::string text;
  for (size_t k = rng() % 7; k > 0; --k) {
    switch (rng() % 4) {
      case 0:
      case 1: {
        const auto& set = sets[rng() % sets.size()];
        std::string word = set[rng() % set.size()].text;
        if (rng() % 3 == 0 && word.size() > 1) {
          const size_t cut = 1 + rng() % (word.size() - 1);
          word = rng() % 2 ? word.substr(cut) : word.substr(0, word.size() - cut);
        }
        for (char& c : word) {
          if (c >= 'a' && c <= 'z' && rng() % 2) c = static_cast<char>(c & ~0x20);
        }
        for (size_t at = 0; at < word.size(); ++at) {
          if (rng() % 8 != 0) continue;
          if (word[at] == 's' || word[at] == 'S') word.replace(at, 1, "\xC5\xBF");
          if (word[at] == 'k' || word[at] == 'K') word.replace(at, 1, "\xE2\x84\xAA");
        }
        text += word;
        break;
      }
      case 2:
        for (size_t n = rng() % 5; n > 0; --n) text += " \t\n:/\"=-_[]"[rng() % 12];
        break;
      default:
        for (size_t n = rng() % 6; n > 0; --n) text += static_cast<char>(rng() % 256);
        break;
    }
  }
  if (!text.empty() && rng() % 3 == 0) text.resize(rng() % text.size());
  return text;
}

TEST(DetectPrefilter, TellsExactlyWhichGateWordSetsStandInAText) {
  // The plugins build their gate sets as they are made; the registry's prefilter looks for all of them.
  const auto plugins = registry::shared_plugins();
  const auto prefilter = DetectPrefilter::for_plugins(plugins);
  const auto sets = registered_gate_words();
  ASSERT_GE(sets.size(), 4u);
  ASSERT_EQ(prefilter->gate_sets(), sets.size());
  std::vector<AsciiWords> scans;
  for (const auto& set : sets) scans.emplace_back(words_of(set));
  std::mt19937 rng(64);
  std::vector<uint8_t> skipping, bytewise;
  for (int round = 0; round < 20000; ++round) {
    const std::string text = gate_fuzz_text(rng, sets);
    prefilter->askable(text, skipping);
    prefilter->askable_bytewise(text, bytewise);
    ASSERT_EQ(skipping.size(), plugins.size() + sets.size());
    for (size_t s = 0; s < sets.size(); ++s) {
      const bool found = scans[s].found_in(text);
      ASSERT_EQ(skipping[plugins.size() + s] != 0, found) << "set " << s << " round " << round << ": " << text;
      ASSERT_EQ(bytewise[plugins.size() + s] != 0, found) << "set " << s << " round " << round << ": " << text;
    }
  }
}

TEST(DetectPrefilter, AGateReadsTheSlicesAnswerForPartsOfItAndScansAnyOtherText) {
  // Words shorter than the prefilter's window, one ending in a folded letter, one of eight bytes and more.
  static const AsciiWords gated({"q", "zx", "Jq\xE2\x84\xAA", "vkbxjqzw.v"}, AsciiWords::SliceGate{});
  const AsciiWords scan({"q", "zx", "Jq\xE2\x84\xAA", "vkbxjqzw.v"});
  const auto plugins = registry::shared_plugins();
  const auto prefilter = DetectPrefilter::for_plugins(plugins);  // built anew with the set
  ASSERT_EQ(prefilter->gate_sets(), registered_gate_words().size());
  const std::vector<std::vector<DetectLiteral>> set = {
      {{"q", true}, {"zx", true}, {"jq\xE2\x84\xAA", true}, {"vkbxjqzw.v", true}}};
  std::mt19937 rng(65);
  std::vector<uint8_t> askable;
  for (int round = 0; round < 5000; ++round) {
    const std::string text = gate_fuzz_text(rng, set);
    prefilter->askable(text, askable);
    const SliceGateAnswer answer(text, askable.data() + plugins.size(), prefilter->gate_sets());
    const size_t from = text.empty() ? 0 : rng() % text.size();
    const size_t to = from + (text.empty() ? 0 : rng() % (text.size() - from + 1));
    for (std::string_view part : {std::string_view(text), std::string_view(text).substr(from, to - from)}) {
      ASSERT_EQ(gated.found_in(part), scan.found_in(part)) << round << ": " << text;
      ASSERT_EQ(gated.anchor_at_or_after(part, 0), scan.anchor_at_or_after(part, 0)) << round << ": " << text;
    }
  }
  // The answer in force decides for the slice and its parts, not for a copy of it nor after it ends.
  const std::string text = "a ZX b";
  const uint8_t none[64] = {};
  {
    const SliceGateAnswer answer(text, none, prefilter->gate_sets());
    EXPECT_FALSE(gated.found_in(text));
    EXPECT_FALSE(gated.found_in(std::string_view(text).substr(2)));
    EXPECT_TRUE(gated.found_in(std::string(text)));
  }
  EXPECT_TRUE(gated.found_in(text));
}

TEST(DetectPrefilter, PluginsClaimTheSameWithTheSlicesGateAnswer) {
  const auto plugins = registry::shared_plugins();
  const auto prefilter = DetectPrefilter::for_plugins(plugins);
  const auto& texts = real_texts();
  std::vector<uint8_t> askable;
  for (size_t t = 0; t < texts.size(); t += 1 + texts.size() / 1500) {
    const auto slice = slice_of(texts[t]);
    prefilter->askable(slice.view(), askable);
    for (size_t i = 0; i < plugins.size(); ++i) {
      const auto alone = plugins[i]->detect(slice);
      const SliceGateAnswer answer(slice.view(), askable.data() + plugins.size(), prefilter->gate_sets());
      const auto gated = plugins[i]->detect(slice);
      ASSERT_EQ(gated.claims, alone.claims) << plugins[i]->name() << ":\n" << texts[t];
      ASSERT_EQ(gated.confidence, alone.confidence) << plugins[i]->name() << ":\n" << texts[t];
    }
  }
}

}  // namespace
}  // namespace ql::test
