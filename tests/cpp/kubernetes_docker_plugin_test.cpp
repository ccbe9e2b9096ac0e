// The container-output plugin: JSON log records to messages, pod references and identifiers to dictionary
// tokens, the detection score and the canonical form.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "plugin_test_support.hpp"
#include "plugins/kubernetes_docker_plugin/types.hpp"
#include "registry.hpp"

namespace {

using namespace ql::plugins::kubernetes_docker_plugin;
using std::nullopt;
using std::optional;
using std::string;

// The search resumes one byte after each hit, so overlapping hits count too: "aa" occurs twice in
// "aaa". Counting "$P" therefore also counts the start of every "$PK1".
size_t count_of(const string& text, const string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// Wraps inner in depth pairs of brackets: nested(2, "1") gives "[[1]]". The depth must not be
// negative, since the cast would turn it into a huge length.
string nested(int depth, const string& inner) {
  return string(static_cast<size_t>(depth), '[') + inner + string(static_cast<size_t>(depth), ']');
}

// The cases fix the lookup rules: an empty or non-string field is passed over for the next name,
// "content" is taken before "msg", and a field inside a nested object does not count. With a
// repeated key the last value wins. Text after the object, a byte that is not UTF-8 or nesting
// that is too deep gives no message at all.
TEST(KubernetesDockerJson, MessageFieldOfJson) {
  const std::pair<string, optional<string>> cases[] = {
      {R"({"message":"hi","level":"info"})", "hi"},
      {R"({"message":"","log":"x"})", "x"},
      {R"({"message":"","content":"c","msg":"m"})", "c"},
      {R"({"msg":"m"})", "m"},
      {R"({"message":5,"msg":"m"})", "m"},
      {R"({"message":{"text":"x"},"log":"y"})", "y"},
      {R"({"message":5,"log":true})", nullopt},
      {R"({"level":"info"})", nullopt},
      {R"({"a":{"message":"inner"}})", nullopt},
      {R"({"message":"a","message":"b"})", "b"},
      {R"({"message":"line\nnext \u00e9 \"q\""})", "line\nnext \xc3\xa9 \"q\""},
      {R"(["message","x"])", nullopt},
      {R"("message")", nullopt},
      {R"({"message":"x"} tail)", nullopt},
      {R"({"message":"x",)", nullopt},
      {"", nullopt},
      {R"({"deep":)" + nested(60, "1") + R"(,"message":"ok"})", "ok"},
      {R"({"deep":)" + nested(100000, "1") + R"(,"message":"too deep"})", nullopt},
      {"{\"message\":\"bad \xff byte\"}", nullopt},
  };
  for (const auto& [json, message] : cases) {
    // The input is cut to 80 bytes in the failure message because one case holds 200000 brackets.
    EXPECT_EQ(KubernetesDockerPlugin::message_field_of_json(json), message) << json.substr(0, 80);
  }
}

// A case that leaves tokens out still checks something: the count starts at zero, so the rewrite
// must then hold no "$P" at all.
struct RewriteCase {
  string name;
  string input;
  string restored;    // the rewrite with its dictionary tokens resolved
  size_t tokens = 0;  // "$P" occurrences in the rewrite ("$PK" counts too)
};

// Checks each case three ways: the number of tokens written, the text after the dictionary
// resolves them, and that the plugin's own decompress changes nothing. Resolving tokens is the
// dictionary's work, and the framing of a record is not brought back, so restored is the message
// text and not the input.
void run_rewrites(const KubernetesDockerPlugin& plugin, const std::vector<RewriteCase>& cases) {
  for (const RewriteCase& c : cases) {
    auto manager = ql::core::dictionary_manager::DictionaryManager::create();
    auto dict = ql::core::dictionary_engine::DictionaryEngine::with_manager(manager);
    const string out = ql::test::compress_single_text(plugin, c.input, dict).text;
    EXPECT_EQ(count_of(out, "$P"), c.tokens) << c.name << "\n" << out;
    // A "$P" word that the dictionary does not know must come through as written, which the "$P9"
    // case relies on.
    EXPECT_EQ(manager->snapshot().resolve_or_self(out), c.restored) << c.name;
    EXPECT_EQ(plugin.decompress(out, manager->snapshot()), out) << c.name;
  }
}

