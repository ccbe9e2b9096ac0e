// Compact records of the hosted-review tools (gh, glab, bitbucket, az), the review server's command line
// (gerrit) and repo, read through their dispatchers under a capability that names the six tool words.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "api.hpp"
#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/plugin_config_loader/types.hpp"
#include "core/utils/arena.hpp"
#include "plugins/vcs_az_plugin/compact.hpp"
#include "plugins/vcs_bitbucket_plugin/compact.hpp"
#include "plugins/vcs_gerrit_plugin/compact.hpp"
#include "plugins/vcs_gh_plugin/compact.hpp"
#include "plugins/vcs_glab_plugin/compact.hpp"
#include "plugins/vcs_plugin/compact.hpp"
#include "plugins/vcs_plugin/compact_handlers.hpp"
#include "plugins/vcs_plugin/types.hpp"
#include "plugins/vcs_repo_plugin/compact.hpp"

namespace {

namespace pcl = ql::core::plugin_config_loader;
namespace gh = ql::plugins::vcs_gh_plugin;
namespace glab = ql::plugins::vcs_glab_plugin;
namespace bb = ql::plugins::vcs_bitbucket_plugin;
namespace az = ql::plugins::vcs_az_plugin;
namespace gerrit = ql::plugins::vcs_gerrit_plugin;
namespace repo = ql::plugins::vcs_repo_plugin;
using Caps = ql::plugins::vcs_plugin::review::Capabilities;

// The six tool words (and git) in one "vcs" capability, aliased to git, with option hints.
const std::vector<pcl::RunRouteCapability>& fixture() {
  static const std::vector<pcl::RunRouteCapability> caps = [] {
    auto parsed = pcl::parse_run_route_capability(R"({
      "name": "vcs", "enabled": true,
      "route": {"route_group": "vcs",
                "command_keywords": ["git", "gh", "glab", "az", "bitbucket", "gerrit", "repo"]},
      "run_parse_hints": {
        "gh": {"options_with_value": ["-R"], "inline_value_prefixes": []},
        "glab": {"options_with_value": ["-R"], "inline_value_prefixes": []},
        "az": {"options_with_value": ["--org"], "inline_value_prefixes": []}},
      "run_tool_aliases": {"gh": "git", "glab": "git", "az": "git", "bitbucket": "git",
                           "gerrit": "git", "repo": "git"}})");
    EXPECT_TRUE(parsed.has_value());
    return std::vector<pcl::RunRouteCapability>{*parsed};
  }();
  return caps;
}

const std::vector<pcl::RunRouteCapability>& builtin() {
  static const auto caps = pcl::builtin_run_route_capabilities();
  return caps;
}

using Dispatch = std::string (*)(std::string_view, Caps);

struct Case {
  const char* name;
  Dispatch run;
  std::string_view in, out;
};

void expect_cases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(c.run(c.in, fixture()), c.out) << c.name;
}

