#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api.hpp"
#include "plugin_harness.hpp"
#include "plugin_test_support.hpp"
#include "core/utils/block_scan.hpp"
#include "core/utils/call_memo.hpp"
#include "plugins/privacy_plugin/types.hpp"
#include "time_limit.hpp"

using namespace ql::core;
namespace fs = std::filesystem;
using ql::plugins::privacy_plugin::Allowlist;
using ql::plugins::privacy_plugin::BUILTIN_REDACTOR;
using ql::plugins::privacy_plugin::PrivacyPlugin;

namespace {

constexpr std::string_view kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dBjftJeZ4CVPmB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr std::string_view kAwsId = "AKIAIOSFODNN7EXAMPLE";
constexpr std::string_view kPem =
    "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEAuX2\nq1w2e3r4t5y6u7i8o9p0\n-----END RSA PRIVATE KEY-----";

std::string redact(std::string_view text) { return PrivacyPlugin::base().redact_text(text); }

// Runs the plugin's compress on a text and hands back the one text token and the metadata.
struct Compressed {
  std::string text;
  std::map<std::string, std::string, std::less<>> metadata;
};

Compressed compress(const PrivacyPlugin& plugin, std::string_view text) {
  ql::testing::PluginHarness harness;
  auto outcome = harness.compress(plugin, text);
  EXPECT_TRUE(outcome.ok());
  if (!outcome.ok()) return {};
  auto& result = outcome.value();
  EXPECT_EQ(result.plugin_name, std::optional<std::string_view>("privacy"));
  EXPECT_EQ(result.tokens.size(), 1u);
  EXPECT_TRUE(result.metadata.has_value());
  if (result.tokens.size() != 1 || !result.metadata) return {};
  EXPECT_TRUE(result.tokens[0].is_text());
  Compressed out;
  out.text = std::string(result.tokens[0].value());
  for (const auto& [k, v] : *result.metadata) out.metadata.emplace(k, v);
  return out;
}

plugin_dispatcher::Detection detect(const PrivacyPlugin& plugin, std::string_view text) {
  return ql::testing::PluginHarness().detect(plugin, text);
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A fresh temporary directory made the working directory for the test's life; the old one comes back.
class TempWorkingDir {
 public:
  TempWorkingDir() {
    old_ = fs::current_path();
    char tmpl[] = "/tmp/ql_privacy_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::current_path(dir_);
  }
  ~TempWorkingDir() {
    fs::current_path(old_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path old_;
  fs::path dir_;
};

template <typename Fn>
double seconds(Fn&& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// The built-in rules

struct Case {
  const char* label;
  std::string input;
  std::string expected;
};


namespace {

const std::vector<Case>& rule_cases() {
  static const std::vector<Case> cases = {
      {"no secret", "build ok in 3.2s\nall green\n", "build ok in 3.2s\nall green\n"},
      {"pem block between text", "key: " + std::string(kPem) + " (rotated)\nnext line", "key: [PK] (rotated)\nnext line"},
      {"two pem blocks", std::string(kPem) + "\n--\n" + std::string(kPem), "[PK]\n--\n[PK]"},
      {"pem without prefix", "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----", "[PK]"},
      {"pem begin without end", "-----BEGIN EC PRIVATE KEY-----\nabc\n", "[PK]\n"},
      {"pem cut off: body lines go, the next line stays",
       "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIBL9zWq0sR3mXyFvH1kGQpP8Tn2uJc5dA7eK4oL6iM0jWwZ1\nAwEH\nok done\n",
       "[PK]\nok done\n"},
      {"pem begin line alone", "see -----BEGIN PRIVATE KEY-----", "see [PK]"},
      {"pem cut off: a line that only opens like a body line stays",
       "-----BEGIN PRIVATE KEY-----\r\nMHcCAQEEIBL9zWq0sR3mXyFvH1kGQpP8Tn2uJc5dA7eK4oL6iM0jWwZ1\r\ntail end\r\n",
       "[PK]\r\ntail end\r\n"},
      {"pem begin boundary inside a line", "key=-----BEGIN PRIVATE KEY-----MIIE then\nnext\n",
       "key=[PK]MIIE then\nnext\n"},
      {"public key untouched", "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----"},
      {"aws secret long", "AWS_Secret_Access_Key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n",
       "AWS_Secret_Access_Key = [AWSKEY]\n"},
      {"aws secret short goes to generic", "aws_secret_access_key=abc123", "aws_secret_access_key=[SEC]"},
      {"aws access key id", "id " + std::string(kAwsId) + " used", "id [AWSID] used"},
      {"aws temporary key id", "ASIAY34FZKBOKMUTVV7A,", "[AWSID],"},
      {"aws id too long", "AKIAIOSFODNN7EXAMPLEX", "AKIAIOSFODNN7EXAMPLEX"},
      {"github token", "push with ghp_16C7e42F292c6912E7710c838347Ae178B4a done", "push with [GHTOK] done"},
      {"github refresh token", "ghr_abcdefghijklmnopqrstuvwxyz", "[GHTOK]"},
      {"github unknown type", "gha_abcdefghijklmnopqrstuvwxyz", "gha_abcdefghijklmnopqrstuvwxyz"},
      {"bearer", "Authorization: Bearer abcdefgh.123", "Authorization: Bearer [BEARER]"},
      {"bearer any case", "authorization :bearer   A1b2C3d4", "authorization :bearer   [BEARER]"},
      {"bearer of seven", "Authorization: Bearer abcdefg", "Authorization: Bearer abcdefg"},
      {"jwt", "token " + std::string(kJwt) + "\n", "token [JWT]\n"},
      {"postgres uri", "postgres://alice:s3cr3t@db.example.com:5432/app",
       "postgres://[DBCRED]@db.example.com:5432/app"},
      {"mongodb srv uri keeps case", "MongoDB+SRV://u:p@cluster0/x", "MongoDB+SRV://[DBCRED]@cluster0/x"},
      {"other schemes", "postgresql://a:b@h mysql://root@h mongodb://u:p@h redis://:pw@h mssql://sa:x@h",
       "postgresql://[DBCRED]@h mysql://[DBCRED]@h mongodb://[DBCRED]@h redis://[DBCRED]@h mssql://[DBCRED]@h"},
      {"uri without credentials", "redis://localhost:6379/0", "redis://localhost:6379/0"},
      {"llm key", "openai_api_key=sk-abc123", "openai_api_key=[LLMKEY]"},
      {"llm key in json", R"({"ANTHROPIC_API_KEY": "sk-ant-xyz", "n": 1})", R"({"ANTHROPIC_API_KEY": "[LLMKEY]", "n": 1})"},
      {"generic assignment", "db_password=hunter2 user=bob", "db_password=[SEC] user=bob"},
      {"generic colon", "client_secret: 'abc-def'", "client_secret: '[SEC]'"},
      {"flag with space", "run --password  hunter22 --verbose", "run --password  [SEC] --verbose"},
      {"flag with equals", "run --password=hunter22", "run --password=[SEC]"},
      {"flag value of one char", "--token x", "--token x"},
      {"marker not redacted again", "GITHUB_TOKEN=ghp_abcdefghijklmnopqrstuvwxyz", "GITHUB_TOKEN=[GHTOK]"},
  };
  return cases;
}

}  // namespace

TEST(PrivacyRules, EachRuleReplacesOnlyTheSecret) {
  for (const auto& c : rule_cases()) EXPECT_EQ(redact(c.input), c.expected) << c.label;
}

// The kinds beyond the ten of old, and the layouts that used to hide a secret from them: each secret goes,
// what names it stays.
namespace {

const std::vector<Case>& layout_cases() {
  static const std::vector<Case> cases = {
      {"https credentials", "git clone https://bob:hunter2pw@git.example.com/x.git",
       "git clone https://[DBCRED]@git.example.com/x.git"},
      {"amqp", "amqp://guest:guestpw@rabbit:5672/", "amqp://[DBCRED]@rabbit:5672/"},
      {"rediss", "rediss://:s3cretpw@cache:6380/0", "rediss://[DBCRED]@cache:6380/0"},
      {"driver scheme", "postgresql+psycopg2://app:pw123@db/app", "postgresql+psycopg2://[DBCRED]@db/app"},
      {"ssh user only stays", "ssh://git@github.com/org/repo.git", "ssh://git@github.com/org/repo.git"},
      {"netrc one line", "machine api.example.com login bob password hunter2pw\n",
       "machine api.example.com login bob password [SEC]\n"},
      {"netrc entry lines", "machine h\n  login bob\n  password hunter2pw\n", "machine h\n  login bob\n  password [SEC]\n"},
      {"sql identified by", "CREATE USER 'app'@'%' IDENTIFIED BY 'S3cr3t!pw';",
       "CREATE USER 'app'@'%' IDENTIFIED BY '[SEC]';"},
      {"sql with password", "ALTER ROLE app WITH PASSWORD 'S3cr3t pw';", "ALTER ROLE app WITH PASSWORD '[SEC]';"},
      {"xml element", "<db><password>hunter2pw</password></db>", "<db><password>[SEC]</password></db>"},
      {"xml attribute", R"(<user name="bob" password="hunter2pw"/>)", R"(<user name="bob" password="[SEC]"/>)"},
      {"db_pass", "DB_PASS=hunter2pw", "DB_PASS=[SEC]"},
      {"odbc pwd", "Server=db;Uid=sa;Pwd=hunter2pw;", "Server=db;Uid=sa;Pwd=[SEC]"},
      {"passwd", "passwd: hunter2pw", "passwd: [SEC]"},
      {"credentials", "credentials = abc123xyz", "credentials = [SEC]"},
      {"access_key", "access_key: AbC123xYz", "access_key: [SEC]"},
      {"definitions on command lines", "cc -DAPI_TOKEN=abc123 -Dpassword=pw1 java -Djavax.net.ssl.keyStorePassword=pw2",
       "cc -DAPI_TOKEN=[SEC] -Dpassword=[SEC] java -Djavax.net.ssl.keyStorePassword=[SEC]"},
      {"mysql -p", "mysql -u root -pS3cretPw mydb", "mysql -u root -p[SEC] mydb"},
      {"mysql port flag stays", "mysql --port 3306 -h db", "mysql --port 3306 -h db"},
      {"curl -u", "curl -s -u admin:S3cretPw https://x", "curl -s -u admin:[SEC] https://x"},
      {"add-mask", "::add-mask::S3cretPw\n", "::add-mask::[SEC]\n"},
      {"yaml block scalar", "password: |\n  line-one-secret\n  line-two-secret\nuser: bob\n",
       "password: |\n  [SEC]\n  [SEC]\nuser: bob\n"},
      {"yaml nesting", "secrets:\n  password: hunter2hunter2\n", "secrets:\n  password: [SEC]\n"},
      {"yaml value under a secret key", "api_token:\n  value: abcdefgh1234\nnext: 1\n",
       "api_token:\n  value: [SEC]\nnext: 1\n"},
      {"block scalar in a json string", R"({"log":"password: |\n  hunter2pw\nuser: bob"})",
       R"({"log":"password: |\n  [SEC]\nuser: bob"})"},
      {"quoted yaml key", "a:\n  \"password\": |\n    hunter2pw\n  user: bob\n", "a:\n  \"password\": |\n    [SEC]\n  user: bob\n"},
      {"yaml under a log line head", "Dec 14 10:00:01 h app: api_token:\nDec 14 10:00:02 h app:   value: abc123\n"
                                     "Dec 14 10:00:03 h app: next: 1\n",
       "Dec 14 10:00:01 h app: api_token:\nDec 14 10:00:02 h app:   value: [SEC]\nDec 14 10:00:03 h app: next: 1\n"},
      {"value on the next line", "password:\nhunter2hunter2\nok\n", "password:\n[SEC]\nok\n"},
      // The ways a key line may end: a block indicator with its digits and signs, blanks, a comment (one
      // holding a '#' of its own), a carriage return.
      {"indentation indicator", "token: |2\n  abcdef123456\nnext: 1\n", "token: |2\n  [SEC]\nnext: 1\n"},
      {"folded scalar and blanks", "db_password: >-  \n  hunter2hunter2\nuser: bob\n",
       "db_password: >-  \n  [SEC]\nuser: bob\n"},
      {"comment after the key", "password: # the service password\n  hunter2hunter2\nok: 1\n",
       "password: # the service password\n  [SEC]\nok: 1\n"},
      {"indicator then comment", "api_key: |+ # keep it\n  s3cretvalue9\nnext: 1\n", "api_key: |+ # keep it\n  [SEC]\nnext: 1\n"},
      {"comment with a second hash", "access_key: # first # second\n  AbC123xYz9\nnext: 1\n",
       "access_key: # first # second\n  [SEC]\nnext: 1\n"},
      {"carriage returns after blanks", "secret =   \r\n  hunter2hunter2\r\nok: 1\r\n", "secret =   \r\n  [SEC]\r\nok: 1\r\n"},
      {"comment and carriage return", "token: # note\r\n  abcdef123456\r\nok: 1\r\n", "token: # note\r\n  [SEC]\r\nok: 1\r\n"},
      {"k8s env pair", "- name: DB_PASSWORD\n  value: s3cretValue\n- name: HOME\n  value: /root\n",
       "- name: DB_PASSWORD\n  value: [SEC]\n- name: HOME\n  value: /root\n"},
      {"json env pair", R"({"name":"DB_PASSWORD","value":"s3cretValue"})", R"({"name":"DB_PASSWORD","value":"[SEC]"})"},
      {"azure account key", "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=abc123XYZ==;",
       "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=[SEC]"},
      {"sas signature", "https://acct.blob.core.windows.net/c/b?sv=2022&sig=abc%2Bdef123%3D&se=1",
       "https://acct.blob.core.windows.net/c/b?sv=2022&sig=[SEC]&se=1"},
      {"basic auth", "Authorization: Basic dXNlcjpwYXNzd29yZA==", "Authorization: Basic [BEARER]"},
      {"bearer in json", R"({"Authorization": "Bearer abcdef123456"})", R"({"Authorization": "Bearer [BEARER]"})"},
      {"bare bearer", "curl -H 'X: Bearer abcdef123456'", "curl -H 'X: Bearer [BEARER]'"},
      {"bearer in prose stays", "the bearer instrument is void", "the bearer instrument is void"},
      {"cookie", "Cookie: sid=abc123; theme=dark\n", "Cookie: [SEC]\n"},
      {"set-cookie", "Set-Cookie: sid=abc123; Path=/; HttpOnly\n", "Set-Cookie: [SEC]\n"},
      {"pgp key block",
       "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF0abc\n=abcd\n-----END PGP PRIVATE KEY BLOCK-----\nafter",
       "[PK]\nafter"},
      {"github_pat", "github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz", "[GHTOK]"},
      {"glpat", "token glpat-abcdefghij0123456789 used", "token [SEC] used"},
      {"slack", "xoxb-1234567890-abcdefghijkl", "[SEC]"},
      {"slack user", "xoxp-1234567890-abcdefghijkl", "[SEC]"},
      {"stripe", "sk_live_abcdefghij0123456789 rk_live_abcdefghij0123456789", "[SEC] [SEC]"},
      {"google api key", "AIzaSyA1234567890abcdefghijklmnopqrstu", "[SEC]"},
      {"openai project key", "sk-proj-abcdefghij0123456789ABCD", "[LLMKEY]"},
      {"anthropic key", "sk-ant-api03-abcdefghij0123456789", "[LLMKEY]"},
      // Escapes undone for matching; the secret goes in the text as written.
      {"url-encoded before a key id", "q=%20AKIAIOSFODNN7EXAMPLE", "q=%20[AWSID]"},
      {"url-encoded assignment", "password%3Dhunter2pw%26user%3Dbob", "password%3D[SEC]"},
      {"url-encoded uri", "postgres%3A%2F%2Fu%3Apw%40db%2Fapp", "postgres%3A%2F%2F[DBCRED]%40db%2Fapp"},
      {"json-escaped colour code", R"({"msg":"\u001b[1mAKIAIOSFODNN7EXAMPLE\u001b[0m"})",
       R"({"msg":"\u001b[1m[AWSID]\u001b[0m"})"},
      {"escaped json in json", R"({"log":"{\"password\":\"hunter2pw\"}"})", R"({"log":"{\"password\":\"[SEC]\"}"})"},
      {"colour code inside a value", "PASSWORD=\x1b[1mhunter2pw\x1b[0m done", "PASSWORD=\x1b[1m[SEC]\x1b[0m done"},
      {"colour code inside a name", "pass\x1b[0mword=hunter2pw", "pass\x1b[0mword=[SEC]"},
      // A build step's brackets and percentages are no escapes; a colour code or a byte code after them is.
      {"bare colour code after a build step", "[3/40] pass[1;31mword=hunter2pw", "[3/40] pass[1;31mword=[SEC]"},
      {"url-encoded key id after a build step", "[ 42%] q=%41KIAIOSFODNN7EXAMPLE", "[ 42%] q=[AWSID]"},
      // Ordinary words stay.
      {"dpkg line", "ii  libsecret-1-0:amd64  0.20.5-3  amd64  store and retrieve passwords",
       "ii  libsecret-1-0:amd64  0.20.5-3  amd64  store and retrieve passwords"},
      {"commit message", "Classifier tokenizer: ASCII runs", "Classifier tokenizer: ASCII runs"},
      {"token counts", "max_tokens: 512 token_count=12", "max_tokens: 512 token_count=12"},
      {"prose", "Please change your password before Friday.", "Please change your password before Friday."},
      {"secret name", "secretName: db-creds", "secretName: db-creds"},
      {"pass count", "PASS: 12\nFAIL: 0\n", "PASS: 12\nFAIL: 0\n"},
      {"pwd", "PWD=/home/bob", "PWD=/home/bob"},
      {"name service switch", "passwd:         files systemd\nshadow: files\n", "passwd:         files systemd\nshadow: files\n"},
      {"pass inside a name", "GetPassWarning: When echo\nfirst_pass = False\n", "GetPassWarning: When echo\nfirst_pass = False\n"},
      {"code testing a key", "        if pwd:\n            try:\n                x = 1\n",
       "        if pwd:\n            try:\n                x = 1\n"},
      {"code comparing a key", "    elif tt == 'password':\n        password = lexer.get_token()\n",
       "    elif tt == 'password':\n        password = lexer.get_token()\n"},
      // What code writes in a secret's place stays: no value, a call, a subscript, a member of a settings
      // object, a type, a keyword argument passed on under its own name.
      {"none", "credentials=None\npassword=null token=nil", "credentials=None\npassword=null token=nil"},
      {"keyword defaults", "def connect(host, password=None, token=\"\", verify=True):",
       "def connect(host, password=None, token=\"\", verify=True):"},
      {"environment look-ups", "secret=os.environ['APP_SECRET']\nAPI_KEY = os.getenv(\"API_KEY\")",
       "secret=os.environ['APP_SECRET']\nAPI_KEY = os.getenv(\"API_KEY\")"},
      {"members", "token=self.token\nsecret_key = settings.SECRET_KEY\npassword: config.db.password",
       "token=self.token\nsecret_key = settings.SECRET_KEY\npassword: config.db.password"},
      {"annotations", "    api_key: str\n    password: Optional[str] = None\n  token: string;",
       "    api_key: str\n    password: Optional[str] = None\n  token: string;"},
      {"arguments passed on", "client = Client(api_key=api_key, secret=get_secret())\nf(password=password)",
       "client = Client(api_key=api_key, secret=get_secret())\nf(password=password)"},
      {"code of a mail client", "self.user, self.password = user, password\nsecret = bytes(password, self.encoding)\n"
       "token = token[len(h):] if token else None\nuserid, acct, passwd = netrcobj.authenticators(host)\n"
       "password = auth[2]",
       "self.user, self.password = user, password\nsecret = bytes(password, self.encoding)\n"
       "token = token[len(h):] if token else None\nuserid, acct, passwd = netrcobj.authenticators(host)\n"
       "password = auth[2]"},
      // Values written as text stay secrets, however they read.
      {"quoted look-alikes", "password=\"None\" token='self.token'", "password=\"[SEC]\" token='[SEC]'"},
      {"words beside code signs", "password=Summer(2024) token=abc.def9 api_key: strongpass1\npassword=password",
       "password=[SEC] token=[SEC] api_key: [SEC]\npassword=[SEC]"},
      {"a call is not one word", "if cache_token != current_token:\n    dispatch_cache.clear()\n",
       "if cache_token != current_token:\n    dispatch_cache.clear()\n"},
  };
  return cases;
}

}  // namespace

TEST(PrivacyRules, MoreKindsAndLayoutsLoseTheirSecret) {
  for (const auto& c : layout_cases()) EXPECT_EQ(redact(c.input), c.expected) << c.label;
}

// Each case redacts alike where it stands among long stretches of clean text and other secrets, near or
// far: a secret is found however far the words that name it and the other secrets stand from it.
TEST(PrivacyRules, CasesRedactAlikeAmongCleanTextAndOtherSecrets) {
  const auto filler = [](size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += "lorem ipsum dolor sit amet\n";
    return out;
  };
  for (const auto* table : {&rule_cases(), &layout_cases()}) {
    for (const Case& c : *table) {
      // A key block whose end never comes reads on into the lines after it, whatever they are.
      if (c.input.find("PRIVATE KEY") != std::string::npos && c.input.find("-----END") == std::string::npos) continue;
      for (size_t gap : {0, 300, 520, 4000}) {
        const std::string input = filler(gap) + "\n" + c.input + "\n\n" + filler(gap) + "API_TOKEN=zx81spectrum";
        const std::string expected = filler(gap) + "\n" + c.expected + "\n\n" + filler(gap) + "API_TOKEN=[SEC]";
        EXPECT_EQ(redact(input), expected) << c.label << " among " << gap << " bytes";
      }
    }
  }
}

// A key block cut off whose lines carry what its begin line carried: every body line goes.
TEST(PrivacyRules, KeyBodiesWithLineHeadsGo) {
  const std::string body1 = "MIIEowIBAAKCAQEA0Z3VS5JJcds3xfn/ygWyF8PbnGy0AHB7MhgHcTz6sE2I2yPB";
  const std::string body2 = "aNfQqW4OLhUeS4rhQyUqe4H5mBQnTw1mNqQjSyvRAXnzYhCzLRBYHmNVr0dBh0kz";
  const std::vector<std::string> heads = {"Dec 14 10:00:01 host app[42]: ", "E   ", "    ", "2024-05-01 10:00:00.123 UTC [77] LOG:  "};
  for (const std::string& head : heads) {
    const std::string text = head + "-----BEGIN RSA PRIVATE KEY-----\n" + head + body1 + "\n" + head + body2 + "\n" + head +
                             "Y2wQ==\nnext line\n";
    const std::string out = redact(text);
    EXPECT_EQ(out, head + "[PK]\nnext line\n") << head;
  }
  // Line heads that differ (a syslog clock ticking on) still lose their bodies.
  const std::string syslog = "Dec 14 10:00:01 h app: -----BEGIN PRIVATE KEY-----\nDec 14 10:00:02 h app: " + body1 +
                             "\nDec 14 10:00:03 h app: " + body2 + "\nDec 14 10:00:04 h app: done\n";
  const std::string out = redact(syslog);
  EXPECT_EQ(out.find(body1.substr(0, 16)), std::string::npos) << out;
  EXPECT_EQ(out.find(body2.substr(0, 16)), std::string::npos) << out;
  EXPECT_NE(out.find("done"), std::string::npos);
  // In a JSON string, with "\n" for its line ends, and a colour code on the begin line.
  const std::string json = R"({"key":"-----BEGIN RSA PRIVATE KEY-----\n)" + body1 + R"(\n)" + body2 + R"(\n"})";
  EXPECT_EQ(redact(json), R"({"key":"[PK]\n"})");
  const std::string coloured = "\x1b[31m-----BEGIN RSA PRIVATE KEY-----\x1b[0m\n" + body1 + "\n" + body2 + "\nok\n";
  EXPECT_EQ(redact(coloured), "\x1b[31m[PK]\nok\n");
}

// Key boundaries are found on whichever line they stand, however many lines around them name the key
// words without one: at the text's first or last byte, two on one line, glued to the words themselves,
// and past long stretches dense with "Y" and "PRIVATE KEY".
TEST(PrivacyRules, KeyBoundariesAreFoundOnEveryLine) {
  std::string mentions;
  for (int i = 0; i < 3000; ++i) mentions += "YY KEY Y: no PRIVATE KEY here, PRIVATE KEYS " + std::to_string(i) + "\n";
  const std::vector<Case> cases = {
      {"first and last bytes", "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----", "[PK]"},
      {"two blocks meeting on a line",
       "x PRIVATE KEY y -----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY----- z -----BEGIN EC PRIVATE KEY-----\n"
       "MHcC\n-----END EC PRIVATE KEY-----",
       "x PRIVATE KEY y [PK] z [PK]"},
      {"glued to the words", "PRIVATE KEYPRIVATE KEY-----BEGIN A B PRIVATE KEY-----\nq\n-----END A B PRIVATE KEY-----\n",
       "PRIVATE KEYPRIVATE KEY[PK]\n"},
      {"among mentions", mentions + "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\n" + mentions,
       mentions + "[PK]\n" + mentions},
      {"only mentions", mentions, mentions},
  };
  for (const Case& c : cases) EXPECT_EQ(redact(c.input), c.expected) << c.label;
}

// The one-scan check in front of the rules agrees with asking each rule, case folding beyond ASCII
// included ("ſ" folds to "s", the Kelvin sign to "k").
TEST(PrivacyRules, CombinedCheckAgreesWithEachRule) {
  const std::vector<std::string> inputs = {
      "", "build ok\n", std::string(kPem), std::string(kAwsId), std::string(kJwt), "ghp_abcdefghijklmnopqrstuvwxyz",
      "Authorization: Bearer abcdefgh.123", "redis://:pw@h", "openai_api_key=sk-abc", "db_password=hunter2",
      "run --token=abc", "AWS_SECRET_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCY", "ſecret=abc", "api_\u212Aey: v",
      "password", "--token x", "eyJabc.def"};
  for (const std::string& text : inputs) {
    bool any = false;
    for (const auto& rule : ql::plugins::privacy_plugin::builtin_rules()) any = any || rule.pattern().is_match(text);
    EXPECT_EQ(ql::plugins::privacy_plugin::builtin_rules_match(text), any) << text;
  }
  EXPECT_EQ(redact("ſecret=abc"), "ſecret=[SEC]");
}

// A secret name written with a character that folds to an ASCII letter is found in a long text too,
// however far it stands from any rule word written in ASCII, before, between or after them.
TEST(PrivacyRules, FoldedNamesFarFromOtherWordsAreRedacted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xC5\xBF" "ecret=abc123", "\xC5\xBF" "ecret=[SEC]"},
      {"db_pa\xC5\xBF\xC5\xBF" "word=hunter2", "db_pa\xC5\xBF\xC5\xBF" "word=[SEC]"},
      {"api_\xE2\x84\xAA" "ey: v4lue9", "api_\xE2\x84\xAA" "ey: [SEC]"},
      // Key lines whose values stand under them.
      {"pa\xC5\xBF\xC5\xBF" "word:\n  hunter2hunter2", "pa\xC5\xBF\xC5\xBF" "word:\n  [SEC]"},
      {"api_\xE2\x84\xAA" "ey: |\n  s3cretvalue9", "api_\xE2\x84\xAA" "ey: |\n  [SEC]"},
  };
  std::string filler;
  for (int i = 0; i < 200; ++i) filler += "step " + std::to_string(i) + " compiled module without problems\n";
  for (const auto& [secret, redacted] : cases) {
    ASSERT_EQ(redact(secret), redacted) << secret;
    for (const std::string& other : {std::string(), std::string("token=t0k3n9\n")}) {
      const std::string other_redacted = other.empty() ? "" : "token=[SEC]\n";
      const std::string text = other + filler + secret + "\n" + filler + other;
      EXPECT_EQ(redact(text), other_redacted + filler + redacted + "\n" + filler + other_redacted) << secret;
    }
  }
}

// Word boundaries are taken between ASCII word characters and the rest, so a key glued to text in a
// script written without spaces is still found.
TEST(PrivacyRules, KeysGluedToNonAsciiTextAreRedacted) {
  EXPECT_EQ(redact("密钥" + std::string(kAwsId) + "已泄露"), "密钥[AWSID]已泄露");
  EXPECT_EQ(redact("令牌" + std::string(kJwt)), "令牌[JWT]");
}

TEST(PrivacyRules, LineEndsAndUntouchedBytesSurvive) {
  const std::string input = "a=1\r\ntoken=abc\r\n$P1 $$ cost $5\rend";
  EXPECT_EQ(redact(input), "a=1\r\ntoken=[SEC]\r\n$P1 $$ cost $5\rend");
}

// Words that name secrets on every line, none holding one: the rules read each line a bounded number of
// times, not once for every line before it.
TEST(PrivacyRules, SecretWordsOnEveryLineStayCheap) {
  std::string text;
  for (int i = 0; i < 40000; ++i) {
    text += "token_count=" + std::to_string(i) + " max_tokens=5 keyboard passed pwd secretary credentialing\n";
  }
  std::string out;
  EXPECT_LT(seconds([&] { out = redact(text); }), ql_test::time_limit_seconds(2.0));
  EXPECT_EQ(out, text);
}

// A secret on every line of a text whose lines end in carriage returns alone: no line feed to stop at.
TEST(PrivacyRules, SecretsInCarriageReturnLinesStayCheap) {
  std::string text, expected;
  for (int i = 0; i < 40000; ++i) {
    text += "step " + std::to_string(i) + " api_key: k" + std::to_string(i) + "abc\r";
    expected += "step " + std::to_string(i) + " api_key: [SEC]\r";
  }
  std::string out;
  EXPECT_LT(seconds([&] { out = redact(text); }), ql_test::time_limit_seconds(2.0));
  EXPECT_EQ(out, expected);
}

// A long line naming a secret with a comment sign after every word (a minified stylesheet's colours, a
// URL's fragments): each '#' is asked whether a key's sign comes before it, not read on to the line's end.
TEST(PrivacyRules, LineOfManyCommentSignsStaysCheap) {
  std::string tail;
  for (int i = 0; i < 600000; ++i) tail += " #c";
  const std::string text = "token=abc" + tail + "\n";
  std::string out;
  EXPECT_LT(seconds([&] { out = redact(text); }), ql_test::time_limit_seconds(2.0));
  EXPECT_TRUE(out.ends_with(tail + "\n"));
  EXPECT_EQ(out.find("abc"), std::string::npos);
}

TEST(PrivacyRules, LongTextWithoutSecretsIsCheap) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "INFO worker-" + std::to_string(i) + " processed batch ok\n";
  std::string out;
  EXPECT_LT(seconds([&] { out = redact(text); }), ql_test::time_limit_seconds(2.0));
  EXPECT_EQ(out, text);
}

// ---------------------------------------------------------------------------------------------------
// Plugin operations, legend and metadata

TEST(PrivacyPlugin, NameAndPriority) {
  const PrivacyPlugin plugin = PrivacyPlugin::base();
  EXPECT_EQ(plugin.name(), "privacy");
  EXPECT_EQ(plugin.priority(), 0);
  EXPECT_TRUE(plugin.next_plugins().empty());
  EXPECT_FALSE(plugin.unwrap("token=abc").has_value());
}

TEST(PrivacyPlugin, ClaimsExactlyWhenRedactionChangesTheText) {
  const PrivacyPlugin plugin = PrivacyPlugin::base();
  auto clean = detect(plugin, "nothing to see here\n");
  EXPECT_FALSE(clean.claims);
  EXPECT_FLOAT_EQ(clean.confidence, 1.0f);
  auto secret = detect(plugin, "password=hunter2\n");
  EXPECT_TRUE(secret.claims);
  EXPECT_FLOAT_EQ(secret.confidence, 1.0f);
  // Markers already in the text are not a change.
  EXPECT_FALSE(detect(plugin, "[SEC] [SEC] [SEC]").claims);
  // Slices longer than a mebibyte, of one size, asked one after the other: each answer is its own.
  std::string long_clean;
  while (long_clean.size() < (size_t{3} << 19)) long_clean += "ok all 12 done in 3.1s\n";
  std::string long_secret = long_clean;
  long_secret.replace(long_secret.size() / 2, 16, "\npassword=abc12\n");
  ASSERT_EQ(long_secret.size(), long_clean.size());
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(detect(plugin, long_clean).claims);
    EXPECT_TRUE(detect(plugin, long_secret).claims);
    EXPECT_TRUE(detect(plugin, long_secret).claims);
  }
}

// The same slice asked of instances with other rules, one after the other on one thread: each answers
// by its own rules.
TEST(PrivacyPlugin, EachInstanceAnswersByItsOwnRules) {
  const PrivacyPlugin builtin = PrivacyPlugin::base();
  const PrivacyPlugin user({std::make_shared<const ql::core::utils::Regex>("build-[0-9]+")}, Allowlist{});
  const PrivacyPlugin allowing({std::make_shared<const ql::core::utils::Regex>("build-[0-9]+")}, Allowlist{"build-7"});
  const std::string text = "[legend] \\u0041 build-7 finished\n";
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(detect(builtin, text).claims);
    EXPECT_TRUE(detect(user, text).claims);
    EXPECT_FALSE(detect(allowing, text).claims);
    EXPECT_FALSE(detect(PrivacyPlugin(allowing), text).claims);
  }
  EXPECT_TRUE(detect(builtin, text + "password=hunter2\n").claims);
}

TEST(PrivacyPlugin, CleanTextComesBackWithMetadataAndNoLegend) {
  const auto out = compress(PrivacyPlugin::base(), "plain text\n");
  EXPECT_EQ(out.text, "plain text\n");
  const std::map<std::string, std::string, std::less<>> expected = {
      {"privacy.mode", "irreversible"}, {"privacy.redacted", "true"}, {"privacy.user_rule_count", "0"}};
  EXPECT_EQ(out.metadata, expected);
}

TEST(PrivacyPlugin, LegendFromThreeMarkersInTableOrder) {
  const PrivacyPlugin plugin = PrivacyPlugin::base();
  // Two markers: no legend.
  EXPECT_EQ(compress(plugin, "token=a " + std::string(kJwt)).text, "token=[SEC] [JWT]");
  // Three: the legend names each marker present once, in table order, whatever the order in the text.
  EXPECT_EQ(compress(plugin, std::string(kJwt) + " token=a " + std::string(kJwt)).text,
            "[JWT] token=[SEC] [JWT]\n[legend] [SEC]=secret-redaction [JWT]=jwt-redaction (irreversible)");
  // A result ending in a line feed gets an empty line before the legend.
  EXPECT_EQ(compress(plugin, "token=a\ntoken=b\ntoken=c\n").text,
            "token=[SEC]\ntoken=[SEC]\ntoken=[SEC]\n\n[legend] [SEC]=secret-redaction (irreversible)");
  // Markers that already stood in the input count too; "[DBCRED]" is listed without its "@".
  EXPECT_EQ(compress(plugin, "mysql://u:p@h [PK] [UR]").text,
            "mysql://[DBCRED]@h [PK] [UR]\n[legend] [UR]=user-rule-redaction [DBCRED]=db-credential-redaction "
            "[PK]=private-key-redaction (irreversible)");
  // A long text names the markers it holds anywhere, first and last lines included.
  std::string long_text = "mysql://u:p@h\n";
  while (long_text.size() < (size_t{600} << 10)) long_text += "build step finished without trouble\n";
  long_text += "[UR] token=a";
  const std::string long_out = compress(plugin, long_text).text;
  EXPECT_TRUE(long_out.ends_with(
      "[UR] token=[SEC]\n[legend] [UR]=user-rule-redaction [SEC]=secret-redaction [DBCRED]=db-credential-redaction "
      "(irreversible)"))
      << long_out.substr(long_out.size() - std::min<size_t>(long_out.size(), 200));
}

// Rehydration runs every plugin's decompress over the whole text: this one must hand back every byte.
TEST(PrivacyPlugin, DecompressLeavesEveryByte) {
  const PrivacyPlugin plugin = PrivacyPlugin::base();
  const dictionary_engine::Dictionary dictionary;
  for (std::string_view text : {std::string_view(""), std::string_view("a\r\nb\r\n"), std::string_view("no final lf\r"),
                                std::string_view("$P1 $$ $M2 $JSON|{}\n[SEC] [legend] x (irreversible)"),
                                std::string_view("\n\n\r\r\n")}) {
    EXPECT_EQ(plugin.decompress(text, dictionary), text);
  }
}

TEST(PrivacyPlugin, CleanTextRoundTrips) {
  const PrivacyPlugin plugin = PrivacyPlugin::base();
  const dictionary_engine::Dictionary dictionary;
  for (std::string_view text : {std::string_view("line one\r\nline two"), std::string_view("cost $5 $$ $P3\n"),
                                std::string_view("trailing cr\r"), std::string_view("x\n\n")}) {
    EXPECT_EQ(plugin.decompress(compress(plugin, text).text, dictionary), text);
  }
}

TEST(PrivacyPlugin, BuiltinRedactorIsSharedAndReadsNoFile) {
  TempWorkingDir dir;
  write_file(".quenchlet-redact.toml", "ACME-[0-9]+\n");
  const PrivacyPlugin& a = BUILTIN_REDACTOR();
  EXPECT_EQ(&a, &BUILTIN_REDACTOR());
  EXPECT_TRUE(a.custom_patterns().empty());
  EXPECT_EQ(a.redact_text("ACME-1234 token=x"), "ACME-1234 token=[SEC]");
}

TEST(PrivacyPlugin, OneInstanceServesManyThreads) {
  TempWorkingDir dir;
  write_file(".quenchlet-redact.toml", "ACME-[0-9]+\n");
  const PrivacyPlugin plugin;
  const std::string input = "ACME-77 password=x " + std::string(kJwt);
  const std::string expected = "[UR] password=[SEC] [JWT]";
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) ok[t] += plugin.redact_text(input) == expected;
    });
  }
  for (auto& th : threads) th.join();
  for (int n : ok) EXPECT_EQ(n, 200);
}

// ---------------------------------------------------------------------------------------------------
// The working directory's rules and allowlist

TEST(PrivacyUserRules, RulesFileAndAllowlistFromTheWorkingDirectory) {
  TempWorkingDir dir;
  write_file(".quenchlet-redact.toml",
             "# internal ticket ids\n"
             "\n"
             "   ACME-[0-9]+  \r\n"
             "(unclosed\n"
             "(?i)corp-host-[a-z]+\n"
             "#ignored-[0-9]+\n"
             "key = \"value\"");  // not TOML: these very characters are the pattern
  write_file(".quenchlet-redact-allowlist", "ACME-0000\r\n  # comment\n corp-host-public \n");
  const PrivacyPlugin plugin;  // what the registry builds
  EXPECT_EQ(plugin.custom_patterns().size(), 3u);
  EXPECT_EQ(plugin.allowlist(), (Allowlist{"ACME-0000", "corp-host-public"}));

  // An exact allowlist entry stays; a match that merely contains one is still replaced.
  EXPECT_EQ(plugin.redact_text("ACME-0000 ACME-1234 ACME-00001 CORP-HOST-db corp-host-public ignored-7 key = \"value\""),
            "ACME-0000 [UR] [UR] [UR] corp-host-public ignored-7 [UR]");

  const auto out = compress(plugin, "ticket ACME-42\n");
  EXPECT_EQ(out.text, "ticket [UR]\n");
  EXPECT_EQ(out.metadata.at("privacy.user_rule_count"), "3");
}

TEST(PrivacyUserRules, AllowlistNeverProtectsABuiltinMatch) {
  const PrivacyPlugin plugin({}, Allowlist{std::string(kJwt), "token=abc"});
  EXPECT_EQ(plugin.redact_text(std::string(kJwt) + " token=abc"), "[JWT] token=[SEC]");
}

TEST(PrivacyUserRules, MissingBrokenOrOddFilesCountAsEmpty) {
  TempWorkingDir dir;
  {
    const PrivacyPlugin plugin;  // no files at all
    EXPECT_TRUE(plugin.custom_patterns().empty());
    EXPECT_TRUE(plugin.allowlist().empty());
  }
  // A directory.
  fs::remove(".quenchlet-redact.toml");
  fs::create_directory(".quenchlet-redact.toml");
  EXPECT_TRUE(PrivacyPlugin::load_custom_patterns(".quenchlet-redact.toml").empty());
  // A FIFO with no writer: refused at once, never waited on.
  ASSERT_EQ(::mkfifo(".quenchlet-redact-allowlist", 0600), 0);
  double took = seconds([] { EXPECT_TRUE(PrivacyPlugin::load_allowlist(".quenchlet-redact-allowlist").empty()); });
  EXPECT_LT(took, 2.0);
  const PrivacyPlugin plugin;
  EXPECT_EQ(plugin.redact_text("password=x"), "password=[SEC]");
}

// Each line of a rules file is decided on its own: a bad byte, a byte-order mark, an overlong line, a
// pattern that does not compile or a file past the size cap costs only the lines concerned, and every
// line skipped is told of, without quoting the pattern.
TEST(PrivacyUserRules, BadLinesAreSkippedOneByOneWithAWarning) {
  TempWorkingDir dir;
  write_file(".quenchlet-redact.toml", "\xEF\xBB\xBF" "ACME-[0-9]+\n"
                                       "CORP-\xff[0-9]+\n"
                                       "(unclosed-hunter2\n" +
                                           std::string(2000, 'x') + "\n"
                                           "TICKET-[0-9]+\n");
  write_file(".quenchlet-redact-allowlist", "ACME-0000\n\xfe\n");
  const PrivacyPlugin plugin;
  EXPECT_EQ(plugin.custom_patterns().size(), 2u);
  EXPECT_EQ(plugin.redact_text("ACME-1 ACME-0000 TICKET-7"), "[UR] ACME-0000 [UR]");
  const std::vector<std::string> expected = {
      ".quenchlet-redact.toml line 2 skipped: not valid UTF-8",
      ".quenchlet-redact.toml line 3 skipped: does not compile as a pattern",
      ".quenchlet-redact.toml line 4 skipped: longer than 1024 bytes",
      ".quenchlet-redact-allowlist line 2 skipped: not valid UTF-8",
  };
  EXPECT_EQ(plugin.setup_warnings(), expected);

  // Past the size cap: the whole lines within it are used.
  std::string big = "ACME-[0-9]+\n";
  while (big.size() < ql::plugins::privacy_plugin::kMaxFileBytes + 100) big += "# " + std::string(100, 'c') + "\n";
  write_file(".quenchlet-redact.toml", big);
  std::vector<std::string> warnings;
  EXPECT_EQ(PrivacyPlugin::load_custom_patterns(".quenchlet-redact.toml", &warnings).size(), 1u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("larger than 1048576 bytes"), std::string::npos) << warnings[0];

  // Many bad lines: the first few one by one, then a count.
  std::string many;
  for (int i = 0; i < 50; ++i) many += "(bad\n";
  write_file(".quenchlet-redact.toml", many);
  warnings.clear();
  EXPECT_TRUE(PrivacyPlugin::load_custom_patterns(".quenchlet-redact.toml", &warnings).empty());
  ASSERT_EQ(warnings.size(), 9u);
  EXPECT_EQ(warnings.back(), ".quenchlet-redact.toml: 42 more lines skipped");
  // No file: nothing to say.
  fs::remove(".quenchlet-redact.toml");
  warnings.clear();
  EXPECT_TRUE(PrivacyPlugin::load_custom_patterns(".quenchlet-redact.toml", &warnings).empty());
  EXPECT_TRUE(warnings.empty());
}

// The rules file is whoever controls the working directory; whatever it holds, building the plugin and
// redacting stay within a fixed cost and never fail.
TEST(PrivacyUserRules, HostileRulesFilesStayBounded) {
  TempWorkingDir dir;
  std::string text;
  for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + " with some words and ACME-" + std::to_string(i) + "\n";

  struct Hostile {
    const char* label;
    std::string content;
    size_t max_patterns;
  };
  std::string many_valid, broken, huge_programs, slow_to_compile, empty_matches, growing, long_lines;
  for (int i = 0; i < 5000; ++i) many_valid += "ACME-" + std::to_string(i) + "\n";
  for (int i = 0; i < 5000; ++i) broken += "(unclosed" + std::to_string(i) + "\n(?<=lookbehind)x\n";
  for (int i = 0; i < 300; ++i) huge_programs += "\\w{1000}\n.{1000}\n(\\pL{100}){10}\n";
  for (int i = 0; i < 300; ++i) slow_to_compile += "\\w{12}\n";
  for (int i = 0; i < 300; ++i) empty_matches += "x*\n";
  for (int i = 0; i < 300; ++i) growing += ".\n";
  for (int i = 0; i < 300; ++i) long_lines += std::string(5000, 'a') + "\n";
  std::string oversized(ql::plugins::privacy_plugin::kMaxFileBytes + 10, 'a');
  oversized.insert(0, "ACME-[0-9]+\n");

  const std::vector<Hostile> cases = {
      {"thousands of valid patterns", many_valid, 256},
      {"thousands of broken patterns", broken, 0},
      {"huge programs", huge_programs, 256},
      {"large programs that compile", slow_to_compile, 256},
      {"empty matches", empty_matches, 256},
      {"patterns whose markers match again", growing, 256},
      {"overlong lines", long_lines, 0},
      {"oversized file", oversized, 1},
  };
  // The growth cap, plus at most "[UR]\r\n" a line for the lines folded past it.
  const size_t bound = 4 * text.size() + ql::plugins::privacy_plugin::kUserGrowthAllowance + 6 * 401;
  for (const auto& c : cases) {
    write_file(".quenchlet-redact.toml", c.content);
    std::string out;
    size_t patterns = 0;
    double took = seconds([&] {
      const PrivacyPlugin plugin;
      patterns = plugin.custom_patterns().size();
      out = plugin.redact_text(text);
    });
    EXPECT_LT(took, 2.0) << c.label;
    EXPECT_LE(patterns, c.max_patterns) << c.label;
    EXPECT_LE(out.size(), bound) << c.label;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 400) << c.label;  // no line is lost
  }
}

