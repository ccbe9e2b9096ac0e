#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "core/content_classifier/types.hpp"
#include "core/observability/log.hpp"
#include "core/plugin_config_loader/types.hpp"
#include "core/utils/unicode.hpp"
#include "log_capture.hpp"

using namespace ql::core::content_classifier;
namespace fs = std::filesystem;

namespace {

std::string fixed4(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  return buf;
}

double round2(double v) { return std::round(v * 100.0) / 100.0; }

// The built-in model alone, whatever configuration the working directory holds.
const NaiveBayesClassifier& builtin() {
  static const NaiveBayesClassifier model = seed_model_with_library("/nonexistent/classifier_features.json");
  return model;
}

double weight(const FeatureSet& set, Category c, const std::string& token) {
  auto cat = set.find(c);
  if (cat == set.end()) return -1;
  auto it = cat->second.find(token);
  return it == cat->second.end() ? -1 : it->second;
}

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("ql_cc_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path / "locked.json", fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
  fs::path write(const std::string& name, const std::string& content) const {
    std::ofstream(path / name, std::ios::binary) << content;
    return path / name;
  }
};

}  // namespace

// ---- Built-in features ------------------------------------------------------------------

TEST(SeedFeatures, CountsAndSumsPerCategory) {
  struct Row {
    Category c;
    size_t entries;
    double sum;
  } table[] = {
      {Category::cargo, 14, 64.00},           {Category::gcc, 84, 151.24},
      {Category::test, 40, 103.66},           {Category::git_diff, 23, 58.74},
      {Category::docker_k8s, 54, 227.75},     {Category::node, 75, 186.16},
      {Category::web, 30, 156.20},            {Category::java, 30, 117.82},
      {Category::spring_boot, 26, 125.08},    {Category::maven, 62, 157.80},
      {Category::php_ruby, 20, 129.30},       {Category::dotnet, 21, 125.82},
      {Category::helm, 22, 99.16},            {Category::terraform, 32, 113.69},
      {Category::golang, 7, 50.00},           {Category::web_log, 132, 328.26},
      {Category::python_traceback, 18, 104.93}, {Category::bazel, 20, 118.34},
      {Category::gradle, 51, 123.97},         {Category::xcode, 18, 70.84},
      {Category::ansible, 28, 113.06},        {Category::pulumi, 17, 83.00},
      {Category::cloudformation, 23, 94.29},  {Category::sql, 24, 138.51},
      {Category::db_log, 43, 218.02},         {Category::unity_unreal, 29, 181.70},
      {Category::syslog, 24, 163.49},         {Category::ci_log, 35, 240.00},
      {Category::cloud_log, 35, 264.00},      {Category::generic_text, 0, 0.00},
  };
  EXPECT_EQ(seed_row_count(), 502u);
  EXPECT_EQ(corpus_row_count(), 682u);

  FeatureSet set = seed_features();
  ASSERT_EQ(set.size(), kCategoryCount);
  size_t entries = 0;
  double total = 0.0;
  std::set<std::string> distinct;
  for (const auto& row : table) {
    const auto& tokens = set.at(row.c);
    double sum = 0.0;
    for (const auto& [token, w] : tokens) {
      sum += w;
      distinct.insert(token);
      EXPECT_GT(w, 0.0) << token;
    }
    EXPECT_EQ(tokens.size(), row.entries) << category_name(row.c);
    EXPECT_DOUBLE_EQ(round2(sum), row.sum) << category_name(row.c);
    entries += tokens.size();
    total += sum;
  }
  EXPECT_EQ(entries, 1037u);
  EXPECT_EQ(distinct.size(), 941u);
  EXPECT_DOUBLE_EQ(round2(total), 4108.83);
}

TEST(SeedFeatures, TokensHaveTheTokenizerForm) {
  const std::set<std::string> phrases = {"updating (",  "previewing update", "pulumi:",
                                         "dotnet test", "test run for",      "starting test execution"};
  for (const auto& [c, tokens] : seed_features()) {
    for (const auto& [token, w] : tokens) {
      if (phrases.count(token)) continue;
      EXPECT_EQ(tokenize(token), std::vector<std::string>{token}) << category_name(c);
    }
  }
}

