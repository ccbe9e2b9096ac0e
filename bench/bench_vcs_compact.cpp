// The version-control compact mode, one core, sequential road, the mode switched on for this thread.
//
//   bench_vcs_compact [repeats]              throughput rows
//   bench_vcs_compact [repeats] mixed|off    the 4 MiB short outputs alone, mode on or off (for perf)
//   bench_vcs_compact [repeats] plugin       the plugin's compress alone over their paragraphs (for perf)
//   bench_vcs_compact [repeats] sample NAME  the plugin's compress alone over one sample (for perf)
//   bench_vcs_compact 1 dump DIR [FILE...]   each sample (and each FILE, real output) and its document, for
//                                            token_figures_vcs_compact.py
//   bench_vcs_compact 1 inputs DIR           the two 4 MiB inputs as files (to dump their documents before and
//                                            after a change to the compact passes, which must not change them)
//
// Rows: compress of each generated echoed sample (and the plugin's compress alone over it: target 30 MB/s), of 4 MiB of all samples mixed, of 4 MiB of short mixed
// git, svn and hg outputs (the bench_vcs input; target: 30 MB/s or more), each with the mode-off figure, and the inline path block over a text of 40 path keys with 100,000 paths already in the
// manager (its cost must follow the text, not the dictionary: compare with the empty-manager row).
//
// A sample is one generator below: `QL_VCS_SAMPLE(function, "file-name", "echoed command", token target)`
// followed by the function body that writes the tool's output after the echoed command line. The token
// target (largest o200k read ratio, 0 for none) is checked by token_figures_vcs_compact.py.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench_compress.hpp"
#include "bench_inputs.hpp"
#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "plugins/vcs_plugin/compact.hpp"
#include "plugins/vcs_plugin/types.hpp"

namespace {

using namespace ql;
using ql::bench::best_seconds;
using Rng = std::mt19937;

// One entry of the table that the rows, the dump and the "sample" mode walk through. The file name
// is also the key of the "sample" mode and the stem of the dumped files, so it must be unique, or
// one sample overwrites another's files.
struct Sample {
  const char* file;     // file name stem of the dumped sample
  const char* command;  // the echoed command line
  double token_target;  // largest o200k read ratio; 0: none
  // Appends the tool's output to a string that already holds the echoed command line; sample_text
  // puts that line there, so a generator must not write it again or clear the string.
  void (*write)(Rng&, std::string&);
};

// The vector lives inside the function so that it is built on the first call. The samples register
// while the file's constants are initialised, before main, and this way the table exists by then.
std::vector<Sample>& samples() {
  static std::vector<Sample> all;
  return all;
}

// Returns a value only so that the call can initialise a constant, which is what makes it run
// before main.
bool add_sample(Sample s) {
  samples().push_back(s);
  return true;
}

// Declares the function, registers it through the initialiser of a constant, then opens the
// definition that the body after the macro completes. The declaration has to come first because
// the entry takes the function's address. Samples are listed in the order they stand in the file,
// and a new one needs nothing but its own block.
#define QL_VCS_SAMPLE(fn, file, command, target)         \
  void fn(Rng& rng, std::string& out);                   \
  const bool fn##_added = add_sample({file, command, target, fn}); \
  void fn(Rng& rng, std::string& out)

// printf into `out`.
template <class... A>
void put(std::string& out, const char* fmt, A... a) {
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, fmt, a...);
  // snprintf returns the length the full text would have had, not what fitted. A text of 600
  // characters is therefore appended as its first 511, the buffer less its closing zero; without
  // the cap, append would read past the buffer.
  out.append(buf, static_cast<size_t>(std::min(n, static_cast<int>(sizeof buf) - 1)));
}

const char* const kDirs[] = {"core", "net", "ui", "storage", "parser", "tests", "docs", "tools"};
const char* const kWords[] = {"Fix", "Add", "Refactor", "Update", "Remove", "Document", "Speed up", "Test"};
const char* const kThings[] = {"the parser", "retry logic", "the cache", "config loading", "error messages",
                               "the CLI flags", "path handling", "the build"};

