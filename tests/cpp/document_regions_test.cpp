#include <gtest/gtest.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/compression_pipeline/types.hpp"
#include "api.hpp"
#include "core/output/json.hpp"
#include "core/stream_reader/types.hpp"
#include "core/text_slicer/regions.hpp"
#include "time_limit.hpp"
#include "registry.hpp"

using namespace ql::core::text_slicer;
using ql::core::compression_pipeline::CompressionPipeline;
using ql::core::stream_reader::StreamReader;

namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string diff_text() {
  // A blank context line (" "), an emptied one (""), and lines that repeat across hunks.
  std::string hunk = "@@ -1,6 +1,6 @@\n context\n \n-old\n+new\n\n }\n }\n";
  return "diff --git a/x.c b/x.c\nindex 1111111..2222222 100644\n--- a/x.c\n+++ b/x.c\n" + hunk + hunk +
         "diff --git a/y.c b/y.c\n--- a/y.c\n+++ b/y.c\n" + hunk;
}

std::string json_text() {
  return "{\n  \"runs\": [\n" + repeat("    {\n      \"level\": \"error\",\n      \"text\": \"a } in a string\"\n    },\n", 4) +
         "    {}\n  ]\n}\n";
}

// `text` holds one region, the diff `diff` right after `head`: at its bytes, and at its lines counted by
// line feeds.
void expect_only_diff_after(const std::string& head, const std::string& diff, const std::string& text) {
  const auto regions = find_document_regions(text);
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].kind, RegionKind::Diff);
  EXPECT_EQ(regions[0].begin, head.size());
  EXPECT_EQ(regions[0].end, head.size() + diff.size());
  const auto head_lines = static_cast<uint64_t>(std::count(head.begin(), head.end(), '\n'));
  EXPECT_EQ(regions[0].first_line, head_lines + 1);
  EXPECT_EQ(regions[0].last_line, head_lines + static_cast<uint64_t>(std::count(diff.begin(), diff.end(), '\n')));
}

struct Case {
  const char* name;
  std::string before;  // text ahead of the region
  std::string region;
  std::string after;  // text after it
  RegionKind kind;
};

}  // namespace

