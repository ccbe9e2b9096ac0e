// Mercurial outputs in the compact mode of the vcs plugin, one core.
//
//   bench_vcs_hg_compact [repeats] [dump DIR]
//
// Samples: hg log of 300 changesets, hg log -v with files, hg status of 400 files, hg diff of 40 files
// with small edits, hg pull, and a shelve listing of 30 shelves. Rows: the plugin's compact rewrite of
// each sample (MB/s; target 30 MB/s or more) and the whole sequential compress with the mode on. With
// "dump DIR" each sample and its document are written there for bench/token_figures_vcs_hg.py, which
// gives the o200k ratios against their targets.
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_compress.hpp"
#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/utils/arena.hpp"
#include "plugins/vcs_plugin/types.hpp"

namespace {

using namespace ql;

// Generates Mercurial-style texts in memory, each from its own fixed seed or as a constant, so
// changing one sample leaves the others as they were. The small helpers draw ids, words, paths and
// dates from the generator their caller passes in, which makes the order of calls part of the
// result. main builds the texts before any timing, then measures each one through a plugin object
// and through the sequential compress, keeping the last output of both for the size column and the
// optional dump.
const char* const kUsers[] = {"Alice Smith <alice@example.com>", "Bob Jones <bob.jones@example.org>",
                              "Carol White <carol@example.net>", "dave@example.com"};
const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kDirs[] = {"src/compiler/parser",  "src/compiler/lexer",     "src/compiler/codegen",
                             "src/runtime/memory",   "tests/unit/compiler",    "docs/guide/reference",
                             "tools/release/scripts", "src/runtime/scheduler"};
const char* const kWords[] = {"Fix",   "the",   "parser", "when",  "input",  "ends",  "early", "Add",
                              "tests", "for",   "lexer",  "tokens", "Update", "docs", "about", "release",
                              "steps", "Speed", "up",     "codegen", "of",    "loops", "Handle", "errors"};

std::string hex(std::mt19937& rng, int n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) s += digits[rng() % 16];
  return s;
}

std::string words(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(i ? " " : "") + kWords[rng() % std::size(kWords)];
  return s;
}

std::string file_name(std::mt19937& rng) {
  static const char* const kStems[] = {"reader", "tokens", "emit", "alloc", "queue", "errors", "symbols", "layout"};
  // There are 8 directories, 8 stems and 12 numbers, so 768 possible paths; a long listing can
  // name the same path twice.
  return std::string(kDirs[rng() % std::size(kDirs)]) + "/" + kStems[rng() % std::size(kStems)] + "_" +
         std::to_string(rng() % 12) + ".c";
}

std::string date(std::mt19937& rng) {
  char buf[64];
  // The weekday is drawn apart from the date and need not match the calendar. Days stop at 28, so
  // the date exists in whichever month is drawn.
  std::snprintf(buf, sizeof buf, "%s %s %02u %02u:%02u:%02u 2024 +0100", kDays[rng() % 7], kMonths[rng() % 12],
                1 + rng() % 28, rng() % 24, rng() % 60, rng() % 60);
  return buf;
}

std::string hg_log(int changesets, bool verbose) {
  // The two forms use different seeds, so the verbose log is not the short one with more fields.
  std::mt19937 rng(verbose ? 11 : 7);
  std::string s = verbose ? "hg log -v -l " : "hg log -l ";
  s += std::to_string(changesets) + "\n";
  // Counts down so that the newest changeset comes first; with 300 changesets the numbers run from
  // 299 to 0, and the first one printed carries the tip tag.
  for (int i = changesets - 1; i >= 0; --i) {
    s += "changeset:   " + std::to_string(i) + ":" + hex(rng, 12) + "\n";
    // Gives a branch line to every ninth number: 34 of 300 changesets, from 297 down to 0.
    if (i % 9 == 0) s += "branch:      stable\n";
    if (i == changesets - 1) s += "tag:         tip\n";
    s += "user:        " + std::string(kUsers[rng() % std::size(kUsers)]) + "\n";
    s += "date:        " + date(rng) + "\n";
    if (verbose) {
      s += "files:       ";
      const unsigned n = 1 + rng() % 3;
      for (unsigned k = 0; k < n; ++k) s += (k ? " " : "") + file_name(rng);
      // A verbose entry ends with two empty lines, the short form below with one.
      s += "\ndescription:\n" + words(rng, 6 + int(rng() % 5)) + "\n\n\n";
    } else {
      s += "summary:     " + words(rng, 5 + int(rng() % 5)) + "\n\n";
    }
  }
  return s;
}

std::string hg_status(int files) {
  std::mt19937 rng(3);
  // M stands three times among seven codes, so about three lines in seven are modified files.
  const char codes[] = {'M', 'M', 'M', 'A', 'R', '?', '!'};
  std::string s = "hg status\n";
  for (int i = 0; i < files; ++i) s += std::string(1, codes[rng() % std::size(codes)]) + " " + file_name(rng) + "\n";
  return s;
}