// The list must not be empty, since n is the divisor.
const char* pick(Rng& rng, const char* const* list, size_t n) { return list[rng() % n]; }
// Expects a generator named rng in scope and a real array as its argument: std::size does not
// accept a pointer.
#define PICK(list) pick(rng, list, std::size(list))

// ---- Samples (one function each) ----

QL_VCS_SAMPLE(git_status, "git_status", "git status", 0) {
  out += "On branch feature/parser\nChanges not staged for commit:\n"
         "  (use \"git add <file>...\" to update what will be committed)\n";
  // Directory and number are drawn separately for each line, so a path can occur more than once.
  for (int i = 0; i < 60; ++i) put(out, "\tmodified:   src/%s/file_%u.cpp\n", PICK(kDirs), rng() % 900);
  out += "\nUntracked files:\n  (use \"git add <file>...\" to include in what will be committed)\n";
  for (int i = 0; i < 20; ++i) put(out, "\tsrc/%s/new_%u.hpp\n", PICK(kDirs), rng() % 900);
  out += "\nno changes added to commit (use \"git add\" and/or \"git commit -a\")\n";
}

QL_VCS_SAMPLE(git_log, "git_log", "git log -n 100", 0) {
  for (int i = 0; i < 100; ++i) {
    // Five draws of eight hex digits each make the 40 digits of a commit id.
    put(out, "commit %08x%08x%08x%08x%08x\nAuthor: Dev %u <dev%u@example.com>\nDate:   Mon Jan %u 14:%02u:22 2024 +0100\n\n",
        unsigned(rng()), unsigned(rng()), unsigned(rng()), unsigned(rng()), unsigned(rng()), rng() % 6, rng() % 6,
        1 + rng() % 28, rng() % 60);
    put(out, "    %s %s\n\n", PICK(kWords), PICK(kThings));
  }
}

QL_VCS_SAMPLE(git_branch_all, "git_branch_all", "git branch -a", 0.70) {
  out += "* main\n  feature/parser\n";
  for (int i = 0; i < 300; ++i) {
    // The prefix goes by i and not by chance: every third branch is a bugfix, so the 300 lines
    // hold 200 feature and 100 bugfix branches, numbered 1000 to 9999.
    put(out, "  remotes/origin/%s/%s-%u\n", i % 3 ? "feature" : "bugfix", PICK(kDirs), 1000 + rng() % 9000);
  }
}

QL_VCS_SAMPLE(git_diff, "git_diff", "git diff", 0) {
  for (int f = 0; f < 12; ++f) {
    // Number and directory are drawn once per file because the path is printed four times, in the
    // diff line and in the two lines that name the old and the new side; drawn anew each time,
    // they would name different files.
    const unsigned n = rng() % 900;
    const char* d = PICK(kDirs);
    put(out, "diff --git a/src/%s/f%u.cpp b/src/%s/f%u.cpp\nindex %07x..%07x 100644\n--- a/src/%s/f%u.cpp\n+++ b/src/%s/f%u.cpp\n",
        d, n, d, n, unsigned(rng() & 0xfffffff), unsigned(rng() & 0xfffffff), d, n, d, n);
    put(out, "@@ -%u,7 +%u,8 @@ int run()\n   int a = %u;\n   int b = a + 1;\n-  return a;\n+  if (b > %u) return b;\n+  return a;\n   }\n \n",
        rng() % 400, rng() % 400, rng() % 99, rng() % 99);
  }
}

QL_VCS_SAMPLE(svn_status, "svn_status", "svn status", 0) {
  const char st[] = "MAD?!C";
  // The array also holds the closing zero of the literal. The divisor 6 counts the status letters
  // alone; with the array's size, a zero byte could get into the text.
  for (int i = 0; i < 200; ++i) put(out, "%c       trunk/src/%s/Main%u.java\n", st[rng() % 6], PICK(kDirs), rng() % 900);
}

QL_VCS_SAMPLE(svn_log, "svn_log", "svn log -l 100", 0) {
  for (int i = 0; i < 100; ++i) {
    put(out, "------------------------------------------------------------------------\n"
             "r%u | dev%u | 2024-01-%02u 14:%02u:22 +0100 (Mon, %02u Jan 2024) | 1 line\n\n%s %s\n",
        5000 - i, rng() % 6, 1 + rng() % 28, rng() % 60, 1 + rng() % 28, PICK(kWords), PICK(kThings));
  }
  // Each entry opens with a rule, so this last one closes the final entry.
  out += "------------------------------------------------------------------------\n";
}

