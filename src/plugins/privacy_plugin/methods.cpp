#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>
#include <xxhash.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
#include <cstring>
#include <functional>
#include <numeric>
#include <utility>
#include <type_traits>

#include "core/observability/log.hpp"
#include "core/path_optimizer/token_boundary.hpp"
#include "core/utils/call_memo.hpp"
#include "core/utils/config_file.hpp"
#include "core/utils/cpu_features.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/page_allocator.hpp"
#include "core/utils/pool_for.hpp"
#include "core/utils/text_digest.hpp"
#include "core/utils/block_scan.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/infra_tools_common/types.hpp"
#include "plugins/privacy_plugin/types.hpp"

namespace ql::plugins::privacy_plugin {

namespace utils = core::utils;
using utils::Regex;

namespace {

// The fixed patterns. "\b" is RE2's boundary between ASCII word characters and the rest, so a key glued
// to a letter of another script (text written without spaces) still counts as standing on its own and
// is redacted. None of them needs lookaround: the private-key block ends at the nearest end boundary
// through a lazy repeat. No pattern reaches over a line end, except the key blocks and a value line
// after its name line (which is indented or quoted: see is_safe_cut).

// The pattern written as `Source`, compiled by the first call (once per process).
template <const std::string_view& Source>
const Regex& compiled() {
  static const Regex re(Source);
  return re;
}

// A rule's pattern made from its source: the text, and the getter that compiles it.
template <const std::string_view& Source>
constexpr RulePattern rule_pattern{Source, compiled<Source>};

// Private key: a PEM (or PGP armoured) block of any key type, from its begin boundary to the nearest
// end boundary, when that end comes within the length of a real key block (see find_key_blocks_whole).
constexpr std::string_view kPrivateKeyEndPattern =
    R"(-----END (?:[A-Z0-9 ]+ )?PRIVATE KEY(?: BLOCK)?-----)";
constexpr auto& private_key_end_re = compiled<kPrivateKeyEndPattern>;

// A begin boundary: where a block whose end never comes (a log cut short, a paste broken off) starts.
constexpr std::string_view kPrivateKeyBeginPattern =
    R"(-----BEGIN (?:[A-Z0-9 ]+ )?PRIVATE KEY(?: BLOCK)?-----)";
constexpr auto& private_key_begin_re = compiled<kPrivateKeyBeginPattern>;

constexpr std::string_view kAwsSecretPattern =
    R"((?i)\b((?:aws_)?secret(?:_access)?_key[ \t]*[=:][ \t]*)([A-Za-z0-9/+=]{24,}))";
constexpr auto& aws_secret_re = compiled<kAwsSecretPattern>;

// AKIA: long-term access-key ids; ASIA: temporary ones.
constexpr std::string_view kAwsAccessKeyIdPattern =
    R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)";
constexpr auto& aws_access_key_id_re = compiled<kAwsAccessKeyIdPattern>;

// gh + p (personal access), o (OAuth access), u (user-to-server), s (server-to-server), r (refresh);
// github_pat_: fine-grained personal access tokens.
constexpr std::string_view kGithubTokenPattern =
    R"(\b(?:gh[pousr]_[A-Za-z0-9_]{20,}\b|github_pat_[A-Za-z0-9_]{20,}))";
constexpr auto& github_token_re = compiled<kGithubTokenPattern>;

// An authorization header in any layout (a header line, a JSON or YAML member, a quoted curl argument),
// its scheme word kept.
constexpr std::string_view kAuthorizationPattern =
    R"((?i)\b(?:proxy-)?authorization["']?[ \t]*[:=][ \t]*["']?(?:(bearer|basic|token|bot|digest|negotiate|ntlm|apikey|sso-key|jwt|dpop)[ \t]+)?([A-Za-z0-9._~+/=-]{8,}))";
constexpr auto& authorization_re = compiled<kAuthorizationPattern>;

// Every JSON header that starts with `{"` encodes to a text beginning "eyJ".
constexpr std::string_view kJwtPattern =
    R"(\beyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{5,}\b)";
constexpr auto& jwt_re = compiled<kJwtPattern>;

// The user information of a database URI (a user alone too), or of any other URI that carries a
// password ("https://u:pw@", "amqp://", "rediss://", "postgresql+psycopg2://").
constexpr std::string_view kUriCredentialPattern =
    R"((?i)\b(?:postgres(?:ql)?|mysql|mongodb(?:\+srv)?|redis|mssql)://([^@\s/]+)@|\b[a-z][a-z0-9+.-]*://([^@\s/:]*:[^@\s/]+)@)";
constexpr auto& uri_credential_re = compiled<kUriCredentialPattern>;

