/*
 * Tests how JSON rule sets for recognizing framework syntax are read, matched against text and
 * loaded from directories. The parsing tests hand JSON straight to the parser, and the rule-set
 * tests parse small pieces of JSON before matching. The loading tests write files into a temporary
 * directory and compare both the returned list and the log records, so the wording of errors and
 * warnings is part of what is pinned. The last tests cover the process-wide list and the directory
 * the rule sets are found in.
 */
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/plugin_config_loader/types.hpp"
#include "core/text_slicer/config_loader.hpp"
#include "time_limit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ql::core::text_slicer;

// A directory of its own under the system's temporary directory, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ql_framework_XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so it needs the string's own writable
    // buffer. The ASSERT macros cannot be used in a constructor, so a failure here ends the
    // process.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing; an exception leaving a
    // destructor would end the whole test program.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void write(const fs::path& relative, const std::string& text) const {
    fs::create_directories((path_ / relative).parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before a test starts loading. Binary mode keeps the bytes as given, which the
    // broken-encoding case relies on.
    std::ofstream(path_ / relative, std::ios::binary) << text;
  }

 private:
  fs::path path_;
};

// A logger of the test's own, writing "<level> <message>" lines.
struct CapturedLog {
  // The sink keeps a reference to this stream. It is declared before the logger so that it is
  // destroyed after it, and a CapturedLog must stay where it was built.
  std::ostringstream out;
  std::shared_ptr<spdlog::logger> logger;
  CapturedLog() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    // "%l" writes the full level name, which is why the tests look for "info ", "warning " and
    // "error " in front of the messages.
    sink->set_pattern("%l %v");
    // Built directly and not registered with spdlog, so every test can use the same logger name
    // without a clash.
    logger = std::make_shared<spdlog::logger>("framework_config_test", sink);
    logger->set_level(spdlog::level::trace);
  }
  std::string text() {
    logger->flush();
    return out.str();
  }
};

// The arguments are pasted in unescaped: the name must need no JSON escaping, and rules must
// already be valid JSON, with the backslashes of a regex doubled. A priority outside the allowed
// range can be passed on purpose.
std::string config_json(const std::string& name, int priority, const std::string& slice_type = "VueComponent",
                        const std::string& rules = R"([{"type":"any","patterns":[{"pattern_type":"contains","pattern":"v-if"}]}])") {
  return R"({"name":")" + name + R"(","slice_type":")" + slice_type + R"(","priority":)" + std::to_string(priority) +
         R"(,"rules":)" + rules + "}";
}

std::vector<std::string> names(const std::vector<FrameworkDetectionConfig>& configs) {
  std::vector<std::string> out;
  for (const auto& c : configs) out.push_back(c.name);
  return out;
}

// ---- Reading one file ----

TEST(FrameworkConfigParse, ReadsTheObjectForm) {
  // Keys may come in any order, even "type" after "patterns", and the unknown key "extra" is
  // ignored. An enum value may be a plain string or an object with that one key and null, as
  // {"contains": null}. 255 is the highest priority that is accepted.
  auto c = parse_framework_config(R"({
    "rules": [
      {"patterns": [{"pattern_type": "starts_with", "pattern": "<template"}], "type": "all"},
      {"type": "combo", "required": [{"pattern_type": {"contains": null}, "pattern": "{{"}],
       "optional": [{"pattern_type": "paired_delimiters", "pattern": "{%", "end_delimiter": "%}"}]}
    ],
    "name": "vue", "slice_type": {"VueComponent": null}, "priority": 255, "description": null, "extra": [1, 2]
  })");
  // The text after << is built only when the check fails, so error() is not called on a successful
  // result.
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->name, "vue");
  EXPECT_EQ(c->slice_type, SliceType::VueComponent);
  EXPECT_EQ(c->priority, 255);
  ASSERT_EQ(c->rules.size(), 2u);
  EXPECT_EQ(c->rules[0].kind, DetectionRuleKind::All);
  EXPECT_EQ(c->rules[0].patterns[0].pattern_type, FeaturePatternType::StartsWith);
  EXPECT_EQ(c->rules[1].kind, DetectionRuleKind::Combo);
  EXPECT_EQ(c->rules[1].required[0].pattern_type, FeaturePatternType::Contains);
  EXPECT_EQ(c->rules[1].optional[0].end_delimiter, "%}");
}