TEST(PrivacyUserRules, PatternsFromTheFirstLinesAreKeptUpToTheCap) {
  TempWorkingDir dir;
  std::string content;
  for (int i = 0; i < 300; ++i) content += "ACME-" + std::to_string(i) + "\n";
  write_file(".quenchlet-redact.toml", content);
  const auto patterns = PrivacyPlugin::load_custom_patterns(".quenchlet-redact.toml");
  ASSERT_EQ(patterns.size(), ql::plugins::privacy_plugin::kMaxUserPatterns);
  EXPECT_EQ(patterns.front()->pattern(), "ACME-0");
  EXPECT_EQ(patterns.back()->pattern(), "ACME-255");
}

// Patterns whose markers are matched again would grow the text without end: past the growth cap each
// line of the rest of the text becomes one marker, so nothing they match is let through and no line end
// is lost.
TEST(PrivacyUserRules, RunawayGrowthFoldsWithoutLeaking) {
  std::vector<ql::plugins::privacy_plugin::UserPattern> patterns;
  for (int i = 0; i < 8; ++i) patterns.push_back(utils::Regex::compile(R"([^\r\n])"));
  const PrivacyPlugin plugin(std::move(patterns), {});
  std::string text;
  for (int i = 0; i < 1000; ++i) text += std::string(40, 's') + (i % 2 ? "\r\n" : "\n");
  text += "\n\nlast";
  const std::string out = plugin.redact_text(text);
  EXPECT_LE(out.size(), 4 * text.size() + ql::plugins::privacy_plugin::kUserGrowthAllowance + 6 * 1003);
  EXPECT_EQ(out.find('s'), std::string::npos);
  EXPECT_EQ(out.find("last"), std::string::npos);
  // Same line ends in the same order, and still no final line feed.
  auto ends = [](std::string_view t) {
    std::string e;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\n') e += (i > 0 && t[i - 1] == '\r') ? 'C' : 'L';
    }
    return e;
  };
  EXPECT_EQ(ends(out), ends(text));
  EXPECT_FALSE(out.ends_with('\n'));
}

