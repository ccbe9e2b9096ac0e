#include "registry.hpp"

#include "plugins/android_gradle_plugin/types.hpp"
#include "plugins/ansi_cleaner_plugin/types.hpp"
#include "plugins/ansible_plugin/types.hpp"
#include "plugins/artifact_summary_plugin/types.hpp"
#include "plugins/bazel_plugin/types.hpp"
#include "plugins/ci_log_plugin/types.hpp"
#include "plugins/cloud_log_plugin/types.hpp"
#include "plugins/cloudformation_plugin/types.hpp"
#include "plugins/db_log_plugin/types.hpp"
#include "plugins/dotnet_plugin/types.hpp"
#include "plugins/gcc_log_plugin/types.hpp"
#include "plugins/generic_text_plugin/types.hpp"
#include "plugins/git_diff_plugin/types.hpp"
#include "plugins/helm_plugin/types.hpp"
#include "plugins/java_stack_plugin/types.hpp"
#include "plugins/json_plugin/types.hpp"
#include "plugins/kubernetes_docker_plugin/types.hpp"
#include "plugins/ls_listing_plugin/types.hpp"
#include "plugins/markdown_plugin/types.hpp"
#include "plugins/maven_plugin/types.hpp"
#include "plugins/ndjson_plugin/types.hpp"
#include "plugins/node_error_plugin/types.hpp"
#include "plugins/nodejs_plugin/types.hpp"
#include "plugins/noise_filter_plugin/types.hpp"
#include "plugins/php_ruby_plugin/types.hpp"
#include "plugins/privacy_plugin/types.hpp"
#include "plugins/protobuf_plugin/types.hpp"
#include "plugins/pulumi_plugin/types.hpp"
#include "plugins/pytest_plugin/types.hpp"
#include "plugins/python_traceback_plugin/types.hpp"
#include "plugins/rust_go_plugin/types.hpp"
#include "plugins/shell_session_plugin/types.hpp"
#include "plugins/smart_code_plugin/types.hpp"
#include "plugins/smart_path_plugin/types.hpp"
#include "plugins/spring_boot_plugin/types.hpp"
#include "plugins/sql_plugin/types.hpp"
#include "plugins/static_rule_plugin/types.hpp"
#include "plugins/syslog_plugin/types.hpp"
#include "plugins/terraform_plugin/types.hpp"
#include "plugins/toml_ini_plugin/types.hpp"
#include "plugins/unity_unreal_plugin/types.hpp"
#include "plugins/vcs_plugin/types.hpp"
#include "plugins/web_log_plugin/types.hpp"
#include "plugins/webpack_vite_plugin/types.hpp"
#include "plugins/xcode_log_plugin/types.hpp"
#include "plugins/xml_html_plugin/types.hpp"
#include "plugins/yaml_plugin/types.hpp"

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

PluginBox make_dotnet() {
  plugins::dotnet_plugin::DotNetOptions options;
  options.rewrite_stack_frames = true;
  options.rewrite_msbuild_errors = true;
  options.third_switch = false;
  return std::make_unique<plugins::dotnet_plugin::DotNetPlugin>(options);
}

PluginBox make_kubernetes_docker() {
  plugins::kubernetes_docker_plugin::KubernetesDockerOptions options;
  options.extract_json_messages = true;
  options.compact_pod_names = true;
  options.compact_container_ids = false;
  return std::make_unique<plugins::kubernetes_docker_plugin::KubernetesDockerPlugin>(options);
}