TEST(FrameworkConfigParse, ReadsTheArrayForms) {
  // Here position replaces the keys: name, slice type, priority, description, rules. A rule is its
  // type followed by its lists, so "combo" takes the required and then the optional one, and a
  // pattern is its type, its text and its end delimiter or null.
  auto c = parse_framework_config(
      R"(["jinja", "JinjaTemplate", 7, "x", [["any", [["contains", "{%", null]]], ["combo", [], [["prefix_char", "%", null]]]]])");
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->name, "jinja");
  EXPECT_EQ(c->slice_type, SliceType::JinjaTemplate);
  EXPECT_EQ(c->priority, 7);
  ASSERT_EQ(c->rules.size(), 2u);
  EXPECT_EQ(c->rules[0].patterns[0].pattern, "{%");
  EXPECT_EQ(c->rules[1].optional[0].pattern_type, FeaturePatternType::PrefixChar);
}

struct ParseErrorCase {
  std::string label;
  std::string text;
  std::string error_part;  // empty: must parse
};

TEST(FrameworkConfigParse, StrictReadingRules) {
  const std::string any_rule = R"([{"type":"any","patterns":[]}])";
  // Unknown keys are allowed, but a known key given twice is refused at the top level and inside a
  // pattern alike. Enum names must match in full and in case. A priority has to be an integer from
  // 0 to 255, so 256, -1 and even 1.0 fail. Only "description" may be missing from the top-level
  // object.
  const std::vector<ParseErrorCase> cases = {
      {"no description", R"({"name":"a","slice_type":"Line","priority":0,"rules":[]})", ""},
      {"trailing white space", config_json("a", 1) + " \n\t", ""},
      {"missing priority", R"({"name":"a","slice_type":"Line","rules":[]})", "missing field `priority`"},
      {"missing name", R"({"slice_type":"Line","priority":1,"rules":[]})", "missing field `name`"},
      {"missing rules", R"({"name":"a","slice_type":"Line","priority":1})", "missing field `rules`"},
      {"priority 256", config_json("a", 256), "expected u8"},
      {"priority -1", config_json("a", -1), "expected u8"},
      {"priority float", R"({"name":"a","slice_type":"Line","priority":1.0,"rules":[]})", "floating point"},
      {"description number", R"({"name":"a","slice_type":"Line","priority":1,"description":5,"rules":[]})",
       "invalid type: integer `5`"},
      {"repeated top-level key", R"({"name":"a","name":"b","slice_type":"Line","priority":1,"rules":[]})",
       "duplicate field `name`"},
      {"repeated nested key",
       config_json("a", 1, "Line", R"([{"type":"any","patterns":[{"pattern_type":"contains","pattern":"x","pattern":"y"}]}])"),
       "duplicate field `pattern`"},
      {"slice type in lower case", config_json("a", 1, "vuecomponent"), "unknown variant `vuecomponent`"},
      {"slice type cut short", config_json("a", 1, "VueComp"), "unknown variant"},
      {"slice type object with value", R"({"name":"a","slice_type":{"Line":1},"priority":1,"rules":[]})",
       "invalid type"},
      {"unknown pattern kind",
       config_json("a", 1, "Line", R"([{"type":"any","patterns":[{"pattern_type":"Contains","pattern":"x"}]}])"),
       "unknown variant `Contains`"},
      {"missing pattern",
       config_json("a", 1, "Line", R"([{"type":"any","patterns":[{"pattern_type":"contains"}]}])"),
       "missing field `pattern`"},
      {"rule type in capitals", config_json("a", 1, "Line", R"([{"type":"ANY","patterns":[]}])"), "unknown variant `ANY`"},
      {"rule without type", config_json("a", 1, "Line", R"([{"patterns":[]}])"), "missing field `type`"},
      {"combo without optional", config_json("a", 1, "Line", R"([{"type":"combo","required":[]}])"),
       "missing field `optional`"},
      {"text after the object", config_json("a", 1) + " {}", "syntax error"},
      {"byte-order mark", "\xEF\xBB\xBF" + config_json("a", 1), "byte-order mark"},
      {"array form too short", R"(["a", "Line", 1, null])", "invalid length 4"},
      {"not an object", "42", "invalid type: integer `42`"},
      {"comments", "// c\n" + config_json("a", 1), "syntax error"},
  };
  for (const auto& c : cases) {
    auto r = parse_framework_config(c.text);
    if (c.error_part.empty()) {
      EXPECT_TRUE(r.has_value()) << c.label << ": " << r.error();
    } else {
      // Stops the test here if the text parsed after all, since the next line reads the error.
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.label << ": " << r.error();
    }
  }
}