// Redaction in pieces cut at safe blanks gives exactly what one pass over the whole text gives, however
// small the pieces: no rule ever matches across a cut.
TEST(PrivacyRedactionPieces, SameResultAsOnePassWhereverTheCutsFall) {
  const std::string texts[] = {
      "password\n=hunter2hunter2 and more\nnext line\n",
      "export DB_PASSWORD =  \n\n   s3cretValue99 tail\n",
      "Authorization:\n  Bearer abcdefgh12345678\nok\n",
      "run --token\n   abcdefghijkl then --password  xyz123\n",
      "aws_secret_access_key =\n ABCDEFGHIJKLMNOPQRSTUVWX1234 done\n",
      "openai_api_key:\n\n sk-abcdefghijklmnop\n",
      "\"token\"\n:\n\"v4lue\" x\n",
      "user: bob\nkey: \x1b[31mAKIAIOSFODNN7EXAMPLE\x1b[0m\nPASSWORD=\x1b[1m hunter2\n",
      "secrets:\n  password: hunter2hunter2\napi_token:\n  value: abcdefgh1234\nnext: 1\nkey: |\n  body\n",
      "env:\n- name: DB_PASSWORD\n  value: s3cretValue\n- name: HOME\n  value: /root\n",
      "E   api_token:\nE     value: abcdefgh1234\nE   next: 1\nDec 1 h: password: |\nDec 1 h:   body1\nDec 1 h:   body2\n",
      "a postgres://user:pw@host/db b eyJabcdef.eyJabcdef.sigsig1 c ghp_abcdefghijklmnopqrstuvwxyz\n",
      "password=abc password=abc password=abc password=abc password=abc ",
      "sp\xc3\xa9" "cial token\xc2\xa0\n=value1 \xe2\x84\xaa" "ey: vvvvvvv\n",
      "-----BEGIN RSA PRIVATE KEY-----\nabc\n\ndef\n-----END RSA PRIVATE KEY-----\nsecret: x1\n",
      "a\n-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIBkg4LVWM9nuwNSk3yBbDU6mJvB4D29fApOfUrFrFGJvoAoGCCqGSM49\nAwEH\nnext\nb "
      "AKIAIOSFODNN7EXAMPLE\nc\n",
      "{\"k\":\"-----BEGIN PRIVATE KEY-----\\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7\\n-----END PRIVATE KEY-----\\n\"}\n"
      "x\n\x1b[1mghp_abcdefghijklmnopqrstuvwx\x1b[0m\ny \\u0041KIAIOSFODNN7EXAMPLE\n",
      "h: -----BEGIN RSA PRIVATE KEY-----\nh: MIIEpAIBAAKCAQEAx4UbaDzY5xjR8NaXd9yQmUuHKxNMbBGOEBYyZDAHeRRo0MtA\nh: ok\nz\n"
      "-----END RSA PRIVATE KEY-----\nq postgres://u:pw@h/db\n",
      // Keys with their values on their own lines, a name line with its value on the next line, key lines
      // whose values below carry a log line's head, and names an escape may turn into key lines.
      "password=abc12345\n[svc-1]\nname: DB_PASSWORD\nvalue: s3cretValue\n[svc-2]\napi_token=def45678\nx\n",
      "[a]\nsecret_key=k3y\n[b]\nDec 1 h: password:\nDec 1 h:   body1\nDec 1 h:   body2\n[c]\n",
      "t=1\n{\"log\":\"api_token:\\n  abcdefgh1234\"}\n{\"log\":\"  more\"}\nz\n",
      "a\npass\\u0077ord:\nb\n  hunter2hunter2\nc\np%61ssword%3A\nd\n  v4lue\n",
      "x\ntoken: |\ny\nE   db_pass = \x1b[1m\nE     s3cretValue\n",
      "a\n-----BEGIN%20RSA%20PRIVATE%20KEY-----\nMIIEpAIBAAKCAQEAx4UbaDzY5xjR8NaXd9yQmUuHKxNMbBGOEBYyZDAHeRRo0MtA\n"
      "b\nMIIEpAIBAAKCAQEAx4UbaDzY5xjR8NaXd9yQmUuHKxNMbBGOEBYyZDAHeRRo0MtA\nc\n-----END%20RSA%20PRIVATE%20KEY-----\nd\n",
  };
  const PrivacyPlugin& redactor = BUILTIN_REDACTOR();
  for (const std::string& text : texts) {
    const std::string whole = redactor.redact_text(text);
    for (size_t piece = 1; piece <= 24; ++piece) {
      EXPECT_EQ(redactor.redact_in_pieces(text, piece), whole) << piece << ": " << text;
    }
  }
  // Asked only for what changed: nothing when the rules leave the text as it was (escapes, a key block's
  // words without a key, plain lines), else the same text as one pass.
  const std::string unchanged[] = {"[ 12%] Building CXX object a.o\n\x1b[0mdone %41 &amp; \\n\n",
                                   "no PRIVATE KEY here\n[ 1%] build\nnext line\n", "plain\nlines\nonly\n"};
  for (const std::string& text : unchanged) {
    ASSERT_EQ(redactor.redact_text(text), text);
    for (size_t piece = 1; piece <= 24; ++piece) EXPECT_EQ(redactor.redact_changed_pieces(text, piece), std::nullopt);
  }
  for (const std::string& text : texts) {
    const std::string whole = redactor.redact_text(text);
    const std::optional<std::string> expected = whole == text ? std::nullopt : std::optional<std::string>(whole);
    for (size_t piece = 1; piece <= 24; piece += 5) EXPECT_EQ(redactor.redact_changed_pieces(text, piece), expected) << piece;
  }
  // Cuts fall at line starts only: never before an indented or quoted line, nor after a line whose value
  // may go on below it.
  const std::string lines = "alpha beta\nname:\n  x\ngamma: y\n\"k\"\ndelta |\nz\nomega\n";
  EXPECT_EQ(ql::plugins::privacy_plugin::safe_cuts(lines, 1), (std::vector<size_t>{11, 21, 34, 44}));
  // Nor within reach of a word a key name holds: the lines under it may carry a log line's head.
  EXPECT_EQ(ql::plugins::privacy_plugin::safe_cuts("a\nE   my_token:\nE     x\nb\n", 1), (std::vector<size_t>{2}));
  EXPECT_EQ(ql::plugins::privacy_plugin::safe_cuts("a b\nc d\n", 1), (std::vector<size_t>{4}));
  // A key with its value on its own line opens no lines below it: only the line right after it stays
  // joined to it (a name line and its value line). A key line, or a name an escape may make one, does.
  EXPECT_EQ(ql::plugins::privacy_plugin::safe_cuts("password: abc\nb\nc\n", 1), (std::vector<size_t>{16}));
  EXPECT_EQ(ql::plugins::privacy_plugin::safe_cuts("password=abc12345\n[s]\nnext=1\n", 1), (std::vector<size_t>{22}));
  EXPECT_EQ(ql::plugins::privacy_plugin::safe_cuts("password:\nb\nc\n", 1), (std::vector<size_t>{}));
  EXPECT_EQ(ql::plugins::privacy_plugin::safe_cuts("pass\\u0077ord=x\nb\nc\n", 1), (std::vector<size_t>{}));
  EXPECT_EQ(ql::plugins::privacy_plugin::safe_cuts("api_key = %0A\nb\nc\n", 1), (std::vector<size_t>{}));
  // A "[" opens an escape only as a colour code: pytest's "PASSED  [ 12%]" opens no key line, a name a
  // colour code stands in may still be one.
  EXPECT_EQ(ql::plugins::privacy_plugin::safe_cuts("t PASSED   [ 12%]\nb\nc\n", 1), (std::vector<size_t>{20}));
  EXPECT_EQ(ql::plugins::privacy_plugin::safe_cuts("db_password [31m:\nb\nc\n", 1), (std::vector<size_t>{}));
  EXPECT_EQ(ql::plugins::privacy_plugin::safe_cuts("api_key [\\x331m:\nb\nc\n", 1), (std::vector<size_t>{}));
  EXPECT_TRUE(ql::plugins::privacy_plugin::is_safe_cut("password: abc\nb\nc\n", 16));
  EXPECT_FALSE(ql::plugins::privacy_plugin::is_safe_cut("password: abc\nb\nc\n", 14));
  EXPECT_FALSE(ql::plugins::privacy_plugin::is_safe_cut("password: |\nb\nc\n", 14));
  // Nor after the start of a terminal command that may read on over the line end.
  EXPECT_EQ(ql::plugins::privacy_plugin::safe_cuts("a b\n\x1b]0;t\nc d\ne f\n", 1), (std::vector<size_t>{4}));
  EXPECT_EQ(ql::plugins::privacy_plugin::safe_cuts("a b\n\\u001b]0;t\nc d\n", 1), (std::vector<size_t>{4}));
}

