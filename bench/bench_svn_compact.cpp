// Subversion in the compact mode, one core, sequential road, the mode switched on for this thread.
//
//   bench_svn_compact [repeats]            throughput of each sample (and of its compactor alone) and of
//                                          4 MiB of them mixed
//   bench_svn_compact 1 dump DIR           each sample and its document, for token_figures_svn_compact.py
//
// Samples, written in the tool's own layout (fixed seeds): `svn log -v` of 200 revisions, `svn status` of
// 400 paths, `svn info` of a working copy, `svn diff` of 40 files with small edits, `svn blame` of 400
// lines. Targets: o200k read ratio at most 0.55, 0.70, 0.60 and 0.85 for the first four; 30 MB/s or more.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_compress.hpp"
#include "plugins/vcs_plugin/compact_handlers.hpp"
#include "plugins/vcs_plugin/types.hpp"
#include "registry.hpp"

namespace {

using namespace ql;
using ql::bench::best_seconds;
using Rng = std::mt19937;

// Formats into a fixed buffer and appends the result, cut at 511 characters. Arguments pass
// through C varargs, so only plain values such as unsigned, char and const char* may be given, not
// std::string.
template <class... A>
void put(std::string& out, const char* fmt, A... a) {
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, fmt, a...);
  // snprintf returns the length the full text would have had, not what it stored. For a
  // 600-character result min gives 511, the characters really in buf, and the terminator is left
  // out.
  out.append(buf, static_cast<size_t>(std::min(n, static_cast<int>(sizeof buf) - 1)));
}

const char* const kDirs[] = {"core", "net", "ui", "storage", "parser", "tests", "docs", "tools"};
const char* const kUsers[] = {"alice", "bob", "carol", "dave", "erin", "frank"};
const char* const kWords[] = {"Fix", "Add", "Refactor", "Update", "Remove", "Document", "Speed up", "Test"};
const char* const kThings[] = {"the parser", "retry logic", "the cache", "config loading", "error messages",
                               "the CLI flags", "path handling", "the build"};
const char* const kCode[] = {"int count = 0;", "return result;", "if (value == null) {", "}", "log.debug(\"step\");",
                             "for (Item item : items) {", "    total += item.size();", "throw new IllegalStateException();"};

// Takes the array by reference so that N is deduced; a word list can grow or shrink without any
// change at the calls. An array decayed to a pointer would not match.
template <size_t N>
const char* pick(Rng& rng, const char* const (&list)[N]) {
  return list[rng() % N];
}

const char kRule[] = "------------------------------------------------------------------------\n";

// Revisions run downwards from 5200 to 5001, newest first as svn log prints them. Each entry is a
// rule, a header, one to four changed paths, a blank line and a message.
std::string svn_log(Rng& rng) {
  std::string out = "svn log -v -l 200\n";
  for (unsigned i = 0; i < 200; ++i) {
    // Day and line count are drawn before the call because each is used twice: the day in both
    // date forms, the line count as a number and for the plural. Staying within 1 to 28 keeps
    // every date valid.
    const unsigned day = 1 + rng() % 28;
    const unsigned lines = 1 + rng() % 3;
    out += kRule;
    put(out, "r%u | %s | 2024-01-%02u %02u:%02u:%02u +0100 (Mon, %02u Jan 2024) | %u line%s\nChanged paths:\n",
        5200 - i, pick(rng, kUsers), day, rng() % 24, rng() % 60, rng() % 60, day, lines, lines > 1 ? "s" : "");
    // n is drawn once in the loop's initialiser; a draw in the condition would change the limit at
    // every step.
    for (unsigned p = 0, n = 1 + rng() % 4; p < n; ++p) {
      // Indexing the literal gives weighted choices: M comes up in three of five draws, A and D in
      // one each.
      put(out, "   %c /trunk/src/main/java/com/example/%s/Service%u.java\n", "MMMAD"[rng() % 5], pick(rng, kDirs),
          rng() % 300);
    }
    put(out, "\n%s %s\n", pick(rng, kWords), pick(rng, kThings));
    // The message has one line already, so this adds lines - 1 more to agree with the count in the
    // header: for 3 lines, l takes the values 1 and 2.
    for (unsigned l = 1; l < lines; ++l) put(out, "%s %s in the %s module\n", pick(rng, kWords), pick(rng, kThings), pick(rng, kDirs));
  }
  out += kRule;
  return out;
}

// The status letter is drawn from eight positions, three of them M, so modified files dominate.
// Seven blanks follow it, which puts the path in the ninth column.
std::string svn_status(Rng& rng) {
  std::string out = "svn status\n";
  for (unsigned i = 0; i < 400; ++i) {
    put(out, "%c       trunk/src/main/java/com/example/%s/Service%u.java\n", "MMMA?D!C"[rng() % 8], pick(rng, kDirs),
        rng() % 900);
  }
  return out;
}