TEST(DocumentRegions, EachKindIsFoundFromItsOpeningToItsClosingLine) {
  const std::vector<Case> cases = {
      {"diff", "Some prose.\n\n", diff_text(), "\n2 files changed\n", RegionKind::Diff},
      {"json", "output:\n", json_text(), "done\n", RegionKind::Json},
      {"object lines", "$ cargo build --message-format=json\n",
       repeat("{\"reason\":\"compiler-artifact\",\"target\":{\"name\":\"a\"},\"fresh\":false}\n", 3) +
           "{\"reason\":\"build-finished\",\"success\":true}\r\n",
       "\n    Finished `dev` profile\n", RegionKind::JsonLines},
      {"junit", "",
       "<?xml version=\"1.0\"?>\n<testsuites>\n" +
           repeat("  <testsuite name=\"s\">\n    <testcase name=\"t\"/>\n    <testcase name=\"t\"/>\n  </testsuite>\n", 3) +
           "</testsuites>\n",
       "trailing\n", RegionKind::TestReport},
      {"page", "", "<!DOCTYPE html>\n<html>\n<body>\n<div>\n</div>\n\n<div>\n</div>\n</body>\n</html>\n", "x\n",
       RegionKind::Markup},
      {"prompted status", "", "dev@box:~/repo$ git status\nOn branch main\n\n\tmodified:   a.c\n\tmodified:   a.c\n",
       "dev@box:~/repo$ ls\na.c\n", RegionKind::EchoedVcs},
      {"powershell status", "", "PS C:\\repo> git status\nOn branch main\n\n\tmodified:   a.c\n", "PS C:\\repo> dir\n",
       RegionKind::EchoedVcs},
      // A prompt below other lines is found by its '@' (or "PS "), wherever the line is long or short.
      {"prompted status below a line", "Last login: Mon Dec 14 10:00:00 2026\n",
       "dev@box:~/a/long/path/to/the/repository$ git status\nOn branch main\n\n\tmodified:   a.c\n",
       "u@h:~$ ls\na.c\n", RegionKind::EchoedVcs},
      {"powershell status below a line", "Windows PowerShell\n",
       "PS C:\\repo> git status\nOn branch main\n\n\tmodified:   a.c\n", "PS C:\\repo> dir\n", RegionKind::EchoedVcs},
      {"bare command first", "", "git log --oneline\nabc1234 Fix the parser\nabc1234 Fix the parser\nabc1235 Read the config once\n", "", RegionKind::EchoedVcs},
      {"ci job", "",
       "2024-05-01T10:00:00.0000000Z ##[group]Run tests\n2024-05-01T10:00:01.0000000Z ok\n"
       "2024-05-01T10:00:01.0000000Z ok\n2024-05-01T10:00:02.0000000Z ##[endgroup]\n"
       "2024-05-01T10:00:03.0000000Z ##[error]Process completed with exit code 1.\n",
       "", RegionKind::CiLog},
      {"w3c", "", "#Software: IIS\n#Fields: date time cs-uri-stem sc-status\n2024-01-01 00:00:00 / 200\n"
                  "2024-01-01 00:00:00 / 200\n2024-01-01 00:00:01 /a 404\n",
       "\nafter\n", RegionKind::W3cLog},
      {"ninja", "$ ninja -C build\n",
       "[1/3] Building C object a.o\nFAILED: a.o\na.c:1:1: error: x\n\n[2/3] Building C object b.o\n"
       "ninja: build stopped: subcommand failed.\n",
       "later\n", RegionKind::Build},
      {"diff with bytes that are no UTF-8, CR LF ends", "prose\r\n",
       "diff --git a/x b/x\r\n--- a/x\r\n+++ b/x\r\n@@ -1,2 +1,2 @@\r\n-caf\xe9 \xff\r\n+caf\xc3\xa9\r\n \xfe\xfe\r\n",
       "tail\r\n", RegionKind::Diff},
      {"pytest", "$ pytest -q\n",
       "....F.. [ 50%]\n..F [100%]\n=== FAILURES ===\n___ test_a ___\n\n>   assert 1 == 2\nE   assert 1 == 2\n\n"
       "=== short test summary info ===\nFAILED t.py::test_a - assert 1 == 2\n2 failed, 8 passed in 0.12s\n",
       "$ ls\n", RegionKind::TestRun},
      {"make", "", "make[1]: Entering directory '/src'\n[ 50%] Building C object a.o\na.c:1:1: error: x\n"
                   "make[1]: *** [a.o] Error 1\nmake: *** [all] Error 2\n",
       "", RegionKind::Build},
      {"compiler alone", "$ gcc -Wall -c src/a.c\n",
       "src/a.c: In function \u2018f\u2019:\nsrc/a.c:5:13: warning: makes pointer from integer [-Wint-conversion]\n"
       "src/a.c:6:10: error: \u2018x\u2019 undeclared\nsrc/b.c(4,2): error: no member named 'b'\n"
       "src/d.c(7, 3): warning C4100: unused parameter\n"  // a blank after the '(' is no blank in the source
       "src/c.m +3:1: warning: unused\n2 warnings and 2 errors generated.\n",
       "$ ls\n", RegionKind::Build},
      {"maven run", "$ mvn -o -B compile\n",
       "\x1b[0m[INFO] Scanning for projects...\n[INFO] Building svc-0 1.0.0-SNAPSHOT [2/7]\n[INFO] \n"
       "[ERROR] Failed to execute goal on project svc-0\n  at the line a compiler indents\n\n[ERROR] \n"
       "[ERROR]   mvn <args> -rf :svc-0\n",
       "$ ls\n", RegionKind::MavenRun},
      {"plain tsc", "$ npx tsc --pretty false\n",
       "src/a.ts(3,7): error TS2322: Type 'string' is not assignable to type 'number'.\n"
       "src/a.ts(9,1): error TS2741: Property 'id' is missing.\n  src/t.ts(2,3): 'id' is declared here.\n"
       "src/b.tsx(4,2): warning TS6133: 'v' is declared but never read.\n",
       "$ ls\n", RegionKind::TscRun},
      {"pretty tsc, escapes", "",
       "\x1b[96msrc/a.ts\x1b[0m:\x1b[93m3\x1b[0m:\x1b[93m7\x1b[0m - \x1b[91merror\x1b[0m\x1b[90m TS2322: \x1b[0mType 's'.\n\n"
       "\x1b[7m3\x1b[0m const x: number = 's';\n\x1b[7m \x1b[0m \x1b[91m      ~\x1b[0m\n\n"
       "\x1b[96msrc/b.ts\x1b[0m:\x1b[93m1\x1b[0m:\x1b[93m1\x1b[0m - \x1b[91merror\x1b[0m\x1b[90m TS2304: \x1b[0mNo 'y'.\n\n"
       "\nFound 2 errors in 2 files.\n",
       "\nafter\n", RegionKind::TscRun},
      {"xcode", "$ xcodebuild -scheme App build\n",
       "CompileC /d/a.o /s/a.c normal arm64 c (in target 'App' from project 'App')\n    cd /s\n    /usr/bin/clang -c a.c\n\n"
       "Ld /d/App normal (in target 'App' from project 'App')\n    cd /s\n\n** BUILD SUCCEEDED **\n",
       "\nprose after the build\n", RegionKind::XcodeBuild},
      // The step's own parentheses stand before its target's.
      {"xcode parentheses first", "$ xcodebuild -scheme App build\n",
       "CompileSwift normal arm64 /s/View(Old).swift (x) (in target 'App' from project 'App')\n    cd /s\n\n"
       "Ld /d/App normal (in target 'App' from project 'App')\n    cd /s\n\n** BUILD SUCCEEDED **\n",
       "\nprose after the build\n", RegionKind::XcodeBuild},
      {"cargo test", "   Compiling calc v0.1.0 (/w/calc)\n    Finished `test` profile [unoptimized] target(s) in 0.5s\n",
       "     Running unittests src/lib.rs (target/debug/deps/calc-1)\n\nrunning 2 tests\ntest a ... ok\n"
       "test b ... FAILED\n\nfailures:\n\n---- b stdout ----\nthread 'b' panicked at src/lib.rs:9:9:\n\nfailures:\n    b\n\n"
       "test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out\n\n"
       "error: test failed, to rerun pass `--lib`\n",
       "$ echo done\n", RegionKind::CargoTest},
      {"yaml", "Applying manifest:\n",
       "---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: x\n\ndata:\n  a: \"1\"\n  a: \"1\"\n",
       "configmap/x created\n", RegionKind::Yaml},
      {"toml", "Cargo.toml:\n",
       "[package]\nname = \"x\"\nversion = \"0.1.0\"\n\n[dependencies]\nserde = { version = \"1\" }\n"
       "tokio = [\n  \"full\",\n]\n",
       "$ cargo build\n", RegionKind::Toml},
      {"echoed diff, its command in", "$ ls\nx.c\n", "$ git diff HEAD~1\n" + diff_text(), "$ ls\n", RegionKind::Diff},
      {"bare diff command first", "", "git show HEAD\n" + diff_text(), "", RegionKind::Diff},
      {"terraform apply, colour and repeated boxed errors", "$ ls\nmain.tf\n",
       "$ terraform apply -auto-approve\n\nTerraform used the selected providers to generate the following execution\n"
       "plan. Resource actions are indicated with the following symbols:\n  \x1b[32m+\x1b[0m create\n\n"
       "Terraform will perform the following actions:\n\n\x1b[1m  # aws_s3_bucket.logs[0]\x1b[0m will be created\n"
       "\x1b[0m  \x1b[32m+\x1b[0m\x1b[0m resource \"aws_s3_bucket\" \"logs\" {\n      + id = (known after apply)\n    }\n\n"
       "\x1b[1mPlan:\x1b[0m 1 to add, 0 to change, 0 to destroy.\n\naws_s3_bucket.logs[0]: Creating...\n"
       "\x1b[31m\u2577\x1b[0m\x1b[0m\n\x1b[31m\u2502\x1b[0m \x1b[0m\x1b[1m\x1b[31mError: \x1b[0mcreating bucket\n"
       "\x1b[31m\u2502\x1b[0m\n\x1b[31m\u2502\x1b[0m   on main.tf line 4, in resource \"aws_s3_bucket\" \"logs\":\n"
       "\x1b[31m\u2575\x1b[0m\x1b[0m\n\x1b[31m\u2577\x1b[0m\x1b[0m\n\x1b[31m\u2502\x1b[0m \x1b[0m\x1b[1m\x1b[31mError: \x1b[0mcreating bucket\n"
       "\x1b[31m\u2575\x1b[0m\x1b[0m\n\nOutputs:\n\nnames = [\n  \"a\",\n]\n",
       "$ ls\n", RegionKind::TerraformRun},
      {"terraform boxed diagnostics alone", "There are some problems with the configuration:\n",
       "\u2577\n\u2502 Error: Unsupported argument\n\u2502 \n\u2502   on main.tf line 3, in resource \"x\" \"y\":\n"
       "\u2502    3:   nme = \"a\"\n\u2575\n\u2577\n\u2502 Error: Unsupported argument\n\u2575\n",
       "\nSome prose a reader wrote after the run,\nover a few lines\nthat no tool wrote\nat all.\n", RegionKind::TerraformRun},
      {"access log", "$ tail -n 4 /var/log/nginx/access.log\n",
       "127.0.0.1 - - [14/Dec/2026:21:03:23 +0000] \"GET / HTTP/1.1\" 200 3 \"-\" \"curl/7.88.1\"\n"
       "127.0.0.1 - - [14/Dec/2026:21:03:23 +0000] \"GET / HTTP/1.1\" 200 3 \"-\" \"curl/7.88.1\"\n"
       "10.0.0.7 - bob [14/Dec/2026:21:03:24 +0000] \"POST /api HTTP/1.1\" 502 157\n",
       "prose after the log\n", RegionKind::AccessLog},
      // A prompt inside a code block is the sample's; the next one outside ends the document.
      {"markdown document", "",
       "# quenchlet\n\n<!-- badges -->\nShrinks logs.\n\n## Usage\n\n```sh\n$ make\n```\n\n- one\n- two\n",
       "\n$ ls\nREADME.md\n", RegionKind::Markdown},
      {"ansible run, its command and a --diff change in, through the recap rows", "$ ls\nsite.yml\n",
       "$ ansible-playbook -i hosts site.yml\n\nPLAY [web] ****\n\nTASK [pkgs] ****\nok: [web1] => (item=curl)\n"
       "failed: [web1] (item=x) => {\"msg\": \"No package matching 'x'\"}\n...ignoring\n\nTASK [conf] ****\n"
       "--- before: /etc/app.conf\n+++ after: /etc/app.conf\n@@ -1 +1 @@\n- workers 2\n+ workers 4\n\nchanged: [web1]\n\n"
       "TASK [show] ****\n"
       "ok: [web1] => {\n    \"msg\": \"free text a task printed\"\n}\n\nPLAY [db] ****\n\nTASK [ping] ****\n"
       "fatal: [db1]: UNREACHABLE! => {\"msg\": \"timed out\"}\n\n"
       "PLAY RECAP ****\ndb1                        : ok=0    changed=0    unreachable=1\n"
       "web1                       : ok=2    changed=0    unreachable=0    ignored=1\n",
       "\nsome prose after the run\n", RegionKind::AnsibleRun},
      {"helm release through its notes and their blank lines", "$ kubectl config use-context prod\n",
       "$ helm upgrade --install web ./chart\nRelease \"web\" has been upgraded. Happy Helming!\nNAME: web\n"
       "LAST DEPLOYED: Mon Dec 14 21:30:02 2026\nSTATUS: deployed\nNOTES:\n1. Get the URL:\n\n  kubectl get svc web\n\n"
       "Enjoy the chart.\n",
       "$ kubectl get pods\n", RegionKind::HelmRun},
      {"helm status block without its command, prose after it", "",
       "NAME: web\nLAST DEPLOYED: Mon Dec 14 21:30:02 2026\nNAMESPACE: prod\nSTATUS: failed\n"
       "Error: UPGRADE FAILED: 2 errors occurred:\n\t* Deployment.apps \"w0\" is invalid\n",
       "\nSome prose a reader wrote after the run,\nover a few lines\nthat no tool wrote\nat all.\n", RegionKind::HelmRun},
      {"helm notes in a traced CI job end at the next traced command", "+ helm upgrade --install web ./chart\n",
       "Release \"web\" has been upgraded. Happy Helming!\nNAME: web\nLAST DEPLOYED: Mon Dec 14 21:30:02 2026\n"
       "STATUS: deployed\nNOTES:\nGet the URL:\n\n  kubectl get svc web\n",
       "\n+ kubectl rollout status deploy/web\nWaiting for deployment \"web\" rollout to finish\n"
       "deployment \"web\" successfully rolled out\n", RegionKind::HelmRun},
      // Nothing follows the notes on the chart's behalf: another tool's output opening a line ends them.
      {"helm notes end where a listing opens without its command", "",
       "$ helm install db ./chart\nNAME: db\nLAST DEPLOYED: Mon Dec 14 21:30:02 2026\nSTATUS: deployed\nNOTES:\n"
       "Get the password:\n\n  kubectl get secret db\n\nNAME   TYPE   DATA   AGE (sample)\n  is indented here\n",
       "\nNAME      READY   STATUS    RESTARTS   AGE\ndb-0      0/1     Pending   0          12s\n", RegionKind::HelmRun},
      {"helm notes end where a time-stamped log opens", "",
       "$ helm upgrade web ./chart\nRelease \"web\" has been upgraded. Happy Helming!\nNAME: web\n"
       "LAST DEPLOYED: Mon Dec 14 21:30:02 2026\nNOTES:\nEnjoy.\n",
       "2026-12-14T21:30:09Z web started\n2026-12-14 21:30:10,118 ERROR web: db refused\n", RegionKind::HelmRun},
      {"helm release after a user's prompt", "dev@box:~$ ls\nchart\n",
       "dev@box:~/chart$ helm upgrade web ./chart\nRelease \"web\" has been upgraded. Happy Helming!\nNAME: web\n"
       "LAST DEPLOYED: Mon Dec 14 21:30:02 2026\nNOTES:\nEnjoy.\n",
       "dev@box:~/chart$ ls\n", RegionKind::HelmRun},
      {"pulumi preview over its blank lines", "$ cd infra\n",
       "$ pulumi preview --stack dev\nPreviewing update (dev)\n\n     Type                 Name      Plan\n"
       " +   pulumi:pulumi:Stack  shop-dev  create\n +   \u2514\u2500 aws:s3:BucketV2  assets    create\n\n"
       "Diagnostics:\n  aws:s3:BucketV2 (assets):\n    warning: bucket names are global\n\nOutputs:\n"
       "  + bucket : output<string>\n\nResources:\n    + 2 to create\n",
       "\n$ pulumi up --yes\n", RegionKind::PulumiRun},
      {"nginx error log", "$ tail -n 4 /var/log/nginx/error.log\n",
       "2026/12/14 22:37:27 [notice] 10061#10061: start worker process 10064\n"
       "2026/12/14 22:37:32 [crit] 10064#10064: *17 stat() \"/srv/a\" failed (13: Permission denied)\n"
       "2026/12/14 22:37:32 [crit] 10064#10064: *17 stat() \"/srv/a\" failed (13: Permission denied)\n"
       "2026/12/14 22:37:32 [info] 10064#10064: *17 client 127.0.0.1 closed keepalive connection\n",
       "127.0.0.1 - - [14/Dec/2026:21:03:23 +0000] \"GET / HTTP/1.1\" 200 3 \"-\" \"curl/7.88.1\"\n", RegionKind::AccessLog},
      {"gitlab job with script lines and its verdict", "",
       "section_start:1700000000:build\x1b[0KBuild\n$ make test\nok 1\nok 1\nsection_end:1700000009:build\x1b[0K\n"
       "\x1b[31;1mERROR: Job failed: exit code 1\x1b[0;m\n",
       "", RegionKind::CiLog},
  };
  for (const Case& c : cases) {
    const std::string text = c.before + c.region + c.after;
    const auto regions = find_document_regions(text);
    ASSERT_EQ(regions.size(), 1u) << c.name;
    EXPECT_EQ(text.substr(regions[0].begin, regions[0].end - regions[0].begin), c.region) << c.name;
    EXPECT_EQ(regions[0].kind, c.kind) << c.name;
    const auto lines_before = std::count(c.before.begin(), c.before.end(), '\n');
    EXPECT_EQ(regions[0].first_line, static_cast<uint64_t>(lines_before + 1)) << c.name;
    EXPECT_EQ(regions[0].last_line,
              static_cast<uint64_t>(lines_before + std::count(c.region.begin(), c.region.end(), '\n')))
        << c.name;
  }
}