// The walk over a text's line starts reads each "]" once for the terminal commands before it: it finds
// every line start is_safe_cut finds, a command of each written form standing before a cut, within its
// reach of the cut or just out of it, with brackets of other kinds between them.
TEST(PrivacySafeCuts, TerminalCommandsFoundByTheWalkAsByEachCut) {
  using ql::plugins::privacy_plugin::is_safe_cut;
  using ql::plugins::privacy_plugin::safe_cuts;
  const std::string escapes[] = {"\x1b", "\\u001b", "\\u001B", "\\x1b", "\\x1B", "\\033", "\\x1c", "x"};
  std::string text;
  for (int i = 0; i < 400; ++i) {
    text += "t" + std::to_string(i) + " done [ " + std::to_string(i % 100) + "%]";
    if (i % 9 == 0) text += " " + escapes[(i / 9) % std::size(escapes)] + "]0;title";
    // Lines long enough that a command falls out of reach a line or two on.
    text += std::string(static_cast<size_t>(i % 5) * 97, 'a') + (i % 4 == 0 ? "]]" : "") + "\n";
  }
  std::vector<size_t> expected;
  for (size_t pos = 1; pos < text.size(); ++pos) {
    if (is_safe_cut(text, pos)) expected.push_back(pos);
  }
  ASSERT_GT(expected.size(), 100u);
  ASSERT_LT(expected.size(), 390u);
  EXPECT_EQ(safe_cuts(text, 1), expected);
}

