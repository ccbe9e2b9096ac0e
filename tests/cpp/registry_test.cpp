#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <array>
#include <thread>
#include <utility>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/noise_filter_plugin/types.hpp"
#include "plugins/static_rule_plugin/types.hpp"
#include "core/plugin_dispatcher/detect_prefilter.hpp"
#include "core/plugin_dispatcher/shared_list.hpp"
#include "core/plugin_dispatcher/types.hpp"
#include "registry.hpp"

namespace {

struct Row {
  std::string_view name;
  uint8_t priority;
};

// The registry order with each plugin's priority.
const std::vector<Row> kExpected = {
    {"android_gradle", 80}, {"ansible", 91},      {"ansi_cleaner", 255}, {"artifact_summary", 55},
    {"bazel", 95},          {"cloud_log", 41},    {"cloudformation", 93}, {"ci_log", 40},
    {"db_log", 165},        {"dotnet", 120},      {"gcc_log", 150},      {"helm", 94},
    {"java_stack", 86},     {"json", 146},        {"kubernetes_docker", 130}, {"ls_listing", 165},
    {"ndjson", 145},        {"markdown", 110},    {"maven", 210},        {"node_error", 85},
    {"nodejs", 90},         {"noise_filter", 200}, {"generic_text", 160}, {"php_ruby", 85},
    {"protobuf", 96},       {"pulumi", 92},       {"privacy", 0},        {"pytest", 97},
    {"python_traceback", 80}, {"rust_go", 185},   {"shell_session", 200}, {"smart_code", 200},
    {"smart_path", 250},    {"spring_boot", 115}, {"sql", 110},          {"static_rule", 95},
    {"syslog", 160},        {"terraform", 90},    {"toml_ini", 145},     {"unity_unreal", 88},
    {"web_log", 170},       {"xcode_log", 195},   {"webpack_vite", 82},  {"xml_html", 140},
    {"vcs", 150},           {"git_diff", 160},    {"yaml", 145},
};

}  // namespace

TEST(Registry, TableHoldsTheFortySevenRowsInOrder) {
  const auto& table = ql::registry::plugin_table();
  ASSERT_EQ(table.size(), 47u);
  ASSERT_EQ(kExpected.size(), 47u);
  std::set<std::string_view> names, types;
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, kExpected[i].name) << "row " << i;
    EXPECT_EQ(table[i].priority, kExpected[i].priority) << "row " << i;
    EXPECT_TRUE(table[i].type_name.ends_with("Plugin")) << table[i].type_name;
    names.insert(table[i].name);
    types.insert(table[i].type_name);
  }
  EXPECT_EQ(names.size(), 47u);
  EXPECT_EQ(types.size(), 47u);
  EXPECT_EQ(table[22].type_name, "GenericTextPlugin");
  EXPECT_EQ(table[26].type_name, "PrivacyPlugin");
}

// Only built plugins are listed, in table order, and each answers its row's name and priority.
TEST(Registry, ListsOnlyBuiltPluginsInTableOrder) {
  const auto& table = ql::registry::plugin_table();
  const auto plugins = ql::registry::get_plugins();
  size_t next = 0;
  for (const auto& entry : table) {
    if (entry.make == nullptr) continue;
    ASSERT_LT(next, plugins.size());
    ASSERT_NE(plugins[next], nullptr);
    EXPECT_EQ(plugins[next]->name(), entry.name);
    EXPECT_EQ(plugins[next]->priority(), entry.priority);
    ++next;
  }
  EXPECT_EQ(next, plugins.size());

  std::vector<std::string_view> built;
  for (const auto& p : plugins) built.push_back(p->name());
  // Plugins with a factory are all listed; these are built in every configuration of this tree.
  for (std::string_view name : {
           "android_gradle",
           "ansi_cleaner",
           "ansible",
           "artifact_summary",
           "bazel",
           "ci_log",
           "cloud_log",
           "cloudformation",
           "db_log",
           "dotnet",
           "gcc_log",
           "generic_text",
           "git_diff",
           "helm",
           "java_stack",
           "json",
           "kubernetes_docker",
           "ls_listing",
           "markdown",
           "maven",
           "ndjson",
           "node_error",
           "nodejs",
           "noise_filter",
           "php_ruby",
           "privacy",
           "protobuf",
           "pulumi",
           "pytest",
           "python_traceback",
           "rust_go",
           "shell_session",
           "smart_code",
           "smart_path",
           "spring_boot",
           "sql",
           "static_rule",
           "syslog",
           "terraform",
           "toml_ini",
           "unity_unreal",
           "vcs",
           "web_log",
           "webpack_vite",
           "xcode_log",
           "xml_html",
           "yaml",
       }) {
    EXPECT_NE(std::find(built.begin(), built.end(), name), built.end()) << name;
  }
}

