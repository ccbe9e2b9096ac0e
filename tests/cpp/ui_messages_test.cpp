/*
 * Checks how the user interface picks its language and builds its messages. Locale variables, or
 * the platform when they give no answer, are normalized and mapped to a UiLang; that language
 * selects a message table, a key selects a text, and the arguments fill its "{}" marks. The short
 * helpers t1, t2 and t3 do the same in the process's own language, so their results are compared
 * with an explicit lookup in that language and hold under any locale. The environment test changes
 * variables of the whole process and must restore them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ui/i18n.hpp"

using namespace ql::ui;

namespace {

// The table test loops over this list, so a language added to UiLang is checked there only once it
// is listed here.
constexpr UiLang kAllLangs[] = {UiLang::En, UiLang::ZhCn, UiLang::Ar, UiLang::De, UiLang::Es,
                                UiLang::Fr, UiLang::Ja,   UiLang::Ko, UiLang::Ru, UiLang::ZhTw};

// The keys this module looks up, with the number of "{}" each text carries.
const std::pair<const char*, size_t> kKeys[] = {
    {"core_framework_config_loaded", 2},    {"core_framework_config_load_failed", 2},
    {"core_framework_config_summary_loaded", 1}, {"core_framework_config_summary_failed", 1},
    {"vcs_unknown_tool_whitelist", 1},      {"vcs_unknown_tool_signatures", 1},
    {"vcs_invalid_layer_config", 3},        {"vcs_no_valid_layer_config", 1},
    {"vcs_invalid_env_config", 1},
};

// Only the exact pair "{}" counts, as in fill_placeholders: "{0}" adds nothing and "{{}}" counts
// once. The search resumes two bytes on, past the pair just found.
size_t count_placeholders(std::string_view text) {
  size_t n = 0;
  for (size_t at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", at + 2)) ++n;
  return n;
}

// Stands in for a platform that reports no locale, which keeps the settings of the machine running
// the tests out of the result.
std::optional<std::string> no_platform() { return std::nullopt; }

}  // namespace

// The size check finds surplus keys, which looking up the known ones would not show. The
// placeholder count matters because filling reports no mismatch: a translation with one "{}" too
// few drops an argument, and one with too many shows a bare "{}" to the user.
TEST(UiMessages, EveryTableParsesAndCarriesEveryKey) {
  for (UiLang lang : kAllLangs) {
    const MessageMap& table = messages_for(lang);
    EXPECT_EQ(table.size(), std::size(kKeys)) << static_cast<int>(lang);
    for (const auto& [key, placeholders] : kKeys) {
      auto text = t_for_lang(lang, key);
      ASSERT_TRUE(text) << static_cast<int>(lang) << " " << key;
      EXPECT_EQ(count_placeholders(*text), placeholders) << static_cast<int>(lang) << " " << key;
    }
  }
}

TEST(UiMessages, TextsAreExact) {
  struct Case {
    UiLang lang;
    const char* key;
    const char* text;
  } cases[] = {
      {UiLang::En, "core_framework_config_loaded", "Loaded config: {} ({})"},
      {UiLang::En, "vcs_no_valid_layer_config",
       "[quenchlet:vcs] no valid {} vcs_plugin config found; using previous defaults/overrides"},
      {UiLang::Ko, "core_framework_config_loaded", "로드된 구성: {}({})"},  // no space before '('
      {UiLang::Fr, "core_framework_config_loaded", "Configuration chargée\u00a0: {} ({})"},
      {UiLang::Fr, "vcs_no_valid_layer_config",
       "[quenchlet:vcs] aucune configuration {} vcs_plugin valide trouvée\u00a0; en utilisant les valeurs par "
       "défaut/remplacements précédents"},
      {UiLang::Fr, "vcs_invalid_env_config", "[quenchlet:vcs] QUENCHLET_VCS_CONFIG invalide\u00a0: {}"},
      {UiLang::ZhTw, "vcs_invalid_env_config", "[quenchlet:vcs] 無效 QUENCHLET_VCS_CONFIG：{}"},
      {UiLang::Ru, "core_framework_config_load_failed", "Не удалось загрузить файл конфигурации {}: {}."},
      {UiLang::Ar, "core_framework_config_summary_failed", "فشل تحميل تكوينات إطار العمل: {}، باستخدام تكوين فارغ"},
      {UiLang::De, "core_framework_config_summary_loaded", "{}-Framework-Konfigurationen geladen"},
  };
  for (const auto& c : cases) EXPECT_EQ(t_for_lang(c.lang, c.key), c.text) << c.key;
}

TEST(UiMessages, FrenchSeparatorsUseNoBreakSpace) {
  for (const auto& [key, n] : kKeys) {
    std::string_view text = *t_for_lang(UiLang::Fr, key);
    for (size_t i = 1; i < text.size(); ++i) {
      // In UTF-8 a no-break space ends in the byte 0xA0, so comparing the byte before the sign
      // with ' ' matches just an ordinary space. The loop starts at 1 so that this byte exists.
      if ((text[i] == ':' || text[i] == ';') && text[i - 1] == ' ') ADD_FAILURE() << key << ": ordinary space";
    }
  }
}

// The order is the language's own table, then English, then the key itself. "both" stands in the
// two tables with different texts, to show that the language's own text wins.
TEST(UiMessages, LookupFallsBackToEnglishThenToTheKey) {
  const MessageMap english{{"only_en", "english {}"}, {"both", "en"}};
  const MessageMap german{{"both", "de"}};
  EXPECT_EQ(resolve_message(german, english, "both"), "de");
  EXPECT_EQ(resolve_message(german, english, "only_en"), "english {}");
  EXPECT_EQ(resolve_message(german, english, "missing"), "missing");

  // Built-in tables: a key missing everywhere is its own text, with its placeholders filled.
  EXPECT_EQ(message_in(UiLang::De, "no_such_key {} {}", {"a", "b"}), "no_such_key a b");
  EXPECT_EQ(message_in(UiLang::Ja, "core_framework_config_summary_loaded", {"3"}), "ロードされた 3 フレームワーク構成");
}

// Each argument in turn replaces the first "{}" of the text built so far, not of the original
// text. For "x {} y {}" with "a{}b" and "c", the first step gives "x a{}b y {}" and the second "x
// acb y {}", so the last mark stays open.
TEST(UiMessages, PlaceholdersFillInOrder) {
  struct Case {
    std::string text;
    std::vector<std::string_view> args;
    std::string expected;
  } cases[] = {
      {"no placeholders", {"x"}, "no placeholders"},
      {"{} and {}", {"a", "b"}, "a and b"},
      {"{} and {}", {"a", "b", "c"}, "a and b"},         // extra argument changes nothing
      {"{} and {}", {"a"}, "a and {}"},                  // missing argument leaves "{}"
      {"x {} y {}", {"a{}b", "c"}, "x acb y {}"},        // an argument's own "{}" takes the next one
      {"{0} {:?} {}", {"v"}, "{0} {:?} v"},              // only "{}" is a placeholder
      {"{{}}", {"v"}, "{v}"},
      {"{}", {""}, ""},
      {"", {"a"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fill_placeholders(c.text, c.args), c.expected) << c.text;
  }
}

TEST(UiMessages, T3NestsAnArgumentWithAPlaceholder) {
  // The first argument brings its own "{}", which takes the path; "bad" then lands where the path
  // belongs, and the mark meant for the error is left over.
  EXPECT_EQ(message_in(UiLang::En, "vcs_invalid_layer_config", {"a{}b", "/etc/q.toml", "bad"}),
            "[quenchlet:vcs] invalid a/etc/q.tomlb config bad: {}");
  // t1 and t3 use the process's language; they agree with an explicit lookup in it.
  const UiLang lang = current_ui_lang();
  // A path argument must come out bare, without the quotes that streaming a std::filesystem::path
  // would add.
  EXPECT_EQ(t3("vcs_invalid_layer_config", "user", std::filesystem::path("/home/u/.quenchlet/vcs_plugin.toml"),
               std::string("expected table")),
            message_in(lang, "vcs_invalid_layer_config", {"user", "/home/u/.quenchlet/vcs_plugin.toml", "expected table"}));
  // Numbers are filled in as plain decimal digits.
  EXPECT_EQ(t1("core_framework_config_summary_loaded", uint64_t{42}),
            message_in(lang, "core_framework_config_summary_loaded", {"42"}));
  EXPECT_EQ(t1("vcs_invalid_env_config", std::string("oops")), message_in(lang, "vcs_invalid_env_config", {"oops"}));
  EXPECT_EQ(t1("vcs_invalid_env_config", "lit"), message_in(lang, "vcs_invalid_env_config", {"lit"}));
  EXPECT_EQ(t2("core_framework_config_loaded", "a", "b"), message_in(lang, "core_framework_config_loaded", {"a", "b"}));
  // The key is in no table and has no "{}", so it is returned as it is and the argument is
  // dropped.
  EXPECT_EQ(t1("plain text key", std::string_view("x")), "plain text key");
  EXPECT_EQ(current_ui_lang(), lang);
}

// One wrong value or a syntax error empties the whole result: the cut-off {"a":"x" does not keep
// its first pair. A valid {} gives an empty map too, so callers cannot tell the two apart by the
// result.
TEST(UiMessages, LoadMessagesAcceptsOnlyFlatStringObjects) {
  EXPECT_EQ(load_messages(R"({"a":"x","b":"y {}"})"), (MessageMap{{"a", "x"}, {"b", "y {}"}}));
  EXPECT_EQ(load_messages(R"({})"), MessageMap{});
  for (const char* bad : {"", "not json", R"(["a"])", R"({"a":1})", R"({"a":{"b":"c"}})", R"({"a":"x")",
                          R"("text")"}) {
    EXPECT_TRUE(load_messages(bad).empty()) << bad;
  }
}

// Chinese is Traditional for the regions TW, HK and MO or the script Hant, and Simplified
// otherwise, even for the incomplete "zh-han". Languages without a table fall back to English, and
// in a list such as "de:en" the first entry decides.
TEST(UiLocale, LocaleValueMapsToLanguage) {
  struct Case {
    const char* value;
    UiLang lang;
  } cases[] = {
      {"zh_TW", UiLang::ZhTw},       {"zh-Hant-TW", UiLang::ZhTw}, {"zh_HK.UTF-8", UiLang::ZhTw},
      {"zh-MO", UiLang::ZhTw},       {"zh-hant", UiLang::ZhTw},    {"zh", UiLang::ZhCn},
      {"zh_CN.UTF-8", UiLang::ZhCn}, {"zh-SG", UiLang::ZhCn},      {"zh-Hans", UiLang::ZhCn},
      {"zh-han", UiLang::ZhCn},      {"zh-t", UiLang::ZhCn},       {"C", UiLang::En},
      {"POSIX", UiLang::En},         {"C.UTF-8", UiLang::En},      {"pt_BR", UiLang::En},
      {"en_US.UTF-8", UiLang::En},   {"de:en", UiLang::De},        {"DE_de", UiLang::De},
      {"ar_EG", UiLang::Ar},         {"es", UiLang::Es},           {"fr_CA.UTF-8", UiLang::Fr},
      {"ja_JP.eucJP", UiLang::Ja},   {"ko_KR", UiLang::Ko},        {"ru_RU.KOI8-R", UiLang::Ru},
      {"", UiLang::En},              {"d", UiLang::En},            {"en:de", UiLang::En},
  };
  for (const auto& c : cases) {
    // The mapping expects a normalized value: "zh_HK.UTF-8" becomes "zh-hk.utf-8" first, then maps
    // to ZhTw.
    EXPECT_EQ(ui_lang_for_locale(normalize_locale(c.value)), c.lang) << c.value;
    EXPECT_EQ(choose_ui_lang(LocaleVars{.lang = c.value}, no_platform), c.lang) << c.value;
  }
  // Lower-casing touches ASCII letters only, so the bytes of "Ä" stay as they are.
  EXPECT_EQ(normalize_locale("zh_Hant_TW.UTF-8@Ä"), "zh-hant-tw.utf-8@Ä");
}

// The initializers list the variables from highest to lowest priority. An unset variable is passed
// over, while one set to an empty string ends the search and hands the choice to the platform.
TEST(UiLocale, FirstSetVariableWins) {
  // No variable in the cases asks for French, so a French result proves that the platform's answer
  // was used.
  auto platform_fr = [] { return std::optional<std::string>("fr_FR"); };
  struct Case {
    const char* what;
    LocaleVars vars;
    UiLang lang;
  } cases[] = {
      {"mossgate first", {"ru", "de", "es", "ja", "ko"}, UiLang::Ru},
      {"language next", {std::nullopt, "de:en", "es", "ja", "ko"}, UiLang::De},
      {"lc_all next", {std::nullopt, std::nullopt, "es_ES", "ja", "ko"}, UiLang::Es},
      {"lc_messages next", {std::nullopt, std::nullopt, std::nullopt, "ja_JP", "ko"}, UiLang::Ja},
      {"lang last", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "ko_KR"}, UiLang::Ko},
      {"empty variable stops the search; platform decides", {std::nullopt, "", std::nullopt, std::nullopt, "de_DE"},
       UiLang::Fr},
      {"nothing set: platform decides", {}, UiLang::Fr},
      {"C is a value, not a pass", {"C", "de"}, UiLang::En},
      {"invalid UTF-8 counts as unset", {"\xff\xfe", "ja"}, UiLang::Ja},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_ui_lang(c.vars, platform_fr), c.lang) << c.what;

  // Without an answer from the platform an empty choice is English, whatever LANG says.
  EXPECT_EQ(choose_ui_lang({std::nullopt, "", std::nullopt, std::nullopt, "de_DE"}, no_platform), UiLang::En);
  EXPECT_EQ(choose_ui_lang({}, no_platform), UiLang::En);
  EXPECT_EQ(choose_ui_lang({}), UiLang::En);
}

// detect_ui_lang reads the process environment: each case sets all five variables and puts them back.
TEST(UiLocale, EnvironmentChoiceStopsAtTheFirstSetVariable) {
  const char* names[] = {"MOSSGATE_LOCALE", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::optional<std::string>> saved;
  for (const char* name : names) {
    const char* v = std::getenv(name);
    // Copies the value, since later setenv calls may invalidate the pointer from getenv. An empty
    // optional records "unset", which differs from "set but empty" both here and in the restore
    // below.
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
  }
  struct Case {
    const char* what;
    // The values follow the order of names. An empty optional removes the variable, while "" sets
    // it to an empty string.
    std::optional<const char*> values[5];
    UiLang lang;
  } cases[] = {
      {"LANGUAGE set but empty: LANG does not decide", {std::nullopt, "", std::nullopt, std::nullopt, "de_DE"},
       UiLang::En},
      {"LC_ALL set but empty: LC_MESSAGES does not decide", {std::nullopt, std::nullopt, "", "fr_FR", "de_DE"},
       UiLang::En},
      {"LANG alone decides", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "de_DE.UTF-8"}, UiLang::De},
      {"LANGUAGE before LANG", {std::nullopt, "ja", std::nullopt, std::nullopt, "de_DE"}, UiLang::Ja},
      {"nothing set", {}, UiLang::En},
  };
  for (const auto& c : cases) {
    // Every case sets or removes all five variables, so nothing carries over from the case before.
    for (size_t i = 0; i < 5; ++i) {
      if (c.values[i]) {
        ::setenv(names[i], *c.values[i], 1);
      } else {
        ::unsetenv(names[i]);
      }
    }
    // A failed expectation does not leave the test, so the restore below still runs.
    EXPECT_EQ(detect_ui_lang(), c.lang) << c.what;
  }
  for (size_t i = 0; i < 5; ++i) {
    if (saved[i]) {
      ::setenv(names[i], saved[i]->c_str(), 1);
    } else {
      ::unsetenv(names[i]);
    }
  }
}

TEST(UiLocale, PlatformIsAskedOnlyWhenTheChoiceIsEmpty) {
  int asked = 0;
  // Captures the counter by reference, so calls are counted even if the callback is copied on its
  // way.
  auto counting = [&] {
    ++asked;
    return std::optional<std::string>("zh_TW");
  };
  EXPECT_EQ(choose_ui_lang({std::nullopt, "ko"}, counting), UiLang::Ko);
  EXPECT_EQ(asked, 0);
  // The platform's answer goes through the same mapping as a variable's value, from "zh_TW" to
  // ZhTw.
  EXPECT_EQ(choose_ui_lang({""}, counting), UiLang::ZhTw);
  EXPECT_EQ(asked, 1);
}

TEST(UiMessages, ConcurrentLookupsShareOneTable) {
  std::vector<std::thread> threads;
  // Sized before the threads start: each writes just its own slot, and the vector does not
  // reallocate under them.
  std::vector<const MessageMap*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    // Takes i by value, because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      seen[i] = &messages_for(UiLang::Es);
      (void)t1("vcs_invalid_env_config", std::string_view("x"));
    });
  }
  // All threads must have finished before their slots are read.
  for (auto& t : threads) t.join();
  // Equal addresses show that every thread got the same table and none a copy of its own.
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
}