// The key words that keep a cut off are told sixteen places at a time by their first letters: they are
// found as the key-word pattern finds them (the one a text holding a folded letter is read with), in either
// case, at every place of a block and at the text's end, and near misses sharing two of their letters are
// not.
TEST(PrivacySafeCuts, KeyWordsFoundAtEveryPlaceAsThePatternFindsThem) {
  using ql::plugins::privacy_plugin::is_safe_cut;
  using ql::plugins::privacy_plugin::safe_cuts;
  std::vector<std::string> words;
  for (const char* word : {"key", "token", "secret", "pass", "pwd", "credential"}) {
    for (const std::string& v : ql::test::ascii_case_variants(word)) words.push_back(v);
  }
  for (const char* miss : {"kex", "ke", "tok", "tokxn", "sec", "secrex", "pas", "pasx", "pw", "pwx", "credentiax", "cre"}) {
    words.emplace_back(miss);
  }
  size_t refused = 0, taken = 0;
  for (const std::string& word : words) {
    for (size_t offset = 0; offset < 40; ++offset) {
      for (size_t trail : {size_t{0}, size_t{3}, size_t{20}}) {
        const std::string above = std::string(offset, 'a') + word + "b" + std::string(trail, 'z') + "\n";
        const std::string text = above + "next line\n";
        // The folded letter after the cut sends is_safe_cut to the pattern for the words before it.
        const std::string folded = text + "\xC5\xBF\n";
        const bool by_pattern = is_safe_cut(folded, above.size());
        EXPECT_EQ(is_safe_cut(text, above.size()), by_pattern) << text;
        const std::vector<size_t> cuts = safe_cuts(text, 1);
        EXPECT_EQ(std::count(cuts.begin(), cuts.end(), above.size()), by_pattern ? 1 : 0) << text;
        ++(by_pattern ? taken : refused);
      }
    }
  }
  EXPECT_GT(refused, 1000u);
  EXPECT_GT(taken, 1000u);
}

// A text of a few MiB is searched for cuts in spans on the pool and scanned there between them: stretches
// where a key word on every line leaves no cut, secrets on both sides of a span's edge and at the end.
TEST(PrivacyRedactionPieces, LongTextCutInSpansRedactsAsOnePass) {
  using ql::plugins::privacy_plugin::is_safe_cut;
  using ql::plugins::privacy_plugin::kRedactionPieceBytes;
  using ql::plugins::privacy_plugin::safe_cuts;
  const PrivacyPlugin& redactor = BUILTIN_REDACTOR();
  std::string clean;
  for (int i = 0; clean.size() < (size_t{3} << 20); ++i) {
    if (i % 3000 < 1500) {
      clean += "Dec 14 10:00:" + std::to_string(i % 60) + " web-1 sshd[" + std::to_string(1000 + i) +
               "]: Accepted publickey for deploy from 10.0.0." + std::to_string(i % 250) + " port 22 ssh2\n";
    } else {
      clean += "[ " + std::to_string(i % 100) + "%] Building CXX object src/mod" + std::to_string(i) + ".cpp.o\n";
    }
  }
  // Nothing to redact: the text is left as it is, without a copy.
  EXPECT_EQ(redactor.redact_document(clean), std::nullopt);
  const std::vector<size_t> cuts = safe_cuts(clean, kRedactionPieceBytes);
  ASSERT_FALSE(cuts.empty());
  for (size_t i = 0; i < cuts.size(); ++i) {
    EXPECT_TRUE(is_safe_cut(clean, cuts[i])) << cuts[i];
    if (i > 0) EXPECT_LT(cuts[i - 1], cuts[i]);
  }
  // Secrets just before and after each span's edge (every 512 KiB) and at the very end.
  std::string text = clean;
  for (size_t at = (size_t{512} << 10) * 5; at >= (size_t{512} << 10); at -= size_t{512} << 10) {
    for (size_t near : {at - 40, at + 40}) {
      const size_t line = text.rfind('\n', near) + 1;
      text.insert(line, "export DB_PASSWORD=s3cretValue" + std::to_string(near) + "\nAKIAIOSFODNN7EXAMPLE\n");
    }
  }
  text += "api_token:\n  value: abcdefgh1234\n";
  const std::string whole = redactor.redact_text(text);
  ASSERT_NE(whole, text);
  EXPECT_EQ(whole.find("s3cretValue"), std::string::npos);
  EXPECT_EQ(redactor.redact_in_pieces(text, kRedactionPieceBytes), whole);
  const std::optional<std::string> document = redactor.redact_document(text);
  ASSERT_TRUE(document.has_value());
  EXPECT_TRUE(document->starts_with(whole));
}

// A long text holding a private key block is redacted over the key-block rules' own copy of it: markers
// shorter than the secrets leave each piece within its own stretch; markers longer than the secrets they
// stand for (short values) overrun it a few pieces in, and what overruns is written with the pieces after
// it. Either way the text comes out as one pass gives it.
TEST(PrivacyRedactionPieces, LongTextWithAKeyBlockRedactsAsOnePass) {
  using ql::plugins::privacy_plugin::kRedactionPieceBytes;
  const PrivacyPlugin& redactor = BUILTIN_REDACTOR();
  const std::string key_block =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEAx4UbaDzY5xjR8NaXd9yQmUuHKxNMbBGOEBYyZDAHeRRo0MtA\n"
      "-----END RSA PRIVATE KEY-----\n";
  const std::string long_secret = "export DB_PASSWORD=s3cretValueLongEnoughToShrink\n";
  const std::string short_secret = "password=ab\n";
  struct Case {
    const char* name;
    std::string first, later;  // secret lines before and after the first few pieces
  };
  const Case cases[] = {
      {"markers shorter than the secrets", long_secret, long_secret},
      {"markers longer than the secrets past a few pieces", long_secret, short_secret},
  };
  for (const Case& c : cases) {
    std::string text = "head line\n" + key_block;
    for (int i = 0; text.size() < (size_t{1} << 20); ++i) {
      text += "Dec 14 10:00:" + std::to_string(i % 60) + " web-1 app[" + std::to_string(1000 + i) + "]: request " +
              std::to_string(i) + " served\n";
      if (i % 7 == 0) text += i < 1000 ? c.first : c.later;
      if (i == 9000) text += key_block;
    }
    const std::string whole = redactor.redact_text(text);
    ASSERT_NE(whole, text) << c.name;
    EXPECT_EQ(whole.find("PRIVATE KEY-----\nMIIE"), std::string::npos) << c.name;
    EXPECT_EQ(whole.find("s3cretValue"), std::string::npos) << c.name;
    EXPECT_EQ(whole.find("password=ab\n"), std::string::npos) << c.name;
    EXPECT_EQ(redactor.redact_in_pieces(text, kRedactionPieceBytes), whole) << c.name;
    EXPECT_EQ(redactor.redact_changed_pieces(text, kRedactionPieceBytes), std::optional<std::string>(whole)) << c.name;
  }
}

// "&" and "\\" stand in code and paths far more often than in escapes ("std::string&", "a=1&b=2",
// "C:\Users\dev"): a long document whose only such bytes decode to nothing is read as written, and one
// where a single one of them decodes still has the secret it hides taken out. The whole document's
// redaction (cut into pieces) gives what one pass of the rules gives; compress with every plugin lets no
// secret out, and gives a text with none back whole.
TEST(PrivacyRedactionPieces, AmpersandsAndBackslashesThatDecodeToNothing) {
  namespace pp = ql::plugins::privacy_plugin;
  const PrivacyPlugin& redactor = BUILTIN_REDACTOR();
  const std::string lookalikes =
      "void f(const std::string& s, int&& n) { return a && b; }  // monkey keys\n"
      "GET /search?q=1&b=2&amp_x=3&lt HTTP/1.1\n"
      "copy C:\\Users\\dev\\build\\out.o to D:\\quick\\ (see \\q & wait)\n"
      "std::vector<int>::operator[](unsigned long) const\n";
  std::string filler;
  while (filler.size() < (size_t{200} << 10)) filler += lookalikes;
  struct Case {
    std::string_view secret;  // the line added halfway; its value never leaves in clear
    std::string_view value;
  };
  const Case cases[] = {
      {"", ""},
      {"db_password=hunter2abc\n", "hunter2abc"},
      {"pass&#119;ord=hunter2abc\n", "hunter2abc"},
      {"&quot;token&quot;: &quot;abcdefgh&quot;\n", "abcdefgh"},
      {"\\u0070assword=hunter2abc\n", "hunter2abc"},
      {"{\"log\":\"x\\npassword=hunter2abc\"}\n", "hunter2abc"},
      {"api_key=\\x41BCDEF123456\n", "BCDEF123456"},
  };
  for (const Case& c : cases) {
    const std::string text = filler + std::string(c.secret) + filler;
    const std::string once = redactor.redact_text(text);
    const std::optional<std::string> document = redactor.redact_document(text);
    if (c.value.empty()) {
      EXPECT_EQ(once, text);
      EXPECT_EQ(document, std::nullopt);
    } else {
      EXPECT_EQ(once.find(c.value), std::string::npos) << c.secret;
      ASSERT_TRUE(document.has_value()) << c.secret;
      EXPECT_EQ(*document, pp::with_legend(once)) << c.secret;
    }
    const auto packed = ql::api::compress(text);
    ASSERT_TRUE(packed.ok) << c.secret;
    const auto restored = ql::api::decompress(packed.text);
    ASSERT_TRUE(restored.ok) << c.secret;
    if (c.value.empty()) {
      EXPECT_EQ(restored.text, text);
    } else {
      EXPECT_EQ(packed.text.find(c.value), std::string::npos) << c.secret;
      EXPECT_EQ(restored.text.find(c.value), std::string::npos) << c.secret;
    }
  }
}