// The whole block goes through a single put call and comes to about 400 characters. Further fields
// must keep it under 512 or move to a second call, or the end is cut off.
std::string svn_info(Rng& rng) {
  std::string out = "svn info\n";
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
    // Directory, file number and hunk position are held in locals because they recur: the path
    // stands in three header lines and the position on both sides of the hunk header.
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
    // Revisions take one of twelve values, 4800 to 5130 in steps of 30, so many lines share one.
    // Number and author are padded to fixed widths to line up the columns.
    put(out, "%6u %10s     %s\n", 4800 + (rng() % 12) * 30, pick(rng, kUsers), pick(rng, kCode));
  }
  return out;
}

// Ties a generator to its token target and to the name of its compactor. The target is only
// written to the manifest by dump; the throughput rows do not check it.
struct Sample {
  const char* name;
  double token_target;  // largest o200k read ratio; 0: none
  std::string (*make)(Rng&);
  const char* handler;  // what the compact routing hands the sample to
};

const Sample kSamples[] = {
    {"svn_log_v", 0.55, svn_log, "vcs_svn_plugin::compact_svn_log_for_ai"},
    {"svn_status", 0.70, svn_status, "SvnStatusParser"},
    {"svn_info", 0.60, svn_info, "vcs_svn_plugin::compact_svn_info_for_ai"},
    {"svn_diff", 0.85, svn_diff, "vcs_svn_plugin::compact_svn_diff_for_ai"},
    {"svn_blame", 0, svn_blame, "vcs_svn_plugin::compact_svn_blame_for_ai"},
};

// The sample's own compactor alone, without the shared passes of the routing.
double handler_seconds(const Sample& s, const std::string& text, int repeats) {
  const auto run = plugins::vcs_plugin::compactor_named(s.handler);
  // A handler name in kSamples that the lookup does not know stops the run here, before a null
  // function is called.
  if (run == nullptr) std::abort();
  // One sample is short, so each timed pass makes 20 calls and the best pass is divided by 20: 10
  // ms for the pass means 0.5 ms per call.
  constexpr int kCalls = 20;
  return best_seconds(repeats, [&] {
           for (int i = 0; i < kCalls; ++i) (void)run(text);
         }) /
         kCalls;
}

// A fresh generator per sample makes its text depend on the seed alone, not on which samples were
// built before it.
std::string sample_text(const Sample& s, uint32_t seed) {
  Rng rng(seed);
  return s.make(rng);
}

std::string compact_document(const std::string& text) {
  std::string json;
  // The settings object has to stay alive across the compress call, so it is a named local; an
  // unnamed temporary would be destroyed at the end of its own statement.
  plugins::vcs_plugin::ScopedVcsAiSettings on(true, 0);
  ql::bench::sequential_compress(text, registry::get_plugins(), &json);
  return json;
}

// With mode false the same text takes the same road with the compact mode off, which gives main
// its baseline row.
double compact_seconds(const std::string& text, int repeats, bool mode = true) {
  plugins::vcs_plugin::ScopedVcsAiSettings on(mode, 0);
  return ql::bench::sequential_compress_seconds(text, repeats, {});
}

// Writes for each sample the raw text, its compact document and a manifest line of name, tab and
// token target. Seed 7 is fixed, so the repeat count has no effect on the files.
int dump(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::ofstream manifest(dir / "manifest.tsv");
  for (const Sample& s : kSamples) {
    const std::string text = sample_text(s, 7);
    // Both sample files are opened in binary mode so that no newline is translated and the text on
    // disk has the same bytes as the one compressed. Each unnamed stream closes at the end of its
    // statement.
    std::ofstream(dir / (std::string(s.name) + ".txt"), std::ios::binary) << text;
    std::ofstream(dir / (std::string(s.name) + ".json"), std::ios::binary) << compact_document(text);
    manifest << s.name << '\t' << s.token_target << '\n';
  }
  std::printf("%zu samples written to %s\n", std::size(kSamples), dir.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
  // Needs all three arguments; dump without a directory falls through to the throughput run.
  if (argc > 3 && std::string(argv[2]) == "dump") return dump(argv[3]);
  (void)compact_document("svn status\nM       a.c\n");
  std::string mixed;
  // Each seed adds one new variant of all five samples, so the mixed text grows without repeating
  // whole samples. The size is tested between rounds, so the last round is completed.
  for (uint32_t seed = 1; mixed.size() < (size_t{4} << 20); ++seed) {
    for (const Sample& s : kSamples) {
      const std::string text = sample_text(s, seed);
      // Individual rows are printed in the first round only; later rounds just extend the mixed
      // text.
      if (seed == 1) {
        const std::string row = std::string("compact ") + s.name;
        ql::bench::throughput_row(row.c_str(), text.size(), compact_seconds(text, repeats), 30);
        const std::string alone = std::string("  its compactor alone, ") + s.handler;
        ql::bench::throughput_row(alone.c_str(), text.size(), handler_seconds(s, text, repeats), 0);
      }
      mixed += text;
      mixed += '\n';
    }
  }
  ql::bench::throughput_row("compact 4 MiB of the samples mixed", mixed.size(), compact_seconds(mixed, repeats), 30);
  ql::bench::throughput_row("  the same, mode off", mixed.size(), compact_seconds(mixed, repeats, false), 0);
  return 0;
}