TEST(SeedFeatures, RepeatsAndOverlaps) {
  FeatureSet s = seed_features();
  struct Case {
    Category c;
    const char* token;
    double expected;
  } cases[] = {
      {Category::cargo, "finished", 4},  // the later seed row wins
      {Category::ansible, "ansible", 11 + 2.35},
      {Category::web_log, "get", 14},
      {Category::web_log, "http", 13},
      {Category::web_log, "mozilla", 11},
      {Category::gradle, "task", 9 + 2.89},
      {Category::pulumi, "previewing update", 6 + 1.29},
      {Category::pulumi, "pulumi:", 7},
      {Category::pulumi, "updating", 1},
      {Category::pulumi, "updating (", 8},
      {Category::ansible, "task", 8},  // gradle's corpus row does not reach ansible
      {Category::node, "webpack", 7},
      {Category::web, "webpack", 11 + 1.15},
      {Category::golang, "goroutine", 14},
  };
  for (const auto& c : cases) EXPECT_EQ(weight(s, c.c, c.token), c.expected) << c.token;
  EXPECT_TRUE(s.at(Category::generic_text).empty());
}

// ---- Categories -------------------------------------------------------------------------

TEST(Category, NamesRoundTrip) {
  for (size_t i = 0; i < kCategoryCount; ++i) {
    auto c = static_cast<Category>(i);
    EXPECT_EQ(category_from_name(category_name(c)), c);
  }
  EXPECT_EQ(category_name(Category::cargo), "cargo");
  EXPECT_EQ(category_name(Category::generic_text), "generic_text");
  EXPECT_EQ(category_from_name("unknown"), Category::generic_text);
  EXPECT_EQ(category_from_name("Cargo"), Category::generic_text);
  EXPECT_EQ(category_from_name(""), Category::generic_text);
}

TEST(Category, CandidatePlugins) {
  auto names = [](Category c) {
    auto p = candidate_plugins(c);
    return std::vector<std::string>(p.begin(), p.end());
  };
  EXPECT_EQ(names(Category::node), (std::vector<std::string>{"nodejs", "node_error"}));
  EXPECT_EQ(names(Category::cargo), names(Category::golang));
  EXPECT_EQ(names(Category::gradle), std::vector<std::string>{"android_gradle"});
  EXPECT_EQ(names(Category::cloud_log), std::vector<std::string>{"cloud_log"});
  EXPECT_TRUE(candidate_plugins(Category::generic_text).empty());
  for (size_t i = 0; i + 1 < kCategoryCount; ++i) EXPECT_FALSE(candidate_plugins(static_cast<Category>(i)).empty());
}

// ---- Tokenizer --------------------------------------------------------------------------

TEST(Tokenizer, Cases) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V tokens;
  } cases[] = {
      {"", {}},
      {"hello world", {}},                        // stop words
      {"1234 5678", {}},                          // digits only
      {"my_var = 1", {"my"}},                     // "_" separates, var is a stop word
      {"ÉCHEC du build", {"Échec", "du"}},        // only A-Z are lowered
      {"x y z ab", {"ab"}},                       // one byte is too short
      {"é ü", {"é", "ü"}},                        // one two-byte letter is long enough
      {"٣ ١٢ 12a", {"٣", "١٢", "12a"}},           // only ASCII digits count as digits-only
      {"Foo.BAR/Baz-QUX qux2", {"qux2"}},         // foo, bar, baz, qux are stop words
      {"Ⅻ½ x²", {"Ⅻ½", "x²"}},                    // letter and other numbers belong to words
      {"GOROUTINE goroutine", {"goroutine", "goroutine"}},
      {"Test Run For x.dll", {"test", "dll", "test run for"}},
      {"Pulumi: Updating (dev) pulumi: updating (x)",
       {"pulumi", "updating", "pulumi", "updating", "updating (", "pulumi:"}},
      {"dotnet testing", {"dotnet", "testing", "dotnet test"}},  // phrases match substrings
      {"CONTEST RUN FOR, DotNeT Tests", {"contest", "dotnet", "tests", "dotnet test", "test run for"}},  // any case
      {"tes test-run for tst run for", {"tes", "test", "tst"}},  // no phrase: another byte after its head, or a letter short
      {"samples samplee", {"samples"}},
      {"a\xff" "bc", {"bc"}},                     // an invalid byte separates
      {"ab\xc3\xa9" "cd", {"ab\xc3\xa9" "cd"}},       // ASCII and other letters make one word
      {"ab\xe2\x80\x94" "cd", {"ab", "cd"}},         // a dash that is no letter separates
      {"abc!!!def", {"abc", "def"}},
      {"\xff\xfe" "ab", {"ab"}},
      {"a1b2 --x-- 9z", {"a1b2", "9z"}},
      {"Wall-Clock TIME", {"wall", "clock"}},
      {"2024 12a 99999999999999999999 Pulumi:Updating (", {"12a", "pulumi", "updating", "updating (", "pulumi:"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.text), c.tokens) << c.text;
}