constexpr std::string_view kLlmKeyPattern =
    R"((?i)((?:["']?)(?:openai|deepseek|anthropic|gemini|google|azure[_-]?openai|groq|mistral|cohere|huggingface|openrouter|xai|replicate)[_-]?(?:api[_-]?key|token)(?:["']?)[ \t]*[:=][ \t]*["']?)([A-Za-z0-9_-][^\s,"'}\]]*))";
constexpr auto& llm_key_re = compiled<kLlmKeyPattern>;

// Keys of language-model providers by their published prefixes (OpenAI project, service-account and
// admin keys, Anthropic, OpenRouter, and OpenAI's older 48-character form).
constexpr std::string_view kLlmTokenPattern =
    R"(\bsk-(?:(?:proj|ant|svcacct|admin|or-v1)-[A-Za-z0-9_-]{16,}|[A-Za-z0-9]{32,}))";
constexpr auto& llm_token_re = compiled<kLlmTokenPattern>;

// Other published token formats: GitLab, Slack, Stripe secret and restricted keys, Google API keys, npm.
constexpr std::string_view kServiceTokenPattern =
    R"(\b(?:gl(?:pat|ptt|rt|dt|cbt|soat|ft|imt)-[A-Za-z0-9_-]{20,}|xox[abposr]-[A-Za-z0-9-]{10,}|xapp-[A-Za-z0-9-]{10,}|(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,}|AIza[A-Za-z0-9_-]{30,}|npm_[A-Za-z0-9]{36,}))";
constexpr auto& service_token_re = compiled<kServiceTokenPattern>;

// A bearer token without its header ("-H 'Bearer …'", a token printed on its own).
constexpr std::string_view kBareBearerPattern =
    R"(\b(?:Bearer|BEARER|bearer)[ \t]+([A-Za-z0-9._~+/-]{8,}=*))";
constexpr auto& bare_bearer_re = compiled<kBareBearerPattern>;

// A name/value pair whose name names a secret, the value on the same line or the next one (after that
// line's head and indentation): Kubernetes "- name: DB_PASSWORD\n  value: x", JSON
// {"name":"DB_PASSWORD","value":"x"}, CloudFormation ParameterKey/ParameterValue, .NET <add key= value=>.
constexpr std::string_view kNameValuePattern =
    R"(\b[A-Za-z]*(?:[Nn]ame|[Kk]ey|NAME|KEY)["']?[ \t]*[:=][ \t]*["']?([A-Za-z0-9_.-]*?(?i:api[_-]?key|token|secret|pass|pwd|credential|access[_-]?key|account[_-]?key|private[_-]?key)[A-Za-z0-9_.-]*)["']?[ \t]*[,;]?[ \t]*(?:\r?\n(?:[^\r\n]*?[ \t])?)?["']?[A-Za-z]*(?:[Vv]alue|VALUE)["']?[ \t]*[:=][ \t]*["']?([A-Za-z0-9_-][^\s,"'}\]]*))";
constexpr auto& name_value_re = compiled<kNameValuePattern>;

// A key line with no value on it: a YAML mapping, block scalar ("password: |") or a value on the next line.
// The key (group 3, its quotes groups 2 and 4) may follow a head (group 1) that ends in a sign: a log
// line's time and source, pytest's "E", the opening of a string that holds the text, a query's "q=".
constexpr std::string_view kKeyLinePattern =
    R"((?m)^([^\r\n]*?[^A-Za-z0-9_.\r\n-])??[ \t]*(?:-[ \t]+)?(["']?)([A-Za-z0-9_.-]*?(?i:api[_-]?key|token|secret|pass|pwd|credential|access[_-]?key|account[_-]?key|private[_-]?key)[A-Za-z0-9_.-]*)(["']?)[ \t]*[:=][ \t]*([|>][-+0-9]*)?[ \t]*(?:#[^\r\n]*)?\r?$)";
constexpr auto& key_line_re = compiled<kKeyLinePattern>;

// An assignment whose name holds a secret word; is_secret_name decides on the name (group 2).
constexpr std::string_view kSecretAssignmentPattern =
    R"(((?:^|[^A-Za-z0-9_.-])["']?([A-Za-z0-9_.-]*?(?i:api[_-]?key|token|secret|pass|pwd|credential|access[_-]?key|account[_-]?key|private[_-]?key)[A-Za-z0-9_.-]*)["']?[ \t]*(?::=|=>|[:=])[ \t]*["']?)([A-Za-z0-9_-][^\s,"'}\]]*))";
constexpr auto& secret_assignment_re = compiled<kSecretAssignmentPattern>;

constexpr std::string_view kSecretFlagPattern =
    R"((?i)(--(?:[a-z0-9]+-)*(?:api[_-]?key|token|secret|password|passwd|client[_-]?secret|private[_-]?key|access[_-]?key)(?:=|[ \t]+))([A-Za-z0-9_-][^\s]+))";
constexpr auto& secret_flag_re = compiled<kSecretFlagPattern>;

// netrc: "machine h login u password x", on one line or one entry a line.
constexpr std::string_view kNetrcPattern =
    R"((?m)^[ \t]*(?:machine[ \t]+\S+[ \t]+)?(?:login[ \t]+\S+[ \t]+)?password[ \t]+(\S+)[ \t]*\r?$|\blogin[ \t]+\S+[ \t]+password[ \t]+(\S+))";
constexpr auto& netrc_re = compiled<kNetrcPattern>;

// SQL: IDENTIFIED BY 'x' (MySQL), [WITH] PASSWORD 'x' (PostgreSQL).
constexpr std::string_view kSqlPasswordPattern =
    R"re((?i)\b(?:identified(?:[ \t]+with[ \t]+[A-Za-z0-9_]+)?[ \t]+by(?:[ \t]+password)?|password)[ \t]+(?:'([^'\r\n]+)'|"([^"\r\n]+)"))re";
constexpr auto& sql_password_re = compiled<kSqlPasswordPattern>;

// An XML element whose name names a secret: <password>x</password>, <db:Password a="b">x</db:Password>.
constexpr std::string_view kXmlElementPattern =
    R"(<(?:[A-Za-z0-9_.-]+:)?([A-Za-z0-9_.-]*?(?i:api[_-]?key|token|secret|pass|pwd|credential|access[_-]?key|account[_-]?key|private[_-]?key)[A-Za-z0-9_.-]*)(?:[ \t][^<>\r\n]*)?>([^<\r\n]+)</)";
constexpr auto& xml_element_re = compiled<kXmlElementPattern>;

// Passwords on command lines: mysql -px, sshpass -p x, curl -u user:x, openssl -pass pass:x.
constexpr std::string_view kCommandPasswordPattern =
    R"(\b(?:mysql|mysqldump|mysqladmin|mysqlsh|mariadb|mariadb-dump)\b[^\r\n]*?[ \t]-p([^\s,;()][^\s]*)|\bsshpass\b[^\r\n]*?[ \t]-p[ \t]*([^\s]+)|(?:\bcurl\b[^\r\n]*?[ \t](?:-u|--user|--proxy-user|-U)(?:[ \t]+|=)?["']?[^:\s"']*:([^\s"']+)))";
constexpr auto& command_password_re = compiled<kCommandPasswordPattern>;

// Values a CI log is told to hide: GitHub Actions "::add-mask::x", Azure Pipelines secret variables;
// "-pass pass:x" of openssl.
constexpr std::string_view kMaskedValuePattern =
    R"(::add-mask::([^\r\n]+)|\[task\.setvariable [^\]\r\n]*issecret=true[^\]\r\n]*\]([^\r\n]+)|[ \t]-pass(?:in|out)?[ \t]+pass:([^\s]+))";
constexpr auto& masked_value_re = compiled<kMaskedValuePattern>;

// Signatures of signed URLs: Azure SAS "sig=", S3 and GCS presigned "X-Amz-Signature=", "Signature=".
constexpr std::string_view kUrlSignaturePattern =
    R"((?i)[?&;](?:sig|signature|x-amz-signature|x-goog-signature)=([^&\s"'<>;]+))";
constexpr auto& url_signature_re = compiled<kUrlSignaturePattern>;

// Cookie and Set-Cookie headers (or members): the value to the end of its line or quote.
constexpr std::string_view kCookiePattern =
    R"((?im)(?:^|[^A-Za-z0-9_])(?:set-)?cookie["']?[ \t]*:[ \t]*["']?([A-Za-z0-9_.%$!-][^\r\n"']*))";
constexpr auto& cookie_re = compiled<kCookiePattern>;

using utils::is_ascii_alnum;
bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower_or_digit(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The words of a key name, lower-cased: cut at "_", ".", "-" and any other non-letter, before an upper-case
// letter that follows a lower-case letter or digit, and before the last capital of a run that a lower-case
// letter follows ("APIKey": "api", "key"). Case folding's "ſ" (U+017F) and Kelvin sign (U+212A) read as
// "s" and "k", as the patterns read them.
// Fills `words` with views of a buffer of this thread that the next call writes over.
void name_words(std::string_view raw, std::vector<std::string_view>& words) {
  // `name`: the raw name with the folded characters read as their letters (the raw name itself when it
  // holds no byte outside ASCII); `lower`: the same, lower-cased, which the words view.
  thread_local std::string name, lower;
  std::string_view named = raw;
  if (std::ranges::any_of(raw, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    name.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
      // Most bytes start neither character: only the first byte is compared there.
      if (raw[i] == '\xC5' && raw.substr(i, 2) == "\xC5\xBF") {
        name += 's';
        ++i;
      } else if (raw[i] == '\xE2' && raw.substr(i, 3) == "\xE2\x84\xAA") {
        name += 'K';
        i += 2;
      } else {
        name += raw[i];
      }
    }
    named = name;
  }
  lower.resize(named.size());
  words.clear();
  size_t cur = std::string_view::npos;  // where the word being read starts
  const auto close = [&](size_t end) {
    if (cur != std::string_view::npos && end > cur) words.emplace_back(lower.data() + cur, end - cur);
    cur = std::string_view::npos;
  };
  for (size_t i = 0; i < named.size(); ++i) {
    const auto c = static_cast<unsigned char>(named[i]);
    lower[i] = static_cast<char>(c | (is_upper(c) ? 0x20 : 0));
    if (!is_ascii_alnum(c)) {
      close(i);
      continue;
    }
    if (cur != std::string_view::npos && is_upper(c)) {
      const auto prev = static_cast<unsigned char>(named[i - 1]);
      const bool next_lower = i + 1 < named.size() && named[i + 1] >= 'a' && named[i + 1] <= 'z';
      if (is_lower_or_digit(prev) || (is_upper(prev) && next_lower)) close(i);
    }
    if (cur == std::string_view::npos) cur = i;
  }
  close(named.size());
}

}  // namespace

namespace {

bool names_a_secret(std::string_view name);

}  // namespace

bool is_secret_name(std::string_view name) {
  // Names come back (a settings file's keys, line after line): the last answer for each of a few short
  // names is kept on the thread, in a slot picked by the name's hash.
  struct Known {
    std::array<char, 31> name;
    uint8_t size = 0xFF;  // none yet
    bool secret = false;
  };
  constexpr size_t kSlots = 64;
  if (name.size() > std::tuple_size_v<decltype(Known::name)>) return names_a_secret(name);
  thread_local std::array<Known, kSlots> known;
  Known& slot = known[XXH3_64bits(name.data(), name.size()) % kSlots];
  if (slot.size == name.size() && std::memcmp(slot.name.data(), name.data(), name.size()) == 0) return slot.secret;
  slot.secret = names_a_secret(name);
  std::memcpy(slot.name.data(), name.data(), name.size());
  slot.size = static_cast<uint8_t>(name.size());
  return slot.secret;
}

namespace {

bool names_a_secret(std::string_view name) {
  // One-word secret names, then two-word ones; "pass" only as the last of two or more words, in a name
  // written in capitals or after whose it is (DB_PASS, dbPass; not "PASS: 5", "GetPassWarning" or
  // "first_pass").
  static constexpr std::string_view kSingle[] = {
      "token",     "secret",     "password",   "passwd",      "pwd",         "passphrase",  "credential",
      "credentials", "apikey",   "accesskey",  "accountkey",  "privatekey",  "secretkey",   "clientsecret",
      "authtoken", "accesstoken", "refreshtoken"};
  static constexpr std::pair<std::string_view, std::string_view> kPair[] = {
      {"api", "key"}, {"access", "key"}, {"account", "key"}, {"private", "key"}, {"secret", "key"}};
  // A word after the secret word that makes the name about something else than the secret itself.
  static constexpr std::string_view kQualifier[] = {
      "count", "type", "types", "endpoint", "url", "uri", "limit", "limits", "size", "length", "len", "ttl",
      "expiry", "expires", "expiration", "usage", "policy", "format", "mode", "min", "max", "id", "ids",
      "name", "names", "file", "path", "dir", "header", "env", "prompt", "required", "hint", "label",
      "field", "reset", "ref", "refs", "store", "provider", "version", "arn", "source", "enabled"};
  // A definition on a command line names its key after the flag: cc -DAPI_TOKEN=, java -Dx.keyPassword=,
  // gradle -PsigningPassword=.
  if (name.size() > 2 && name[0] == '-' && (name[1] == 'D' || name[1] == 'P')) name.remove_prefix(2);
  thread_local std::vector<std::string_view> words;
  name_words(name, words);
  const bool upper_case = std::none_of(name.begin(), name.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; });
  // Whose password a trailing "pass" is in a name not written in capitals ("dbPass", not "first_pass").
  auto owner_before = [&](size_t k) {
    static constexpr std::string_view kOwners[] = {"db",   "user", "admin", "root", "mysql", "pg",   "postgres",
                                                   "redis", "smtp", "mail",  "ftp",  "ldap",  "bind", "sql", "proxy"};
    return std::find(std::begin(kOwners), std::end(kOwners), words[k - 1]) != std::end(kOwners);
  };
  auto strip_digits = [](std::string_view w) {
    while (!w.empty() && w.back() >= '0' && w.back() <= '9') w.remove_suffix(1);
    return w;
  };
  for (size_t k = 0; k < words.size(); ++k) {
    size_t len = 0;
    const std::string_view w = strip_digits(words[k]);
    if (k + 1 < words.size()) {
      for (const auto& [first, second] : kPair) {
        if (words[k] == first && strip_digits(words[k + 1]) == second) {
          len = 2;
          break;
        }
      }
    }
    if (len == 0) {
      if (std::find(std::begin(kSingle), std::end(kSingle), w) != std::end(kSingle)) len = 1;
      if (w == "pass" && k > 0 && k + 1 == words.size() && (upper_case || owner_before(k))) len = 1;
    }
    if (len == 0) continue;
    if (k + len < words.size() &&
        std::find(std::begin(kQualifier), std::end(kQualifier), words[k + len]) != std::end(kQualifier)) {
      continue;
    }
    return true;
  }
  return false;
}

// A value that reads like a credential rather than a word: it holds a digit or a sign, or is long.
bool looks_like_token(std::string_view value) {
  if (value.size() >= 16) return true;
  return std::any_of(value.begin(), value.end(), [](char c) { return !((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); });
}

bool accept_name_group1(const utils::Captures& c) { return is_secret_name(c[1]); }

bool is_identifier(std::string_view word) {
  if (word.empty() || (word[0] >= '0' && word[0] <= '9')) return false;
  return std::all_of(word.begin(), word.end(), [](char ch) {
    return ch == '_' || (ch >= '0' && ch <= '9') || ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'z');
  });
}

// The dot-separated identifiers of a value ("self.token" has two): how many, the first and the last; none
// when it is not such a chain.
struct ReferenceParts {
  size_t count = 0;
  std::string_view first, last;
  bool empty() const { return count == 0; }
  size_t size() const { return count; }
  std::string_view front() const { return first; }
  std::string_view back() const { return last; }
};
ReferenceParts reference_parts(std::string_view value) {
  ReferenceParts parts;
  for (size_t start = 0;;) {
    const size_t dot = value.find('.', start);
    const std::string_view part = value.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!is_identifier(part)) return {};
    if (parts.count++ == 0) parts.first = part;
    parts.last = part;
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// An unquoted value that code writes in a secret's place and that is plainly no secret: a null or truth
// word (`password=None`), a call or subscript (`os.environ[`, `get_password()`), a member of an object that
// holds settings (`self.token`, `settings.SECRET_KEY`), a type after a colon (`api_key: str`), or a
// keyword argument handed on under its own name (`Client(api_key=api_key)`). A quoted value is text, and
// stays redacted.
bool plainly_not_a_secret(std::string_view head, std::string_view name, std::string_view value) {
  static constexpr std::string_view kWords[] = {"None", "null", "NULL", "nil", "Nil", "undefined", "true",
                                                "false", "True", "False", "TRUE", "FALSE"};
  static constexpr std::string_view kTypes[] = {"str", "string", "String", "int", "bool", "bytes", "float",
                                                "number", "boolean", "SecretStr", "SecretBytes", "Any", "object",
                                                "Optional", "Union", "list", "List", "Secret", "SecretString",
                                                "Text"};
  static constexpr std::string_view kHolders[] = {"self", "this", "cls", "os", "settings", "config", "conf", "cfg",
                                                  "env", "process", "options", "opts", "args", "params", "request",
                                                  "ctx", "context", "app", "secrets", "creds", "credentials", "vault"};
  if (head.ends_with('"') || head.ends_with('\'')) return false;
  const bool after_colon = utils::trim_end(head).ends_with(':');
  // What closes the expression the value stands in: `f(password=None)`, `token=None;`, `def f(k=None):`.
  const size_t kept = value.find_last_not_of(")];:");
  const std::string_view bare = kept == std::string_view::npos ? std::string_view() : value.substr(0, kept + 1);
  const std::string_view closers = value.substr(bare.size());
  if (std::find(std::begin(kWords), std::end(kWords), bare) != std::end(kWords)) return true;
  // A call or a subscript: a name, then "(" or "[" and nothing but closing signs; after a colon, a type
  // such as `Optional[str`.
  static constexpr utils::ByteSet kOpeners("([");
  if (const size_t open = kOpeners.find_in(bare); open != std::string_view::npos) {
    const std::string_view callee = bare.substr(0, open);
    const std::string_view rest = bare.substr(open + 1);
    if (after_colon && bare[open] == '[' && is_identifier(rest) &&
        std::find(std::begin(kTypes), std::end(kTypes), callee) != std::end(kTypes)) {
      return true;
    }
    const ReferenceParts callee_parts = reference_parts(callee);
    if (callee_parts.empty()) return false;
    // Its arguments: none, a name (`bytes(password`, `token[len(h):`) or an index (`auth[2`); a method's,
    // any signs of code.
    const size_t closing = rest.find_first_of(")]");
    const std::string_view argument = rest.substr(0, closing);
    const std::string_view after = closing == std::string_view::npos ? std::string_view() : rest.substr(closing);
    auto code_sign = [](char ch) {
      return ch == '_' || ch == '.' || ch == ':' || ch == '(' || ch == ')' || ch == '[' || ch == ']' || ch == '+' ||
             ch == '-' || (ch >= '0' && ch <= '9') || ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'z');
    };
    if (callee_parts.size() > 1) return std::all_of(rest.begin(), rest.end(), code_sign);
    const bool index = bare[open] == '[' && !argument.empty() &&
                       std::all_of(argument.begin(), argument.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    const bool named = index || argument.empty() || !reference_parts(argument.substr(0, argument.find('('))).empty();
    return named && std::all_of(after.begin(), after.end(), code_sign);
  }
  const ReferenceParts parts = reference_parts(bare);
  if (parts.empty()) return false;
  // An object's own member given a name's value: `self.password = password`.
  if ((utils::begins_with(name, "self.") || utils::begins_with(name, "this.")) && !reference_parts(name).empty()) {
    return true;
  }
  if (parts.size() > 1) {
    return std::find(std::begin(kHolders), std::end(kHolders), parts.front()) != std::end(kHolders) ||
           is_secret_name(parts.back());
  }
  if (after_colon && std::find(std::begin(kTypes), std::end(kTypes), bare) != std::end(kTypes)) return true;
  // A keyword argument passed on: `(api_key=api_key` or `api_key=api_key)`.
  return bare == name && (head.starts_with('(') || head.starts_with(',') || closers.starts_with(')'));
}

// An assignment to a secret name, but not a name service switch line ("passwd: files systemd"), nor a
// value that is plainly no secret.
bool accept_assignment(const utils::Captures& c) {
  if (plainly_not_a_secret(c[1], c[2], c[3])) return false;
  static constexpr std::string_view kSources[] = {"files", "compat", "systemd", "db", "nis", "nisplus", "ldap", "sss",
                                                  "winbind", "dns", "mymachines", "extrausers", "cache"};
  const std::string_view raw_name = c[2];
  const std::string name = raw_name.size() == 6 || raw_name.size() == 7 ? utils::ascii_lower(raw_name) : std::string();
  if ((name == "passwd" || name == "shadow" || name == "gshadow") &&
      std::find(std::begin(kSources), std::end(kSources), c[3]) != std::end(kSources)) {
    return false;
  }
  return is_secret_name(c[2]);
}
// Without a scheme word, the value must read like a credential ("Authorization: required" stays).
bool accept_authorization(const utils::Captures& c) { return c.get(1).has_value() || looks_like_token(c[2]); }
bool accept_bare_bearer(const utils::Captures& c) { return looks_like_token(c[1]); }
// "--no-password --force": the next flag is not a value.
bool accept_flag(const utils::Captures& c) { return !c[2].starts_with("--"); }

constexpr utils::ByteSet kNameBytes("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-");
bool is_name_byte(char c) { return kNameBytes.has(c); }
bool is_quote_byte(char c) { return c == '"' || c == '\''; }

// Whether a name of name bytes holds a secret word as secret_assignment_re reads it (in any case).
bool holds_assignment_word(std::string_view name) {
  static constexpr std::string_view kWords[] = {"token",      "secret",      "pass",        "pwd",        "credential",
                                                "apikey",     "api_key",     "api-key",     "accesskey",  "access_key",
                                                "access-key", "accountkey",  "account_key", "account-key", "privatekey",
                                                "private_key", "private-key"};
  static_assert(std::size(kWords) <= 32);
  if (name.size() > 256) return false;
  // Per byte: the words that open with it in either case, a bit each in the list's order. Each place is
  // compared with those words only, byte by byte, the name's letters lower-cased as they are read.
  static constexpr std::array<uint32_t, 256> kOpening = [] {
    std::array<uint32_t, 256> t{};
    for (size_t k = 0; k < std::size(kWords); ++k) {
      const auto first = static_cast<unsigned char>(kWords[k][0]);
      t[first] |= uint32_t{1} << k;
      t[first & ~0x20] |= uint32_t{1} << k;
    }
    return t;
  }();
  const auto opens_at = [name](size_t i, std::string_view w) {
    if (w.size() > name.size() - i) return false;
    for (size_t k = 1; k < w.size(); ++k) {
      if (utils::ascii_lower_byte(name[i + k]) != w[k]) return false;
    }
    return true;
  };
  for (size_t i = 0; i < name.size(); ++i) {
    for (uint32_t words = kOpening[static_cast<unsigned char>(name[i])]; words != 0; words &= words - 1) {
      if (opens_at(i, kWords[std::countr_zero(words)])) return true;
    }
  }
  return false;
}

// The end of what secret_assignment_re reads after a name that ends at `name_end` of `text` (the name's
// closing quote, blanks, the sign, blanks, the value's opening quote and the value, which runs to the
// first space, comma, quote, "}" or "]", or to the text's end), with `value` set to where the
// value starts; npos when the pattern reads no value there. Each of these parts has one reading: the
// parts before it never end on a byte the next one may start with, and a byte outside ASCII matches none
// of them but the value's rest, which takes it (the callers leave such a text to the engine).
size_t assignment_tail(std::string_view text, size_t name_end, size_t& value) {
  const auto blanks = [&](size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    return i;
  };
  size_t i = name_end;
  if (i < text.size() && is_quote_byte(text[i])) ++i;
  i = blanks(i);
  // ":=" or "=>", read a byte at a time: most names are followed by a one-byte sign, and a compare of views
  // of the same length is a call.
  if (i + 1 < text.size() && ((text[i] == ':' && text[i + 1] == '=') || (text[i] == '=' && text[i + 1] == '>'))) {
    i += 2;
  } else if (i < text.size() && (text[i] == ':' || text[i] == '=')) {
    ++i;
  } else {
    return std::string_view::npos;
  }
  i = blanks(i);
  if (i < text.size() && is_quote_byte(text[i])) ++i;
  value = i;
  if (value >= text.size() ||
      !(is_ascii_alnum(static_cast<unsigned char>(text[value])) || text[value] == '_' || text[value] == '-')) {
    return std::string_view::npos;
  }
  // The ASCII bytes of the pattern's \s (Regex reads it as Unicode's spaces), commas, quotes, "}" and "]".
  static constexpr utils::ByteSet kValueEnds(" \t\n\v\f\r,\"'}]");
  for (i = value + 1; i < text.size() && !kValueEnds.has(text[i]);) ++i;
  return i;
}

// The groups of a match [start, end) of secret_assignment_re, read off the match as the engine parses
// it: the parses are tried in the engine's order (at the text's start the empty alternative before a
// sign, a quote taken before none), and within one the name runs to its first quote, blank or sign
// (the name's own bytes never stand there) and the rest has one reading. A match holding a byte outside
// ASCII (which case folding or a Unicode class may read), a name longer than 256 bytes, or a parse that
// does not end where the match does is left to the engine.
std::optional<utils::Captures> split_assignment(std::string_view text, size_t start, size_t end) {
  const std::string_view m = text.substr(start, end - start);
  if (m.empty() || std::ranges::any_of(m, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) return std::nullopt;
  std::array<size_t, 4> starts{};
  size_t count = 0;
  if (start == 0) {
    if (is_quote_byte(m[0])) starts[count++] = 1;
    starts[count++] = 0;
  }
  if (!is_name_byte(m[0])) {
    if (m.size() > 1 && is_quote_byte(m[1])) starts[count++] = 2;
    starts[count++] = 1;
  }
  for (size_t k = 0; k < count; ++k) {
    const size_t name = starts[k];
    size_t name_end = name;
    while (name_end < m.size() && is_name_byte(m[name_end])) ++name_end;
    if (name_end == name || !holds_assignment_word(m.substr(name, name_end - name))) continue;
    size_t value = 0;
    const size_t tail = assignment_tail(m, name_end, value);
    if (tail == std::string_view::npos) continue;
    if (tail != m.size()) return std::nullopt;
    return utils::Captures::of(text, {m, m.substr(0, value), m.substr(name, name_end - name), m.substr(value)});
  }
  return std::nullopt;
}

// The first match of secret_assignment_re that lies within [from, to) of `text`, as the engine finds it
// there, read without the engine. Where a byte outside ASCII (which case folding or a Unicode class may
// read) or a name longer than 256 bytes stands, or past the first kAssignmentReach bytes (the engine
// reads a long stretch faster), the rest is left to the engine: `engine_from` is set to a place before
// which no match starts, from where the engine finds the first one (two bytes before where the reading
// stopped, or before the run of name bytes that ends there: a name may go on past ASCII).
// A match starts at the text's start or on a byte that no name holds, a quote may follow, and its name is
// the whole run of name bytes after that: the first run that holds a secret word, has a sign and a value
// after it and a start at or after `from` before it is the match, from its first possible start.
constexpr size_t kAssignmentReach = 256;
constexpr size_t kLongestReadName = 256;
std::optional<utils::Captures> first_assignment(std::string_view text, size_t from, size_t to, size_t& engine_from) {
  constexpr size_t npos = std::string_view::npos;
  engine_from = npos;
  if (from > to || to > text.size()) return std::nullopt;
  const std::string_view t = text.substr(0, to);
  // [from, to) of `t`, both within it: made in place (substr's bounds check is a call here).
  const auto part = [&t](size_t from_at, size_t to_at) { return std::string_view(t.data() + from_at, to_at - from_at); };
  const size_t reach = to - from > kAssignmentReach ? from + kAssignmentReach : to;
  size_t a = from;  // where the run read now starts, or the byte read now
  size_t run_start = npos, run_end = npos;  // the last run read whole
  // A character outside ASCII at `a` may go on a name (case folding reads two of them as letters): the
  // name may then start with the run that ends there.
  const auto leave_to_engine = [&] {
    const size_t back = run_end == a ? run_start : a;
    engine_from = std::max(from, back >= 2 ? back - 2 : 0);
    return std::nullopt;
  };
  while (a < reach) {
    // The next run of name bytes; one `from` stands in the middle of is passed over.
    if (!is_name_byte(t[a])) {
      if (static_cast<unsigned char>(t[a]) >= 0x80) return leave_to_engine();
      ++a;
      continue;
    }
    size_t b = a + 1;
    while (b < t.size() && is_name_byte(t[b])) ++b;
    if (b - a > kLongestReadName) return leave_to_engine();
    size_t start = npos;
    if (from == 0 && (a == 0 || (a == 1 && is_quote_byte(t[0])))) {
      start = 0;  // the text's start, a quote before the name or none
    } else if (a >= from + 2 && is_quote_byte(t[a - 1]) && !is_name_byte(t[a - 2])) {
      start = a - 2;
    } else if (a >= from + 1) {
      start = a - 1;
    }
    size_t value = 0;
    const size_t end = start == npos || !holds_assignment_word(part(a, b)) ? npos : assignment_tail(t, b, value);
    if (end != npos) {
      if (std::ranges::any_of(part(b, end), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        return leave_to_engine();
      }
      const std::string_view m = part(start, end);
      return utils::Captures::of(text, {m, part(start, value), part(a, b), part(value, end)});
    }
    run_start = a;
    run_end = a = b;
  }
  // Every byte up to `reach` was read: none starts a match before it.
  if (reach < to) return leave_to_engine();
  return std::nullopt;
}

void find_key_blocks_whole(const RedactionRule& rule, std::string_view text, std::vector<Span>& out);
void find_key_blocks_cut_off(const RedactionRule& rule, std::string_view text, std::vector<Span>& out);
void find_values_under_keys(const RedactionRule& rule, std::string_view text, std::vector<Span>& out);

// Whether [0, end) of `line` ends as the key of a key line does: ':' or '=', blanks, an optional block
// indicator ('|' or '>' with its digits and signs), blanks.
bool ends_in_key_sign(std::string_view line, size_t end) {
  const auto blanks_before = [&](size_t at) {
    while (at > 0 && (line[at - 1] == ' ' || line[at - 1] == '\t')) --at;
    return at;
  };
  const auto sign_before = [&](size_t at) { return at > 0 && (line[at - 1] == ':' || line[at - 1] == '='); };
  const size_t blank = blanks_before(end);
  if (sign_before(blank)) return true;
  size_t indicator = blank;
  while (indicator > 0 && ((line[indicator - 1] >= '0' && line[indicator - 1] <= '9') || line[indicator - 1] == '-' ||
                           line[indicator - 1] == '+')) {
    --indicator;
  }
  if (indicator == 0 || (line[indicator - 1] != '|' && line[indicator - 1] != '>')) return false;
  return sign_before(blanks_before(indicator - 1));
}

// Whether `line` may hold a match of key_line_re: it ends in the key's sign (before a comment that holds
// no carriage return, and before one carriage return) and holds one of the rule's words (when given).
bool key_line_may_match(std::string_view line, const infra_tools_common::AsciiWords* words) {
  size_t end = line.size();
  if (end > 0 && line[end - 1] == '\r') --end;
  bool sign = ends_in_key_sign(line, end);
  // A comment holds no carriage return when it opens after the last one before `end`: that one is looked
  // for only on a line holding a "#" (a search back byte by byte, where most lines hold no "#").
  if (size_t hash = sign ? std::string_view::npos : line.find('#'); hash < end) {
    if (const size_t cr = line.substr(0, end).rfind('\r'); cr != std::string_view::npos && cr > hash) {
      hash = line.find('#', cr + 1);
    }
    for (; !sign && hash < end; hash = line.find('#', hash + 1)) sign = ends_in_key_sign(line, hash);
  }
  return sign && (words == nullptr || words->found_in(line));
}

}  // namespace

namespace {

// The words each rule's matches hold (see RedactionRule::words): key names, token prefixes, signs.
constexpr std::string_view kKeyBlockWords[] = {"PRIVATE KEY"};
constexpr std::string_view kSecretWords[] = {"key", "token", "secret", "pass", "pwd", "credential"};
constexpr std::string_view kAwsSecretWords[] = {"secret_key", "secret_access_key"};
constexpr std::string_view kAwsIdWords[] = {"AKIA", "ASIA"};
constexpr std::string_view kGithubWords[] = {"ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_"};
constexpr std::string_view kAuthorizationWords[] = {"authorization"};
constexpr std::string_view kJwtWords[] = {"eyJ"};
constexpr std::string_view kUriWords[] = {"://"};
// The provider names ("azure_openai" holds "openai").
constexpr std::string_view kLlmKeyWords[] = {"openai", "deepseek", "anthropic", "gemini",     "google", "groq",
                                             "mistral", "cohere",  "huggingface", "openrouter", "xai",  "replicate"};
constexpr std::string_view kLlmTokenWords[] = {"sk-"};
constexpr std::string_view kServiceTokenWords[] = {"glpat-", "glptt-", "glrt-", "gldt-", "glcbt-", "glsoat-", "glft-",
                                                   "glimt-", "xox",    "xapp-",  "sk_",  "rk_",   "AIza",   "npm_"};
constexpr std::string_view kBearerWords[] = {"bearer"};
constexpr std::string_view kCookieWords[] = {"cookie"};
constexpr std::string_view kMaskWords[] = {"add-mask", "task.setvariable", "pass:"};
// A flag's name ends in one of the secret words it names ("--client-secret", "--api_key", "--passwd"):
// "--" itself stands in most listings and diff stats.
constexpr std::string_view kFlagWords[] = {"key", "token", "secret", "pass"};
constexpr std::string_view kNetrcWords[] = {"password ", "password\t"};
constexpr std::string_view kSqlWords[] = {"password ", "password\t", "identified"};
constexpr std::string_view kCommandWords[] = {"mysql", "mariadb", "sshpass", "curl"};
constexpr std::string_view kSignatureWords[] = {"sig=", "signature="};
// A name/value pair ends in its value's name; an XML element in its end tag.
constexpr std::string_view kValueWords[] = {"value"};
constexpr std::string_view kEndTagWords[] = {"</"};

}  // namespace

const std::vector<RedactionRule>& builtin_rules() {
  constexpr bool kAnyCase = true, kAsWritten = false;
  static const std::vector<RedactionRule> rules = {
      {rule_pattern<kPrivateKeyBeginPattern>, "[PK]", {0, 0, 0}, nullptr, 0, find_key_blocks_whole, kKeyBlockWords, kAsWritten},
      {rule_pattern<kPrivateKeyBeginPattern>, "[PK]", {0, 0, 0}, nullptr, 0, find_key_blocks_cut_off, kKeyBlockWords, kAsWritten},
      {rule_pattern<kAwsSecretPattern>, "[AWSKEY]", {2, 0, 0}, nullptr, 0, nullptr, kAwsSecretWords, kAnyCase},
      {rule_pattern<kAwsAccessKeyIdPattern>, "[AWSID]", {0, 0, 0}, nullptr, 0, nullptr, kAwsIdWords, kAsWritten},
      {rule_pattern<kGithubTokenPattern>, "[GHTOK]", {0, 0, 0}, nullptr, 0, nullptr, kGithubWords, kAsWritten},
      {rule_pattern<kAuthorizationPattern>, "[BEARER]", {2, 0, 0}, accept_authorization, 0, nullptr, kAuthorizationWords, kAnyCase},
      {rule_pattern<kJwtPattern>, "[JWT]", {0, 0, 0}, nullptr, 0, nullptr, kJwtWords, kAsWritten},
      {rule_pattern<kUriCredentialPattern>, "[DBCRED]", {1, 2, 0}, nullptr, 0, nullptr, kUriWords, kAsWritten},
      {rule_pattern<kLlmKeyPattern>, "[LLMKEY]", {2, 0, 0}, nullptr, 0, nullptr, kLlmKeyWords, kAnyCase},
      {rule_pattern<kLlmTokenPattern>, "[LLMKEY]", {0, 0, 0}, nullptr, 0, nullptr, kLlmTokenWords, kAsWritten},
      {rule_pattern<kServiceTokenPattern>, "[SEC]", {0, 0, 0}, nullptr, 0, nullptr, kServiceTokenWords, kAsWritten},
      {rule_pattern<kBareBearerPattern>, "[BEARER]", {1, 0, 0}, accept_bare_bearer, 0, nullptr, kBearerWords, kAnyCase},
      {rule_pattern<kCookiePattern>, "[SEC]", {1, 0, 0}, nullptr, 0, nullptr, kCookieWords, kAnyCase},
      {rule_pattern<kMaskedValuePattern>, "[SEC]", {1, 2, 3}, nullptr, 0, nullptr, kMaskWords, kAsWritten},
      {rule_pattern<kNameValuePattern>, "[SEC]", {2, 0, 0}, accept_name_group1, 1, nullptr, kValueWords, kAnyCase},
      {rule_pattern<kKeyLinePattern>, "[SEC]", {0, 0, 0}, nullptr, 0, find_values_under_keys, kSecretWords, kAnyCase, nullptr, key_line_may_match},
      {rule_pattern<kSecretAssignmentPattern>, "[SEC]", {3, 0, 0}, accept_assignment, 2, nullptr, kSecretWords, kAnyCase, split_assignment, nullptr, first_assignment},
      {rule_pattern<kSecretFlagPattern>, "[SEC]", {2, 0, 0}, accept_flag, 0, nullptr, kFlagWords, kAnyCase},
      {rule_pattern<kNetrcPattern>, "[SEC]", {1, 2, 0}, nullptr, 0, nullptr, kNetrcWords, kAsWritten},
      {rule_pattern<kSqlPasswordPattern>, "[SEC]", {1, 2, 0}, nullptr, 0, nullptr, kSqlWords, kAnyCase},
      {rule_pattern<kXmlElementPattern>, "[SEC]", {2, 0, 0}, accept_name_group1, 1, nullptr, kEndTagWords, kAsWritten},
      {rule_pattern<kCommandPasswordPattern>, "[SEC]", {1, 2, 3}, nullptr, 0, nullptr, kCommandWords, kAsWritten},
      {rule_pattern<kUrlSignaturePattern>, "[SEC]", {1, 0, 0}, nullptr, 0, nullptr, kSignatureWords, kAnyCase},
  };
  return rules;
}

namespace {

// Each built-in rule's words as one set for the block-wise scan, in the order of the list.
const infra_tools_common::AsciiWords& rule_word_set(const RedactionRule& rule) {
  static const std::vector<infra_tools_common::AsciiWords> sets = [] {
    std::vector<infra_tools_common::AsciiWords> made;
    for (const RedactionRule& r : builtin_rules()) made.emplace_back(std::vector<std::string_view>(r.words.begin(), r.words.end()));
    return made;
  }();
  return sets[static_cast<size_t>(&rule - builtin_rules().data())];
}

// Where the sign after the name that the word anchored at `at` stands in would be: past the name's bytes
// from there on, one quote and blanks (the text's size when none of ":" and "=" stands there).
size_t sign_after(std::string_view text, size_t at) {
  size_t i = at;
  while (i < text.size() && is_name_byte(text[i])) ++i;
  if (i < text.size() && is_quote_byte(text[i])) ++i;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return i < text.size() && (text[i] == ':' || text[i] == '=') ? i : text.size();
}

// Whether the word anchored at `at` may stand in a name that a sign follows: the name's bytes from there
// on, one quote, blanks, then ":" or "=". Every match of a rule whose word stands in such a name (an
// assignment, a key line, a header, a name/value pair's value name) holds a word anchored so.
bool sign_after_name(std::string_view text, size_t at) { return sign_after(text, at) < text.size(); }

// Whether a value as an assignment, a provider key or a name/value pair writes it may follow the sign at
// `sign` (see sign_after; ":=" and "=>" read as one sign too): blanks, one quote, then a byte a value starts
// with.
bool value_after_sign(std::string_view text, size_t sign) {
  if (sign >= text.size()) return false;
  const auto value_from = [text](size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size() && is_quote_byte(text[i])) ++i;
    return i < text.size() && (is_ascii_alnum(static_cast<unsigned char>(text[i])) || text[i] == '_' || text[i] == '-');
  };
  const std::string_view two = text.substr(sign, 2);
  return value_from(sign + 1) || ((two == ":=" || two == "=>") && value_from(sign + 2));
}

// Whether the word anchored at `at` may stand in a name that a value follows as value_after_sign reads it:
// every match of secret_assignment_re, llm_key_re and name_value_re holds a word anchored so (the name
// ends where the name's bytes do, as a quote, a blank or the sign follows it). A file name that "::"
// follows (pytest's "test_tokens.py::test_x") holds none.
bool value_after_name(std::string_view text, size_t at) { return value_after_sign(text, sign_after(text, at)); }

// Whether an AWS secret key (24 or more of its characters, after blanks) follows the sign after the name
// the word anchored at `at` stands in: every match of aws_secret_re holds a word anchored so.
bool key_after_name(std::string_view text, size_t at) {
  size_t i = sign_after(text, at);
  if (i == text.size()) return false;
  ++i;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  const size_t start = i;
  while (i < text.size() && i - start < 24 &&
         (is_ascii_alnum(static_cast<unsigned char>(text[i])) || text[i] == '/' || text[i] == '+' || text[i] == '=')) {
    ++i;
  }
  return i - start == 24;
}

// Whether the word anchored at `at` ends its letters in a blank: a bearer token's scheme word.
bool blank_after_word(std::string_view text, size_t at) {
  size_t i = at;
  while (i < text.size() && is_ascii_alnum(static_cast<unsigned char>(text[i]))) ++i;
  return i < text.size() && (text[i] == ' ' || text[i] == '\t');
}

// How far back from a word a test reads a name: a longer name lets the place pass (it may hold a match).
// It reads at most one byte more.
constexpr size_t kLongestNameRun = 64;

// Whether the word anchored at `at` may stand in a flag's name: "--" stands in the run of name bytes
// (letters, digits, "_", "-", and any byte outside ASCII: a name may hold a letter case folding reads as an
// ASCII one) that leads to it. Every match of secret_flag_re holds a word anchored so, and in a text
// holding such letters, a word or folded letter anchored so.
bool dashes_before_word(std::string_view text, size_t at) {
  static constexpr std::array<bool, 256> kFlagName = [] {
    std::array<bool, 256> in{};
    for (int c = 0; c < 256; ++c) {
      in[static_cast<size_t>(c)] =
          (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_' || c == '-' || c >= 0x80;
    }
    return in;
  }();
  bool dash = false;
  for (size_t i = at; i > 0; --i) {
    const char c = text[i - 1];
    if (!kFlagName[static_cast<unsigned char>(c)]) return false;
    if (c == '-' && dash) return true;
    dash = c == '-';
    if (at - i == kLongestNameRun) return true;
  }
  return false;
}

// Whether user information may follow the "://" anchored at `at`: past its ":" and "/" bytes, bytes other
// than "@", "/", space, tab, CR, LF and FF (white space, which ends user information; a vertical tab is
// read on, whichever way \s takes it), then "@". Every match of uri_credential_re holds a "://" anchored
// so. A run longer than any line this reads quickly lets the place pass.
bool user_after_scheme(std::string_view text, size_t at) {
  constexpr size_t kLongestRun = size_t{4} << 10;
  size_t i = at;
  while (i < text.size() && (text[i] == ':' || text[i] == '/')) ++i;
  for (const size_t stop = std::min(text.size(), i + kLongestRun); i < stop; ++i) {
    const char c = text[i];
    if (c == '@') return true;
    if (c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') return false;
  }
  return i < text.size();
}

// For each built-in rule, the test an anchor of its words must pass for a match to hold it (nothing: any
// anchor may): a cheap look at the bytes after the word, before the pattern reads the lines around it.
using AnchorTest = bool (*)(std::string_view, size_t);
const std::vector<AnchorTest>& rule_anchor_tests() {
  static const std::vector<AnchorTest> tests = [] {
    const std::vector<RedactionRule>& rules = builtin_rules();
    std::vector<AnchorTest> made(rules.size(), nullptr);
    for (size_t i = 0; i < rules.size(); ++i) {
      const auto re = rules[i].pattern.compiled;  // compared without compiling it
      if (re == secret_assignment_re || re == llm_key_re || re == name_value_re) {
        made[i] = value_after_name;
      } else if (re == aws_secret_re) {
        made[i] = key_after_name;
      } else if (re == key_line_re || re == authorization_re || re == cookie_re) {
        made[i] = sign_after_name;
      } else if (re == bare_bearer_re) {
        made[i] = blank_after_word;
      } else if (re == secret_flag_re) {
        made[i] = dashes_before_word;
      } else if (re == uri_credential_re) {
        made[i] = user_after_scheme;
      }
    }
    return made;
  }();
  return tests;
}

// Set while apply_builtin_rules_plainly runs on this thread: every pattern reads the whole text.
thread_local bool t_plain_rules = false;

// The characters that case folding reads as an ASCII letter: U+017F (LONG S) as an "s" and U+212A
// (KELVIN SIGN) as a "k".
constexpr std::array<std::string_view, 2> kFoldedLetters = {"\xC5\xBF", "\xE2\x84\xAA"};

// Whether `text` holds a character that case folding reads as an ASCII letter. Their first bytes open
// common characters too (U+2019, a quote, opens with the Kelvin sign's 0xE2): find_text passes over
// those many at a time where the library's search stops at each.
bool holds_folded_letter(std::string_view text) {
  return std::any_of(kFoldedLetters.begin(), kFoldedLetters.end(),
                     [text](std::string_view c) { return utils::find_text(text, c) != std::string_view::npos; });
}

// The matches of one rule's pattern in one text, as captures(text, from) gives them, reading only the
// stretches of lines around the rule's words. A match holds a word and at most one line end, so one that
// starts at or after `pos` starts no earlier than the line before the first word at or after `pos`, and
// one that starts by the end of a line ends by the end of the next line: the pattern is run from there to
// the end of the line after the stretch's last line that holds a word, with the text around as its
// surroundings, and a match it finds that starts by the end of that last line is the one the whole text
// gives. Words less than kWordGap bytes apart share a stretch. Case folding reads U+017F as "s" and
// U+212A as "k": in a text holding either, a rule whose words are matched in any case may match a word
// written with one, so that match holds the character itself, which then counts as one more word.
class RuleScan {
 public:
  // `text_folds`: whether the text holds a character case folding reads as a letter, when the caller
  // knows it already. `anchors`: where the rule's words are anchored in the text (as its word set's
  // anchor_at_or_after finds them one after the other), when a scan of all the rules' words has found it.
  RuleScan(const RedactionRule& rule, std::string_view text, std::optional<bool> text_folds = std::nullopt,
           const std::vector<size_t>* anchors = nullptr)
      : rule_(rule), text_(text), anchors_(anchors) {
    if (rule.words.empty() || t_plain_rules) return;
    // The text is searched for folded characters only when the caller has not said (value_or would
    // search it every time).
    const bool folds = rule.words_any_case && (text_folds ? *text_folds : holds_folded_letter(text));
    if (!folds) {
      // The rule's words in one block-wise scan (letters in either case: a rule whose words are written
      // one way only reads a few more lines), each place passing the rule's anchor test.
      fast_ = &rule_word_set(rule);
      test_ = rule_anchor_tests()[static_cast<size_t>(&rule - builtin_rules().data())];
      return;
    }
    // The rule's words in the same scan, and the folded characters themselves, with no anchor test (a
    // name may go on in a folded character) but one that reads folded letters as name bytes.
    folded_words_ = &rule_word_set(rule);
    const AnchorTest test = rule_anchor_tests()[static_cast<size_t>(&rule - builtin_rules().data())];
    if (test == dashes_before_word) test_ = test;
  }
  std::optional<utils::Captures> next(size_t pos) {
    if (fast_ == nullptr && folded_words_ == nullptr) return rule_.pattern().captures(text_, pos);
    if (rule_.first != nullptr) return first_from(pos, [&](size_t from, size_t end) { return captures_within(from, end); });
    if (rule_.split == nullptr) return first_from(pos, [&](size_t from, size_t end) { return rule_.pattern().captures_within(text_, from, end); });
    // The match alone first (no submatch pass of the engine), split by the rule where it can.
    size_t at_from = 0, at_end = 0;
    const auto m = first_from(pos, [&](size_t from, size_t end) {
      at_from = from;
      at_end = end;
      return rule_.pattern().find_within(text_, from, end);
    });
    if (!m) return std::nullopt;
    return groups_of(*m, at_from, at_end);
  }
  // Whether the pattern matches the text anywhere (the words first, then the lines around them).
  bool any() {
    // No line may hold a match when the text holds none of the rule's words.
    if (fast_ != nullptr && anchors_ != nullptr && anchors_->empty()) return false;
    if (rule_.line_may_match != nullptr) return any_on_lines_that_may_match();
    if (fast_ == nullptr && folded_words_ == nullptr) return rule_.pattern().is_match(text_);
    if (rule_.first != nullptr) return first_from(0, [&](size_t from, size_t end) { return captures_within(from, end); }).has_value();
    return first_from(0, [&](size_t from, size_t end) { return rule_.pattern().find_within(text_, from, end); }).has_value();
  }

 private:
  // The first match within [from, to] as the rule reads it without the engine, or, where it leaves the
  // rest of the stretch to the engine, as the engine finds it from there (split by the rule where it can).
  std::optional<utils::Captures> captures_within(size_t from, size_t to) const {
    size_t engine_from = std::string_view::npos;
    std::optional<utils::Captures> found = rule_.first(text_, from, to, engine_from);
    if (engine_from == std::string_view::npos) return found;
    const std::optional<utils::Match> m = rule_.pattern().find_within(text_, engine_from, to);
    if (!m) return std::nullopt;
    return groups_of(*m, engine_from, to);
  }
  // The groups of `m`, the first match the engine found within [from, to]: split off the match by the rule
  // where it can, else by the engine's submatch pass over the stretch.
  std::optional<utils::Captures> groups_of(const utils::Match& m, size_t from, size_t to) const {
    if (rule_.split != nullptr) {
      if (auto split = rule_.split(text_, m.start, m.end)) return split;
    }
    return rule_.pattern().captures_within(text_, from, to);
  }
  // any() for a rule whose every match lies on one line that it can tell may hold one: the pattern reads
  // each run of such lines (from the first one's start to the last one's end,
  // those closer than kLineRunGap bytes in one run) as a text of its own, whose line starts and ends are
  // the text's. Those are all the matches the whole text has.
  bool any_on_lines_that_may_match() const {
    constexpr size_t npos = std::string_view::npos;
    constexpr size_t kLineRunGap = size_t{4} << 10;
    size_t run_start = npos, run_end = 0;
    // Line [at, end) may hold a match: it joins the run, or the run is asked and a new one starts with it.
    const auto run_matches_before = [&](size_t at, size_t end) {
      bool found = false;
      if (run_start != npos && at > run_end + kLineRunGap) {
        found = rule_.pattern().is_match(text_.substr(run_start, run_end - run_start));
        run_start = npos;
      }
      if (run_start == npos) run_start = at;
      run_end = end;
      return found;
    };
    if (fast_ != nullptr && anchors_ != nullptr) {
      // The scan of all the rules' words found where this rule's words stand (a line holding none holds
      // no match): only their lines are read, the words on them known already.
      for (size_t line_after = 0; const size_t anchor : *anchors_) {
        if (anchor < line_after) continue;  // on a line read already
        const size_t at = line_start(anchor);
        const size_t nl = text_.find('\n', anchor);
        const size_t end = nl == npos ? text_.size() : nl;
        line_after = end + 1;
        if (rule_.line_may_match(text_.substr(at, end - at), nullptr) && run_matches_before(at, end)) return true;
      }
    } else {
      for (size_t at = 0;;) {
        const size_t nl = text_.find('\n', at);
        const size_t end = nl == npos ? text_.size() : nl;
        if (rule_.line_may_match(text_.substr(at, end - at), fast_) && run_matches_before(at, end)) return true;
        if (nl == npos) break;
        at = nl + 1;
      }
    }
    return run_start != npos && rule_.pattern().is_match(text_.substr(run_start, run_end - run_start));
  }
  static size_t start_of(const utils::Captures& c) { return c.start(0); }
  static size_t start_of(const utils::Match& m) { return m.start; }
  // The first match at or after `pos`, found by `find(from, to)` in the stretches around the words.
  template <typename Find>
  auto first_from(size_t pos, Find&& find) -> decltype(find(size_t{}, size_t{})) {
    while (pos <= text_.size()) {
      // The stretch found for an earlier `pos` serves while `pos` lies in it: no match from `pos` starts
      // before its beginning either.
      if (!stretch_ || pos < stretch_->pos || pos > stretch_->last) {
        stretch_ = stretch_from(pos);
        if (!stretch_) return std::nullopt;
      }
      const Stretch s = *stretch_;
      auto found = find_on_lines(std::max(pos, s.from), s.end, find);
      if (found && start_of(*found) <= s.last) return found;
      if (s.last >= text_.size()) return std::nullopt;
      pos = s.last + 1;
    }
    return std::nullopt;
  }
  // The first match of `find` in [from, to]. A rule whose matches lie on one line has the pattern read
  // only the lines there that may hold one, in order: the first match on them is the first of the stretch.
  template <typename Find>
  auto find_on_lines(size_t from, size_t to, Find&& find) -> decltype(find(size_t{}, size_t{})) {
    if (rule_.line_may_match == nullptr) return find(from, to);
    constexpr size_t npos = std::string_view::npos;
    size_t start = line_start(from);
    while (start <= to) {
      const size_t nl = text_.find('\n', start);
      const size_t end = nl == npos ? text_.size() : nl;
      if (rule_.line_may_match(text_.substr(start, end - start), fast_)) {
        if (auto found = find(std::max(from, start), std::min(end, to))) return found;
      }
      if (nl == npos) break;
      start = nl + 1;
    }
    return {};
  }
  static constexpr size_t kWordGap = 512;
  static constexpr size_t kDenseStretch = size_t{16} << 10;
  static constexpr size_t kMaxStretches = 32;
  size_t stretches_ = 0;
  // [from, end) is read; matches are taken when they start at or before `last`: the line end of the last
  // line that holds a word (the text's size when that line has none).
  struct Stretch {
    size_t pos = 0, from = 0, last = 0, end = 0;  // `pos`: what it was found for
  };
  std::optional<Stretch> stretch_from(size_t pos) {
    constexpr size_t npos = std::string_view::npos;
    const size_t word = next_word(pos);
    if (word == npos) return std::nullopt;
    Stretch s;
    s.pos = pos;
    const size_t own = line_start(word);
    s.from = std::max(pos, own == 0 ? 0 : line_start(own - 1));
    // After many stretches the words are common enough that the pattern reads the rest of the text.
    if (++stretches_ > kMaxStretches) {
      s.last = s.end = text_.size();
      return s;
    }
    size_t last = text_.find('\n', word);
    while (last != npos) {
      // Words this dense leave nothing to skip: the stretch runs to the end of the text, which the
      // pattern reads as it would without the words.
      if (last - word > kDenseStretch) {
        last = npos;
        break;
      }
      const size_t more = next_word(last + 1);
      if (more == npos || more > last + kWordGap) break;
      last = text_.find('\n', more);
    }
    s.last = last == npos ? text_.size() : last;
    s.end = last == npos ? text_.size() : std::min(text_.find('\n', last + 1), text_.size());
    return s;
  }
  size_t line_start(size_t at) const { return utils::line_start_at(text_, at); }
  // A place on the line of the first word that starts at or after `from` (a word never holds a line end),
  // or of a word that starts a little before it; npos when none does.
  size_t next_word(size_t from) {
    // The place found last serves every `from` between where it was asked from and itself: a stretch
    // that ends at a gap asks for the word after it, and the next stretch asks again from the same place.
    constexpr size_t npos = std::string_view::npos;
    if (asked_from_ != npos && from >= asked_from_ && (found_at_ == npos || from <= found_at_)) return found_at_;
    asked_from_ = from;
    if (fast_ == nullptr) {
      found_at_ = std::min(folded_words_->anchor_at_or_after(text_, from), next_folded(from));
      while (found_at_ != npos && test_ != nullptr && !test_(text_, found_at_)) {
        found_at_ = std::min(folded_words_->anchor_at_or_after(text_, found_at_ + 1), next_folded(found_at_ + 1));
      }
    } else if (anchors_ != nullptr) {
      const auto it = std::lower_bound(anchors_->begin(), anchors_->end(), from);
      found_at_ = it == anchors_->end() ? npos : *it;
    } else {
      found_at_ = fast_->anchor_at_or_after(text_, from);
      while (found_at_ != npos && test_ != nullptr && !test_(text_, found_at_)) {
        found_at_ = fast_->anchor_at_or_after(text_, found_at_ + 1);
      }
    }
    return found_at_;
  }
  // Where the first folded character at or after `from` starts; npos when none does. Each character's
  // place is kept, as the scan's is.
  size_t next_folded(size_t from) {
    constexpr size_t npos = std::string_view::npos;
    size_t first = npos;
    for (size_t k = 0; k < kFoldedLetters.size(); ++k) {
      Found& f = folded_at_[k];
      if (f.asked == npos || from < f.asked || (f.at != npos && from > f.at)) f = {from, text_.find(kFoldedLetters[k], from)};
      first = std::min(first, f.at);
    }
    return first;
  }
  size_t asked_from_ = std::string_view::npos;  // where the block-wise scan was asked from last
  size_t found_at_ = std::string_view::npos;    // what it found
  struct Found {
    size_t asked = std::string_view::npos, at = std::string_view::npos;
  };
  std::array<Found, kFoldedLetters.size()> folded_at_;  // of each folded character, as asked_from_ and found_at_
  const RedactionRule& rule_;
  const infra_tools_common::AsciiWords* fast_ = nullptr;
  AnchorTest test_ = nullptr;
  // The rule's words, when the text holds a folded character (the characters count as words too).
  const infra_tools_common::AsciiWords* folded_words_ = nullptr;
  std::string_view text_;
  const std::vector<size_t>* anchors_ = nullptr;
  std::optional<Stretch> stretch_;
};

}  // namespace

namespace {

// The secret stretches of one regex rule: per match, the first secret group that took part (or the whole
// match), when the rule accepts the match.
// `anchors`: where the rule's words stand in the text, when known (see RuleScan).
void find_by_pattern(const RedactionRule& rule, std::string_view text, std::vector<Span>& out,
                     const std::vector<size_t>* anchors = nullptr, std::vector<Span>* matches = nullptr) {
  RuleScan scan(rule, text, std::nullopt, anchors);
  size_t pos = 0;
  while (pos <= text.size()) {
    auto c = scan.next(pos);
    if (!c) return;
    const size_t start = c->start(0), end = c->end(0);
    if (matches != nullptr) matches->push_back({start, end});
    if (rule.accept != nullptr && !rule.accept(*c)) {
      size_t resume = start + 1;
      if (rule.resume_group > 0 && c->get(static_cast<size_t>(rule.resume_group))) {
        resume = std::max(resume, c->end(static_cast<size_t>(rule.resume_group)));
      }
      pos = resume;
      continue;
    }
    Span span{start, end};
    for (int g : rule.secret_groups) {
      if (g > 0 && c->get(static_cast<size_t>(g))) {
        span = {c->start(static_cast<size_t>(g)), c->end(static_cast<size_t>(g))};
        break;
      }
    }
    if (span.end > span.start) out.push_back(span);
    pos = end > start ? end : start + 1;
  }
}

bool is_blank_byte(char c) { return c == ' ' || c == '\t'; }

// The line that starts at `pos`: its body without the line end, and where the next line starts.
struct LineAt {
  std::string_view body;
  size_t next = 0;
};
LineAt line_at(std::string_view text, size_t pos) {
  const size_t nl = text.find('\n', pos);
  const size_t stop = nl == std::string_view::npos ? text.size() : nl;
  std::string_view body = text.substr(pos, stop - pos);
  if (body.ends_with('\r')) body.remove_suffix(1);
  return {body, nl == std::string_view::npos ? text.size() : nl + 1};
}

size_t indent_of(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && is_blank_byte(line[n])) ++n;
  return n;
}

bool is_base64_byte(char c) { return is_ascii_alnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='; }

size_t base64_run(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && is_base64_byte(s[n])) ++n;
  return n;
}

// The matches of a key boundary pattern (private_key_begin_re, private_key_end_re) in `text`, those
// for_each_match gives, in order; stops when `fn` returns false. A boundary holds "PRIVATE KEY" and no
// line end, and the pattern looks at nothing around it: only the lines holding those words are read.
template <class Fn>
void for_each_key_boundary(const Regex& boundary, std::string_view text, Fn&& fn) {
  static constexpr std::string_view kWords = "PRIVATE KEY";
  static constexpr size_t npos = std::string_view::npos;
  // The words at or after `from`, found by their last byte: "Y" is rare in most texts, and memchr finds
  // it faster than a search for the whole words.
  const auto words_from = [text](size_t from) {
    constexpr size_t kLast = kWords.size() - 1;
    for (size_t y = text.find(kWords.back(), from + kLast); y != npos; y = text.find(kWords.back(), y + 1)) {
      if (text.compare(y - kLast, kWords.size(), kWords) == 0) return y - kLast;
    }
    return npos;
  };
  for (size_t at = words_from(0); at != npos;) {
    const size_t start = utils::line_start_at(text, at);
    const size_t end = std::min(text.find('\n', at), text.size());
    bool go = true;
    boundary.for_each_match(text.substr(start, end - start), [&](const utils::Match& m) {
      go = fn(utils::Match{start + m.start, start + m.end, m.text});
      return go;
    });
    if (!go || end == text.size()) return;
    at = words_from(end + 1);
  }
}

// Whether a key boundary pattern matches `text` (read as for_each_key_boundary reads it).
bool holds_key_boundary(const Regex& boundary, std::string_view text) {
  bool found = false;
  for_each_key_boundary(boundary, text, [&](const utils::Match&) {
    found = true;
    return false;
  });
  return found;
}

// Whole key blocks: a begin boundary and the nearest end boundary after it, when the two lie within
// 64 KiB (a 4096-bit key armoured with a long line head on every line is a fraction of that). A begin
// whose end is farther off (a source file or a diff quoting boundaries in its tests, a block cut short
// and another one much later) is not a block: the rule for blocks cut off reads its body lines instead,
// so nothing between the two boundaries is taken for a key. The end boundaries are found once, so the
// work stays linear in the text however many begin boundaries it holds.
void find_key_blocks_whole(const RedactionRule& rule, std::string_view text, std::vector<Span>& out) {
  constexpr size_t kMaxKeyBlock = size_t{64} << 10;
  std::vector<Span> ends;
  for_each_key_boundary(private_key_end_re(), text, [&](const utils::Match& m) {
    ends.push_back(Span{m.start, m.end});
    return true;
  });
  if (ends.empty()) return;
  size_t next_end = 0, covered = 0;
  for_each_key_boundary(rule.pattern(), text, [&](const utils::Match& m) {
    if (m.start < covered) return true;
    while (next_end < ends.size() && ends[next_end].start < m.end) ++next_end;
    if (next_end == ends.size()) return false;
    const Span& end = ends[next_end];
    if (end.end - m.start <= kMaxKeyBlock) {
      out.push_back(Span{m.start, end.end});
      covered = end.end;
    }
    return true;
  });
}

// A key block whose end boundary never comes. Applied after the whole-block rule, so every begin boundary
// left has no end boundary after it. When the boundary ends its line, the block goes on over its header
// lines ("Proc-Type: 4,ENCRYPTED"), a blank line, full body lines (40 or more base64 characters) and one
// last, shorter body line, or, when other text was glued to that line, a run of 16 or more body
// characters. Each line may carry what the begin line carried before its boundary (a syslog or database
// line head, pytest's "E   ", indentation): a line that starts with the same text, or with text as long
// ending in the same character, has it taken off; any other line is read from its indentation when 16
// body characters start there (a string's or query's text decoded), else from its last word. The
// stretch runs from the boundary to the end of the last body taken; a line that only opens like a body
// line ("tail end") stays. When the boundary does not end its line, only the boundary goes.
void find_key_blocks_cut_off(const RedactionRule& rule, std::string_view text, std::vector<Span>& out) {
  for_each_key_boundary(rule.pattern(), text, [&](const utils::Match& m) {
    const size_t line_start = text.rfind('\n', m.start) == std::string_view::npos ? 0 : text.rfind('\n', m.start) + 1;
    const std::string_view head = text.substr(line_start, m.start - line_start);
    const LineAt begin = line_at(text, m.start);
    Span span{m.start, m.end};
    if (begin.body.size() != m.end - m.start) {
      out.push_back(span);
      return true;
    }
    // The body of a following line, without the begin line's head.
    auto body_of = [&](std::string_view line) {
      if (!head.empty()) {
        if (line.starts_with(head)) return std::pair{line.substr(head.size()), head.size()};
        if (line.size() > head.size() && line[head.size() - 1] == head.back() && !is_blank_byte(line[head.size()])) {
          return std::pair{line.substr(head.size()), head.size()};
        }
      }
      const size_t lead = indent_of(line);
      if (head.empty() || base64_run(line.substr(lead)) >= 16) return std::pair{line.substr(lead), lead};
      const size_t last_blank = line.find_last_of(" \t");
      if (last_blank != std::string_view::npos) return std::pair{line.substr(last_blank + 1), last_blank + 1};
      return std::pair{line.substr(lead), lead};
    };
    size_t pos = begin.next;
    bool headers_allowed = true, blank_allowed = true, full_lines = false;
    while (pos < text.size()) {
      const LineAt line = line_at(text, pos);
      const auto [body, offset] = body_of(line.body);
      const size_t run = base64_run(body);
      size_t name_end = 0;
      while (name_end < body.size() && (is_ascii_alnum(static_cast<unsigned char>(body[name_end])) || body[name_end] == '-')) {
        ++name_end;
      }
      if (headers_allowed && name_end > 0 && utils::is_ascii_letter(body[0]) &&
          body.substr(name_end).starts_with(": ")) {
        span.end = pos + offset + body.size();
        pos = line.next;
        continue;
      }
      headers_allowed = false;
      if (body.empty() && blank_allowed) {
        blank_allowed = false;
        pos = line.next;
        continue;
      }
      if (run >= 40 && run == body.size()) {
        span.end = pos + offset + run;
        blank_allowed = false;
        full_lines = true;
        pos = line.next;
        continue;
      }
      // The last body line: whole, or a glued run of 16 or more, or a run that a quote or bracket closes;
      // shorter than 16 after full lines, it must read like base64 (a digit or sign, or letters of both
      // cases: "AwEH", not "done").
      const std::string_view last = body.substr(0, run);
      const bool closed = run > 0 && run < body.size() && std::string_view("\"',\\}])").find(body[run]) != std::string_view::npos;
      const bool encoded =
          std::any_of(last.begin(), last.end(), [](char ch) { return !utils::is_ascii_letter(ch); }) ||
          (std::any_of(last.begin(), last.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; }) &&
           std::any_of(last.begin(), last.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; }));
      if (run >= 16 || (run > 0 && (encoded || !full_lines) && (run == body.size() || closed))) span.end = pos + offset + run;
      break;
    }
    out.push_back(span);
    return true;
  });
}

// The values under a key line whose name names a secret and which holds no value itself: the lines
// indented deeper than the key (a mapping under "api_token:", a block scalar after "password: |"), each
// from its first character, or after its own "name:" when it is a mapping entry; blank lines between them
// stay. When the key line has a head, a line under it carries the same head (the same text, or text as
// long ending in the same character, as a syslog clock ticks on) and is indented deeper after it; a line
// without that head counts when it is indented at all and the key opens the text of a string or query
// (decoded). A key with
// no value and no deeper lines takes a next line that is one word ("password:\nhunter2").
// How many pattern matches are gathered in a text of `bytes` bytes (see PatternMatches): past one in 256
// bytes on average, few of its line pairs would be quiet.
constexpr size_t max_pattern_matches(size_t bytes) { return bytes / 256; }

// `matches`, when given, gets the rule's matches (up to one past max_pattern_matches of the text).
void values_under_keys(const RedactionRule& rule, std::string_view text, std::vector<Span>& out,
                       const std::vector<size_t>* anchors, std::vector<Span>* matches = nullptr) {
  static const Regex entry_head(R"(^(?:-[ \t]+)?["']?[A-Za-z0-9_.-]+["']?[ \t]*:(?:[ \t]+|$))");
  const auto under_key_line = [&](const utils::Captures& c) {
    if (!is_secret_name(c[3])) return;
    const size_t line_start = c.start(0);
    const std::string_view head = c.get(1).value_or(std::string_view());
    const size_t key_col = c.start(3) - line_start;
    const bool block_scalar = c.get(5).has_value();
    // The text of a string or a query: a key after an opening quote that it does not close ("{\"log\":
    // \"password: |"), or right after "=", "?" or "&". Code that tests a key ("if password:",
    // "== 'token':") is not.
    const bool opens_text = c[4].empty() && (!c[2].empty() || (!head.empty() && c.end(1) == c.start(2) &&
                                                               std::string_view("=?&").find(head.back()) != std::string_view::npos));
    // Where a line's own text starts after the head, and whether it lies under the key.
    auto under_key = [&](std::string_view line, size_t& lead) {
      const bool same_head =
          !head.empty() && (line.starts_with(head) || (!is_blank_byte(head.back()) && line.size() > head.size() &&
                                                       line[head.size() - 1] == head.back()));
      const size_t from = same_head ? head.size() : 0;
      lead = from + indent_of(line.substr(from));
      if (head.empty() || same_head) return lead > key_col;
      return opens_text && lead > 0;
    };
    const size_t first = line_at(text, line_start).next;
    size_t pos = first;
    bool any = false;
    while (pos < text.size()) {
      const LineAt line = line_at(text, pos);
      size_t lead = 0;
      const bool under = under_key(line.body, lead);
      if (lead == line.body.size()) {
        pos = line.next;
        continue;
      }
      if (!under) break;
      std::string_view content = line.body.substr(lead);
      size_t skip = 0;
      if (!block_scalar) {
        if (auto m = entry_head.find(content)) skip = m->end;
      }
      if (skip < content.size()) out.push_back({pos + lead + skip, pos + line.body.size()});
      any = true;
      pos = line.next;
    }
    if (!any && !block_scalar && first < text.size()) {
      const LineAt next = line_at(text, first);
      size_t lead = 0;
      const bool same_head = under_key(next.body, lead) || head.empty() || lead >= head.size();
      if (head.empty()) lead = 0;
      const std::string_view word = utils::trim(next.body.substr(std::min(lead, next.body.size())));
      const bool one_word = same_head && word.size() >= 4 &&
                            word.find_first_of(" \t:=\"'<>{}[](),;") == std::string_view::npos &&
                            is_ascii_alnum(static_cast<unsigned char>(word[0]));
      if (one_word) {
        const size_t at = first + static_cast<size_t>(word.data() - next.body.data());
        out.push_back({at, at + word.size()});
      }
    }
  };
  RuleScan scan(rule, text, std::nullopt, anchors);
  for (size_t pos = 0; pos <= text.size();) {
    const auto c = scan.next(pos);
    if (!c) break;
    if (matches != nullptr && matches->size() <= max_pattern_matches(text.size())) matches->push_back({c->start(0), c->end(0)});
    under_key_line(*c);
    pos = c->end(0) > c->start(0) ? c->end(0) : c->start(0) + 1;
  }
}

void find_values_under_keys(const RedactionRule& rule, std::string_view text, std::vector<Span>& out) {
  values_under_keys(rule, text, out, nullptr);
}

// Warnings about one redaction file: each one logged and kept for the caller, the first few one by one,
// then one count for the rest.
class FileWarnings {
 public:
  FileWarnings(const std::filesystem::path& path, std::vector<std::string>* out) : path_(path.string()), out_(out) {}
  ~FileWarnings() {
    if (dropped_ > 0) {
      emit(path_ + ": " + std::to_string(dropped_) + " more line" + (dropped_ == 1 ? "" : "s") + " skipped");
    }
  }
  FileWarnings(const FileWarnings&) = delete;
  FileWarnings& operator=(const FileWarnings&) = delete;
  void file(std::string_view what) { emit(path_ + ": " + std::string(what)); }
  void line(size_t number, std::string_view why) {
    if (lines_ == kMaxLineWarnings) {
      ++dropped_;
      return;
    }
    ++lines_;
    emit(path_ + " line " + std::to_string(number) + " skipped: " + std::string(why));
  }

 private:
  static constexpr size_t kMaxLineWarnings = 8;
  void emit(std::string text) {
    core::observability::logger().warn("{}", text);
    if (out_ != nullptr) out_->push_back(std::move(text));
  }
  std::string path_;
  std::vector<std::string>* out_;
  size_t lines_ = 0, dropped_ = 0;
};

// Calls `fn` with each entry of a redaction file and its line number: the lines (cut at line feeds, a
// carriage return before one belonging to the line end), trimmed of white space, blank and "#" lines left
// out, a byte-order mark before the first line dropped. Each line stands on its own: one that is not valid
// UTF-8 is skipped with a warning, and a file larger than the cap is read to its last whole line within
// it, with a warning; the other lines are used. A missing file gives nothing, without a word. Stops when
// `fn` returns false.
template <typename Fn>
void for_each_entry(const std::filesystem::path& path, FileWarnings& warnings, Fn&& fn) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return;
  auto read = utils::read_regular_file_prefix(path, kMaxFileBytes);
  if (!read) {
    warnings.file("not read: " + read.error());
    return;
  }
  std::string_view text = read->bytes;
  if (read->truncated) {
    const size_t last_nl = text.rfind('\n');
    text = last_nl == std::string_view::npos ? std::string_view() : text.substr(0, last_nl + 1);
    warnings.file("larger than " + std::to_string(kMaxFileBytes) + " bytes: read to its last whole line within that size");
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t pos = 0, number = 0;
  while (pos < text.size()) {
    ++number;
    size_t nl = text.find('\n', pos);
    size_t stop = nl == std::string_view::npos ? text.size() : nl;
    std::string_view raw = text.substr(pos, stop - pos);
    pos = stop + 1;
    if (!utils::is_valid_utf8(raw)) {
      warnings.line(number, "not valid UTF-8");
      continue;
    }
    std::string_view line = utils::trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (!fn(number, line)) return;
  }
}

// What the user stage may spend on one text: how large the text may grow, and how many matches all
// patterns together may visit.
struct UserStageBudget {
  size_t max_bytes = 0;
  size_t matches_left = 0;
};

// Writes `rest` with every non-empty line replaced by one "[UR]": the lines and their ends ("\n",
// "\r\n", or a lone "\r" ending the text) stay, nothing of their content does.
void append_folded(std::string& out, std::string_view rest) {
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t nl = rest.find('\n', pos);
    size_t stop = nl == std::string_view::npos ? rest.size() : nl;
    std::string_view body = rest.substr(pos, stop - pos);
    std::string_view end = nl == std::string_view::npos ? std::string_view() : rest.substr(nl, 1);
    if (body.ends_with('\r')) {
      body.remove_suffix(1);
      end = nl == std::string_view::npos ? std::string_view("\r") : std::string_view("\r\n");
    }
    if (!body.empty()) out.append(kUserMarker);
    out.append(end);
    pos = stop + 1;
  }
}

// One user pattern over `text`. Matches equal to an allowlist entry stay; the others become "[UR]".
// From a match that would take the output past the size cap, or that comes after the match budget is
// spent, to the end of the text, every line becomes one marker (line ends kept): patterns that match
// everywhere, or whose markers match again, are cut short at a bounded cost without letting anything
// through. The output then stays within the cap plus six bytes a line, and no pattern adds lines.
std::string apply_user_pattern(const Regex& re, std::string_view text, const Allowlist& allowlist,
                               UserStageBudget& budget) {
  std::string out;
  size_t copied = 0;  // end of the text already handled
  bool changed = false;
  re.for_each_match(text, [&](const utils::Match& m) {
    const bool spent = budget.matches_left == 0;
    if (!spent) --budget.matches_left;
    if (!spent && allowlist.find(m.text) != allowlist.end()) return true;
    if (!changed) {
      out.reserve(text.size() + kUserMarker.size());
      changed = true;
    }
    out.append(text.substr(copied, m.start - copied));
    if (spent || out.size() + kUserMarker.size() + (text.size() - m.end) > budget.max_bytes) {
      append_folded(out, text.substr(m.start));
      copied = text.size();
      return false;
    }
    out.append(kUserMarker);
    copied = m.end;
    return true;
  });
  if (!changed) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

size_t count_occurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

}  // namespace

namespace {

// All fixed rules as one alternation, each under its own flags: one scan tells whether any rule can
// apply. Most texts hold no secret, and then the scans of the rules one by one are not needed.
const Regex& any_builtin_rule_re() {
  static const Regex re([] {
    std::string combined;
    for (const RedactionRule& rule : builtin_rules()) {
      if (!combined.empty()) combined += '|';
      combined += "(?:";
      combined += rule.pattern.source;
      combined += ')';
    }
    return combined;
  }());
  return re;
}

}  // namespace

namespace {

// The words one of which every match of every rule holds, in some case (the private-key, access-key,
// token and JWT shapes in the case written), in three sets of at most sixteen words each: the block-wise
// scan stays fast only with few words a set.
const std::array<infra_tools_common::AsciiWords, 3>& rule_words() {
  static const std::array<infra_tools_common::AsciiWords, 3> sets = {
      infra_tools_common::AsciiWords{"-----BEGIN ", "secret", "key", "token", "pass", "pwd", "credential", "AKIA",
                                     "ASIA", "eyJ", "://", "bearer", "authorization", "cookie", "sk-", "sk_"},
      infra_tools_common::AsciiWords{"ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_", "rk_", "glpat-", "glptt-",
                                     "glrt-", "gldt-", "glcbt-", "glsoat-", "glft-", "glimt-", "xox"},
      infra_tools_common::AsciiWords{"xapp-", "AIza", "npm_", "mysql", "mariadb", "sshpass", "curl", "identified",
                                     "add-mask", "issecret", "sig=", "signature="}};
  return sets;
}

// Whether `text` holds a word that some rule needs: without one, no rule matches it. A text holding a
// character that folds to a letter goes to the patterns. The words of all three sets and the folded
// letters are looked for together: one pass over the text, where a set at a time took three (most
// texts hold none of them, and are read to their end).
// A gate on the slices: detect asks it of parts of the slice.
const infra_tools_common::AsciiWords& rule_words_and_folded_letters() {
  static const infra_tools_common::AsciiWords all = [] {
    std::vector<std::string_view> words(kFoldedLetters.begin(), kFoldedLetters.end());
    for (const auto& set : rule_words()) words.insert(words.end(), set.words().begin(), set.words().end());
    return infra_tools_common::AsciiWords(words, infra_tools_common::AsciiWords::SliceGate{});
  }();
  return all;
}
bool holds_rule_word_or_folded_letter(std::string_view text) { return rule_words_and_folded_letters().found_in(text); }

// The words of every built-in rule and those of rule_words(), each once, tagged with the rules it
// belongs to (bit i for rule i) and kAroundTag for rule_words(), in sets of at most forty-eight words:
// one scan a set tells where each rule's words stand, as each rule's own set would find them (a word's
// anchor depends on the word alone). Each set is one pass over the text, and a pass slows with the words
// it looks for (more places pass its first test, to be told apart one by one): two passes of about half
// the words each read a text for less than five of sixteen words each did, on logs and code alike.
constexpr uint64_t kAroundTag = uint64_t{1} << 63;
struct TaggedWords {
  infra_tools_common::AsciiWords words;
  std::vector<uint64_t> tags;  // by word, as words.words()
  uint64_t all_tags = 0;       // the tags of all its words together
};
const std::vector<TaggedWords>& rule_word_index() {
  static const std::vector<TaggedWords> index = [] {
    std::vector<std::string> words;  // lower-cased, each once
    std::vector<uint64_t> tags;
    const auto add = [&](std::string_view word, uint64_t tag) {
      std::string low;
      infra_tools_common::ascii_lower_into(word, low);
      const auto it = std::find(words.begin(), words.end(), low);
      if (it != words.end()) {
        tags[static_cast<size_t>(it - words.begin())] |= tag;
        return;
      }
      words.push_back(std::move(low));
      tags.push_back(tag);
    };
    const std::vector<RedactionRule>& rules = builtin_rules();  // far fewer than the 63 tags below kAroundTag
    for (size_t i = 0; i < rules.size(); ++i) {
      for (std::string_view w : rules[i].words) add(w, uint64_t{1} << i);
    }
    for (const auto& set : rule_words()) {
      for (const std::string& w : set.words()) add(w, kAroundTag);
    }
    // A rule's words go to one set where they fit (so its places come in order from one scan), the
    // words of rule_words() that no rule holds as written after them.
    constexpr size_t kSetWords = 48;
    std::vector<std::vector<size_t>> members;  // word indices by set
    std::vector<char> placed(words.size(), 0);
    const auto place = [&](const std::vector<size_t>& group) {
      if (members.empty() || members.back().size() + group.size() > kSetWords) members.emplace_back();
      for (size_t w : group) {
        if (members.back().size() == kSetWords) members.emplace_back();
        members.back().push_back(w);
        placed[w] = 1;
      }
    };
    for (size_t i = 0; i < rules.size(); ++i) {
      std::vector<size_t> group;
      for (size_t w = 0; w < words.size(); ++w) {
        if (!placed[w] && (tags[w] & (uint64_t{1} << i)) != 0) group.push_back(w);
      }
      place(group);
    }
    std::vector<size_t> rest;
    for (size_t w = 0; w < words.size(); ++w) {
      if (!placed[w]) rest.push_back(w);
    }
    place(rest);
    std::vector<TaggedWords> sets;
    for (const std::vector<size_t>& set : members) {
      std::vector<std::string_view> set_words;
      std::vector<uint64_t> set_tags;
      for (size_t w : set) {
        set_words.push_back(words[w]);
        set_tags.push_back(tags[w]);
      }
      const uint64_t all = std::accumulate(set_tags.begin(), set_tags.end(), uint64_t{0}, std::bit_or<>());
      sets.push_back({infra_tools_common::AsciiWords(set_words), std::move(set_tags), all});
    }
    return sets;
  }();
  return index;
}

// Where each rule's words, and the words of rule_words(), are anchored in one text: one scan for all. A
// rule's places are those that pass its anchor test.
class RuleAnchors {
 public:
  explicit RuleAnchors(std::string_view text) : RuleAnchors() { add_found(text, 0, text.size(), 0, text.size()); }
  // The places of the rules `rules` (bit i for rule i) in `text`, read from the word sets that hold their
  // words alone: the other rules' places and those of rule_words() are not all known.
  RuleAnchors(std::string_view text, uint64_t rules) : RuleAnchors() {
    add_found(text, 0, text.size(), 0, text.size(), rules);
  }
  // The places of the rules `rules` (bit i for rule i), in order, each once.
  std::vector<size_t> of_rules(uint64_t rules) const {
    std::vector<size_t> places;
    for (uint64_t r = rules; r != 0; r &= r - 1) {
      const std::vector<size_t>& more = by_rule_[static_cast<size_t>(std::countr_zero(r))];
      const size_t before = places.size();
      places.insert(places.end(), more.begin(), more.end());
      std::inplace_merge(places.begin(), places.begin() + static_cast<std::ptrdiff_t>(before), places.end());
    }
    places.erase(std::unique(places.begin(), places.end()), places.end());
    return places;
  }
  // The places of `text`, made from a text whose places `before` holds by undoing the escapes `units` (in
  // order; each `dlen` bytes at `d` of `text` from `olen` bytes at `o` of the text before; the bytes
  // between them copied): the same as RuleAnchors(text). A word holds no line end, and an anchor test
  // reads on from the anchor to at most the end of its line, and back from it at most kLongestNameRun
  // bytes and one more; so a place of `text` from the start of the line an escape stands on to the
  // longest word and that run past its decoded bytes is found anew, and every other place is one of the
  // text before, moved by what the escapes before it changed. With `first_rule`, only the places of the
  // rules from there on are known (those of rule_words() not at all).
  template <typename Units>
  RuleAnchors(const RuleAnchors& before, std::string_view text, const Units& units, size_t first_rule = 0) : RuleAnchors() {
    const uint64_t sets_of = first_rule == 0 ? ~uint64_t{0} : ~((uint64_t{1} << first_rule) - 1) & ~kAroundTag;
    constexpr size_t kJoinGap = 64;  // stretches to find anew closer than this are read as one
    const size_t reach = longest_word();
    const size_t reach_after = reach + kLongestNameRun + 1;
    std::vector<Span> anew;
    size_t anew_bytes = 0;
    for (const auto& u : units) {
      const size_t read_to = anew.empty() ? 0 : anew.back().end;
      const size_t line = utils::line_start_at(text, u.d, read_to);
      const size_t end = std::min(text.size(), u.d + u.dlen + reach_after);
      if (!anew.empty() && line <= anew.back().end + kJoinGap) {
        anew_bytes += std::max(end, anew.back().end) - anew.back().end;
        anew.back().end = std::max(end, anew.back().end);
      } else {
        anew.push_back({line, std::max(line, end)});
        anew_bytes += anew.back().end - line;
      }
    }
    // Escapes on most lines: the whole text is read.
    if (2 * anew_bytes > text.size()) {
      add_found(text, 0, text.size(), 0, text.size(), sets_of);
      return;
    }
    RuleAnchors found;
    for (const Span& a : anew) {
      found.add_found(text, a.start > reach ? a.start - reach : 0, std::min(text.size(), a.end + reach), a.start, a.end, sets_of);
    }
    // The places of the text before that lie outside the escapes, where they stand now, unless found anew.
    const auto moved = [&](const std::vector<size_t>& places, const std::vector<size_t>& anew_places,
                           std::vector<size_t>& out) {
      // The places kept are written past room for those found anew, then the two are merged from the
      // front: a place is written no later than where the next kept one is read.
      out.resize(anew_places.size() + places.size());
      size_t kept_end = anew_places.size();
      size_t k = 0, a = 0;  // the escapes that start at or before the place; the stretch it may lie in
      for (const size_t p : places) {
        while (k < units.size() && units[k].o <= p) ++k;
        size_t q = p;
        if (k > 0) {
          const auto& u = units[k - 1];
          if (p < u.o + u.olen) continue;
          q = u.d + u.dlen + (p - u.o - u.olen);
        }
        while (a < anew.size() && anew[a].end <= q) ++a;
        if (a < anew.size() && anew[a].start <= q) continue;
        out[kept_end++] = q;
      }
      // No place is both kept and found anew: those found anew lie in the stretches the kept ones avoid.
      size_t w = 0, x = anew_places.size(), y = 0;
      while (y < anew_places.size()) out[w++] = x < kept_end && out[x] < anew_places[y] ? out[x++] : anew_places[y++];
      out.resize(kept_end);
    };
    for (size_t rule = first_rule; rule < by_rule_.size(); ++rule) moved(before.by_rule_[rule], found.by_rule_[rule], by_rule_[rule]);
    if (first_rule == 0) moved(before.around_, found.around_, around_);
  }
  // A stretch [from, to) of one text copied to `at` of another.
  struct Copied {
    size_t from, to, at;
  };
  // The places of a text made of whole lines of the text whose places `of` holds, copied by `copied` (in
  // order; the bytes between them line feeds): the same as a scan of the new text finds. A word holds no
  // line end, and an anchor test reads on from the anchor to at most the end of its line, so a place on a
  // copied line is found there as it was, and no other place is.
  RuleAnchors(const RuleAnchors& of, const std::vector<Copied>& copied) : RuleAnchors() {
    const auto move = [&](const std::vector<size_t>& places, std::vector<size_t>& out) {
      size_t k = 0;
      for (const size_t p : places) {
        while (k < copied.size() && copied[k].to <= p) ++k;
        if (k == copied.size()) break;
        if (p >= copied[k].from) out.push_back(copied[k].at + (p - copied[k].from));
      }
    };
    for (size_t rule = 0; rule < by_rule_.size(); ++rule) move(of.by_rule_[rule], by_rule_[rule]);
    move(of.around_, around_);
  }
  const std::vector<size_t>& of_rule(size_t rule) const { return by_rule_[rule]; }
  const std::vector<size_t>& around() const { return around_; }

 private:
  RuleAnchors() : by_rule_(builtin_rules().size()) {}
  // The longest word of all the sets, in bytes.
  static size_t longest_word() {
    static const size_t longest = [] {
      size_t n = 0;
      for (const TaggedWords& set : rule_word_index()) {
        for (const std::string& w : set.words.words()) n = std::max(n, w.size());
      }
      return n;
    }();
    return longest;
  }
  // Adds the places in [from, to) of `text`, found by a scan of [lo, hi) (which holds every word anchored
  // there), after those listed already (all before `from`).
  // Only the sets that hold a word of `sets_of` (tags as in rule_word_index) are read.
  void add_found(std::string_view text, size_t lo, size_t hi, size_t from, size_t to, uint64_t sets_of = ~uint64_t{0}) {
    thread_local std::vector<infra_tools_common::AsciiWords::TaggedAnchor> found;
    // Each set's places come in order; where a list takes places from a second set, the two runs are
    // merged (a place both sets anchor a word at listed once).
    std::vector<size_t> bases(by_rule_.size() + 1);
    for (size_t rule = 0; rule < by_rule_.size(); ++rule) bases[rule] = by_rule_[rule].size();
    bases.back() = around_.size();
    const auto add = [](std::vector<size_t>& places, size_t& run, size_t at) {
      if (run == 0) run = places.size() + 1;  // one past where this set's run starts
      places.push_back(at);
    };
    const auto close = [](std::vector<size_t>& places, size_t base, size_t& run) {
      if (run > base + 1) {
        const auto first = places.begin() + static_cast<std::ptrdiff_t>(base);
        std::inplace_merge(first, places.begin() + static_cast<std::ptrdiff_t>(run - 1), places.end());
        places.erase(std::unique(first, places.end()), places.end());
      }
      run = 0;
    };
    std::vector<size_t> runs(by_rule_.size() + 1, 0);
    const std::vector<AnchorTest>& tests = rule_anchor_tests();
    const std::string_view window = text.substr(lo, hi - lo);
    for (const TaggedWords& set : rule_word_index()) {
      if ((set.all_tags & sets_of) == 0) continue;
      uint64_t opened = 0;  // the rules given places from this set: only their runs are closed
      found.clear();
      set.words.tagged_anchors(window, set.tags, found);
      for (const auto& f : found) {
        const size_t at = lo + f.at;
        if (at < from || at >= to) continue;
        // Each test is run once a place, whatever number of rules share it; the sign after the name, which
        // most of them read, is found once.
        AnchorTest last_test = nullptr;
        bool last_passed = true;
        std::optional<size_t> sign;
        const auto passes = [&](AnchorTest test) {
          if (test != sign_after_name && test != value_after_name) return test(text, at);
          if (!sign) sign = sign_after(text, at);
          return test == sign_after_name ? *sign < text.size() : value_after_sign(text, *sign);
        };
        // Only the rules asked for: the places of the others are not all known anyway.
        for (uint64_t t = f.tags & sets_of & ~kAroundTag; t != 0; t &= t - 1) {
          const auto rule = static_cast<size_t>(std::countr_zero(t));
          if (tests[rule] != nullptr && tests[rule] != last_test) {
            last_test = tests[rule];
            last_passed = passes(last_test);
          }
          if (tests[rule] == nullptr || last_passed) {
            add(by_rule_[rule], runs[rule], at);
            opened |= uint64_t{1} << rule;
          }
        }
        if ((f.tags & sets_of & kAroundTag) != 0) add(around_, runs.back(), at);
      }
      for (; opened != 0; opened &= opened - 1) {
        const auto rule = static_cast<size_t>(std::countr_zero(opened));
        close(by_rule_[rule], bases[rule], runs[rule]);
      }
      close(around_, bases.back(), runs.back());
    }
    // The list is kept between calls for the many short windows; the room a long text's scan took goes
    // back now rather than stay with the thread for as long as it lives.
    constexpr size_t kKeptAnchors = 4096;
    if (found.capacity() > kKeptAnchors) std::vector<infra_tools_common::AsciiWords::TaggedAnchor>().swap(found);
  }

  std::vector<std::vector<size_t>> by_rule_;
  std::vector<size_t> around_;
};

// A long text is asked in parts on the pool. The parts overlap by the longest word but one byte, so
// every word of the text lies whole in some part, and no part holds a word the text does not.
size_t rule_word_overlap() {
  static const size_t overlap = [] {
    size_t longest = 3;  // the folded letters' bytes
    for (const auto& set : rule_words()) {
      for (const std::string& word : set.words()) longest = std::max(longest, word.size());
    }
    return longest - 1;
  }();
  return overlap;
}
bool may_match_builtin_rules(std::string_view text) {
  return utils::any_block_overlapping(text, rule_word_overlap(), holds_rule_word_or_folded_letter);
}
// A place of `text` before which no word that some rule needs, nor a character that folds to a letter,
// starts (in parts on the pool as may_match_builtin_rules asks, the parts before the first that holds one
// all read); the text's size when it holds none.
size_t rule_words_from(std::string_view text) {
  return utils::first_block_overlapping(text, rule_word_overlap(), holds_rule_word_or_folded_letter);
}
// The start of the line two lines above the first rule word (or folded letter) of `text` at or after
// `from` (before which none starts); the text's size when it holds none there. Every match holds one and
// reaches over at most one line end besides the one before its line: none starts before that line.
size_t lines_before_first_word(std::string_view text, size_t from) {
  const size_t word = rule_words_and_folded_letters().anchor_at_or_after(text, from);
  if (word == std::string_view::npos) return text.size();
  size_t start = utils::line_start_at(text, word);
  for (int above = 0; above < 2 && start > 0; ++above) start = utils::line_start_at(text, start - 1);
  return start;
}

}  // namespace

bool builtin_rules_match(std::string_view text) {
  return may_match_builtin_rules(text) && any_builtin_rule_re().is_match(text);
}

namespace {

// The bytes an escape can start with: ESC, "\\", "%", "&" and "[" (a bare colour code).
const std::array<bool, 256>& escape_start_bytes() {
  static const std::array<bool, 256> table = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("\x1b\\%&[")) t[c] = true;
    return t;
  }();
  return table;
}

#if defined(__x86_64__)
// The escape starts among the thirty-two bytes at `p`, one bit a byte.
__attribute__((target("avx2"))) inline uint32_t escape_starts_in_block(const char* p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const auto is = [v](char c) __attribute__((target("avx2"))) { return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c)); };
  const __m256i any = _mm256_or_si256(_mm256_or_si256(is('\x1b'), is('\\')), _mm256_or_si256(_mm256_or_si256(is('%'), is('&')), is('[')));
  return static_cast<uint32_t>(_mm256_movemask_epi8(any));
}
#endif