TEST(VcsReviewCompact, Bitbucket) {
  expect_cases({
      {"pr list", bb::compact_bb_dispatch,
       "bitbucket pr list\nID TITLE AUTHOR STATE\n--------------\nPR 42 Fix login form alice open\n"
       "PR 7 Reopen open items bob MERGED\nPR 42 alice OPEN x\nPR x Fix typo alice OPEN\nbitbucket pr list\n"
       "PR 5 Fix typo alice decl\u0131ned\n",
       "bitbucket pr list\n#42 ST:OPEN OW:@alice Fix login form\n#7 ST:MERGED OW:@bob Reopen open items\n"
       "PR 42 alice OPEN x\nPR x Fix typo alice OPEN\nbitbucket pr list\nPR 5 Fix typo alice decl\u0131ned"},
      {"issue list", bb::compact_bb_dispatch,
       "bitbucket issue list\n12 Crash on start open alice major\n12 open alice major\n13 Odd thing new bob minor\n"
       "bitbucket issue list\n",
       "bitbucket issue list\n#12 ST:OPEN OW:@alice Crash on start PRI:major\n#12 ST:OPEN OW:@alice  PRI:major\n"
       "13 Odd thing new bob minor"},
      {"pr view", bb::compact_bb_dispatch,
       "bitbucket pr view 42\nPull request #42: Fix login\nState: open\nAuthor: alice\n"
       "Source: feature/login -> main\nReviewers: bob (approved), carol\nDescription:\nFixes the login form.\n\n"
       "Adds a test.\nComments\nCreated: 2024-01-05\n",
       "bitbucket pr view 42\nST:OPEN OW:@alice BR:feature/login->main RV:bob,carol\n"
       "DESC: Fixes the login form.  Adds a test."},
      {"pr view, description on one line", bb::compact_bb_dispatch,
       "bitbucket pr view 42\nState: declined\nDescription: text here\ndescription:\nAuthor: alice\n",
       "bitbucket pr view 42\nST:DECLINED OW:@alice"},
      {"pr view fails", bb::compact_bb_dispatch,
       "bitbucket pr view 99\nerror: pull request 99 not found in team/repo\n",
       "bitbucket pr view 99\n!error: pull request 99 not found in team/repo"},
      {"pr create", bb::compact_bb_dispatch,
       "bitbucket pr create --source feature/x\nSource: feature/x -> main\nCreating pull request...\n"
       "\u2713\u2713Created PR #43\nhttps://bitbucket.org/team/repo/pull-requests/43\n",
       "bitbucket pr create --source feature/x\nSRC:feature/x->main\nCreated PR #43"},
      // A failed creation keeps its reason, flagged.
      {"pr create fails", bb::compact_bb_dispatch,
       "bitbucket pr create --source feature/x\nSource: feature/x -> main\n"
       "error: feature/x has no commits ahead of main\nAborting.\n",
       "bitbucket pr create --source feature/x\nSRC:feature/x->main\n!error: feature/x has no commits ahead of main"},
      {"generic", bb::compact_bb_dispatch,
       "bitbucket repo list\nNAME SLUG OWNER\n==========\nerror: repository not found\n! fatal: conflict\n"
       "Created: 2024-01-05\nURL: https://bitbucket.org/t/r\nteam/repo kept\n",
       "bitbucket repo list\n!error: repository not found\n! fatal: conflict\nteam/repo kept"},
  });
  // Under 50 bytes once escapes are gone: back without them, even for a routed command.
  EXPECT_EQ(bb::compact_bb_dispatch("\x1b[1mbitbucket pr list\x1b[0m\nPR 1 a b OPEN\n", fixture()),
            "bitbucket pr list\nPR 1 a b OPEN\n");
  // Full Unicode upper-casing of a state.
  EXPECT_EQ(bb::compact_bb_pr_view("bitbucket pr view 1\nState: straße\n"), "bitbucket pr view 1\nST:STRASSE");
}