// Two rows share the owner checkout-7d9f8b6c4, so this listing yields two tokens, one per row; the
// etcd and payments rows have no partner and stay. The restarts value "14 (3m ago)" has spaces
// inside a single column.
const string kAllNamespaces =
    "NAMESPACE     NAME                       READY   STATUS             RESTARTS      AGE\n"
    "kube-system   etcd-kind-control-plane    1/1     Running            0             9d\n"
    "shop          checkout-7d9f8b6c4-akx0q   0/1     CrashLoopBackOff   14 (3m ago)   47m\n"
    "shop          checkout-7d9f8b6c4-blx1q   1/1     Running            0             47m\n"
    "shop          payments-84f6d9c7b-q7rdc   0/1     ImagePullBackOff   0             12m\n";
// Here the names carry a "pod/" prefix and the lines end in CRLF. The two frontend rows share an
// owner and give two tokens, while postgres-0 stays as it is.
const string kGetAll =
    "NAME                           READY   STATUS    RESTARTS   AGE\r\n"
    "pod/frontend-9f8d7c6b5d-2rk6c   1/1     Running   0          47m\r\n"
    "pod/frontend-9f8d7c6b5d-7h4tg   0/1     Error     2          47m\r\n"
    "pod/postgres-0                 1/1     Running   0          3d\r\n";

// Runs with default options: messages and pod names are rewritten, container identifiers are not.
// A pod reference costs two tokens when its namespace is keyed as well, and one when the namespace
// is short. The case with references on several lines thus counts 2 + 2 for the kube-system pods
// and 1 for the shop pod, 5 in all.
TEST(KubernetesDockerRewrite, RegistryStages) {
  // This record does have a message, but at 200 levels it is left as written, whereas the 60
  // levels in the JSON test are still read.
  const string deep = R"({"deep":)" + nested(200, "1") + R"(,"message":"x"})";
  const std::vector<RewriteCase> cases = {
      {"one record behind a stamp", "2024-01-01T00:00:00Z stdout F {\"log\":\"hello world\",\"stream\":\"stdout\"}",
       "hello world"},
      {"one record keeps its line end", "{\"log\":\"hello\"}\n", "hello\n"},
      {"one record keeps a CRLF end", "{\"log\":\"hello\"}\r\n", "hello\r\n"},
      {"a value ending in a line feed", "{\"log\":\"hello\\n\"}", "hello\n"},
      {"records between plain lines",
       "starting\n{\"message\":\"a\",\"level\":\"info\"}\nplain\r\n  {\"message\":\"b\\n\"}\r\n{\"message\":\"c\"}",
       "starting\na\nplain\r\nb\n\r\nc"},
      {"a last record ending in a lone carriage return", "x\n{\"message\":\"a\"}\r", "x\na\r"},
      {"records without a message field stay",
       "{\"level\":\"info\"}\n{\"message\":7}\n{\"message\":\"\",\"msg\":\"m\"}\n",
       "{\"level\":\"info\"}\n{\"message\":7}\nm\n"},
      {"a record nested too deep stays", deep + "\nnext\n", deep + "\nnext\n"},
      {"one object over several lines", "{\n  \"msg\": \"m\",\n  \"n\": 1\n}\n", "m\n"},
      {"the same object followed by text is read line by line", "{\n  \"msg\": \"m\"\n}\nmore\n",
       "{\n  \"msg\": \"m\"\n}\nmore\n"},
      {"pod reference", "pod kube-system/coredns-5d78c9869d-7xk2p ready\n",
       "pod kube-system/coredns-5d78c9869d-7xk2p ready\n", 2},
      {"short namespace stays readable", "dev/web-5d78c9869d-7xk2p", "dev/web-5d78c9869d-7xk2p", 1},
      {"references on several lines, two on one, the last line without its end",
       "kube-system/coredns-5d78c9869d-7xk2p kube-system/coredns-5d78c9869d-8yk3q\r\n"
       "/usr/include/x86_64-linux-gnu/bits/types.h\nshop/checkout-7d9f8b6c4-akx0q",
       "kube-system/coredns-5d78c9869d-7xk2p kube-system/coredns-5d78c9869d-8yk3q\r\n"
       "/usr/include/x86_64-linux-gnu/bits/types.h\nshop/checkout-7d9f8b6c4-akx0q", 5},
      {"pieces of a reference split by line ends stay, one whole after them",
       "a-abcde\n-abcde ns/\nweb-5d78c9869d-7xk2p\nns/web-5d78c9869d-\n7xk2p\nx/\nns/api-5d78c9869d-7xk2p",
       "a-abcde\n-abcde ns/\nweb-5d78c9869d-7xk2p\nns/web-5d78c9869d-\n7xk2p\nx/\nns/api-5d78c9869d-7xk2p", 1},
      {"a reference glued to more name characters stays", "ns/app-abcde-123456 and ns/app-abcde-12345_x",
       "ns/app-abcde-123456 and ns/app-abcde-12345_x", 0},
      {"identifiers stay with the third stage off", "container 0123456789ab started\n",
       "container 0123456789ab started\n", 0},
      {"a dollar word written as an escape keeps its record",
       "{\"message\":\"cost \\u0024P1 kube-system/coredns-5d78c9869d-7xk2p\"}\n",
       "{\"message\":\"cost \\u0024P1 kube-system/coredns-5d78c9869d-7xk2p\"}\n", 2},
      {"a dollar word written as such", "{\"message\":\"cost $P9 and $\"}\nx\n", "cost $P9 and $\nx\n", 1},
      {"nothing to do", "plain text\n", "plain text\n", 0},
      // Pod listings: an owner that two rows share is keyed once per row; a lone one stays.
      {"pods of every namespace", kAllNamespaces, kAllNamespaces, 2},
      {"pods under get all, CRLF ends", kGetAll, kGetAll, 2},
      {"rows without the header stay", kAllNamespaces.substr(kAllNamespaces.find('\n') + 1),
       kAllNamespaces.substr(kAllNamespaces.find('\n') + 1), 0},
  };
  run_rewrites(KubernetesDockerPlugin(), cases);
}