const char* const kSvnUsers[] = {"alice", "bob", "carol", "dave", "erin", "frank"};
const char* const kSvnCode[] = {"int count = 0;", "return result;", "if (value == null) {", "}", "log.debug(\"step\");",
                                "for (Item item : items) {", "    total += item.size();", "throw new IllegalStateException();"};
const char kSvnRule[] = "------------------------------------------------------------------------\n";

QL_VCS_SAMPLE(svn_log_v, "svn_log_v", "svn log -v -l 200", 0.55) {
  for (unsigned i = 0; i < 200; ++i) {
    // Drawn once because the header prints the day twice, in the numeric date and in the bracketed
    // one.
    const unsigned day = 1 + rng() % 28;
    // Used for the count in the header and for the message itself, so the two agree: with 3 the
    // header says "3 lines", the first is written right after the paths and the loop from l = 1
    // adds two more.
    const unsigned lines = 1 + rng() % 3;
    out += kSvnRule;
    put(out, "r%u | %s | 2024-01-%02u %02u:%02u:%02u +0100 (Mon, %02u Jan 2024) | %u line%s\nChanged paths:\n",
        5200 - i, PICK(kSvnUsers), day, rng() % 24, rng() % 60, rng() % 60, day, lines, lines > 1 ? "s" : "");
    // The number of paths, 1 to 4, is drawn once in the loop's initialiser; in the condition it
    // would be drawn again at each step.
    for (unsigned p = 0, n = 1 + rng() % 4; p < n; ++p) {
      // The repeated letter sets the weights: three draws in five are M, one is A and one is D.
      put(out, "   %c /trunk/src/main/java/com/example/%s/Service%u.java\n", "MMMAD"[rng() % 5], PICK(kDirs), rng() % 300);
    }
    put(out, "\n%s %s\n", PICK(kWords), PICK(kThings));
    for (unsigned l = 1; l < lines; ++l) put(out, "%s %s in the %s module\n", PICK(kWords), PICK(kThings), PICK(kDirs));
  }
  out += kSvnRule;
}

QL_VCS_SAMPLE(svn_status_400, "svn_status_400", "svn status", 0.70) {
  for (unsigned i = 0; i < 400; ++i) {
    put(out, "%c       trunk/src/main/java/com/example/%s/Service%u.java\n", "MMMA?D!C"[rng() % 8], PICK(kDirs), rng() % 900);
  }
}

QL_VCS_SAMPLE(svn_info, "svn_info", "svn info", 0.60) {
  // The whole output goes through one put call and takes about 400 characters, so fields added
  // here soon meet that function's limit of 511; longer output needs a second call.
  put(out,
      "Path: .\nWorking Copy Root Path: /home/dev/work/project\nURL: https://svn.example.com/repos/project/trunk\n"
      "Relative URL: ^/trunk\nRepository Root: https://svn.example.com/repos/project\n"
      "Repository UUID: 6f1c6a5e-3b2d-4c1e-9f0a-2b7d8e9c1a44\nRevision: 5123\nNode Kind: directory\nSchedule: normal\n"
      "Last Changed Author: %s\nLast Changed Rev: 5120\nLast Changed Date: 2024-01-15 10:30:%02u +0100 (Mon, 15 Jan 2024)\n\n",
      PICK(kSvnUsers), rng() % 60);
}

QL_VCS_SAMPLE(svn_diff_40, "svn_diff_40", "svn diff", 0.85) {
  for (unsigned f = 0; f < 40; ++f) {
    const char* d = PICK(kDirs);
    const unsigned n = rng() % 900;
    // One start line serves both sides of the hunk, which replaces a single line by another and so
    // shifts nothing.
    const unsigned at = 10 + rng() % 400;
    put(out, "Index: trunk/src/main/java/com/example/%s/Service%u.java\n", d, n);
    out += "===================================================================\n";
    put(out, "--- trunk/src/main/java/com/example/%s/Service%u.java\t(revision 5200)\n", d, n);
    put(out, "+++ trunk/src/main/java/com/example/%s/Service%u.java\t(working copy)\n", d, n);
    put(out, "@@ -%u,7 +%u,7 @@\n     %s\n     %s\n     %s\n-    %s\n+    %s\n     %s\n     %s\n", at, at,
        PICK(kSvnCode), PICK(kSvnCode), PICK(kSvnCode), PICK(kSvnCode), PICK(kSvnCode), PICK(kSvnCode), PICK(kSvnCode));
  }
}