TEST(VcsReviewCompact, Azure) {
  const std::string list =
      "az repos list --project proj\n[\n  {\n    \"defaultBranch\": \"refs/heads/main\",\n"
      "    \"id\": \"1234-abcd\",\n    \"isDisabled\": false,\n    \"name\": \"app\",\n    \"project\": {\n"
      "      \"id\": \"p-1\",\n      \"name\": \"proj\",\n      \"description\": \"{ braces } in text\"\n    },\n"
      "    \"remoteUrl\": \"https://org@dev.azure.com/org/proj/_git/app\"\n  },\n  {\n"
      "    \"defaultBranch\": \"refs/heads/develop\",\n    \"id\": \"5678-efgh\",\n    \"name\": \"lib\",\n"
      "    \"project\": {\"id\": \"p-1\", \"name\": \"proj\"}\n  }\n]\n";
  expect_cases({
      // Every listed repository gets its line.
      {"list", az::compact_az_dispatch, list,
       "az repos list --project proj\nPRJ:proj REPO:app ID:1234-abcd BR:refs/heads/main\n"
       "PRJ:proj REPO:lib ID:5678-efgh BR:refs/heads/develop"},
      {"list with a failure outside the JSON", az::compact_az_dispatch,
       "az repos list --project proj\nWARNING: this command is in preview\n"
       "ERROR: TF400813: request failed for the user\n",
       "az repos list --project proj\nWARNING: this command is in preview\n"
       "!ERROR: TF400813: request failed for the user"},
      {"list, project not an object", az::compact_az_dispatch,
       "az repos list\n[ {\"name\": \"app\", \"project\": \"proj\", \"id\": 7} ]\n", "az repos list\nREPO:app ID:7"},
      {"show", az::compact_az_dispatch,
       "az repos show --repository app\n{\nName: app\nsyncStatus:\nremoteUrl: https://dev.azure.com/o/p/_git/app\n"
       "defaultBranch: main\n",
       "az repos show --repository app\nPRJ:{ SS: URL:az:o/p/_git/app BR:main"},
      {"create", az::compact_az_dispatch,
       "az repos create --name app\n\u2713Repository created: see https://dev.azure.com/org/proj/_git/app\n"
       "\u2713Repository created: other\n",
       "az repos create --name app\nA:app URL:az:org/proj/_git/app\nA:other"},
      {"delete", az::compact_az_dispatch,
       "az repos delete --id 1234-abcd --yes\nRepository deleted: app\n\u2713 done deleting\n",
       "az repos delete --id 1234-abcd --yes\nD:app\ndone deleting"},
      {"generic", az::compact_az_dispatch,
       "az pipelines list\n[\nName: app\nDefault Branch: main\nWeb URL: x\nERROR: failed to connect\n"
       "\u2713Repository created\n]\nPersonal Access Token: abcd1234secret\n",
       "az pipelines list\nREPO:app\ndefault branch:main\nweb url:x\n!ERROR: failed to connect\n"
       "personal access token:[SEC]"},
  });
  EXPECT_EQ(az::extract_az_json_string("{\"name\" : \"x\"}", "name"), ": \"x\"");
  EXPECT_EQ(az::extract_az_json_string("{\"size\": 12}", "size"), "12");
  EXPECT_EQ(az::extract_az_json_string("{\"name\": \"open", "name"), std::nullopt);
}

TEST(VcsReviewCompact, GitHub) {
  expect_cases({
      {"pr list", gh::compact_gh_dispatch,
       "gh pr list\nShowing 3 of 3 open pull requests in o/r\n#12 Fix the parser [OPEN] alice 2024-01-05\n"
       "#13 o/r [DRAFT] Add docs bob\n#14 Bump deps carol\n#15 [OPEN] [x] dave\n#1 too short\n",
       "gh pr list\n#12 ST:OPEN OW:@alice CR:2024-01-05 Fix the parser\n#13 ST:DRAFT OW:@bob Add docs\n"
       "#14 ST:? OW:@carol Bump deps\n#15 ST:OPEN OW:@dave "},
      {"pr create", gh::compact_gh_dispatch,
       "gh pr create --title x\nCreating pull request for feature into main in o/r\n"
       "\u2713 Created pull request o/r#15\nLabeled as bug\nLabeled as ui\n",
       "gh pr create --title x\nA:#15\nLB:bug,ui"},
      {"issue create by address", gh::compact_gh_dispatch,
       "gh issue create --title crash\nCreated issue https://github.com/o/r/issues/16/\n",
       "gh issue create --title crash\nA:#16"},
      {"pr merge", gh::compact_gh_dispatch,
       "gh pr merge 15 --delete-branch\n\u2713 Merged pull request #15 (Fix)\n"
       "\u2713 Deleted branch feature and switched to branch main\n",
       "gh pr merge 15 --delete-branch\nMRG:#15 (Fix)\nD:feature and switched to branch main"},
      {"run list", gh::compact_gh_dispatch,
       "gh run list --json\nstatus: completed\nconclusion: success\nduration: 1m2s\n\nstatus: queued\ncommit: abc\n",
       "gh run list --json\nST:completed CN:success DUR:1m2s\nST:queued CM:abc"},
      {"run view", gh::compact_gh_dispatch,
       "gh run view 123\nstatus: completed\n  status: skipped\njobs: 2\nX build failed in 1m\n",
       "gh run view 123\n!X build failed in 1m\nST:completed JB:2"},
      {"api", gh::compact_gh_dispatch,
       "gh api repos/o/r\n{\n  \"id\": 42,\n  \"name\": \"r\",\n  \"full_name\": \"o/r\",\n"
       "  \"html_url\": \"https://github.com/o/r\"\n}\n",
       "gh api repos/o/r\nNM:r ID:42 FN:o/r URL:gh:o/r"},
      {"generic", gh::compact_gh_dispatch,
       "gh repo view o/r\nName   Files   Whatever\n----------\n---------\n- Status: open\nWeb URL: https://github.com/o/r\n"
       "Default  Branch:   main\n\u2713 Created pull request #3\nmerge conflict in a.c\n! push rejected\n"
       "gh again: x\n\u2713\n",
       "gh repo view o/r\nName Files Whatever\n---------\nST:open\nURL:gh:o/r\nDB:main\n"
       "!merge conflict in a.c\n! push rejected\ngh again:x\n"},
      // A failure is flagged before any "key: value" reading.
      {"error line", gh::compact_gh_dispatch, "gh repo view o/missing\nerror: could not find repository o/missing\n",
       "gh repo view o/missing\n!error: could not find repository o/missing"},
      // A list that fails keeps what the tool said.
      {"list fails", gh::compact_gh_dispatch,
       "gh pr list\nHTTP 401: Bad credentials (https://api.github.com/graphql)\n",
       "gh pr list\nhttp 401:Bad credentials (https://api.github.com/graphql)"},
  });
  // 49 bytes come back as they are; 50 are read.
  EXPECT_EQ(gh::compact_gh_dispatch("gh pr view\na:   b   " + std::string(29, 'x'), fixture()),
            "gh pr view\na:   b   " + std::string(29, 'x'));
  EXPECT_EQ(gh::compact_gh_dispatch("gh pr view\na:   b   " + std::string(30, 'x'), fixture()),
            "gh pr view\na:b " + std::string(30, 'x'));
}