TEST(DocumentRegions, TextsThatOnlyLookLikeDocumentsHoldNone) {
  const std::vector<std::string> texts = {
      "[INFO] Building module\n[INFO] done\n[INFO] ok\n[INFO] ok\n",               // brackets closing on their line
      "{\n  words JSON never holds\n}\nmore text after it, long enough to be read at all\n",  // a line JSON never has
      "<?xml version=\"1.0\"?>\n<root>\n<a/>\n<a/>\n" + repeat("text\n", 5),           // root never closed
      "diff --git a/x b/x\nindex 1..2 100644\n--- a/x\n+++ b/x\n" + repeat("prose\n", 5),  // no hunk
      "$ ls -la\ntotal 0\n. ..\n. ..\n$ pwd\n/home\n/home\n/home and some more words\n",   // not a vcs command
      "::group::Build\nok\nok\nok and enough text to pass the smallest size\n",              // never closed
      "Error: thing\nWarning: other\nInfo: more text that is long enough to be read at all\n",  // no block key
      "intro line\n# Title\n\n## Usage\nmore words, enough to be read at all by the scan\n",  // title not first
      "# Title\nprose without any section heading\nover lines long enough to be read\n",     // no section
      "failures:\n    tests::a\n    tests::b\n    tests::c and more words to be long enough\n",  // no YAML keys
      "see docs(intro): error TS codes\nnext(1,2): error TS1: x\nmore text that is long enough\n",  // no script path
      "[INFO] x = 1\nname = value\nother = value and text that is long enough to read\n",  // no table header
      "readme.c: see below\nmain.c: the entry point\nutil.c: helpers, and a line long enough to read\n",  // no place
      "my file.c:3:5: error: x\nnotes on a.c +3:1: warning: y\nmy file.c:4:1: error: z, long enough\n",  // blanks in the source
      "my file.c(3,5): error C1: x\nmy a.c(4,1): error C2: y\nmy file.c(5,1): error C3: z, long enough\n",  // and before '('
      "a b c [14/Dec/2026] \"x\"\na b c [14/Dec/2026] \"x\"\na b c [no time here at all] \"x\" more\n",  // no clock
      "Terraform is a tool.\nIt reads files.\nPlan: write more prose here, long enough to be read at all\n",  // no opening
      "Run it so:\nterraform plan -out plan.tfplan\nhelm upgrade web ./chart\npulumi up --yes, with more words\n",  // no prompt
      "PLAY [web] ****\nTASK [a] ****\nok: [web1]\n^C [ERROR]: User interrupted execution, no recap follows\n",  // no recap
      "2026/12/14 22:37:27 [notice] x\n2026/12/14 22:37:27 [notice] 1: y\n2026/12/14 22:37:27 [Notice] 1#1: z, long\n",  // no ids
      "Normal Pulled pod/a\n{\"msg\":\"a\"}\n{\"msg\":\"b\"}\n{\"msg\":\"c\"}\nNormal Pulled pod/b and more text\n",  // objects among other lines
      "go: downloading x v1\n{\"Action\":\"run\"}\n{\"Action\":\"run\"}\n{\"Action\":\"pass\"}\n",  // the tool's own line right above
      "[INFO] Scanning for projects...\n[[package]\nname = \"a\"\nversion = \"1\"\nedition = \"2021\"\n",  // array never closed
      // A blank opening the line: no source, script, first field or prompt stands there.
      " a.c:3:5: error: x\n a.c:4:1: warning: y\n In file included from a.h:2,\n a.c:5:1: error: z, long enough\n",
      " a.c: In function 'f':\n a.c(3,5): error C2065: x\n 2 warnings generated.\n a.c:5:1: error: and more\n",
      " src/a.ts(3,7): error TS2322: x\n src/b.ts:1:1 - error TS2304: y\n src/c.ts(1,1): error TS1: long enough\n",
      repeat(" 10.0.0.1 - - [14/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 1\n", 3),
      "intro\n dev@box:~/repo$ git status\nOn branch main\nnothing to commit, and more words long enough\n",
  };
  for (const std::string& text : texts) EXPECT_TRUE(find_document_regions(text).empty()) << text;
}

