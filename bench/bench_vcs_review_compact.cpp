// The compact mode on hosted-review and multi-repository output: what it keeps and how fast.
//
//   bench_vcs_review_compact [repeats] [dir]
//
// Samples, written in each tool's documented layout (the tools do not run here): a 200-row "gh pr list",
// a 200-row "glab mr list", a "gh pr view" with its body, a "gh run view" and a "repo sync" of 50
// projects. Each goes through the vcs plugin's compress_text with the compact mode on (profile 2, which
// reads a recognised command's output as a log, so the tool's own compactor takes it). Rows: bytes kept
// and MB/s (target 30). With `dir`, each sample and its compact form are written there as
// <name>.in.txt and <name>.out.txt, for counting the tokens a model reads.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_compress.hpp"
#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/utils/arena.hpp"
#include "plugins/vcs_plugin/compact.hpp"
#include "plugins/vcs_plugin/compact_handlers.hpp"
#include "plugins/vcs_plugin/types.hpp"

namespace {

using namespace ql;

// The table must keep 24 entries: title, gh_run_view and repo_sync reduce their index by a literal
// 24, so a shorter table would be read past its end.
const char* const kWords[] = {"fix",   "crash", "when",  "config", "file",   "is",    "missing", "add",
                              "retry", "to",    "fetch", "remote", "branch", "cache", "update",  "docs",
                              "for",   "login", "flow",  "handle", "empty",  "token", "in",      "parser"};
const char* const kPeople[] = {"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi"};

// Builds a repeatable title of 4 to 8 words from i alone, with no random source. The step of 5
// shares no factor with 24, so no word comes twice in one title. For i = 1 the indices are 7, 12,
// 17, 22 and 3, which gives "Add branch login in config". Titles repeat after 120 values of i.
std::string title(unsigned i) {
  std::string t;
  for (unsigned k = 0; k < 4 + i % 5; ++k) {
    if (k) t += ' ';
    t += kWords[(i * 7 + k * 5) % 24];
  }
  // Subtracting 32 turns an ASCII lower-case letter into its capital, so each word in kWords has
  // to start with a lower-case letter.
  t[0] = static_cast<char>(t[0] - 32);
  return t;
}

std::string gh_pr_list() {
  std::string s = "gh pr list --limit 200\n\nShowing 200 of 200 open pull requests in octo/widgets\n\n";
  char line[256];
  for (unsigned i = 0; i < 200; ++i) {
    // Numbers fall from 8400 to 8201. Taking the day modulo 28 keeps it valid in every month: row
    // 30 is dated 2024-07-03. The width 44 is a minimum, so a longer title shifts the columns
    // after it instead of being cut.
    std::snprintf(line, sizeof line, "#%-5u  %-44s  [%s]  %-6s  2024-%02u-%02u\n", 8400 - i, title(i).c_str(),
                  i % 9 == 0 ? "DRAFT" : "OPEN", kPeople[i % 8], 1 + i % 12, 1 + i % 28);
    s += line;
  }
  return s;
}

std::string glab_mr_list() {
  std::string s = "glab mr list --per-page 200\n\nShowing 200 open merge requests on group/widgets. (Page 1)\n\n";
  char line[256];
  for (unsigned i = 0; i < 200; ++i) {
    // The author index is shifted by 3, so row 0 belongs to dave here and to alice in the gh list.
    // Drafts fall on every seventh row, 29 of the 200.
    std::snprintf(line, sizeof line, "!%-5u  %-44s  [%s]  %-6s  2024-%02u-%02u\n", 900 - i, title(i).c_str(),
                  i % 7 == 0 ? "draft" : "opened", kPeople[(i + 3) % 8], 1 + i % 12, 1 + i % 28);
    s += line;
  }
  return s;
}

std::string gh_pr_view() {
  std::string s =
      "gh pr view 8412\n"
      "title:\tFix crash when config file is missing\n"
      "state:\tOPEN\n"
      "author:\talice\n"
      "labels:\tbug, cli\n"
      "assignees:\talice\n"
      "reviewers:\tbob (Approved), carol (Requested)\n"
      "projects:\t\n"
      "milestone:\tv2.40\n"
      "number:\t8412\n"
      "url:\thttps://github.com/octo/widgets/pull/8412\n"
      "additions:\t120\n"
      "deletions:\t30\n"
      "auto-merge:\tdisabled\n"
      "--\n";
  // Six sections of four bullets use titles 0 to 23 once each, while the references #8300 to #8303
  // come back in every section.
  for (unsigned p = 0; p < 6; ++p) {
    s += "## " + title(p) + "\n\n";
    for (unsigned l = 0; l < 4; ++l) s += "    - " + title(p * 4 + l) + " (see #" + std::to_string(8300 + l) + ")\n";
    s += "\n";
  }
  return s;
}

std::string gh_run_view() {
  std::string s = "gh run view 7204511\n\nX main CI \u00b7 7204511\nTriggered via push about 2 hours ago\n\nJOBS\n";
  for (unsigned j = 0; j < 12; ++j) {
    // Job 7 is the one marked as failed: "X build-add in 1m7s (ID 190007)". The std::string around
    // "build-" is needed because two plain C strings cannot be joined with +.
    s += (j == 7 ? "X " : "\u2713 ") + std::string("build-") + kWords[j] + " in 1m" + std::to_string(j) + "s (ID " +
         std::to_string(190000 + j) + ")\n";
    for (unsigned st = 0; st < 6; ++st) s += "  \u2713 Step " + std::to_string(st) + " " + kWords[(j + st) % 24] + "\n";
  }
  s += "\nANNOTATIONS\nX Process completed with exit code 1.\nbuild-branch: .github#12\n\n"
       "For more information about a job, try: gh run view --job=<job-id>\n"
       "View this run on GitHub: https://github.com/octo/widgets/actions/runs/7204511\n";
  return s;
}

std::string repo_sync() {
  std::string s = "repo sync -j8\n";
  char line[256];
  for (unsigned p = 0; p < 50; ++p) {
    // Each project writes 50 progress lines before its HEAD line, so 2500 of the lines are
    // progress. With p = 12 and pct = 50 the line reads "Syncing:  50% (12/50), done in 1.50s".
    for (unsigned pct = 2; pct <= 100; pct += 2) {
      std::snprintf(line, sizeof line, "Syncing: %3u%% (%u/50), done in %u.%02us\n", pct, p, p / 10, pct);
      s += line;
    }
    // Project paths repeat after 24 projects, but the added p * 977 gives each line its own hash.
    // The largest sum, 0x1a36ec5, still has seven hex digits.
    std::snprintf(line, sizeof line, "project platform/%s/%s/: HEAD is now at %07x %s\n", kWords[p % 24],
                  kWords[(p * 5) % 24], 0x1a2b3c4u + p * 977, title(p).c_str());
    s += line;
  }
  s += "Syncing done.\nrepo sync has finished successfully.\n";
  return s;
}

// Runs one whole compression as the timed unit. The plugin is static and built once, while the
// engine, its manager and the arena are new on each call, so no dictionary entry carries over
// between samples or repeats. The returned string is built before those locals are destroyed.
std::string compact(const std::string& text) {
  static plugins::vcs_plugin::VcsPlugin plugin{plugins::vcs_plugin::VcsSettings{}};
  plugins::vcs_plugin::ScopedVcsAiSettings on(true, 2);
  auto engine = core::dictionary_engine::DictionaryEngine::with_manager(core::dictionary_manager::DictionaryManager::create());
  core::utils::Arena arena;
  return plugin.compress_text(text, engine, arena).first;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and the clamp turns that into a single run.
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const char* dir = argc > 2 ? argv[2] : nullptr;
  struct Sample {
    const char* name;
    std::string text;
    plugins::vcs_plugin::Compactor handler;
  };
  const auto named = [](std::string_view h) { return plugins::vcs_plugin::compactor_named(h); };
  const std::vector<Sample> samples = {
      {"gh_pr_list_200", gh_pr_list(), named("vcs_gh_plugin::compact_gh_log_for_ai")},
      {"glab_mr_list_200", glab_mr_list(), named("vcs_glab_plugin::compact_glab_log_for_ai")},
      {"gh_pr_view_body", gh_pr_view(), named("vcs_gh_plugin::compact_gh_log_for_ai")},
      {"gh_run_view", gh_run_view(), named("vcs_gh_plugin::compact_gh_log_for_ai")},
      {"repo_sync_50", repo_sync(), named("vcs_repo_plugin::compact_repo_other_for_ai")}};
  for (const Sample& s : samples) {
    // This untimed call supplies the output for the size figures and the dump. For the first
    // sample it also constructs the static plugin, which keeps that cost out of the timing below.
    const std::string out = compact(s.text);
    const double secs = bench::best_seconds(repeats, [&] { (void)compact(s.text); });
    const double alone = bench::best_seconds(repeats, [&] { (void)s.handler(s.text); });
    // The percentage is what remains, not what was saved: 1000 bytes cut to 250 print as 25.0%.
    // The format has no newline because the throughput figures follow on the same row.
    std::printf("%-20s %8zu -> %8zu bytes (%5.1f%%)  ", s.name, s.text.size(), out.size(),
                100.0 * static_cast<double>(out.size()) / static_cast<double>(s.text.size()));
    bench::throughput_row("", s.text.size(), secs, 30);
    std::printf("%-20s compactor alone ", s.name);
    // The compactor alone is shown for comparison, so it passes 0 where the row above passes the
    // target of 30.
    bench::throughput_row("", s.text.size(), alone, 0);
    if (dir != nullptr) {
      // Binary mode writes the bytes unchanged, so file sizes agree with the printed counts. The
      // directory must exist already, since ofstream does not create it.
      std::ofstream(std::string(dir) + "/" + s.name + ".in.txt", std::ios::binary) << s.text;
      std::ofstream(std::string(dir) + "/" + s.name + ".out.txt", std::ios::binary) << out;
    }
  }
  return 0;
}