QL_VCS_SAMPLE(svn_blame, "svn_blame", "svn blame trunk/src/main/java/com/example/core/Service1.java", 0) {
  // Twelve different revisions, 4800 to 5130 in steps of 30, are spread over 400 lines, so each
  // revision comes back many times, as do the six users.
  for (unsigned i = 0; i < 400; ++i) put(out, "%6u %10s     %s\n", 4800 + (rng() % 12) * 30, PICK(kSvnUsers), PICK(kSvnCode));
}

QL_VCS_SAMPLE(hg_log, "hg_log", "hg log -l 100", 0) {
  for (int i = 0; i < 100; ++i) {
    // The id is one 32-bit draw printed in twelve digits, so it begins with at least four zeros.
    put(out, "changeset:   %u:%012x\nuser:        Dev %u <dev%u@example.com>\ndate:        Mon Jan %u 14:%02u:22 2024 +0100\nsummary:     %s %s\n\n",
        900 - i, unsigned(rng()), rng() % 6, rng() % 6, 1 + rng() % 28, rng() % 60, PICK(kWords), PICK(kThings));
  }
}

QL_VCS_SAMPLE(p4_opened, "p4_opened", "p4 opened", 0) {
  for (int i = 0; i < 150; ++i) {
    // Every fourth line, starting with the first, is an add and the others are edits.
    put(out, "//depot/main/src/%s/file_%u.c#%u - %s default change (text)\n", PICK(kDirs), rng() % 900, 1 + rng() % 30,
        i % 4 ? "edit" : "add");
  }
}

QL_VCS_SAMPLE(cvs_update, "cvs_update", "cvs update", 0) {
  const char st[] = "UPMCA?";
  for (int i = 0; i < 150; ++i) put(out, "%c src/%s/file_%u.c\n", st[rng() % 6], PICK(kDirs), rng() % 900);
}

QL_VCS_SAMPLE(bzr_log, "bzr_log", "bzr log -l 200", 0.45) {
  for (int i = 0; i < 200; ++i) {
    put(out, "------------------------------------------------------------\nrevno: %u\ncommitter: Dev %u <dev%u@example.com>\n"
             "branch nick: trunk\ntimestamp: Mon 2024-01-%02u 14:%02u:22 +0100\nmessage:\n  %s %s\n",
        4200 - i, rng() % 6, rng() % 6, 1 + rng() % 28, rng() % 60, PICK(kWords), PICK(kThings));
  }
}

QL_VCS_SAMPLE(bzr_status, "bzr_status", "bzr status", 0.85) {
  out += "modified:\n";
  // The three groups hold 200, 60 and 40 paths, each under a heading that is written once; a path
  // line itself does not say which group it belongs to.
  for (int i = 0; i < 200; ++i) put(out, "  src/%s/module_%u.py\n", PICK(kDirs), rng() % 900);
  out += "added:\n";
  for (int i = 0; i < 60; ++i) put(out, "  src/%s/new_%u.py\n", PICK(kDirs), rng() % 900);
  out += "unknown:\n";
  for (int i = 0; i < 40; ++i) put(out, "  build/%s/out_%u.log\n", PICK(kDirs), rng() % 900);
}

QL_VCS_SAMPLE(fossil_timeline, "fossil_timeline", "fossil timeline -n 200", 0.70) {
  for (int i = 0; i < 200; ++i) {
    // A day heading comes before every twentieth entry, and the days run backwards: i = 0 gives
    // the 28th, i = 180 gives 28 - 9, the 19th.
    if (i % 20 == 0) put(out, "=== 2024-01-%02u ===\n", 28 - i / 20);
    put(out, "14:%02u:%02u [%010x] %s %s (user: dev%u tags: trunk)\n", rng() % 60, rng() % 60, unsigned(rng()),
        PICK(kWords), PICK(kThings), rng() % 6);
  }
  out += "--- entry limit (200) reached ---\n";
}

