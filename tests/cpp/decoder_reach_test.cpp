// Rehydration leaves out the decoders that would hand the text back unchanged, judged by how far each
// plugin says its decoder reaches. These tests hold every plugin of the registry to what it declares.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/rehydration_pipeline/types.hpp"
#include "core/utils/record_tags.hpp"
#include "registry.hpp"

namespace {

namespace pd = ql::core::plugin_dispatcher;
using ql::core::dictionary_engine::Dictionary;
using ql::core::output::CompressionOutput;
using ql::core::output::Token;
using ql::core::rehydration_pipeline::PluginList;
using ql::core::rehydration_pipeline::RehydrationPipeline;

// A record each tagged-lines decoder restores (it changes the line standing alone at the text's start).
const std::vector<std::pair<std::string_view, std::string_view>> kRecords = {
    {"node_error", "$ND|FL|\"  \"|run|/app/index.js|1|2"},
    {"node_error", "$ND|EX|TypeError|x is not a function"},
    {"python_traceback", "$PY|TB"},
    {"python_traceback", "$PY|FL|12|main|/app/run.py"},
    {"python_traceback", "$PY|EX|ValueError|bad value"},
    {"toml_ini", "$TOML|"},
    {"yaml", "$YAML|"},
    {"json", "$JSON|{\"a\":1}"},
    {"smart_code", "$CODE|1\n$S|4x"},
    {"xcode_log", "$XC|C|ProcessInfoPlistFile|/b/Info.plist|/s/Info.plist|App"},
    {"xcode_log", "$XC|B|4|/usr/bin/clang|-c main.m"},
    {"xcode_log", "$XC|CD|4|/src/App"},
    {"xcode_log", "$XC|RF|4|/b/App.resp"},
    {"syslog", "$SYS|Jan 15 10:30:00|web1|sshd|1234|Accepted publickey for deploy"},
    {"java_stack", "$JST|org|Foo.bar|(Foo.java:1)"},
    {"java_stack", "$JEX|Exception in thread \"main\" |java.lang.IllegalStateException|: boom"},
    {"java_stack", "$JCB|java.io.IOException|: disk full"},
    {"db_log", "PG|LOG|12|database system is ready"},
    {"db_log", "!MY|ERROR|7|Table 'shop.users' doesn't exist"},
    {"web_log", "$W|A|10.0.0.1|15/Jan/2024:10:30:00 +0000|GET|/a|301|5|-|a|b"},
    {"web_log", "$W|E|2024/01/15 10:30:00|error|open() failed"},
};

// What may stand in front of a record: line ends of every kind, blanks, terminal escapes, a backslash.
const std::vector<std::string_view> kLeads = {"",   "x\n", "x\r\n", "x\r", "\r", " ",  "\t",
                                              "\x1b[0m", "\\", "y ", "\n\n", "\xef\xbb\xbf"};

const pd::Plugin* find(const PluginList& plugins, std::string_view name) {
  for (const auto& p : plugins) {
    if (p->name() == name) return p.get();
  }
  return nullptr;
}

bool scan_finds_one_of(std::string_view text, const std::vector<std::string_view>& tags) {
  std::vector<uint8_t> found;
  ql::core::utils::tags_at_line_starts(text, tags, found);
  for (uint8_t f : found) {
    if (f != 0) return true;
  }
  return false;
}

TEST(DecoderReach, TheLineStartScanFindsATagWhereverATaggedLinesDecoderActs) {
  const PluginList plugins = ql::registry::get_plugins();
  const Dictionary dict;
  std::set<std::string_view> covered;
  for (const auto& [name, record] : kRecords) {
    const pd::Plugin* plugin = find(plugins, name);
    ASSERT_NE(plugin, nullptr) << name;
    ASSERT_EQ(plugin->decoder_reach(), pd::DecoderReach::TaggedLines) << name;
    covered.insert(name);
    const std::vector<std::string_view> tags = plugin->record_tags();
    const std::string alone = std::string(record) + "\n";
    EXPECT_NE(plugin->decompress(alone, dict), alone) << name << ": the table's record must be one it restores";
    for (std::string_view lead : kLeads) {
      for (std::string_view tail : {"", "\n", "\r\n", "\ntail line\n"}) {
        const std::string text = std::string(lead) + std::string(record) + std::string(tail);
        if (plugin->decompress(text, dict) == text) continue;
        EXPECT_TRUE(scan_finds_one_of(text, tags)) << name << " acts on " << ::testing::PrintToString(text);
      }
    }
  }
  for (const auto& plugin : plugins) {
    if (plugin->decoder_reach() != pd::DecoderReach::TaggedLines) continue;
    EXPECT_TRUE(covered.contains(plugin->name())) << plugin->name() << " declares tagged lines but has no record here";
    EXPECT_FALSE(plugin->record_tags().empty()) << plugin->name();
  }
}

// The scan against a plain reading of every line start: tags at each place around the scan's 64-byte
// steps, among bytes that open tags elsewhere in their lines, with some tags not looked for.
TEST(DecoderReach, TheLineStartScanFindsWhatReadingEveryLineFinds) {
  const std::vector<std::string_view> tags = {"$SYS|", "PG|", "!MY|", "P", "", "$PY|TB", "MY|", "\\"};
  const ql::core::utils::LineStartTags scan(tags);
  auto reference = [&](std::string_view text, const std::vector<uint8_t>& wanted) {
    std::vector<uint8_t> found(tags.size(), 0);
    for (size_t start = 0; start < text.size(); start = text.find('\n', start) + 1) {
      for (size_t i = 0; i < tags.size(); ++i) {
        if (!tags[i].empty() && (wanted.empty() || wanted[i] != 0) && text.substr(start).starts_with(tags[i])) {
          found[i] = 1;
        }
      }
      if (text.find('\n', start) == std::string_view::npos) break;
    }
    return found;
  };
  const std::vector<std::vector<uint8_t>> masks = {{}, {1, 0, 1, 0, 1, 0, 1, 0}, {0, 1, 0, 0, 0, 1, 0, 0}};
  const std::vector<std::string> fillers = {"x", "P$!M", "\n", "\r\n", "MY|PG|$SYS|", "\nP", "$\n$"};
  const std::vector<std::string> records = {"$SYS|a", "PG|LOG", "!MY|x", "Px", "$PY|TB", "MY|", "\\$SYS|", "$SY"};
  // Up to 40 bytes in, around the scan's 64-byte blocks, and far into the text.
  std::vector<size_t> places;
  for (size_t at = 0; at < 40; ++at) places.push_back(at);
  for (size_t at : {62, 63, 64, 65, 127, 128, 129, 300, 301, 317, 600}) places.push_back(at);
  std::vector<uint8_t> found;
  size_t checked = 0;
  for (const std::string& filler : fillers) {
    for (const std::string& record : records) {
      for (size_t at : places) {
        std::string text;
        while (text.size() < at) text += filler;
        text.resize(at);
        for (std::string_view before : {"", "\n"}) {
          for (std::string_view after : {"", "\n", "\nPG|"}) {
            const std::string t = text + std::string(before) + record + std::string(after) + filler;
            for (const auto& wanted : masks) {
              scan.find(t, wanted, found);
              EXPECT_EQ(found, reference(t, wanted)) << ::testing::PrintToString(t);
              ++checked;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 10000u);
  scan.find("", {}, found);
  EXPECT_EQ(found, std::vector<uint8_t>(tags.size(), 0));
}

TEST(DecoderReach, DictionaryTokenDecodersAllGiveTheSameText) {
  const PluginList plugins = ql::registry::get_plugins();
  Dictionary dict;
  dict.paths["$P1"] = "/home/ci/work/app/src";
  dict.macros["$M1"] = "deploy-runner";
  dict.macros["$M2"] = "$P1/nested";
  const std::vector<std::string> texts = {
      "plain text without tokens\n",
      "$P1/main.c:3: error\n$M1 done\n",
      "$M2 refers to another key\n",
      "$P9 is no key, $P1 is\n",
      "a$P1b$M1\r\n$",
  };
  const pd::Plugin* first = nullptr;
  for (const auto& plugin : plugins) {
    if (plugin->decoder_reach() != pd::DecoderReach::DictionaryTokens || plugin->decompress_is_identity()) continue;
    if (first == nullptr) {
      first = plugin.get();
      continue;
    }
    for (const std::string& text : texts) {
      EXPECT_EQ(plugin->decompress_if_changed(text, dict), first->decompress_if_changed(text, dict))
          << plugin->name() << " and " << first->name() << " on " << ::testing::PrintToString(text);
    }
  }
  ASSERT_NE(first, nullptr);
}

// A registry plugin that claims to reach anywhere: rehydration calls its decoder every time.
class AlwaysCalled final : public pd::Plugin {
 public:
  explicit AlwaysCalled(std::unique_ptr<pd::Plugin> p) : p_(std::move(p)) {}
  std::string_view name() const override { return p_->name(); }
  uint8_t priority() const override { return p_->priority(); }
  pd::Detection detect(const pd::Slice& slice) const override { return p_->detect(slice); }
  pd::CompressOutcome compress(const pd::Slice& slice, ql::core::dictionary_engine::DictionaryEngine& d,
                               ql::core::dedup_engine::DedupEngine& dedup,
                               ql::core::utils::Arena& arena) const override {
    return p_->compress(slice, d, dedup, arena);
  }
  std::string decompress(std::string_view text, const Dictionary& d) const override { return p_->decompress(text, d); }
  std::optional<std::string> decompress_if_changed(std::string_view text, const Dictionary& d) const override {
    return p_->decompress_if_changed(text, d);
  }
  bool decompress_is_identity() const override { return p_->decompress_is_identity(); }
  std::vector<std::string_view> record_tags() const override { return p_->record_tags(); }

 private:
  std::unique_ptr<pd::Plugin> p_;
};

TEST(DecoderReach, RestoringWithDecodersLeftOutGivesWhatCallingEveryDecoderGives) {
  Dictionary dict;
  dict.paths["$P1"] = "/var/lib/jenkins/workspace/app";
  dict.macros["$M1"] = "web1";
  dict.macros["$M3"] = "$JST|org|Foo.bar|(Foo.java:1)";
  dict.macros["$M4"] = "$SYS|Jan 15 10:30:00|web1|sshd|1|ok";
  // Records of several decoders at line starts, inside lines and after a lone CR; a key whose value
  // starts a record; tokens that resolve and look-alikes that do not.
  const std::vector<std::string> texts = {
      "$SYS|Jan 15 10:30:00|$M1|sshd|1|ok\nmid $PY|TB line\n$PY|TB\n$PY|FL|3|f|$P1/a.py\n$PY|EX|E|x\n",
      "plain\r$JST|org|Foo.bar|(Foo.java:1)\r\n$JST|org|Foo.bar|(Foo.java:1)\n",
      "$P1/index.js\n$ND|FL|4|run|$P1/index.js|1|2\nPG|LOG|1|ready\n$W|E|2024/01/15 10:30:00|error|x\n",
      "$TOML|\n[a]\nb = 1\n$YAML|\nk: v\n$JSON|{}\n$CODE|1\n$S|4x\n",
      "no records at all, $P1 and $P7 only\n",
      "$M3\n$M3 after a key\n",
      "$JSON|$M4\n$JSON|\"$M4\"\n",
      "$XC|CD|4|$P1\n\\$XC|CD|4|escaped\n",
      // No '$' anywhere: the dictionary-token decoders have nothing to read.
      "PG|LOG|1|ready\n!MY|ERROR|7|Table 'shop.users' doesn't exist\nplain \\ line\n",
  };
  for (const std::string& text : texts) {
    PluginList reached = ql::registry::get_plugins();
    PluginList every;
    for (auto& p : ql::registry::get_plugins()) every.push_back(std::make_unique<AlwaysCalled>(std::move(p)));
    const RehydrationPipeline skipping(dict, std::move(reached), true);
    const RehydrationPipeline calling(dict, std::move(every), true);
    CompressionOutput doc;
    doc.tokens.push_back(Token::text(text));
    auto a = skipping.rehydrate(doc);
    auto b = calling.rehydrate(doc);
    ASSERT_TRUE(a.has_value() && b.has_value()) << text;
    EXPECT_EQ(*a, *b) << ::testing::PrintToString(text);
  }
}

// A plugin whose record tag is a text of its own (not a static one): its decoder turns a line that starts
// with the tag into "restored:" and the rest of the line.
class OwnTagPlugin final : public pd::Plugin {
 public:
  OwnTagPlugin(std::string tag, uint8_t priority)
      : tag_(std::move(tag)), priority_(priority), p_(std::move(ql::registry::get_plugins().front())) {}
  std::string_view name() const override { return "own_tag"; }
  uint8_t priority() const override { return priority_; }
  pd::Detection detect(const pd::Slice& slice) const override { return p_->detect(slice); }
  pd::CompressOutcome compress(const pd::Slice& slice, ql::core::dictionary_engine::DictionaryEngine& d,
                               ql::core::dedup_engine::DedupEngine& dedup,
                               ql::core::utils::Arena& arena) const override {
    return p_->compress(slice, d, dedup, arena);
  }
  std::string decompress(std::string_view text, const Dictionary&) const override {
    std::string out;
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      end = end == std::string_view::npos ? text.size() : end + 1;
      const std::string_view line = text.substr(start, end - start);
      out += line.starts_with(tag_) ? "restored:" + std::string(line.substr(tag_.size())) : std::string(line);
      start = end;
    }
    return out;
  }
  pd::DecoderReach decoder_reach() const override { return pd::DecoderReach::TaggedLines; }
  std::vector<std::string_view> record_tags() const override { return {tag_}; }

 private:
  std::string tag_;
  uint8_t priority_;
  std::unique_ptr<pd::Plugin> p_;
};

// Pipelines over lists that differ in a plugin's tag or priority each decode with their own plugins,
// whichever was built before, and however long the plugins of an earlier one lived.
TEST(DecoderReach, EachPipelineDecodesWithItsOwnPluginsTagsAndOrder) {
  auto pipeline = [](std::string tag, uint8_t priority) {
    PluginList plugins = ql::registry::get_plugins();
    plugins.push_back(std::make_unique<OwnTagPlugin>(std::move(tag), priority));
    return std::make_unique<RehydrationPipeline>(Dictionary{}, std::move(plugins), true);
  };
  auto restore = [](const RehydrationPipeline& p) {
    CompressionOutput doc;
    doc.tokens.push_back(Token::text("@@A|one\n@@B|two\n\\@@A|escaped\n"));
    auto r = p.rehydrate(doc);
    return r ? *r : "error: " + r.error().to_string();
  };
  const std::string as_a = "restored:one\n@@B|two\n@@A|escaped\n";
  const std::string as_b = "@@A|one\nrestored:two\n\\@@A|escaped\n";
  auto a = pipeline(std::string("@@A|"), 10);
  EXPECT_EQ(restore(*a), as_a);
  a.reset();  // its plugin, and the tag it named, are gone
  auto b = pipeline(std::string("@@B|"), 10);
  auto a_again = pipeline(std::string("@@A|"), 10);
  auto a_later = pipeline(std::string("@@A|"), 254);
  EXPECT_EQ(restore(*b), as_b);
  EXPECT_EQ(restore(*a_again), as_a);
  EXPECT_EQ(restore(*a_later), as_a);
  // The order follows each list's priorities: 10 comes right after privacy (0), 254 right before
  // ansi_cleaner (255).
  for (const auto* p : {b.get(), a_again.get(), a_later.get()}) {
    EXPECT_TRUE(std::is_sorted(p->plugins().begin(), p->plugins().end(),
                               [](const auto& x, const auto& y) { return x->priority() < y->priority(); }));
  }
  EXPECT_EQ(a_again->plugins()[1]->name(), "own_tag");
  EXPECT_EQ(a_later->plugins()[a_later->plugins().size() - 2]->name(), "own_tag");
  EXPECT_EQ(a_later->plugins().back()->name(), "ansi_cleaner");
}

}  // namespace