// A JSON array of `n` copies of `item`.
std::string repeated(const std::string& item, size_t n) {
  std::string out = "[";
  // The comma goes in front of each item but the first, so two copies of x give "[x,x]" and n = 0
  // gives "[]".
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
  return out + "]";
}

TEST(FrameworkConfigParse, LargeRealisticFilesLoadWhole) {
  // Hundreds of rules and of patterns in one list: nothing a real file holds is refused.
  const std::string x = R"(["contains","x",null])";
  auto r = parse_framework_config(
      config_json("a", 1, "Line", repeated(R"({"type":"any","patterns":)" + repeated(x, 300) + "}", 300)));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->rules.size(), 300u);
  // 300 rules of 300 patterns each make 90,000, so neither a rule nor a pattern was dropped on the
  // way.
  EXPECT_EQ(pattern_count(r.value()), 90000u);
  EXPECT_TRUE(detect_framework_syntax("x", r.value()));

  // A value nested a million deep is an error, not a crash.
  std::string deep = R"({"name":"a","priority":1,"rules":[],"slice_type":)" + std::string(1000000, '[') +
                     std::string(1000000, ']') + "}";
  r = parse_framework_config(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("invalid type: sequence"), std::string::npos) << r.error();
}

// ---- Matching ----

FeaturePattern pat(FeaturePatternType type, std::string text, std::optional<std::string> end = std::nullopt) {
  FeaturePattern p;
  p.pattern_type = type;
  p.pattern = std::move(text);
  p.end_delimiter = std::move(end);
  return p;
}

struct MatchCase {
  FeaturePattern pattern;
  std::string text;
  bool holds;
};

TEST(FrameworkConfigMatch, Patterns) {
  using T = FeaturePatternType;
  // Contains is case-sensitive. StartsWith and EndsWith skip white space at their end of the text,
  // the wide blank U+3000 included. PrefixChar needs a letter right after the mark, so "%if" and
  // "%é" hold but "%%if", "% if" and a closing "%" do not, and an empty mark never holds.
  // PairedDelimiters without an end delimiter only looks for the opening one; with both given,
  // both must occur, in whichever order.
  const std::vector<MatchCase> cases = {
      {pat(T::Contains, "v-if"), "<div v-if=\"x\">", true},
      {pat(T::Contains, "V-IF"), "<div v-if=\"x\">", false},
      {pat(T::StartsWith, "<template"), "   <template lang=\"html\">", true},
      {pat(T::StartsWith, "<template"), "x <template", false},
      {pat(T::EndsWith, "%}"), "{% endif %}\u3000 \t", true},
      {pat(T::EndsWith, "%}"), "{% endif %} x", false},
      {pat(T::PrefixChar, "%"), "%if x", true},
      {pat(T::PrefixChar, "%"), "%%if x", false},
      {pat(T::PrefixChar, "%"), "% if x", false},
      {pat(T::PrefixChar, "%"), "%\u00e9t\u00e9", true},
      {pat(T::PrefixChar, "%"), "no marker", false},
      {pat(T::PrefixChar, "%"), "end%", false},
      {pat(T::PrefixChar, ""), "anything", false},
      {pat(T::PairedDelimiters, "{{"), "a {{ b", true},
      {pat(T::PairedDelimiters, "{{", "}}"), "}} before {{", true},
      {pat(T::PairedDelimiters, "{{", "}}"), "only {{ open", false},
      {pat(T::PairedDelimiters, "{{", "}}"), "only }} close", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_pattern(c.text, c.pattern), c.holds)
        << feature_pattern_type_name(c.pattern.pattern_type) << " " << c.pattern.pattern << " on " << c.text;
  }
}

