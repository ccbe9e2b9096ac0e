#include "registry.hpp"

#include "plugins/android_gradle_plugin/types.hpp"
#include "plugins/ansi_cleaner_plugin/types.hpp"
#include "plugins/ci_log_plugin/types.hpp"
#include "plugins/cloud_log_plugin/types.hpp"
#include "plugins/db_log_plugin/types.hpp"
#include "plugins/generic_text_plugin/types.hpp"
#include "plugins/git_diff_plugin/types.hpp"
#include "plugins/java_stack_plugin/types.hpp"
#include "plugins/maven_plugin/types.hpp"
#include "plugins/node_error_plugin/types.hpp"
#include "plugins/noise_filter_plugin/types.hpp"
#include "plugins/php_ruby_plugin/types.hpp"
#include "plugins/privacy_plugin/types.hpp"
#include "plugins/python_traceback_plugin/types.hpp"
#include "plugins/smart_path_plugin/types.hpp"
#include "plugins/spring_boot_plugin/types.hpp"
#include "plugins/static_rule_plugin/types.hpp"
#include "plugins/syslog_plugin/types.hpp"
#include "plugins/web_log_plugin/types.hpp"

namespace ql::registry {

namespace {

template <class T>
PluginBox make_plugin() {
  return std::make_unique<T>();
}

PluginBox make_php_ruby() {
  plugins::php_ruby_plugin::PhpRubyOptions options;
  options.html_stripping = true;
  return std::make_unique<plugins::php_ruby_plugin::PhpRubyPlugin>(options);
}

PluginBox make_spring_boot() {
  plugins::spring_boot_plugin::SpringBootOptions options;
  options.shorten_downloads = true;
  options.shorten_lifecycle = true;
  options.package_loggers = false;
  return std::make_unique<plugins::spring_boot_plugin::SpringBootPlugin>(options);
}

PluginBox make_noise_filter() {
  plugins::noise_filter_plugin::NoiseFilterOptions options;
  options.collapse_carriage_returns = true;
  options.suppress_similar_lines = true;
  options.replace_hex_runs = false;
  return std::make_unique<plugins::noise_filter_plugin::NoiseFilterPlugin>(options);
}

// Each row: type, name, priority, factory. A plugin not built yet has a null factory; building it later
// fills in only its own row. Records that carry switches or settings get them from their factory.
constexpr std::array<PluginEntry, kPluginCount> kTable = {{
    {"AndroidGradlePlugin", "android_gradle", 80, &make_plugin<plugins::android_gradle_plugin::AndroidGradlePlugin>},
    {"AnsiblePlugin", "ansible", 91, nullptr},
    {"AnsiCleanerPlugin", "ansi_cleaner", 255, &make_plugin<plugins::ansi_cleaner_plugin::AnsiCleanerPlugin>},
    {"ArtifactSummaryPlugin", "artifact_summary", 55, nullptr},
    {"BazelPlugin", "bazel", 95, nullptr},
    {"CloudLogPlugin", "cloud_log", 41, &make_plugin<plugins::cloud_log_plugin::CloudLogPlugin>},
    {"CloudFormationPlugin", "cloudformation", 93, nullptr},
    {"CiLogPlugin", "ci_log", 40, &make_plugin<plugins::ci_log_plugin::CiLogPlugin>},
    {"DbLogPlugin", "db_log", 165, &make_plugin<plugins::db_log_plugin::DbLogPlugin>},
    {"DotNetPlugin", "dotnet", 120, nullptr},  // switches on, on, off
    {"GccLogPlugin", "gcc_log", 150, nullptr},
    {"HelmPlugin", "helm", 94, nullptr},
    {"JavaStackPlugin", "java_stack", 86, &make_plugin<plugins::java_stack_plugin::JavaStackPlugin>},
    {"JsonPlugin", "json", 146, nullptr},
    {"KubernetesDockerPlugin", "kubernetes_docker", 130, nullptr},  // switches on, on, off
    {"LsListingPlugin", "ls_listing", 165, nullptr},
    {"NdjsonPlugin", "ndjson", 145, nullptr},
    {"MarkdownPlugin", "markdown", 110, nullptr},  // one switch, on
    {"MavenPlugin", "maven", 210, &make_plugin<plugins::maven_plugin::MavenPlugin>},  // switches on, on
    {"NodeErrorPlugin", "node_error", 85, &make_plugin<plugins::node_error_plugin::NodeErrorPlugin>},  // its compiled configuration absent
    {"NodeJsPlugin", "nodejs", 90, nullptr},
    {"NoiseFilterPlugin", "noise_filter", 200, &make_noise_filter},  // switches on, on, off
    {"GenericTextPlugin", "generic_text", 160, &make_plugin<plugins::generic_text_plugin::GenericTextPlugin>},
    {"PhpRubyPlugin", "php_ruby", 85, &make_php_ruby},  // one switch, on
    {"ProtobufPlugin", "protobuf", 96, nullptr},
    {"PulumiPlugin", "pulumi", 92, nullptr},
    {"PrivacyPlugin", "privacy", 0, &make_plugin<plugins::privacy_plugin::PrivacyPlugin>},  // reads the redaction files
    {"PytestPlugin", "pytest", 97, nullptr},
    {"PythonTracebackPlugin", "python_traceback", 80, &make_plugin<plugins::python_traceback_plugin::PythonTracebackPlugin>},
    {"RustGoPlugin", "rust_go", 185, nullptr},
    {"ShellSessionPlugin", "shell_session", 200, nullptr},
    {"SmartCodePlugin", "smart_code", 200, nullptr},
    {"SmartPathPlugin", "smart_path", 250, &make_plugin<plugins::smart_path_plugin::SmartPathPlugin>},
    {"SpringBootPlugin", "spring_boot", 115, &make_spring_boot},  // switches on, on, off
    {"SqlPlugin", "sql", 110, nullptr},                 // settings 200 and 20, switches on, off
    {"SimpleRulePlugin", "static_rule", 95, &make_plugin<plugins::static_rule_plugin::SimpleRulePlugin>},  // no rules
    {"SyslogPlugin", "syslog", 160, &make_plugin<plugins::syslog_plugin::SyslogPlugin>},
    {"TerraformPlugin", "terraform", 90, nullptr},
    {"TomlIniPlugin", "toml_ini", 145, nullptr},  // setting 3
    {"UnityUnrealPlugin", "unity_unreal", 88, nullptr},
    {"WebLogPlugin", "web_log", 170, &make_plugin<plugins::web_log_plugin::WebLogPlugin>},
    {"XcodeLogPlugin", "xcode_log", 195, nullptr},
    {"WebpackVitePlugin", "webpack_vite", 82, nullptr},
    {"XmlHtmlPlugin", "xml_html", 140, nullptr},  // its compiled configuration absent
    {"VcsPlugin", "vcs", 150, nullptr},
    {"GitDiffPlugin", "git_diff", 160, &make_plugin<plugins::git_diff_plugin::GitDiffPlugin>},  // context lines 1
    {"YamlPlugin", "yaml", 145, nullptr},         // settings 50, 100 and 20, one switch, on
}};

}  // namespace

const std::array<PluginEntry, kPluginCount>& plugin_table() { return kTable; }

std::vector<PluginBox> get_plugins() {
  std::vector<PluginBox> plugins;
  plugins.reserve(kPluginCount);
  for (const PluginEntry& entry : kTable) {
    if (entry.make != nullptr) plugins.push_back(entry.make());
  }
  return plugins;
}

}  // namespace ql::registry
