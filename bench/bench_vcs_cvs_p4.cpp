// CVS and Perforce outputs through the version-control plugin with the compact mode on, one core.
//
//   bench_vcs_cvs_p4 [repeats] [out_dir]
//   bench_vcs_cvs_p4 show FILE...      (prints each file's compact form, to judge it by eye)
//
// Samples: p4 changes (500 changes), p4 opened (400 files), p4 fstat (100 files), cvs update (400 files),
// cvs log (100 revisions), written in each tool's documented layout. Prints MB/s per sample (target: 30
// or more); with an out_dir, writes <name>.raw and <name>.read (the compact text, then one "key=value"
// line per dictionary entry, as a model reads the document) for counting tokens (targets, read/raw:
// changes 60%, opened 65%, fstat 40%, cvs update 75%, cvs log 60%).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bench_compress.hpp"
#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/utils/arena.hpp"
#include "plugins/vcs_plugin/compact_handlers.hpp"
#include "plugins/vcs_plugin/types.hpp"

namespace {

using namespace ql;

// Builds its sample texts in memory from seeded generators, so a run needs neither CVS nor
// Perforce. main either prints the compact form of the files it is given or times each sample
// twice, once through the whole plugin and once through the handler named for it. The plugin's
// text and its dictionary engine go to reading(), which joins them into the text whose size is
// reported. That has to happen before the second timing, because both timings write to the same
// string.
const char* const kDirs[] = {"parser", "codegen", "runtime", "driver", "optimizer", "support"};
const char* const kUsers[] = {"alice", "bob", "carol", "dave", "erin"};
// message() indexes this with a literal 15, the number of words here, so the two must change
// together.
const char* const kWords[] = {"Fix", "null", "check", "in", "parser", "handle", "empty", "input", "update", "tests",
                              "refactor", "loader", "cache", "timeout", "retry"};

std::string message(std::mt19937& rng, int words) {
  std::string m;
  for (int i = 0; i < words; ++i) m += std::string(i ? " " : "") + kWords[rng() % 15];
  return m;
}

std::string p4_changes() {
  std::mt19937 rng(1);
  std::string s = "p4 changes -m 500 //depot/main/...\n";
  for (int i = 0; i < 500; ++i) {
    const char* u = kUsers[rng() % 5];
    char line[256];
    // The message is cut to 30 characters; substr() takes a shorter one whole. Its temporary
    // string lives until the call ends, so c_str() stays valid. Change numbers fall from 184500 to
    // 184001. The compiler picks the order in which the arguments draw from rng, so another
    // compiler may give other text from the same seed.
    std::snprintf(line, sizeof line, "Change %d on 2024/%02u/%02u by %s@%s-ws-main '%s '\n", 184500 - i, 1 + rng() % 12,
                  1 + rng() % 28, u, u, message(rng, 5).substr(0, 30).c_str());
    s += line;
  }
  return s;
}

std::string p4_opened() {
  std::mt19937 rng(2);
  std::string s = "p4 opened\n";
  // Repeated entries act as weights: about three files in five are edits.
  const char* const actions[] = {"edit", "edit", "edit", "add", "delete"};
  for (int i = 0; i < 400; ++i) {
    char line[256];
    const bool numbered = rng() % 3 == 0;
    std::snprintf(line, sizeof line, "//depot/main/project/src/%s/file_%03d.cpp#%u - %s %s (text)\n", kDirs[rng() % 6], i,
                  1 + rng() % 20, actions[rng() % 5], numbered ? "change 184233" : "default change");
    s += line;
  }
  return s;
}

std::string p4_fstat() {
  std::mt19937 rng(3);
  std::string s = "p4 fstat //depot/main/project/...\n";
  for (int i = 0; i < 100; ++i) {
    const char* d = kDirs[rng() % 6];
    // Drawn once and printed as both headRev and haveRev, so each file reads as synced to its
    // newest revision.
    const unsigned rev = 1 + rng() % 20;
    char block[1024];
    // %05u keeps the times at ten digits: a draw of 42 prints 1705200042. The empty line at the
    // end parts one file's record from the next.
    std::snprintf(block, sizeof block,
                  "... depotFile //depot/main/project/src/%s/file_%03d.cpp\n"
                  "... clientFile /home/alice/ws/main/project/src/%s/file_%03d.cpp\n"
                  "... isMapped \n... headAction edit\n... headType text\n... headTime 17052%05u\n"
                  "... headRev %u\n... headChange 1842%02u\n... headModTime 17052%05u\n... haveRev %u\n\n",
                  d, i, d, i, rng() % 100000, rev, rng() % 100, rng() % 100000, rev);
    s += block;
  }
  return s;
}

std::string cvs_update() {
  std::mt19937 rng(4);
  std::string s = "cvs -q update -dP\n";
  const char* const letters[] = {"U", "U", "U", "P", "M", "?"};
  for (int d = 0; d < 6; ++d) {
    s += std::string("cvs update: Updating src/") + kDirs[d] + "\n";
    // Spreads 400 files over six directories: 400 / 6 is 66 and 400 % 6 is 4, so the first four
    // get 67 and the last two 66, or 268 + 132 = 400.
    for (int i = 0; i < 400 / 6 + (d < 400 % 6 ? 1 : 0); ++i) {
      s += std::string(letters[rng() % 6]) + " src/" + kDirs[d] + "/file_" + std::to_string(i) + ".c\n";
    }
  }
  return s;
}

std::string cvs_log() {
  std::mt19937 rng(5);
  std::string s = "cvs log src/parser\n";
  for (int f = 0; f < 10; ++f) {
    const std::string name = std::string("src/parser/file_") + std::to_string(f) + ".c";
    // The head and the revision totals stated here have to agree with the loop below, which writes
    // 1.10 down to 1.1.
    s += "\nRCS file: /cvsroot/project/" + name + ",v\nWorking file: " + name +
         "\nhead: 1.10\nbranch:\nlocks: strict\naccess list:\nsymbolic names:\n\tREL_1_0: 1.4\n"
         "keyword substitution: kv\ntotal revisions: 10;\tselected revisions: 10\ndescription:\n";
    for (int r = 10; r >= 1; --r) {
      char rev[256];
      std::snprintf(rev, sizeof rev,
                    "----------------------------\nrevision 1.%d\ndate: 2024/%02u/%02u %02u:%02u:%02u;  author: %s;  "
                    "state: Exp;  lines: +%u -%u\n",
                    r, 1 + rng() % 12, 1 + rng() % 28, rng() % 24, rng() % 60, rng() % 60, kUsers[rng() % 5], rng() % 40,
                    rng() % 20);
      s += rev + message(rng, 6) + "\n";
    }
    s += "=============================================================================\n";
  }
  return s;
}

// Searches the unchanged text and not the growing output, so a key that occurs just inside another
// entry's value does not pull its own entry in.
std::string reading(const std::string& text, const core::dictionary_engine::DictionaryEngine& engine) {
  std::string out = text;
  // The loop takes pointers into this snapshot, so it must stay a named local until the loop is
  // done.
  const auto dict = engine.manager()->snapshot();
  for (const auto* map : {&dict.paths, &dict.directories, &dict.files, &dict.macros, &dict.packages}) {
    for (const auto& [k, v] : *map) {
      // The document keeps only the entries its text names (a key followed by no further digit).
      for (size_t at = text.find(k); at != std::string::npos; at = text.find(k, at + 1)) {
        const size_t end = at + k.size();
        if (end == text.size() || text[end] < '0' || text[end] > '9') {
          out += "\n" + k + "=" + v;
          // One accepted mention is enough; without the break an entry would be added again for
          // each further mention.
          break;
        }
      }
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before the repeat count is read, since atoi would turn "show" into 0.
  if (argc > 1 && std::string_view(argv[1]) == "show") {
    static plugins::vcs_plugin::VcsPlugin plugin{plugins::vcs_plugin::VcsSettings{}};
    plugins::vcs_plugin::ScopedVcsAiSettings on(true, 0);
    for (int i = 2; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      // The extra parentheses around the first iterator keep this from being parsed as a function
      // declaration.
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Each file gets its own manager and engine, so its printed entries are not mixed with those
      // of the file before.
      auto engine = core::dictionary_engine::DictionaryEngine::with_manager(core::dictionary_manager::DictionaryManager::create());
      core::utils::Arena arena;
      auto [out, meta] = plugin.compress_text(text, engine, arena);
      const auto mode = meta.find("mode");
      std::printf("== %s (%s)\n%s\n", argv[i], mode == meta.end() ? "-" : mode->second.c_str(), reading(out, engine).c_str());
    }
    return 0;
  }
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string out_dir = argc > 2 ? argv[2] : "";
  static plugins::vcs_plugin::VcsPlugin plugin{plugins::vcs_plugin::VcsSettings{}};
  plugins::vcs_plugin::ScopedVcsAiSettings on(true, 0);
  // Each sample with the handler the routing gives it, timed alone too ("own").
  const std::tuple<const char*, std::string, const char*> samples[] = {
      {"p4_changes", p4_changes(), "vcs_p4_plugin::compact_p4_log_family_for_ai"},
      {"p4_opened", p4_opened(), "vcs_p4_plugin::compact_p4_status_for_ai"},
      {"p4_fstat", p4_fstat(), "vcs_p4_plugin::compact_p4_other_for_ai"},
      {"cvs_update", cvs_update(), "CvsUpdateParser"},
      {"cvs_log", cvs_log(), "vcs_cvs_plugin::compact_cvs_log_family_for_ai"}};
  std::printf("%-12s %9s %9s %8s %8s\n", "sample", "raw B", "read B", "MB/s", "own MB/s");
  for (const auto& [name, text, handler] : samples) {
    // Named again as a local: a lambda may not capture a structured binding under clang 14.
    const auto& input = text;
    std::string compact;
    // Declared outside the lambda because reading() needs the dictionary after the timing; the
    // lambda replaces it with the engine of the latest run.
    auto engine = core::dictionary_engine::DictionaryEngine::with_manager(core::dictionary_manager::DictionaryManager::create());
    const double secs = bench::best_seconds(repeats, [&] {
      // Engine and arena are made inside the timed code, so each repeat does the full work and its
      // set-up cost counts in the figure.
      auto e = core::dictionary_engine::DictionaryEngine::with_manager(core::dictionary_manager::DictionaryManager::create());
      core::utils::Arena arena;
      compact = plugin.compress_text(input, e, arena).first;
      engine = e;
    });
    // Must come before the second timing, which overwrites compact with the handler's own output.
    const std::string read = reading(compact, engine);
    // A handler is looked up in two forms, with and without a dictionary. The plain form is used
    // if found, otherwise the dictionary form is called with no further test, so each name in
    // samples must be known to one of the lookups.
    const auto own = plugins::vcs_plugin::compactor_named(handler);
    const auto own_with_dict = plugins::vcs_plugin::dict_compactor_named(handler);
    const double own_secs = bench::best_seconds(repeats, [&] {
      core::dictionary_engine::DictionaryEngine plain;
      compact = own ? own(input) : own_with_dict(input, plain);
    });
    // Both rates divide the raw size by the time, with 1 MB as 1,000,000 bytes: 40,000 bytes in
    // 0.001 s prints 40.0.
    std::printf("%-12s %9zu %9zu %8.1f %8.1f\n", name, text.size(), read.size(), double(text.size()) / secs / 1e6,
                double(text.size()) / own_secs / 1e6);
    if (!out_dir.empty()) {
      // An ofstream creates files but no directories, so out_dir has to exist already. Binary mode
      // keeps the bytes as counted above.
      std::ofstream(out_dir + "/" + name + ".raw", std::ios::binary) << text;
      std::ofstream(out_dir + "/" + name + ".read", std::ios::binary) << read;
    }
  }
  return 0;
}