// Whether an escape may stand at `i` of `s` as far as its first two or three bytes tell: false only where
// none does. Every escape but a lone ESC needs a byte after its first that can go on with it: a digit or
// ";" after "[", two hex digits after "%", one of "qalg#" after "&", one of the escape letters after "\\".
bool may_open_escape(std::string_view s, size_t i) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); };
  const char c = s[i];
  if (c == '\x1b') return true;
  if (i + 1 >= s.size()) return false;
  const char next = s[i + 1];
  switch (c) {
    case '[': return (next >= '0' && next <= '9') || next == ';';
    case '%': return i + 2 < s.size() && hex(next) && hex(s[i + 2]);
    case '&': return next == 'q' || next == 'a' || next == 'l' || next == 'g' || next == '#';
    case '\\':
      switch (next) {
        case '"': case '\\': case '/': case '\'': case 'n': case 'r': case 't': case 'e': case '0': case 'x': case 'u':
          return true;
        default:
          return false;
      }
    default: return false;
  }
}

// The first place in [i, end) of `s` where may_open_escape holds; `end` when none does.
#if defined(__x86_64__)
// next_escape_open thirty-two bytes at a time, the five bytes that may start an escape compared at once
// with the text's bytes (they stand every hundred bytes or so in code and logs, and decoding asks from each
// escape on to the next: a search set up for any bytes cost more to start than it read). Each one found is
// told apart by the bytes after it as it is met, and the scan goes on in the block from there.
__attribute__((target("avx2"))) size_t next_escape_open_wide(std::string_view s, size_t i, size_t end) {
  const size_t n = s.size();
  while (i < end) {
    // The block from `i`, or the one that ends the text (overlapping what was read) when less is left.
    const size_t at = std::min(i, n - 32);
    for (uint32_t hits = escape_starts_in_block(s.data() + at) >> (i - at); hits != 0; hits &= hits - 1) {
      const size_t pos = i + static_cast<size_t>(std::countr_zero(hits));
      if (pos >= end) return end;
      if (may_open_escape(s, pos)) return pos;
    }
    i = at + 32;
  }
  return end;
}
#endif
size_t next_escape_open(std::string_view s, size_t i, size_t end) {
#if defined(__x86_64__)
  if (utils::cpu_has_avx2() && s.size() >= 32) return next_escape_open_wide(s, i, end);
#endif
  for (; i < end; ++i) {
    if (escape_start_bytes()[static_cast<unsigned char>(s[i])] && may_open_escape(s, i)) return i;
  }
  return end;
}