TEST(KubernetesDockerRewrite, RecordBecomesItsMessageOnly) {
  // What framed a record (stamp, stream) is dropped: the record's text is what comes out.
  KubernetesDockerPlugin plugin;
  // Text on both sides of the object is dropped along with its other fields, but the line end
  // after it is kept.
  const auto out = ql::test::compress_single_text(plugin, "stamp {\"msg\":\"m\"} tail\n");
  EXPECT_EQ(out.text, "m\n");
  EXPECT_EQ(out.plugin_name, std::optional<std::string_view>("kubernetes_docker"));
}

// Identifiers are keyed only as whole words of lower-case hex digits; 11 digits, 65 digits,
// capitals or a neighbouring letter, even one outside ASCII, leave them alone. The last case adds
// up to 3: two tokens for the pod reference and one for the identifier.
TEST(KubernetesDockerRewrite, IdentifierStage) {
  KubernetesDockerOptions options;
  options.compact_container_ids = true;
  const string id12 = "0123456789ab";
  // The letter e is itself a hex digit, so 64 of them read as a full-length identifier.
  const string id64(64, 'e');
  const std::vector<RewriteCase> cases = {
      {"12 and 64 digits", "run " + id12 + " image " + id64 + "\n", "run " + id12 + " image " + id64 + "\n", 2},
      {"digest after sha256", "sha256:" + id64, "sha256:" + id64, 1},
      {"too short, too long, capitals, glued",
       "0123456789a " + string(65, 'a') + " 0123456789AB 0123456789abx x0123456789ab",
       "0123456789a " + string(65, 'a') + " 0123456789AB 0123456789abx x0123456789ab", 0},
      {"glued to a letter outside ASCII", id12 + "\xc3\xa9", id12 + "\xc3\xa9", 0},
      {"pod and identifier", "kube-system/coredns-5d78c9869d-7xk2p " + id12,
       "kube-system/coredns-5d78c9869d-7xk2p " + id12, 3},
  };
  run_rewrites(KubernetesDockerPlugin(options), cases);

  // Two slices naming one identifier get one token.
  auto manager = ql::core::dictionary_manager::DictionaryManager::create();
  // Both calls below must share this engine, since the point is that the second finds the entry
  // the first one made.
  auto dict = ql::core::dictionary_engine::DictionaryEngine::with_manager(manager);
  KubernetesDockerPlugin plugin(options);
  const string a = ql::test::compress_single_text(plugin, "start " + id12, dict).text;
  const string b = ql::test::compress_single_text(plugin, "stop " + id12, dict).text;
  // The offsets skip the leading words, 6 bytes for "start " and 5 for "stop ", leaving just what
  // stands for the identifier.
  EXPECT_EQ(a.substr(6), b.substr(5));
  // Without this check the comparison above would also hold if both identifiers had been left as
  // plain text.
  EXPECT_TRUE(a.substr(6).starts_with("$P"));
}