TEST(DocumentRegions, ARegionAtTheTextsEndTakesItsLastLineWhateverEndsIt) {
  // The last line of a diff that closes the text ends in a line feed, CR LF, two carriage returns and a
  // line feed (the first kept in the line), a lone carriage return past the last line feed, or nothing.
  std::string diff = diff_text();
  diff.pop_back();
  for (const std::string end : {"\n", "\r\n", "\r\r\n", "\r", ""}) {
    const std::string before = "Some prose.\n\n";
    const std::string text = before + diff + end;
    const auto regions = find_document_regions(text);
    ASSERT_EQ(regions.size(), 1u) << testing::PrintToString(end);
    EXPECT_EQ(regions[0].kind, RegionKind::Diff);
    EXPECT_EQ(regions[0].begin, before.size()) << testing::PrintToString(end);
    EXPECT_EQ(regions[0].end, text.size()) << testing::PrintToString(end);
    EXPECT_EQ(regions[0].first_line, 3u);
    EXPECT_EQ(regions[0].last_line, 2u + static_cast<uint64_t>(std::count(diff.begin(), diff.end(), '\n')) + 1u)
        << testing::PrintToString(end);
  }
}

TEST(DocumentRegions, BoundsAreKept) {
  // A build run past its bound is no region; neither is a JSON document past the document bound.
  std::string run;
  for (int i = 0; run.size() <= kBuildRegionMaxBytes; ++i) run += "[" + std::to_string(i) + "/99999] Building C object x.o\n";
  EXPECT_TRUE(find_document_regions(run).empty());
  std::string big = "[\n";
  while (big.size() <= kDocumentRegionMaxBytes) big += "  \"an element of a long array of strings\",\n";
  big += "  \"last\"\n]\n";
  EXPECT_TRUE(find_document_regions(big).empty());
}