// The start of a terminal's operating-system command: the one escape decoding reads on over line ends (up
// to 512 bytes, to the BEL or ESC backslash that ends it). Every other escape ends before a line end.
constexpr std::string_view kTerminalCommand = "\x1b]";

// A text with the escapes that can hide a secret undone, for matching, and the way back from a place in
// the decoded text to the text as written. Undone are terminal escape sequences and bare colour codes
// (dropped), "%XX", the JSON string escapes ("\"", "\\", "\/", "\n", "\r", "\t", "\uXXXX" with surrogate
// pairs), "\x1b", "\033" and "\e[" (an ESC), and the HTML entities of quotes, "&", "<", ">" and numbers.
// Up to three layers are undone, one after the other (JSON inside JSON, a colour code written "\u001b").
class DecodedView {
 public:
  // `keep_layers` false: of the decoded texts only the last is kept (each layer's text is dropped once
  // the next one is decoded from it), so the view holds one decoded text instead of one a layer and
  // cannot be updated.
  explicit DecodedView(std::string_view source, bool keep_layers = true) : keeps_layers_(keep_layers) {
    std::string_view current = source;
    for (int depth = 0; depth < kMaxLayers; ++depth) {
      Layer layer;
      if (!keep_layers && !layers_.empty()) {
        // A layer is never longer than the text it is decoded from, and that text is not kept: it is
        // decoded over that text, so a whole document is held decoded once, not twice.
        layer.text = std::move(layers_.back().text);
        if (!decode_layer_in_place(layer, &layers_.back().units)) {
          layers_.back().text = std::move(layer.text);
          break;
        }
        layers_.push_back(std::move(layer));
        continue;
      }
      if (!decode_layer(current, layer, layers_.empty() ? nullptr : &layers_.back().units)) break;
      layers_.push_back(std::move(layer));
      if (!keep_layers && layers_.size() > 1) Text().swap(layers_[layers_.size() - 2].text);
      current = layers_.back().text;
    }
  }
  // The view of a whole document that keeps no layers, the same as DecodedView(source, false), decoded
  // layer by layer in blocks of whole lines on the pool. No escape holds a line end or reads past one,
  // save an operating-system command: a layer of a block is then that layer of its lines inside the
  // document, read as the document's layer is read (whole when a command stands anywhere in the text it
  // decodes, else only on the lines of the escapes before), so long as no command starts within its
  // reach of a block's end. A document where one does is decoded whole, and so is one too small to share.
  static DecodedView of_document(std::string_view source) {
    constexpr size_t kBlock = size_t{256} << 10;
    const auto whole = [source] { return DecodedView(source, false); };
    if (source.size() < 2 * kBlock || tbb::this_task_arena::max_concurrency() < 2) return whole();
    const std::vector<size_t> starts = utils::line_block_starts(source, kBlock);
    if (starts.size() < 2) return whole();
    const size_t count = starts.size();
    // A block's escapes a layer, offsets within the block, and its length before each layer and after the
    // last. Every layer is no longer than the text it is decoded from: each block is decoded over its own
    // stretch of one copy of the source, and the blocks are moved down side by side at the end.
    struct Block {
      std::array<Units, kMaxLayers> units;
      std::array<size_t, kMaxLayers + 1> size{};
      std::array<bool, kMaxLayers> command{};  // whether one stands in the text a layer decodes
    };
    std::vector<Block> blocks(count);
    // The copy is one append, its pages mapped in on the pool first: each byte is written once, where
    // zeros first and the blocks then would write it twice.
    Text decoded;
    decoded.reserve(source.size());
    utils::map_in_on_pool(decoded.data(), source.size());
    decoded.append(source);
    // Whether a command stands in a text a layer decodes; whether one starts within its reach of a block's
    // end is noted.
    std::atomic<bool> near_end{false};
    const auto holds_command = [&](std::string_view t) {
      constexpr size_t kCommandReach = 512;
      size_t last = std::string_view::npos;
      for (size_t at = t.find(kTerminalCommand); at != std::string_view::npos; at = t.find(kTerminalCommand, at + 1)) last = at;
      if (last == std::string_view::npos) return false;
      if (last + kCommandReach >= t.size()) near_end = true;
      return true;
    };
    size_t layers = 0;
    for (; layers < static_cast<size_t>(kMaxLayers); ++layers) {
      const size_t k = layers;
      const bool read_whole = k == 0 || std::ranges::any_of(blocks, [k](const Block& block) { return block.command[k]; });
      std::atomic<bool> found{false};
      utils::pool_for(0, count, 1, [&](const tbb::blocked_range<size_t>& range) {
        for (size_t b = range.begin(); b != range.end(); ++b) {
          Block& block = blocks[b];
          char* const at = decoded.data() + starts[b];
          if (k == 0) {
            block.size[0] = (b + 1 < count ? starts[b + 1] : source.size()) - starts[b];
            block.command[0] = holds_command({at, block.size[0]});
          }
          const Units* before = read_whole ? nullptr : &block.units[k - 1];
          block.size[k + 1] = block.size[k];
          if (before == nullptr || !before->empty()) block.size[k + 1] = decode_over(at, block.size[k], before, block.units[k]);
          if (!block.units[k].empty()) found = true;
          if (k + 1 < static_cast<size_t>(kMaxLayers)) {
            block.command[k + 1] = block.units[k].empty() ? block.command[k] : holds_command({at, block.size[k + 1]});
          }
        }
      });
      if (near_end) return whole();
      if (!found) break;
    }
    for (Block& block : blocks) std::fill(block.size.begin() + static_cast<std::ptrdiff_t>(layers) + 1, block.size.end(), block.size[layers]);
    DecodedView view(std::string_view(), false);
    if (layers == 0) return view;
    view.layers_.resize(layers);
    for (size_t k = 0; k < layers; ++k) {
      Units& units = view.layers_[k].units;
      size_t total = 0;
      for (const Block& block : blocks) total += block.units[k].size();
      units.reserve(total);
      // Where the block starts in the text this layer decodes, and in the text it makes. A block's escapes
      // are let go once copied: the layer's are not held twice.
      size_t from = 0, to = 0;
      for (Block& block : blocks) {
        for (const Unit& u : block.units[k]) units.push_back({u.d + to, u.o + from, u.dlen, u.olen});
        Units().swap(block.units[k]);
        from += block.size[k];
        to += block.size[k + 1];
      }
    }
    size_t written = 0;
    for (size_t b = 0; b < count; ++b) {
      const size_t size = blocks[b].size[kMaxLayers];
      if (written != starts[b]) std::memmove(decoded.data() + written, decoded.data() + starts[b], size);
      written += size;
    }
    decoded.resize(written);
    view.layers_.back().text = std::move(decoded);
    return view;
  }
  bool changed() const { return !layers_.empty(); }
  std::string_view text() const { return layers_.back().text; }
  // The decoded layers, in order: the text of each, and the escapes it undid in the one before (see Unit).
  size_t layer_count() const { return layers_.size(); }
  std::string_view layer_text(size_t k) const { return layers_[k].text; }
  const auto& layer_units(size_t k) const { return layers_[k].units; }
  bool keeps_layers() const { return keeps_layers_; }
  // Whether some decoded layer may hold `bytes`: true whenever a layer was dropped.
  bool may_hold(std::string_view bytes) const {
    if (!keeps_layers_ && layers_.size() > 1) return true;
    return std::ranges::any_of(layers_, [bytes](const Layer& l) { return std::string_view(l.text).find(bytes) != std::string_view::npos; });
  }
  // Whether an escape may stand at `i`, a byte that may start one: false for one that decodes to nothing
  // there, such as a build step's "[3/40]" or "[ 42%]", a "&" of code or of a query string ("std::string&",
  // "a=1&b=2") or the "\\" of a path. Decoding asks each place on its own, so a text with no place where
  // this holds decodes to itself.
  static bool may_decode_at(std::string_view s, size_t i) {
    if (s[i] == '[') return bare_colour_length(s, i) > 0;
    if (s[i] == '%') return i + 2 < s.size() && hex_number(s.substr(i + 1, 2)) >= 0;
    if (s[i] == '\x1b') return true;
    if (!may_open_escape(s, i)) return false;
    std::string piece;
    return decode_at(s, i, piece) > 0;
  }
  // A stretch [old_start, old_end) of an old text that became [new_start, new_end) of the new one; the
  // bytes around the stretches are the same in both.
  struct Edit {
    size_t old_start, old_end, new_start, new_end;
  };
  // The view of `new_source`, made from this view of `old_source` by decoding again only around the edits
  // (in order, apart from one another). On return `edits` hold where the decoded text changed, in the same
  // form. False when a layer would come or go, or the view keeps no layers: then nothing has changed and
  // the view must be built anew.
  // `bytes_near_edits`, when given, is set to whether `bytes` stand, in some layer, on a stretch decoded
  // anew or across its edge: the rest of a layer is copied from the layer before the update, so when no
  // layer held them then, a layer holds them now only so.
  bool update(std::string_view old_source, std::string_view new_source, std::vector<Edit>& edits,
              std::string_view bytes = {}, bool* bytes_near_edits = nullptr) {
    if (!keeps_layers_) return false;
    std::vector<Layer> layers;
    layers.reserve(layers_.size());
    std::string_view old_text = old_source, new_text = new_source;
    bool near = false;
    for (const Layer& old_layer : layers_) {
      Layer layer;
      std::vector<Edit> decoded_edits;
      redecode(old_text, old_layer.units, old_layer.text, new_text, edits, &layer, decoded_edits);
      if (layer.units.empty()) return false;
      if (bytes_near_edits != nullptr && !near) near = holds_near(layer.text, decoded_edits, bytes);
      layers.push_back(std::move(layer));
      edits = std::move(decoded_edits);
      old_text = old_layer.text;
      new_text = layers.back().text;
    }
    if (layers.size() < kMaxLayers) {
      // The last text decoded to nothing: it must still do so where it changed.
      std::vector<Edit> unused;
      if (redecode(old_text, {}, old_text, new_text, edits, nullptr, unused)) return false;
    }
    layers_ = std::move(layers);
    if (bytes_near_edits != nullptr) *bytes_near_edits = near;
    return true;
  }
  // Whether `bytes` stand in `text` on one of the stretches [new_start, new_end) of `edits` (in order) or
  // across one's edge.
  static bool holds_near(std::string_view text, const std::vector<Edit>& edits, std::string_view bytes) {
    const size_t reach = bytes.empty() ? 0 : bytes.size() - 1;
    size_t read_to = 0;  // the end of the last stretch read: stretches that come closer are read on from there
    for (const Edit& e : edits) {
      const size_t from = std::max(read_to, e.new_start > reach ? e.new_start - reach : 0);
      const size_t to = std::min(text.size(), e.new_end + reach);
      if (to > from && to - from >= bytes.size() && text.substr(from, to - from).find(bytes) != std::string_view::npos) {
        return true;
      }
      read_to = std::max(read_to, to > reach ? to - reach : 0);
    }
    return false;
  }
  // The first and the end offset, in the source, of a stretch of the decoded text, widened to whole
  // escapes.
  Span to_source(Span span) const {
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) span = {it->map_start(span.start), it->map_end(span.end)};
    return span;
  }

 private:
  static constexpr int kMaxLayers = 3;
  struct Layer;
  std::vector<Layer> layers_;
  bool keeps_layers_ = true;
  // One escape: `dlen` decoded bytes at `d` from `olen` source bytes at `o`; bytes between escapes are copied.
  struct Unit {
    size_t d, o, dlen, olen;
  };
  // A whole document's decoded text and its escapes lie in pages of their own, given back to the system
  // once the view is dropped: not left behind with the process while the roads run.
  using Text = std::basic_string<char, std::char_traits<char>, ql::core::utils::PageAllocator<char>>;
  using Units = std::vector<Unit, ql::core::utils::PageAllocator<Unit>>;
  struct Layer {
    Text text;
    Units units;  // in order; both `d` and `d + dlen` increase with it (not strictly)
    // Escapes that decode to nothing at an edge of a stretch stay outside it; an escape the edge falls
    // inside of is taken whole.
    size_t map_start(size_t p) const {
      auto it = std::upper_bound(units.begin(), units.end(), p, [](size_t v, const Unit& u) { return v < u.d; });
      if (it == units.begin()) return p;
      const Unit& u = *std::prev(it);  // the last escape that starts at or before p
      if (u.d + u.dlen > p) return u.o;
      return u.o + u.olen + (p - u.d - u.dlen);
    }
    size_t map_end(size_t p) const {
      auto it = std::lower_bound(units.begin(), units.end(), p, [](const Unit& u, size_t v) { return u.d < v; });
      if (it == units.begin()) return p;
      const Unit& u = *std::prev(it);  // the last escape that starts before p
      if (u.d + u.dlen > p) return u.o + u.olen;
      return u.o + u.olen + (p - u.d - u.dlen);
    }
  };

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
    return -1;
  }
  static long hex_number(std::string_view s) {
    long v = 0;
    for (char c : s) {
      const int h = hex_value(c);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return s.empty() ? -1 : v;
  }
  // The length of a terminal escape sequence at `i` (an ESC byte), 1 for a lone ESC.
  static size_t escape_sequence_length(std::string_view s, size_t i) {
    if (i + 1 >= s.size()) return 1;
    const char c = s[i + 1];
    if (c == '[') {
      size_t j = i + 2;
      while (j < s.size() && s[j] >= 0x30 && s[j] <= 0x3F) ++j;
      while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2F) ++j;
      return j < s.size() && s[j] >= 0x40 && s[j] <= 0x7E ? j + 1 - i : 1;
    }
    if (c == ']') {  // operating-system command, ended by BEL or ESC backslash
      for (size_t j = i + 2; j < s.size() && j < i + 512; ++j) {
        if (s[j] == '\a') return j + 1 - i;
        if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') return j + 2 - i;
      }
      return 1;
    }
    return (c >= '@' && c <= 'Z') || c == '-' || c == '_' ? 2 : 1;
  }
  // A bare colour code "[1;31m" whose ESC was lost, kept when a lone "]" follows it ("window [5m]").
  static size_t bare_colour_length(std::string_view s, size_t i) {
    size_t j = i + 1;
    while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
    if (j == i + 1 || j >= s.size() || s[j] != 'm') return 0;
    ++j;
    if (j < s.size() && s[j] == ']' && (j + 1 == s.size() || s[j + 1] != '[')) return 0;
    return j - i;
  }
  // An escaped ESC of `n` bytes at `i`: with the control sequence after it, one escape that decodes to
  // nothing ("\u001b[1m"); alone, an ESC.
  static size_t escaped_escape(std::string_view s, size_t i, size_t n, std::string& out) {
    if (i + n < s.size() && s[i + n] == '[') {
      size_t j = i + n + 1;
      while (j < s.size() && s[j] >= 0x30 && s[j] <= 0x3F) ++j;
      while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2F) ++j;
      if (j < s.size() && s[j] >= 0x40 && s[j] <= 0x7E) return j + 1 - i;
    }
    out += '\x1b';
    return n;
  }
  // The escape at `i`: how many source bytes it takes and what it decodes to; 0 when none stands there.
  static size_t decode_at(std::string_view s, size_t i, std::string& out) {
    const char c = s[i];
    if (c == '\x1b') return escape_sequence_length(s, i);
    if (c == '[') return bare_colour_length(s, i);
    if (c == '%') {
      if (i + 2 >= s.size()) return 0;
      const long v = hex_number(s.substr(i + 1, 2));
      if (v < 0) return 0;
      out += static_cast<char>(v);
      return 3;
    }
    if (c == '&') {
      // Every entity goes on with one of these: a "&" in code or a query string is passed over at once.
      if (i + 1 >= s.size() || std::string_view("qalg#").find(s[i + 1]) == std::string_view::npos) return 0;
      static constexpr std::pair<std::string_view, char> kEntities[] = {
          {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}};
      for (const auto& [entity, ch] : kEntities) {
        if (s.substr(i).starts_with(entity)) {
          out += ch;
          return entity.size();
        }
      }
      if (i + 3 < s.size() && s[i + 1] == '#') {
        const size_t semi = s.find(';', i + 2);
        if (semi == std::string_view::npos || semi > i + 9) return 0;
        const bool hex = s[i + 2] == 'x' || s[i + 2] == 'X';
        const std::string_view digits = s.substr(i + (hex ? 3 : 2), semi - i - (hex ? 3 : 2));
        long v = -1;
        if (hex) {
          v = hex_number(digits);
        } else if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char d) { return d >= '0' && d <= '9'; })) {
          v = std::stol(std::string(digits));
        }
        if (v < 0 || v > 0x10FFFF) return 0;
        utils::append_utf8(out, static_cast<char32_t>(v));
        return semi + 1 - i;
      }
      return 0;
    }
    if (c != '\\' || i + 1 >= s.size()) return 0;
    switch (s[i + 1]) {
      case '"': out += '"'; return 2;
      case '\\': out += '\\'; return 2;
      case '/': out += '/'; return 2;
      case '\'': out += '\''; return 2;
      case 'n': out += '\n'; return 2;
      case 'r': out += '\r'; return 2;
      case 't': out += '\t'; return 2;
      case 'e':
        if (i + 2 < s.size() && s[i + 2] == '[') return escaped_escape(s, i, 2, out);
        return 0;
      case '0':
        if (s.substr(i + 1, 3) == "033") return escaped_escape(s, i, 4, out);
        return 0;
      case 'x': {
        const long v = i + 3 < s.size() ? hex_number(s.substr(i + 2, 2)) : -1;
        if (v < 0 || v >= 0x80) return 0;
        if (v == 0x1b) return escaped_escape(s, i, 4, out);
        out += static_cast<char>(v);
        return 4;
      }
      case 'u': {
        const long hi = i + 5 < s.size() ? hex_number(s.substr(i + 2, 4)) : -1;
        if (hi < 0) return 0;
        if (hi >= 0xD800 && hi < 0xDC00 && s.substr(i + 6, 2) == "\\u") {
          const long lo = i + 11 < s.size() ? hex_number(s.substr(i + 8, 4)) : -1;
          if (lo >= 0xDC00 && lo < 0xE000) {
            utils::append_utf8(out, static_cast<char32_t>(0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00)));
            return 12;
          }
        }
        if (hi == 0x1b) return escaped_escape(s, i, 6, out);
        utils::append_utf8(out, hi >= 0xD800 && hi < 0xE000 ? char32_t{0xFFFD} : static_cast<char32_t>(hi));
        return 6;
      }
      default:
        return 0;
    }
  }
  static bool may_start_escape(char c) { return escape_start_bytes()[static_cast<unsigned char>(c)]; }

  // The decoded place of a place of the source where decoding stands between escapes.
  static size_t decoded_at(const Units& units, size_t p) {
    auto it = std::lower_bound(units.begin(), units.end(), p, [](const Unit& u, size_t v) { return u.o < v; });
    if (it == units.begin()) return p;
    const Unit& u = *std::prev(it);
    return u.d + u.dlen + (p - u.o - u.olen);
  }
  // The end of the escape that `p` lies inside of (after its first byte), else `p`: the first place at
  // or after `p` where decoding stands between escapes.
  static size_t scan_place_from(const Units& units, size_t p) {
    auto it = std::lower_bound(units.begin(), units.end(), p, [](const Unit& u, size_t v) { return u.o < v; });
    if (it == units.begin()) return p;
    const Unit& u = *std::prev(it);
    return u.o + u.olen > p ? u.o + u.olen : p;
  }
  static bool is_scan_place(const Units& units, size_t p) { return scan_place_from(units, p) == p; }

  // One layer of `new_text` from the layer `old_units`/`old_decoded` of `old_text`, `new_text` being
  // `old_text` with `edits` made. Decoding reads only forward from where it stands; an escape never
  // reads over a line end, except an operating-system command, which reads at most 512 bytes. So from
  // a line start 600 bytes or more before an edit, decoding the new text takes the steps it took on the
  // old one, and after the edit, once both stand between escapes at the same bytes, it takes the same
  // steps again. Only the stretches between such places are decoded anew; the rest is copied. Gives
  // whether any escape was found in the stretches decoded anew; with `out` null only that is found.
  static bool redecode(std::string_view old_text, const Units& old_units, std::string_view old_decoded,
                       std::string_view new_text, const std::vector<Edit>& edits, Layer* out,
                       std::vector<Edit>& decoded_edits) {
    constexpr size_t kReach = 600;
    if (out != nullptr) {
      // The new layer is about the old one's size: sized once, it is not copied as it grows.
      const size_t grown = new_text.size() > old_text.size() ? new_text.size() - old_text.size() : 0;
      out->text.reserve(old_decoded.size() + grown);
      out->units.reserve(old_units.size() + edits.size() + 8);
    }
    bool found = false;
    size_t cursor = 0;        // a place of the old text where decoding stands; all before it is done
    size_t unit_index = 0;    // the first old unit at or after `cursor`
    auto copy_old = [&](size_t to, long shift, long decoded_shift) {
      if (out == nullptr) return;
      out->text.append(old_decoded.substr(decoded_at(old_units, cursor), decoded_at(old_units, to) - decoded_at(old_units, cursor)));
      while (unit_index < old_units.size() && old_units[unit_index].o < to) {
        Unit u = old_units[unit_index++];
        u.o = static_cast<size_t>(static_cast<long>(u.o) + shift);
        u.d = static_cast<size_t>(static_cast<long>(u.d) + decoded_shift);
        out->units.push_back(u);
      }
    };
    long shift = 0;  // new place minus old place, after the edits done
    std::string piece;
    for (size_t k = 0; k < edits.size();) {
      // Where decoding starts again: a line start far enough before the edit, and between escapes.
      size_t from = 0;
      if (edits[k].old_start > kReach) {
        const size_t nl = old_text.rfind('\n', edits[k].old_start - kReach - 1);
        from = nl == std::string_view::npos ? 0 : nl + 1;
      }
      from = scan_place_from(old_units, std::max(from, cursor));
      const long decoded_shift = out ? static_cast<long>(out->text.size()) - static_cast<long>(decoded_at(old_units, cursor)) : 0;
      copy_old(from, shift, decoded_shift);
      const size_t old_decoded_from = decoded_at(old_units, from);
      const size_t new_decoded_from = out ? out->text.size() : 0;
      size_t i = static_cast<size_t>(static_cast<long>(from) + shift), copied = i;
      size_t last = k;  // the last edit taken into this stretch
      size_t old_to = old_text.size();
      for (;;) {
        while (last + 1 < edits.size() && edits[last + 1].new_start <= i) ++last;
        if (i < edits[last].new_end) {
          // Before the end of the edit decoding cannot stop, and only a byte that may start an escape can
          // take one: the bytes up to the next such byte (or that end) are passed over at once.
          const size_t next = next_escape_open(new_text, i, edits[last].new_end);
          if (next > i) {
            i = next;
            continue;
          }
        }
        if (i >= edits[last].new_end && (last + 1 == edits.size() || i < edits[last + 1].new_start)) {
          const long after = static_cast<long>(edits[last].new_end) - static_cast<long>(edits[last].old_end);
          const size_t old_place = static_cast<size_t>(static_cast<long>(i) - after);
          if (old_place >= edits[last].old_end && is_scan_place(old_units, old_place)) {
            old_to = old_place;
            shift = after;
            break;
          }
        }
        if (i >= new_text.size()) {
          shift = static_cast<long>(new_text.size()) - static_cast<long>(old_text.size());
          break;
        }
        const size_t n = take_escape(new_text, i, copied, piece, out);
        found = found || n > 0;
        i += std::max<size_t>(n, 1);
      }
      if (out != nullptr) {
        out->text.append(new_text.substr(copied, i - copied));
        decoded_edits.push_back({old_decoded_from, decoded_at(old_units, old_to), new_decoded_from, out->text.size()});
      }
      cursor = old_to;
      while (unit_index < old_units.size() && old_units[unit_index].o < cursor) ++unit_index;
      k = last + 1;
    }
    if (out != nullptr) {
      const long decoded_shift = static_cast<long>(out->text.size()) - static_cast<long>(decoded_at(old_units, cursor));
      copy_old(old_text.size(), shift, decoded_shift);
    }
    return found;
  }
  // Where a layer's escapes may start, in a text decoded from another one by undoing `before`: only on
  // the lines that hold what those escapes became. Every other escape start was read in the text before,
  // with the same bytes after it as far as decoding reads them (an escape neither holds nor reads past a
  // line end, nor reads back), and was undone there already. An operating-system command reads on over
  // line ends: a text that may hold one, and the first layer, are read whole.
  class EscapeLines {
   public:
    EscapeLines(std::string_view s, const Units* before) : s_(s), before_(before) {
      if (before_ != nullptr && s.find(kTerminalCommand) != std::string_view::npos) before_ = nullptr;
    }
    // The first byte at or after `i` that may start an escape of this layer (see may_open_escape: the
    // other bytes that may start one take none there); the text's size when none.
    size_t next(size_t i) {
      if (before_ == nullptr) return next_escape_open(s_, i, s_.size());
      for (;;) {
        if (i >= end_ && !next_lines(i)) return s_.size();
        i = std::max(i, start_);
        const size_t at = next_escape_open(s_, i, end_);
        if (at < end_) return at;
        i = end_;
      }
    }

   private:
    // The lines of the next undone escapes that end after `i`, joined while they touch: [start_, end_).
    bool next_lines(size_t i) {
      constexpr size_t npos = std::string_view::npos;
      const auto line_end = [&](size_t p) {
        const size_t nl = s_.find('\n', p);
        return nl == npos ? s_.size() : nl + 1;
      };
      const Units& units = *before_;
      while (k_ < units.size() && line_end(units[k_].d + units[k_].dlen) <= i) ++k_;
      if (k_ == units.size()) return false;
      const size_t nl = units[k_].d == 0 ? npos : s_.rfind('\n', units[k_].d - 1);
      start_ = nl == npos ? 0 : nl + 1;
      end_ = line_end(units[k_].d + units[k_].dlen);
      while (++k_ < units.size() && units[k_].d <= end_) end_ = std::max(end_, line_end(units[k_].d + units[k_].dlen));
      return true;
    }
    std::string_view s_;
    const Units* before_;
    size_t k_ = 0, start_ = 0, end_ = 0;
  };
  // The escape at `i` decoded into `piece`; how many bytes it takes, 0 when none stands there.
  static size_t escape_at(std::string_view s, size_t i, std::string& piece) {
    if (!may_start_escape(s[i])) return 0;
    piece.clear();
    return decode_at(s, i, piece);
  }
  // The escape at `i`, when one stands there, added to `layer` (when given) after the bytes since `copied`;
  // how many bytes it takes, 0 when none.
  static size_t take_escape(std::string_view s, size_t i, size_t& copied, std::string& piece, Layer* layer) {
    const size_t n = escape_at(s, i, piece);
    if (n == 0) return 0;
    if (layer != nullptr) {
      if (layer->units.empty()) layer->text.reserve(s.size());
      layer->text.append(s.substr(copied, i - copied));
      layer->units.push_back({layer->text.size(), i, piece.size(), n});
      layer->text += piece;
    }
    copied = i + n;
    return n;
  }
  // decode_layer of `layer.text` over itself, with the same units: every escape decodes to no more
  // bytes than it takes, so what is written never passes what is still to be read. The text is left as
  // it was when it holds no escape.
  static bool decode_layer_in_place(Layer& layer, const Units* before) {
    const size_t size = decode_over(layer.text.data(), layer.text.size(), before, layer.units);
    if (layer.units.empty()) return false;
    layer.text.resize(size);
    return true;
  }
  // The same over the `size` bytes at `data`: the escapes go to `units`, and the decoded length comes back
  // (`size` when none was found, the bytes untouched).
  static size_t decode_over(char* data, size_t size, const Units* before, Units& units) {
    const std::string_view s(data, size);
    size_t i = 0, copied = 0, written = 0;
    const size_t first = units.size();
    std::string piece;
    EscapeLines lines(s, before);
    while ((i = lines.next(i)) < s.size()) {
      const size_t n = escape_at(s, i, piece);
      if (n > 0) {
        std::memmove(data + written, s.data() + copied, i - copied);
        written += i - copied;
        units.push_back({written, i, piece.size(), n});
        std::memcpy(data + written, piece.data(), piece.size());
        written += piece.size();
        copied = i + n;
      }
      i += std::max<size_t>(n, 1);
    }
    if (units.size() == first) return size;
    std::memmove(data + written, s.data() + copied, s.size() - copied);
    return written + s.size() - copied;
  }
  // `before`: the escapes the layer before undid to make `s` (none for the first layer).
  static bool decode_layer(std::string_view s, Layer& layer, const Units* before) {
    size_t i = 0, copied = 0;
    std::string piece;
    EscapeLines lines(s, before);
    while ((i = lines.next(i)) < s.size()) i += std::max<size_t>(take_escape(s, i, copied, piece, &layer), 1);
    if (layer.units.empty()) return false;
    layer.text.append(s.substr(copied));
    return true;
  }
};