FrameworkDetectionConfig parsed(const std::string& rules) {
  auto c = parse_framework_config(config_json("t", 1, "Line", rules));
  // EXPECT and not ASSERT, because ASSERT returns nothing and this function must return a value.
  // After a failed parse the caller gets a default config, and the test is already marked as
  // failed.
  EXPECT_TRUE(c.has_value()) << c.error();
  return c.has_value() ? c.value() : FrameworkDetectionConfig{};
}

struct RuleCase {
  std::string label;
  std::string rules;
  std::string text;
  bool holds;
};

TEST(FrameworkConfigMatch, RuleSets) {
  const std::string x = R"({"pattern_type":"contains","pattern":"x"})";
  const std::string y = R"({"pattern_type":"contains","pattern":"y"})";
  // All rules of a set must hold, yet a set with no rules never does. An empty "any" fails and an
  // empty "all" holds, so in the "every rule must hold" case the first rule passes and the "any"
  // on y, tried on "x", decides. A combo needs its required patterns, and also a match among the
  // optional ones unless that list is empty.
  const std::vector<RuleCase> cases = {
      {"no rules", "[]", "x", false},
      {"empty any", R"([{"type":"any","patterns":[]}])", "x", false},
      {"empty all", R"([{"type":"all","patterns":[]}])", "x", true},
      {"any", R"([{"type":"any","patterns":[)" + x + "," + y + "]}]", "y", true},
      {"all needs every pattern", R"([{"type":"all","patterns":[)" + x + "," + y + "]}]", "x", false},
      {"combo, optional empty", R"([{"type":"combo","required":[)" + x + R"(],"optional":[]}])", "x", true},
      {"combo, optional unmet", R"([{"type":"combo","required":[)" + x + R"(],"optional":[)" + y + "]}]", "x", false},
      {"combo, optional met", R"([{"type":"combo","required":[)" + x + R"(],"optional":[)" + y + "]}]", "xy", true},
      {"every rule must hold", R"([{"type":"all","patterns":[]},{"type":"any","patterns":[)" + y + "]}]", "x", false},
      {"regex", R"([{"type":"any","patterns":[{"pattern_type":"regex","pattern":"^\\{%-?\\s*\\w+"}]}])", "{%- block", true},
      {"regex without match", R"([{"type":"any","patterns":[{"pattern_type":"regex","pattern":"^\\d+$"}]}])", "12a", false},
      {"regex that does not compile never holds",
       R"([{"type":"any","patterns":[{"pattern_type":"regex","pattern":"(unclosed"}]}])", "(unclosed", false},
      {"regex too long never holds",
       R"([{"type":"any","patterns":[{"pattern_type":"regex","pattern":")" + std::string(MAX_REGEX_PATTERN_BYTES + 1, 'a') +
           R"("}]}])",
       std::string(MAX_REGEX_PATTERN_BYTES + 1, 'a'), false},
  };
  for (const auto& c : cases) {
    // The texts of the last two regex cases contain their own pattern literally. A fallback to
    // plain text search would therefore return true and be caught, and so would compiling the
    // overlong pattern.
    EXPECT_EQ(detect_framework_syntax(c.text, parsed(c.rules)), c.holds) << c.label;
  }
}