TEST(DocumentRegions, ABuildRunReadsToItsStopHoweverFarAway) {
  // A build run reads on to the next prompt (or Ninja's last line), tens of thousands of lines away: the
  // line it stops at, the last line it takes and so the regions after it are the same wherever that line
  // falls. Lines of 70 bytes: 16 Ki of them already pass the bound of a build run.
  auto ninja = [](size_t k) {
    std::string line = "[" + std::to_string(k) + "/99999] Building CXX object src/core/module/file.cpp.o";
    line.resize(69, ' ');
    return line + "\n";
  };
  auto prose = [](size_t k) {
    std::string line = "plain words of a log line that no tool writes, number " + std::to_string(k);
    line.resize(69, '.');
    return line + "\n";
  };
  const std::string short_run = "[1/3] Building C object a.o\n[2/3] Building C object b.o\n[3/3] Linking C executable x\n";
  const std::string tail = "the build is done and the report follows\nnothing more\n";
  struct Stop {
    size_t at;       // lines of the long run before the line it stops at
    const char* line;
  };
  // Around the ends of the blocks of lines the scan reads, inside and at the start of later ones: the
  // first, read alone, ends at line 1025, and each one after it holds 4096 lines (17409 opens one).
  const Stop stops[] = {{17408, "$ ls\n"},         {17409, "$ ls\n"},         {17410, "$ ls\n"},
                        {16383, "$ ls\n"},         {16384, "$ ls\n"},         {16385, "$ ls\n"},
                        {20000, "user@host:~$ make\n"}, {32769, "$ ls\n"},   {70000, "$ ls\n"},
                        {40000, "ninja: build stopped: subcommand failed.\n"}};
  for (const Stop& stop : stops) {
    std::string text;
    for (size_t k = 0; k < stop.at; ++k) text += ninja(k);
    const size_t stop_begin = text.size();
    text += stop.line;
    const size_t run_begin = text.size();
    text += short_run + tail;
    // Lines after the stop reach into blocks of lines the scan must not take.
    for (size_t k = 0; k < 40000; ++k) text += prose(k);
    const auto regions = find_document_regions(text);
    ASSERT_EQ(regions.size(), 1u) << stop.at;
    // After a prompt the short run is a region of its own; Ninja's last line opens a run of its own that
    // takes the short run in.
    const bool ninja_stop = std::string_view(stop.line).starts_with("ninja: ");
    EXPECT_EQ(regions[0].begin, ninja_stop ? stop_begin : run_begin) << stop.at;
    EXPECT_EQ(regions[0].end, run_begin + short_run.size()) << stop.at;
    EXPECT_EQ(regions[0].kind, RegionKind::Build) << stop.at;
  }
  // A short run with no prompt after it: its last line is the run's last line when no later line of the
  // run stands far away, whichever block of lines that later line falls in.
  for (size_t far : {size_t{0}, size_t{16000}, size_t{16385}, size_t{17405}, size_t{17406}, size_t{50000}}) {
    std::string text = short_run;
    for (size_t k = 0; k < 60000; ++k) text += k == far && far != 0 ? ninja(k) : prose(k);
    text += tail;
    const auto regions = find_document_regions(text);
    if (far == 0) {
      ASSERT_EQ(regions.size(), 1u);
      EXPECT_EQ(regions[0].begin, 0u);
      EXPECT_EQ(regions[0].end, short_run.size());
    } else {
      EXPECT_TRUE(regions.empty()) << far;  // the run reaches past its bound
    }
    const auto doc = ql::api::compress(text);
    ASSERT_TRUE(doc.ok);
    const auto back = ql::api::decompress(doc.text);
    ASSERT_TRUE(back.ok);
    EXPECT_TRUE(back.text == text) << far;
  }
}

TEST(DocumentRegions, EscapesAreSeenWhereverALongTextHoldsThem) {
  // A pretty compiler's lines are read without their terminal escapes. A long text is searched for them in
  // blocks: the only escapes in its first block, its last one or its last line (no line feed after it)
  // are seen as in a short text.
  const std::string run =
      "\x1b[96msrc/a.ts\x1b[0m:\x1b[93m3\x1b[0m:\x1b[93m7\x1b[0m - \x1b[91merror\x1b[0m\x1b[90m TS2322: \x1b[0mType 's'.\n\n"
      "\x1b[7m3\x1b[0m const x: number = 's';\n\n"
      "\x1b[96msrc/b.ts\x1b[0m:\x1b[93m1\x1b[0m:\x1b[93m1\x1b[0m - \x1b[91merror\x1b[0m\x1b[90m TS2304: \x1b[0mNo 'y'.\n\n"
      "\nFound 2 errors in 2 files.\n";
  std::string prose;
  for (size_t k = 0; prose.size() < (size_t{3} << 20); ++k) {
    prose += "plain words of a log line that no tool writes, number " + std::to_string(k) + "\n";
  }
  const auto short_regions = find_document_regions("$ tsc\n" + run + "$ ls\n");
  ASSERT_EQ(short_regions.size(), 1u);
  ASSERT_EQ(short_regions[0].kind, RegionKind::TscRun);
  const size_t run_bytes = short_regions[0].end - short_regions[0].begin;
  struct Place {
    const char* name;
    std::string before, after;
  };
  const Place places[] = {{"first block", "$ tsc\n", "$ ls\n" + prose},
                          {"last block", prose + "$ tsc\n", "$ ls\n"},
                          {"last line", prose + "$ tsc\n", "$ ls \x1b[0m"}};
  for (const Place& place : places) {
    const std::string text = place.before + run + place.after;
    const auto regions = find_document_regions(text);
    ASSERT_EQ(regions.size(), 1u) << place.name;
    EXPECT_EQ(regions[0].kind, RegionKind::TscRun) << place.name;
    EXPECT_EQ(regions[0].begin, place.before.size()) << place.name;
    EXPECT_EQ(regions[0].end - regions[0].begin, run_bytes) << place.name;
  }
  // Escapes in no more than the last line: that line shown without them is a prompt's.
  const std::string closed = prose + "$ git status\nOn branch main\nnothing to commit, working tree clean\n";
  EXPECT_EQ(find_document_regions(closed + "\x1b[0m$ ls").size(), find_document_regions(closed + "$ ls").size());
}