// Where the rules' words stand in the decoded form of a text, from where they stand in the text (see
// RuleAnchors): layer by layer, each from the one before. Nothing when the view keeps no layers.
std::optional<RuleAnchors> decoded_anchors_from(const RuleAnchors& of_text, const DecodedView& view) {
  if (!view.keeps_layers() || !view.changed()) return std::nullopt;
  std::optional<RuleAnchors> anchors;
  for (size_t k = 0; k < view.layer_count(); ++k) {
    RuleAnchors next(anchors ? *anchors : of_text, view.layer_text(k), view.layer_units(k));
    anchors = std::move(next);
  }
  return anchors;
}

// The places of the rules from `first_rule` on in `text`, made from a text whose places `before` holds by
// the edits `edits` (in order, apart; the bytes around them the same in both): those around an edit found
// anew, the others moved. Nothing when the edits stand closer than kEditsApart bytes on average: the lines
// around them are then most of the text, and each rule still to run finds its own words more cheaply than
// all of them are found again.
std::optional<RuleAnchors> anchors_after_edits(const RuleAnchors& before, std::string_view text,
                                               const std::vector<DecodedView::Edit>& edits, size_t first_rule) {
  constexpr size_t kEditsApart = 512;
  if (edits.size() * kEditsApart > text.size()) return std::nullopt;
  struct Unit {
    size_t d, o, dlen, olen;
  };
  std::vector<Unit> units;
  units.reserve(edits.size());
  for (const DecodedView::Edit& e : edits) units.push_back({e.new_start, e.old_start, e.new_end - e.new_start, e.old_end - e.old_start});
  return std::optional<RuleAnchors>(std::in_place, before, text, units, first_rule);
}