TEST(VcsReviewCompact, GitHubTokenNeverInClear) {
  const std::string token = "gho_abcdefghijklmnopqrstuvwxyz0123456789";
  const std::string text = "gh auth status --show-token\ngithub.com\n  \u2713 Logged in to github.com as @octocat\n"
                           "  - Active account: true\n  - Token: " + token + "\n  - Token scopes: 'gist', 'repo'\n"
                           "  - Current account:\n";
  const std::string out = gh::compact_gh_dispatch(text, fixture());
  EXPECT_EQ(out, "gh auth status --show-token\nOW:@octocat\nactive account:true\ntoken:[SEC]\n"
                 "token scopes:'gist', 'repo'\nACC:");
  // The same lines read by the generic pass (no capability names gh).
  const std::string plain = gh::compact_gh_dispatch(text, builtin());
  EXPECT_EQ(plain.find(token), std::string::npos) << plain;
  EXPECT_NE(plain.find("token:[SEC]"), std::string::npos) << plain;
  EXPECT_EQ(gh::compact_gh_kv("- Password: hunter2"), "password:[SEC]");
  EXPECT_EQ(gh::compact_gh_kv("client_secret: s3"), "client_secret:[SEC]");
}

// A "key: value" line that holds a token, password or secret is masked on every generic pass.
TEST(VcsReviewCompact, SecretsNeverInClearOnAnyPass) {
  const std::string secret = "glpat-abcdef0123456789xyz";
  const std::string lines = "\n\u2713 Token: " + secret + "\n- DB_PASSWORD: " + secret + "\nToken scopes: api, read\n";
  const std::pair<Dispatch, std::string_view> passes[] = {
      {gh::compact_gh_dispatch, "gh auth status --hostname example.org"},
      {glab::compact_glab_dispatch, "glab auth status --show-token"},
      {bb::compact_bb_dispatch, "bitbucket auth status"},
      {az::compact_az_dispatch, "az devops login --org x"},
      {gerrit::compact_gerrit_dispatch, "gerrit version --verbose"},
      {repo::compact_repo_log_for_ai, "repo info --overview"},
  };
  for (const auto& [run, command] : passes) {
    const std::string out = run(std::string(command) + lines, fixture());
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
    EXPECT_NE(out.find("[SEC]"), std::string::npos) << out;
    EXPECT_NE(out.find("api, read"), std::string::npos) << out;
  }
}

