// Subversion outputs in the compact mode of the vcs plugin, one core.
//
//   bench_vcs_svn_compact [repeats] [dump DIR]
//
// Samples, written in the tool's own layout (fixed seeds): svn log -v of 200 revisions, svn status of 400
// paths, svn info of a working copy, svn diff of 40 files with small edits, svn blame of 400 lines. Rows:
// the plugin's compact rewrite of each sample (MB/s; target 30 MB/s or more), the sample's own compactor
// alone, and the whole sequential compress with the mode on. With "dump DIR" each sample and its document
// are written there for bench/token_figures_vcs_svn.py, which gives the o200k ratios against their targets.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "bench_compress.hpp"
#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/utils/arena.hpp"
#include "plugins/vcs_plugin/compact_handlers.hpp"
#include "plugins/vcs_plugin/types.hpp"
#include "registry.hpp"

namespace {

using namespace ql;
using ql::bench::best_seconds;
using Rng = std::mt19937;

// Appends one formatted piece of at most 511 bytes. snprintf returns the length the full text
// would have had, so the count is clamped to what the buffer holds: a 600-byte result appends 511
// bytes rather than reading past buf. Arguments go through C varargs, so strings must be passed as
// const char*, not std::string.
template <class... A>
void put(std::string& out, const char* fmt, A... a) {
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, fmt, a...);
  out.append(buf, static_cast<size_t>(std::min(n, static_cast<int>(sizeof buf) - 1)));
}

const char* const kDirs[] = {"core", "net", "ui", "storage", "parser", "tests", "docs", "tools"};
const char* const kUsers[] = {"alice", "bob", "carol", "dave", "erin", "frank"};
const char* const kWords[] = {"Fix", "Add", "Refactor", "Update", "Remove", "Document", "Speed up", "Test"};
const char* const kThings[] = {"the parser", "retry logic", "the cache", "config loading", "error messages",
                               "the CLI flags", "path handling", "the build"};
const char* const kCode[] = {"int count = 0;", "return result;", "if (value == null) {", "}", "log.debug(\"step\");",
                             "for (Item item : items) {", "    total += item.size();", "throw new IllegalStateException();"};

// N is deduced from the array, so the index stays in range when a table grows or shrinks. A plain
// pointer does not compile here.
template <size_t N>
const char* pick(Rng& rng, const char* const (&list)[N]) {
  return list[rng() % N];
}

const char kRule[] = "------------------------------------------------------------------------\n";

std::string svn_log(Rng& rng) {
  std::string out = "svn log -v -l 200\n";
  for (unsigned i = 0; i < 200; ++i) {
    // The day is drawn once because the header prints it twice, in the ISO date and inside the
    // parentheses, and the two must agree.
    const unsigned day = 1 + rng() % 28;
    // The header announces this count, and the message below must have exactly that many lines.
    // With 3, one line comes from the first message put and two from the loop that starts at l =
    // 1.
    const unsigned lines = 1 + rng() % 3;
    out += kRule;
    put(out, "r%u | %s | 2024-01-%02u %02u:%02u:%02u +0100 (Mon, %02u Jan 2024) | %u line%s\nChanged paths:\n",
        5200 - i, pick(rng, kUsers), day, rng() % 24, rng() % 60, rng() % 60, day, lines, lines > 1 ? "s" : "");
    // The path count, 1 to 4, is drawn in the loop's initialiser so that it is fixed for the
    // entry; drawing it in the condition would change the limit at each step.
    for (unsigned p = 0, n = 1 + rng() % 4; p < n; ++p) {
      // Repeated letters act as weights: three draws in five give M, one gives A and one gives D.
      // The modulus has to match the number of letters, or the terminating NUL could be picked.
      put(out, "   %c /trunk/src/main/java/com/example/%s/Service%u.java\n", "MMMAD"[rng() % 5], pick(rng, kDirs),
          rng() % 300);
    }
    put(out, "\n%s %s\n", pick(rng, kWords), pick(rng, kThings));
    for (unsigned l = 1; l < lines; ++l) put(out, "%s %s in the %s module\n", pick(rng, kWords), pick(rng, kThings), pick(rng, kDirs));
  }
  // The rule opens each entry, so one more is needed to close the last.
  out += kRule;
  return out;
}

std::string svn_status(Rng& rng) {
  std::string out = "svn status\n";
  for (unsigned i = 0; i < 400; ++i) {
    // Eight letters weight the states: M has three chances in eight and the other five states one
    // each.
    put(out, "%c       trunk/src/main/java/com/example/%s/Service%u.java\n", "MMMA?D!C"[rng() % 8], pick(rng, kDirs),
        rng() % 900);
  }
  return out;
}

std::string svn_info(Rng& rng) {
  std::string out = "svn info\n";
  // Only the author and the seconds vary. The block is written by a single put and comes to
  // roughly 400 bytes; additions that take it past 511 would be cut off silently.
  put(out,
      "Path: .\nWorking Copy Root Path: /home/dev/work/project\nURL: https://svn.example.com/repos/project/trunk\n"
      "Relative URL: ^/trunk\nRepository Root: https://svn.example.com/repos/project\n"
      "Repository UUID: 6f1c6a5e-3b2d-4c1e-9f0a-2b7d8e9c1a44\nRevision: %u\nNode Kind: directory\nSchedule: normal\n"
      "Last Changed Author: %s\nLast Changed Rev: %u\nLast Changed Date: 2024-01-15 10:30:%02u +0100 (Mon, 15 Jan 2024)\n\n",
      5123u, pick(rng, kUsers), 5120u, rng() % 60);
  return out;
}