// Plugins built from records get their registry settings.
TEST(Registry, BuildsPluginsWithTheirSettings) {
  namespace nf = ql::plugins::noise_filter_plugin;
  namespace sr = ql::plugins::static_rule_plugin;
  const auto plugins = ql::registry::get_plugins();
  const nf::NoiseFilterPlugin* noise = nullptr;
  const sr::SimpleRulePlugin* rules = nullptr;
  for (const auto& p : plugins) {
    if (!noise) noise = dynamic_cast<const nf::NoiseFilterPlugin*>(p.get());
    if (!rules) rules = dynamic_cast<const sr::SimpleRulePlugin*>(p.get());
  }
  ASSERT_NE(noise, nullptr);
  EXPECT_TRUE(noise->options().collapse_carriage_returns);
  EXPECT_TRUE(noise->options().suppress_similar_lines);
  EXPECT_FALSE(noise->options().replace_hex_runs);
  ASSERT_NE(rules, nullptr);
  EXPECT_TRUE(rules->config().sections.empty());
  EXPECT_FALSE(rules->config().output_template.has_value());
  EXPECT_TRUE(rules->compiled().empty());
}

TEST(Registry, EveryCallBuildsAFreshList) {
  const auto a = ql::registry::get_plugins();
  const auto b = ql::registry::get_plugins();
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NE(a[i].get(), b[i].get());
}

// The list of compress and decompress answers as the fresh one does; each call gets boxes of its own.
TEST(Registry, SharedListAnswersLikeTheFreshOne) {
  const auto fresh = ql::registry::get_plugins();
  const auto a = ql::registry::shared_plugins();
  const auto b = ql::registry::shared_plugins();
  ASSERT_EQ(a.size(), fresh.size());
  ASSERT_EQ(b.size(), fresh.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i]->name(), fresh[i]->name());
    EXPECT_EQ(a[i]->priority(), fresh[i]->priority());
    EXPECT_EQ(a[i]->type_id(), fresh[i]->type_id());
    EXPECT_EQ(a[i]->record_tags(), fresh[i]->record_tags());
    EXPECT_NE(a[i].get(), b[i].get());
  }
}