// Whether the text may hold an escape that decoding undoes; false only when it holds none.
bool may_hold_escapes(std::string_view text) {
  // ESC is taken as it stands; "\\", "&", "[" and "%" only where they decode (read in the whole text).
  // One search for the five bytes passes over most texts, which hold none; from the first one on, one
  // search per byte, in blocks on the pool for a long text.
  return utils::any_block(text.size(), [text](size_t begin, size_t end) {
    const std::string_view head = text.substr(0, end);
    begin = core::path_optimizer::token_boundary::find_any_byte(head, "\x1b\\&[%", begin);
    if (begin == std::string_view::npos) return false;
    if (head.find('\x1b', begin) != std::string_view::npos) return true;
    for (const char c : {'\\', '&', '[', '%'}) {
      for (size_t i = head.find(c, begin); i != std::string_view::npos; i = head.find(c, i + 1)) {
        if (DecodedView::may_decode_at(text, i)) return true;
      }
    }
    return false;
  });
}

// Sorts the stretches and joins those that overlap or touch.
void merge_spans(std::vector<Span>& spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start || (a.start == b.start && a.end > b.end); });
  size_t w = 0;
  for (const Span& s : spans) {
    if (w > 0 && s.start <= spans[w - 1].end) {
      spans[w - 1].end = std::max(spans[w - 1].end, s.end);
    } else {
      spans[w++] = s;
    }
  }
  spans.resize(w);
}

// The secret stretches of one built-in rule in `text`; `anchors`: where the rules' words stand in it, when
// a scan has found that already.
// `matches`, when given, gets every match of the rule's pattern, taken or turned down (for a rule that
// finds its stretches its own way, the matches of the pattern that tells whether it applies, the scan
// stopping once they are more than max_pattern_matches).
void find_spans(const RedactionRule& rule, std::string_view text, std::vector<Span>& out,
                const RuleAnchors* anchors = nullptr, std::vector<Span>* matches = nullptr) {
  const std::vector<size_t>* places =
      anchors == nullptr ? nullptr : &anchors->of_rule(static_cast<size_t>(&rule - builtin_rules().data()));
  if (rule.find == nullptr) {
    find_by_pattern(rule, text, out, places, matches);
    return;
  }
  if (rule.find == find_values_under_keys) {
    values_under_keys(rule, text, out, places, matches);
    return;
  }
  rule.find(rule, text, out);
  if (matches != nullptr) {
    RuleScan scan(rule, text, std::nullopt, places);
    for (size_t pos = 0; pos <= text.size() && matches->size() <= max_pattern_matches(text.size());) {
      const std::optional<utils::Captures> c = scan.next(pos);
      if (!c) break;
      matches->push_back({c->start(0), c->end(0)});
      pos = c->end(0) > c->start(0) ? c->end(0) : c->start(0) + 1;
    }
  }
}

// The lines of `text` within two lines of one that holds a rule word, each with its line end, in order
// (overlapping stretches joined), after a line feed when the first of them does not start the text (each
// later stretch follows the line end of the one before).
// Every match of a rule holds a word and reaches over at most one line end besides the one it may start
// on, so it lies in one of these stretches with the same kind of byte on either side (a line feed or an
// edge of the text): the rules this text matches are among those that match `text`. A rule may match
// across two stretches too: one more flag, never one less. Nothing when they would hold more than
// `limit` bytes.
// `copied`, when given, gets where each stretch was copied from and to.
std::optional<std::string> lines_around_rule_words(std::string_view text, size_t limit, const std::vector<size_t>& words,
                                                   std::vector<RuleAnchors::Copied>* copied = nullptr) {
  constexpr size_t kLinesAround = 2;
  constexpr size_t npos = std::string_view::npos;
  // The lines are found around the words alone (a text whose words stand far apart is not read for
  // every line start): back from a word's line to the line start two lines up, forward to the end of
  // the line two lines down, neither reading past the lines taken already.
  const auto line_end = [text](size_t at) {
    const size_t nl = text.find('\n', at);
    return nl == npos ? text.size() : nl + 1;
  };
  std::string out;
  size_t taken = 0;  // a line start: the lines before it are in `out` or left out
  auto next = words.begin();
  for (size_t pos = 0; pos < text.size();) {
    next = std::lower_bound(next, words.end(), pos);
    if (next == words.end()) break;
    const size_t word = *next;
    size_t first = utils::line_start_at(text, word);
    for (size_t up = 0; up < kLinesAround && first > taken; ++up) first = utils::line_start_at(text, first - 1);
    first = std::max(first, taken);
    const size_t word_line_end = line_end(word);
    size_t last = word_line_end;
    for (size_t down = 0; down < kLinesAround && last < text.size(); ++down) last = line_end(last);
    if (last > first && out.size() + 1 + (last - first) > limit) return std::nullopt;
    if (out.empty() && first > 0) out += '\n';
    if (last > first) {
      if (copied != nullptr) copied->push_back({first, last, out.size()});
      out.append(text.substr(first, last - first));
    }
    taken = std::max(taken, last);
    pos = word_line_end;
  }
  return out;
}

// The places RuleAnchors::around finds, asked of the sets of rule_words() one after the other.
std::vector<size_t> around_one_set_at_a_time(std::string_view text) {
  std::vector<size_t> places;
  for (const auto& set : rule_words()) {
    for (size_t at = set.anchor_at_or_after(text, 0); at != std::string_view::npos; at = set.anchor_at_or_after(text, at + 1)) {
      places.push_back(at);
    }
  }
  std::sort(places.begin(), places.end());
  places.erase(std::unique(places.begin(), places.end()), places.end());
  return places;
}

// Which rules match `text`, one flag a rule (and, for a long text, now and then one more: see
// lines_around_rule_words). Only the rules from `first` on that `known` (when given) does not flag yet are
// asked, each by its own pattern around its own words, stopping at its first match; the others stay 0.
// `whole`, when given, receives where the rules' words stand in `text` (when a scan found that); `found`,
// when given, is where they stand already: no scan of the text is made for them.
std::vector<char> rules_matching(std::string_view text, size_t first = 0, const std::vector<char>* known = nullptr,
                                 std::optional<RuleAnchors>* whole = nullptr, std::optional<RuleAnchors> found = std::nullopt) {
  // A long text is asked only around its rule words, unless a character that folds to a letter may stand
  // for one, or the lines around its words make up more than a quarter of it (each rule reads only the
  // lines around its own words anyway).
  // The words are found in one scan of the text asked.
  constexpr size_t kAskAroundWordsFrom = size_t{1} << 10;
  const std::vector<RedactionRule>& rules = builtin_rules();
  // When the places are not handed back, only the words of the rules asked are looked for, and the text is
  // cut around their places: every match of a rule holds one of its own.
  uint64_t asked = 0;
  for (size_t i = first; i < rules.size(); ++i) {
    if (known == nullptr || (*known)[i] == 0) asked |= uint64_t{1} << i;
  }
  const bool asked_alone = whole == nullptr && !found;
  std::optional<std::string> around;
  std::optional<RuleAnchors> anchors;
  if (!t_plain_rules) {
    if (found) {
      anchors = std::move(found);
    } else if (asked_alone) {
      anchors.emplace(text, asked);
    } else {
      anchors.emplace(text);
    }
  }
  // Whether the text asked holds a folded character, once it is known: the lines cut around the words of a
  // text that holds none hold none either (each piece is whole lines of it, joined after a line feed).
  std::optional<bool> folds;
  if (text.size() >= kAskAroundWordsFrom && !*(folds = holds_folded_letter(text))) {
    std::vector<RuleAnchors::Copied> copied;
    const std::vector<size_t> words =
        !anchors ? around_one_set_at_a_time(text) : asked_alone ? anchors->of_rules(asked) : anchors->around();
    around = lines_around_rule_words(text, text.size() / 4, words, anchors ? &copied : nullptr);
    if (around) {
      text = *around;
      if (anchors) {
        // The places of the lines around the words follow from those of the whole text.
        RuleAnchors moved(*anchors, copied);
        if (whole != nullptr) *whole = std::move(*anchors);
        anchors = std::move(moved);
      }
    }
  }
  std::vector<char> hit(rules.size(), 0);
  if (!folds) folds = holds_folded_letter(text);
  for (size_t i = first; i < rules.size(); ++i) {
    if (known != nullptr && (*known)[i] != 0) continue;
    // A rule whose words the text does not hold, read through them (no folded letter may stand for one),
    // matches nowhere: settled as RuleScan::any settles it, without making the scan.
    if (!t_plain_rules && anchors->of_rule(i).empty() && !rules[i].words.empty() && !(rules[i].words_any_case && *folds)) {
      continue;
    }
    hit[i] = (t_plain_rules ? rules[i].pattern().is_match(text) : RuleScan(rules[i], text, *folds, &anchors->of_rule(i)).any()) ? 1 : 0;
  }
  if (whole != nullptr && anchors && !around) *whole = std::move(*anchors);
  return hit;
}

// Whether some rule matches `text` as written (now and then true when none does: see
// lines_around_rule_words), each rule's pattern reading only the lines around its own words that pass
// its anchor test. The text is asked in blocks, each read with the lines that start in it and the two
// lines after them: no rule's pattern reaches over more than one line end (a match may start on the line
// end before its line) and none looks farther than one byte around a match, so every match of the whole
// text lies whole in some block, where it matches too (the start of a block may let a pattern match that
// the whole text does not, never the other way round). The first block is asked on this thread, where a
// text dense with secrets says so at once; the rest in blocks on the pool when it is long. The first block
// is kept small: the pool waits while it is read, and a secret-dense text shows one in its first lines.
bool builtin_rule_matches_around_words(std::string_view text) {
  constexpr size_t npos = std::string_view::npos;
  constexpr size_t kFirstBlock = size_t{8} << 10;
  const auto holds = [text](size_t begin, size_t end) {
    size_t start = 0;
    if (begin > 0) {
      const size_t nl = text.find('\n', begin - 1);
      if (nl == npos) return false;
      start = nl + 1;
    }
    if (start >= end && begin > 0) return false;
    size_t stop = text.find('\n', end - 1);
    for (int more = 0; more < 2 && stop != npos; ++more) stop = text.find('\n', stop + 1);
    stop = stop == npos ? text.size() : stop + 1;
    const std::string_view block = text.substr(start, stop - start);
    // The block is asked from the lines of its first word on: a block without one matches no rule, and
    // the lines before them are not read for where every rule's words stand.
    const size_t from = lines_before_first_word(block, 0);
    if (from == block.size()) return false;
    const std::vector<char> flags = rules_matching(block.substr(from));
    return std::find(flags.begin(), flags.end(), 1) != flags.end();
  };
  if (text.empty()) return false;
  const size_t first = std::min(text.size(), kFirstBlock);
  if (holds(0, first)) return true;
  return first < text.size() &&
         utils::any_block(text.size() - first, [&](size_t begin, size_t end) { return holds(first + begin, first + end); });
}

// Which rules may match a text that differs from one they were asked about only in `changed` (stretches
// of the new text, in order): the flags of the old text, and those of the rules that match near a
// stretch. No rule pattern reaches over more than one line end (a match may also start on the line end
// before its line) and none looks around a match farther than one byte (\b, ^, $), so a match that the
// old text did not have touches a changed stretch, and lies within the two lines on either side of it.
// Those windows, joined by line ends, are asked in one pass: a match across two windows is one more
// rule to run, never one less. Only the rules after `after` (the one that made the change) are still to
// run, so only those not flagged yet are asked. When the windows would make up more than a quarter of the
// text, the whole text is asked instead: a rule that matches it away from the changes matched the old
// text there too, and is flagged already.
void add_rules_near_changes(std::string_view text, const std::vector<Span>& changed, size_t after,
                            std::vector<char>& hit) {
  constexpr size_t npos = std::string_view::npos;
  const size_t limit = text.size() / 4;
  std::string windows;
  size_t covered = 0;  // the end of the last window taken
  // The first line end at or after `asked` is `found`: kept, so that a text with few line ends is not
  // read to its end for every change (only bytes before `asked` are read again when asked further back).
  size_t asked = npos, found = npos;
  const auto next_line_end = [&](size_t at) {
    if (asked == npos || (at > asked && found != npos && found < at)) {
      found = text.find('\n', at);
    } else if (at < asked) {
      const size_t before = text.substr(0, asked).find('\n', at);
      if (before != npos) found = before;
    } else {
      return found;
    }
    asked = at;
    return found;
  };
  for (const Span& c : changed) {
    // Three line ends back, read no further back than the last window: what lies before it is taken.
    size_t from = c.start > 0 ? c.start - 1 : 0;
    bool reaches_covered = false;
    for (int lines = 0; lines < 3 && from > 0; ++lines) {
      const size_t nl = from - 1 < covered ? npos : text.substr(covered, from - covered).rfind('\n');
      if (nl == npos) {
        reaches_covered = true;
        break;
      }
      from = covered + nl;
    }
    if (reaches_covered) {
      from = covered;
    } else if (from > 0) {
      ++from;  // the line after that line end
    }
    size_t to = std::min(c.end + 1, text.size());
    for (int lines = 0; lines < 3 && to < text.size(); ++lines) {
      const size_t nl = next_line_end(to);
      to = nl == npos ? text.size() : nl + 1;
    }
    if (to > 0 && to <= text.size() && text[to - 1] == '\n') --to;  // up to the line end, not past it
    if (from < covered) from = covered;
    if (to <= from) continue;
    if (windows.size() + 1 + (to - from) > limit) {
      windows.clear();
      windows.shrink_to_fit();
      const std::vector<char> all = rules_matching(text, after + 1, &hit);
      for (size_t i = 0; i < hit.size(); ++i) hit[i] = static_cast<char>(hit[i] | all[i]);
      return;
    }
    if (!windows.empty() && from > covered) windows += '\n';
    windows.append(text.substr(from, to - from));
    covered = to;
  }
  if (windows.empty()) return;
  const std::vector<char> near = rules_matching(windows, after + 1, &hit);
  for (size_t i = 0; i < hit.size(); ++i) hit[i] = static_cast<char>(hit[i] | near[i]);
}

}  // namespace

namespace {

// Where the patterns of the rules match the text the rules made: every match as written, taken or turned
// down, the source of every match of its decoded form, and what the rules wrote (moved with the text as
// later rules change it). `known` only when all the rules were asked, and no operating-system command
// (ESC "]") stands in the text or in a layer of its decoded form (decoding then reads no escape over a line
// end: colour codes and the other ESC sequences end before one).
struct PatternMatches {
  bool known = false;
  std::vector<Span> spans;
};

// Where place `p` of a text stands once the stretches `from` (in order, apart) became `to`: a place inside
// a stretch moves to the start of what replaced it, or to its end when `p` ends a stretch of text.
size_t moved_place(const std::vector<Span>& from, const std::vector<Span>& to, size_t p, bool end) {
  const auto after = std::upper_bound(from.begin(), from.end(), p, [end](size_t v, const Span& s) {
    return end ? v <= s.start : v < s.start;
  });
  if (after == from.begin()) return p;
  const size_t k = static_cast<size_t>(after - from.begin()) - 1;
  if (p < from[k].end || (end && p == from[k].end)) return end ? to[k].end : to[k].start;
  return p - from[k].end + to[k].end;
}

// The rules [first, last) of the built-in list. The decoded form is read when `decoded_matters` says so,
// else when it matches a rule; what was decided goes to `decided` (when given).
struct RuleRange {
  size_t first = 0;
  size_t last = SIZE_MAX;
  std::optional<bool> decoded_matters;
  bool* decided = nullptr;
  std::optional<bool> escapes = std::nullopt;  // may_hold_escapes of the text, when the caller has asked it
  // Filled, when given, with where the rules' patterns match (see PatternMatches).
  PatternMatches* matched = nullptr;
  // Set, when given, to whether a match may reach past the lines around it: a rule that reads more lines
  // than its match (a key block, the values under a key) may match the text, as written or decoded, or an
  // operating-system command stands in it or in a layer of its decoded form (decoding may read on over
  // line ends).
  bool* reaches_far = nullptr;
};

// The rules that find private-key blocks, at the head of the list: the only ones that reach over any
// line end.
constexpr size_t kKeyBlockRules = 2;

// Room for the legend line and the line end before it, the longest they can be: a redacted text made with
// it to spare takes its legend without being moved.
constexpr size_t kLegendRoom = [] {
  size_t n = std::string_view("\r\n[legend] (irreversible)").size();
  for (const LegendEntry& entry : kLegend) n += 2 + entry.marker.size() + entry.rule_id.size();
  return n;
}();

// The rules of `range` applied to `text`; nothing when they leave it as it was (none of them matches it,
// as written or decoded, or none that matches changes it).
std::optional<std::string> apply_matching_rules(std::string_view text, std::optional<bool> text_matches,
                                                const RuleRange& range) {
  const std::vector<RedactionRule>& rules = builtin_rules();
  // When only the key-block rules run, their own patterns tell which of them match, without a pass of all
  // the rules; whether any rule matches the decoded form is one search that stops at the first match.
  // They run over a whole document: its decoded form keeps only its last layer's text, and is decoded anew
  // after a change rather than updated.
  const bool key_blocks_only = range.first == 0 && range.last <= kKeyBlockRules;
  std::optional<DecodedView> view;  // of the text as it stands, built when needed and dropped when it changes
  std::optional<bool> escapes = range.escapes;
  const auto holds_escapes = [&] {
    if (!escapes) escapes = may_hold_escapes(text);
    return *escapes;
  };
  // A whole document's view is decoded in blocks on the pool (the rules of the pieces run after it).
  const auto view_of = [&](std::string_view t) {
    if (key_blocks_only) {
      view.emplace(DecodedView::of_document(t));
    } else {
      view.emplace(t);
    }
  };
  if (range.decoded_matters.value_or(true) && holds_escapes()) view_of(text);
  // One pass tells which rules match the text, one which match its decoded form (a text without a word
  // the rules need is not asked); only those rules run, in order. A text that no rule matches, as written
  // or decoded, is left as it is.
  const auto any = [](const std::vector<char>& flags) { return std::find(flags.begin(), flags.end(), 1) != flags.end(); };
  // Where the rules' words stand in the text as it stands and in its decoded form, kept from the scan
  // that asked which rules match until the text changes.
  std::optional<RuleAnchors> now_anchors, decoded_anchors;
  const auto flags_of = [&](std::string_view t, size_t first, std::optional<RuleAnchors>& anchors,
                            std::optional<RuleAnchors> found = std::nullopt) {
    if (!key_blocks_only) return rules_matching(t, first, nullptr, &anchors, std::move(found));
    std::vector<char> flags(rules.size(), 0);
    // The rules for whole and for cut-off blocks share their pattern: it reads the text once.
    for (size_t i = first; i < range.last; ++i) {
      const bool same = i > first && rules[i].pattern.compiled == rules[i - 1].pattern.compiled;
      flags[i] = same ? flags[i - 1] : (holds_key_boundary(rules[i].pattern(), t) ? 1 : 0);
    }
    return flags;
  };
  std::vector<char> hit;
  if (text_matches ? *text_matches : may_match_builtin_rules(text)) hit = flags_of(text, 0, now_anchors);
  std::vector<char> decoded_hit;
  bool decoded_any = false;
  if (view && view->changed() && may_match_builtin_rules(view->text())) {
    // Where the words stand in the decoded form follows from where they stand in the text, but around
    // the escapes.
    decoded_hit = flags_of(view->text(), 0, decoded_anchors,
                           now_anchors ? decoded_anchors_from(*now_anchors, *view) : std::nullopt);
    decoded_any = any(decoded_hit) || (key_blocks_only && any_builtin_rule_re().is_match(view->text()));
  }
  const bool decoded_matters = range.decoded_matters.value_or(decoded_any);
  if (range.decided != nullptr) *range.decided = decoded_matters;
  // The matches are gathered while the rules run. The decoded form counts as read when the text holds no
  // escape; a rule before the range that may match is not run here, so nothing is known.
  PatternMatches* const matched = range.matched;
  if (matched != nullptr) {
    matched->spans.clear();
    const auto before_range = [&](const std::vector<char>& flags) {
      const auto end = flags.begin() + static_cast<std::ptrdiff_t>(std::min(range.first, flags.size()));
      return std::find(flags.begin(), end, 1) != end;
    };
    matched->known = !key_blocks_only && range.last >= rules.size() && text.find(kTerminalCommand) == std::string_view::npos &&
                     !before_range(hit) && !before_range(decoded_hit) &&
                     (view ? !view->may_hold(kTerminalCommand) && (decoded_matters || !any(decoded_hit)) : !holds_escapes());
  }
  if (range.reaches_far != nullptr) {
    // A rule with a finder of its own (the key blocks, the values under a key) finds stretches on more
    // lines than its match holds.
    const auto far_rule = [&](const std::vector<char>& flags) {
      for (size_t i = 0; i < flags.size(); ++i) {
        if (flags[i] != 0 && rules[i].find != nullptr) return true;
      }
      return false;
    };
    *range.reaches_far = far_rule(hit) || far_rule(decoded_hit) || text.find(kTerminalCommand) != std::string_view::npos ||
                         (view && view->may_hold(kTerminalCommand));
    // The caller then asks the whole text it stands in: the rules are not run here.
    if (*range.reaches_far) return std::nullopt;
  }
  if (!decoded_matters && !any(hit)) return std::nullopt;
  if (hit.empty()) hit.assign(rules.size(), 0);
  if (!decoded_matters) {
    view.reset();
    decoded_anchors.reset();
  }
  // The text as it stands: `text` until a rule changes it, then the copy the rules write.
  std::string current;
  std::string_view now = text;
  bool changed = false;
  // A rule that changes the text adds the rules that match near what it wrote; the decoded form is read
  // anew. After the last rule neither is needed.
  const size_t end = std::min(range.last, rules.size());
  std::vector<Span> spans, written;
  for (size_t i = range.first; i < end; ++i) {
    const RedactionRule& rule = rules[i];
    const bool last_rule = i + 1 == end;
    spans.clear();
    // Where the rules' words stand, kept from the scan that asked which rules match; after a change each
    // rule finds its own.
    const auto anchors_of = [](const std::optional<RuleAnchors>& anchors) -> const RuleAnchors* {
      return anchors ? &*anchors : nullptr;
    };
    const bool gathers = matched != nullptr && matched->known;
    std::vector<Span>* const matches = gathers ? &matched->spans : nullptr;
    if (hit[i]) find_spans(rule, now, spans, anchors_of(now_anchors), matches);
    if (gathers && matched->spans.size() > max_pattern_matches(now.size())) matched->known = false;
    if (decoded_matters) {
      if (!view) {
        view_of(now);
        decoded_anchors.reset();
        if (matched != nullptr && view->may_hold(kTerminalCommand)) matched->known = false;
      }
      if (decoded_hit.empty()) {
        decoded_hit = view->changed() ? flags_of(view->text(), i, decoded_anchors) : std::vector<char>(rules.size(), 0);
      }
      if (view->changed() && decoded_hit[i]) {
        std::vector<Span> decoded, decoded_matches;
        find_spans(rule, view->text(), decoded, anchors_of(decoded_anchors), gathers ? &decoded_matches : nullptr);
        for (const Span& s : decoded) spans.push_back(view->to_source(s));
        // The decoded scan stops at the decoded text's own limit, which is lower where decoding shortened it:
        // a list cut there is not the whole.
        if (gathers && decoded_matches.size() > max_pattern_matches(view->text().size())) matched->known = false;
        if (gathers && matched->known) {
          for (const Span& s : decoded_matches) matches->push_back(view->to_source(s));
          if (matched->spans.size() > max_pattern_matches(now.size())) matched->known = false;
        }
      }
      if (last_rule) view.reset();
    }
    if (spans.empty()) continue;
    merge_spans(spans);
    std::string out;
    out.reserve(now.size() + kLegendRoom);
    if (key_blocks_only) utils::map_in_on_pool(out.data(), out.capacity());
    written.clear();
    size_t copied = 0;
    for (const Span& s : spans) {
      out.append(now.substr(copied, s.start - copied));
      written.push_back({out.size(), out.size() + rule.marker.size()});
      out.append(rule.marker);
      copied = s.end;
    }
    out.append(now.substr(copied));
    if (out == now) continue;
    if (gathers && matched->known) {
      // The matches found so far move with the text; the lines around what was written count as matched
      // (a rule already run may match there now).
      for (Span& m : matched->spans) m = {moved_place(spans, written, m.start, false), moved_place(spans, written, m.end, true)};
      matched->spans.insert(matched->spans.end(), written.begin(), written.end());
    }
    if (last_rule) {
      now_anchors.reset();
      decoded_anchors.reset();
    } else {
      add_rules_near_changes(out, written, i, hit);
      std::vector<DecodedView::Edit> edits;
      edits.reserve(spans.size());
      for (size_t k = 0; k < spans.size(); ++k) edits.push_back({spans[k].start, spans[k].end, written[k].start, written[k].end});
      // Where the words of the rules still to run stand in what the rule made follows from where they stood
      // before, found anew only around what it wrote; the same for the decoded form when it is updated in
      // place.
      if (now_anchors) now_anchors = anchors_after_edits(*now_anchors, out, edits, i + 1);
      if (view) {
        // The decoded form is decoded again around what changed, and the rules that match near there join.
        // What a rule took may change how the escapes after it pair up (a backslash taken with a secret
        // leaves the one after it to start an escape): a command decoding finds now ends what is known.
        // The view held none before (else nothing is known), so one can only stand where it decoded anew.
        bool command = false;
        const bool watch = gathers && matched->known;
        if (!view->update(now, out, edits, kTerminalCommand, watch ? &command : nullptr)) {
          view.reset();
          decoded_hit.clear();
          decoded_anchors.reset();
        } else if (view->changed()) {
          if (watch && command) matched->known = false;
          if (decoded_anchors) decoded_anchors = anchors_after_edits(*decoded_anchors, view->text(), edits, i + 1);
          std::vector<Span> decoded_written;
          decoded_written.reserve(edits.size());
          for (const DecodedView::Edit& e : edits) decoded_written.push_back({e.new_start, e.new_end});
          add_rules_near_changes(view->text(), decoded_written, i, decoded_hit);
        } else {
          decoded_anchors.reset();
        }
      } else {
        decoded_anchors.reset();
      }
    }
    current = std::move(out);
    now = current;
    changed = true;
  }
  if (!changed) return std::nullopt;
  return current;
}

std::string apply_rules(std::string_view text, std::optional<bool> text_matches, const RuleRange& range) {
  std::optional<std::string> applied = apply_matching_rules(text, text_matches, range);
  return applied ? std::move(*applied) : std::string(text);
}

}  // namespace

