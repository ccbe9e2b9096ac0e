// The six infrastructure-tool summarisers: each compactor against a table of cases (the summary with its
// dictionary tokens resolved, and how many path tokens it wrote), and the plugin shape around them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin_test_support.hpp"
#include "plugins/ansible_plugin/types.hpp"
#include "plugins/bazel_plugin/types.hpp"
#include "plugins/ci_log_plugin/types.hpp"
#include "plugins/cloudformation_plugin/types.hpp"
#include "plugins/helm_plugin/types.hpp"
#include "plugins/protobuf_plugin/types.hpp"
#include "plugins/pulumi_plugin/types.hpp"
#include "plugins/pytest_plugin/types.hpp"
#include "plugins/terraform_plugin/types.hpp"

namespace {

using std::string;
namespace itc = ql::plugins::infra_tools_common;

// Moves on by one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa". The tests search for "$P", which cannot overlap itself.
size_t count_of(const string& text, const string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// The token count comes last and has a default, so cases that expect no path token can leave it
// out.
struct Case {
  string name;
  string input;
  string expected;    // the summary, dictionary tokens resolved
  size_t tokens = 0;  // "$P" tokens the summary holds before resolution
};

// Runs `compact` through a managed dictionary and checks each case's resolved summary and token count.
template <class Compact>
void run_cases(const std::vector<Case>& cases, Compact compact) {
  for (const Case& c : cases) {
    // Each case gets its own manager and dictionary. Sharing them would let a path stored by an
    // earlier case influence the tokens of a later one.
    auto manager = ql::core::dictionary_manager::DictionaryManager::create();
    auto dict = ql::core::dictionary_engine::DictionaryEngine::with_manager(manager);
    const string summary = compact(c.input, dict);
    // Counted on the raw summary, since resolving replaces the tokens. This also catches a
    // compactor that writes a path in full where a token is expected, which the resolved text
    // alone could not show.
    EXPECT_EQ(count_of(summary, "$P"), c.tokens) << c.name << "\n" << summary;
    // The snapshot is taken after the compactor has run, so it holds the entries that were just
    // added; an earlier one could not resolve them.
    EXPECT_EQ(itc::decompress_with_dict(summary, manager->snapshot()), c.expected) << c.name;
  }
}

// Each copy ends in a line feed, the last one included, so further lines can be appended directly.
// A count of zero gives an empty string.
string repeat_lines(const string& line, int n) {
  string out;
  for (int i = 0; i < n; ++i) out += line + "\n";
  return out;
}

// ---- Terraform -----------------------------------------------------------------------------------------

TEST(TerraformSummary, CompactorCases) {
  // This line stands first in most inputs and therefore first in their summaries. The compactor
  // keeps the first line as an anchor whatever it says, which is why a lone version line appears
  // twice in its expected summary.
  const string head = "Terraform will perform the following actions:\n";
  // After the anchor comes the totals line, even when the input has it last, then one coded line
  // for each resource and at the end the number of "(known after apply)" values. Of two totals
  // lines the later one counts: 3, 2 and 1 become "PLAN: +3 ~2 -1". Error lines stay where they
  // stood among the resources and bring their place and message along, with or without the drawn
  // box, while a warning box is dropped. Once there is an error, a "No changes." line no longer
  // yields the clean state. A text with nothing to recognise returns unchanged, final line feed
  // included.
  const std::vector<Case> cases = {
      {"four actions, computed values and totals",
       head + "\n  # aws_instance.web will be created\n  + resource \"aws_instance\" \"web\" {\n"
              "      + id  = (known after apply)\n      + arn = (known after apply)\n    }\n"
              "  # aws_s3_bucket.logs will be updated in-place\n  # aws_iam_role.old will be destroyed\n"
              "  # aws_db_instance.main will be replaced\nPlan: 1 to add, 1 to change, 1 to destroy.\n",
       "Terraform will perform the following actions:\nPLAN: +1 ~1 -1\nA aws_instance.web\nM aws_s3_bucket.logs\n"
       "D aws_iam_role.old\nR aws_db_instance.main\ncomputed: 2 attrs",
       4},
      {"replacement written with must be",
       head + "  # aws_instance.web must be replaced\n-/+ resource \"aws_instance\" \"web\" {\n"
              "Plan: 1 to add, 0 to change, 1 to destroy.",
       "Terraform will perform the following actions:\nPLAN: +1 ~0 -1\nR aws_instance.web", 1},
      {"read during apply and a tainted comment",
       head + "  # data.aws_ami.ubuntu will be read during apply\n  # aws_x.y is tainted, so must be replaced\n",
       "Terraform will perform the following actions:\n* data.aws_ami.ubuntu", 1},
      {"short address stays readable", head + "  # aws_x.a will be created\n",
       "Terraform will perform the following actions:\nA aws_x.a", 0},
      {"address with index and module path",
       head + "  # module.net.aws_subnet.private[\"a/b\"] will be created\n",
       "Terraform will perform the following actions:\nA module.net.aws_subnet.private[\"a/b\"]", 1},
      {"last totals line wins",
       "Plan: 1 to add, 0 to change, 0 to destroy.\nPlan: 3 to add, 2 to change, 1 to destroy.\n",
       "Plan: 1 to add, 0 to change, 0 to destroy.\nPLAN: +3 ~2 -1", 0},
      {"error lines keep their place",
       head + "  # aws_instance.web will be created\nError: creating EC2 Instance: InvalidAMIID\n"
              "  # aws_s3_bucket.b1 will be created\n",
       "Terraform will perform the following actions:\nA aws_instance.web\n"
       "Error: creating EC2 Instance: InvalidAMIID\nA aws_s3_bucket.b1",
       2},
      {"an error line alone, no special case tried",
       "terraform apply\nError: No valid credential sources found\nNo changes.\n",
       "terraform apply\nError: No valid credential sources found", 0},
      {"an error keeps its cause: the resource, the place and the message",
       "terraform apply\n\u2577\n\u2502 Error: local-exec provisioner error\n\u2502 \n"
       "\u2502   with terraform_data.migrate,\n\u2502   on main.tf line 11, in resource \"terraform_data\" \"migrate\":\n"
       "\u2502   11:   provisioner \"local-exec\" {\n\u2502 \n\u2502 exit status 2. Output: psql: no socket\n\u2575\n"
       "\u2577\n\u2502 Warning: deprecated\n\u2502 \n\u2502   noise\n\u2575\n",
       "terraform apply\n\u2502 Error: local-exec provisioner error\nwith terraform_data.migrate,\n"
       "on main.tf line 11, in resource \"terraform_data\" \"migrate\":\n11: provisioner \"local-exec\" {\n"
       "exit status 2. Output: psql: no socket",
       0},
      {"an error written without its box keeps its cause too",
       "$ terraform plan -no-color\n\nError: Reference to undeclared resource\n\n"
       "  on main.tf line 6, in resource \"terraform_data\" \"db\":\n   6:   input = terraform_data.cache.output\n\n"
       "A managed resource \"terraform_data\" \"cache\" has not been declared.\n",
       "$ terraform plan -no-color\nError: Reference to undeclared resource\n"
       "on main.tf line 6, in resource \"terraform_data\" \"db\":\n6: input = terraform_data.cache.output\n"
       "A managed resource \"terraform_data\" \"cache\" has not been declared.",
       0},
      {"no changes in any case", "terraform plan\nNO CHANGES. Your infrastructure matches the configuration.\n",
       "terraform plan\nST:[CLEAN]", 0},
      {"import", "aws_instance.web: Importing from ID \"i-1\"...\nImport successful!\n",
       "aws_instance.web: Importing from ID \"i-1\"...\nIMPORT: successful", 0},
      {"workspace switch", "Switched to workspace \"prod\".\n  default\n  * prod  \n",
       "Switched to workspace \"prod\".\nWS: * prod", 0},
      {"workspace switch without a star", "Switched to workspace \"prod\".\n  default\n",
       "Switched to workspace \"prod\".\n  default\n", 0},
      {"version line", "Initializing the backend...\nTerraform v1.6.0\non linux_amd64\n",
       "Initializing the backend...\nTerraform v1.6.0", 0},
      {"version line is the anchor", "Terraform v1.6.0\n", "Terraform v1.6.0\nTerraform v1.6.0", 0},
      {"nothing recognised", "hello\nworld\n", "hello\nworld\n", 0},
  };
  // Hands the dictionary on, because long resource addresses are stored there: "aws_instance.web"
  // costs one token, while the short "aws_x.a" stays readable and costs none.
  run_cases(cases, [](const string& in, itc::DictionaryEngine& d) { return ql::plugins::terraform_plugin::compact_terraform(in, d); });
}

// The words are tested in a fixed order and without regard to case. "destroyed and then created"
// holds two of them and gets 'A', so the test for creation must come before the one for
// destruction. An action with none of the words, such as a read, falls through to '*'.
TEST(TerraformSummary, ChangeCodesInOrderOfTests) {
  using ql::plugins::terraform_plugin::change_code;
  const std::pair<string, char> cases[] = {{"created", 'A'},          {"destroyed and then created", 'A'},
                                           {"Destroyed", 'D'},        {"updated in-place", 'M'},
                                           {"changed", 'M'},          {"replaced", 'R'},
                                           {"read during apply", '*'}};
  for (const auto& [action, code] : cases) EXPECT_EQ(change_code(action), code) << action;
}

// ---- Ansible -------------------------------------------------------------------------------------------

TEST(AnsibleSummary, CompactorCases) {
  // Results are gathered by task, and a task that appears again is merged into its first place.
  // Within a task the statuses stand in alphabetical order and the hosts are sorted, plain ones
  // before those with loop items. A "fatal" result counts as failed, or as unreachable when its
  // text says so. Failure lines and the lines that explain them move ahead of all tasks, so they
  // are not repeated as details. Results before the first task or after a recap are left out until
  // the next play starts. The recaps of several plays share one line.
  const std::vector<Case> cases = {
      {"two tasks, three hosts and the recap",
       "PLAY [webservers] ****\n\nTASK [install nginx] ****\nok: [web1]\nok: [web2]\nchanged: [web3]\n"
       "TASK [start nginx] ****\nok: [web1]\nok: [web2]\nchanged: [web3]\n\nPLAY RECAP ****\n"
       "web1   : ok=2    changed=0    failed=0\nweb2   : ok=2    changed=0    failed=0\n"
       "web3   : ok=2    changed=2    failed=0\n",
       "PLAY [webservers] ****\nTASK [install nginx] changed:web3 ok:web1,web2\n"
       "TASK [start nginx] changed:web3 ok:web1,web2\n"
       "RECAP: web1 ok=2 changed=0 failed=0 | web2 ok=2 changed=0 failed=0 | web3 ok=2 changed=2 failed=0"},
      {"loop items grouped after plain hosts",
       "PLAY [p]\nTASK [pkgs]\nok: [web2] => (item=a)\nok: [web1]\nok: [web2] => (item=b)\nok: [db] => (item=c)\n",
       "PLAY [p]\nTASK [pkgs] ok:web1,db[c],web2[a,b]"},
      {"a failure and the lines after it come first",
       "PLAY [p]\nTASK [a]\nok: [web1]\nfatal: [web2]: FAILED! => {\"changed\": false}\n    msg:   something broke\n"
       "    rc: 1\n\nTASK [b]\nok: [web1]\nlater plain line\n",
       "PLAY [p]\nfatal: [web2]: FAILED! => {\"changed\": false}\nmsg: something broke\nrc: 1\nTASK [a] failed:web2 ok:web1\n"
       "TASK [b] ok:web1"},
      {"an unreachable host is a host result of its task",
       "PLAY [p]\nTASK [ping]\nok: [web1]\nfatal: [db9]: UNREACHABLE! => {\"msg\": \"ssh: connect to host db9 port 22: timed out\"}\n",
       "PLAY [p]\nfatal: [db9]: UNREACHABLE! => {\"msg\": \"ssh: connect to host db9 port 22: timed out\"}\n"
       "TASK [ping] ok:web1 unreachable:db9"},
      {"each failed loop item keeps its line, its output and the lines after it",
       "PLAY [p]\nTASK [pkgs]\nchanged: [web1] => (item=curl)\n"
       "failed: [web2] (item=nope) => {\"item\": \"nope\", \"msg\": \"No package matching 'nope'\"}\n"
       "failed: [web2] (item=gone) => {\"item\": \"gone\", \"stderr\": \"E: Unable to locate package gone\"}\n"
       "ok: [web1] => (item=nope)\n...ignoring\n",
       "PLAY [p]\nfailed: [web2] (item=nope) => {\"item\": \"nope\", \"msg\": \"No package matching 'nope'\"}\n"
       "failed: [web2] (item=gone) => {\"item\": \"gone\", \"stderr\": \"E: Unable to locate package gone\"}\n"
       "...ignoring\nTASK [pkgs] changed:web1[curl] failed:web2[nope,gone] ok:web1[nope]"},
      {"details of host results not kept as written",
       "PLAY [p]\nTASK [t]\nfailed: [web1] => {\"msg\": \"No package   matching\"}\nok: [web2] => {\"msg\": \"hello\"}\n"
       "ok: [web3] => {\"changed\": false}\nfailed: [web4] => {\"rc\":  2}\nok: [web5] => stderr: boom\n",
       "PLAY [p]\nfailed: [web1] => {\"msg\": \"No package   matching\"}\nfailed: [web4] => {\"rc\":  2}\n"
       "TASK [t] failed:web1,web4 ok:web2,web3,web5 detail:msg=hello; stderr: boom"},
      {"runs of one task merge at its first place",
       "PLAY [p]\nTASK [a]\nok: [h1]\nTASK [b]\nok: [h1]\nTASK [a]\nchanged: [h2]\n",
       "PLAY [p]\nTASK [a] changed:h2 ok:h1\nTASK [b] ok:h1"},
      {"handler", "PLAY [p]\nRUNNING HANDLER [restart nginx] ****\nchanged: [web1]\n",
       "PLAY [p]\nTASK [HANDLER restart nginx] changed:web1"},
      {"results before any task and after the recap are not written",
       "PLAY [p]\nok: [h0]\nTASK [a]\nunreachable: [h1] => {\"msg\": \"ssh: timeout\"}\nPLAY RECAP\nh1 : ok=0 unreachable=1\n"
       "ok: [h2]\nfatal: [h3]: FAILED!\n",
       "PLAY [p]\nunreachable: [h1] => {\"msg\": \"ssh: timeout\"}\nTASK [a] unreachable:h1\nRECAP: h1 ok=0 unreachable=1"},
      {"a second run after the first one's recap keeps its failures and its recap",
       "PLAY [a] ****\nTASK [t] ****\nok: [h1]\nPLAY RECAP ****\nh1 : ok=1 failed=0\n\nPLAY [b] ****\nTASK [u] ****\n"
       "fatal: [h2]: FAILED! => {\"msg\": \"boom\"}\nPLAY RECAP ****\nh2 : ok=0 failed=1\n",
       "PLAY [a] ****\nfatal: [h2]: FAILED! => {\"msg\": \"boom\"}\nTASK [t] ok:h1\nTASK [u] failed:h2\n"
       "RECAP: h1 ok=1 failed=0 | h2 ok=0 failed=1"},
      {"syntax error with cause and place",
       "ERROR! Syntax Error while loading YAML.\n  did not   find expected key\n\nThe error appears to be in "
       "'/home/u/site.yml': line 12, column 5, but may\nbe elsewhere in the file.\n",
       "ERROR! Syntax Error while loading YAML.\nERROR! YAML syntax: did not find expected key @/home/u/site.yml:12:5"},
      {"syntax error without a cause", "ERROR! Syntax Error while loading YAML.\n\nThe offending line appears to be:\n",
       "ERROR! Syntax Error while loading YAML.\nERROR! YAML syntax: unknown syntax problem"},
      {"nothing recognised", "PLAY [p]\nsome text\n", "PLAY [p]\nsome text\n"},
  };
  // This compactor takes no dictionary, so its cases expect no tokens and resolving must leave the
  // summary as it is.
  run_cases(cases, [](const string& in, itc::DictionaryEngine&) { return ql::plugins::ansible_plugin::compact_ansible(in); });
}

// Calls the helpers directly to reach edge cases that are hard to see in a whole summary, such as
// blank details, duplicate hosts and an empty host list.
TEST(AnsibleSummary, PartsOnTheirOwn) {
  namespace an = ql::plugins::ansible_plugin;
  // The label is read up to its closing bracket, so "=> ok" is ignored, and the double blank
  // inside is squeezed to one.
  EXPECT_EQ(an::compact_ansible_loop_item("  (item=nginx  1.2) => ok"), "nginx 1.2");
  // A JSON result with an "item" key is not a loop label; only the "(item=...)" form is.
  EXPECT_EQ(an::compact_ansible_loop_item("{\"item\": 1}"), std::nullopt);
  EXPECT_EQ(an::compact_ansible_detail("ok", "   "), std::nullopt);
  // A detail that holds an error word such as "Traceback" is returned whole even for a host that
  // is ok, while the harmless object two lines down gives nothing.
  EXPECT_EQ(an::compact_ansible_detail("ok", "{\"x\": \"Traceback here\"}"), "{\"x\": \"Traceback here\"}");
  EXPECT_EQ(an::compact_ansible_detail("skipping", "{\"x\": 1}"), std::nullopt);
  // Plain hosts come first in sorted order and keep their duplicates, so "a" appears twice. The
  // two entries for "b" are joined into one with both items in input order.
  EXPECT_EQ(an::compact_ansible_hosts({"b[1]", "a", "b[2]", "a", "c"}), "a,a,c,b[1,2]");
  EXPECT_EQ(an::compact_ansible_hosts({}), "");
}

// ---- Pulumi --------------------------------------------------------------------------------------------

TEST(PulumiSummary, CompactorCases) {
  // The OPS line is counted from the resource rows, not taken from the tool's own totals. Its "+-"
  // and "failed" parts are written only when they are not zero. A failed operation counts as
  // failed and not also as a creation, which is how a single failing bucket gives "+0 ~0 -0
  // failed=1". A row that only reports a start, such as "creating (0s)", is no operation, or each
  // resource would count twice. The steps of a replacement fold into one R row; a
  // "delete-replaced" row without its partner still counts as a replacement.
  const std::vector<Case> cases = {
      {"preview of four operations",
       "Previewing update (dev):\n     Type                       Name       Plan\n"
       " +   pulumi:pulumi:Stack        shop-dev   create\n ~   aws:s3/bucket:Bucket       assets     update\n"
       " ~   aws:ec2/instance:Instance  web        update\n -   aws:iam/role:Role          old-role   delete\n\n"
       "Resources:\n    + 1 to create\n    ~ 2 to update\n    - 1 to delete\n",
       "Previewing update (dev):\nResources:\nOPS: +1 ~2 -1\nA pulumi:pulumi:Stack shop-dev\n"
       "M aws:s3/bucket:Bucket assets\nM aws:ec2/instance:Instance web\nD aws:iam/role:Role old-role",
       1},
      {"long type prefix becomes a token",
       "Updating (prod):\n +  kubernetes:apps/v1:Deployment  api  created\n",
       "Updating (prod):\nOPS: +1 ~0 -0\nA kubernetes:apps/v1:Deployment api", 1},
      {"an operation with an error word stays an operation; headings squeezed",
       "Updating (dev):\n    Resources:    3   unchanged\n +  aws:s3/bucket:Bucket  b  creating failed\n"
       "error: update failed\n",
       "Updating (dev):\nResources: 3 unchanged\nerror: update failed\nOPS: +0 ~0 -0 failed=1\n"
       "A aws:s3/bucket:Bucket b failed",
       0},
      {"an update's tree: glyphs read through, replacements and failures counted apart",
       "Updating (dev)\n     Type  Name  Status\n     pulumi:pulumi:Stack  shop-dev  **failed**\n"
       " +   \u251c\u2500 aws:s3:BucketV2  assets  created (2s)\n"
       " ~   \u251c\u2500 aws:iam:Role  app-role  updated (0.5s)  [diff: ~policy]\n"
       " +-  \u251c\u2500 aws:ec2:Instance  web  replaced (45s)\n"
       " -   \u251c\u2500 aws:sqs:Queue  old  deleted (1s)\n"
       " +   \u2514\u2500 aws:rds:Instance  db  **creating failed**  1 error\n",
       "Updating (dev)\npulumi:pulumi:Stack  shop-dev  **failed**\nOPS: +1 ~1 -1 +-1 failed=1\n"
       "A aws:s3:BucketV2 assets\nM aws:iam:Role app-role\nR aws:ec2:Instance web\nD aws:sqs:Queue old\n"
       "A aws:rds:Instance db failed",
       5},
      {"a run without a terminal: a step's start is no operation, its error line stays",
       "Updating (dev)\n +  aws:s3:BucketV2 assets creating (0s) \n@ updating....\n +  aws:s3:BucketV2 assets created (2s) \n"
       " ~  aws:iam:Role app-role updating (0s) [diff: ~policy]\n ~  aws:iam:Role app-role updated (1s) [diff: ~policy]\n"
       " +  aws:rds:Instance db creating (3s) error: bad class\n +  aws:rds:Instance db **creating failed** 1 error\n",
       "Updating (dev)\n+  aws:rds:Instance db creating (3s) error: bad class\nOPS: +1 ~1 -0 failed=1\n"
       "A aws:s3:BucketV2 assets\nM aws:iam:Role app-role\nA aws:rds:Instance db failed",
       3},
      {"replacement steps: the replace row counts once, its steps beside it go",
       "Previewing update (prod)\n ++  \u251c\u2500 aws:ec2:Instance  web  create-replacement  [diff: ~ami]\n"
       " +-  \u251c\u2500 aws:ec2:Instance  web  replace  [diff: ~ami]\n"
       " --  \u251c\u2500 aws:ec2:Instance  web  delete-replaced  [diff: ~ami]\n"
       " --  \u2514\u2500 aws:sqs:Queue  jobs  delete-replaced\n",
       "Previewing update (prod)\nOPS: +0 ~0 -0 +-2\nR aws:ec2:Instance web\nR aws:sqs:Queue jobs", 2},
      {"--diff headings: the name from the urn line, property changes dropped, steps folded",
       "Previewing update (dev)\n  pulumi:pulumi:Stack: (same)\n    [urn=urn:pulumi:dev::shop::pulumi:pulumi:Stack::shop-dev]\n"
       "    ~ aws:iam/role:Role: (update)\n        [id=r-1]\n        [urn=urn:pulumi:dev::shop::aws:iam/role:Role::app-role]\n"
       "      ~ policy: \"a\" => \"b\"\n      + tags: {\n          + Owner: \"x\"\n        }\n"
       "    ++aws:ec2/instance:Instance: (create-replacement)\n        [urn=urn:pulumi:dev::shop::aws:ec2/instance:Instance::web]\n"
       "    +-aws:ec2/instance:Instance: (replace)\n        [urn=urn:pulumi:dev::shop::aws:ec2/instance:Instance::web]\n"
       "      ~ ami: \"ami-1\" => \"ami-2\"\n"
       "    --aws:ec2/instance:Instance: (delete-replaced)\n        [urn=urn:pulumi:dev::shop::aws:ec2/instance:Instance::web]\n"
       "    - aws:sqs/queue:Queue: (delete)\n    + aws:sns/topic:Topic: (create)\n"
       "        [urn=urn:pulumi:dev::shop::aws:sns/topic:Topic::alerts]\n    --outputs:--\n  + url: output<string>\n"
       "Resources:\n    + 1 to create\n",
       "Previewing update (dev)\nResources:\nOPS: +1 ~1 -1 +-1\nM aws:iam/role:Role app-role\n"
       "R aws:ec2/instance:Instance web\nD aws:sqs/queue:Queue\nA aws:sns/topic:Topic alerts", 0},
      {"unchanged", "Previewing update (dev)\n\n    12    unchanged\n", "Previewing update (dev)\n12 unchanged", 0},
      {"unchanged only capitalised", "Previewing update (dev)\n    Unchanged\n", "Previewing update (dev)\n    Unchanged\n",
       0},
      {"stack outputs", "Current stack outputs (3):\n    OUTPUT  VALUE\n    bucket : b-1\n    url : http://x\n    ip : 1.2.3.4\n",
       "Current stack outputs (3):\nOUTPUTS: 3", 0},
      {"stack outputs without pairs", "Current stack outputs (0):\n    none\n", "Current stack outputs (0):\nOUTPUTS: 0", 0},
      {"plugin installed", "[resource plugin aws-5.0.0] installing\nSuccessfully installed plugin   aws 5.0.0\n",
       "[resource plugin aws-5.0.0] installing\nSuccessfully installed plugin aws 5.0.0", 0},
      {"version", "v3.100.0\n", "v3.100.0\nv3.100.0", 0},
      {"nothing recognised", "Updating (dev):\nplain\n", "Updating (dev):\nplain\n", 0},
  };
  // The dictionary is needed here because the long leading part of a resource type can become a
  // token, as the Kubernetes case shows.
  run_cases(cases, [](const string& in, itc::DictionaryEngine& d) { return ql::plugins::pulumi_plugin::compact_pulumi(in, d); });
}

// ---- CloudFormation ------------------------------------------------------------------------------------

TEST(CloudFormationSummary, CompactorCases) {
  // Builds 86 event rows: 85 in progress, then one failure as the last, beyond the number of rows
  // that a summary writes out.
  string many = "Stack events\n" + repeat_lines("2024-01-01  CREATE_IN_PROGRESS   AWS::S3::Bucket  r", 85) +
                "2024-01-01  CREATE_FAILED  AWS::S3::Bucket  boom\n";
  // The counts cover all 86 rows, but only the first 80 are written. Of the remaining six the
  // failure is still shown, so the note speaks of 85 - 80 = 5 events. The failure stands once,
  // after the note.
  string many_expected = "Stack events\nEVENTS: CREATE_FAILED=1 CREATE_IN_PROGRESS=85\n" +
                         repeat_lines("2024-01-01 CREATE_IN_PROGRESS AWS::S3::Bucket r", 80) +
                         "\u2026 5 more events not shown\n2024-01-01 CREATE_FAILED AWS::S3::Bucket boom";
  // Ten error lines without a status word, each with a number so that none is a repeat of another.
  // The double blank in them shows that failure lines are kept as written, unlike event rows,
  // whose blanks are squeezed.
  string errors = "Stack x\n";
  string errors_expected = "Stack x";
  for (int i = 0; i < 10; ++i) {
    errors += "An error  occurred " + std::to_string(i) + "\n";
    // Only the first eight are written, which leaves 10 - 8 = 2 for the closing note. The line
    // feed goes in front of each line because a summary has none at its end.
    if (i < 8) errors_expected += "\nAn error  occurred " + std::to_string(i);
  }
  errors_expected += "\n\u2026 2 more failures not shown";
  // The counted key is the first word on the line that holds an underscore and is followed by
  // white space, put in upper case. So "my_bucket CREATE_COMPLETE" counts MY_BUCKET, and a status
  // at the end of its line counts nothing. A first line that is itself an event stays unsqueezed
  // as the anchor but is counted with the rest. For JSON input each event becomes a row of time,
  // status, type, logical name and reason. JSON that describes stacks rather than events returns
  // as it came.
  const std::vector<Case> cases = {
      {"event table",
       "Stack events for my-stack\n---------------------\n|  Timestamp |  Status  |\n|-----|-----|\n"
       "2024-01-01  CREATE_IN_PROGRESS   AWS::S3::Bucket   Assets\n2024-01-01  CREATE_IN_PROGRESS   AWS::IAM::Role   Role\n"
       "2024-01-01  CREATE_COMPLETE      AWS::S3::Bucket   Assets\n",
       "Stack events for my-stack\nEVENTS: CREATE_COMPLETE=1 CREATE_IN_PROGRESS=2\n| Timestamp | Status |\n"
       "2024-01-01 CREATE_IN_PROGRESS AWS::S3::Bucket Assets\n2024-01-01 CREATE_IN_PROGRESS AWS::IAM::Role Role\n"
       "2024-01-01 CREATE_COMPLETE AWS::S3::Bucket Assets"},
      {"status counted in upper case", "Events\ncreate_complete  a\nCREATE_COMPLETE  b\n",
       "Events\nEVENTS: CREATE_COMPLETE=2\ncreate_complete a\nCREATE_COMPLETE b"},
      {"status ending its line is not counted", "Events\nres CREATE_COMPLETE\n", "Events\nres CREATE_COMPLETE"},
      {"a name with an underscore first is the key", "Events\nmy_bucket CREATE_COMPLETE\n",
       "Events\nEVENTS: MY_BUCKET=1\nmy_bucket CREATE_COMPLETE"},
      {"failure among the events is not repeated", "Events\nUPDATE_ROLLBACK_IN_PROGRESS  stack  x\n",
       "Events\nEVENTS: UPDATE_ROLLBACK_IN_PROGRESS=1\nUPDATE_ROLLBACK_IN_PROGRESS stack x"},
      {"failure beyond the 80th event stands once", many, many_expected},
      {"error without a status is a failure line, unsqueezed",
       "Stack x\nAn error  occurred (ValidationError) when calling\nplain   line\n",
       "Stack x\nplain line\nAn error  occurred (ValidationError) when calling"},
      {"at most eight failures", errors, errors_expected},
      {"repeated banner dropped", "Banner\nA_B  x\nBanner\n  Banner  \n", "Banner\nEVENTS: A_B=1\nA_B x"},
      {"an event row standing first counts with the others", "e1  CREATE_COMPLETE  x\ne2  CREATE_COMPLETE  y\n",
       "e1  CREATE_COMPLETE  x\nEVENTS: CREATE_COMPLETE=2\ne2 CREATE_COMPLETE y"},
      {"title and rules only", "Title\n------\n|--|--|\n", "Title\nTitle\n------\n|--|--|"},
      // `--output json`: each event one row, a failure's reason kept; its ids and ARNs left out.
      {"json events, command echoed",
       "$ aws cloudformation describe-stack-events --stack-name s --output json\n{\n    \"StackEvents\": [\n"
       "        {\n            \"StackId\": \"arn:aws:cloudformation:us-east-1:1:stack/s/1\",\n"
       "            \"EventId\": \"e2\",\n            \"LogicalResourceId\": \"Bucket\",\n"
       "            \"ResourceType\": \"AWS::S3::Bucket\",\n            \"Timestamp\": \"2026-12-15T01:00:02Z\",\n"
       "            \"ResourceStatus\": \"CREATE_FAILED\",\n"
       "            \"ResourceStatusReason\": \"Bucket name already exists\"\n        },\n"
       "        {\n            \"StackId\": \"arn:aws:cloudformation:us-east-1:1:stack/s/1\",\n"
       "            \"EventId\": \"e1\",\n            \"LogicalResourceId\": \"Bucket\",\n"
       "            \"ResourceType\": \"AWS::S3::Bucket\",\n            \"Timestamp\": \"2026-12-15T01:00:01Z\",\n"
       "            \"ResourceStatus\": \"CREATE_IN_PROGRESS\"\n        }\n    ]\n}\n",
       "$ aws cloudformation describe-stack-events --stack-name s --output json\n"
       "EVENTS: CREATE_FAILED=1 CREATE_IN_PROGRESS=1\n"
       "2026-12-15T01:00:02Z CREATE_FAILED AWS::S3::Bucket Bucket Bucket name already exists\n"
       "2026-12-15T01:00:01Z CREATE_IN_PROGRESS AWS::S3::Bucket Bucket"},
      {"a stack's description stays as written",
       "{\n    \"Stacks\": [\n        {\n            \"StackName\": \"s\",\n"
       "            \"StackStatus\": \"UPDATE_COMPLETE\"\n        }\n    ]\n}\n",
       "{\n    \"Stacks\": [\n        {\n            \"StackName\": \"s\",\n"
       "            \"StackStatus\": \"UPDATE_COMPLETE\"\n        }\n    ]\n}\n"},
      {"a bare array of events", "[{\"Timestamp\": \"t1\", \"ResourceStatus\": \"UPDATE_COMPLETE\", \"ResourceType\": \"AWS::CloudFormation::Stack\"}]\n",
       "t1 UPDATE_COMPLETE AWS::CloudFormation::Stack\nEVENTS: UPDATE_COMPLETE=1"},
  };
  // The dictionary goes unused: this compactor writes no path tokens, so the default count of zero
  // applies to its whole table.
  run_cases(cases, [](const string& in, itc::DictionaryEngine&) {
    return ql::plugins::cloudformation_plugin::compact_cloudformation(in);
  });
}

// ---- Helm ----------------------------------------------------------------------------------------------

TEST(HelmSummary, CompactorCases) {
  // Status lines and errors are joined by " | " in input order, below the first line of the text.
  // Their keys must match in case, so "Status:" is not one. Everything from "NOTES:" on is
  // dropped. Resource names are sorted and listed once, which turns five rows into three names.
  // "Update Complete" decides for a repository update even when charts were saved and no
  // repository was named, hence "repos=0". A failed rollback keeps its error line and must not be
  // reported as a success.
  const std::vector<Case> cases = {
      {"install",
       "NAME: web\nLAST DEPLOYED: Mon Jan  1 10:00:00 2024\nNAMESPACE: default\nSTATUS: deployed\nREVISION: 1\n"
       "NOTES:\n1. Get the application URL by running these commands:\n",
       "NAME: web\nNAME: web | LAST DEPLOYED: Mon Jan 1 10:00:00 2024 | NAMESPACE: default | STATUS: deployed | "
       "REVISION: 1"},
      {"keys in another case are not status lines", "helm upgrade web\nStatus: deployed\nname: web\n",
       "helm upgrade web\nStatus: deployed\nname: web\n"},
      {"resources sorted and unique",
       "release \"web\" has been upgraded\nservice/web   ClusterIP  10.0.0.1\ndeployment/web  1/1\ndeployment/web  1/1\n"
       "configmap/conf  1\ndeployment.apps/web 1/1\n",
       "release \"web\" has been upgraded\nRES: configmap/conf,deployment/web,service/web"},
      {"error line at its place, unsqueezed",
       "Release \"web\" upgrade\nNAME: web\nError: UPGRADE FAILED:  timed out\nSTATUS: failed\n",
       "Release \"web\" upgrade\nNAME: web | Error: UPGRADE FAILED:  timed out | STATUS: failed"},
      {"rollback", "Rollback was a success! Happy Helming!\n", "Rollback was a success! Happy Helming!\nROLLBACK: success"},
      {"a failed rollback stays an error line", "Rolling back web to revision 1\nError: rollback failed: timed out\n",
       "Rolling back web to revision 1\nError: rollback failed: timed out"},
      {"repository update",
       "Hang tight while we grab the latest from your chart repositories...\n"
       "...Successfully got an update from the \"a\" chart repository\n"
       "...Successfully got an update from the \"b\" chart repository\n"
       "...Successfully got an update from the \"c\" chart repository\nUpdate Complete. Happy Helming!\n",
       "Hang tight while we grab the latest from your chart repositories...\nREPO_UPDATE: repos=3"},
      {"dependency update", "Hang tight\nSaving 2 charts\nDownloading redis from repo x\nDownloading pg from repo y\n",
       "Hang tight\nDEPS: downloads=2"},
      {"update complete over saving charts",
       "Hang tight\nSaving 2 charts\nDownloading redis from repo x\nUpdate Complete.\n",
       "Hang tight\nREPO_UPDATE: repos=0"},
      {"uninstall", "These resources were kept due to the resource policy:\nrelease \"web\"   uninstalled\n",
       "These resources were kept due to the resource policy:\nrelease \"web\" uninstalled"},
      {"uninstall message as anchor", "release \"web\" uninstalled\n",
       "release \"web\" uninstalled\nrelease \"web\" uninstalled"},
      {"version", "version.BuildInfo{Version:\"v3.14.0\"}\n",
       "version.BuildInfo{Version:\"v3.14.0\"}\nversion.BuildInfo{Version:\"v3.14.0\"}"},
      {"nothing recognised", "helm says\nhello\n", "helm says\nhello\n"},
  };
  // Called without the dictionary as well, so the expected texts are compared with exactly what
  // the compactor wrote.
  run_cases(cases, [](const string& in, itc::DictionaryEngine&) { return ql::plugins::helm_plugin::compact_helm(in); });
}

// ---- protoc --------------------------------------------------------------------------------------------

TEST(ProtobufSummary, CompactorCases) {
  // Holds more warnings than a summary writes out, followed by a single error, to show that the
  // limit on warnings cannot hide the error.
  string ten = "protoc run\n";
  // The totals count all eleven diagnostics, also the four warnings that are not written.
  string ten_expected = "protoc run\nPROTOC: 1 errors, 10 warnings";
  for (int i = 1; i <= 10; ++i) {
    ten += "a.proto:" + std::to_string(i) + ":1: warning: w" + std::to_string(i) + "\n";
    // Only the first six warnings are written. The column is dropped and the line number stays:
    // "a.proto:3:1: warning: w3" becomes "warning a.proto:3: w3".
    if (i <= 6) ten_expected += "\nwarning a.proto:" + std::to_string(i) + ": w" + std::to_string(i);
  }
  ten += "a.proto:11:1: error: e\n";
  // The error is expected directly after the sixth warning; no note marks the four that were
  // passed over.
  ten_expected += "\nerror a.proto:11: e";
  // Errors and warnings stay mixed in input order instead of being grouped by kind. A diagnostic
  // with no kind word counts as an error. A kind word in capitals is not summarised: that case
  // yields no totals line at all, just the first diagnostic and a note. A long directory is stored
  // as a path token, while the file name after it stays readable.
  const std::vector<Case> cases = {
      {"errors and warnings in input order",
       "protoc -I. api/a.proto\napi/a.proto:3:5: warning: field  x unused\napi/a.proto:4:1: error: bad\n"
       "api/a.proto:5:1: warning: w2\napi/a.proto:6: error: e2\napi/a.proto:7:2: warning: w3\n",
       "protoc -I. api/a.proto\nPROTOC: 2 errors, 3 warnings\nwarning api/a.proto:3: field x unused\n"
       "error api/a.proto:4: bad\nwarning api/a.proto:5: w2\nerror api/a.proto:6: e2\nwarning api/a.proto:7: w3"},
      {"ten warnings then an error", ten, ten_expected},
      {"kind in capitals", "protoc\na.proto:1:1: ERROR: bad\na.proto:2:1: Warning: x\n",
       "protoc\na.proto:1:1: ERROR: bad\n\u2026 1 more lines not shown"},
      {"diagnostic without a kind word is an error",
       "protoc\na.proto:12:3: \"Money\" is not defined.\na.proto:13:3: Import \"b.proto\" was not found.\n",
       "protoc\nPROTOC: 2 errors, 0 warnings\nerror a.proto:12: \"Money\" is not defined.\n"
       "error a.proto:13: Import \"b.proto\" was not found."},
      {"long directory becomes a path token", "protoc\nproto/shop/v1/order.proto:2:1: error: x\n",
       "protoc\nPROTOC: 1 errors, 0 warnings\nerror proto/shop/v1/order.proto:2: x", 1},
      {"generated files", "protoc-gen-go\nGenerated a.pb.go\nGenerated b.pb.go\n  Generated c\n",
       "protoc-gen-go\nGENERATED: 2 files"},
      {"descriptor set", "Writing descriptor set to out.pb\nIncluded files: a.proto b.proto c.proto\n",
       "Writing descriptor set to out.pb\nDESCRIPTOR: files=a.proto b.proto c.proto"},
      {"descriptor set without a list", "Writing descriptor set to out.pb\n",
       "Writing descriptor set to out.pb\nDESCRIPTOR: files=?"},
      {"version", "libprotoc 25.1\n", "libprotoc 25.1\nlibprotoc 25.1"},
      {"nothing recognised", "protoc\nplain\n", "protoc\nplain\n"},
  };
  // Needs the dictionary for the directories of the reported files, although just one of the cases
  // is long enough to use it.
  run_cases(cases, [](const string& in, itc::DictionaryEngine& d) { return ql::plugins::protobuf_plugin::compact_protobuf(in, d); });
}

// ---- The plugin shape ------------------------------------------------------------------------------------

TEST(InfraSummaryPlugins, NamesPrioritiesAndDetection) {
  namespace pd = ql::core::plugin_dispatcher;
  // Owns its plugin through a unique pointer, so a row can be moved but not copied.
  struct Row {
    std::unique_ptr<pd::Plugin> plugin;
    std::string_view name;
    uint8_t priority;
    string claimed;
  };
  // Filled by push_back because an initializer list would have to copy its rows, which the unique
  // pointers forbid.
  std::vector<Row> rows;
  // The sign stands on the second line here, so detection must look beyond the first one.
  rows.push_back({std::make_unique<ql::plugins::terraform_plugin::TerraformPlugin>(), "terraform", 90,
                  "x\nPlan: 1 to add, 0 to change, 0 to destroy."});
  rows.push_back({std::make_unique<ql::plugins::ansible_plugin::AnsiblePlugin>(), "ansible", 91, "PLAY RECAP *********\nweb1 : ok=2"});
  rows.push_back({std::make_unique<ql::plugins::pulumi_plugin::PulumiPlugin>(), "pulumi", 92, "Updating (dev)"});
  // Here the sign stands in the middle of a line, after another word.
  rows.push_back({std::make_unique<ql::plugins::cloudformation_plugin::CloudFormationPlugin>(), "cloudformation", 93,
                  "x UPDATE_ROLLBACK_COMPLETE"});
  rows.push_back({std::make_unique<ql::plugins::helm_plugin::HelmPlugin>(), "helm", 94, "Release \"x\" failed"});
  rows.push_back({std::make_unique<ql::plugins::protobuf_plugin::ProtobufPlugin>(), "protobuf", 96, "a.proto:1:2: error: x"});
  for (const Row& r : rows) {
    EXPECT_EQ(r.plugin->name(), r.name);
    EXPECT_EQ(r.plugin->priority(), r.priority);
    const auto yes = r.plugin->detect(ql::test::slice_of(r.claimed));
    // A plain sentence with none of the tools' signs; each plugin has to refuse it.
    const auto no = r.plugin->detect(ql::test::slice_of("an ordinary sentence\n"));
    EXPECT_TRUE(yes.claims) << r.name;
    EXPECT_FALSE(no.claims) << r.name;
    // The confidence is the same 0.9 whether or not the text is claimed, so it says nothing about
    // a match. The claim alone tells the two texts apart.
    EXPECT_FLOAT_EQ(yes.confidence, 0.9f);
    EXPECT_FLOAT_EQ(no.confidence, 0.9f);
  }
}

// A plugin whose signs each hold one of its sign words on their line reads only the lines holding one: it
// finds a signed line in exactly the texts where reading every line does. Texts of three chunks: signs cut
// at their words, blanks, line ends, escape sequences and time stamps before them.
TEST(InfraSummaryPlugins, SignWordsLeaveNoSignedLineUnread) {
  // Held by their common base class, which offers both ways of looking for signed lines that are
  // compared below.
  std::vector<std::unique_ptr<itc::ToolSummaryPlugin>> plugins;
  plugins.push_back(std::make_unique<ql::plugins::protobuf_plugin::ProtobufPlugin>());
  plugins.push_back(std::make_unique<ql::plugins::bazel_plugin::BazelPlugin>());
  plugins.push_back(std::make_unique<ql::plugins::helm_plugin::HelmPlugin>());
  plugins.push_back(std::make_unique<ql::plugins::ansible_plugin::AnsiblePlugin>());
  plugins.push_back(std::make_unique<ql::plugins::pytest_plugin::PytestPlugin>());
  plugins.push_back(std::make_unique<ql::plugins::ci_log_plugin::CiLogPlugin>());
  plugins.push_back(std::make_unique<ql::plugins::terraform_plugin::TerraformPlugin>());
  plugins.push_back(std::make_unique<ql::plugins::pulumi_plugin::PulumiPlugin>());
  plugins.push_back(std::make_unique<ql::plugins::cloudformation_plugin::CloudFormationPlugin>());
  // Whole signs stand beside halves of signs, such as "a.proto:" and "3:", that form one only when
  // joined. The blanks, line ends, escape sequence, time stamp and prompt test what may come
  // before a sign. The empty chunk brings shorter texts in as well. Since every choice of three is
  // tried, the number of texts grows with the cube of this list.
  const std::vector<string> chunks = {
      "", "\n", " ", "\t", "x", "$ ", "\r", "\x1b[1m", "2024-01-01T00:00:00Z ", "protoc", "libprotoc 3", "a.proto:",
      "3:", "bazel build", "INFO: Analyzed 3 targets", "//a:b", " PASSED", "FAIL: //x", "ERROR: Build did NOT complete",
      "helm install", "Release \"r\" has been", "LAST DEPLOYED: ", "Error: UPGRADE FAILED: ", "ansible-playbook",
      "PLAY [", "TASK [", "RUNNING HANDLER [", "PLAY RECAP", "ok: [h]", "pytest", "=== ", "test session starts",
      "collected 3 items", "FAILED a.py::t", "a.py::t", "a.py ..F", "___ t ___", "::group::x::", "##[error]",
      "section_start:1:", "[Pipeline]", "travis_fold:", ">>> [a] b", "Finished: FAILURE", "~~~ ", "^^^ +++",
      "Process completed with exit code 1", "terraform plan", "Terraform will perform", "Plan: 1 to add, 0 to change",
      "# a.b will be ", "Changes to Outputs:", "\u2502", "\u00a0", "on main.tf line 3, in ", "on a.tf.json line 2, in ",
      "= ", "== ", "ERRORS", "FAILURES", "warnings summary", "1 passed", "no tests ran", "2 errors", "x = 3",
      "pulumi up", "pulumi:pulumi:Stack", "Previewing update (", "Refreshing (", "+ ", "\u251c\u2500 ",
      "aws cloudformation", "CREATE_IN_PROGRESS", "UPDATE_ROLLBACK_COMPLETE", "|", "\"StackStatus\": \""};
  std::vector<size_t> signed_texts(plugins.size(), 0);
  ql::test::for_each_combination({chunks, chunks, chunks}, [&](const string& text) {
    for (size_t i = 0; i < plugins.size(); ++i) {
      // Reading every line is the slow but simple way, and serves as the expected answer for the
      // quick search on the next line.
      const bool whole = plugins[i]->signed_lines_read_whole(text);
      // The results must be equal in both directions: a missed line would lose a text that belongs
      // to the tool, and an extra one would claim a text that does not. The assertion stops at the
      // first difference, as one fault could otherwise be reported for a great many texts.
      ASSERT_EQ(plugins[i]->signed_lines(text), whole) << plugins[i]->name() << ": " << text;
      signed_texts[i] += whole ? 1 : 0;
    }
  });
  // Guards against an empty success. If neither way of reading found a sign for some plugin, the
  // comparison above would hold for all texts and prove nothing about it.
  for (size_t i = 0; i < plugins.size(); ++i) EXPECT_GT(signed_texts[i], 1000u) << plugins[i]->name();
}

// compress: escape sequences stripped, the error signal kept, the input back when the summary is longer,
// the final line end kept; decompress resolves the tokens.
TEST(InfraSummaryPlugins, CompressFrameAndRestore) {
  // Ties compress and restore together, so the tokens written by the first can be resolved by the
  // second.
  ql::test::ManagedRoad<ql::plugins::terraform_plugin::TerraformPlugin> road;
  // The escape sequences surround the very line that becomes the anchor, so any that were left in
  // would show up in the summary.
  const string plan =
      "\x1b[1mTerraform will perform the following actions:\x1b[0m\n  # aws_instance.web will be created\n"
      "Plan: 1 to add, 0 to change, 0 to destroy.\n";
  const string out = road.compress(plan);
  // The address is stored as a token. Checking this before the restore shows that the dictionary
  // was really used and the address was not simply written out.
  EXPECT_EQ(count_of(out, "$P"), 1u);
  // Ends in a line feed because the input did. The compactor's own summary has none, as the tables
  // above show, so it is compress that puts it back.
  EXPECT_EQ(road.restore(out),
            "Terraform will perform the following actions:\nPLAN: +1 ~0 -0\nA aws_instance.web\n");
  EXPECT_EQ(road.compress("Terraform v1.6.0\n"), "Terraform v1.6.0\n");  // repeated anchor is longer

  ql::test::ManagedRoad<ql::plugins::helm_plugin::HelmPlugin> helm;
  // The summary would repeat this line and be longer, so the input is returned. It has no final
  // line feed, and none may be added.
  EXPECT_EQ(helm.compress("release \"web\" uninstalled"), "release \"web\" uninstalled");
  // The error signal comes back when the summary lost it.
  ql::test::ManagedRoad<ql::plugins::ansible_plugin::AnsiblePlugin> ansible;
  // The last line stands after the recap, where the compactor writes no results, so the summary
  // alone would end at the recap and lose the failure.
  const string late_fatal = "PLAY [p]\nTASK [a]\nok: [h1]\nPLAY RECAP\nh1 : ok=1\nfatal: the connection dropped late\n";
  // The line is added back behind the recap with its wording unchanged, so a run that broke off
  // late does not look like one that went well.
  EXPECT_EQ(ansible.compress(late_fatal),
            "PLAY [p]\nTASK [a] ok:h1\nRECAP: h1 ok=1\nfatal: the connection dropped late\n");
}

// Several runs of one tool in one text: each run (from its echoed command, bare or behind a prompt) gets
// its own summary, so every run keeps its command line and outcome and no failure reads as the next run's
// success. Text before the first command, the tail of an earlier run, stays its own piece.
TEST(InfraSummaryPlugins, EachRunSummarisedOnItsOwn) {
  ql::test::ManagedRoad<ql::plugins::helm_plugin::HelmPlugin> helm;
  // A failing run whose error goes on over two indented lines. They name the broken objects and
  // have to stay with the error.
  const string failed =
      "$ helm upgrade --install ledger ./charts/ledger\nRelease \"ledger\" does not exist. Installing it now.\n"
      "Error: INSTALLATION FAILED: 2 errors occurred:\n\t* Deployment.apps \"w0\" is invalid\n"
      "\t* Deployment.apps \"w1\" is invalid\n";
  // Uses a longer prompt with a user and a host. Its notes also hold indented commands without a
  // prompt, among them a helm one, which must not be taken for the start of another run.
  const string upgraded =
      "user@deploy:~$ helm upgrade --install payments ./charts/payments\n"
      "Release \"payments\" has been upgraded. Happy Helming!\nNAME: payments\nLAST DEPLOYED: Mon Dec 14 21:30:02 2026\n"
      "NAMESPACE: payments\nSTATUS: deployed\nREVISION: 14\nNOTES:\n1. Get the application URL by running these:\n"
      "  helm status payments\n  kubectl get pods --namespace payments -l app=payments -o wide\n";
  // The third form of prompt, "# ", must also be seen as the start of a command and not as a
  // comment.
  const string rolled_back = "# helm rollback payments 13\nRollback was a success! Happy Helming!\n";
  struct Row {
    string input;
    string expected;
  };
  // The lines below the error follow it, joined by " | " and without their tabs. The message that
  // the release does not exist yet is dropped.
  const string failed_summary =
      "$ helm upgrade --install ledger ./charts/ledger\nError: INSTALLATION FAILED: 2 errors occurred: | "
      "* Deployment.apps \"w0\" is invalid | * Deployment.apps \"w1\" is invalid\n";
  // Everything from "NOTES:" on is gone, including the indented commands, and the run of status
  // lines is folded into one line below the command.
  const string upgraded_summary =
      "user@deploy:~$ helm upgrade --install payments ./charts/payments\n"
      "Release \"payments\" has been upgraded. Happy Helming! | NAME: payments | LAST DEPLOYED: Mon Dec 14 21:30:02 "
      "2026 | NAMESPACE: payments | STATUS: deployed | REVISION: 14\n";
  // The same runs appear in different orders and must give the same summaries each time, so
  // nothing carries over from one run to its neighbour. In the last row the text starts with lines
  // that belong to no helm command here; they form a piece of their own and come back as they
  // were.
  const std::vector<Row> rows = {
      {failed + upgraded, failed_summary + upgraded_summary},
      {upgraded + failed + rolled_back,
       upgraded_summary + failed_summary + "# helm rollback payments 13\nROLLBACK: success\n"},
      {"  kubectl get pods -o wide\n  kubectl logs deploy/payments\n" + failed,
       "  kubectl get pods -o wide\n  kubectl logs deploy/payments\n" + failed_summary},
  };
  // Restoring first keeps the expected texts free of tokens, so they do not depend on whether a
  // path was stored in the dictionary.
  for (const Row& r : rows) EXPECT_EQ(helm.restore(helm.compress(r.input)), r.expected) << r.input;

  ql::test::ManagedRoad<ql::plugins::terraform_plugin::TerraformPlugin> terraform;
  // The command line is the first line of this run and becomes its anchor, so the heading about
  // the actions that follow does not appear in the summary.
  const string plan =
      "$ terraform plan\nTerraform will perform the following actions:\n  # aws_instance.web will be created\n"
      "Plan: 1 to add, 0 to change, 0 to destroy.\n";
  // Contains no plan and no resource comments, so there is nothing to summarise and the run has to
  // come back unchanged, blank line included.
  const string destroy =
      "$ terraform destroy -auto-approve\naws_s3_bucket.a: Destroying... [id=a]\n"
      "aws_s3_bucket.a: Destruction complete after 1s\n\nDestroy complete! Resources: 1 destroyed.\n";
  // One piece is shortened and the other is copied, which shows that the choice between summary
  // and original is made for each run and not for the whole text.
  EXPECT_EQ(terraform.restore(terraform.compress(plan + destroy)),
            "$ terraform plan\nPLAN: +1 ~0 -0\nA aws_instance.web\n" + destroy);

  // `pulumi up` writes its preview and then the update, each with its tree: each section counts its own.
  ql::test::ManagedRoad<ql::plugins::pulumi_plugin::PulumiPlugin> pulumi;
  // The rows of the preview and of the update describe the same two resources, first as planned
  // and then as done. Counted together they would give "+2 ~0 -2" for one creation and one
  // deletion.
  const string up =
      "$ pulumi up --yes\nPreviewing update (dev)\n +   \u251c\u2500 aws:s3:BucketV2  assets  create\n"
      " -   \u2514\u2500 aws:sqs:Queue  old-jobs  delete\nResources:\n    + 1 to create\n    - 1 to delete\n"
      "Updating (dev)\n +   \u251c\u2500 aws:s3:BucketV2  assets  created (2s)\n"
      " -   \u2514\u2500 aws:sqs:Queue  old-jobs  deleted (1s)\nResources:\n    + 1 created\n    - 1 deleted\nDuration: 4s\n";
  // Serves for both sections, because "create" and "created" get the same code, as do "delete" and
  // "deleted". The tool's own totals and the duration are left out.
  const string ops = "Resources:\nOPS: +1 ~0 -1\nA aws:s3:BucketV2 assets\nD aws:sqs:Queue old-jobs\n";
  // The command is written once, above the first section, and each section keeps its own heading,
  // so the planned result and the actual one remain distinguishable.
  EXPECT_EQ(pulumi.restore(pulumi.compress(up)),
            "$ pulumi up --yes\nPreviewing update (dev)\n" + ops + "Updating (dev)\n" + ops);
}

}  // namespace
