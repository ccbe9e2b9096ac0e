// Throughput of the .NET, Xcode and game-engine plugins on 4 MiB generated logs, one core; with "dump DIR",
// also writes 1 MiB samples of each kind and their documents with and without the plugin, for token counts
// (bench/token_figures_dotnet_xcode_engine.py reads them).
//
//   bench_dotnet_xcode_engine [repeats] [plugins | dump DIR]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "api.hpp"
#include "bench_compress.hpp"
#include "core/compression_pipeline/types.hpp"
#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/output/json.hpp"
#include "plugins/dotnet_plugin/types.hpp"
#include "plugins/unity_unreal_plugin/types.hpp"
#include "plugins/xcode_log_plugin/types.hpp"
#include "registry.hpp"

namespace {

using namespace ql;
using bench::best_seconds;
// A pointer to the shared function, so rows can be printed by a short name. A target of 0 always
// prints "ok".
constexpr auto row = bench::throughput_row;
constexpr size_t kSize = size_t{4} << 20;

// Formats into a fixed buffer, so a result longer than 1023 characters is cut. The arguments go
// through C varargs: pass numbers and C strings, not std::string.
std::string format(const char* fmt, auto... args) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// A `dotnet test` run: distinct failing tests, each with its message and a stack trace of 3 to 7 frames.
std::string dotnet_text(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  const char* areas[] = {"Orders", "Billing", "Inventory", "Shipping", "Accounts", "Catalog"};
  const char* exceptions[] = {"System.InvalidOperationException", "System.ArgumentNullException",
                              "System.Collections.Generic.KeyNotFoundException", "Xunit.Sdk.EqualException"};
  std::string s = "dotnet test MyApp.sln --logger \"console;verbosity=normal\"\n"
                  "  Determining projects to restore...\n  All projects are up-to-date for restore.\n"
                  "Test run for /src/MyApp.Tests/bin/Debug/net8.0/MyApp.Tests.dll (.NETCoreApp,Version=v8.0)\n"
                  "Microsoft (R) Test Execution Command Line Tool Version 17.8.0\nStarting test execution, please wait...\n";
  s.reserve(size + 4096);
  // `t` numbers the entries across the whole log, so no two tests share a name, and the value
  // named in a compile error is new each time.
  for (unsigned t = 0; s.size() < size; ++t) {
    const char* area = areas[rng() % 6];
    // Of ten values, 0 to 5 give a passed test, 6 a compile error and 7 to 9 a failed test with
    // its trace.
    const unsigned r = rng() % 10;
    if (r < 6) {
      s += format("  Passed MyApp.Tests.%sTests.Case_%u [%u ms]\n", area, t, 1 + rng() % 200);
      continue;
    }
    if (r == 6) {
      // The repeated spaces around "error" are part of the sample, so the input has uneven spacing
      // as well as long paths.
      s += format("/src/MyApp/%s/%sService.cs(%u,%u):  error   CS%04u:  The name 'value%u' does not exist in the "
                  "current context [/src/MyApp/MyApp.csproj]\n",
                  area, area, 10 + rng() % 400, 5 + rng() % 60, 100 + rng() % 9000, t);
      continue;
    }
    s += format("  Failed MyApp.Tests.%sTests.Case_%u [%u ms]\n  Error Message:\n   %s : %s %u could not be "
                "processed (state %u)\n  Stack Trace:\n",
                area, t, 1 + rng() % 900, exceptions[rng() % 4], area, t, rng() % 17);
    // Gives 3 to 7 service frames. The test method's own frame follows them, so a trace has 4 to 8
    // "at" lines.
    const unsigned frames = 3 + rng() % 5;
    for (unsigned f = 0; f < frames; ++f) {
      s += format("     at MyApp.%s.%sService.Step%u(%sRequest request, CancellationToken cancellationToken, Int32 "
                  "attempt) in /src/MyApp/%s/%sService.cs:line %u\n",
                  area, area, f, area, area, area, 20 + rng() % 600);
    }
    s += format("   at MyApp.Tests.%sTests.Case_%u() in /src/MyApp.Tests/%sTests.cs:line %u\n", area, t, area,
                10 + rng() % 900);
    s += "--- End of stack trace from previous location ---\n";
  }
  return s;
}

// An xcodebuild log: per source file a build step, its cd line, a long clang invocation and a response file;
// per target link, sign and plist steps; probe runs here and there.
std::string xcode_text(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  const std::string dd = "/Users/dev/Library/Developer/Xcode/DerivedData/Shop-bxkqzfyeiaclxdgxqnmhtlswjnvu/Build";
  const std::string clang =
      "/Applications/Xcode.app/Contents/Developer/Toolchains/XcodeDefault.xctoolchain/usr/bin/clang";
  const std::string sdk =
      "/Applications/Xcode.app/Contents/Developer/Platforms/iPhoneSimulator.platform/Developer/SDKs/"
      "iPhoneSimulator17.0.sdk";
  const char* targets[] = {"Shop", "ShopKit", "ShopUI", "Payments"};
  std::string s = "Command line invocation:\n    /Applications/Xcode.app/Contents/Developer/usr/bin/xcodebuild "
                  "-workspace Shop.xcworkspace -scheme Shop -sdk iphonesimulator build\n\n";
  s.reserve(size + 8192);
  // `i` also advances on rounds that write a probe run or a link step, so file numbers have gaps
  // but never repeat.
  for (unsigned i = 0; s.size() < size; ++i) {
    const char* target = targets[rng() % 4];
    const std::string inter = dd + "/Intermediates.noindex/" + target + ".build/Debug-iphonesimulator/" + target +
                              ".build";
    const std::string prod = dd + "/Products/Debug-iphonesimulator/" + target + ".app";
    const std::string tail = std::string("(in target '") + target + "' from project 'Shop')";
    // About one round in 25 writes 2 to 5 identical probe commands. The restore check in main
    // allows for these, since they are expected to be missing after decompression.
    if (rng() % 25 == 0) {
      for (unsigned k = 2 + rng() % 4; k > 0; --k) s += clang + " -v -E -dM -isysroot " + sdk + " -x c -c /dev/null\n";
      continue;
    }
    // One in eight of the remaining rounds, about 12% of all, links and signs; the other 84% or so
    // compile a file.
    if (rng() % 8 == 0) {
      s += "Ld " + prod + "/" + target + " normal " + tail + "\n    cd /Users/dev/src/Shop\n";
      s += "    " + clang + " -Xlinker -reproducible -target arm64-apple-ios15.0-simulator -isysroot " + sdk +
           " -O0 -L" + dd + "/Products/Debug-iphonesimulator -filelist " + inter + "/Objects-normal/arm64/" + target +
           ".LinkFileList -Xlinker -rpath -Xlinker @executable_path/Frameworks -o " + prod + "/" + target + "\n";
      s += "    Using response file: " + inter + "/Objects-normal/arm64/" + target + "-linker-args.resp\n\n";
      s += "CodeSign " + prod + " " + tail + "\n    cd /Users/dev/src/Shop\n";
      s += "    /usr/bin/codesign --force --sign - --entitlements " + inter + "/" + target +
           ".app-Simulated.xcent --timestamp=none --generate-entitlement-der " + prod + "\n\n";
      continue;
    }
    // Target and round make the name: ShopKit in round 12 gives ShopKitFile12. The same name then
    // recurs in the plist, source, object, dependency and response file paths of the step.
    const std::string file = format("%sFile%u", target, i);
    s += "ProcessInfoPlistFile " + prod + "/" + file + ".plist /Users/dev/src/Shop/" + target + "/" + file +
         ".plist " + tail + "\n    cd /Users/dev/src/Shop\n";
    s += "    " + clang + " -x objective-c -target arm64-apple-ios15.0-simulator -fmessage-length=0 -fobjc-arc -O0 "
         "-DDEBUG=1 -isysroot " + sdk + " -I" + inter + "/swift-overrides.hmap -iquote " + inter + "/" + target +
         "-project-headers.hmap -MMD -MT dependencies -MF " + inter + "/Objects-normal/arm64/" + file + ".d -c " +
         "/Users/dev/src/Shop/" + target + "/" + file + ".m -o " + inter + "/Objects-normal/arm64/" + file + ".o\n";
    // The empty line closes the step, as it does after the link and sign steps above.
    s += "    Using response file: " + inter + "/Objects-normal/arm64/" + file + ".resp\n\n";
  }
  return s;
}

// An Unreal cook log: timestamped lines, runs of 20 to 80 asset-loading lines, warnings naming identifiers,
// shader and cook progress.
std::string unreal_text(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  const char* folders[] = {"Maps", "Characters/Hero", "Props/Crates", "Environment/Rocks", "UI/Widgets", "FX/Smoke"};
  std::string s;
  s.reserve(size + 16384);
  unsigned ms = 0, frame = 0;
  // Each call moves the clock on by 1 to 40 ms, so the lines' times rise steadily. The frame
  // number changes once per outer round, so a whole loading run shares one.
  auto stamp = [&] {
    ms += 1 + rng() % 40;
    // At ms = 61234 the minute is 61234 / 60000 = 1, the second 61 % 60 = 1 and the rest 234,
    // printed as 10.01.01:234. The hour is fixed, so minutes wrap after an hour of log time.
    return format("[2024.01.15-10.%02u.%02u:%03u][%3u]", ms / 60000 % 60, ms / 1000 % 60, ms % 1000, frame % 1000);
  };
  char guid[40];
  while (s.size() < size) {
    ++frame;
    const unsigned run = 20 + rng() % 61;
    const char* folder = folders[rng() % 6];
    for (unsigned k = 0; k < run; ++k) {
      // Folder and wording stay the same through a run while the two object numbers are drawn
      // separately, so the lines are alike but rarely equal.
      s += stamp() + format("LogStreaming: Display: Loading Object /Game/%s/SM_%s_%u.SM_%s_%u\n", folder, folder,
                            rng() % 5000, folder, rng() % 5000);
    }
    // Four 8-digit parts make 32 characters, which fit the 40-byte buffer with the terminator. A
    // new value is drawn each round, so these identifiers hardly ever repeat.
    std::snprintf(guid, sizeof guid, "%08X%08X%08X%08X", static_cast<unsigned>(rng()), static_cast<unsigned>(rng()),
                  static_cast<unsigned>(rng()), static_cast<unsigned>(rng()));
    s += stamp() + format("LogUObject: Warning: Package /Game/%s/Pack_%u has a missing import %s\n", folder,
                          rng() % 900, guid);
    s += stamp() + format("LogShaderCompilers: Display: Shader compilation: %u jobs remaining (%u%% done)\n",
                          rng() % 4000, rng() % 100);
    // Multiplied first, then reduced: frame 300 gives 11100 % 9000 = 2100. The three counts are
    // independent and need not add up.
    s += stamp() + format("LogCook: Display: Cooked packages %u Packages Remain %u Total %u\n", frame * 37 % 9000,
                          rng() % 9000, 9000 + rng() % 100);
  }
  return s;
}

// Plain sentences without any build log lines, for timing decompression on text that holds no
// records. The numbers keep the lines from being identical: paragraph 2 counts 15838 % 10007 =
// 5831 sacks.
std::string prose_text() {
  std::string s;
  s.reserve(kSize + 256);
  for (unsigned i = 0; s.size() < kSize; ++i) {
    s += "Paragraph " + std::to_string(i) + " tells how the river ran past the mill and the miller counted " +
         std::to_string(i * 7919 % 10007) + " sacks.\n";
  }
  return s;
}

// The document the module writes for `text` with the registry's plugins less those named in `without`.
std::string document(const std::string& text, const std::vector<std::string_view>& without) {
  // A fresh registry list is built per call, because compressing takes the plugins over. Callers
  // that time this function therefore also time that setup.
  std::vector<registry::PluginBox> plugins = registry::get_plugins();
  std::erase_if(plugins, [&](const registry::PluginBox& p) {
    return std::find(without.begin(), without.end(), p->name()) != without.end();
  });
  // The dispatcher's list is another type than the registry's vector, so the remaining plugins are
  // moved across one by one in their registry order.
  core::plugin_dispatcher::PluginList list;
  for (auto& p : plugins) list.push_back(std::move(p));
  return api::compress_with_plugins(text, std::move(list)).text;
}

void write_file(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the file is complete on return.
  // The directory must exist beforehand.
  std::ofstream(path, std::ios::binary) << text;
}

// Per kind: the raw sample, its document, and its document without the kind's plugin.
int dump(const std::string& dir) {
  const size_t mib = size_t{1} << 20;
  const std::pair<const char*, std::string> samples[] = {
      {"dotnet", dotnet_text(mib, 5)}, {"xcode_log", xcode_text(mib, 6)}, {"unity_unreal", unreal_text(mib, 7)}};
  // The first member does two jobs: it names the files and picks the plugin to leave out. It must
  // equal the plugin's name(), or nothing is removed and both documents hold the same plugin's
  // work.
  for (const auto& [plugin, text] : samples) {
    const std::string base = dir + "/" + plugin;
    write_file(base + ".log", text);
    write_file(base + ".with.json", document(text, {}));
    write_file(base + ".without.json", document(text, {plugin}));
    std::printf("wrote %s.{log,with.json,without.json}\n", base.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 3;
  // The mode word is looked for in second place, so a repeat count has to come before it, as in "3
  // dump out", though dumping does not use the count.
  if (argc > 3 && std::string(argv[2]) == "dump") return dump(argv[3]);
  const std::string dotnet = dotnet_text(kSize, 1);
  const std::string xcode = xcode_text(kSize, 2);
  const std::string unreal = unreal_text(kSize, 3);
  const std::string prose = prose_text();

  std::string out;
  row("plugin compress, dotnet test log", dotnet.size(),
      best_seconds(repeats, [&] { out = plugins::dotnet_plugin::compress_dotnet_text({}, dotnet); }), 50);

  std::string packed_xcode;
  // Filled together with packed_xcode and kept for the decompression row: the packed text can only
  // be expanded with the entries of the run that produced it.
  core::dictionary_engine::Dictionary dictionary;
  row("plugin compress, xcodebuild log", xcode.size(), best_seconds(repeats, [&] {
        // Manager and engine are made anew in each run, so a run does not start with the entries
        // of the one before, which would make it do different work.
        auto manager = core::dictionary_manager::DictionaryManager::create();
        auto engine = core::dictionary_engine::DictionaryEngine::with_manager(manager);
        packed_xcode = plugins::xcode_log_plugin::compress_xcode_text(xcode, engine);
        dictionary = manager->snapshot();
      }),
      50);
  // The dictionary is not kept here, since the Unreal output is not decompressed afterwards.
  row("plugin compress, Unreal cook log", unreal.size(), best_seconds(repeats, [&] {
        auto manager = core::dictionary_manager::DictionaryManager::create();
        auto engine = core::dictionary_engine::DictionaryEngine::with_manager(manager);
        out = plugins::unity_unreal_plugin::compress_engine_text(unreal, engine);
      }),
      50);

  const plugins::xcode_log_plugin::XcodeLogPlugin xcode_plugin;
  std::string restored;
  row("plugin decompress, xcode records", packed_xcode.size(),
      best_seconds(repeats, [&] { restored = xcode_plugin.decompress(packed_xcode, dictionary); }), 0);
  // Judges by length alone: the result must be shorter than the log, as the probe runs are gone,
  // yet longer than nine tenths of it. The content is not compared.
  std::printf("xcode records restore to the log less its probe runs: %s\n",
              restored.size() < xcode.size() && restored.size() > xcode.size() * 9 / 10 ? "yes" : "NO");
  // With no record to expand, the time is what the plugin costs on text that does not concern it.
  row("plugin decompress, xcode_log, no records", prose.size(),
      best_seconds(repeats, [&] { restored = xcode_plugin.decompress(prose, dictionary); }), 200);

  // Stops before the whole-pipeline rows, which leaves the plugins' own figures for a quick run or
  // a profiler.
  if (argc > 2 && std::string(argv[2]) == "plugins") return 0;
  // The module's road (parallel at this size), with the plugin and without it for comparison.
  for (const auto& [name, plugin, text] :
       {std::tuple{"dotnet test log", "dotnet", &dotnet}, std::tuple{"xcodebuild log", "xcode_log", &xcode},
        std::tuple{"Unreal cook log", "unity_unreal", &unreal}}) {
    // Named again as locals: a lambda may not capture a structured binding under clang 14.
    const std::string* const input = text;
    // The lambda below hands this name to document as the only plugin to leave out.
    const char* const left_out = plugin;
    std::string json;
    const double without = best_seconds(repeats, [&] { json = document(*input, {left_out}); });
    row(format("pipeline compress, %s, without its plugin", name).c_str(), text->size(), without, 0);
    // Has to come after the run without the plugin: `json` then holds the document made with the
    // full registry, and that is the one decompressed next.
    const double c = best_seconds(repeats, [&] { json = document(*input, {}); });
    row(format("pipeline compress, %s", name).c_str(), text->size(), c, 0);
    // The rate is again taken from the raw log's size, so the compress and decompress rows can be
    // compared directly.
    const double d = best_seconds(repeats, [&] { restored = api::decompress(json).text; });
    row(format("pipeline decompress, %s", name).c_str(), text->size(), d, 0);
  }
  return 0;
}