// Both dictionary stages are switched on and the text holds something for each, yet with no
// manager to record entries nothing may be replaced, as a token could not be resolved later.
TEST(KubernetesDockerRewrite, WithoutAManagerTextsStay) {
  KubernetesDockerOptions options;
  options.compact_container_ids = true;
  const string text = "kube-system/coredns-5d78c9869d-7xk2p 0123456789ab\n";
  EXPECT_EQ(ql::test::compress_single_text(KubernetesDockerPlugin(options), text).text, text);
}

TEST(KubernetesDockerDetect, Scores) {
  struct Case {
    string text;
    bool claims;
    float confidence;
  };
  const Case cases[] = {
      {"container 0123456789ab started\n", false, 0.3f},
      {"CONTAINER ID   IMAGE     COMMAND    CREATED   NAMES\n", true, 0.5f},
      {"Step 1/5 : FROM alpine\n", true, 0.5f},
      {"Successfully built 0123456789ab\n", true, 0.8f},
      {"#5 naming to docker.io/library/app:latest done\n", true, 0.5f},
      {"deployment.apps/web configured\n", true, 0.5f},
      {"KUBECTL APPLY -f web.yaml\n", true, 0.5f},
      {"pod dev/web-5d78c9869d-7xk2p ready\n", true, 0.5f},
      // A pod reference below other lines is found; one cut by a line end is none.
      {"/usr/include/x86_64-linux-gnu/bits/types.h\nlib/a-b\npod dev/web-5d78c9869d-7xk2p ready\n", true, 0.5f},
      {"pod dev/web-5d78c9869d-\n7xk2p ready\n", false, 0.0f},
      {"Sending build context to Docker daemon  2.048kB\n", true, 0.5f},
      {"  {\"logGroup\":\"g\"}\n", true, 0.6f},
      {"{\"message\":\"started kube-system/coredns-5d78c9869d-7xk2p\"}\nkubectl apply -f x\n", true, 1.0f},
      {"{\"log\":\"ready\\n\",\"stream\":\"stdout\",\"time\":\"2026-12-14T17:43:00Z\"}\n", true, 0.6f},
      // A service's own JSON log with a trace id is not the runtime's record.
      {"{\"message\":\"upstream timeout\",\"level\":\"error\",\"trace_id\":\"4bf92f3577b34da6a3ce929d0e0e4736\"}\n",
       false, 0.3f},
      {"just words\n", false, 0.0f},
      // A file listing: slashes and dashes, no pod reference, identifier or word of the tools.
      {"/usr/include/x86_64-linux-gnu/bits/types.h\n/usr/include/c++/12/bits/stl-algo.h\n", false, 0.0f},
      {"NAMESPACE   NAME    READY   STATUS    RESTARTS   AGE\nshop        web-0   1/1     Running   0          3d\n", true, 0.5f},
      {"NAME    READY   STATUS    RESTARTS   AGE\nweb-0   1/1     Running   0          3d\n", true, 0.5f},
      // The words alone, inside a line, are no listing's header.
      {"the NAME READY STATUS RESTARTS AGE columns\n", false, 0.0f},
      // A container listing's header needs its three words, in any case; the tools' words add up.
      {"CONTAINER ID   IMAGE     CREATED\n", false, 0.0f},
      {"container id image command\n", true, 0.5f},
      {"Container ID, Image and Names\n", true, 0.5f},
      {"names and image\n", false, 0.0f},
      {"a/b-c\nservice/web created\nSuccessfully Built x\n", true, 1.0f},
      {"a/b-c DOCKER-COMPOSE up\n", true, 0.5f},
      {"docker build .\nCONTAINER ID IMAGE NAMES\nservice/x\n", true, 1.0f},
  };
  KubernetesDockerPlugin plugin;
  for (const Case& c : cases) {
    const auto d = plugin.detect(ql::test::slice_of(c.text));
    EXPECT_EQ(d.claims, c.claims) << c.text;
    // The score may be a sum of floats, which need not equal the literal to the last bit, so a
    // small tolerance is allowed.
    EXPECT_NEAR(d.confidence, c.confidence, 1e-6) << c.text;
  }
  EXPECT_TRUE(is_docker_ci_output("=> [internal] load build definition"));
  // An image name line counts as a sign when it names docker.io; the same words with another
  // registry do not.
  EXPECT_FALSE(is_docker_ci_output("naming to registry.example.com/app"));
  EXPECT_TRUE(is_kubernetes_ci_output("error: deployment \"web\" exceeded its progress deadline"));
}