TEST(DocumentRegions, AnchorsThatNeverCloseCostLinearTime) {
  // Every line opens a CI group, a JSON array, a markup root, a cargo test run, a configuration document or
  // a playbook run that never closes or holds too few entries: each is read once.
  for (const std::string& line : {std::string("::group::x\n"), std::string("[\n"), std::string("<html>\n"),
                                  std::string("running 1 tests\n"), std::string("spec:\n  x\nprose\n"),
                                  std::string("[t]\n# c\n"), std::string("PLAY [p] ****\n")}) {
    const std::string text = repeat(line, 200000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(find_document_regions(text).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, ql_test::time_limit(std::chrono::seconds(2))) << line;
  }
}

TEST(DocumentRegions, PiecesAreNeverCutInsideAKeptRange) {
  std::string text;
  for (int i = 0; text.size() < 3 * 1024 * 1024; ++i) text += "line " + std::to_string(i) + " of a long text\n";
  const StreamReader reader = StreamReader::from_str_borrowed(text);
  const auto free_cuts = reader.split_for_parallel(16);
  ASSERT_GT(free_cuts.size(), 2u);
  // A range over the second cut, from a line start to a line end.
  const size_t cut = static_cast<size_t>(free_cuts[1].offset);
  const size_t begin = text.rfind('\n', cut - 100) + 1;
  const size_t end = text.find('\n', cut + 200000) + 1;
  const std::vector<std::pair<size_t, size_t>> keep = {{begin, end}};
  const auto pieces = reader.split_for_parallel(16, keep);
  std::string joined;
  for (const auto& p : pieces) {
    const size_t at = static_cast<size_t>(p.offset);
    EXPECT_FALSE(at > begin && at < end) << at;
    joined += p.text.view();
  }
  EXPECT_EQ(joined, text);
}

namespace {

// The document of the text compressed on one thread, after checking that each of `threads` gives the same.
std::string expect_one_document_on_every_thread_count(const std::string& text, std::initializer_list<size_t> threads) {
  auto once = [&](size_t count) {
    CompressionPipeline pipeline(ql::api::default_pipeline_config(), ql::registry::get_plugins(), ql::core::metrics::MetricsCollector{});
    pipeline.set_parallel_threads(count);
    auto out = pipeline.compress_str(text);
    EXPECT_TRUE(out.has_value());
    out->metadata.processing_time_ms = {};
    return ql::core::output::write_output(*out);
  };
  const std::string first = once(1);
  for (size_t count : threads) {
    // A difference is shown where it starts: a rare one is then read from the run that met it.
    const std::string got = once(count);
    const size_t at = static_cast<size_t>(std::ranges::mismatch(got, first).in1 - got.begin());
    const size_t from = at > 160 ? at - 160 : 0;
    EXPECT_TRUE(got == first) << count << " threads: documents of " << first.size() << " and " << got.size()
                              << " bytes differ from byte " << at << "\none thread: " << first.substr(from, 320)
                              << "\n" << count << " threads: " << got.substr(from, 320);
  }
  return first;
}

}  // namespace

TEST(DocumentRegions, TheParallelRoadGivesOneDocumentWithRegionsAcrossItsCuts) {
  // Pretty JSON documents (stack events among them), newline-delimited JSON, diffs (echoed too), compiler
  // runs, Xcode steps, Terraform, Ansible, Helm and Pulumi runs and access logs over 1 MiB of text: whatever
  // the thread count, one document.
  std::string text;
  for (int i = 0; text.size() < 1200 * 1024; ++i) {
    text += "plain log line " + std::to_string(i % 50) + " with a/path/to/file" + std::to_string(i % 7) + ".c\n";
    if (i % 500 == 0) text += json_text() + diff_text();
    if (i % 700 == 0) {
      text += "src/a.ts(3,7): error TS2322: Type 'string' is not assignable.\nsrc/b.ts(1,1): error TS2304: No 'x'.\n"
              "src/b.ts(2,1): error TS2304: No 'y'.\n";
      text += "CompileC /d/a.o /s/a.c (in target 'App' from project 'App')\n    cd /s\n\n"
              "Ld /d/App normal (in target 'App' from project 'App')\n    cd /s\n\n";
    }
    if (i % 900 == 0) {
      text += "$ git diff HEAD~1\n" + diff_text();
      text += "$ terraform plan\n\nTerraform will perform the following actions:\n\n" +
              repeat("  # aws_instance.app will be created\n  + resource \"aws_instance\" \"app\" {\n"
                     "      + id = (known after apply)\n    }\n\n", 6) +
              "Plan: 6 to add, 0 to change, 0 to destroy.\n";
      text += repeat("127.0.0.1 - - [14/Dec/2026:21:03:23 +0000] \"GET /health HTTP/1.1\" 200 3 \"-\" \"curl/7.88.1\"\n", 12);
    }
    if (i % 1100 == 0) {
      text += "$ ansible-playbook site.yml\n\nPLAY [web] ****\n\n" +
              repeat("TASK [pkgs] ****\nok: [web1] => (item=curl)\nfailed: [web2] (item=x) => {\"msg\": \"gone\"}\n\n", 5) +
              "PLAY RECAP ****\nweb1                       : ok=5    changed=0\n";
      text += "$ helm install web ./chart\nNAME: web\nLAST DEPLOYED: Mon Dec 14 21:30:02 2026\nSTATUS: deployed\nNOTES:\n" +
              repeat("Get the URL:\n\n  kubectl get svc web\n\n", 4);
      text += "$ pulumi preview\nPreviewing update (dev)\n\n" +
              repeat(" +   \u251c\u2500 aws:s3:BucketV2  assets  create\n", 6) + "\nResources:\n    + 6 to create\n";
    }
    if (i % 1300 == 0) {
      text += "\n" + repeat("{\"level\":\"info\",\"event\":\"request served\",\"path\":\"/api/items\"}\n", 30) +
              "{\"level\":\"error\",\"event\":\"upstream timeout\"}\n\n";
      text += "$ aws cloudformation describe-stack-events --stack-name s --output json\n{\n  \"StackEvents\": [\n" +
              repeat("    {\n      \"Timestamp\": \"2026-12-15T01:00:01Z\",\n      \"ResourceStatus\": \"CREATE_IN_PROGRESS\",\n"
                     "      \"ResourceType\": \"AWS::S3::Bucket\"\n    },\n", 8) +
              "    {}\n  ]\n}\n";
    }
  }
  expect_one_document_on_every_thread_count(text, {2, 4, 8});
}

TEST(DocumentRegions, AnObjectsKeysKeepOneOrderWhicheverChunkDrawsThemFirst) {
  // The first chunk ends with an object of two long keys, read after all of its plain lines; each later
  // chunk opens with an object holding the second key alone, read at once by the threads beside it. The
  // second key is then given its number before the first is, though the text names the first before it.
  const auto object = [](const std::string& members) {
    return "$ aws cloudformation describe-stack-events --stack-name s --output json\n{\n  \"StackEvents\": [\n" +
           repeat("    {\n      \"Timestamp\": \"2026-12-15T01:00:01Z\",\n" + members + "    },\n", 8) + "    {}\n  ]\n}\n";
  };
  const std::string both = object("      \"ResourceStatus\": \"CREATE_IN_PROGRESS\",\n      \"ResourceType\": \"AWS::S3::Bucket\"\n");
  const std::string second = object("      \"ResourceType\": \"AWS::S3::Bucket\"\n");
  constexpr size_t kChunk = size_t{256} << 10;
  std::string text;
  size_t line = 0;
  const auto plain_to = [&](size_t bytes) {
    while (text.size() < bytes) text += "plain line " + std::to_string(line++) + " of a long text that names no key\n";
  };
  plain_to(kChunk - 4096);
  text += both;
  for (size_t chunk = 1; chunk < 16; ++chunk) {
    plain_to(chunk * kChunk + 2048);
    text += second;
  }
  plain_to(16 * kChunk - 1024);
  EXPECT_NE(expect_one_document_on_every_thread_count(text, {4, 8}).find("$JSON|"), std::string::npos);
}

TEST(DocumentRegions, RegionsAreFoundWhereverPlainLinesPutThem) {
  // Plain lines before, between and after two documents, as many as the reading asks at once and around
  // that: each document is found at its own lines.
  auto plain = [](size_t n) {
    std::string text;
    for (size_t k = 0; k < n; ++k) text += "the worker moved on to item " + std::to_string(k) + " of the queue\n";
    return text;
  };
  for (size_t before : {size_t{0}, size_t{63}, size_t{64}, size_t{65}, size_t{4097}, size_t{70000}}) {
    for (size_t between : {size_t{1}, size_t{64}, size_t{3000}}) {
      const std::string head = plain(before);
      const std::string middle = "\n" + plain(between) + "\n";
      const std::string text = head + json_text() + middle + diff_text() + plain(5);
      const auto regions = find_document_regions(text);
      ASSERT_EQ(regions.size(), 2u) << before << " " << between;
      EXPECT_EQ(regions[0].kind, RegionKind::Json) << before << " " << between;
      EXPECT_EQ(regions[0].begin, head.size()) << before << " " << between;
      EXPECT_EQ(regions[1].kind, RegionKind::Diff) << before << " " << between;
      EXPECT_EQ(regions[1].begin, head.size() + json_text().size() + middle.size()) << before << " " << between;
    }
  }
}

TEST(DocumentRegions, ALongTextsDocumentsKeepTheirPlacesAndLineNumbers) {
  // Texts of megabytes, their line ends LF or CRLF and a last line ended by lone carriage returns: a
  // document just before, across and after each whole megabyte is found at its bytes and its lines.
  auto with_ends = [](const std::string& text, const std::string& end) {
    std::string out;
    for (char c : text) {
      if (c == '\n') {
        out += end;
      } else {
        out += c;
      }
    }
    return out;
  };
  for (const std::string end : {"\n", "\r\n"}) {
    const std::string line = with_ends("the worker moved on to the next item of the queue\n", end);
    const std::string diff = with_ends(diff_text(), end);
    for (size_t lines_before : {size_t{20000}, size_t{20558}, size_t{20970}, size_t{41100}}) {
      SCOPED_TRACE(lines_before);
      const std::string head = repeat(line, static_cast<int>(lines_before));
      expect_only_diff_after(head, diff, head + diff + repeat(line, 40000) + "a last line\rwithout a line feed");
    }
  }
}

TEST(DocumentRegions, LineEndsAreReadWhereverTheyFallInTheTextsBytes) {
  // Prose of every length from 0 to 130 bytes before a CRLF diff, and blank and CR-only lines around it:
  // the carriage return and the line feed of each line end fall at every place of the text's bytes, one
  // on each side of a boundary of the line-feed scan at some length. The region keeps its bytes and lines.
  std::string diff;
  for (char c : diff_text()) diff += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const std::string blanks : {"", "\r\n\r\n", "\n\r\r\n"}) {
    for (size_t pad = 0; pad <= 130; ++pad) {
      SCOPED_TRACE(pad);
      const std::string head = std::string(pad, 'x') + "\r\n" + blanks;
      expect_only_diff_after(head, diff, head + diff + "after\r\nthe end\r");
    }
  }
}