QL_VCS_SAMPLE(darcs_changes, "darcs_changes", "darcs changes --last 200", 0.55) {
  for (int i = 0; i < 200; ++i) {
    put(out, "patch %08x%08x%08x%08x%08x\nAuthor: Dev %u <dev%u@example.com>\nDate:   Mon Jan %2u 14:%02u:22 CET 2024\n  * %s %s\n\n",
        unsigned(rng()), unsigned(rng()), unsigned(rng()), unsigned(rng()), unsigned(rng()), rng() % 6, rng() % 6,
        1 + rng() % 28, rng() % 60, PICK(kWords), PICK(kThings));
  }
}

QL_VCS_SAMPLE(fossil_changes, "fossil_changes", "fossil changes", 0) {
  // The words are padded to ten characters, so the paths after them start in the same column.
  const char* const words[] = {"EDITED    ", "ADDED     ", "DELETED   ", "MISSING   "};
  for (int i = 0; i < 200; ++i) put(out, "%s src/%s/file_%u.c\n", words[rng() % 4], PICK(kDirs), rng() % 900);
}

QL_VCS_SAMPLE(darcs_whatsnew, "darcs_whatsnew", "darcs whatsnew -s", 0) {
  const char st[] = "MARM";
  for (int i = 0; i < 200; ++i) {
    // The letter is kept because it chooses the line's form: M lines end with counts of removed
    // and added lines, the others with the path. M stands twice among the four letters, so about
    // half the lines have counts.
    const char c = st[rng() % 4];
    if (c == 'M') {
      put(out, "M ./src/%s/file_%u.hs -%u +%u\n", PICK(kDirs), rng() % 900, rng() % 20, rng() % 20);
    } else {
      put(out, "%c ./src/%s/file_%u.hs\n", c, PICK(kDirs), rng() % 900);
    }
  }
}

// ---- Roads ----

std::string sample_text(const Sample& s, uint32_t seed) {
  // A generator of its own for each call makes the text depend on the sample and the seed alone,
  // not on which samples were written before. The dump, the "sample" mode and the rows all pass
  // seed 7 and so work on the same texts.
  Rng rng(seed);
  std::string out = s.command;
  out += '\n';
  s.write(rng, out);
  return out;
}

// Every sample in turn (fresh seeds), blank-line separated, up to `bytes`.
std::string mixed(size_t bytes) {
  std::string out;
  out.reserve(bytes + (64 << 10));
  for (uint32_t seed = 1; out.size() < bytes; ++seed) {
    // The size is checked only between rounds, so every sample occurs equally often and the result
    // can pass `bytes` by up to a whole round. The seed grows with each round; with a fixed one,
    // the rounds would be copies of each other.
    for (const Sample& s : samples()) {
      out += sample_text(s, seed);
      out += '\n';
    }
  }
  return out;
}

std::string compact_document(const std::string& text) {
  std::string json;
  // The guard must live until the compress call is over. It switches the mode for this thread, so
  // the call below takes the sequential road; slices handed to other threads would not see the
  // setting.
  plugins::vcs_plugin::ScopedVcsAiSettings on(true, 0);
  ql::bench::sequential_compress(text, registry::get_plugins(), &json);
  return json;
}

double compact_seconds(const std::string& text, int repeats, bool mode = true) {
  // Set once before the repeats, so switching the mode is not part of the time. With mode false
  // the guard still sets it, to off, and does not rely on the default.
  plugins::vcs_plugin::ScopedVcsAiSettings on(mode, 0);
  return ql::bench::sequential_compress_seconds(text, repeats, {});
}

// The plugin's own compact text of one whole text, mode on.
std::string plugin_text(const std::string& text) {
  static const plugins::vcs_plugin::VcsPlugin plugin{plugins::vcs_plugin::VcsSettings{}};
  plugins::vcs_plugin::ScopedVcsAiSettings on(true, 0);
  // A new manager for each text, so the result does not depend on the texts compressed before it.
  auto engine = core::dictionary_engine::DictionaryEngine::with_manager(core::dictionary_manager::DictionaryManager::create());
  return plugin.compress_text(text, engine).first;
}

