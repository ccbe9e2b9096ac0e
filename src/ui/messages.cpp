// The built-in message documents, one JSON object per interface language. Every document carries the
// same keys; a text's "{}" placeholders are filled in order by the lookup functions.
// In the French texts the space ahead of a separating ":" or ";" is a no-break space, written \u00a0.
#include "ui/i18n.hpp"

namespace ql::ui {
namespace {
// English
constexpr std::string_view EN_DOC = R"json({
  "core_framework_config_loaded": "Loaded config: {} ({})",
  "core_framework_config_load_failed": "Failed to load config file {}: {}",
  "core_framework_config_summary_loaded": "Loaded {} framework configs",
  "core_framework_config_summary_failed": "Failed to load framework configs: {}, using empty config",
  "vcs_unknown_tool_whitelist": "[quenchlet:vcs] unknown VCS tool key in command_whitelists: {}",
  "vcs_unknown_tool_signatures": "[quenchlet:vcs] unknown VCS tool key in signatures: {}",
  "vcs_invalid_layer_config": "[quenchlet:vcs] invalid {} config {}: {}",
  "vcs_no_valid_layer_config": "[quenchlet:vcs] no valid {} vcs_plugin config found; using previous defaults/overrides",
  "vcs_invalid_env_config": "[quenchlet:vcs] invalid QUENCHLET_VCS_CONFIG: {}"
})json";

// Simplified Chinese
constexpr std::string_view ZH_CN_DOC = R"json({
  "core_framework_config_loaded": "已加载配置: {} ({})",
  "core_framework_config_load_failed": "加载配置文件 {} 失败: {}",
  "core_framework_config_summary_loaded": "成功加载 {} 个框架配置",
  "core_framework_config_summary_failed": "加载框架配置失败：{}，使用空配置",
  "vcs_unknown_tool_whitelist": "[quenchlet:vcs] command_whitelists 中存在未知 VCS 工具键: {}",
  "vcs_unknown_tool_signatures": "[quenchlet:vcs] signatures 中存在未知 VCS 工具键: {}",
  "vcs_invalid_layer_config": "[quenchlet:vcs] {} 层配置 {} 无效: {}",
  "vcs_no_valid_layer_config": "[quenchlet:vcs] 未找到有效的 {} 层 vcs_plugin 配置；继续使用已有默认/覆盖",
  "vcs_invalid_env_config": "[quenchlet:vcs] QUENCHLET_VCS_CONFIG 无效: {}"
})json";

// Arabic
constexpr std::string_view AR_DOC = R"json({
  "core_framework_config_loaded": "التكوين المحمل: {} ({})",
  "core_framework_config_load_failed": "فشل تحميل ملف التكوين {}: {}",
  "core_framework_config_summary_loaded": "تم تحميل تكوينات إطار عمل {}",
  "core_framework_config_summary_failed": "فشل تحميل تكوينات إطار العمل: {}، باستخدام تكوين فارغ",
  "vcs_unknown_tool_whitelist": "[quenchlet:vcs] مفتاح أداة VCS غير معروف في قوائم الأوامر_البيضاء: {}",
  "vcs_unknown_tool_signatures": "[quenchlet:vcs] مفتاح أداة VCS غير معروف في التوقيعات: {}",
  "vcs_invalid_layer_config": "[quenchlet:vcs] تكوين {} غير صالح {}: {}",
  "vcs_no_valid_layer_config": "[quenchlet:vcs] لم يتم العثور على تكوين {} vcs_plugin صالح؛ باستخدام الإعدادات الافتراضية/التجاوزات السابقة",
  "vcs_invalid_env_config": "[quenchlet:vcs] QUENCHLET_VCS_CONFIG غير صالح: {}"
})json";

// German
constexpr std::string_view DE_DOC = R"json({
  "core_framework_config_loaded": "Geladene Konfiguration: {} ({})",
  "core_framework_config_load_failed": "Konfigurationsdatei {} konnte nicht geladen werden: {}",
  "core_framework_config_summary_loaded": "{}-Framework-Konfigurationen geladen",
  "core_framework_config_summary_failed": "Framework-Konfigurationen konnten nicht geladen werden: {}, mit leerer Konfiguration",
  "vcs_unknown_tool_whitelist": "[quenchlet:vcs] Unbekannter VCS-Toolschlüssel in command_whitelists: {}",
  "vcs_unknown_tool_signatures": "[quenchlet:vcs] Unbekannter VCS-Tool-Schlüssel in Signaturen: {}",
  "vcs_invalid_layer_config": "[quenchlet:vcs] ungültige {}-Konfiguration {}: {}",
  "vcs_no_valid_layer_config": "[quenchlet:vcs] keine gültige {} vcs_plugin-Konfiguration gefunden; Verwendung vorheriger Standardwerte/Überschreibungen",
  "vcs_invalid_env_config": "[quenchlet:vcs] ungültig QUENCHLET_VCS_CONFIG: {}"
})json";