TEST(VcsReviewCompact, GitLab) {
  expect_cases({
      {"mr list", glab::compact_glab_dispatch,
       "glab mr list\nShowing 2 open merge requests on group/proj\nID TITLE AUTHOR\n!12 Fix login [opened] alice 2024-01-05\n"
       "!13 group/proj!13 Docs bob\n!14 carol 2024-02-01\n",
       "glab mr list\nShowing 2 open merge requests on group/proj\n!12 ST:opened OW:@alice Fix login 2024-01-05\n"
       "!13 ST:? OW:@bob group/proj!13 Docs\n!14 ST:? OW:@carol  2024-02-01"},
      {"issue list", glab::compact_glab_dispatch,
       "glab issue list\n12 Crash on start bug,ui bob alice opened\n13 Docs - alice alice opened\n"
       "14 - - bob opened\n#15 a b c d e\n",
       "glab issue list\n#12 ST:opened OW:@alice Crash on start LB:bug,ui AS:@bob\n#13 ST:opened OW:@alice Docs\n"
       "#14 ST:opened OW:@bob \n#15 a b c d e"},
      {"mr view", glab::compact_glab_dispatch,
       "glab mr view 12\n!+12\n!abc\ntitle: Fix login\nStatus: opened\nAuthor: alice <alice@example.com>\n"
       "Source: feature/login -> main\nReviewers: bob (Bob B), carol (Carol C)\n"
       "Web URL: https://gitlab.com/group/proj/-/merge_requests/12\nLabels: bug\nDescription:\nFixes the login.\n"
       "Expected: works\nmore text\nfatal: pipeline broke\n",
       "glab mr view 12\n!+12 ST:opened OW:@alice BR:feature/login->main RV:bob,carol URL:gl:group/proj/-/merge_requests/12\n"
       "DESC: Fixes the login. fatal: pipeline broke"},
      {"issue view", glab::compact_glab_dispatch,
       "glab issue view 7\n!7 related\nStatus: closed\nAssignee: bob\nmilestone: v1\n",
       "glab issue view 7\n!7 ST:closed AS:@bob"},
      {"mr create", glab::compact_glab_dispatch,
       "glab mr create --fill\nCreating merge request for feature into main\nMerge request created: !16\n"
       "https://gitlab.com/g/p/-/merge_requests/16\n\u2713\nwarning: kept\n",
       "glab mr create --fill\nA:!16\n\nwarning: kept"},
      {"issue create", glab::compact_glab_dispatch,
       "glab issue create -t crash\nCreated issue: #17 crash\nCreated issue #18\n",
       "glab issue create -t crash\nA:#17 crash\nA:#18"},
      {"generic", glab::compact_glab_dispatch,
       "glab mr merge 12\n\u2713 Created merge request !3\nhttps://gitlab.com/g/p\nCreated: today\n"
       "Labels: fatal one\n====================\n=========\nmerge conflict in a.c\n",
       "glab mr merge 12\nLabels: fatal one\n=========\n!merge conflict in a.c"},
  });
  EXPECT_EQ(glab::parse_glab_mr_id("!4294967296 x"), std::nullopt);
  EXPECT_EQ(glab::parse_glab_mr_id("!4294967295 x"), "!4294967295");
  EXPECT_EQ(glab::parse_glab_mr_id("!-1"), std::nullopt);
  EXPECT_FALSE(glab::is_glab_desc_boundary("Changes: many"));
  EXPECT_TRUE(glab::is_glab_desc_boundary("EXPECTED: x"));
}