// The plugin's compress alone, mode on, over one whole text (the compact half's own cost).
double plugin_seconds(const std::string& text, int repeats) {
  static const plugins::vcs_plugin::VcsPlugin plugin{plugins::vcs_plugin::VcsSettings{}};
  plugins::vcs_plugin::ScopedVcsAiSettings on(true, 0);
  // Some samples are only a few hundred bytes long, so twenty calls share one clock reading and
  // the result is divided by twenty. Each call gets a new manager and engine, and their creation
  // is part of the time.
  constexpr int kCalls = 20;
  return best_seconds(repeats, [&] {
           for (int i = 0; i < kCalls; ++i) {
             auto engine = core::dictionary_engine::DictionaryEngine::with_manager(
                 core::dictionary_manager::DictionaryManager::create());
             (void)plugin.compress_text(text, engine);
           }
         }) /
         kCalls;
}

// The inline path block over a text of 40 path keys, with `extra` other paths in the manager.
double inline_block_seconds(size_t extra, int repeats) {
  auto manager = core::dictionary_manager::DictionaryManager::create();
  // The other paths go in first, and like the rest of the setup they are stored before the clock
  // starts: the figure shows what a large dictionary costs a call, not what it costs to fill it.
  for (size_t i = 0; i < extra; ++i) manager->get_or_add_path("/srv/build/cache/obj_" + std::to_string(i) + "/unit.o");
  std::string text = "git status\n";
  for (int i = 0; i < 40; ++i) {
    // The text must hold the keys the manager gives out, not the paths themselves. Each key is
    // written twice, so the 40 keys make 80 lines after the command line.
    const std::string key = manager->get_or_add_path("src/module_" + std::to_string(i) + "/widget_impl.cpp");
    text += "M " + key + "\nA " + key + "\n";
  }
  auto engine = core::dictionary_engine::DictionaryEngine::with_manager(manager);
  constexpr int kCalls = 200;
  return best_seconds(repeats, [&] {
           for (int i = 0; i < kCalls; ++i) (void)plugins::vcs_plugin::append_inline_path_dictionary(text, engine);
         }) /
         kCalls;
}