// Words that share their length and first letters with a stop word are kept; stop words go in any case.
TEST(Tokenizer, StopWordsAreWholeWords) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V tokens;
  } cases[] = {
      {"the thy tho THE", {"thy", "tho"}},
      {"an am as AS", {"am"}},
      {"directories directoriez directorie", {"directoriez", "directorie"}},
      {"samplee samplef testfoo testfoa", {"samplef", "testfoa"}},
      {"qux quy zz yes yet yez", {"quy", "zz", "yez"}},
      {"th3 té theé", {"th3", "té", "theé"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.text), c.tokens) << c.text;
}

// Each phrase is found anywhere in the text, at its start or end too, and only whole.
TEST(Tokenizer, PhrasesAnywhereAndWhole) {
  const std::vector<std::string> phrases = {"updating (",  "previewing update", "pulumi:",
                                            "dotnet test", "test run for",      "starting test execution"};
  for (const std::string& phrase : phrases) {
    for (const std::string& text : {phrase, "x" + phrase, phrase + "y", "a (b) " + phrase + " c"}) {
      const auto tokens = tokenize(text);
      EXPECT_EQ(tokens.back(), phrase) << text;
    }
    for (const std::string& text : {phrase.substr(1), phrase.substr(0, phrase.size() - 1)}) {
      const auto tokens = tokenize(text);
      EXPECT_TRUE(tokens.empty() || tokens.back() != phrase) << text;
    }
  }
}

// A word reads the same wherever it stands: the text is read in blocks of bytes, and a word, a character of
// several bytes (a letter or not, broken or cut short at the text's end) or a phrase across the edge of two
// blocks, or the text's end at any place in one, changes none of its tokens.
TEST(Tokenizer, TokensDoNotDependOnWhereTheTextStands) {
  std::string long_word(150, 'q');
  long_word += "Zed";
  const std::string texts[] = {
      "ab\xc3\xa9" "cd \xe4\xb8\xad\xe6\x96\x87 x\xe2\x82\xac" "yz ab\xe2\x80\x94" "cd \xf0\x9f\x98\x80" "ok a\xff" "bc "
      "\xc3\xa9\xc3\xa9 Pulumi: Updating (dev) 12 34a \x80" "de Dotnet Test",
      long_word + " Kernel " + long_word,
      "Starting Test Execution " + long_word + "\xe4\xb8\xad",
      "tail\xe4\xb8",  // a character cut short by the text's end
      "GOROUTINE",
      "2024 12a 99999999999999999999 x" + long_word + "7 Pulumi:Updating (",  // digit runs, a phrase after ":"
  };
  for (const std::string& text : texts) {
    const auto tokens = tokenize(text);
    for (size_t pad = 1; pad <= 130; ++pad) {
      ASSERT_EQ(tokenize(std::string(pad, ' ') + text), tokens) << pad << ' ' << text.substr(0, 40);
      ASSERT_EQ(tokenize(std::string(pad, '-') + text + std::string(pad % 7, '.')), tokens) << pad;
    }
  }
  EXPECT_EQ(tokenize(texts[3]), (std::vector<std::string>{"tail"}));
  EXPECT_EQ(tokenize(long_word + "\xc3\xa9" + long_word), (std::vector<std::string>{
                                                                 ql::core::utils::ascii_lower(long_word) + "\xc3\xa9" +
                                                                 ql::core::utils::ascii_lower(long_word)}));
}