// Spanish
constexpr std::string_view ES_DOC = R"json({
  "core_framework_config_loaded": "Configuración cargada: {} ({})",
  "core_framework_config_load_failed": "No se pudo cargar el archivo de configuración {}: {}",
  "core_framework_config_summary_loaded": "Configuraciones del marco {} cargadas",
  "core_framework_config_summary_failed": "No se pudieron cargar las configuraciones del marco: {}, usando una configuración vacía",
  "vcs_unknown_tool_whitelist": "[quenchlet:vcs] clave de herramienta VCS desconocida en command_whitelists: {}",
  "vcs_unknown_tool_signatures": "[quenchlet:vcs] clave de herramienta VCS desconocida en firmas: {}",
  "vcs_invalid_layer_config": "[quenchlet:vcs] configuración {} no válida {}: {}",
  "vcs_no_valid_layer_config": "[quenchlet:vcs] no se encontró ninguna configuración válida de {} vcs_plugin; usando valores predeterminados/anulaciones anteriores",
  "vcs_invalid_env_config": "[quenchlet:vcs] QUENCHLET_VCS_CONFIG no válido: {}"
})json";

// French
constexpr std::string_view FR_DOC = R"json({
  "core_framework_config_loaded": "Configuration chargée\u00a0: {} ({})",
  "core_framework_config_load_failed": "Échec du chargement du fichier de configuration {}\u00a0: {}",
  "core_framework_config_summary_loaded": "Configurations du framework {} chargées",
  "core_framework_config_summary_failed": "Échec du chargement des configurations du framework\u00a0: {}, en utilisant une configuration vide",
  "vcs_unknown_tool_whitelist": "[quenchlet:vcs] Clé de l'outil VCS inconnue dans command_whitelists\u00a0: {}",
  "vcs_unknown_tool_signatures": "[quenchlet:vcs] Clé de l'outil VCS inconnue dans les signatures\u00a0: {}",
  "vcs_invalid_layer_config": "[quenchlet:vcs] configuration {} non valide {}\u00a0: {}",
  "vcs_no_valid_layer_config": "[quenchlet:vcs] aucune configuration {} vcs_plugin valide trouvée\u00a0; en utilisant les valeurs par défaut/remplacements précédents",
  "vcs_invalid_env_config": "[quenchlet:vcs] QUENCHLET_VCS_CONFIG invalide\u00a0: {}"
})json";

// Japanese
constexpr std::string_view JA_DOC = R"json({
  "core_framework_config_loaded": "ロードされた構成: {} ({})",
  "core_framework_config_load_failed": "構成ファイル {} のロードに失敗しました: {}",
  "core_framework_config_summary_loaded": "ロードされた {} フレームワーク構成",
  "core_framework_config_summary_failed": "フレームワーク構成のロードに失敗しました: {}、空の構成を使用しています",
  "vcs_unknown_tool_whitelist": "[quenchlet:vcs] command_whitelists 内の不明な VCS ツール キー: {}",
  "vcs_unknown_tool_signatures": "[quenchlet:vcs] 署名内の不明な VCS ツール キー: {}",
  "vcs_invalid_layer_config": "[quenchlet:vcs] 無効な {} 構成 {}: {}",
  "vcs_no_valid_layer_config": "[quenchlet:vcs] 有効な {} vcs_plugin 構成が見つかりません。以前のデフォルト/オーバーライドを使用する",
  "vcs_invalid_env_config": "[quenchlet:vcs] 無効な QUENCHLET_VCS_CONFIG: {}"
})json";

// Korean
constexpr std::string_view KO_DOC = R"json({
  "core_framework_config_loaded": "로드된 구성: {}({})",
  "core_framework_config_load_failed": "구성 파일 {}를 로드하지 못했습니다: {}",
  "core_framework_config_summary_loaded": "{} 프레임워크 구성 로드됨",
  "core_framework_config_summary_failed": "프레임워크 구성을 로드하지 못했습니다: {}, 빈 구성 사용",
  "vcs_unknown_tool_whitelist": "[quenchlet:vcs] command_whitelists의 알 수 없는 VCS 도구 키: {}",
  "vcs_unknown_tool_signatures": "[quenchlet:vcs] 서명의 알 수 없는 VCS 도구 키: {}",
  "vcs_invalid_layer_config": "[quenchlet:vcs] 잘못된 {} 구성 {}: {}",
  "vcs_no_valid_layer_config": "[quenchlet:vcs] 유효한 {} vcs_plugin 구성을 찾을 수 없습니다. 이전 기본값/재정의 사용",
  "vcs_invalid_env_config": "[quenchlet:vcs] 잘못된 QUENCHLET_VCS_CONFIG: {}"
})json";