int dump(const std::filesystem::path& dir, const std::vector<std::filesystem::path>& files) {
  std::filesystem::create_directories(dir);
  std::ofstream manifest(dir / "manifest.tsv");
  // Three files for each name: the input, the document of the whole pipeline and the plugin's own
  // compact text. The streams are temporaries, so each file is written out and closed at the end
  // of its statement. The manifest gets the name and the token target, separated by a tab.
  const auto write = [&](const std::string& name, const std::string& text, double target) {
    std::ofstream(dir / (name + ".txt"), std::ios::binary) << text;
    std::ofstream(dir / (name + ".json"), std::ios::binary) << compact_document(text);
    std::ofstream(dir / (name + ".compact.txt"), std::ios::binary) << plugin_text(text);
    manifest << name << '\t' << target << '\n';
  };
  for (const Sample& s : samples()) write(s.file, sample_text(s, 7), s.token_target);
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    // A real file is dumped under its stem and without a target. Two files with the same stem, or
    // one named like a sample, end up in the same output files, and the later one stays.
    write(f.stem().string(), std::string(std::istreambuf_iterator<char>(in), {}), 0);
  }
  std::printf("%zu samples written to %s\n", samples().size() + files.size(), dir.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string mode = argc > 2 ? argv[2] : "";
  // Handled before the two 4 MiB inputs are built, which it does not need. With argc at 4 the
  // range from argv + 4 is empty, and the samples alone are dumped.
  if (mode == "dump" && argc > 3) return dump(argv[3], std::vector<std::filesystem::path>(argv + 4, argv + argc));
  (void)compact_document("warm up\ngit status\nOn branch main\n");
  const std::string all = mixed(size_t{4} << 20);
  const std::string short_outputs = ql::bench::vcs_echoed_outputs(size_t{4} << 20, 5);
  if (mode == "inputs" && argc > 3) {
    std::filesystem::create_directories(argv[3]);
    std::ofstream(std::filesystem::path(argv[3]) / "all_samples_4mib.txt", std::ios::binary) << all;
    std::ofstream(std::filesystem::path(argv[3]) / "short_outputs_4mib.txt", std::ios::binary) << short_outputs;
    return 0;
  }
  if (mode == "sample" && argc > 3) {
    // The plugin alone over one sample, by its file name, for perf.
    for (const Sample& s : samples()) {
      // The name must match exactly; an unknown one prints no row, and the exit code is still 0.
      if (std::string(s.file) != argv[3]) continue;
      const std::string text = sample_text(s, 7);
      ql::bench::throughput_row(s.command, text.size(), plugin_seconds(text, repeats), 30);
    }
    return 0;
  }
  if (mode == "plugin") {
    // The plugin's compact half alone over the short outputs' paragraphs.
    plugins::vcs_plugin::VcsPlugin plugin{plugins::vcs_plugin::VcsSettings{}};
    plugins::vcs_plugin::ScopedVcsAiSettings on(true, 0);
    const double t = best_seconds(repeats, [&] {
      // One engine serves all paragraphs of a run, so later paragraphs meet the entries of earlier
      // ones; plugin_seconds starts anew for each call. A new engine per run keeps the repeats
      // equal.
      auto engine = core::dictionary_engine::DictionaryEngine::with_manager(
          core::dictionary_manager::DictionaryManager::create());
      for (size_t pos = 0; pos < short_outputs.size();) {
        size_t end = short_outputs.find("\n\n", pos);
        if (end == std::string::npos) end = short_outputs.size();
        (void)plugin.compress_text(std::string_view(short_outputs).substr(pos, end - pos + 1), engine);
        pos = end + 2;
      }
    });
    ql::bench::throughput_row("plugin compress alone, mode on, short outputs", short_outputs.size(), t, 0);
    return 0;
  }
  if (mode == "mixed" || mode == "off") {
    const bool on = mode == "mixed";
    // The target of 30 MB/s holds for the compact mode only; with the mode off the row gets 0,
    // which is always met.
    ql::bench::throughput_row(on ? "compact mode, 4 MiB short echoed outputs" : "mode off, 4 MiB short echoed outputs",
                              short_outputs.size(), compact_seconds(short_outputs, repeats, on), on ? 30 : 0);
    return 0;
  }
  // Also reached by a mode word that matched nothing above, or by one whose further argument is
  // missing.
  for (const Sample& s : samples()) {
    const std::string text = sample_text(s, 7);
    const std::string row = std::string("compact mode, ") + s.command;
    // No target for the whole road over one sample; the 30 MB/s apply to the plugin's own row
    // below it.
    ql::bench::throughput_row(row.c_str(), text.size(), compact_seconds(text, repeats), 0);
    const std::string alone = std::string("  the plugin alone, ") + s.command;
    ql::bench::throughput_row(alone.c_str(), text.size(), plugin_seconds(text, repeats), 30);
  }
  ql::bench::throughput_row("compact mode, 4 MiB of the samples above", all.size(), compact_seconds(all, repeats), 0);
  ql::bench::throughput_row("(mode off, the same)", all.size(), compact_seconds(all, repeats, false), 0);
  ql::bench::throughput_row("compact mode, 4 MiB short echoed outputs", short_outputs.size(),
                            compact_seconds(short_outputs, repeats), 30);
  ql::bench::throughput_row("(mode off, the same)", short_outputs.size(), compact_seconds(short_outputs, repeats, false), 0);
  const double empty = inline_block_seconds(0, repeats);
  const double full = inline_block_seconds(100000, repeats);
  // Twice the time with an empty manager is still accepted: 12 us against 20 us prints "ok", 12 us
  // against 30 us does not. A search through all stored paths would go far beyond that with
  // 100,000 of them.
  std::printf("inline path block, 40 keys: %.1f us with an empty manager, %.1f us with 100,000 paths  %s\n", empty * 1e6,
              full * 1e6, full <= empty * 2 ? "ok" : "GROWS WITH THE DICTIONARY");
  return 0;
}