// The boxes of one shared list are made together, yet each lives as long as whoever holds it: taken out
// of its list, let go of in any order and on any thread, the boxes still held answer, and lists made and
// dropped on several threads at once leave none of them dangling.
TEST(Registry, SharedBoxesOutliveTheirListAndEachOther) {
  const auto fresh = ql::registry::get_plugins();
  ASSERT_GE(fresh.size(), 3u);
  std::vector<ql::registry::PluginBox> kept;
  {
    auto list = ql::registry::shared_plugins();
    kept.push_back(std::move(list.back()));
    kept.push_back(std::move(list[1]));
    kept.push_back(std::move(list.front()));
  }
  std::thread([&] { kept[1].reset(); }).join();
  EXPECT_EQ(kept[0]->name(), fresh.back()->name());
  EXPECT_EQ(kept[2]->name(), fresh.front()->name());
  kept[2].reset();
  EXPECT_EQ(kept[0]->priority(), fresh.back()->priority());
  kept.clear();

  // Each thread keeps one box of every list it makes and hands it to the next thread to let go of.
  constexpr int kThreads = 4;
  constexpr int kLists = 50;
  std::array<std::vector<ql::registry::PluginBox>, kThreads> handed;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLists; ++i) {
        auto list = ql::registry::shared_plugins();
        handed[t].push_back(std::move(list[static_cast<size_t>(i) % list.size()]));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto& boxes = handed[(t + 1) % kThreads];
      for (size_t i = 0; i < boxes.size(); ++i) {
        EXPECT_EQ(boxes[i]->name(), fresh[i % fresh.size()]->name());
        boxes[i].reset();
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

// Rehydration skips a plugin whose decompress declares itself the identity: the declaration must hold.
TEST(Registry, DeclaredIdentityDecompressGivesTheTextBack) {
  const ql::core::dictionary_engine::Dictionary dictionary;
  const std::vector<std::string_view> texts = {"", "$P1 $M2 [Pipeline]\r\n", "\x1b[31mred\x1b[0m 100%\n[ 50%] x\n"};
  for (const auto& plugin : ql::registry::get_plugins()) {
    if (!plugin->decompress_is_identity()) continue;
    for (std::string_view text : texts) EXPECT_EQ(plugin->decompress(text, dictionary), text) << plugin->name();
  }
}

// Deduplication asks only the plugins that declare may_need_every_copy whether a repeated line must stay
// text: a plugin that wants a copy but does not declare it would see a reference in its place.
TEST(Registry, OnlyDeclaredPluginsWantEveryCopy) {
  const std::vector<std::string_view> texts = {
      "password=hunter2hunter2\n",
      "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJlc2lnbg\n",
      "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n",
      "   12 |     int unused = 0;\n",
      "      |         ^~~~~~\n",
      "src/a.c:3:5: warning: unused variable 'x' [-Wunused-variable]\n",
      "[ 50%] Building CXX object src/CMakeFiles/m.dir/a.cpp.o\n",
  };
  size_t declared = 0;
  for (const auto& plugin : ql::registry::get_plugins()) {
    if (plugin->may_need_every_copy()) {
      ++declared;
      // The probes reach what each declared plugin wants, so the check below means something.
      EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](std::string_view t) { return plugin->must_see_every_copy(t); }))
          << plugin->name();
      continue;
    }
    for (std::string_view text : texts) EXPECT_FALSE(plugin->must_see_every_copy(text)) << plugin->name() << ": " << text;
  }
  EXPECT_EQ(declared, 2u);
}

// A document is unwrapped and redacted only by the plugins that declare may_unwrap and may_redact_document:
// one that changed a text without declaring it would never be asked. The probes reach what each declared
// plugin changes, so the check means something.
TEST(Registry, OnlyDeclaredPluginsUnwrapOrRedact) {
  const std::vector<std::string> texts = {
      "2024-05-01T10:00:00.1234567Z ##[group]Build\n",
      "TimeGenerated,Message\n2024-05-01T10:00:00Z,hello\n",
      "password=hunter2hunter2\n",
      "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n",
      "src/a.c:3:5: warning: unused variable 'x' [-Wunused-variable]\n",
  };
  size_t unwrapping = 0, redacting = 0;
  for (const auto& plugin : ql::registry::get_plugins()) {
    const auto changes_some = [&](auto&& change) {
      return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return change(t).has_value(); });
    };
    EXPECT_EQ(changes_some([&](const std::string& t) { return plugin->unwrap(t); }), plugin->may_unwrap()) << plugin->name();
    EXPECT_EQ(changes_some([&](const std::string& t) { return plugin->redact_document(t); }), plugin->may_redact_document())
        << plugin->name();
    unwrapping += plugin->may_unwrap() ? 1 : 0;
    redacting += plugin->may_redact_document() ? 1 : 0;
  }
  EXPECT_EQ(unwrapping, 2u);
  EXPECT_EQ(redacting, 1u);
}