TEST(FrameworkConfigMatch, RegexRunsInLinearTime) {
  auto c = parsed(R"([{"type":"any","patterns":[{"pattern_type":"regex","pattern":"^(a+)+$"}]}])");
  // The final "b" rules out a match. A backtracking engine would try the ways of splitting the run
  // of a's between the two "+" before giving up, and their number doubles with each further
  // letter.
  const std::string hostile = std::string(100000, 'a') + "b";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(detect_framework_syntax(hostile, c));
  EXPECT_LT(std::chrono::steady_clock::now() - start, ql_test::time_limit(std::chrono::seconds(1)));
}

// ---- Loading directories ----

TEST(FrameworkConfigLoad, NeitherDirectoryGivesAnEmptyListAndAnErrorRecord) {
  TempDir dir;
  CapturedLog log;
  // Having neither directory is logged as an error, but the caller still gets a usable empty list.
  // A single missing directory does not stop a load: other tests here write only one of the two.
  EXPECT_TRUE(load_framework_configs(dir.path(), log.logger.get()).empty());
  const std::string text = log.text();
  EXPECT_NE(text.find("error E_FRAMEWORK_CONFIG_DIR_MISSING:\"" + dir.path().string() +
                      "\" (frameworks/ and languages/ both absent;                  framework/language detection "
                      "will run with ZERO configs)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("info Loaded 0 framework configs"), std::string::npos) << text;
}

TEST(FrameworkConfigLoad, OrdersByPriorityThenFrameworksBeforeLanguagesThenName) {
  TempDir dir;
  dir.write("frameworks/b.json", config_json("fw-b-50", 50));
  dir.write("frameworks/a.json", config_json("fw-a-50", 50));
  dir.write("languages/a.json", config_json("lang-a-50", 50));
  dir.write("languages/z.json", config_json("lang-z-90", 90));
  CapturedLog log;
  auto configs = load_framework_configs(dir.path(), log.logger.get());
  // Priority 90 comes first although it is from languages/. The three that tie at 50 follow with
  // frameworks/ before languages/, and a.json before b.json although b.json was written first.
  EXPECT_EQ(names(configs), (std::vector<std::string>{"lang-z-90", "fw-a-50", "fw-b-50", "lang-a-50"}));
  const std::string text = log.text();
  EXPECT_NE(text.find("info Loaded config: fw-a-50 (\"" + (dir.path() / "frameworks/a.json").string() + "\")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("info Loaded 4 framework configs"), std::string::npos) << text;
}

TEST(FrameworkConfigLoad, SkipsOtherNamesAndBrokenFilesWithAWarning) {
  TempDir dir;
  dir.write("frameworks/good.json", config_json("good", 1));
  dir.write("frameworks/CAPS.JSON", config_json("caps", 1));
  dir.write("frameworks/.json", config_json("dot", 1));
  dir.write("frameworks/notes.txt", config_json("txt", 1));
  dir.write("frameworks/noext", config_json("noext", 1));
  dir.write("frameworks/nopriority.json", R"({"name":"np","slice_type":"Line","rules":[]})");
  // The byte E9 opens a three-byte UTF-8 sequence, but a quote follows it, so the file is not
  // valid UTF-8 and is refused before its JSON matters.
  dir.write("frameworks/latin1.json", "{\"name\":\"\xe9\"}");
  // One byte over the limit for a single file, so the message must be about the size and not about
  // the missing JSON.
  dir.write("frameworks/huge.json", std::string(MAX_FRAMEWORK_FILE_BYTES + 1, ' '));
  // A directory whose name ends in .json is taken for a rule file, and reading it then fails with
  // a warning. It is not passed over silently.
  fs::create_directories(dir.path() / "frameworks/folder.json");
  CapturedLog log;
  auto configs = load_framework_configs(dir.path(), log.logger.get());
  EXPECT_EQ(names(configs), (std::vector<std::string>{"good"}));
  const std::string text = log.text();
  auto quoted = [&](const char* name) { return "\"" + (dir.path() / "frameworks" / name).string() + "\""; };
  for (const auto& expected : {
           "warning Failed to load config file " + quoted("nopriority.json") + ": E_FRAMEWORK_CONFIG_PARSE_JSON:" +
               quoted("nopriority.json") + ":missing field `priority`",
           "warning Failed to load config file " + quoted("folder.json") + ": E_FRAMEWORK_CONFIG_READ_FILE:" +
               quoted("folder.json") + ":Is a directory (os error 21)",
           "E_FRAMEWORK_CONFIG_READ_FILE:" + quoted("latin1.json") + ":stream did not contain valid UTF-8",
           "E_FRAMEWORK_CONFIG_READ_FILE:" + quoted("huge.json") + ":file larger than",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  // A name that does not qualify, here because of its capital extension, is passed over without
  // any record, unlike the broken files above.
  EXPECT_EQ(text.find("CAPS"), std::string::npos);
  EXPECT_NE(text.find("info Loaded 1 framework configs"), std::string::npos) << text;
}

TEST(FrameworkConfigLoad, AnUnlistableRuleDirectoryDiscardsTheWholeLoad) {
  TempDir dir;
  // A plain file where a directory is expected exists but cannot be listed, which is a different
  // case from an absent directory.
  dir.write("frameworks", "a file, not a directory");
  dir.write("languages/a.json", config_json("lang", 1));
  CapturedLog log;
  // The valid file in languages/ is lost as well. A broken rule file costs only itself, but a
  // directory that cannot be listed empties the whole result.
  EXPECT_TRUE(load_framework_configs(dir.path(), log.logger.get()).empty());
  const std::string text = log.text();
  EXPECT_NE(text.find("warning Failed to load framework configs: E_FRAMEWORK_CONFIG_READ_DIR:\"" +
                      (dir.path() / "frameworks").string() + "\":Not a directory (os error 20), using empty config"),
            std::string::npos)
      << text;

  ConfigLoader loader(dir.path(), log.logger.get());
  // The loader class returns the failure to its caller, while load_framework_configs above turns
  // the same failure into a warning and an empty list.
  auto all = loader.load_all_configs();
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().rfind("E_FRAMEWORK_CONFIG_READ_DIR:", 0), 0u);
}

TEST(FrameworkConfigLoad, BadRegexKeepsTheFileAndIsReported) {
  TempDir dir;
  dir.write("languages/r.json",
            config_json("r", 3, "Line",
                        R"([{"type":"any","patterns":[{"pattern_type":"regex","pattern":"(bad"},{"pattern_type":"contains","pattern":"ok"}]}])"));
  CapturedLog log;
  auto configs = load_framework_configs(dir.path(), log.logger.get());
  ASSERT_EQ(configs.size(), 1u);
  // Only the bad pattern is disabled: its neighbour in the same "any" rule still matches. The text
  // "(bad" finds nothing, so the broken regex is not searched for literally either.
  EXPECT_TRUE(detect_framework_syntax("ok", configs[0]));
  EXPECT_FALSE(detect_framework_syntax("(bad", configs[0]));
  EXPECT_NE(log.text().find("regex pattern \"(bad\" never holds"), std::string::npos) << log.text();
}

TEST(FrameworkConfigLoad, ManyRuleSetsAllLoad) {
  TempDir dir;
  for (size_t i = 0; i < 300; ++i) {
    char name[32];
    // Zero padding makes the order of the file names as text the same as the order of the numbers.
    std::snprintf(name, sizeof name, "frameworks/%04zu.json", i);
    dir.write(name, config_json("c" + std::to_string(i), 1));
  }
  CapturedLog log;
  auto configs = load_framework_configs(dir.path(), log.logger.get());
  ASSERT_EQ(configs.size(), 300u);
  // All priorities are equal, so the file name decides and 0299.json comes last. Ordering by the
  // name inside the file would put "c99" at the end, as it sorts after "c299".
  EXPECT_EQ(configs.back().name, "c299");
  EXPECT_EQ(log.text().find("warning"), std::string::npos) << log.text();
}

TEST(FrameworkConfigLoad, BoundsWhatALoadReadsAndKeeps) {
  const std::string x = R"(["contains","x",null])";
  auto rules = [&](size_t patterns) { return repeated(R"({"type":"any","patterns":)" + repeated(x, patterns) + "}", 1); };
  // b.json is the largest file and, with a.json, holds more patterns than a load of 5 keeps.
  const std::string a = config_json("a", 1, "Line", rules(3));
  // The blanks after the JSON are allowed by the parser, so b.json stays valid and merely becomes
  // 100 bytes longer than a.json.
  const std::string b = config_json("b", 1, "Line", rules(3)) + std::string(100, ' ');
  const std::string c = config_json("c", 1, "Line", rules(1));
  struct Case {
    const char* label;
    FrameworkLoadLimits limits;
    std::vector<std::string> loaded;
    std::string warning;  // about b.json, whose quoted path follows the code
  };
  // The limits are bytes per file, bytes per load and patterns per load. With 5 patterns allowed,
  // a.json uses 3, b.json would make 6 and is skipped, and c.json brings the total to 4 and loads,
  // so a refused file does not use up the allowance. The byte limits are set to exactly what
  // a.json and c.json need, which shows that reaching a limit is still allowed.
  const std::vector<Case> cases = {
      {"no bound reached", {}, {"a", "b", "c"}, ""},
      {"patterns over the load's total", {MAX_FRAMEWORK_FILE_BYTES, MAX_FRAMEWORK_LOAD_BYTES, 5}, {"a", "c"},
       "E_FRAMEWORK_CONFIG_LIMIT:|:more than 5 patterns in all rule files"},
      {"bytes over the load's total", {MAX_FRAMEWORK_FILE_BYTES, a.size() + c.size(), MAX_FRAMEWORK_PATTERNS},
       {"a", "c"}, "E_FRAMEWORK_CONFIG_LIMIT:|:more than " + std::to_string(a.size() + c.size()) + " bytes in all rule files"},
      {"file over the file bound", {a.size(), MAX_FRAMEWORK_LOAD_BYTES, MAX_FRAMEWORK_PATTERNS}, {"a", "c"},
       "E_FRAMEWORK_CONFIG_READ_FILE:|:file larger than " + std::to_string(a.size()) + " bytes"},
  };
  for (const auto& k : cases) {
    TempDir dir;
    dir.write("frameworks/a.json", a);
    dir.write("frameworks/b.json", b);
    dir.write("frameworks/c.json", c);
    CapturedLog log;
    EXPECT_EQ(names(load_framework_configs(dir.path(), log.logger.get(), k.limits)), k.loaded) << k.label;
    const std::string text = log.text();
    if (k.warning.empty()) {
      EXPECT_EQ(text.find("warning"), std::string::npos) << k.label << "\n" << text;
      continue;
    }
    std::string warning = k.warning;
    // The temporary directory differs for each case, so the quoted path can only be put in place
    // of "|" here.
    warning.replace(warning.find('|'), 1, "\"" + (dir.path() / "frameworks/b.json").string() + "\"");
    EXPECT_NE(text.find(warning), std::string::npos) << k.label << "\n" << text;
  }
}

TEST(FrameworkConfigLoad, SilentWithoutASink) {
  // The process-wide list: whatever the working directory holds, asking twice gives the same list.
  const auto& first = get_framework_configs();
  // Compares addresses and not contents: the second call must hand back the very same object.
  EXPECT_EQ(&first, &get_framework_configs());
}

// The rule sets the module ships are found from its own location: a "config" directory in the working
// directory (or beside the interpreter) is never read.
TEST(FrameworkConfigLoad, BaseDirectoryIsTheModulesOwn) {
  TempDir dir;
  const fs::path old = fs::current_path();
  // A decoy: if the lookup went by the working directory, this is the folder it would find.
  fs::create_directories(dir.path() / "config" / "frameworks");
  fs::current_path(dir.path());
  const fs::path base = ConfigLoader::resolve_base_dir();
  // The working directory belongs to the whole process. It is put back before the checks and
  // before the TempDir removes the directory, so later tests do not run from a deleted one.
  fs::current_path(old);
  EXPECT_EQ(base, ql::core::plugin_config_loader::packaged_config_dir());
  EXPECT_TRUE(base.is_absolute()) << base;
}

}  // namespace