// ---- Model and classification -----------------------------------------------------------

TEST(Classifier, BuiltInModelTotals) {
  const auto& m = builtin();
  EXPECT_EQ(m.vocabulary_size(), 941.0);
  EXPECT_EQ(m.total_weight(), 4108.83);  // the total is summed without drift
  EXPECT_EQ(m.denominator(), 5049.83);
  EXPECT_EQ(m.alpha(), 1.0);
  EXPECT_TRUE(m.has_likelihood_table());
  EXPECT_EQ(fixed4(m.log_likelihood(Category::generic_text, "anything")), "-8.5271");
}

TEST(Classifier, WorkedExamples) {
  struct Case {
    const char* text;
    Category category;
    const char* confidence;
  } cases[] = {
      {"", Category::generic_text, "0.0333"},
      {"hello world", Category::generic_text, "0.0333"},
      {"1234 5678", Category::generic_text, "0.0333"},
      {"zzqx wwvk", Category::generic_text, "0.0333"},  // no category holds these
      {"goroutine", Category::golang, "0.3409"},
      {"goroutine goroutine", Category::golang, "0.8858"},
      {"Finished dev [unoptimized] target(s) in 0.5s", Category::cargo, "0.1285"},  // tie with ci_log
      {"Test Run For x.dll", Category::dotnet, "0.6858"},
  };
  for (const auto& c : cases) {
    auto [category, confidence] = builtin().classify(c.text);
    EXPECT_EQ(category_name(category), category_name(c.category)) << c.text;
    EXPECT_EQ(fixed4(confidence), c.confidence) << c.text;
  }
  EXPECT_EQ(builtin().classify("").second, static_cast<float>(1.0 / 30.0));
  EXPECT_EQ(builtin().classify("goroutine").second, static_cast<float>(15.0 / 44.0));
  EXPECT_EQ(builtin().classify("goroutine goroutine").second, static_cast<float>(225.0 / 254.0));
}

// confident_category bounds the shares far below the best instead of working them out: it must decide as
// classify's category and confidence do, at the confidence analysers act on and at others.
TEST(Classifier, ConfidentCategoryDecidesAsClassify) {
  using Scores = std::array<double, kCategoryCount>;
  auto expected = [](std::pair<Category, float> chosen, float least) -> std::optional<Category> {
    if (chosen.second < least) return std::nullopt;
    return chosen.first;
  };
  std::vector<Scores> cases;
  auto flat = [](double v) {
    Scores s;
    s.fill(v);
    return s;
  };
  cases.push_back(flat(-50.0));  // thirty ties: the first, at 1/30
  {
    // The sum of the shares around 1/0.4 = 2.5, from near shares, far ones or both.
    for (double y : {0.5, 0.7, 0.9162907318741551, 0.92, 1.0, 2.9999, 3.0, 3.0001, 3.5, 4.0, 6.0}) {
      for (size_t others : {1u, 2u, 3u, 10u, 29u}) {
        Scores s = flat(-400.0);
        s[7] = -100.0;
        for (size_t k = 0; k < others; ++k) s[(8 + 3 * k) % kCategoryCount == 7 ? 29 : (8 + 3 * k) % kCategoryCount] = -100.0 - y;
        cases.push_back(s);
      }
    }
    // One share exactly 1.5 below: the sum 2.5 on the nose, confidence 0.4 to the bit or not.
    Scores s = flat(-900.0);
    s[2] = -10.0;
    s[3] = -10.0 + std::log(1.5);
    cases.push_back(s);
  }
  {
    // generic_text within 1e-6 of the best, or just outside it; a share that rounds to 1 before the best.
    for (double gap : {0.0, 5e-7, 9.99e-7, 1.01e-6, 2e-6}) {
      Scores s = flat(-300.0);
      s[12] = -20.0;
      s[29] = -20.0 - gap;
      s[4] = -20.0 - 1e-17;
      cases.push_back(s);
    }
  }
  {
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    auto next = [&] {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    for (int k = 0; k < 4000; ++k) {
      Scores s;
      const double spread = k % 4 == 0 ? 1.5 : k % 4 == 1 ? 4.0 : k % 4 == 2 ? 12.0 : 300.0;
      for (double& v : s) v = next() < 0.15 ? -2000.0 : -2000.0 + spread * next();
      cases.push_back(s);
    }
  }
  {
    const double inf = std::numeric_limits<double>::infinity();
    Scores s = flat(-inf);
    cases.push_back(s);
    s[3] = -50.0;
    cases.push_back(s);
    s[7] = std::numeric_limits<double>::quiet_NaN();
    cases.push_back(s);
  }
  size_t confident = 0;
  for (float least : {0.4f, 0.1f, 0.75f}) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto want = expected(choose_category(cases[i]), least);
      confident += want.has_value();
      EXPECT_EQ(choose_confident(cases[i], least), want) << "case " << i << " at " << least;
    }
  }
  EXPECT_GT(confident, cases.size() / 2);  // both answers are met many times
  EXPECT_LT(confident, 3 * cases.size() - cases.size() / 2);

  // Texts read by the model: the same decision as classify's.
  for (const std::string text :
       {std::string(), std::string("goroutine"), std::string("goroutine goroutine"), std::string("hello world"),
        std::string("Finished dev [unoptimized] target(s) in 0.5s"), std::string("Test Run For x.dll"),
        std::string("Jan 15 10:30:00 web1 sshd[1234]: Accepted publickey for deploy\n"),
        std::string("   Compiling serde v1.0.190\n   Compiling libc v0.2.150\nwarning: unused variable: `x`\n")}) {
    EXPECT_EQ(builtin().confident_category(text, 0.4f), expected(builtin().classify(text), 0.4f)) << text;
  }
}