// Tables built from a plugin list are found by the shared set only for a whole shared list in its order:
// a list rearranged, cut short or mixed from two lists gets tables naming its own plugins in its own
// order, before and after the whole list's tables were kept.
TEST(Registry, OnlyAWholeSharedListFindsItsSetsTables) {
  namespace pd = ql::core::plugin_dispatcher;
  using List = std::vector<ql::registry::PluginBox>;
  const std::vector<std::pair<std::string_view, void (*)(List&, List&)>> shapes = {
      {"whole", [](List&, List&) {}},
      {"reversed", [](List& list, List&) { std::reverse(list.begin(), list.end()); }},
      {"whole again", [](List&, List&) {}},
      {"cut short", [](List& list, List&) { list.pop_back(); }},
      {"first two swapped", [](List& list, List&) { std::swap(list[0], list[1]); }},
      {"a box of another list", [](List& list, List& other) { std::swap(list[1], other[1]); }},
      {"a fresh plugin", [](List& list, List&) { list[2] = std::move(ql::registry::get_plugins()[2]); }},
  };
  for (const auto& [shape, make] : shapes) {
    List list = ql::registry::shared_plugins();
    List other = ql::registry::shared_plugins();
    ASSERT_GE(list.size(), 4u);
    make(list, other);
    EXPECT_EQ(pd::shared_list_serial(list).has_value(), shape.starts_with("whole")) << shape;
    const auto tables = pd::PluginNameTables::for_plugins(list);
    const auto prefilter = pd::DetectPrefilter::for_plugins(list);
    ASSERT_EQ(tables->names.size(), list.size()) << shape;
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(tables->names[i], list[i]->name()) << shape << " at " << i;
      EXPECT_EQ(tables->index_by_name.at(list[i]->name()), i) << shape;
    }
    EXPECT_EQ(prefilter->flags(), list.size() + prefilter->gate_sets()) << shape;
  }
}

// The shared plugins are built again exactly when a watched file appears, changes or goes, its folder
// included: a file is looked for only where its folder can be read, and a folder alone, or a file standing
// where the folder belongs, changes nothing.
TEST(Registry, SharedPluginsFollowTheFilesInTheirFolders) {
  namespace fs = std::filesystem;
  const fs::path before = fs::current_path();
  const fs::path dir = fs::temp_directory_path() / ("ql_registry_watch_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::current_path(dir);
  const auto write = [](const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  struct Step {
    std::string_view what;
    void (*apply)(const std::function<void(const fs::path&, std::string_view)>&);
    bool rebuilt;
  };
  const std::vector<Step> steps = {
      {"nothing changed", [](const auto&) {}, false},
      {"an empty .quenchlet folder", [](const auto&) { fs::create_directory(".quenchlet"); }, false},
      {"a local override appears", [](const auto& w) { w(".quenchlet/vcs_plugin.json", "{}"); }, true},
      {"nothing changed again", [](const auto&) {}, false},
      {"the local override changes", [](const auto& w) { w(".quenchlet/vcs_plugin.json", "{ }"); }, true},
      {"its folder goes", [](const auto&) { fs::remove_all(".quenchlet"); }, true},
      {"a file where the folder was", [](const auto& w) { w(".quenchlet", "{}"); }, false},
      {"a repo override in a new folder", [](const auto& w) {
         fs::create_directory("config");
         w("config/vcs_plugin.toml", "");
       }, true},
      {"a second repo override beside it", [](const auto& w) { w("config/vcs_plugin.json", "{}"); }, true},
      {"the first one goes", [](const auto&) { fs::remove("config/vcs_plugin.toml"); }, true},
  };
  auto serial = ql::core::plugin_dispatcher::shared_list_serial(ql::registry::shared_plugins());
  ASSERT_TRUE(serial.has_value());
  for (const Step& step : steps) {
    step.apply(write);
    const auto now = ql::core::plugin_dispatcher::shared_list_serial(ql::registry::shared_plugins());
    ASSERT_TRUE(now.has_value()) << step.what;
    EXPECT_EQ(*now != *serial, step.rebuilt) << step.what;
    serial = now;
  }
  fs::current_path(before);
  fs::remove_all(dir);
}