// A run of 40 hex digits and a four-part address are masked, so texts that differ only in those
// read the same. Six hex digits or a three-part number such as 1.2.3 are left alone.
TEST(KubernetesDockerNormalize, MasksIdentifiersAndAddresses) {
  KubernetesDockerPlugin plugin;
  EXPECT_EQ(plugin.normalize("pulled 0123456789abcdef0123456789abcdef01234567 from 10.0.0.12 ok"),
            "pulled [ID] from [IP] ok");
  EXPECT_EQ(plugin.normalize("short abc123 and 1.2.3"), "short abc123 and 1.2.3");
}

TEST(KubernetesDockerRegistry, BuiltWithItsSwitches) {
  // This pointer borrows from the plugins vector below, so it is valid only while that vector
  // lives.
  const KubernetesDockerPlugin* built = nullptr;
  const auto plugins = ql::registry::get_plugins();
  for (const auto& p : plugins) {
    // The cast gives null for plugins of other types, and the first match is kept.
    if (!built) built = dynamic_cast<const KubernetesDockerPlugin*>(p.get());
  }
  // This has to be an ASSERT, which ends the test, because the lines after it dereference the
  // pointer.
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->priority(), 130);
  EXPECT_TRUE(built->options().extract_json_messages);
  EXPECT_TRUE(built->options().compact_pod_names);
  EXPECT_FALSE(built->options().compact_container_ids);
  // This flag promises what run_rewrites checks on its cases: decompress hands the text back
  // unchanged. If decompress ever starts to rewrite, the two must change together.
  EXPECT_TRUE(built->decompress_is_identity());
}

}  // namespace