TEST(Classifier, SameResultWithoutLikelihoodTable) {
  NaiveBayesClassifier direct = NaiveBayesClassifier::from_features(seed_features(), 1.0);
  ASSERT_FALSE(direct.has_likelihood_table());
  // A log's words come back many times among many others (more words than a short text's memo holds):
  // each is scored where it stands, stop words and all-digit words left out, the sums as a list's.
  std::string log;
  for (int round = 0; round < 6; ++round) {
    for (int k = 0; k < 150; ++k) {
      log += "goroutine 42 the panic word" + std::to_string((k * 7 + round) % 150) + " kernel Error: eth0 ";
      if (k % 9 == 0) log += "\u00e9t\u00e9 test run for x.dll\n";
    }
  }
  for (const std::string text : {std::string("goroutine panic"), std::string("Test Run For x.dll"),
                                 std::string("sshd kernel eth0 unknownword"), std::string(), log,
                                 log.substr(0, 700)}) {
    auto a = direct.classify(text);
    auto b = builtin().classify(text);
    EXPECT_EQ(a.first, b.first) << text.substr(0, 80);
    EXPECT_EQ(a.second, b.second) << text.substr(0, 80);
  }
}

// The text is read as written: a word in any case scores as its lowered form, one met again in another
// case too, and a phrase is found in any case wherever it stands (inside a longer word, at the text's end,
// cut short by it). Each text scores as its lowered copy does, and as the model without its table.
TEST(Classifier, AnyCaseScoresAsTheLoweredText) {
  NaiveBayesClassifier direct = NaiveBayesClassifier::from_features(seed_features(), 1.0);
  std::string mixed;
  for (int k = 0; k < 400; ++k) {
    mixed += k % 2 ? "GoRoutine PANIC Kernel " : "goroutine panic KERNEL ";
    mixed += "Word" + std::to_string(k % 37) + " ";
  }
  const std::string texts[] = {
      "Pulumi: Updating (dev)",
      "PREVIEWING UPDATE (stack)",
      "xxPreviewing Update",
      "DotNet Testing stuff",
      "Starting Test Execution, please wait",
      "contest RUN FOR x.dll",
      "updating",
      "Updating(",
      "pulumi :",
      "dotnet  test",
      "é Pulumi: é",
      "\xff" "DOTNET TEST\xff",
      mixed,
      mixed + "Pulumi:",
      mixed.substr(0, 999),
  };
  for (const std::string& text : texts) {
    const auto a = builtin().classify(text);
    const auto b = builtin().classify(ql::core::utils::ascii_lower(text));
    const auto c = direct.classify(text);
    EXPECT_EQ(a.first, b.first) << text.substr(0, 80);
    EXPECT_EQ(a.second, b.second) << text.substr(0, 80);
    EXPECT_EQ(a.first, c.first) << text.substr(0, 80);
    EXPECT_EQ(a.second, c.second) << text.substr(0, 80);
  }
  // A phrase in capitals decides as the lower-case one does.
  EXPECT_EQ(builtin().classify("PULUMI: UPDATING (DEV)").first, builtin().classify("pulumi: updating (dev)").first);
}