std::string apply_builtin_rules(std::string_view text) { return apply_rules(text, std::nullopt, {}); }

std::string apply_builtin_rules(std::string_view text, std::optional<bool> text_matches) {
  return apply_rules(text, text_matches, {});
}

std::string apply_builtin_rules_plainly(std::string_view text) {
  struct Plain {
    Plain() { t_plain_rules = true; }
    ~Plain() { t_plain_rules = false; }
  } plain;
  return apply_rules(text, std::nullopt, {});
}

size_t count_markers(std::string_view text) {
  size_t total = 0;
  for (const LegendEntry& entry : kLegend) total += count_occurrences(text, entry.marker);
  return total;
}

namespace {

// The markers that start in [begin, end) of `text` (one may run on past `end`), marked in `present`; how
// many there are, the count stopping at `enough`. A marker opens with the only "[" in it and closes with
// its only "]", so no two occurrences overlap and one look at each "[" finds them all, as count_markers
// counts them.
static_assert([] {
  for (const LegendEntry& entry : kLegend) {
    if (entry.marker.size() < 2 || entry.marker[1] < 'A' || entry.marker[1] > 'Z') return false;
  }
  return true;
}());
size_t markers_in(std::string_view text, size_t begin, size_t end, std::array<char, kLegend.size()>& present,
                  size_t enough = SIZE_MAX) {
  size_t total = 0;
  const std::string_view head = text.substr(0, end);
  for (size_t at = head.find('[', begin); at != std::string_view::npos && total < enough; at = head.find('[', at + 1)) {
    // Every marker goes on with a capital letter: a "[" of a colour code or a bracketed count is passed
    // over with one look.
    if (at + 1 >= text.size() || text[at + 1] < 'A' || text[at + 1] > 'Z') continue;
    const std::string_view rest = text.substr(at);
    for (size_t k = 0; k < kLegend.size(); ++k) {
      if (rest.starts_with(kLegend[k].marker)) {
        present[k] = 1;
        ++total;
        break;
      }
    }
  }
  return total;
}

}  // namespace

// Whether `text` holds at least `n` markers, counted as count_markers counts them: the count stops there.
bool holds_markers(std::string_view text, size_t n) {
  std::array<char, kLegend.size()> present{};
  return markers_in(text, 0, text.size(), present, n) >= n;
}

namespace {

// "[legend] <marker>=<rule id> ... (irreversible)" for the markers marked present, in legend order.
std::string legend_of(const std::array<char, kLegend.size()>& present) {
  std::string line = "[legend]";
  for (size_t i = 0; i < kLegend.size(); ++i) {
    const LegendEntry& entry = kLegend[i];
    if (!present[i]) continue;
    line += ' ';
    line += entry.marker;
    line += '=';
    line += entry.rule_id;
  }
  line += " (irreversible)";
  return line;
}

}  // namespace

std::string legend_line(std::string_view text) {
  // One look at each "[": over a whole document, in blocks on the pool.
  constexpr size_t kBlockBytes = size_t{64} << 10;
  std::array<char, kLegend.size()> present{};
  if (text.size() < 2 * kBlockBytes) {
    markers_in(text, 0, text.size(), present);
    return legend_of(present);
  }
  const size_t blocks = (text.size() + kBlockBytes - 1) / kBlockBytes;
  std::vector<std::array<char, kLegend.size()>> found(blocks);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks, 1), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t b = range.begin(); b != range.end(); ++b) {
      found[b] = {};
      markers_in(text, b * kBlockBytes, std::min(text.size(), (b + 1) * kBlockBytes), found[b]);
    }
  });
  for (const auto& block : found) {
    for (size_t k = 0; k < kLegend.size(); ++k) present[k] = static_cast<char>(present[k] | block[k]);
  }
  return legend_of(present);
}

bool is_legend_line(std::string_view line) {
  return line.starts_with("[legend] ") && line.ends_with(" (irreversible)");
}

void ShownMarkers::add(std::string_view piece) {
  markers_in(piece, 0, piece.size(), present_);
}

std::optional<std::string> ShownMarkers::legend() const {
  if (std::ranges::none_of(present_, [](char p) { return p != 0; })) return std::nullopt;
  return legend_of(present_);
}

std::string with_legend(std::string redacted) {
  if (!holds_markers(redacted, kLegendThreshold)) return redacted;
  std::string legend = legend_line(redacted);
  // The legend opens its own line, ended like the text's last line (a CRLF text stays CRLF). After a
  // carriage return at the very end the line feed alone closes that line, as it always did.
  const size_t last_end = redacted.rfind('\n');
  const bool crlf = !redacted.ends_with('\r') && last_end != std::string::npos && last_end > 0 &&
                    redacted[last_end - 1] == '\r';
  redacted += crlf ? "\r\n" : "\n";
  redacted += legend;
  return redacted;
}

namespace {

// The lines of `text`, cut at line feeds (without them; nothing after a final one). A carriage return
// before the line feed stays in its line: rules read it as a byte of its own. A `fn` that answers a bool
// stops the walk by answering false.
template <typename Fn>
void for_each_line_span(std::string_view text, Fn&& fn) {
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    if constexpr (std::is_same_v<decltype(fn(Span{})), bool>) {
      if (!fn(Span{at, end})) return;
    } else {
      fn(Span{at, end});
    }
    at = end + 1;
  }
}

std::vector<Span> lines_of(std::string_view text) {
  std::vector<Span> lines;
  for_each_line_span(text, [&](const Span& line) { lines.push_back(line); });
  return lines;
}

std::vector<uint64_t> digests_of(std::string_view text, const std::vector<Span>& lines) {
  std::vector<uint64_t> digests;
  digests.reserve(lines.size());
  for (const Span& l : lines) digests.push_back(XXH3_64bits(text.data() + l.start, l.end - l.start));
  return digests;
}

}  // namespace

std::vector<uint64_t> QuietLines::line_digests(std::string_view text) {
  // Each line hashed as it is cut (the lines as lines_of cuts them): no list of their places is made.
  std::vector<uint64_t> digests;
  for_each_line_span(text, [&](const Span& line) { digests.push_back(XXH3_64bits(text.data() + line.start, line.end - line.start)); });
  return digests;
}

uint64_t QuietLines::pair_digest(uint64_t first, uint64_t second) {
  // The two digests folded as XXH3 folds sixteen bytes (each masked by a constant of its own, their
  // 128-bit product folded to 64 bits and added to both, then avalanched), with no call: a pair is made
  // for every line of a document and of each slice asked.
  const uint64_t lo = first ^ 0x1cad21f72c81017cULL;
  const uint64_t hi = second ^ 0xdb979083e96dd4deULL;
  const unsigned __int128 product = static_cast<unsigned __int128>(lo) * hi;
  uint64_t acc = 16 + __builtin_bswap64(lo) + hi + (static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64));
  acc ^= acc >> 37;
  acc *= 0x165667919E3779F9ULL;
  return acc ^ (acc >> 32);
}

void QuietLines::add_pairs_of(std::string_view text) {
  // Blocks of about 256 KiB, each cut after a line feed, are cut into lines and hashed on the pool: a
  // block's lines are the text's lines there. A 4 MiB text is hashed by sixteen tasks, enough to keep
  // every thread busy.
  constexpr size_t kBlockBytes = size_t{256} << 10;
  std::vector<size_t> cuts = utils::line_block_starts(text, kBlockBytes);
  cuts.push_back(text.size());
  std::vector<std::vector<uint64_t>> blocks(cuts.size() - 1);
  tbb::parallel_for(size_t{0}, blocks.size(),
                    [&](size_t b) { blocks[b] = line_digests(text.substr(cuts[b], cuts[b + 1] - cuts[b])); });
  // Every block holds a line (a cut never ends the text). The pairs are written where they lie in the
  // text's order, each block's by a task of its own, the pair across a cut by the block after it: the
  // lines are never gathered into one list on this thread.
  std::vector<size_t> first_line(blocks.size() + 1, 0);
  for (size_t b = 0; b < blocks.size(); ++b) first_line[b + 1] = first_line[b] + blocks[b].size();
  if (first_line.back() < 2) return;
  const size_t first = pairs_.size();
  pairs_.resize(first + first_line.back() - 1);
  tbb::parallel_for(size_t{0}, blocks.size(), [&](size_t b) {
    const std::vector<uint64_t>& lines = blocks[b];
    uint64_t* const at = pairs_.data() + first + first_line[b];
    if (b > 0) at[-1] = pair_digest(blocks[b - 1].back(), lines.front());
    for (size_t i = 1; i < lines.size(); ++i) at[i - 1] = pair_digest(lines[i - 1], lines[i]);
  });
}

void QuietLines::add_pair_digests(const std::vector<uint64_t>& pairs) { pairs_.insert(pairs_.end(), pairs.begin(), pairs.end()); }

void QuietLines::size_slots(size_t n) {
  // More than four slots for every three digests: a free slot ends every run. The slots held before are
  // given back first.
  std::vector<uint64_t>().swap(slots_);
  slots_.assign(n + n / 3 + 1, 0);
}

bool QuietLines::take(uint64_t pair) {
  if (pair == 0) {
    std::atomic_ref<bool>(zero_known_).store(true, std::memory_order_relaxed);
    return false;
  }
  // The first slot from its own that is free or holds it already: a slot is taken by one
  // compare-and-swap, so the set holds each digest once, whichever task came first.
  for (size_t i = home_of(pair);;) {
    std::atomic_ref<uint64_t> slot(slots_[i]);
    uint64_t seen = slot.load(std::memory_order_relaxed);
    if (seen == 0 && slot.compare_exchange_strong(seen, pair, std::memory_order_relaxed)) return true;
    if (seen == pair) return false;
    if (++i == slots_.size()) i = 0;
  }
}

void QuietLines::finish() {
  // Nothing added since the set was last finished: it stays as it is. Else it keeps what it holds.
  if (pairs_.empty()) return;
  const auto gather = [this] {
    for (const uint64_t held : slots_) {
      if (held != 0) pairs_.push_back(held);
    }
  };
  const auto fill = [this] {
    size_slots(pairs_.size());
    const size_t taken = core::utils::pool_reduce(
        size_t{0}, pairs_.size(), size_t{1} << 12, size_t{0},
        [this](const tbb::blocked_range<size_t>& range, size_t count) {
          for (size_t k = range.begin(); k != range.end(); ++k) count += take(pairs_[k]) ? 1 : 0;
          return count;
        },
        std::plus<size_t>());
    std::vector<uint64_t>().swap(pairs_);
    return taken;
  };
  gather();
  const size_t distinct = fill();
  // A text that repeats its lines adds the same pairs again and again: a set that came out less than
  // half full is made again at the size of what it holds, as it is kept for the rest of the call.
  if (2 * (distinct + distinct / 3 + 1) < slots_.size()) {
    gather();
    fill();
  }
}

bool QuietLines::knows(uint64_t pair) const {
  if (pair == 0) return zero_known_;
  if (slots_.empty()) return false;
  for (size_t i = home_of(pair);;) {
    const uint64_t held = slots_[i];
    if (held == pair) return true;
    if (held == 0) return false;
    if (++i == slots_.size()) i = 0;
  }
}

std::vector<Span> QuietLines::open_stretches(std::string_view text, size_t max_bytes, size_t max_stretches) const {
  // One pass over the lines (as lines_of cuts them), each hashed once and paired with the one before it.
  std::vector<Span> open;
  size_t open_bytes = 0;
  Span before{};
  uint64_t before_digest = 0;
  size_t lines = 0;
  bool past_bound = false;
  for_each_line_span(text, [&](const Span& line) {
    const uint64_t digest = XXH3_64bits(text.data() + line.start, line.end - line.start);
    if (lines != 0 && !knows(pair_digest(before_digest, digest))) {
      if (!open.empty() && open.back().end >= before.start) {
        open_bytes += line.end - open.back().end;
        open.back().end = line.end;
      } else {
        open.push_back({before.start, line.end});
        open_bytes += line.end - before.start;
      }
      past_bound = open_bytes > max_bytes || open.size() > max_stretches;
      if (past_bound) return false;
    }
    before = line;
    before_digest = digest;
    ++lines;
    return true;
  });
  if (past_bound) return open;
  if (lines == 1) open.push_back(before);  // a text of one line is asked whole
  return open;
}

PrivacyPlugin PrivacyPlugin::base() { return PrivacyPlugin(std::vector<UserPattern>{}, Allowlist{}); }

PrivacyPlugin PrivacyPlugin::make() {
  std::vector<std::string> warnings;
  auto patterns = load_custom_patterns(std::string(kRulesFile), &warnings);
  auto allowlist = load_allowlist(std::string(kAllowlistFile), &warnings);
  PrivacyPlugin plugin(std::move(patterns), std::move(allowlist));
  plugin.warnings_ = std::move(warnings);
  return plugin;
}

PrivacyPlugin::PrivacyPlugin() : PrivacyPlugin(make()) {}

PrivacyPlugin::PrivacyPlugin(std::vector<UserPattern> custom_patterns, Allowlist allowlist)
    : custom_patterns_(std::move(custom_patterns)), allowlist_(std::move(allowlist)) {
  (void)rule_words_and_folded_letters();
}

std::vector<UserPattern> PrivacyPlugin::load_custom_patterns(const std::filesystem::path& path,
                                                             std::vector<std::string>* warnings) {
  std::vector<UserPattern> patterns;
  FileWarnings warn(path, warnings);
  size_t taken = 0, beyond = 0;
  // Instructions left to compile. Each pattern may build at most what is left (within its own cap); a
  // kept pattern uses its program's size, one that did not fit uses all it was allowed. Patterns that do
  // not parse cost next to nothing and use none.
  size_t left = kMaxTotalProgramSize;
  for_each_entry(path, warn, [&](size_t number, std::string_view line) {
    if (taken == kMaxUserPatterns || left == 0) {
      ++beyond;
      return true;
    }
    ++taken;
    if (line.size() > kMaxPatternBytes) {
      warn.line(number, "longer than " + std::to_string(kMaxPatternBytes) + " bytes");
      return true;
    }
    const int64_t max_mem =
        std::clamp(static_cast<int64_t>(left) * kBytesPerInstruction, kMinPatternMaxMem, kPatternMaxMem);
    bool too_large = false;
    std::unique_ptr<Regex> re = Regex::compile_bounded(line, max_mem, nullptr, &too_large);
    if (re == nullptr) {
      if (too_large) left -= std::min(left, static_cast<size_t>(max_mem / kBytesPerInstruction));
      // The pattern is not quoted: it may spell out the very secret it is meant to hide.
      warn.line(number, too_large ? "pattern too large to compile" : "does not compile as a pattern");
      return true;
    }
    const size_t size = re->program_size();
    if (size > left) {
      left = 0;
      warn.line(number, "pattern too large for what the lines before it left of the compile budget");
      return true;
    }
    left -= size;
    patterns.emplace_back(std::move(re));
    return true;
  });
  if (beyond > 0) {
    warn.file(std::to_string(beyond) + " pattern line" + (beyond == 1 ? "" : "s") + " past the first " +
              std::to_string(kMaxUserPatterns) + " or past the compile budget skipped");
  }
  return patterns;
}

Allowlist PrivacyPlugin::load_allowlist(const std::filesystem::path& path, std::vector<std::string>* warnings) {
  Allowlist allowlist;
  FileWarnings warn(path, warnings);
  for_each_entry(path, warn, [&](size_t, std::string_view line) {
    allowlist.emplace(line);
    return true;
  });
  return allowlist;
}

std::string PrivacyPlugin::redact_plain(std::string_view text, size_t growth_allowance,
                                        std::optional<bool> text_matches) const {
  std::string current = apply_builtin_rules(text, text_matches);
  if (custom_patterns_.empty()) return current;
  UserStageBudget budget{4 * current.size() + growth_allowance, 2 * current.size() + kUserMatchAllowance};
  for (const UserPattern& pattern : custom_patterns_) current = apply_user_pattern(*pattern, current, allowlist_, budget);
  return current;
}

std::string PrivacyPlugin::redact_text(std::string_view text) const { return redact_plain(text); }

namespace {

// What the call memo keeps the quiet line pairs of the call's redacted text under (one entry a call: the
// text redacted last).
constexpr char kQuietLinesTag = 0;

// Whether the built-in rules change `text`, whose line pairs outside the `open` stretches no rule
// matches, asked between safe cuts: the text redacts as its parts between any of its safe cuts do, and
// a part with no open line has only pairs no rule matches. Each open stretch is asked with the part from
// the last safe cut before it to the first one after it (overlapping parts joined). Nothing when the text
// may hold a key block (it has no safe cuts then) or the parts would make up more than half of it.
std::optional<bool> rules_change_between_safe_cuts(std::string_view text, const std::vector<Span>& open) {
  if (text.find("PRIVATE KEY") != std::string_view::npos) return std::nullopt;
  // Only the cuts up to the first one past the last stretch are read.
  const std::vector<size_t> cuts = open.empty() ? std::vector<size_t>{} : safe_cuts_through(text, 1, open.back().end);
  std::vector<Span> parts;
  size_t part_bytes = 0;
  for (const Span& stretch : open) {
    const auto after = std::upper_bound(cuts.begin(), cuts.end(), stretch.start);
    const size_t from = after == cuts.begin() ? 0 : *std::prev(after);
    const auto past = std::upper_bound(cuts.begin(), cuts.end(), stretch.end);
    const size_t to = past == cuts.end() ? text.size() : *past;
    if (!parts.empty() && from < parts.back().end) {
      part_bytes += std::max(to, parts.back().end) - parts.back().end;
      parts.back().end = std::max(to, parts.back().end);
    } else {
      parts.push_back({from, to});
      part_bytes += to - from;
    }
    if (2 * part_bytes > text.size()) return std::nullopt;
  }
  for (const Span& part : parts) {
    const std::string_view lines = text.substr(part.start, part.end - part.start);
    const std::optional<std::string> redacted = apply_matching_rules(lines, std::nullopt, {});
    if (redacted && *redacted != lines) return true;
  }
  return false;
}

// Whether the built-in rules change `text`, when the redaction of this call tells: every match lies in
// the stretches of lines whose pairs it did not find quiet, and each stretch is asked alone (a rule's
// first change stands in one of them, as written or decoded, unless a match may reach past its lines:
// then between safe cuts, see rules_change_between_safe_cuts).
// Nothing when the call kept no quiet lines or the stretches cannot be asked apart from the text.
std::optional<bool> rules_change_by_call(std::string_view text) {
  const utils::CallMemo* memo = utils::active_call_memo();
  if (memo == nullptr) return std::nullopt;
  const std::shared_ptr<const QuietLines> quiet = memo->find<QuietLines>(&kQuietLinesTag, utils::TextDigest{});
  if (quiet == nullptr) return std::nullopt;
  // Many stretches (more than eight, and one more for every kBytesPerStretch of the text: a long text
  // whose few lines are open is asked only there), or stretches holding most of the text, are asked as
  // the one text they stand in.
  constexpr size_t kMaxStretches = 8;
  constexpr size_t kBytesPerStretch = size_t{16} << 10;
  // The lines past either bound are not read.
  const size_t max_stretches = kMaxStretches + text.size() / kBytesPerStretch;
  const std::vector<Span> open = quiet->open_stretches(text, text.size() / 2, max_stretches);
  size_t open_bytes = 0;
  for (const Span& stretch : open) open_bytes += stretch.end - stretch.start;
  if (open.size() > max_stretches || 2 * open_bytes > text.size()) return std::nullopt;
  bool changes = false;
  for (const Span& stretch : open) {
    const std::string_view lines = text.substr(stretch.start, stretch.end - stretch.start);
    bool far = false;
    RuleRange range;
    range.reaches_far = &far;
    const std::optional<std::string> redacted = apply_matching_rules(lines, std::nullopt, range);
    if (far) return rules_change_between_safe_cuts(text, open);
    changes = changes || (redacted && *redacted != lines);
  }
  return changes;
}

}  // namespace

pd::Detection PrivacyPlugin::detect(const pd::Slice& slice) const {
  const std::string_view text = slice.text.view();
  // Plugins that leave a secret's text to redaction ask the same of the same slice right after the
  // dispatcher did: the last answer of the thread is kept, for the rules it was found with (the built-in
  // rules alone are the same in every instance). A slice is kept whole up to kMaxKept bytes; a longer one
  // by its size and its 128-bit digest, so that its copy does not weigh on memory: each thread of the
  // pool keeps one, for as long as the thread lives. A slice that lies in the call's held text is known by
  // its place there instead (the holding, its offset and size): those bytes stay as they are while the
  // text is held, and no other holding shares its number, so it is neither copied nor hashed.
  struct LastAnswer {
    uint64_t rules = 0;
    bool whole = false;
    uint64_t holding = 0;  // the holding of the text the slice lies in; 0 when it is known by its bytes
    size_t offset = 0;
    size_t size = 0;
    std::string text;
    utils::TextDigest digest;
    bool claims = false;
    bool known = false;
  };
  constexpr size_t kMaxKept = size_t{16} << 10;
  thread_local LastAnswer last;
  const uint64_t rules = custom_patterns_.empty() ? 0 : rules_id_;
  const utils::CallMemo* const memo = utils::active_call_memo();
  const bool placed = memo != nullptr && memo->holding() != 0 && memo->holds(text);
  const uint64_t holding = placed ? memo->holding() : 0;
  const size_t offset = placed ? static_cast<size_t>(text.data() - memo->held_text().data()) : 0;
  const bool whole = !placed && text.size() <= kMaxKept;
  const utils::TextDigest digest = placed || whole ? utils::TextDigest{} : utils::TextDigest::of(text);
  if (last.known && last.rules == rules && last.holding == holding) {
    const bool same = placed ? last.offset == offset && last.size == text.size()
                             : last.whole == whole && (whole ? last.text == text : last.digest == digest);
    if (same) return {last.claims, kConfidence};
  }
  // The one pass that tells which rules match also tells whether any does: the text goes to the rules
  // as soon as it holds a word they need (or an escape), and they leave it as it is when none matches.
  // Without user patterns the text is copied only when a rule changes it. Whether it holds an escape or a
  // rule word is read once: the rules are told what the tests before them found.
  std::optional<bool> escapes, text_matches;
  const auto changes = [&] {
    if (!custom_patterns_.empty()) return redact_plain(text, kUserGrowthAllowance) != text;
    // Lines the call's redaction found no rule to match, two by two, hold no match together either.
    if (const std::optional<bool> by_call = rules_change_by_call(text)) return *by_call;
    const std::optional<std::string> redacted =
        apply_matching_rules(text, text_matches, {.decoded_matters = std::nullopt, .escapes = escapes});
    return redacted && *redacted != text;
  };
  const auto holds_escapes = [&] {
    escapes = may_hold_escapes(text);
    return *escapes;
  };
  const auto may_match = [&] {
    text_matches = may_match_builtin_rules(text);
    return *text_matches;
  };
  const bool claims = (!custom_patterns_.empty() || holds_escapes() || may_match()) && changes();
  last.rules = rules;
  last.whole = whole;
  last.holding = holding;
  last.offset = offset;
  last.size = text.size();
  if (whole) {
    last.text.assign(text);
  } else {
    last.text = std::string();
    last.digest = digest;
  }
  last.claims = claims;
  last.known = true;
  return {claims, kConfidence};
}

pd::CompressOutcome PrivacyPlugin::compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                                            core::dedup_engine::DedupEngine& dedup, utils::Arena& arena) const {
  std::string output = with_legend(redact_text(slice.text.view()));
  pd::ResultMetadata metadata;
  metadata.emplace("privacy.redacted", "true");
  metadata.emplace("privacy.mode", "irreversible");
  metadata.emplace("privacy.user_rule_count", std::to_string(custom_patterns_.size()));
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(utils::CowText::owned(std::move(output))));
  pd::CompressResult result = pd::CompressResult::of(std::move(tokens), kName);
  result.metadata = std::move(metadata);
  return result;
}

std::string PrivacyPlugin::decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const {
  return std::string(text);
}

const PrivacyPlugin& BUILTIN_REDACTOR() {  // NOLINT(readability-identifier-naming)
  static const PrivacyPlugin instance = PrivacyPlugin::base();
  return instance;
}