// Russian
constexpr std::string_view RU_DOC = R"json({
  "core_framework_config_loaded": "Загруженный конфиг: {} ({})",
  "core_framework_config_load_failed": "Не удалось загрузить файл конфигурации {}: {}.",
  "core_framework_config_summary_loaded": "Загруженные конфигурации платформы {}",
  "core_framework_config_summary_failed": "Не удалось загрузить конфигурации платформы: {}, используется пустая конфигурация.",
  "vcs_unknown_tool_whitelist": "[quenchlet:vcs] неизвестный ключ инструмента VCS в Command_whitelists: {}",
  "vcs_unknown_tool_signatures": "[quenchlet:vcs] неизвестный ключ инструмента VCS в сигнатурах: {}",
  "vcs_invalid_layer_config": "[quenchlet:vcs] неверная конфигурация {} {}: {}",
  "vcs_no_valid_layer_config": "[quenchlet:vcs] не найдена допустимая конфигурация {} vcs_plugin; использование предыдущих значений по умолчанию/переопределений",
  "vcs_invalid_env_config": "[quenchlet:vcs] недействительный QUENCHLET_VCS_CONFIG: {}"
})json";

// Traditional Chinese
constexpr std::string_view ZH_TW_DOC = R"json({
  "core_framework_config_loaded": "載入的配置：{} ({})",
  "core_framework_config_load_failed": "無法載入設定檔 {}: {}",
  "core_framework_config_summary_loaded": "已載入 {} 框架配置",
  "core_framework_config_summary_failed": "無法載入框架配置：{}，使用空配置",
  "vcs_unknown_tool_whitelist": "[quenchlet:vcs] command_whitelists 中未知的 VCS 工具金鑰：{}",
  "vcs_unknown_tool_signatures": "[quenchlet:vcs] 簽名中未知的 VCS 工具金鑰：{}",
  "vcs_invalid_layer_config": "[quenchlet:vcs] 無效的 {} 設定 {}: {}",
  "vcs_no_valid_layer_config": "[quenchlet:vcs] 找不到有效的 {} vcs_plugin 設定；使用先前的預設值/覆寫",
  "vcs_invalid_env_config": "[quenchlet:vcs] 無效 QUENCHLET_VCS_CONFIG：{}"
})json";

}  // namespace

// The documents are compile-time constants, so the returned view points into static storage: it
// stays valid for the life of the process, nothing is allocated and threads need no lock to call
// this. What comes back is the raw JSON text with its braces, not a table. load_messages turns it
// into one, and messages_for keeps that table, so a lookup does not parse the text again.
std::string_view message_document(UiLang lang) {
  // Each enumerator has its own case and there is no default, so a compiler that checks switches
  // over enums can point out a language added to UiLang without a document here. Cases match by
  // enumerator, so the order of the documents above carries no meaning.
  switch (lang) {
    case UiLang::En:
      // English is also the table a lookup turns to when another language lacks a key. A key
      // missing from this document as well ends with the key itself shown to the user, so a new
      // key has to be added here first.
      return EN_DOC;
    case UiLang::ZhCn:
      return ZH_CN_DOC;
    case UiLang::Ar:
      // Placeholders are counted in the order the characters are stored, not by where they appear
      // on a right-to-left screen: the first argument goes into the first "{}" of the stored text.
      return AR_DOC;
    case UiLang::De:
      // Parsing is all or nothing: load_messages gives an empty map for a document that is not one
      // object of strings. A single stray comma or a non-string member in this text would
      // therefore turn every German message into its English one, not just the entry at fault.
      return DE_DOC;
    case UiLang::Es:
      // Placeholders carry no numbers, so a translation has to take its arguments in the same
      // order as the English text, however the words around them move. With arguments a, b and c,
      // vcs_invalid_layer_config reads "invalid a config b: c" in English and "configuración a no
      // válida b: c" here, after the shared prefix.
      return ES_DOC;
    case UiLang::Fr:
      return FR_DOC;
    case UiLang::Ja:
      return JA_DOC;
    case UiLang::Ko:
      return KO_DOC;
    case UiLang::Ru:
      return RU_DOC;
    case UiLang::ZhTw:
      // The two Chinese documents are independent. A key missing here falls back to English, not
      // to the Simplified Chinese text. This is the last enumerator, with value 9, and
      // kUiLangCount is 10; a further language needs an enumerator, a new count, a document and a
      // case in this switch.
      return ZH_TW_DOC;
  }
  // UiLang has uint8_t as its fixed underlying type, so a cast can legally produce a value with no
  // enumerator, such as 10. Such a value matches no case and lands here with the English text, the
  // same language lookups fall back to. Without this return, control would run off the end of a
  // function that must return a value, which is undefined behaviour.
  return EN_DOC;
}

}  // namespace ql::ui