// The table finds a word by its lowered bytes: a token of every length scores from any spelling of its
// case, two long tokens that share their first and last bytes each score as themselves, and a token no
// lowered word can spell (capitals, a byte outside words, a byte that lowering a word would give) never
// scores. Each text scores as the model without its table scores it.
TEST(Classifier, WordsScoreAsTheirLoweredTokensOnly) {
  FeatureSet features = seed_features();
  features[Category::golang].insert({{"qz", 4.0}, {"qzx", 4.0}, {"qzxw", 3.0}, {"qzxwvut", 3.0}, {"qzxwvuts", 2.0},
                                     {"qzxwvutsrqponmlk", 2.0}, {"abcdefghxstuvwxyz", 6.0}, {"Gopherish", 9.0},
                                     {"go-pher", 9.0}, {"x\x10", 9.0}, {"\xc3\xa9t\xc3\xa9", 5.0}});
  features[Category::cargo].insert({{"abcdefghystuvwxyz", 6.0}, {"ABCDEFGHXSTUVWXYZ", 9.0}});
  NaiveBayesClassifier table = NaiveBayesClassifier::from_features(features, 1.0);
  table.build_likelihood_table();
  const NaiveBayesClassifier direct = NaiveBayesClassifier::from_features(features, 1.0);
  const std::string texts[] = {
      "QZ qZx QzXw qzXWVUT QZXWVUTS QzxwvutsrqponmlK qzxwvutsrqponmlkj",
      "abcdefghYstuvwxyz abcdefghystuvwxyz",
      "ABCDEFGHXSTUVWXYZ",
      "abcdefghzstuvwxyz abcdefghystuvwxyzz",
      "Gopherish gopherish go-pher gopher x0 xP x\x10",
      "\xc3\xa9t\xc3\xa9 \xc3\x89T\xc3\x89 \xc3\xa9T\xc3\xa9",
      "THE the The qz",
  };
  for (const std::string& text : texts) {
    const auto a = table.classify(text);
    const auto b = direct.classify(text);
    EXPECT_EQ(a.first, b.first) << text;
    EXPECT_EQ(a.second, b.second) << text;
  }
  // What each scores to, read from the model: the long token of the same length and ends as another
  // goes to its own category.
  EXPECT_EQ(table.classify("abcdefghystuvwxyz").first, Category::cargo);
  EXPECT_EQ(table.classify("ABCDEFGHXSTUVWXYZ").first, Category::golang);
  EXPECT_EQ(table.classify("Gopherish x\x10 x0").first, Category::generic_text);
  EXPECT_EQ(table.classify("QzXwVuTs").first, Category::golang);
}

TEST(Classifier, AppendFeaturesCountsTokensPerCategory) {
  NaiveBayesClassifier m = NaiveBayesClassifier::from_features(seed_features(), 1.0);
  m.build_likelihood_table();
  const double w0 = m.total_weight();
  m.append_features(Category::golang, {{"goroutine", 2.0},   // held: weight grows, V stays
                                       {"docker", 1.5},      // held elsewhere only: V + 1
                                       {"brandnew", 1.0},    // new everywhere: V + 1
                                       {"skipped", 0.0},
                                       {"negative", -3.0}});
  EXPECT_FALSE(m.has_likelihood_table());
  EXPECT_EQ(m.vocabulary_size(), 943.0);
  EXPECT_DOUBLE_EQ(m.total_weight(), w0 + 4.5);
  EXPECT_EQ(weight(m.features(), Category::golang, "goroutine"), 16.0);
  EXPECT_EQ(weight(m.features(), Category::golang, "skipped"), -1);

  NaiveBayesClassifier negative = NaiveBayesClassifier::from_features({{Category::gcc, {{"x", -5.0}}}}, -2.0);
  EXPECT_EQ(negative.total_weight(), 1.0);
  EXPECT_EQ(negative.alpha(), 1.0);
}