namespace {

// How far back from a cut a key name may stand whose values below it the cut could split from it.
constexpr size_t kKeyReach = size_t{16} << 10;

// A word that every key a rule reads lines below can hold (a key line, a name line), in any case, with
// the characters case folding reads as "s" and "k".
const Regex& key_word_re() {
  static const Regex re("(?i:key|token|secret|pass|pwd|credential)|\xC5\xBF|\xE2\x84\xAA");
  return re;
}

// How far decoding reads an operating-system command (ESC "]") on over line ends: up to 512 bytes from
// its start.
constexpr size_t kCommandReach = 512 + 8;

// Where the ESC (as it stands or as an escape) that the "]" at `bracket` follows starts, when it starts at
// `from` or after; npos when none does. No escape holds a "]", so at most one of them ends at a bracket.
size_t command_escape_before(std::string_view text, size_t bracket, size_t from) {
  static constexpr std::string_view kEscapes[] = {"\x1b", "\\u001b", "\\u001B", "\\x1b", "\\x1B", "\\033"};
  const std::string_view head = text.substr(from, bracket - from);
  for (const std::string_view e : kEscapes) {
    if (head.ends_with(e)) return bracket - e.size();
  }
  return std::string_view::npos;
}

// Whether an operating-system command (ESC "]", the ESC written as it stands or as an escape) may start
// in the bytes before `pos` close enough to reach over it.
bool command_may_reach(std::string_view text, size_t pos) {
  const size_t from = pos > kCommandReach ? pos - kCommandReach : 0;
  const std::string_view before = text.substr(0, pos);
  for (size_t at = before.find(']', from); at != std::string_view::npos; at = before.find(']', at + 1)) {
    if (command_escape_before(text, at, from) != std::string_view::npos) return true;
  }
  return false;
}

// command_may_reach asked at places that never go back (a walk over a text's line starts): each "]" is
// read once. Of two brackets that an escape stands before, the later one's escape starts later (an escape
// holds no "]"), so the last of them before a place tells whether one starts within reach of it.
class CommandReach {
 public:
  explicit CommandReach(std::string_view text) : text_(text) {}
  bool at(size_t pos) {
    if (pos < read_) return command_may_reach(text_, pos);
    const size_t from = pos > kCommandReach ? pos - kCommandReach : 0;
    const std::string_view before = text_.substr(0, pos);
    for (size_t b = before.find(']', std::max(read_, from)); b != std::string_view::npos; b = before.find(']', b + 1)) {
      if (const size_t start = command_escape_before(text_, b, 0); start != std::string_view::npos) last_start_ = start;
    }
    read_ = pos;
    return last_start_ != std::string_view::npos && last_start_ >= from;
  }

 private:
  std::string_view text_;
  size_t read_ = 0;  // the brackets before it are read
  size_t last_start_ = std::string_view::npos;  // the start of the last command read
};

// The line-local half of is_safe_cut; `reach`, when given, asks command_may_reach of it.
bool is_safe_line_start(std::string_view text, size_t pos, CommandReach* reach = nullptr) {
  if (pos == 0 || pos >= text.size() || text[pos - 1] != '\n') return false;
  const char first = text[pos];
  if (first == ' ' || first == '\t' || first == '"' || first == '\'' || first == '\r' || first == '\n') return false;
  // The last byte of the line before, line end and trailing blanks left out.
  size_t end = pos - 1;
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) --end;
  if (end > 0 && std::string_view(":=|>,\\{[(+-").find(text[end - 1]) != std::string_view::npos) return false;
  return reach != nullptr ? !reach->at(pos) : !command_may_reach(text, pos);
}

}  // namespace

namespace {

// Calls `fn(start, end)` for each key word in [from, to) of a text without a character that folds to a
// letter, the words taken one after the other from `from` as key_word_re finds them (each search starting
// where the word before ended). Without folding the words are ASCII, and no two of them start at the same
// byte ("pass" and "pwd" part at their second letter).
template <typename Fn>
void for_each_key_word(std::string_view text, size_t from, size_t to, Fn&& fn) {
  static constexpr std::string_view kWords[] = {"key", "token", "secret", "pass", "pwd", "credential"};
  // Per byte: the words that open with it in either case, a bit each in the list's order.
  static const std::array<uint8_t, 256> kOpening = [] {
    std::array<uint8_t, 256> t{};
    for (size_t k = 0; k < std::size(kWords); ++k) {
      const auto first = static_cast<unsigned char>(kWords[k][0]);
      t[first] |= static_cast<uint8_t>(1u << k);
      t[first & ~0x20] |= static_cast<uint8_t>(1u << k);
    }
    return t;
  }();
  // Whether a byte is the word's lower-case ASCII letter `c` in either case.
  const auto may_lower_to = [](unsigned char b, char c) {
    return b == static_cast<unsigned char>(c) || b == static_cast<unsigned char>(c & ~0x20);
  };
  for (size_t i = from; i < to;) {
#if defined(__SSE2__)
    // Sixteen places at a time are passed over while none holds a word's first three letters (in either
    // case): no word starts at such a place.
    for (; i + 18 <= text.size() && i < to; i += 16) {
      const __m128i lower = _mm_set1_epi8(0x20);
      const auto letters_at = [&](size_t at) {
        return _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at)), lower);
      };
      const __m128i first = letters_at(i), second = letters_at(i + 1), third = letters_at(i + 2);
      const auto is = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
      const auto opens = [&](char a, char b, char c) { return _mm_and_si128(_mm_and_si128(is(first, a), is(second, b)), is(third, c)); };
      __m128i hit = _mm_or_si128(opens('k', 'e', 'y'), opens('t', 'o', 'k'));
      hit = _mm_or_si128(hit, _mm_or_si128(opens('s', 'e', 'c'), opens('p', 'a', 's')));
      hit = _mm_or_si128(hit, _mm_or_si128(opens('p', 'w', 'd'), opens('c', 'r', 'e')));
      if (const int places = _mm_movemask_epi8(hit); places != 0) {
        i += static_cast<size_t>(std::countr_zero(static_cast<unsigned>(places)));
        break;
      }
    }
    if (i >= to) break;
#endif
    uint8_t opening = kOpening[static_cast<unsigned char>(text[i])];
    if (opening == 0) {
      ++i;
      continue;
    }
    size_t taken = 0;
    for (; opening != 0; opening &= static_cast<uint8_t>(opening - 1)) {
      const std::string_view w = kWords[std::countr_zero(opening)];
      if (w.size() > to - i || !may_lower_to(static_cast<unsigned char>(text[i + 1]), w[1])) continue;
      bool same = true;
      for (size_t k = 1; k < w.size() && same; ++k) same = utils::ascii_lower_byte(text[i + k]) == w[k];
      if (same) {
        taken = w.size();
        break;
      }
    }
    if (taken > 0) fn(i, i + taken);
    i += std::max<size_t>(taken, 1);
  }
}

// Whether the key word [start, end) may start what a rule reads on the lines below it, as written or
// decoded: a key line, one with no value after its sign, whose values may stand below it (key_line_re). It does not when
// the name runs on (after one quote and blanks) to ":" or "=" and, after blanks, to the first byte of a
// value on the same line, or to anything else than such a sign. A byte that may start an escape on the
// way may decode to anything: the name may then open one (a "[" only when a colour code may follow it). So may a "KEY" that a dash or a blank follows:
// it may end a key block's boundary, one whose other words are written as escapes (a text that holds
// "PRIVATE KEY" as written has its key blocks found over the whole text before it is cut).
bool may_reach_lines_below(std::string_view text, size_t start, size_t end) {
  if (text.substr(start, end - start) == "KEY" && end < text.size() && (text[end] == '-' || text[end] == ' ')) return true;
  const auto at = [&](size_t i) { return i < text.size() ? text[i] : '\n'; };
  const auto may_start = [](char c) { return escape_start_bytes()[static_cast<unsigned char>(c)]; };
  // A "[" starts an escape only as a bare colour code: a digit or ";" after it, or an escape that may
  // decode to one ("PASSED  [ 12%]" holds none, in any layer).
  const auto escape = [&](size_t i) {
    if (at(i) != '[') return may_start(at(i));
    const char next = at(i + 1);
    return (next >= '0' && next <= '9') || next == ';' || may_start(next);
  };
  const auto blanks = [&](size_t i) {
    while (at(i) == ' ' || at(i) == '\t') ++i;
    return i;
  };
  size_t i = end;
  while (i < text.size() && is_name_byte(text[i])) ++i;
  if (escape(i)) return true;
  if (is_quote_byte(at(i))) ++i;
  i = blanks(i);
  if (escape(i)) return true;
  if (at(i) != ':' && at(i) != '=') return false;
  i = blanks(i + 1);
  return std::string_view("\n\r|>#").find(at(i)) != std::string_view::npos || escape(i);
}

// Whether the line that ends at `cut` (its line end included) holds a key word.
bool line_before_holds_key_word(std::string_view text, size_t cut) {
  const size_t start = cut >= 2 ? utils::line_start_at(text, cut - 1) : 0;
  bool found = false;
  for_each_key_word(text, start, cut, [&](size_t, size_t) { found = true; });
  return found;
}

// The end of the last key word in [from, to) whose name may open a key line; npos when none does.
// `last_start`, when given, gets where the last key word of all starts (npos when none does).
size_t last_open_key_end(std::string_view text, size_t from, size_t to, size_t* last_start = nullptr) {
  size_t last = std::string_view::npos;
  for_each_key_word(text, from, to, [&](size_t start, size_t end) {
    if (last_start != nullptr) *last_start = start;
    if (may_reach_lines_below(text, start, end)) last = end;
  });
  return last;
}

}  // namespace

bool is_safe_cut(std::string_view text, size_t pos) {
  if (!is_safe_line_start(text, pos)) return false;
  const size_t from = pos > kKeyReach ? pos - kKeyReach : 0;
  if (holds_folded_letter(text)) return !key_word_re().find(text.substr(0, pos), from).has_value();
  return !line_before_holds_key_word(text, pos) && last_open_key_end(text, from, pos) == std::string_view::npos;
}

namespace {

// Where the last of the key words that key_word_re finds one after the other in `text` from `first` on
// ends. A key word holds no line end, so the words of a line are those read from its start: the lines
// are asked from the last one back, and only the last line holding a word (or the line of `first`) is
// read word by word.
size_t last_key_word_end(std::string_view text, const utils::Match& first) {
  size_t stop = text.size();  // the end of the line asked, its line feed included
  size_t from = first.end;    // where the words of the line of `first` are read from
  for (;;) {
    const size_t line = stop <= 1 ? 0 : utils::line_start_at(text, stop - 1);
    if (line <= first.start) break;
    if (auto word = key_word_re().find(text.substr(0, stop), line)) {
      from = word->end;
      break;
    }
    stop = line;
  }
  size_t last = from;
  while (auto again = key_word_re().find(text.substr(0, stop), last)) last = again->end;
  return last;
}

// The cuts safe_cuts finds from `pos` on that fall before `stop`, appended to `cuts`, up to the first one
// past `until`: the cuts before a place are found the same however far the search goes on.
void safe_cuts_before(std::string_view text, size_t spacing, bool folds, size_t pos, size_t stop,
                      std::vector<size_t>& cuts, size_t until = std::string_view::npos) {
  // A cut is searched for only before `stop`: a line end at stop - 1 at most.
  const std::string_view head = text.substr(0, stop - 1);
  // Without folding the key words are read once, front to back: `scanned` is where reading stopped, and
  // `open_end` the end of the last key word before it whose name may open a key line.
  size_t scanned = 0, open_end = std::string_view::npos;
  CommandReach reach(text);
  while (pos < stop) {
    size_t nl = head.find('\n', pos - 1);
    while (nl != std::string_view::npos && !is_safe_line_start(text, nl + 1, &reach)) nl = head.find('\n', nl + 1);
    if (nl == std::string_view::npos) break;
    const size_t cut = nl + 1;
    const size_t from = cut > kKeyReach ? cut - kKeyReach : 0;
    if (!folds) {
      // A name line right above the cut may have its value below it; a key line within reach may have
      // values below it as far as that: no cut before the reach after it has passed.
      // The key words of the line above the cut are among those read here when reading starts by that
      // line (a key word holds no line end, so reading reaches the line's start between words).
      const size_t read_from = std::max(scanned, from);
      size_t last_word = std::string_view::npos;
      if (const size_t last = last_open_key_end(text, read_from, cut, &last_word); last != std::string_view::npos) {
        open_end = last;
      }
      scanned = cut;
      if (open_end != std::string_view::npos && open_end > from) {
        pos = open_end + kKeyReach;
        continue;
      }
      const size_t line_above = utils::line_start_at(text, cut - 1);
      const bool word_above = read_from <= line_above ? last_word != std::string_view::npos && last_word >= line_above
                                                      : line_before_holds_key_word(text, cut);
      if (word_above) {
        pos = cut + 1;
        continue;
      }
    } else if (auto word = key_word_re().find(text.substr(0, cut), from)) {
      pos = last_key_word_end(text.substr(0, cut), *word) + kKeyReach;
      continue;
    }
    cuts.push_back(cut);
    if (cut > until) break;
    pos = cut + spacing;
  }
}

}  // namespace

std::vector<size_t> safe_cuts(std::string_view text, size_t piece_bytes) {
  return safe_cuts_through(text, piece_bytes, std::string_view::npos);
}

std::vector<size_t> safe_cuts_through(std::string_view text, size_t piece_bytes, size_t until) {
  std::vector<size_t> cuts;
  if (text.size() < 2) return cuts;
  // A folded letter is at most three bytes: a block reads two past its end.
  const bool folds = utils::any_block_overlapping(text, 2, holds_folded_letter);
  const size_t first = std::max<size_t>(piece_bytes, 1);
  // Whether a line start is a safe cut depends on the text around it alone, and the text redacts the same
  // wherever it is cut: a long text is searched in spans of its own on the pool, each from its start (as
  // though a cut stood there), and their cuts are taken in order (all of them).
  constexpr size_t kSpanBytes = size_t{512} << 10;
  const size_t span = std::max(kSpanBytes, 4 * first);
  if (text.size() < 2 * span) {
    safe_cuts_before(text, piece_bytes, folds, first, text.size(), cuts, until);
    return cuts;
  }
  std::vector<std::vector<size_t>> found((text.size() + span - 1) / span);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, found.size(), 1), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i != range.end(); ++i) {
      safe_cuts_before(text, piece_bytes, folds, std::max(first, i * span), std::min(text.size(), (i + 1) * span), found[i]);
    }
  });
  for (const std::vector<size_t>& more : found) cuts.insert(cuts.end(), more.begin(), more.end());
  return cuts;
}

namespace {

// The line pairs that no rule matches of a text the rules made, `matches` being where their patterns match
// it (see PatternMatches): those of two lines that no match touches, nor lies on a line next to; and the
// first and the last line's digests, when no match touches them or the line next to them.
struct QuietPairs {
  std::vector<uint64_t> pairs;
  std::optional<uint64_t> first, last;
};
QuietPairs quiet_pairs(std::string_view text, const std::vector<Span>& matches) {
  const std::vector<Span> spans = lines_of(text);
  const std::vector<uint64_t> lines = digests_of(text, spans);
  QuietPairs quiet;
  if (lines.empty()) return quiet;
  std::vector<char> touched(lines.size(), 0);
  if (!matches.empty()) {
    const auto line_of = [&](size_t pos) {
      const auto after = std::upper_bound(spans.begin(), spans.end(), pos, [](size_t p, const Span& l) { return p < l.start; });
      return static_cast<size_t>(after - spans.begin()) - 1;
    };
    for (const Span& m : matches) {
      const size_t first = line_of(m.start), last = std::min(line_of(m.end) + 1, lines.size() - 1);
      std::fill(touched.begin() + static_cast<std::ptrdiff_t>(first == 0 ? 0 : first - 1),
                touched.begin() + static_cast<std::ptrdiff_t>(last + 1), 1);
    }
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    if (!touched[i - 1] && !touched[i]) quiet.pairs.push_back(QuietLines::pair_digest(lines[i - 1], lines[i]));
  }
  if (!touched.front()) quiet.first = lines.front();
  if (!touched.back()) quiet.last = lines.back();
  return quiet;
}

}  // namespace

std::string PrivacyPlugin::redact_in_pieces(std::string_view text, size_t piece_bytes,
                                            std::optional<bool> text_matches, bool words) const {
  auto redacted = redact_changed_pieces(text, piece_bytes, text_matches, words);
  return redacted ? std::move(*redacted) : std::string(text);
}

std::optional<std::string> PrivacyPlugin::redact_changed_pieces(std::string_view text, size_t piece_bytes,
                                                                std::optional<bool> text_matches, bool words,
                                                                QuietLines* quiet) const {
  const std::string_view original = text;
  const auto if_changed = [original](std::string redacted) -> std::optional<std::string> {
    if (redacted == original) return std::nullopt;
    return redacted;
  };
  // Only the fixed rules are known never to cross a safe cut.
  if (!custom_patterns_.empty()) return if_changed(redact_plain(text, kUserGrowthAllowance, text_matches));
  // A key block may span any line end: the key-block rules run over the whole text first, and the other
  // rules over the pieces of what they left, reading the decoded form where the whole text's pass would.
  // `keyed`: what the key-block rules made of the text, when they changed it.
  std::optional<std::string> keyed;
  std::optional<bool> decoded_matters;
  if (utils::find_text(text, "PRIVATE KEY") != std::string_view::npos) {
    bool decided = false;
    keyed = apply_matching_rules(text, text_matches, {0, kKeyBlockRules, std::nullopt, &decided});
    if (keyed) text = *keyed;
    text_matches = std::nullopt;
    words = true;
    decoded_matters = decided;
  }
  // Without user patterns, a piece is read by the built-in rules alone (the key-block ones past a key pass):
  // nothing comes back when none applies.
  // With `quiet`, the line pairs of what comes of the piece that no rule's pattern matches are noted too,
  // when where they match is known (see PatternMatches).
  struct RestRedacted {
    std::optional<std::string> text;
    std::optional<QuietPairs> quiet;
  };
  const auto redact_rest = [&](std::string_view part, std::optional<bool> part_matches) {
    PatternMatches matched;
    RuleRange range;
    range.matched = quiet != nullptr ? &matched : nullptr;
    if (decoded_matters) {
      range.first = kKeyBlockRules;
      range.decoded_matters = decoded_matters;
    }
    RestRedacted done{apply_matching_rules(part, part_matches, range), std::nullopt};
    if (matched.known) done.quiet = quiet_pairs(done.text ? *done.text : part, matched.spans);
    return done;
  };
  const std::vector<size_t> cuts = safe_cuts(text, piece_bytes);
  if (cuts.empty()) {
    // A text holding words the rules need asks them which match (one scan of their words); none match one
    // without.
    if (!text_matches) text_matches = words;
    RestRedacted rest = redact_rest(text, text_matches);
    if (rest.quiet) quiet->add_pair_digests(rest.quiet->pairs);
    if (rest.text) return if_changed(std::move(*rest.text));
    if (!keyed) return std::nullopt;
    return if_changed(std::move(*keyed));
  }
  // The pieces are redacted on the pool and joined in order as they come: a changed piece is held only
  // until the pieces before it are done (a bounded number of pieces are under way at once), not until the
  // whole text is, and a piece the rules leave as it was is read from the text at the join. Nothing is
  // copied before the first changed piece: a text with nothing to redact is never held twice.
  const size_t count = cuts.size() + 1;
  const auto begin_of = [&](size_t i) { return i == 0 ? size_t{0} : cuts[i - 1]; };
  const auto piece_of = [&](size_t i) {
    const size_t end = i < cuts.size() ? cuts[i] : text.size();
    return text.substr(begin_of(i), end - begin_of(i));
  };
  // A stretch between cuts, its text when changed, and its quiet line pairs (see PatternMatches).
  struct Redacted {
    size_t index = 0;
    std::optional<std::string> text;
    std::optional<QuietPairs> quiet;
  };
  // The last line of the stretch joined last, when no match touches it: with the first line of the next
  // stretch, when no match touches that either, a pair no rule matches (no match reaches across a safe cut).
  std::optional<uint64_t> quiet_before;
  std::string out;
  bool started = false;
  size_t next = 0;
  // When the text is the key-block rules' own copy, the pieces are joined over it, not into a second copy:
  // a piece is written where the pieces before it end and never past the end of its own stretch (the
  // pieces after it may still be read). What does not fit there yet, when the rules lengthened the text,
  // waits in `carry` and goes down with the pieces that follow.
  size_t written = 0;  // bytes joined over the key-block copy
  std::string carry;
  const auto under_way = static_cast<size_t>(2 * std::max(1, tbb::this_task_arena::max_concurrency()));
  tbb::parallel_pipeline(
      under_way,
      tbb::make_filter<void, size_t>(tbb::filter_mode::serial_in_order,
                                     [&](tbb::flow_control& flow) -> size_t {
                                       if (next == count) flow.stop();
                                       return next++;
                                     }) &
          tbb::make_filter<size_t, Redacted>(tbb::filter_mode::parallel,
                                             [&](size_t i) -> Redacted {
                                               const std::string_view part = piece_of(i);
                                               // No stretch holds a word the rules need when the whole
                                               // text holds none. One that may hold some is first asked
                                               // for one: the search stops at the first, and a stretch
                                               // without one (most of a text whose few words stand far
                                               // apart) is not read for the places of every rule's
                                               // words. One that holds some asks the rules which match
                                               // it, each around its own words (a stretch none matches
                                               // comes back as it was).
                                               const std::optional<bool> part_matches =
                                                   words ? std::nullopt : std::optional<bool>(false);
                                               RestRedacted rest = redact_rest(part, part_matches);
                                               Redacted done{i, std::move(rest.text), std::move(rest.quiet)};
                                               if (done.text && *done.text == part) done.text.reset();
                                               return done;
                                             }) &
          tbb::make_filter<Redacted, void>(tbb::filter_mode::serial_in_order, [&](Redacted ready) {
            if (quiet != nullptr) {
              if (ready.quiet) {
                if (quiet_before && ready.quiet->first) quiet->add_pair(*quiet_before, *ready.quiet->first);
                quiet->add_pair_digests(ready.quiet->pairs);
                quiet_before = ready.quiet->last;
              } else {
                quiet_before.reset();
              }
            }
            if (keyed) {
              const std::string_view joined = ready.text ? std::string_view(*ready.text) : piece_of(ready.index);
              const size_t room = (ready.index < cuts.size() ? cuts[ready.index] : text.size()) - written;
              char* const at = keyed->data() + written;
              if (carry.empty()) {
                const size_t fits = std::min(joined.size(), room);
                if (joined.data() != at) std::memmove(at, joined.data(), fits);
                written += fits;
                carry.assign(joined.substr(fits));
              } else {
                // The piece is taken into the carry before its stretch is written over.
                carry.append(joined);
                const size_t fits = std::min(carry.size(), room);
                std::memcpy(at, carry.data(), fits);
                written += fits;
                carry.erase(0, fits);
              }
              return;
            }
            if (ready.text) {
              if (!started) {
                // Room for the text as written and its legend: rules seldom lengthen a text, and room the
                // join never reaches is never written.
                out.reserve(text.size() + kLegendRoom);
                out.append(text.substr(0, begin_of(ready.index)));
                started = true;
              }
              out.append(*ready.text);
            } else if (started) {
              out.append(piece_of(ready.index));
            }
          }));
  if (keyed) {
    keyed->resize(written);
    keyed->append(carry);
    return if_changed(std::move(*keyed));
  }
  if (!started) return std::nullopt;
  return if_changed(std::move(out));
}

std::optional<std::string> PrivacyPlugin::redact_document(std::string_view text) const {
  // Where the rule words start and whether an escape may stand are two independent scans of the text: on
  // a long text, where each runs in blocks on the pool, they run side by side, and the blocks of one keep
  // busy the threads that the end of the other leaves idle.
  size_t words_from = text.size();
  bool escapes = false;
  if (text.size() >= 4 * utils::kScanBlockBytes) {
    tbb::parallel_invoke([&] { words_from = rule_words_from(text); }, [&] { escapes = may_hold_escapes(text); });
  } else {
    words_from = rule_words_from(text);
    escapes = may_hold_escapes(text);
  }
  const bool words = words_from < text.size();
  // Whether a rule matches the whole text decides only for a text without escapes (nothing to do when
  // none does); otherwise each piece asks which rules match it, and a text without words matches none.
  // The built-in rules are asked each around its own words (a "true" now and then when none matches
  // only sends the text to the rules, which then find nothing to change); a long text in blocks on the
  // pool, and the stretches between its safe cuts then each scanned there before the rules run on them
  // (a rule's match never crosses a cut).
  std::optional<bool> matches;
  // Every match holds a word (or a folded letter) and reaches over at most one line end besides the one
  // before its line: none starts before the line two lines above the first word. The lines from there on
  // are matched by the rules at least wherever the whole text is (they start at a line start).
  // The scan above tells the block the first word stands in; the word itself is found from there.
  const size_t asked_from = words ? lines_before_first_word(text, words_from) : text.size();
  if (!words) {
    matches = false;
  } else if (!custom_patterns_.empty()) {
    matches = any_builtin_rule_re().is_match(text);
  } else if (!escapes) {
    matches = builtin_rule_matches_around_words(text.substr(asked_from));
  }
  // Within a compression, the slices of the text are asked again (detect): the line pairs no rule
  // matches are kept for the call. A text holding no rule word needs none (its slices hold none either).
  utils::CallMemo* const memo = custom_patterns_.empty() && words ? utils::active_call_memo() : nullptr;
  auto quiet = memo != nullptr ? std::make_shared<QuietLines>() : nullptr;
  const auto keep_quiet = [&] {
    if (quiet == nullptr || quiet->empty()) return;
    quiet->finish();
    memo->keep(&kQuietLinesTag, utils::TextDigest{}, quiet, quiet->bytes());
  };
  if (custom_patterns_.empty() && matches == false && !escapes) {
    // No rule matches the text, and it holds no escape. The lines before `asked_from` hold no rule word
    // (nor does a slice made of them, which detect then answers without the rules): their pairs are
    // left out.
    if (quiet != nullptr) quiet->add_pairs_of(text.substr(asked_from));
    keep_quiet();
    return std::nullopt;
  }
  std::optional<std::string> redacted = redact_changed_pieces(text, kRedactionPieceBytes, matches, words, quiet.get());
  keep_quiet();
  if (!redacted) return std::nullopt;
  return with_legend(std::move(*redacted));
}

bool PrivacyPlugin::must_see_every_copy(std::string_view text) const {
  if (builtin_rules_match(text)) return true;
  for (const auto& pattern : custom_patterns_) {
    if (pattern && pattern->is_match(text)) return true;
  }
  return false;
}

}  // namespace ql::plugins::privacy_plugin