std::string hg_diff(int files) {
  std::mt19937 rng(5);
  // Both ids are drawn once and reused, so the command line and every file header name the same
  // pair.
  const std::string from = hex(rng, 12), to = hex(rng, 12);
  std::string s = "hg diff -r " + from + " -r " + to + "\n";
  for (int i = 0; i < files; ++i) {
    // Directories are taken in turn, so 40 files put five in each of the eight, and the running
    // number keeps every path unique.
    const std::string f = std::string(kDirs[i % std::size(kDirs)]) + "/module_" + std::to_string(i) + ".c";
    const unsigned at = 10 + rng() % 200;
    s += "diff -r " + from + " -r " + to + " " + f + "\n";
    s += "--- a/" + f + "\t" + date(rng) + "\n";
    s += "+++ b/" + f + "\t" + date(rng) + "\n";
    // The counts of 7 must match the body below: three context lines, one removed or one added,
    // and three more context lines, so 3 + 1 + 3 on either side. Changing the body means changing
    // these counts.
    s += "@@ -" + std::to_string(at) + ",7 +" + std::to_string(at) + ",7 @@\n";
    s += "     int count = 0;\n     for (size_t i = 0; i < n; ++i) {\n       total += items[i];\n";
    s += "-    return total / " + std::to_string(rng() % 9 + 1) + ";\n";
    s += "+    return total / (n ? n : 1);\n";
    s += "   }\n \n   /* " + words(rng, 4) + " */\n";
  }
  return s;
}

std::string hg_pull() {
  return "hg pull\npulling from https://hg.example.com/project\nsearching for changes\nadding changesets\n"
         "adding manifests\nadding file changes\nadded 12 changesets with 40 changes to 25 files\n"
         "new changesets 1a2b3c4d5e6f:6f5e4d3c2b1a\n(run 'hg update' to get a working copy)\n";
}

// The listing with each shelve's diffstat, its count line naming the files.
std::string hg_shelve_list(int shelves) {
  std::mt19937 rng(9);
  std::string s = "hg shelve --list --stat\n";
  for (int i = 0; i < shelves; ++i) {
    s += "shelf-" + std::to_string(i) + "        (" + std::to_string(i + 2) + "m ago)    changes to: " + words(rng, 4) +
         "\n";
    // The same n drives the file lines and the count line after them, so those agree. The
    // insertion and deletion totals are separate draws and need not equal the sum of the per-file
    // numbers.
    const unsigned n = 1 + rng() % 3;
    for (unsigned k = 0; k < n; ++k) s += " " + file_name(rng) + " |  " + std::to_string(1 + rng() % 9) + " ++-\n";
    s += " " + std::to_string(n) + " files, " + std::to_string(rng() % 20) + " insertions(+), " +
         std::to_string(rng() % 9) + " deletions(-)\n";
  }
  return s;
}

struct Sample {
  const char* name;
  std::string text;
};

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and max raises that to one run. Arguments go by
  // position, so "dump" is recognised just after a repeat count.
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const bool dump = argc > 3 && std::string(argv[2]) == "dump";
  const std::vector<Sample> samples = {
      {"hg_log_300", hg_log(300, false)}, {"hg_log_v", hg_log(200, true)},  {"hg_status_400", hg_status(400)},
      {"hg_diff_40", hg_diff(40)},         {"hg_pull", hg_pull()},           {"hg_shelve_list_30", hg_shelve_list(30)},
  };
  plugins::vcs_plugin::VcsPlugin plugin{plugins::vcs_plugin::VcsSettings{}};
  plugins::vcs_plugin::ScopedVcsAiSettings on(true, 2);  // profile 2: log family for every hg text the tests miss
  std::printf("%-20s %9s %9s %12s %12s\n", "sample", "bytes", "out", "plugin MB/s", "compress MB/s");
  for (const Sample& s : samples) {
    std::string out;
    const double plugin_s = bench::best_seconds(repeats, [&] {
      // A new engine and arena for each repeat keep one run from reusing the dictionary of the run
      // before.
      auto engine = core::dictionary_engine::DictionaryEngine::with_manager(
          core::dictionary_manager::DictionaryManager::create());
      core::utils::Arena arena;
      out = plugin.compress_text(s.text, engine, arena).first;
    });
    std::string json;
    // This goes through the registry's plugins and not the local plugin object, and each repeat
    // writes json anew, so the dump holds the last document.
    const double whole_s = bench::best_seconds(repeats, [&] { bench::sequential_compress(s.text, registry::get_plugins(), &json); });
    // Both rates use the input size, not the output size: 30,000 bytes in 0.001 s prints 30.0.
    std::printf("%-20s %9zu %9zu %12.1f %12.1f\n", s.name, s.text.size(), out.size(), s.text.size() / plugin_s / 1e6,
                s.text.size() / whole_s / 1e6);
    if (dump) {
      const std::string dir = argv[3];
      // DIR has to exist, as opening a file for writing does not create it. The three files share
      // the sample's name and differ in their endings.
      std::ofstream(dir + "/" + s.name + ".txt", std::ios::binary) << s.text;
      std::ofstream(dir + "/" + s.name + ".json", std::ios::binary) << json;
      std::ofstream(dir + "/" + s.name + ".compact.txt", std::ios::binary) << out;
    }
  }
  return 0;
}
