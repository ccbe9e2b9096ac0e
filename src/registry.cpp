#include "registry.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <mutex>
#include <optional>
#include <string>

#include "core/plugin_dispatcher/shared_list.hpp"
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

// ---- The shared list ----

namespace pd = core::plugin_dispatcher;

namespace {

// Files the plugins read while they are built or on first use, relative to the working directory, and
// variables that name further files.
constexpr std::string_view kWatchedFiles[] = {
    plugins::privacy_plugin::kRulesFile,           plugins::privacy_plugin::kAllowlistFile,
    plugins::vcs_plugin::kRepoOverrideFiles[0],    plugins::vcs_plugin::kRepoOverrideFiles[1],
    plugins::vcs_plugin::kLocalOverrideFiles[0],   plugins::vcs_plugin::kLocalOverrideFiles[1],
};
constexpr std::string_view kWatchedVariables[] = {plugins::vcs_plugin::kOverrideVariable};

// What a file looked like: absent, or its identity, size and change times.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;

  static FileStamp of(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) return {};
    auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
    return {true, st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
  }
};

// Everything the shared plugins were built from.
struct ConfigStamp {
  std::vector<FileStamp> files;
  std::vector<std::optional<std::string>> variables;
  bool operator==(const ConfigStamp&) const = default;

  static ConfigStamp now() {
    // The names as C strings, made once: every call looks them up.
    static const auto c_strings = [](auto& views) {
      std::vector<std::string> out;
      for (std::string_view view : views) out.emplace_back(view);
      return out;
    };
    static const std::vector<std::string> files = c_strings(kWatchedFiles);
    static const std::vector<std::string> variables = c_strings(kWatchedVariables);
    // Each file's folder under the working directory, where it has one. A file whose folder cannot be read
    // is absent without a look of its own: most working directories have no such folder, and every call
    // looks (a look is a walk of the path in the kernel, a microsecond of a short call).
    static const auto folders = [] {
      std::vector<std::string> out;
      for (const std::string& file : files) {
        const size_t slash = file.rfind('/');
        out.push_back(slash == std::string::npos ? std::string() : file.substr(0, slash));
      }
      return out;
    }();
    ConfigStamp stamp;
    stamp.files.reserve(files.size() + variables.size());
    stamp.variables.reserve(variables.size());
    // The folder last looked at and whether it could be read (the files of one folder lie together).
    const std::string* folder_seen = nullptr;
    bool folder_readable = true;
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string& folder = folders[i];
      if (folder.empty()) {
        stamp.files.push_back(FileStamp::of(files[i].c_str()));
        continue;
      }
      if (folder_seen == nullptr || *folder_seen != folder) {
        struct stat st {};
        folder_readable = ::stat(folder.c_str(), &st) == 0;
        folder_seen = &folder;
      }
      stamp.files.push_back(folder_readable ? FileStamp::of(files[i].c_str()) : FileStamp{});
    }
    for (const std::string& name : variables) {
      const char* value = std::getenv(name.c_str());
      stamp.variables.push_back(value == nullptr ? std::nullopt : std::optional<std::string>(value));
      stamp.files.push_back(value == nullptr ? FileStamp{} : FileStamp::of(value));
    }
    return stamp;
  }
};

// One build of every plugin, shared read-only (plugins are safe to use from many threads at once).
struct PluginSet {
  ConfigStamp stamp;
  std::vector<PluginBox> plugins;
  uint64_t serial;  // this build's own: tables built from its plugins are kept by it
};

class SharedPlugin;

// The boxes of one list handed out, made in one allocation with the hold on the shared set that they
// forward to: a call pays for one allocation and one hold, not one of each per plugin. The block goes
// when its last box does, whichever list or thread that box ended up in.
class BoxBlock {
 public:
  // A block of a box for each plugin of `set`, in its order; `boxes` is given the boxes to own.
  static void make(std::shared_ptr<const PluginSet> set, std::vector<PluginBox>& boxes);
  // Called as each box goes: the last one gives the block back.
  void release() noexcept;

 private:
  BoxBlock(std::shared_ptr<const PluginSet> set, size_t count, size_t stride)
      : set_(std::move(set)), alive_(count), list_{set_->serial, count, stride} {}
  static size_t boxes_offset();

  std::shared_ptr<const PluginSet> set_;
  std::atomic<size_t> alive_;

 public:
  const pd::SharedListBox::List list_;  // what each box tells of the list it is in
};

// A box for the list a pipeline owns, forwarding every operation to a shared plugin. Boxes are made only
// by BoxBlock::make, in their block: deleting one destroys it and hands its place back to the block.
class SharedPlugin final : public pd::SharedListBox {
 public:
  SharedPlugin(BoxBlock& block, size_t place, const pd::Plugin& plugin)
      : SharedListBox(block.list_, place), block_(block), p_(plugin) {}
  void operator delete(SharedPlugin* box, std::destroying_delete_t) {
    BoxBlock& block = box->block_;
    box->~SharedPlugin();
    block.release();
  }