TEST(Classifier, DebugDumpFollowsTheVariable) {
  ::unsetenv("QL_CC_DBG");
  ::testing::internal::CaptureStderr();
  builtin().classify("goroutine");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ::setenv("QL_CC_DBG", "", 1);
  ::testing::internal::CaptureStderr();
  builtin().classify("goroutine \"x\"");
  std::string out = ::testing::internal::GetCapturedStderr();
  ::unsetenv("QL_CC_DBG");
  EXPECT_EQ(out.rfind("[cc-dbg] tokens=[\"goroutine\"]\n[cc-dbg] probs=[\"golang:0.3409\", \"cargo:0.0227\", ", 0), 0u)
      << out;
  EXPECT_NE(out.find("\"generic_text:0.0227\"] denom=5049.83\n"), std::string::npos) << out;
}

TEST(Classifier, ProcessWideModelIsSharedAcrossThreads) {
  const NaiveBayesClassifier* seen[4] = {};
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &classifier(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_TRUE(seen[0]->has_likelihood_table());
}

// ---- Feature library --------------------------------------------------------------------

TEST(FeatureLibrary, MissingFileIsEmptyAndSilent) {
  auto lib = load_feature_library("/nonexistent/dir/classifier_features.json");
  ASSERT_TRUE(lib.has_value());
  EXPECT_TRUE(lib.value().empty());
}

TEST(FeatureLibrary, WeightsOfOneCategory) {
  TempDir dir;
  auto path = dir.write("lib.json",
                        R"({"golang": {"a3": 3, "b15": "1.5", "cabc": "abc", "dneg": -2, "ezero": 0,)"
                        R"( "fnull": null, "gtrue": true, "hinf": "inf", "iarr": [1], "jplus": "+2.5",)"
                        R"( "kdup": 1, "kdup": 4, "lnest": [[1], {"x": 2}], "mobj": {"x": 1}, "ndup": 2,)"
                        R"( "ndup": [1], "ohuge": 1e308, "pbig": "1001", "qmax": 1000, "zlast": 7}})");
  auto lib = load_feature_library(path);
  ASSERT_TRUE(lib.has_value()) << lib.error().to_string();
  const auto& golang = lib.value().at("golang");
  EXPECT_EQ(golang, (std::map<std::string, double>{{"a3", 3}, {"b15", 1.5}, {"jplus", 2.5}, {"kdup", 4}, {"qmax", 1000}, {"zlast", 7}}));
}

TEST(FeatureLibrary, MergeAddsToKnownCategoriesOnly) {
  TempDir dir;
  auto path = dir.write("lib.json",
                        R"({"unknown": {"zz": 5}, "Golang": {"zz": 5}, "generic_text": {"plainword": 2},)"
                        R"( "golang": {"goroutine": 3, "gopath": "1.5", "docker": 1}})");
  NaiveBayesClassifier m = seed_model_with_library(path);
  EXPECT_TRUE(m.has_likelihood_table());
  EXPECT_EQ(weight(m.features(), Category::golang, "goroutine"), 17.0);
  EXPECT_EQ(weight(m.features(), Category::golang, "gopath"), 1.5);
  EXPECT_EQ(weight(m.features(), Category::golang, "docker"), 1.0);
  EXPECT_EQ(weight(m.features(), Category::generic_text, "plainword"), 2.0);
  EXPECT_EQ(weight(m.features(), Category::golang, "zz"), -1);
  EXPECT_EQ(m.vocabulary_size(), 941.0 + 3);  // gopath, docker (new to golang), plainword
  EXPECT_DOUBLE_EQ(round2(m.total_weight()), 4108.83 + 3 + 1.5 + 1 + 2);
  EXPECT_EQ(m.classify("gopath gopath gopath").first, Category::golang);
  EXPECT_EQ(m.classify("plainword").first, Category::generic_text);
}

TEST(FeatureLibrary, BrokenFilesGiveErrorsAndKeepDefaults) {
  TempDir dir;
  std::string big;
  struct Case {
    fs::path path;
    FeatureError::Kind kind;
    const char* text_start;
  } cases[] = {
      {dir.write("bad.json", "{\"golang\": {"), FeatureError::Kind::Json, "特征库 JSON 解析失败: "},
      {dir.write("array.json", "[1, 2]"), FeatureError::Kind::Json, "特征库 JSON 解析失败: "},
      {dir.write("aaa.json", R"({"golang": {"gopath": 4}, "aaa": 1})"), FeatureError::Kind::Json,
       "特征库 JSON 解析失败: 类别 'aaa' 的值不是对象"},
      {dir.write("nested.json", R"({"golang": {"gopath": 4}, "x": [[{"a": 1}]]})"), FeatureError::Kind::Json,
       "特征库 JSON 解析失败: 类别 'x' 的值不是对象"},
      {dir.write("latin1.json", "{\"golang\": {\"caf\xe9\": 1}}"), FeatureError::Kind::Io, "特征库 IO 错误: "},
      {dir.path, FeatureError::Kind::Io, "特征库 IO 错误: "},
  };
  for (const auto& c : cases) {
    auto lib = load_feature_library(c.path);
    ASSERT_FALSE(lib.has_value()) << c.path;
    EXPECT_EQ(lib.error().kind, c.kind) << c.path;
    EXPECT_EQ(lib.error().to_string().rfind(c.text_start, 0), 0u) << lib.error().to_string();
    NaiveBayesClassifier m = seed_model_with_library(c.path);
    EXPECT_EQ(m.vocabulary_size(), 941.0) << c.path;
    EXPECT_EQ(m.total_weight(), builtin().total_weight()) << c.path;
    EXPECT_EQ(weight(m.features(), Category::golang, "gopath"), -1) << c.path;
  }
  EXPECT_EQ((FeatureError{FeatureError::Kind::Invalid, "foo"}.to_string()), "特征库含未知类别名 'foo'");
}

TEST(FeatureLibrary, OversizedFileIsRefused) {
  TempDir dir;
  auto path = dir.write("huge.json", "{}");
  fs::resize_file(path, kMaxFeatureLibBytes + 1);  // sparse: cheap to create
  auto lib = load_feature_library(path);
  ASSERT_FALSE(lib.has_value());
  EXPECT_EQ(lib.error().kind, FeatureError::Kind::Io);
}

TEST(FeatureLibrary, FailureIsLoggedOnceAtDebugLevel) {
  TempDir dir;
  ql_test::LogCapture captured;

  seed_model_with_library(dir.write("empty.json", "{}"));
  seed_model_with_library(dir.path / "missing.json");
  seed_model_with_library(dir.write("bad.json", "not json"));
  std::string out = captured.stop();
  EXPECT_EQ(out.rfind("debug|增量特征库合并跳过（特征库 JSON 解析失败: ", 0), 0u) << out;
  EXPECT_NE(out.find("），使用种子+语料特征\n"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST(FeatureLibrary, PathFromEnvironmentOrConfigDir) {
  ::setenv("QL_CC_FEATURE_LIB", " \t ", 1);
  EXPECT_EQ(default_feature_lib_path(), ql::core::plugin_config_loader::packaged_config_dir() / "classifier_features.json");
  ::setenv("QL_CC_FEATURE_LIB", "/tmp/features.json ", 1);
  EXPECT_EQ(default_feature_lib_path(), fs::path("/tmp/features.json "));
  ::unsetenv("QL_CC_FEATURE_LIB");
  EXPECT_EQ(default_feature_lib_path().filename(), "classifier_features.json");

  // A feature file in the working directory's "config" is never the default.
  TempDir dir;
  fs::create_directories(dir.path / "work/config/plugins");
  auto cwd = fs::current_path();
  fs::current_path(dir.path / "work");
  fs::path found = default_feature_lib_path();
  fs::current_path(cwd);
  EXPECT_EQ(found, ql::core::plugin_config_loader::packaged_config_dir() / "classifier_features.json");
  EXPECT_TRUE(found.is_absolute()) << found;
}
