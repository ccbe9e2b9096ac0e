/*
 * Turns a message key and its arguments into text in the reader's interface language. The t1, t2
 * and t3 calls take that language from current_ui_lang and go through message_in, which finds a
 * template and fills a copy of it. The language comes from the environment by way of
 * choose_ui_lang, normalize_locale and ui_lang_for_locale, with English as the last resort. The
 * tables and the chosen language are process-wide, set once and only read afterwards, so views
 * into a table stay usable.
 */
#include "ui/i18n.hpp"

#include <array>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/utils/unicode.hpp"

namespace ql::ui {

// Malformed JSON gives a discarded value instead of an exception, and a single member that is not
// a string rejects the whole document, so a table is never half loaded.
MessageMap load_messages(std::string_view json_text) {
  auto doc = nlohmann::json::parse(json_text.begin(), json_text.end(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return {};
  MessageMap out;
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_string()) return {};
    out.emplace(key, value.get<std::string>());
  }
  return out;
}

const MessageMap& messages_for(UiLang lang) {
  struct Lazy {
    std::once_flag once;
    MessageMap map;
  };
  static std::array<Lazy, kUiLangCount> TABLES;
  auto idx = static_cast<size_t>(lang);
  // A value outside the enum becomes slot 0, English, before it indexes the array or picks a
  // document.
  if (idx >= TABLES.size()) idx = 0;
  Lazy& slot = TABLES[idx];
  // Each language has its own flag: concurrent first callers wait for one load, and languages
  // nobody asks for stay unbuilt.
  std::call_once(slot.once, [&] { slot.map = load_messages(message_document(static_cast<UiLang>(idx))); });
  return slot.map;
}

std::optional<std::string_view> t_for_lang(UiLang lang, std::string_view key) {
  const MessageMap& table = messages_for(lang);
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::string normalize_locale(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (c == '_') {
      c = '-';
    }
  }
  return out;
}

UiLang ui_lang_for_locale(std::string_view v) {
  // Must come before the two-letter table, whose "zh" would send "zh-tw.utf-8" to ZhCn.
  if (v.starts_with("zh-tw") || v.starts_with("zh-hk") || v.starts_with("zh-mo")) return UiLang::ZhTw;
  if (v.starts_with("zh-hant")) return UiLang::ZhTw;
  if (v.size() < 2) return UiLang::En;
  struct Prefix {
    std::string_view code;
    UiLang lang;
  };
  static constexpr Prefix kPrefixes[] = {
      {"zh", UiLang::ZhCn}, {"ar", UiLang::Ar}, {"de", UiLang::De}, {"es", UiLang::Es},
      {"fr", UiLang::Fr},   {"ja", UiLang::Ja}, {"ko", UiLang::Ko}, {"ru", UiLang::Ru},
  };
  // Only two characters are compared: "de-at" gives De, while "c.utf-8" gives the head "c.", which
  // matches no row and ends in English.
  const std::string_view head = v.substr(0, 2);
  for (const auto& p : kPrefixes)
    if (head == p.code) return p.lang;
  return UiLang::En;
}

UiLang choose_ui_lang(const LocaleVars& vars, const std::function<std::optional<std::string>()>& platform_locale) {
  const std::optional<std::string_view> ordered[] = {vars.mossgate_locale, vars.language, vars.lc_all,
                                                     vars.lc_messages, vars.lang};
  std::string value;
  for (const auto& v : ordered) {
    if (v && core::utils::is_valid_utf8(*v)) {
      value = normalize_locale(*v);
      // Stops even on an empty value. With LANGUAGE set but empty and LANG "fr_FR", LANG is not
      // consulted; if the platform has no answer either, the result is English.
      break;
    }
  }
  if (value.empty() && platform_locale) {
    if (auto loc = platform_locale()) value = normalize_locale(*loc);
  }
  return ui_lang_for_locale(value);
}

namespace {

// The view points into the environment's own storage, so it must be used before the variable
// changes; choose_ui_lang copies the value it picks.
std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

}  // namespace

std::optional<std::string> platform_preferred_locale() {
  // A POSIX system keeps the user's preferred locale in exactly the variables the choice has already read;
  // reading them again here would let a later variable decide after an earlier one that is set but empty.
  return std::nullopt;
}

UiLang detect_ui_lang() {
  LocaleVars vars{env("MOSSGATE_LOCALE"), env("LANGUAGE"), env("LC_ALL"), env("LC_MESSAGES"), env("LANG")};
  return choose_ui_lang(vars, platform_preferred_locale);
}

UiLang current_ui_lang() {
  static const UiLang UI_LANG_CACHE = detect_ui_lang();
  return UI_LANG_CACHE;
}

std::string fill_placeholders(std::string text, std::span<const std::string_view> args) {
  for (std::string_view arg : args) {
    // The search restarts at the front: "{} of {}" with 3 and 7 becomes "3 of {}", then "3 of 7".
    // Placeholders without an argument stay in the text.
    const size_t at = text.find("{}");
    if (at == std::string::npos) break;  // later arguments have nothing left to fill either
    text.replace(at, 2, arg);
  }
  return text;
}

std::string_view resolve_message(const MessageMap& table, const MessageMap& english, std::string_view key) {
  if (auto it = table.find(key); it != table.end()) return it->second;
  if (auto it = english.find(key); it != english.end()) return it->second;
  return key;
}

std::string message_in(UiLang lang, std::string_view key, std::span<const std::string_view> args) {
  // The English table is built only when the lookup falls back to it.
  std::optional<std::string_view> text = t_for_lang(lang, key);
  if (!text && lang != UiLang::En) text = t_for_lang(UiLang::En, key);
  return fill_placeholders(std::string(text.value_or(key)), args);
}

std::string message_in(UiLang lang, std::string_view key, std::initializer_list<std::string_view> args) {
  return message_in(lang, key, std::span<const std::string_view>(args.begin(), args.size()));
}

std::string t1(std::string_view key, std::string&& arg) {
  const std::string owned = std::move(arg);
  return message_in(current_ui_lang(), key, {std::string_view(owned)});
}

std::string t1(std::string_view key, std::string_view arg) { return message_in(current_ui_lang(), key, {arg}); }

// Without this overload a string literal would be ambiguous between the std::string&& and
// string_view versions. Null is shown as empty text, since a string_view must not be built from a
// null pointer.
std::string t1(std::string_view key, const char* arg) {
  return message_in(current_ui_lang(), key, {std::string_view(arg ? arg : "")});
}

std::string t1(std::string_view key, uint64_t count) {
  const std::string text = std::to_string(count);
  return message_in(current_ui_lang(), key, {std::string_view(text)});
}

std::string t2(std::string_view key, std::string_view a, std::string_view b) {
  return message_in(current_ui_lang(), key, {a, b});
}

std::string t3(std::string_view key, std::string_view a, const std::filesystem::path& path, std::string c) {
  // path.string() returns a temporary, so it is named here to outlive the view passed on.
  const std::string shown = path.string();
  return message_in(current_ui_lang(), key, {a, std::string_view(shown), std::string_view(c)});
}

}  // namespace ql::ui