namespace {

// A rule's markers change what the later rules read, as written and as decoded: escapes next to a marker,
// escapes far from it, an escape a marker cuts short or one that goes with a secret, one reaching over a
// line end, layers of escapes within escapes.
TEST(PrivacyRules, LaterRulesReadTheTextEarlierRulesLeft) {
  const std::string far(700, 'x');
  const std::string name = "a-rather-long-name-of-the-service";
  const std::pair<std::string, std::string> cases[] = {
      {"{\"log\":\"Authorization: Bearer abcdefghijkl\\npassword=hunter2\\n\",\"stream\":\"stdout\"}\n",
       "{\"log\":\"Authorization: Bearer [BEARER]\\npassword=[SEC]\\n\",\"stream\":\"stdout\"}\n"},
      {"ghp_abcdefghijklmnopqrstuvwx then api_key=\x1b[1mABCDEF123456\x1b[0m\n",
       "[GHTOK] then api_key=\x1b[1m[SEC]\x1b[0m\n"},
      {"ghp_abcdefghijklmnopqrstuvwx " + far + "\n" + far + " secret=\\u0061bcdef123\n",
       "[GHTOK] " + far + "\n" + far + " secret=[SEC]\n"},
      {"token: ghp_abcdefghijklmnopqrstuvwx\x1b]0;a\nb password=hunter2\x07 done\n",
       "token: [GHTOK]\x1b]0;a\nb password=[SEC] done\n"},
      {"\x1b" "AKIAIOSFODNN7EXAMPLE and \\u0070assword=letmein99\n", "\x1b[AWSID] and \\u0070assword=[SEC]\n"},
      {"token=abc\\u0041def and then ?sig=abc%2Fdef\n", "token=[SEC] and then ?sig=[SEC]\n"},
      {"{\"msg\":\"{\\\"password\\\":\\\"hunter2\\\",\\\"url\\\":\\\"postgres://u:pw@h/db\\\"}\"}\n",
       "{\"msg\":\"{\\\"password\\\":\\\"[SEC]\\\",\\\"url\\\":\\\"postgres://[DBCRED]@h/db\\\"}\"}\n"},
      {"&lt;password&gt;s3cret&lt;/password&gt; AKIAIOSFODNN7EXAMPLE &quot;token&quot;: &quot;abcdefgh&quot;\n",
       "&lt;password&gt;[SEC]&lt;/password&gt; [AWSID] &quot;token&quot;: &quot;[SEC]&quot;\n"},
      {"\x1b]0;x\nghp_abcdefghijklmnopqrstuvwx\x07 secret=\\u0061bcdef123\n", "\x1b]0;x\n[GHTOK]\x07 secret=[SEC]\n"},
      // The "<" or "--" a name needs decoded from an escape far before the secret word in it.
      {"&lt;cfg:" + name + "_password&gt;s3cret&lt;/cfg:" + name + "_password&gt;\n" + far + "\n",
       "&lt;cfg:" + name + "_password&gt;[SEC]&lt;/cfg:" + name + "_password&gt;\n" + far + "\n"},
      {far + "\nrun %2D%2D" + name + "-password hunter22\n" + far + "\n",
       far + "\nrun %2D%2D" + name + "-password [SEC]\n" + far + "\n"},
      {"token: x\n\x1b]0;title %41\nAKIAIOSFODNN7EXAMPLE\x07 api_key=\\u0041BCDEFGH123 and \\u001b[1mpassword=hunter2\n",
       "token: [SEC]\n\x1b]0;title %41\n[AWSID]\x07 api_key=[SEC] and \\u001b[1mpassword=[SEC]\n"},
  };
  for (const auto& [text, redacted] : cases) EXPECT_EQ(redact(text), redacted) << text;
}

// A secret whose name is spelled with an escape ("%70" or "\u0070" for a "p") is redacted wherever the
// escape stands after lines with many a "[" that decodes to nothing (a build log's progress): at every
// place over seventy bytes after them, in the text's last bytes as well.
TEST(PrivacyRules, SecretsUnderEscapesAfterBracketsThatDecodeToNothing) {
  const std::string progress = "[7/9] cc [a].o\n[8/9] cc [b].o\n[9/9] ld [c]\n";
  const std::string_view secrets[] = {"%70assword=hunter2abc", "\\u0070assword=hunter2abc", "&#112;assword=hunter2abc"};
  for (const std::string_view secret : secrets) {
    const std::string alone = redact(secret);
    ASSERT_EQ(alone.find("hunter2abc"), std::string::npos) << secret;
    for (size_t pad = 0; pad < 70; ++pad) {
      for (const std::string_view after : {"", "\n", "\n[1/2] ok\n"}) {
        const std::string before = progress + std::string(pad, ' ');
        EXPECT_EQ(redact(before + std::string(secret) + std::string(after)), before + alone + std::string(after))
            << secret << " " << pad;
      }
    }
  }
}

// Each kind of escape, spelling a secret's name or cut into it, is undone wherever it stands: alone (a text
// too short to be read in blocks) and after bytes that only look like escape starts ("[a", "%zz", "&b",
// "\\q"), at every place across two block edges and in the text's last bytes, it redacts alike. Look-alikes
// that decode to nothing leave the text as it was wherever they stand.
TEST(PrivacyRules, EveryKindOfEscapeIsUndoneWhereverItStands) {
  const std::string_view hidden[] = {
      "%70assword=hunter2abc",        "&#112;assword=hunter2abc",    "&#x70;assword=hunter2abc",
      "\\u0070assword=hunter2abc",    "\\x70assword=hunter2abc",     "pass\x1b[1mword=hunter2abc",
      "pass[1;31mword=hunter2abc",    "pass\\u001b[1mword=hunter2abc", "pass\\033[1mword=hunter2abc",
      "pass\\e[1mword=hunter2abc",    "pass\\x1b[1mword=hunter2abc",  "{\"log\":\"{\\\"password\\\":\\\"hunter2abc\\\"}\"}",
      "pass&amp;x password=hunter2abc", "pass\\nword password=hunter2abc",
  };
  const std::string_view look_alikes[] = {"%7gassword=hunter2abc", "pass[xword=hunter2abc", "pass&bword=hunter2abc",
                                          "pass\\qword=hunter2abc", "pass%word=hunter2abc"};
  const std::string lookalike_starts = "[a] %zz &b \\q [ 42%] &&\n";
  const auto check = [&](std::string_view text, const std::string& alone) {
    for (size_t pad = 0; pad < 70; ++pad) {
      for (const std::string_view after : {"", "\n", " [1/2] ok\n"}) {
        const std::string before = lookalike_starts + std::string(pad, ' ');
        EXPECT_EQ(redact(before + std::string(text) + std::string(after)), before + alone + std::string(after))
            << text << " " << pad;
      }
    }
  };
  for (const std::string_view text : hidden) {
    const std::string alone = redact(text);
    ASSERT_EQ(alone.find("hunter2abc"), std::string::npos) << text;
    check(text, alone);
  }
  for (const std::string_view text : look_alikes) {
    ASSERT_EQ(redact(text), text);
    check(text, std::string(text));
  }
}

// A later decoding layer finds escapes made of what the layer before undid, on lines away from every
// other escape: the undone byte starting the escape, ending it, or standing inside it, two and three
// layers deep, with escapes that decode to the same text on other lines.
TEST(PrivacyRules, SecretsUnderEscapesMadeByEscapes) {
  const std::string far(700, 'x');
  const std::string others = "a \\\" b &amp; c %41\n" + far + "\n";
  const std::pair<std::string, std::string> cases[] = {
      {"secret=%5Cu0061bcdef123\n", "secret=[SEC]\n"},
      {"secret=\\%750061bcdef123\n", "secret=[SEC]\n"},
      {"secret=\\u00%36%31bcdef123\n", "secret=[SEC]\n"},
      {"secret=%255Cu0061bcdef123\n", "secret=[SEC]\n"},
      {"api_key=\\\\u0041BCDEFGH123 and token=\\\\\\\\u0041BCDEFGH123\n",
       "api_key=[SEC] and token=[SEC]\n"},
      {"{\"log\":\"%5Cu0070assword=hunter2abc\"}\n", "{\"log\":\"%5Cu0070assword=[SEC]\"}\n"},
  };
  for (const auto& [text, redacted] : cases) {
    EXPECT_EQ(redact(text), redacted) << text;
    EXPECT_EQ(redact(others + text + others), others + redacted + others) << text;
  }
}

// In a text holding a character that case folding reads as a letter, the pieces are cut only where no key
// word stands within reach before: the values under key lines far apart, some just before a piece's
// length, redact in pieces as in one pass.
TEST(PrivacyRedactionPieces, FoldedLetterTextCutsOnlyPastKeyWords) {
  using ql::plugins::privacy_plugin::is_safe_cut;
  using ql::plugins::privacy_plugin::safe_cuts;
  const PrivacyPlugin& redactor = BUILTIN_REDACTOR();
  std::string text = "note: \xC5\xBF" "ecret here\n";
  for (int i = 0; text.size() < (size_t{600} << 10); ++i) {
    text += "line " + std::to_string(i) + " plain words only\n";
    if (i % 900 == 450) text += "password:\n  v4lue" + std::to_string(i) + "x\nmore token words: token pass key\n";
  }
  for (const size_t piece : {size_t{1}, size_t{4096}, size_t{65536}}) {
    const std::vector<size_t> cuts = safe_cuts(text, piece);
    ASSERT_FALSE(cuts.empty()) << piece;
    for (const size_t cut : cuts) EXPECT_TRUE(is_safe_cut(text, cut)) << piece << " " << cut;
  }
  const std::string whole = redactor.redact_text(text);
  EXPECT_EQ(whole.find("v4lue"), std::string::npos);
  EXPECT_EQ(redactor.redact_in_pieces(text, 4096), whole);
}

// The quick word pass before the combined pattern must agree with the rules tried one by one: secrets of
// every rule in every case, spelled with characters that case folding reads as ASCII letters, near misses.
// Names come back line after line and their answers are kept: each name keeps its own answer however
// the names before it filled the places kept, names of one length among them.
TEST(PrivacyRules, SecretNamesAnswerAlikeWhenAskedAgainAmongOthers) {
  std::vector<std::pair<std::string, bool>> names = {
      {"password", true},        {"PASSWORD", true},       {"db_password", true},   {"DB_PASS", true},
      {"dbPass", true},          {"api_key", true},        {"apiKey", true},        {"APIKey", true},
      {"secret_key", true},      {"access_token", true},   {"client_secret", true}, {"token", true},
      {"passwd", true},          {"pwd", true},            {"credentials", true},   {"private_key", true},
      {"refreshToken", true},    {"-DAPI_TOKEN", true},    {"first_pass", false},   {"token_count", false},
      {"password_policy", false}, {"tokenizer", false},    {"libsecret", false},    {"secret_name", false},
      {"api_url", false},        {"passage", false},       {"tokens", false},       {"api_kex", false},
      {"db_past", false},        {"secrex", false},        {"PASSWORK", false},     {"monkey", false},
      {"GetPassWarning", false}, {"x", false},             {"", false},
      {"a_name_far_longer_than_the_kept_names_password", true}, {"a_name_far_longer_than_the_kept_names_passage", false}};
  // Far more names of one length than places kept, half of them secret: some share a place.
  for (int k = 0; k < 200; ++k) {
    const std::string n = std::to_string(1000 + k);
    names.emplace_back("token_" + n, true);
    names.emplace_back("tokex_" + n, false);
  }
  std::mt19937 rng(7);
  std::vector<size_t> order(names.size());
  std::iota(order.begin(), order.end(), size_t{0});
  for (int round = 0; round < 20; ++round) {
    std::shuffle(order.begin(), order.end(), rng);
    for (const size_t k : order) {
      EXPECT_EQ(ql::plugins::privacy_plugin::is_secret_name(names[k].first), names[k].second) << names[k].first;
    }
  }
}

TEST(PrivacyRules, QuickMatchAgreesWithTheRulesOneByOne) {
  namespace pp = ql::plugins::privacy_plugin;
  auto any_rule = [](std::string_view text) {
    for (const auto& rule : pp::builtin_rules()) {
      if (rule.pattern().is_match(text)) return true;
    }
    return false;
  };
  const std::vector<std::string> secrets = {
      "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----", "-----BEGIN PRIVATE KEY-----",
      "aws_secret_access_key = abcdefghijklmnopqrstuvwxyz0123", "AKIAIOSFODNN7EXAMPLE", "ASIAIOSFODNN7EXAMPLE",
      "ghp_abcdefghijklmnopqrstuvwxyz", "gho_abcdefghijklmnopqrstuvwxyz", "Authorization: Bearer abcdefghij",
      "eyJhbGciOi.eyJzdWIiOi.abcdefghij", "postgres://user:pw@host/db", "MONGODB+SRV://u:p@h", "openai_api_key=sk-123",
      "OPENAI_TOKEN: abc", "password=hunter2", "client-secret: xyz", "--token abcdef", "--PASSWORD=abc",
      "my_private_key=abc", "api-key: \"x\"", "x_token=1"};
  std::vector<std::string> texts = {"", "plain text", "git status\nOn branch x", "Author: Dev <dev@example.com>",
                                    "monkey business", "tokens are fine", "\xC5\xBF" "ecret=abc", "api_\xE2\x84\xAA" "ey=x",
                                    "to\xE2\x84\xAA" "en=abc", "pa\xC5\xBF\xC5\xBF" "word=abc", "https://example.com/x",
                                    "gh_pages", "ghp_short", "AKIA", "eyJ only"};
  for (const std::string& secret : secrets) {
    for (const std::string& v : ql::test::ascii_case_variants(secret)) {
      texts.push_back(v);
      texts.push_back("a line long enough to cross a block before it: " + v + " and after it");
    }
  }
  for (const std::string& text : texts) EXPECT_EQ(pp::builtin_rules_match(text), any_rule(text)) << text;
}

}  // namespace

