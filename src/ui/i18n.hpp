// Messages meant for a person: per-language tables looked up by key, "{}" placeholders filled in order.
//
// The interface language is chosen once per process from MOSSGATE_LOCALE, LANGUAGE, LC_ALL, LC_MESSAGES
// and LANG (the first one that is set wins, even when empty). A lookup tries the current language, then
// English, then uses the key itself.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ql::ui {

enum class UiLang : uint8_t { En = 0, ZhCn = 1, Ar = 2, De = 3, Es = 4, Fr = 5, Ja = 6, Ko = 7, Ru = 8, ZhTw = 9 };
constexpr int kUiLangCount = 10;

using MessageMap = std::map<std::string, std::string, std::less<>>;

// The built-in JSON document of one language.
std::string_view message_document(UiLang lang);

// Parses a document holding one object whose members are all strings; anything else gives an empty map.
MessageMap load_messages(std::string_view json_text);

// The language's table, built from its document on first use and shared read-only afterwards.
const MessageMap& messages_for(UiLang lang);

// That language's text for the key, or nothing.
std::optional<std::string_view> t_for_lang(UiLang lang, std::string_view key);

// ---- Choosing the interface language ----

// The locale variables in the order they are consulted; nullopt means unset.
struct LocaleVars {
  std::optional<std::string_view> mossgate_locale;
  std::optional<std::string_view> language;
  std::optional<std::string_view> lc_all;
  std::optional<std::string_view> lc_messages;
  std::optional<std::string_view> lang;
};

// ASCII letters lowered, '_' turned into '-'; every other byte kept.
std::string normalize_locale(std::string_view value);
// The language of a normalised locale value ("zh-tw", "de-de.utf-8", "c", ...).
UiLang ui_lang_for_locale(std::string_view normalized);
// The language chosen from the given variable values. The first set variable decides (a value that is not
// valid UTF-8 counts as unset); when that value is empty or nothing is set, `platform_locale` is asked.
// Touches no process state.
UiLang choose_ui_lang(const LocaleVars& vars,
                      const std::function<std::optional<std::string>()>& platform_locale = {});
// The user's preferred locale as the platform reports it when no locale variable decides. On POSIX
// systems the locale variables are the only record of it, so there is no further answer: nothing.
std::optional<std::string> platform_preferred_locale();
// The language chosen from the process environment.
UiLang detect_ui_lang();
// The process's interface language: detect_ui_lang, run once on first use.
UiLang current_ui_lang();

// ---- Lookup ----

// Replaces, for each argument in turn, the first "{}" of the text built so far.
std::string fill_placeholders(std::string text, std::span<const std::string_view> args);
// The text for the key in `table`, else in `english`, else the key itself.
std::string_view resolve_message(const MessageMap& table, const MessageMap& english, std::string_view key);
// The text for the key in `lang`, else in English, else the key itself, with the arguments filled in.
std::string message_in(UiLang lang, std::string_view key, std::span<const std::string_view> args);
std::string message_in(UiLang lang, std::string_view key, std::initializer_list<std::string_view> args);

// The same in the process's interface language.
std::string t1(std::string_view key, std::string&& arg);
std::string t1(std::string_view key, std::string_view arg);
std::string t1(std::string_view key, const char* arg);
std::string t1(std::string_view key, uint64_t count);  // written in decimal
std::string t2(std::string_view key, std::string_view a, std::string_view b);
std::string t3(std::string_view key, std::string_view a, const std::filesystem::path& path, std::string c);

}  // namespace ql::ui

// The message functions are also reachable as utils::i18n from the engine's code.
namespace ql::core::utils {
namespace i18n = ::ql::ui;
}