TEST(VcsReviewCompact, Gerrit) {
  expect_cases({
      {"query", gerrit::compact_gerrit_dispatch,
       "gerrit query status:open\nchange I0123456789abcdef\n  project: platform/build\n  status: NEW\n"
       "  reviewers: alice , bob\n  owner:\n    name: Jane\n  number: 42\nchange I99\n  topic: t\n",
       "gerrit query status:open\nCHG @I0123456789abcdef PRJ:platform/build ST:NEW RV:alice,bob name:Jane number:42\n"
       "CHG @I99 TP:t"},
      {"review", gerrit::compact_gerrit_dispatch,
       "gerrit review 12345,1 --code-review +2\nCode-Review+2 (Jane)\nVerified+1 (CI)\n",
       "gerrit review 12345,1 --code-review +2: CR+2@Jane, V+1@CI"},
      // A failed review is never empty and keeps its reason.
      {"review fails", gerrit::compact_gerrit_dispatch,
       "gerrit review 99999,1 --verified +1\nerror: change 99999 not found (fatal)\n",
       "gerrit review 99999,1 --verified +1\n!error: change 99999 not found (fatal)"},
      {"checkout", gerrit::compact_gerrit_dispatch,
       "gerrit checkout 12345\nSwitched to branch \"review/jane/topic\"\nYour branch is up to date with 'origin/main'.\n",
       "gerrit checkout 12345: *review/jane/topic (up-to-date)"},
      {"checkout fails", gerrit::compact_gerrit_dispatch,
       "gerrit checkout 12345\nerror: pathspec 'review/x' did not match any file(s)\n",
       "gerrit checkout 12345\n!error: pathspec 'review/x' did not match any file(s)"},
      {"push", gerrit::compact_gerrit_dispatch,
       "git push origin HEAD:refs/for/main\nCounting objects: 4\nremote: Processing changes: new: 1\n"
       "To ssh://review.example.com:29418/platform/build\n * [new branch]      HEAD -> refs/for/main\n"
       "refs/changes/12/345/1 -> refs/changes/12/345/1\nrefs/heads/main -> refs/heads/main\n",
       "git push origin HEAD:refs/for/main\n* [new branch]      HEAD->refs/for/main, @12/345/1, main"},
      {"push rejected", gerrit::compact_gerrit_dispatch,
       "gerrit push origin\n ! [remote rejected] HEAD -> refs/for/main (no new changes)\n"
       "error: failed to push some refs to 'ssh://review.example.com:29418/p'\n",
       "gerrit push origin\n! [remote rejected] HEAD -> refs/for/main (no new changes)\n"
       "!error: failed to push some refs to 'ssh://review.example.com:29418/p'"},
      {"line filter", gerrit::compact_gerrit_dispatch,
       "gerrit ls-projects\ngerrit again\nremote: error: change rejected\nremote: Processing changes\n"
       "Resolving deltas 100%...\nThis progress line is exactly forty b...\n"
       "URL: https://review.example.com/c/123\nhttps://github.com/o/r\nerror: failed to push some refs\n",
       "gerrit ls-projects\n!remote: error: change rejected\nThis progress line is exactly forty b...\n"
       "URL: gr:c/123\nURL:gh:o/r\n!error: failed to push some refs"},
  });
}

TEST(VcsReviewCompact, GerritQuotedPatternIsFixed) {
  EXPECT_EQ(gerrit::kExtractQuotedPattern.size(), 26u);
  const auto& re = gerrit::EXTRACT_QUOTED_RE();
  EXPECT_EQ(re.captures("to \"a/b\" now")->get(1), "a/b");
  const auto single = re.captures("to '[x]' now");
  EXPECT_EQ(single->get(1), std::nullopt);
  EXPECT_EQ(single->get(2), "[x]");
}