// Each row: type, name, priority, factory. A plugin not built yet has a null factory; building it later
// fills in only its own row. Records that carry switches or settings get them from their factory.
constexpr std::array<PluginEntry, kPluginCount> kTable = {{
    {"AndroidGradlePlugin", "android_gradle", 80, &make_plugin<plugins::android_gradle_plugin::AndroidGradlePlugin>},
    {"AnsiblePlugin", "ansible", 91, &make_plugin<plugins::ansible_plugin::AnsiblePlugin>},
    {"AnsiCleanerPlugin", "ansi_cleaner", 255, &make_plugin<plugins::ansi_cleaner_plugin::AnsiCleanerPlugin>},
    {"ArtifactSummaryPlugin", "artifact_summary", 55, &make_plugin<plugins::artifact_summary_plugin::ArtifactSummaryPlugin>},
    {"BazelPlugin", "bazel", 95, &make_plugin<plugins::bazel_plugin::BazelPlugin>},
    {"CloudLogPlugin", "cloud_log", 41, &make_plugin<plugins::cloud_log_plugin::CloudLogPlugin>},
    {"CloudFormationPlugin", "cloudformation", 93, &make_plugin<plugins::cloudformation_plugin::CloudFormationPlugin>},
    {"CiLogPlugin", "ci_log", 40, &make_plugin<plugins::ci_log_plugin::CiLogPlugin>},
    {"DbLogPlugin", "db_log", 165, &make_plugin<plugins::db_log_plugin::DbLogPlugin>},
    {"DotNetPlugin", "dotnet", 120, &make_dotnet},  // switches on, on, off
    {"GccLogPlugin", "gcc_log", 150, &make_plugin<plugins::gcc_log_plugin::GccLogPlugin>},
    {"HelmPlugin", "helm", 94, &make_plugin<plugins::helm_plugin::HelmPlugin>},
    {"JavaStackPlugin", "java_stack", 86, &make_plugin<plugins::java_stack_plugin::JavaStackPlugin>},
    {"JsonPlugin", "json", 146, &make_plugin<plugins::json_plugin::JsonPlugin>},
    {"KubernetesDockerPlugin", "kubernetes_docker", 130, &make_kubernetes_docker},  // switches on, on, off
    {"LsListingPlugin", "ls_listing", 165, &make_plugin<plugins::ls_listing_plugin::LsListingPlugin>},
    {"NdjsonPlugin", "ndjson", 145, &make_plugin<plugins::ndjson_plugin::NdjsonPlugin>},
    {"MarkdownPlugin", "markdown", 110, &make_plugin<plugins::markdown_plugin::MarkdownPlugin>},  // one switch, on
    {"MavenPlugin", "maven", 210, &make_plugin<plugins::maven_plugin::MavenPlugin>},  // switches on, on
    {"NodeErrorPlugin", "node_error", 85, &make_plugin<plugins::node_error_plugin::NodeErrorPlugin>},  // its compiled configuration absent
    {"NodeJsPlugin", "nodejs", 90, &make_plugin<plugins::nodejs_plugin::NodeJsPlugin>},
    {"NoiseFilterPlugin", "noise_filter", 200, &make_noise_filter},  // switches on, on, off
    {"GenericTextPlugin", "generic_text", 160, &make_plugin<plugins::generic_text_plugin::GenericTextPlugin>},
    {"PhpRubyPlugin", "php_ruby", 85, &make_php_ruby},  // one switch, on
    {"ProtobufPlugin", "protobuf", 96, &make_plugin<plugins::protobuf_plugin::ProtobufPlugin>},
    {"PulumiPlugin", "pulumi", 92, &make_plugin<plugins::pulumi_plugin::PulumiPlugin>},
    {"PrivacyPlugin", "privacy", 0, &make_plugin<plugins::privacy_plugin::PrivacyPlugin>},  // reads the redaction files
    {"PytestPlugin", "pytest", 97, &make_plugin<plugins::pytest_plugin::PytestPlugin>},
    {"PythonTracebackPlugin", "python_traceback", 80, &make_plugin<plugins::python_traceback_plugin::PythonTracebackPlugin>},
    {"RustGoPlugin", "rust_go", 185, &make_plugin<plugins::rust_go_plugin::RustGoPlugin>},
    {"ShellSessionPlugin", "shell_session", 200, &make_plugin<plugins::shell_session_plugin::ShellSessionPlugin>},
    {"SmartCodePlugin", "smart_code", 200, &make_plugin<plugins::smart_code_plugin::SmartCodePlugin>},
    {"SmartPathPlugin", "smart_path", 250, &make_plugin<plugins::smart_path_plugin::SmartPathPlugin>},
    {"SpringBootPlugin", "spring_boot", 115, &make_spring_boot},  // switches on, on, off
    {"SqlPlugin", "sql", 110, &make_plugin<plugins::sql_plugin::SqlPlugin>},  // settings 200 and 20, switches on, off
    {"SimpleRulePlugin", "static_rule", 95, &make_plugin<plugins::static_rule_plugin::SimpleRulePlugin>},  // no rules
    {"SyslogPlugin", "syslog", 160, &make_plugin<plugins::syslog_plugin::SyslogPlugin>},
    {"TerraformPlugin", "terraform", 90, &make_plugin<plugins::terraform_plugin::TerraformPlugin>},
    {"TomlIniPlugin", "toml_ini", 145, &make_plugin<plugins::toml_ini_plugin::TomlIniPlugin>},  // setting 3
    {"UnityUnrealPlugin", "unity_unreal", 88, &make_plugin<plugins::unity_unreal_plugin::UnityUnrealPlugin>},
    {"WebLogPlugin", "web_log", 170, &make_plugin<plugins::web_log_plugin::WebLogPlugin>},
    {"XcodeLogPlugin", "xcode_log", 195, &make_plugin<plugins::xcode_log_plugin::XcodeLogPlugin>},
    {"WebpackVitePlugin", "webpack_vite", 82, &make_plugin<plugins::webpack_vite_plugin::WebpackVitePlugin>},
    {"XmlHtmlPlugin", "xml_html", 140, &make_plugin<plugins::xml_html_plugin::XmlHtmlPlugin>},  // its compiled configuration absent
    {"VcsPlugin", "vcs", 150, &make_plugin<plugins::vcs_plugin::VcsPlugin>},  // reads its override layers on first use
    {"GitDiffPlugin", "git_diff", 160, &make_plugin<plugins::git_diff_plugin::GitDiffPlugin>},  // context lines 1
    {"YamlPlugin", "yaml", 145, &make_plugin<plugins::yaml_plugin::YamlPlugin>},         // settings 50, 100 and 20, one switch, on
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