std::string svn_diff(Rng& rng) {
  std::string out = "svn diff\n";
  for (unsigned f = 0; f < 40; ++f) {
    // Directory, file number and hunk position are drawn before any output because they are
    // reused: the Index, --- and +++ lines must name the same file, and both hunk ranges start at
    // the same line.
    const char* d = pick(rng, kDirs);
    const unsigned n = rng() % 900;
    const unsigned at = 10 + rng() % 400;
    put(out, "Index: trunk/src/main/java/com/example/%s/Service%u.java\n", d, n);
    out += "===================================================================\n";
    put(out, "--- trunk/src/main/java/com/example/%s/Service%u.java\t(revision 5200)\n", d, n);
    put(out, "+++ trunk/src/main/java/com/example/%s/Service%u.java\t(working copy)\n", d, n);
    put(out, "@@ -%u,7 +%u,7 @@\n     %s\n     %s\n     %s\n-    %s\n+    %s\n     %s\n     %s\n", at, at,
        pick(rng, kCode), pick(rng, kCode), pick(rng, kCode), pick(rng, kCode), pick(rng, kCode), pick(rng, kCode),
        pick(rng, kCode));
  }
  return out;
}

std::string svn_blame(Rng& rng) {
  std::string out = "svn blame trunk/src/main/java/com/example/core/Service1.java\n";
  for (unsigned i = 0; i < 400; ++i) {
    // Revisions come from 12 values, 4800 to 5130 in steps of 30, so many lines share one: a draw
    // of 5 gives 4950. The widths right-align the revision and the user.
    put(out, "%6u %10s     %s\n", 4800 + (rng() % 12) * 30, pick(rng, kUsers), pick(rng, kCode));
  }
  return out;
}

// Ties a generator to the compactor that is timed on its text. The name labels the printed row and
// is also the stem of the dumped files.
struct Sample {
  const char* name;
  std::string (*make)(Rng&);
  const char* handler;  // what the compact routing hands the sample to
};

const Sample kSamples[] = {
    {"svn_log_v", svn_log, "vcs_svn_plugin::compact_svn_log_for_ai"},
    {"svn_status", svn_status, "SvnStatusParser"},
    {"svn_info", svn_info, "vcs_svn_plugin::compact_svn_info_for_ai"},
    {"svn_diff", svn_diff, "vcs_svn_plugin::compact_svn_diff_for_ai"},
    {"svn_blame", svn_blame, "vcs_svn_plugin::compact_svn_blame_for_ai"},
};

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // Both the word and the directory are required. With "5 dump" alone argc is 3, so the run goes
  // ahead without writing files and argv[3] is never read.
  const bool dump = argc > 3 && std::string(argv[2]) == "dump";
  plugins::vcs_plugin::VcsPlugin plugin{plugins::vcs_plugin::VcsSettings{}};
  // Declared at the level of main so that it stays in scope for all three measurements of every
  // sample.
  plugins::vcs_plugin::ScopedVcsAiSettings on(true, 0);
  std::printf("%-12s %9s %9s %12s %14s %14s\n", "sample", "bytes", "out", "plugin MB/s", "compactor MB/s",
              "compress MB/s");
  for (const Sample& s : kSamples) {
    // Seeding again for each sample makes its text independent of the others, so adding or
    // reordering entries in kSamples leaves the remaining samples as they were.
    Rng rng(7);
    const std::string text = s.make(rng);
    std::string out;
    // A new manager, engine and arena for each repeat stop one run from reusing the dictionary of
    // the last; their construction is part of the measured time. The output of the final repeat
    // stays in out for the size column and the dump.
    const double plugin_s = best_seconds(repeats, [&] {
      auto engine = core::dictionary_engine::DictionaryEngine::with_manager(
          core::dictionary_manager::DictionaryManager::create());
      core::utils::Arena arena;
      out = plugin.compress_text(text, engine, arena).first;
    });
    const auto compactor = plugins::vcs_plugin::compactor_named(s.handler);
    // A handler name that finds no compactor ends the program here, before the null result could
    // be called.
    if (compactor == nullptr) std::abort();
    const double compactor_s = best_seconds(repeats, [&] { (void)compactor(text); });
    std::string json;
    // The plugin list is fetched inside the timed call, so that cost counts too. The document
    // lands in json, which is used only when dumping.
    const double whole_s = best_seconds(repeats, [&] { bench::sequential_compress(text, registry::get_plugins(), &json); });
    const double mb = static_cast<double>(text.size()) / 1e6;
    // All three rates divide the input size, not the output size, by the time: 50,000 bytes in 1
    // ms is 50 MB/s.
    std::printf("%-12s %9zu %9zu %12.1f %14.1f %14.1f\n", s.name, text.size(), out.size(), mb / plugin_s,
                mb / compactor_s, mb / whole_s);
    if (dump) {
      const std::string dir = argv[3];
      std::ofstream(dir + "/" + s.name + ".txt", std::ios::binary) << text;
      std::ofstream(dir + "/" + s.name + ".json", std::ios::binary) << json;
      std::ofstream(dir + "/" + s.name + ".compact.txt", std::ios::binary) << out;
    }
  }
  return 0;
}