  std::type_index type_id() const override { return p_.type_id(); }
  std::string_view name() const override { return p_.name(); }
  uint8_t priority() const override { return p_.priority(); }
  pd::Detection detect(const pd::Slice& slice) const override { return p_.detect(slice); }
  std::vector<pd::DetectLiteral> detect_literals() const override { return p_.detect_literals(); }
  bool claims(const pd::Slice& slice) const override { return p_.claims(slice); }
  bool claims_above(const pd::Slice& slice, float threshold) const override { return p_.claims_above(slice, threshold); }
  std::optional<pd::Detection> detect_unless_above(const pd::Slice& slice, float threshold) const override {
    return p_.detect_unless_above(slice, threshold);
  }
  std::optional<pd::Detection> detect_if_above(const pd::Slice& slice, float threshold) const override {
    return p_.detect_if_above(slice, threshold);
  }
  bool detects_if_above() const override { return p_.detects_if_above(); }
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override {
    return p_.compress(slice, dict, dedup, arena);
  }
  pd::CompressOutcome compress_with_context(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                                            core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena,
                                            core::timestamp_converter::TimestampConverter& converter) const override {
    return p_.compress_with_context(slice, dict, dedup, arena, converter);
  }
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& d) const override {
    return p_.decompress(text, d);
  }
  std::optional<std::string> decompress_if_changed(std::string_view text,
                                                   const core::dictionary_engine::Dictionary& d) const override {
    return p_.decompress_if_changed(text, d);
  }
  bool decompress_is_identity() const override { return p_.decompress_is_identity(); }
  pd::DecoderReach decoder_reach() const override { return p_.decoder_reach(); }
  std::vector<std::string_view> record_tags() const override { return p_.record_tags(); }
  bool must_see_every_copy(std::string_view text) const override { return p_.must_see_every_copy(text); }
  bool may_need_every_copy() const override { return p_.may_need_every_copy(); }
  std::optional<std::string> redact_document(std::string_view text) const override { return p_.redact_document(text); }
  bool may_redact_document() const override { return p_.may_redact_document(); }
  std::vector<std::string_view> next_plugins() const override { return p_.next_plugins(); }
  std::vector<std::string> setup_warnings() const override { return p_.setup_warnings(); }
  std::string normalize(std::string_view text) const override { return p_.normalize(text); }
  std::optional<std::string> unwrap(std::string_view text) const override { return p_.unwrap(text); }
  bool may_unwrap() const override { return p_.may_unwrap(); }
  std::optional<std::pair<std::string, std::string>> peel_document(std::string_view text) const override {
    return p_.peel_document(text);
  }

 private:
  BoxBlock& block_;
  const pd::Plugin& p_;
};

size_t BoxBlock::boxes_offset() {
  constexpr size_t align = alignof(SharedPlugin);
  return (sizeof(BoxBlock) + align - 1) / align * align;
}

void BoxBlock::make(std::shared_ptr<const PluginSet> set, std::vector<PluginBox>& boxes) {
  static_assert(alignof(SharedPlugin) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__ && alignof(BoxBlock) <= alignof(SharedPlugin));
  const size_t count = set->plugins.size();
  boxes.reserve(boxes.size() + count);
  if (count == 0) return;
  void* room = ::operator new(boxes_offset() + count * sizeof(SharedPlugin));
  const PluginSet& plugins = *set;
  auto* block = new (room) BoxBlock(std::move(set), count, sizeof(SharedPlugin));
  auto* slots = reinterpret_cast<SharedPlugin*>(static_cast<char*>(room) + boxes_offset());
  // The room for `count` boxes is reserved above: pushing them throws nothing.
  for (size_t i = 0; i < count; ++i) boxes.emplace_back(new (slots + i) SharedPlugin(*block, i, *plugins.plugins[i]));
}

void BoxBlock::release() noexcept {
  if (alive_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  this->~BoxBlock();
  ::operator delete(static_cast<void*>(this));
}

}  // namespace

const std::array<PluginEntry, kPluginCount>& plugin_table() { return kTable; }

std::vector<PluginBox> shared_plugins() {
  static std::mutex mutex;
  static std::shared_ptr<const PluginSet> current;
  ConfigStamp stamp = ConfigStamp::now();
  std::shared_ptr<const PluginSet> set;
  {
    // Held while building, so that callers who find the files changed build them once between them.
    std::lock_guard lock(mutex);
    if (current == nullptr || !(current->stamp == stamp)) {
      static uint64_t serials = 0;
      current = std::make_shared<const PluginSet>(PluginSet{std::move(stamp), get_plugins(), ++serials});
    }
    set = current;
  }
  std::vector<PluginBox> boxes;
  BoxBlock::make(std::move(set), boxes);
  return boxes;
}

std::vector<PluginBox> get_plugins() {
  std::vector<PluginBox> plugins;
  plugins.reserve(kPluginCount);
  for (const PluginEntry& entry : kTable) {
    if (entry.make != nullptr) plugins.push_back(entry.make());
  }
  return plugins;
}

}  // namespace ql::registry