// The quick path (one scan of all the rules' words, each pattern reading the lines around its own words)
// redacts exactly as every pattern run over the whole text does: on the samples, the fuzz seeds and the
// Python test sources (and the real outputs of QL_REAL_OUTPUTS when set), each whole and in windows of
// forty lines, and on texts of secrets, near misses and ordinary lines full of rule words, mixed and then
// mutated at random.
namespace {

std::vector<std::string> files_under(const std::vector<fs::path>& dirs) {
  std::vector<fs::path> files;
  for (const fs::path& dir : dirs) {
    if (!fs::exists(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> texts;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    texts.push_back(buffer.str());
  }
  return texts;
}

void expect_quick_path_agrees(const std::string& text, const std::string& label) {
  namespace pp = ql::plugins::privacy_plugin;
  ASSERT_EQ(pp::apply_builtin_rules(text), pp::apply_builtin_rules_plainly(text)) << label << "\n" << text.substr(0, 2000);
}

}  // namespace

TEST(PrivacyRules, QuickPathAgreesWithEachPatternOverTheWholeTextOnFiles) {
  const fs::path root = fs::path(QL_TEST_DATA).parent_path().parent_path();
  std::vector<fs::path> dirs = {root / "samples", root / "fuzz" / "corpus", root / "tests" / "python"};
  if (const char* real = std::getenv("QL_REAL_OUTPUTS")) dirs.emplace_back(real);
  size_t asked = 0;
  for (const std::string& text : files_under(dirs)) {
    expect_quick_path_agrees(text, "whole file");
    std::vector<size_t> starts = {0};
    for (size_t i = 0; i + 1 < text.size(); ++i) {
      if (text[i] == '\n') starts.push_back(i + 1);
    }
    for (size_t w = 0; w < starts.size() && w < 4000; w += 20) {
      const size_t end = w + 40 < starts.size() ? starts[w + 40] : text.size();
      expect_quick_path_agrees(text.substr(starts[w], end - starts[w]), "window");
    }
    ++asked;
  }
  EXPECT_GT(asked, 10u);
}

TEST(PrivacyRules, QuickPathAgreesWithEachPatternOverTheWholeTextOnMixedSecrets) {
  const std::vector<std::string> fragments = {
      std::string(kPem), "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIBL9zWq0sR3mXyFvH1kGQpP8Tn2uJc5dA7eK4oL6iM0jWwZ1\nAwEH",
      "AWS_SECRET_ACCESS_KEY = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", std::string(kAwsId), std::string(kJwt),
      "ghp_16C7e42F292c6912E7710c838347Ae178B4a", "Authorization: Bearer abcdefgh.123", "bearer A1b2C3d4E5",
      "postgres://alice:s3cr3t@db.example.com:5432/app", "https://u:pw@host/x", "OPENAI_API_KEY=sk-proj-abcdefghijklmnop12",
      "sk-ant-abcdefghijklmnopqrst", "glpat-abcdefghijklmnopqrst", "xoxb-1234567890-abc", "AIzaSyA1234567890abcdefghijklmnopqrstu",
      "Cookie: session=abc123; id=9", "Set-Cookie: a=b", "::add-mask::hunter2", "-pass pass:letmein", "db_password=hunter2",
      "client_secret: 'abc-def'", "\"apiKey\": \"abc123def\"", "password:", "  hunter2", "api_token:\n  value: abc",
      "password: |\n  line one\n  line two", "- name: DB_PASSWORD\n  value: s3cret", "{\"name\":\"API_TOKEN\",\"value\":\"x1\"}",
      "--password hunter22", "--token=abc", "machine h login u password x", "IDENTIFIED BY 'pw1'", "WITH PASSWORD \"pw2\"",
      "<password>s3cret</password>", "<db:Password a=\"b\">x</db:Password>", "mysql -u root -psecret1 db", "sshpass -p pw ssh h",
      "curl -u user:pass https://h", "?sig=abc%2Fdef&x=1", "X-Amz-Signature=abcdef", "self.password = password",
      "token=None", "password: str", "api_key=api_key)", "passwd: files systemd", "\\u0070assword=letmein99",
      "api_key=\x1b[1mABCDEF123456\x1b[0m", "&quot;token&quot;: &quot;abcdefgh&quot;", "secret=%61bcdef", "\xC5\xBF" "ecret=abc",
      "api_\xE2\x84\xAA" "ey: v", "tests/test_auth.py::test_password_reset PASSED                [ 42%]",
      "tests/test_keys.py::test_token_refresh FAILED", "E   AssertionError: key mismatch", "monkey: 3", "keyboard=us",
      "Compiling tokenizer v0.1", "the passage", "value: 12", "KEY-VALUE", "Author: Dev <dev@example.com>", "[ 42%]",
      "commit 1a2b3c4d", "    return token", "if password:", "== 'token':", "x\ty", "\x1b]0;title\x07", "\\n", "\"", "'",
      // Names a sign follows without a value, or with a value only some rules take.
      "tests/test_tokens.py::test_api_key[x] PASSED", "db_password::x", "token:=abc123", "api_key => 'k9'", "pwd: :x",
      "secret_key: abcdefghijklmnopqrstuvwx", "aws_secret_key=abcdefghijklmnopqrstuvw", "\"openai_api_key\" : \"x1\"",
      "groq_token::x", "name: DB_TOKEN\n  value:: x", "Value= abc",
      // Assignments read without the pattern: quotes and signs before the name, signs and quotes after it,
      // values that end on a vertical tab or a space outside ASCII, names too long to be read so.
      "x\"password=abc", "'\"token=x1", "\"token\"  :=  'v1'", "token=>", "token:=", "token= =x", ".token=x", "a.token=x",
      "password=a\vb", "token=a\xC2\x85" "b", "token=a\xC2\xA0" "b", "password=\xC3\xA9t\xC3\xA9", "\xC3\xA9token=x",
      "key=" + std::string(300, 'k') + "_token=abc", std::string(257, 'p') + "assword=abc",
      // Flags, elements and URIs whose secret word stands far from the "--", "<" or "://" they need.
      "--db-admin-password hunter22", "--API-KEY=abc123", "--x-" + std::string(140, 'y') + "-token abc", "some-key=abc",
      "--api_\xE2\x84\xAA" "ey=abc", "--pa\xC5\xBF\xC5\xBF" "word hunter22", "--Token\tabc", "--tokens=abc", "---secret=x",
      "--\xC5\xBF" "ome-token=abc", "--x\xE2\x84\xAA-secret abc", "--\xC5\xBF" "ecret=abc",
      "rw-r--r-- 1 root key.h", "++++----- key", "%2D%2Dclient-secret-of-it hunter22", "<tokenizer>x</tokenizer>",
      "&lt;ns:a_long_element_name_password&gt;s3cret&lt;/ns:a_long_element_name_password&gt;",
      "<cfg:MyServicePassword a=\"1\">pw</cfg:MyServicePassword>", "<a href=\"x\">password</a>",
      "http://host:8080/path", "redis://:pw@h", "ftp://user@host/x", "file:///x@y", "https://h/a?b=c@d", "redis://\v@h", "ftp://u:\vp@h"};
  const std::vector<std::string> joins = {"\n", " ", "\r\n", "\n  ", "=", ": ", "\"", "", "\n\n", "\t"};
  std::mt19937 rng(55);
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::string filler(600, 'x');
  for (int round = 0; round < 1500; ++round) {
    std::string text;
    const size_t parts = 1 + pick(round % 10 == 0 ? 400 : 40);
    for (size_t k = 0; k < parts; ++k) {
      text += fragments[pick(fragments.size())];
      text += joins[pick(joins.size())];
      if (pick(12) == 0) text += filler;
    }
    // A few bytes changed, dropped or doubled.
    for (size_t m = pick(4); m > 0 && !text.empty(); --m) {
      const size_t at = pick(text.size());
      switch (pick(3)) {
        case 0: text[at] = "=: \n'\"aZ9_-\\%"[pick(14)]; break;
        case 1: text.erase(at, 1 + pick(3)); break;
        default: text.insert(at, text.substr(at, 1 + pick(8))); break;
      }
    }
    expect_quick_path_agrees(text, "round " + std::to_string(round));
  }
}

// The legend of a long text names each marker present, one standing across a block edge of the parallel
// look too, and only those; the count that decides on a legend stops at three.
TEST(PrivacyPlugin, LegendOfLongTextNamesMarkersAcrossBlockEdges) {
  namespace pp = ql::plugins::privacy_plugin;
  for (size_t edge : {size_t{64} << 10, size_t{128} << 10, size_t{192} << 10}) {
    for (size_t back = 0; back < 8; ++back) {
      std::string text((size_t{256} << 10) + 100, 'x');
      for (size_t i = 0; i < text.size(); i += 97) text[i] = '[';  // brackets that open no marker
      text.replace(edge - back, 8, "[AWSKEY]");
      text.replace(1000, 4, "[PK]");
      const std::string legend = pp::legend_line(text);
      EXPECT_EQ(legend, "[legend] [AWSKEY]=aws-secret-key-redaction [PK]=private-key-redaction (irreversible)") << edge << " " << back;
      EXPECT_EQ(pp::count_markers(text), 2u);
      EXPECT_EQ(pp::with_legend(text), text);
      text.replace(5000, 5, "[SEC]");
      EXPECT_EQ(pp::count_markers(text), 3u);
      EXPECT_EQ(pp::with_legend(text), text + "\n" + pp::legend_line(text));
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// The line pairs a compression's redaction found quiet

// A long text is hashed in blocks on the pool: the pairs across the blocks' cuts (blank lines and carriage
// returns included) are known as those inside them are, and no other.
TEST(PrivacyQuietLines, LongTextsPairsAcrossBlocksAreKnown) {
  using ql::plugins::privacy_plugin::QuietLines;
  std::string text;
  for (int i = 0; text.size() < (size_t{5} << 19); ++i) {
    text += i % 7 == 0 ? "" : "line " + std::to_string(i) + (i % 5 == 0 ? "\r" : "");
    text += '\n';
  }
  text += "last without a line feed";
  QuietLines quiet;
  quiet.add_pairs_of(text);
  quiet.finish();
  EXPECT_TRUE(quiet.open_stretches(text).empty());
  EXPECT_EQ(quiet.open_stretches("line 3\nline 1\n").size(), 1u);
}

// Sets of every size are asked through the index of their digests' top bits: each pair added is known,
// and each pair in the other order is not.
TEST(PrivacyQuietLines, EveryAddedPairIsKnownWhateverTheSetsSize) {
  using ql::plugins::privacy_plugin::QuietLines;
  for (const size_t n : {2u, 3u, 4u, 5u, 17u, 1000u}) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += "line " + std::to_string(i) + "\n";
    QuietLines quiet;
    quiet.add_pairs_of(text);
    quiet.finish();
    EXPECT_TRUE(quiet.open_stretches(text).empty()) << n;
    for (size_t i = 1; i < n; ++i) {
      const std::string swapped = "line " + std::to_string(i) + "\nline " + std::to_string(i - 1);
      ASSERT_EQ(quiet.open_stretches(swapped).size(), 1u) << n << " " << i;
    }
  }
}

// Digests at the edges of their range (0 marks a free slot, the largest falls on the last one) are known
// once added, and a set finished again keeps what it held besides what was added since.
TEST(PrivacyQuietLines, EdgeDigestsAndASecondFinishKeepEveryPair) {
  using ql::plugins::privacy_plugin::QuietLines;
  QuietLines quiet;
  quiet.add_pair_digests({0, UINT64_MAX, UINT64_MAX - 1, 1});
  quiet.finish();
  for (const uint64_t pair : {uint64_t{0}, UINT64_MAX, UINT64_MAX - 1, uint64_t{1}}) EXPECT_TRUE(quiet.knows(pair)) << pair;
  EXPECT_FALSE(quiet.knows(2));
  EXPECT_FALSE(quiet.knows(UINT64_MAX - 2));
  std::vector<uint64_t> more;
  for (uint64_t i = 0; i < 5000; ++i) more.push_back(QuietLines::pair_digest(i, i + 1));
  quiet.add_pair_digests(more);
  quiet.finish();
  for (const uint64_t pair : {uint64_t{0}, UINT64_MAX, UINT64_MAX - 1, uint64_t{1}}) EXPECT_TRUE(quiet.knows(pair)) << pair;
  for (const uint64_t pair : more) ASSERT_TRUE(quiet.knows(pair));
  EXPECT_FALSE(quiet.knows(QuietLines::pair_digest(1, 0)));
}

// A text that repeats a few lines thousands of times keeps a set the size of its few distinct pairs, and
// every one of them is known.
TEST(PrivacyQuietLines, RepeatedLinesKeepASetOfTheirDistinctPairs) {
  using ql::plugins::privacy_plugin::QuietLines;
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "alpha\nbeta\ngamma\n";
  QuietLines quiet;
  quiet.add_pairs_of(text);
  quiet.finish();
  EXPECT_LT(quiet.bytes(), size_t{1} << 10);
  EXPECT_TRUE(quiet.open_stretches(text).empty());
  EXPECT_TRUE(quiet.open_stretches("gamma\nalpha\nbeta").empty());
  EXPECT_EQ(quiet.open_stretches("beta\nalpha").size(), 1u);
}

TEST(PrivacyQuietLines, OpenStretchesAreTheLinesOfUnknownPairs) {
  using ql::plugins::privacy_plugin::QuietLines;
  QuietLines quiet;
  quiet.add_pairs_of("alpha\nbeta\ngamma\n");
  quiet.add_pair_digests({QuietLines::pair_digest(QuietLines::line_digests("x")[0], QuietLines::line_digests("y")[0])});
  quiet.finish();
  struct Ask {
    std::string_view text;
    std::vector<std::string_view> open;
  };
  const Ask asks[] = {
      {"alpha\nbeta", {}},
      {"alpha\nbeta\ngamma\n", {}},
      {"x\ny\n", {}},
      {"alpha", {"alpha"}},                          // one line: asked whole
      {"gamma\n", {"gamma"}},                        // one line with its line feed
      {"\n", {""}},                                  // one empty line
      {"\n\n", {"\n"}},                              // two empty lines, their pair unknown
      {"alpha\ngamma", {"alpha\ngamma"}},            // not adjacent where they were found
      {"beta\nalpha\nbeta", {"beta\nalpha"}},       // the other order, then a known pair
      {"alpha\r\nbeta", {"alpha\r\nbeta"}},          // a carriage return is a byte of its line
      {"alpha\nbeta\ndelta\nx\ny\nz\n", {"beta\ndelta\nx", "y\nz"}},
      {"", {}},
  };
  for (const Ask& a : asks) {
    std::vector<std::string_view> open;
    for (const auto& s : quiet.open_stretches(a.text)) open.push_back(a.text.substr(s.start, s.end - s.start));
    EXPECT_EQ(open, a.open) << a.text;
    // Under bounds, the same stretches when they keep within them; otherwise some past a bound too, as
    // the whole answer is: a caller that turns down an answer past a bound decides the same either way.
    const auto bytes_of = [](const std::vector<ql::plugins::privacy_plugin::Span>& spans) {
      size_t n = 0;
      for (const auto& s : spans) n += s.end - s.start;
      return n;
    };
    const auto whole = quiet.open_stretches(a.text);
    for (size_t max_bytes = 0; max_bytes <= a.text.size(); ++max_bytes) {
      for (size_t max_stretches = 0; max_stretches <= 3; ++max_stretches) {
        const auto bounded = quiet.open_stretches(a.text, max_bytes, max_stretches);
        const bool whole_past = bytes_of(whole) > max_bytes || whole.size() > max_stretches;
        const bool bounded_past = bytes_of(bounded) > max_bytes || bounded.size() > max_stretches;
        EXPECT_EQ(bounded_past, whole_past) << a.text << " " << max_bytes << " " << max_stretches;
        if (!whole_past) {
          EXPECT_EQ(bounded.size(), whole.size()) << a.text;
          for (size_t i = 0; i < std::min(bounded.size(), whole.size()); ++i) {
            EXPECT_EQ(bounded[i].start, whole[i].start);
            EXPECT_EQ(bounded[i].end, whole[i].end);
          }
        }
      }
    }
  }
}

namespace {

// A `git log -p` of code that names tokens, keys and passwords on many lines without holding one, with
// escapes, colour codes, carriage returns, and now and then a secret of some shape; a key block when asked.
// Where each line of a text starts.
std::vector<size_t> line_starts(const std::string& text) {
  std::vector<size_t> starts;
  for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    starts.push_back(at);
    if (text.find('\n', at) == std::string::npos) break;
  }
  return starts;
}

std::string code_history(bool with_key_block) {
  const std::string_view code[] = {
      "+    token = get_token(request)\n",
      "+    self.password = password\n",
      "+def connect(api_key: str, timeout: int = 3):\n",
      "-    \"url\": \"https://example.com/a?b=1&amp;c=2\",\n",
      "+    printf(\"done\\n\");\n",
      "+    headers[\"Authorization\"] = f\"Bearer {tok}\"\n",
      " context line with a secret_key mention only\r\n",
      "+    if (!pass_through) return;\n",
      "+    \x1b[32mcolour around a key word\x1b[m\n",
      // Colour codes cut off at the line end, a lone ESC before it, an escaped one and a character set.
      "+    \x1b[1;31mERROR\x1b[0m token expired\x1b(B \x1b[1;\n",
      "+    key rotated\x1b\n",
      "+    \"msg\": \"\\u001b[33mwarn\\u001b[0m secret store \\u001b\n",
      "+  credentials:\n",
      "+    path: /etc/app/creds.json\n",
      "+    const tokenizer = new Tokenizer();\n",
  };
  const std::string_view secrets[] = {
      "+PASSWORD=s3cr3tValue42\n",
      "+aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n",
      "+  \"password\": \"hunter2\\u0021x\",\n",
      "+curl -u admin:pa55w0rd https://x.example\n",
      "+- name: DB_PASSWORD\n+  value: abc123xyz\n",
      "+db_password:\n+  s3cretUnderTheKey\n",
      "+see %70assword=abc123 in the query\n",
      "+export GITHUB_TOKEN=ghp_abcdefghijklmnopqrstuvwxyz0123456789\n",
      // A key word cut by colour codes, read whole once they are undone.
      "+    pass\x1b[1mword\x1b[22m=\x1b[31mHiddenByColour7\x1b[m\n",
      // A terminal title read on over the line end hides the escaped key word below it from the whole text.
      "+    x = 1\n+    y = 2\n+\x1b]0;deploy title\n+    \\u0070assword=hunter2\x07 done\n+    z = 3\n+    w = 4\n",
      // Escapes written out in a source file: decoded, a terminal title runs over the line ends and hides
      // the key after it from the whole text, not from a stretch that starts below the title.
      R"(+      {"token: x\n\x1b]0;title %41\nAKIAIOSFODNN7EXAMPLE\x07 api_key=\\u0041BCDEFGH123 and \\u001b[1mpassword=hunter2\n",)"
      "\n"
      R"(+       "token: [SEC]\n\x1b]0;title %41\n[AWSID]\x07 api_key=[SEC] and \\u001b[1mpassword=[SEC]\n"},)"
      "\n",
  };
  std::string text;
  size_t next_secret = 0;
  for (int commit = 0; text.size() < (size_t{300} << 10); ++commit) {
    text += "commit " + std::to_string(1000000 + commit) + "\nAuthor: Dev <dev@example.com>\n\n    change " +
            std::to_string(commit) + "\n\ndiff --git a/src/m" + std::to_string(commit) + ".py b/src/m" +
            std::to_string(commit) + ".py\n--- a/src/m.py\n+++ b/src/m.py\n@@ -1,9 +1,9 @@\n";
    for (int line = 0; line < 24; ++line) {
      text += code[static_cast<size_t>(commit * 7 + line) % std::size(code)];
      if ((commit * 24 + line) % 97 == 0) text += secrets[next_secret++ % std::size(secrets)];
    }
    if (with_key_block && commit == 40) text += "+" + std::string(kPem) + "\n";
  }
  return text;
}

}  // namespace

// Within a compression the slices of the redacted text are asked whether redaction would change them,
// and the call's redaction has kept the line pairs it found quiet: every stretch of lines is answered
// exactly as the rules answer it, next to secrets, escapes, colour codes and carriage returns alike.
TEST(PrivacyQuietLines, SlicesOfTheRedactedTextAreAnsweredAsTheRulesAnswer) {
  const PrivacyPlugin plugin = PrivacyPlugin::base();
  for (bool with_key_block : {false, true}) {
    const std::string text = code_history(with_key_block);
    utils::CallMemo memo(size_t{16} << 20);
    const utils::CallMemoScope scope(&memo);
    const std::optional<std::string> redacted = plugin.redact_document(text);
    ASSERT_TRUE(redacted.has_value());
    EXPECT_EQ(redacted->find("s3cr3tValue42"), std::string::npos);
    const std::vector<size_t> starts = line_starts(*redacted);
    size_t claimed = 0;
    for (size_t i = 0; i < starts.size(); ++i) {
      for (size_t lines : {2, 3, 6}) {
        if (i + lines >= starts.size()) continue;
        const std::string_view window = std::string_view(*redacted).substr(starts[i], starts[i + lines] - starts[i]);
        const bool changes = plugin.redact_text(window) != window;
        claimed += changes ? 1 : 0;
        ASSERT_EQ(detect(plugin, window).claims, changes) << with_key_block << " at line " << i << ":\n" << window;
      }
    }
    // Below a terminal title the key it hid is read again: those stretches are claimed.
    EXPECT_GT(claimed, 0u) << with_key_block;
    // Stretches of the text as it came, secrets and all, are claimed wherever they hold one.
    for (size_t at = 0, line = 0; at < text.size(); at = text.find('\n', at) + 1, ++line) {
      const size_t end = text.find('\n', text.find('\n', at) + 1);
      if (end == std::string::npos) break;
      const std::string_view window = std::string_view(text).substr(at, end + 1 - at);
      ASSERT_EQ(detect(plugin, window).claims, plugin.redact_text(window) != window) << line << ":\n" << window;
    }
  }
}

// A long log whose few secrets lie far apart: a long slice of its redacted text holds many stretches of
// lines no rule was found quiet on, each small. Colour codes stand on every third line and around one of
// the secrets. One secret stands below a terminal title near the end, and one below a title written as
// escapes halfway, which hides its key from the whole text, so that the slices from it on are claimed.
TEST(PrivacyQuietLines, LongSlicesWithFewOpenLinesAreAnsweredAsTheRulesAnswer) {
  const PrivacyPlugin plugin = PrivacyPlugin::base();
  const std::string_view secrets[] = {
      "PASSWORD=s3cr3tValue42\n",
      "db_password:\n  s3cretUnderTheKey\n",
      "see %70assword=abc123 in the query\n",
      "export GITHUB_TOKEN=ghp_abcdefghijklmnopqrstuvwxyz0123456789\n",
      "the token is refreshed hourly\n",
      "\x1b[1mpass\x1b[0mword=\x1b[31mHiddenByColour7\x1b[m\n",
  };
  std::string text;
  std::vector<size_t> starts;
  for (size_t line = 0; line < 9000; ++line) {
    starts.push_back(text.size());
    if (line == 8800) {
      text += "x = 1\n\x1b]0;deploy title\n    \\u0070assword=hunter2\x07 done\nz = 3\n";
    } else if (line == 4000) {
      // The same title written as escapes: only the decoded form holds it.
      text += "x = 2\n\\u001b]0;deploy title\n    \\u0070assword=hunter3\\u0007 done\nz = 4\n";
    } else if (line % 260 == 130) {
      text += secrets[(line / 260) % std::size(secrets)];
    } else {
      text += "2024-05-01 10:00:" + std::to_string(10 + line % 50) + (line % 3 == 0 ? " \x1b[32mINFO\x1b[0m" : " INFO") +
              " worker " + std::to_string(line % 7) + " handled request id=" + std::to_string(line) + "\n";
    }
  }
  utils::CallMemo memo(size_t{16} << 20);
  const utils::CallMemoScope scope(&memo);
  const std::optional<std::string> redacted = plugin.redact_document(text);
  ASSERT_TRUE(redacted.has_value());
  for (const std::string_view secret : {"s3cr3tValue42", "s3cretUnderTheKey", "ghp_abcdefghij", "HiddenByColour7"}) {
    EXPECT_EQ(redacted->find(secret), std::string::npos) << secret;
  }
  const std::vector<size_t> redacted_starts = line_starts(*redacted);
  // Slices from every 211th line, and from each line the title hid.
  std::vector<size_t> firsts;
  for (size_t i = 0; i < redacted_starts.size(); ++i) {
    if (i % 211 == 0 || std::string_view(*redacted).substr(redacted_starts[i]).starts_with("    \\u0070assword")) {
      firsts.push_back(i);
    }
  }
  size_t claimed = 0, passed = 0;
  for (const size_t i : firsts) {
    for (size_t lines : {40, 300, 900, 2600, 3500}) {
      if (i + lines >= redacted_starts.size()) continue;
      const std::string_view window =
          std::string_view(*redacted).substr(redacted_starts[i], redacted_starts[i + lines] - redacted_starts[i]);
      const bool changes = plugin.redact_text(window) != window;
      (changes ? claimed : passed) += 1;
      ASSERT_EQ(detect(plugin, window).claims, changes) << "line " << i << ", " << lines << " lines";
    }
  }
  EXPECT_GT(claimed, 0u);
  EXPECT_GT(passed, 0u);
}

// A slice that lies in the call's held text is known by its place there: slices of one size at other
// places, the same place asked again, and the same place of a text held after it (same size, other bytes)
// are each answered as the rules answer them, whether the memo holds the text or not.
TEST(PrivacyDetect, SlicesOfTheHeldTextAreAnsweredByTheirOwnBytes) {
  const PrivacyPlugin plugin = PrivacyPlugin::base();
  const std::string first = "plain line one\npassword=hunter2\nplain line two\nplain line 333\n";
  const std::string second = "plain line one\nnothing=tohide12\nplain line two\nplain line 444\n";
  ASSERT_EQ(first.size(), second.size());
  // The whole text first and last: each text's first question is the last one's place and size.
  const auto windows = [](std::string_view text) {
    std::vector<std::string_view> out{text};
    for (size_t at = 0; at + 30 <= text.size(); at += 15) out.push_back(text.substr(at, 30));
    out.push_back(text);
    return out;
  };
  for (bool held : {false, true}) {
    utils::CallMemo memo(size_t{1} << 20);
    const utils::CallMemoScope scope(&memo);
    for (const std::string* text : {&first, &second, &first}) {
      memo.clear();
      if (held) memo.hold_text(*text);
      for (int round = 0; round < 2; ++round) {
        for (const std::string_view window : windows(*text)) {
          ASSERT_EQ(detect(plugin, window).claims, plugin.redact_text(window) != window) << held << ": " << window;
          ASSERT_EQ(detect(plugin, window).claims, plugin.redact_text(window) != window) << held << ": " << window;
        }
      }
    }
  }
}

// The cuts up to the first one past a place are those safe_cuts finds there, wherever the place stands.
TEST(PrivacySafeCuts, CutsThroughAPlaceAreAPrefixOfAllCuts) {
  using ql::plugins::privacy_plugin::safe_cuts;
  using ql::plugins::privacy_plugin::safe_cuts_through;
  std::string text;
  for (size_t line = 0; line < 3000; ++line) {
    if (line == 1500) {
      text += "db_password:\n  s3cretUnderTheKey\n";
    } else if (line % 131 == 7) {
      text += "  indented " + std::to_string(line) + "\n";
    } else {
      text += "worker " + std::to_string(line % 7) + " handled request id=" + std::to_string(line) + "\n";
    }
  }
  const std::vector<size_t> all = safe_cuts(text, 1);
  ASSERT_GT(all.size(), 1000u);
  for (size_t until = 0; until < text.size() + 2; until += 977) {
    const auto past = std::upper_bound(all.begin(), all.end(), until);
    const std::vector<size_t> expected(all.begin(), past == all.end() ? past : std::next(past));
    ASSERT_EQ(safe_cuts_through(text, 1, until), expected) << until;
  }
  EXPECT_EQ(safe_cuts_through(text, 1, std::string_view::npos), all);
  EXPECT_EQ(safe_cuts_through(text, 1, text.size()), all);
}

// A long text whose rule words start only far in, past several blocks of the word scan: the rules are
// asked from a little before the first word on, and the line pairs kept for the slices from there on.
// The first word stands at a block's edge, just before or after it (wholly inside the block after it, so
// that the scan finds it there, a few bytes past where that block starts), or far from it, in a secret
// whose value is on the line after its name, in one on the line before a dull one, or in no secret: the
// document comes out as one pass of the rules makes it, and every few lines around the word are answered
// as the rules answer them.
TEST(PrivacyRedactionPieces, WordsThatStartFarInAreAskedFromJustBeforeThem) {
  // Each tail is put where the dull lines end, and the dull lines go on after it.
  const std::string_view tails[] = {"export DB_PASSWORD=s3cretValue1\ndone\n", "db_password:\n  s3cretUnderTheKey\ndone\n",
                                    "x = 1\nAKIAIOSFODNN7EXAMPLE\ndone\n", "the token is refreshed hourly\ndone\n",
                                    "export DB_PA\xC5\xBFSWORD=s3cretValue2\ndone\n"};
  constexpr size_t kBlock = utils::kScanBlockBytes;
  const PrivacyPlugin plugin = PrivacyPlugin::base();
  for (const std::ptrdiff_t from_edge : {-40000, -3, 0, 11, 20}) {
    for (const std::string_view tail : tails) {
      std::string text;
      const auto dull_until = [&](size_t size) {
        for (size_t line = 0; text.size() < size; ++line) {
          text += "2024-05-01 10:00:" + std::to_string(10 + line % 50) + " INFO worker " + std::to_string(line % 7) +
                  " handled request id=" + std::to_string(line) + "\n";
        }
      };
      // The tail's first word ("PASSWORD", "password", "AKIA", "token", or the folded letter "\xC5\xBF")
      // starts `from_edge` bytes after the fifth block's edge.
      const size_t word_at = static_cast<size_t>(static_cast<std::ptrdiff_t>(5 * kBlock) + from_edge);
      const size_t word_offset = std::min({tail.find("PASS"), tail.find("pass"), tail.find("AKIA"), tail.find("token"), tail.find("\xC5\xBF")});
      dull_until(word_at - word_offset - 64);
      text += std::string(word_at - word_offset - text.size() - 1, 'a') + "\n";
      text += tail;
      ASSERT_EQ(text.compare(word_at, 4, tail.substr(word_offset, 4)), 0);
      dull_until(text.size() + (size_t{300} << 10));
      utils::CallMemo memo(size_t{16} << 20);
      const utils::CallMemoScope scope(&memo);
      const std::string expected = plugin.redact_text(text);
      const std::optional<std::string> redacted = plugin.redact_document(text);
      if (expected == text) {
        EXPECT_EQ(redacted, std::nullopt) << tail;
      } else {
        ASSERT_TRUE(redacted.has_value()) << tail;
        EXPECT_EQ(*redacted, ql::plugins::privacy_plugin::with_legend(expected)) << tail;
      }
      const std::string& out = redacted ? *redacted : text;
      const std::vector<size_t> starts = line_starts(out);
      const auto first = std::upper_bound(starts.begin(), starts.end(), word_at - 1) - starts.begin();
      for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(0, first - 6); i < first + 4; ++i) {
        for (const std::ptrdiff_t lines : {1, 2, 3, 5}) {
          const std::string_view window = std::string_view(out).substr(starts[i], starts[i + lines] - starts[i]);
          ASSERT_EQ(detect(plugin, window).claims, plugin.redact_text(window) != window)
              << from_edge << " " << tail << " line " << i << ":\n" << window;
        }
      }
    }
  }
}