namespace {

// The quick pass must let through every text the sign pattern matches: pod references, identifiers,
// "Step ", every word in every case, words spelled with characters that case folding reads as letters.
TEST(KubernetesDockerDetect, QuickSignPassHoldsWheneverTheSignPatternMatches) {
  namespace kd = ql::plugins::kubernetes_docker_plugin;
  // The bytes E2 84 AA are the Kelvin sign, which case folding reads as k, and C5 BF is the long
  // s, read as s. Those literals are split because a hex escape takes in every hex digit that
  // follows, so the e of "ervice" would otherwise become part of it.
  std::vector<std::string> texts = {
      "", "plain", "default/web-5d9c7b6f4-abcde", "ns/app-abcde-fghij", "a/b - c", "a-b/c", "id 0123456789ab",
      "id 0123456789aB", "0123456789abcdef0", "Step 1/3 : FROM x", "step 1", "\xE2\x84\xAA" "ubectl apply -f x",
      "\xC5\xBF" "ervice/web", "docker \xC5\xBF" "tatus", "git status\nOn branch feature/1\n\tmodified:   src/a.cpp",
      "commit 1a2b3c4d5e6f7a8b\nAuthor: Dev <dev@example.com>"};
  for (std::string_view w : {"docker build", "docker buildx", "docker compose", "docker-compose", "#1 [internal]",
                             "=> [internal]", "writing image sha256:", "failed to solve:", "naming to docker.io/",
                             "kubectl rollout", "kubectl apply", "kubectl diff", "deployment.apps/", "statefulset.apps/",
                             "daemonset.apps/", "service/", "configmap/", "waiting for deployment", "error: deployment",
                             "sending build context to docker daemon", "successfully built", "container id"}) {
    for (const std::string& v : ql::test::ascii_case_variants(w)) {
      texts.push_back(v);
      // The text in front puts the word at byte 47, so a longer one such as "waiting for
      // deployment", 22 bytes, runs across the 64-byte block edge.
      texts.push_back("a line long enough to cross a block before it: " + v + " and after");
    }
  }
  for (const std::string& text : texts) {
    // The check goes one way: the quick pass may say yes where the pattern finds nothing, but a no
    // where the pattern matches would lose a sign.
    if (kd::any_sign_re().is_match(text)) EXPECT_TRUE(kd::may_show_sign(text)) << text;
  }
  // Identifiers of 11 to 13 digits at every offset, across the 64-byte blocks of the quick pass.
  for (size_t offset = 0; offset < 150; ++offset) {
    for (size_t length : {11, 12, 13}) {
      // With offsets up to 149 the digits cross the block edges at 64 and 128. At offset 58, for
      // example, 12 digits fill bytes 58 to 69. Here the pass must also reject 11 digits, so a run
      // cut by an edge has to be counted as one.
      const std::string text = std::string(offset, ' ') + std::string(length, 'e') + std::string(80, ' ');
      EXPECT_EQ(kd::any_sign_re().is_match(text), length >= 12) << offset << " " << length;
      EXPECT_EQ(kd::may_show_sign(text), length >= 12) << offset << " " << length;
    }
  }
  EXPECT_FALSE(kd::may_show_sign("git status\nOn branch feature/1\n\tmodified:   src/a.cpp\n"));
}

TEST(KubernetesDockerDetect, PodNamePassHoldsWheneverThePodPatternMatches) {
  namespace kd = ql::plugins::kubernetes_docker_plugin;
  struct Case {
    std::string text;
    bool pod;  // what the pattern says
  };
  // After the slash the pattern wants a name, a dash, 5 to 10 lower-case letters or digits, a dash
  // and at least 5 more. It does not look at what follows, so "ns/x-abcde-abcdef" matches here,
  // although the rewrite leaves a reference glued to further name characters as it is.
  const Case cases[] = {
      {"pod/web-5d9c7b6f4-abcde", true},
      {"default/web-5d9c7b6f4-abcde 1/1 Running", true},
      {"see x/y then prod/api-server-7f8d9c6b5-x2x4z", true},
      {"caf\xC3\xA9/web-5d9c7b6f4-abcde", true},         // a namespace ending in a letter past ASCII
      {"ns/\xC3\xA9l-b-5d9c7b6f4-abcde", true},          // a pod name starting with one
      {"ns/a_b-5d9c7b6f4-abcde", true},
      {"src/plugins/kubernetes_docker_plugin/methods.cpp", false},
      {"ns/web-5d9c7b6f4 abcde", false},
      {"/web-5d9c7b6f4-abcde", false},
      {"ns /web-5d9c7b6f4-abcde", false},
      {"a/b - c", false},
      {"", false},
      {"ns/x-abcde-abcdef", true},
      {"ns/x-abcdefghij-abcde", true},
      {"ns/x-abcdefghijk-abcde", false},  // eleven bytes before the second dash
      {"ns/x-abcd-abcde", false},
      {"ns/x-abcde-abcd", false},
      {"ns/x-ABCDE-abcde", false},
      {"ns/-abcde-abcde", false},  // nothing before the first dash
      {"ns/-a-abcde-abcde", true},
      {"/usr/include/x86_64-linux-gnu/bits/types.h", false},
      {"a-abcde-abcde-abcde/x-abcde-abcde", true},  // the dashes before the slash read first
      {"a/b c-abcde-abcde", false},
      {"a/bc-abcde-abcde-abcde", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kd::pod_re().is_match(c.text), c.pod) << c.text;
    // On these cases the pass must agree with the pattern in both directions, not merely avoid
    // misses.
    EXPECT_EQ(kd::may_hold_pod_name(c.text), c.pod) << c.text;
  }
  // Over the cases joined into one text, the pass run from each line's start names a dash on the first line
  // from there that the pass lets through alone (no byte read across a line end).
  string joined;
  std::vector<size_t> starts;
  for (const Case& c : cases) {
    // The offset is taken before the append, so starts[i] is where case i begins in the joined
    // text.
    starts.push_back(joined.size());
    joined.append(c.text).push_back('\n');
  }
  for (size_t i = 0; i < starts.size(); ++i) {
    size_t expected = std::string_view::npos;
    for (size_t j = i; j < starts.size() && expected == std::string_view::npos; ++j) {
      // The expected line is the first one at or after line i whose case holds a pod name.
      if (cases[j].pod) expected = j;
    }
    // The search begins at starts[i], but the position returned counts from the beginning of the
    // joined text, so it is compared with starts directly.
    const size_t at = kd::pod_name_candidate(joined, starts[i]);
    if (expected == std::string_view::npos) {
      EXPECT_EQ(at, std::string_view::npos) << cases[i].text;
    } else {
      EXPECT_GE(at, starts[expected]) << cases[expected].text;
      // The upper bound leaves out the line end, so a dash found on a later line fails. Which dash
      // on the line is named is left open.
      EXPECT_LT(at, starts[expected] + std::string_view(cases[expected].text).size()) << cases[expected].text;
      EXPECT_EQ(joined[at], '-') << cases[expected].text;
    }
  }
  // Identifiers of 11 to 13 hex digits, in either case, where the pattern reads word edges or not.
  for (const std::string text : {"id 0123456789a", "id 0123456789ab", "0123456789abc", "id 0123456789AB",
                                 "x0123456789abx", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0"}) {
    if (kd::docker_id_re().is_match(text)) EXPECT_TRUE(kd::may_hold_hex_id(text)) << text;
  }
  // The first run has 11 digits, and the second stops after 10 because capitals do not count, so
  // neither reaches the 12 that an identifier needs.
  EXPECT_FALSE(kd::may_hold_hex_id("id 0123456789a 0123456789AB"));
  EXPECT_TRUE(kd::may_hold_hex_id("id 0123456789ab"));
}

TEST(KubernetesDockerPodNames, AnAsciiLineThePassNamesHoldsAMatch) {
  namespace kd = ql::plugins::kubernetes_docker_plugin;
  // Detection takes the quick pass's word on an ASCII line: a place the pass names there is a match of the
  // pattern. Lines drawn from the bytes a pod name is made of, and the ones that break it.
  std::mt19937 rng(74);
  // The dash and the slash appear twice so that they are drawn twice as often as the other
  // characters.
  const std::string alphabet = "abcz09--//_A Z.:\t";
  const std::string pieces[] = {"ns/web-5d9c7b6f4-abcde", "-abcde-", "-abcdefghij-", "/x-", "a/b", "-abcd-abcde"};
  size_t named = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string line;
    for (size_t k = rng() % 40; k > 0; --k) {
      // About one draw in six adds a whole piece, since single random characters would seldom line
      // up into a full reference.
      if (rng() % 6 == 0) {
        line += pieces[rng() % std::size(pieces)];
      } else {
        line += alphabet[rng() % alphabet.size()];
      }
    }
    const bool pattern = kd::pod_re().is_match(line);
    EXPECT_EQ(kd::may_hold_pod_name(line), pattern) << line;
    named += pattern ? 1 : 0;
  }
  // At least 1001 of the 20000 lines must hold a match; otherwise the comparison above could pass
  // on lines that hardly ever contain a pod name.
  EXPECT_GT(named, 1000u);
}

}  // namespace