TEST(DocumentRegions, LineMarksAreFoundWhereverTheyStandInTheLine) {
  // A tsc diagnostic's "TS" and an access log's '[' and '"' at every place a line's bytes are read from, in
  // lines of 32 bytes and more (the opening line the first of the text or under a plain line).
  for (size_t pad = 0; pad < 72; ++pad) {
    const std::string dir(pad + 1, 'd');
    const std::string tsc = "src/" + dir + "/a.ts(3,7): error TS2322: x\n";
    const std::string tsc_text = "plain words\n" + tsc + tsc + tsc + "plain words after\n";
    auto regions = find_document_regions(tsc_text);
    ASSERT_EQ(regions.size(), 1u) << pad;
    EXPECT_EQ(regions[0].kind, RegionKind::TscRun) << pad;
    EXPECT_EQ(regions[0].first_line, 2u) << pad;

    const std::string user(pad + 1, 'u');
    const std::string hit = "10.0.0.1 - " + user + " [14/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 1\n";
    const std::string log_text = "plain words\n" + hit + hit + hit + "plain words after\n";
    regions = find_document_regions(log_text);
    ASSERT_EQ(regions.size(), 1u) << pad;
    EXPECT_EQ(regions[0].kind, RegionKind::AccessLog) << pad;
    EXPECT_EQ(regions[0].first_line, 2u) << pad;
  }
  // A prompt's '@' near the start of a short line (16 to 31 bytes among them) under a plain line.
  for (size_t pad = 0; pad < 24; ++pad) {
    const std::string prompt = "u@h:~/" + std::string(pad, 'r') + "$ git status\n";
    const std::string text = "plain words\n" + prompt + "On branch main\n\n\tmodified:   a.c\n";
    const auto regions = find_document_regions(text);
    ASSERT_EQ(regions.size(), 1u) << prompt;
    EXPECT_EQ(regions[0].kind, RegionKind::EchoedVcs) << prompt;
    EXPECT_EQ(regions[0].first_line, 2u) << prompt;
  }
  // The '@' at every place of lines of 32 bytes and more, those between two steps of sixteen or of
  // thirty-two bytes, and in the last step's overlap, among them.
  for (size_t name = 1; name <= 64; ++name) {  // a prompt's user name is 64 bytes at most
    const std::string prompt = std::string(name, 'u') + "@h:~/src$ git status\n";
    const std::string text = "plain words\n" + prompt + "On branch main\n\n\tmodified:   a.c\n";
    const auto regions = find_document_regions(text);
    ASSERT_EQ(regions.size(), 1u) << prompt;
    EXPECT_EQ(regions[0].kind, RegionKind::EchoedVcs) << prompt;
    EXPECT_EQ(regions[0].first_line, 2u) << prompt;
  }
}

TEST(DocumentRegions, ATranscriptsCommandsOpenWhatTheyOpenAloneHoweverOftenTheyCome) {
  // Commands after prompts, each over two lines of output. Under a plain line each opens what it opens
  // alone; in a transcript of any two of them, again and again, each opens the same at its own lines:
  // one prompt written before, a command run before, a command of the same length and the same first
  // and last bytes ("/usr/bin/gxt") or a prompt opening with the bytes of another change nothing.
  const std::vector<std::string> commands = {
      "u@h:~/repo$ git status",        "u@h:~/repo$ make -j4",        "u@h:~/repo$ git log -n 3",
      "u@h:~/repo$ /usr/bin/git status", "u@h:~/repo$ /usr/bin/gxt status", "u@h:~/repo$ $ git status",
      "u@h:~/repo/sub$ git status",    "u@h:~/r\xc3\xa9po$ git status", "u@h:~/r\xc3\xa9po$ make",
      "[u@h repo]$ git status",        "PS C:\\repo> git status",     "$ git status",
      "$ ls",                          "u@h:~/repo$ git",             "u@h:~/repo$ ",
      "u@h:~/re$ git status"};
  const std::string head = "the plain words of a first line, before the transcript\n";
  auto block = [](const std::string& command) { return command + "\nOn branch main\nnothing to commit, clean\n"; };
  std::vector<std::vector<DocumentRegion>> alone;
  for (const std::string& command : commands) alone.push_back(find_document_regions(head + block(command)));
  ASSERT_EQ(alone[0].size(), 1u);
  EXPECT_EQ(alone[0][0].kind, RegionKind::EchoedVcs);
  EXPECT_TRUE(alone[1].empty());
  ASSERT_EQ(alone[3].size(), 1u);
  EXPECT_TRUE(alone[4].empty());
  for (size_t a = 0; a < commands.size(); ++a) {
    for (size_t b = 0; b < commands.size(); ++b) {
      SCOPED_TRACE(commands[a] + " | " + commands[b]);
      std::string text = head;
      std::vector<DocumentRegion> expected;
      for (const size_t c : {a, b, a, b, a}) {
        const size_t at = text.size() - head.size();
        const auto lines = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')) - 1;
        for (DocumentRegion region : alone[c]) {
          region.begin += at, region.end += at, region.first_line += lines, region.last_line += lines;
          expected.push_back(region);
        }
        text += block(commands[c]);
      }
      const auto regions = find_document_regions(text);
      ASSERT_EQ(regions.size(), expected.size());
      for (size_t r = 0; r < regions.size(); ++r) {
        EXPECT_EQ(regions[r].kind, expected[r].kind) << r;
        EXPECT_EQ(regions[r].begin, expected[r].begin) << r;
        EXPECT_EQ(regions[r].end, expected[r].end) << r;
        EXPECT_EQ(regions[r].first_line, expected[r].first_line) << r;
        EXPECT_EQ(regions[r].last_line, expected[r].last_line) << r;
      }
    }
  }
}