TEST(VcsReviewCompact, Repo) {
  expect_cases({
      {"filter", repo::compact_repo_log_for_ai,
       "repo forall -c git diff\nSyncing: 100% (12/12), done.\nrepo: warning: x\nrepo: error: cannot sync\n"
       "diff --git a/src/x.c b/src/x.c\nindex 1234..5678 100644\n--- a/src/x.c\n+++ b/src/x.c\n"
       "@@ -10,7 +10,8 @@ fn main()\n+    call();\n-   old();\nerror: pathspec did not match\nhttps://x\n"
       "repo forall again\n",
       "repo forall -c git diff\n!repo: error: cannot sync\nD:src/x.c\n@@-10,7->+10,8@@\n+call();\n-old();\n"
       "!error: pathspec did not match\nrepo forall again"},
      {"sync", repo::compact_repo_log_for_ai,
       "repo sync -j8\nFetching: 100% (2/2)\nproject platform/build/: HEAD is now at 1a2b3c4 Fix build\n"
       "Syncing done.\nSyncing done. (2 s)\nrepo sync\nproject odd/\n",
       "repo sync -j8\nFetching: 100% (2/2)\nPRJ:platform/build @1a2b3c4 Fix build\nSyncing done. (2 s)\nproject odd/"},
      {"status", repo::compact_repo_log_for_ai,
       "repo status\nproject platform/build/   branch main\nproject a/ branch topic (2 commits ahead)\n"
       "- Modified: src/a.c\n- Renamed: b.c\n-m     src/a.c\nrepo status\n",
       "repo status\nPRJ:platform/build BR:main\nPRJ:a BR:topic (2 commits ahead)\nM:src/a.c\n-m     src/a.c"},
      {"upload", repo::compact_repo_log_for_ai,
       "repo upload .\n* [new branch]      HEAD -> refs/for/x\nUpload project: platform/build/\n"
       "To ssh://review.example.com:29418/platform/build\n* [new branch]      HEAD -> refs/for/main\n"
       " ! [remote rejected] HEAD -> refs/for/main (no new changes)\n3 projects uploaded.\n",
       "repo upload .\n* [new branch]      HEAD -> refs/for/x\nPRJ:platform/build: HEAD -> refs/for/main\n"
       "!PRJ:platform/build: ! [remote rejected] HEAD -> refs/for/main (no new changes)"},
  });
}

// Without a capability naming the tool words, every dispatcher takes its generic pass.
TEST(VcsReviewCompact, WithoutTheCapabilityEveryDispatcherTakesItsGenericPass) {
  const std::string gh_list = "gh pr list\n#12 Fix the parser [OPEN] alice 2024-01-05\n";
  EXPECT_EQ(gh::compact_gh_dispatch(gh_list, builtin()), "gh pr list\n#12 Fix the parser [OPEN] alice 2024-01-05");
  const std::string glab_list = "glab mr list\n!12 Fix login [opened] alice 2024-01-05\n";
  EXPECT_EQ(glab::compact_glab_dispatch(glab_list, builtin()), "glab mr list\n!12 Fix login [opened] alice 2024-01-05");
  const std::string bb_list = "bitbucket pr list\nPR 42 Fix login form alice open\n";
  EXPECT_EQ(bb::compact_bb_dispatch(bb_list, builtin()), "bitbucket pr list\nPR 42 Fix login form alice open");
  const std::string az_del = "az repos delete --id 12 --yes\nRepository deleted: app\n";
  EXPECT_EQ(az::compact_az_dispatch(az_del, builtin()), "az repos delete --id 12 --yes");
  const std::string review = "gerrit review 12345,1 --code-review +2\nCode-Review+2 (Jane)\n";
  EXPECT_EQ(gerrit::compact_gerrit_dispatch(review, builtin()), "gerrit review 12345,1 --code-review +2\nCode-Review+2 (Jane)");
  const std::string sync = "repo sync -j8\nproject platform/build/: HEAD is now at 1a2b3c4 Fix build\n";
  EXPECT_EQ(repo::compact_repo_log_for_ai(sync, builtin()), "repo sync -j8\nproject platform/build/: HEAD is now at 1a2b3c4 Fix build");
}

TEST(VcsReviewCompact, EntriesAreNamedAndNeverExpandOrEmpty) {
  for (std::string_view name :
       {"vcs_gh_plugin::compact_gh_log_for_ai", "vcs_gh_plugin::compact_gh_other_for_ai",
        "vcs_glab_plugin::compact_glab_log_for_ai", "vcs_glab_plugin::compact_glab_other_for_ai",
        "vcs_bitbucket_plugin::compact_bitbucket_log_for_ai", "vcs_bitbucket_plugin::compact_bitbucket_other_for_ai",
        "vcs_az_plugin::compact_az_log_for_ai", "vcs_az_plugin::compact_az_other_for_ai",
        "vcs_gerrit_plugin::compact_gerrit_log_for_ai", "vcs_gerrit_plugin::compact_gerrit_other_for_ai",
        "vcs_repo_plugin::compact_repo_other_for_ai", "vcs_repo_plugin::compact_repo_status_for_ai"}) {
    const auto run = ql::plugins::vcs_plugin::compactor_named(name);
    ASSERT_NE(run, nullptr) << name;
    // Lines that are all dropped as noise or progress never leave an empty result.
    const std::string noise = "remote: Processing changes: refs: 1\nSyncing: 100% (12/12), done.\n" +
                              std::string("Counting objects: 4, done.\n");
    EXPECT_FALSE(run(noise).empty()) << name;
    EXPECT_LE(run(noise).size(), noise.size()) << name;
  }
  // Records that would read longer than the output they stand for: the output comes back as it was.
  std::string upload = "repo upload --cbr .\nUpload project: platform/frameworks/base/services/core/\n";
  for (int i = 0; i < 6; ++i) upload += "* HEAD -> refs/for/m" + std::to_string(i) + "\n";
  const std::pair<ql::plugins::vcs_plugin::Compactor, std::string> grows[] = {
      {gh::compact_gh_log_for_ai, "gh pr list\n#1 a b c\n#2 a b c\n#3 a b c\n#4 a b c\n#5 a b c\n"},
      {repo::compact_repo_other_for_ai, upload},
      {gerrit::compact_gerrit_log_for_ai,
       "gerrit ls-projects --format url\nhttp://a/1\nhttp://a/2\nhttp://a/3\nhttp://a/4\nhttp://a/5\n"},
  };
  for (const auto& [run, text] : grows) EXPECT_EQ(run(text), text);
}

// The shipped capability names gh, glab, bitbucket, gerrit and repo but not az: az output takes the git
// rows, never the Azure compactor.
TEST(VcsReviewCompact, ShippedCapabilityReachesAllButAzure) {
  using ql::plugins::vcs_plugin::Block;
  using ql::plugins::vcs_plugin::VcsPlugin;
  using ql::plugins::vcs_plugin::VcsTool;
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"gh pr list\n", "vcs_gh_plugin::compact_gh_log_for_ai"},
      {"glab mr list\n", "vcs_glab_plugin::compact_glab_log_for_ai"},
      {"bitbucket pr list\n", "vcs_bitbucket_plugin::compact_bitbucket_log_for_ai"},
      {"gerrit query x\n", "vcs_gerrit_plugin::compact_gerrit_log_for_ai"},
      {"repo sync\n", "vcs_repo_plugin::compact_repo_other_for_ai"},
      {"az repos list\n", "vcs_git_plugin::compact_git_log_enhanced"},
  };
  for (const auto& [text, handler] : rows) {
    EXPECT_EQ(compact_route_handler(Block(text), VcsTool::Git, VcsPlugin::Family::Log), handler) << text;
  }
}

TEST(VcsReviewCompact, ThroughTheCompactMode) {
  using ql::plugins::vcs_plugin::ScopedVcsAiSettings;
  using ql::plugins::vcs_plugin::VcsPlugin;
  using ql::plugins::vcs_plugin::VcsSettings;
  static VcsPlugin plugin{VcsSettings{}};
  ScopedVcsAiSettings on(true, 2);  // the profile that reads every recognised text as a log
  auto engine = ql::core::dictionary_engine::DictionaryEngine::with_manager(
      ql::core::dictionary_manager::DictionaryManager::create());
  ql::core::utils::Arena arena;
  std::string text = "gh pr list\nShowing 20 of 20 open pull requests in octo/widgets\n";
  for (int i = 1; i <= 20; ++i)
    text += "#" + std::to_string(100 + i) + "  Fix widget rendering number " + std::to_string(i) +
            "  [OPEN]  alice  2024-01-05\n";
  const auto [out, meta] = plugin.compress_text(text, engine, arena);
  EXPECT_EQ(meta.at("mode"), "ai-compact-log");
  EXPECT_NE(out.find("#101 ST:OPEN OW:@alice CR:"), std::string::npos) << out;
  EXPECT_EQ(out.find("Showing 20 of 20"), std::string::npos) << out;
}

}  // namespace