TEST(DocumentRegions, OpeningsUnderAListingOfPathsAreFoundWhereverTheirSignsStand) {
  // A listing's paths open nothing, told from their first bytes and from the bytes they hold, read over the
  // text sixty-four at a time. Under them, lines that open a region by a byte anywhere in the line (a
  // compiler's ':', an escape, Maven's closing '.') or past their blanks (cargo's heading) are found with
  // that byte at every place of a step.
  struct Opening {
    const char* name;
    std::string (*lines)(const std::string& pad);
    RegionKind kind;
    uint64_t lines_in_region;
  };
  const Opening openings[] = {
      {"compiler",
       [](const std::string& pad) { return repeat("/src/" + pad + "/a.c:3:5: error: x\n", 3); },
       RegionKind::Build, 3},
      {"maven",
       [](const std::string& pad) {
         return "(cd " + pad + ") [INFO] Scanning for projects...\n[INFO] Building x\n[INFO] BUILD SUCCESS\n";
       },
       RegionKind::MavenRun, 3},
      {"escaped tsc",
       [](const std::string& pad) { return repeat("\x1b[1msrc/" + pad + "/a.ts:3:7 - error TS2322: x\x1b[0m\n", 3); },
       RegionKind::TscRun, 3},
      {"cargo",
       [](const std::string& pad) {
         return "     Running unittests src/" + pad +
                ".rs (target/debug/deps/x)\nrunning 2 tests\ntest a ... ok\ntest result: ok. 2 passed; 0 failed\n";
       },
       RegionKind::CargoTest, 4},
  };
  std::string listing;
  for (int k = 0; k < 40; ++k) listing += "/usr/include/" + std::string(static_cast<size_t>(k % 7 + 1), 'x') + "/h.h\n";
  const std::string after = "/usr/include/after.h\n/usr/include/more/x.h\n";
  for (const Opening& opening : openings) {
    for (size_t pad = 1; pad <= 70; ++pad) {
      SCOPED_TRACE(std::string(opening.name) + " " + std::to_string(pad));
      const std::string text = listing + opening.lines(std::string(pad, 'd')) + after;
      const auto regions = find_document_regions(text);
      ASSERT_EQ(regions.size(), 1u);
      EXPECT_EQ(regions[0].kind, opening.kind);
      EXPECT_EQ(regions[0].first_line, 41u);
      EXPECT_EQ(regions[0].last_line, 40u + opening.lines_in_region);
    }
  }
}

TEST(DocumentRegions, AnIndentedOpeningIsReadPastBlanksOfAnyLength) {
  // Blanks (spaces and tabs) before a document's first byte are passed over sixteen at a time: the opening
  // is found past runs shorter than one step, of one step and longer; a line of blanks alone opens none.
  for (size_t pad = 0; pad < 40; ++pad) {
    std::string blanks;
    for (size_t k = 0; k < pad; ++k) blanks += k % 5 == 3 ? '\t' : ' ';
    const std::string head = "plain words\n" + blanks + "\n";
    std::string indented;
    for (size_t at = 0, next; at < json_text().size(); at = next) {
      next = json_text().find('\n', at) + 1;
      indented += blanks + json_text().substr(at, next - at);
    }
    const auto regions = find_document_regions(head + indented + "plain words after\n");
    ASSERT_EQ(regions.size(), 1u) << pad;
    EXPECT_EQ(regions[0].kind, RegionKind::Json) << pad;
    EXPECT_EQ(regions[0].first_line, 3u) << pad;
  }
}

TEST(DocumentRegions, ACompilersLineIsToldByItsFirstBlankColonOrParenWhereverItStands) {
  // The source before a compiler line's first ':' or '(' holds no blank: the first of the three is found
  // sixteen bytes at a time, at every place here; a line with a blank before its colon opens no build run.
  for (size_t pad = 1; pad < 40; ++pad) {
    const std::string dir(pad, 'd');
    for (const std::string& line : {"src/" + dir + "/a.c:3:5: error: bad\n", "src/" + dir + "/a.c(3,5): error: bad\n"}) {
      const std::string text = "plain words\n" + line + line + line + "plain words after\n";
      const auto regions = find_document_regions(text);
      ASSERT_EQ(regions.size(), 1u) << line;
      EXPECT_EQ(regions[0].kind, RegionKind::Build) << line;
      EXPECT_EQ(regions[0].first_line, 2u) << line;
    }
    const std::string spaced = "src/" + std::string(pad, 'd') + " x/a.c:3:5: error: bad\n";
    EXPECT_TRUE(find_document_regions("plain words\n" + spaced + spaced + spaced + "plain words after\n").empty())
        << spaced;
  }
}

// The line list of a long text (16 bytes a line: 8 MiB here) lies in pages mapped for it: the thread that
// finds the regions is left no hole that size in its heap, which the call's work on other threads would
// not fill. A large block freed first raises the C allocator's threshold for mapping blocks alone, as a
// host's large blocks do, so that a list taken from the heap would stay there once freed.
TEST(DocumentRegions, ALongTextsLinesLeaveNoFreeMemoryInTheHeapOfTheThreadThatFoundThem) {
  if (ql_test::kUnderSanitizer) GTEST_SKIP() << "malloc is the sanitizer's";
#if defined(__GLIBC__)
  { std::vector<char> large(size_t{24} << 20, 'x'); }
  const std::string text = repeat("abcdefg\n", 512 * 1024);
  size_t free_before = 0, free_after = 0;
  std::thread finder([&] {
    free_before = mallinfo2().fordblks;
    EXPECT_TRUE(find_document_regions(text).empty());
    free_after = mallinfo2().fordblks;
  });
  finder.join();
  EXPECT_LT(free_after, free_before + (size_t{2} << 20));
#else
  GTEST_SKIP() << "the heap's free bytes are read from glibc";
#endif
}
