#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/debug_audit/types.hpp"
#include "core/utils/config_file.hpp"
#include "core/utils/regex.hpp"
#include "plugins/privacy_plugin/types.hpp"

using namespace ql::core;
using namespace ql::core::debug_audit;
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using output::CompressionOutput;
using output::MarkerKind;
using output::Token;
using ql::plugins::privacy_plugin::BUILTIN_REDACTOR;
using ql::plugins::privacy_plugin::PrivacyPlugin;

namespace {

constexpr std::string_view kAwsId = "AKIAIOSFODNN7EXAMPLE";
constexpr std::string_view kGhToken = "ghp_abcdefghijklmnopqrstuvwxyz0123";
constexpr std::string_view kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dBjftJeZ4CVPmB92K27uhbUJU1p1r_wW1gFWFOEjXk";

const std::vector<std::string> kTopKeys = {"schema_version",       "event",
                                           "source_kind",          "source_path_redacted",
                                           "input_bytes",          "input_redacted",
                                           "compressed_tokens",    "compression_metadata",
                                           "attribution",          "plugin_chain",
                                           "plugin_chain_fingerprint", "plugin_effects",
                                           "plugin_fallback",      "ansi_strip_bytes_removed",
                                           "coverage"};

std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// One audit line: ends in its only line feed and parses as JSON (invalid UTF-8 included).
ordered_json parse_line(std::string_view line) {
  EXPECT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  ordered_json value = ordered_json::parse(line, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(value.is_discarded()) << line;
  return value;
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  EXPECT_TRUE(all.empty() || all.back() == '\n');
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < all.size()) {
    const size_t end = all.find('\n', start);
    lines.push_back(all.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

CompressionOutput small_output() {
  CompressionOutput out;
  out.tokens.push_back(Token::text(std::string("hello ")));
  out.tokens.push_back(Token::dict_ref(std::string("$P1")));
  out.tokens.push_back(Token::marker(MarkerKind::LogLine, std::string("a\tb")));
  out.metadata.slice_count = 3;
  out.metadata.processing_time_ms = output::U128{0, 42};
  out.metadata.base_timestamp = "2024-05-01T10:00:00.250+00:00";
  out.metadata.source_encoding = "utf-8";
  return out;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ql_audit_XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Sets the process umask for one scope.
struct UmaskGuard {
  mode_t old;
  explicit UmaskGuard(mode_t mask) : old(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old); }
};

AuditResult write_event(const fs::path& path, std::string_view input,
                        const CompressionOutput& output = CompressionOutput{}) {
  return write_compression_event(path, std::nullopt, output, input, {}, {{"json", 146}}, {}, {}, 0);
}

}  // namespace

// The smallest event, byte for byte: compact, fifteen keys, metadata without source_encoding, ten null
// attribution keys, the digest of the empty chain.
TEST(DebugAuditLine, EmptyEventExactBytes) {
  const std::string line =
      build_event_line(BUILTIN_REDACTOR(), std::nullopt, CompressionOutput{}, "", {}, {}, {}, {}, 0);
  EXPECT_EQ(line,
            "{\"schema_version\":4,\"event\":\"compression\",\"source_kind\":\"text\",\"source_path_redacted\":null,"
            "\"input_bytes\":0,\"input_redacted\":\"\",\"compressed_tokens\":[],\"compression_metadata\":{"
            "\"original_size\":0,\"compressed_size\":0,\"original_tokens\":0,\"compressed_tokens\":0,"
            "\"token_savings\":0,\"compression_ratio\":1.0,\"token_ratio\":1.0,\"slice_count\":0,"
            "\"processing_time_ms\":0,\"order_info\":null,\"base_timestamp\":null},\"attribution\":{"
            "\"client_app\":null,\"gateway_kind\":null,\"endpoint_class\":null,\"model_family\":null,"
            "\"requested_model\":null,\"resolved_model\":null,\"provider_id_hash\":null,\"config_fingerprint\":null,"
            "\"ruleset_revision\":null,\"reviewer_model_id\":null},\"plugin_chain\":[],"
            "\"plugin_chain_fingerprint\":\"md5:d41d8cd98f00b204e9800998ecf8427e\",\"plugin_effects\":[],"
            "\"plugin_fallback\":{},\"ansi_strip_bytes_removed\":0,\"coverage\":0.0}\n");
}

TEST(DebugAuditLine, FieldsInOrderWithTheirValues) {
  const std::string input(200, 'x');
  const std::vector<PluginAuditDescriptor> chain = {{"json", 146}, {"yaml", 145}};
  const std::vector<PluginAuditEffect> effects = {{"yaml", 145, 2, 150, 110, true},
                                                  {"generic_text", 160, 1, 50, 40, true}};
  const FallbackCounts fallbacks = {{"zeta", 0}, {"dispatcher_passthrough", 2}, {"alpha", 1}};
  const std::string line = build_event_line(BUILTIN_REDACTOR(), fs::path("/var/log/build.log"), small_output(),
                                            input, {}, chain, effects, fallbacks, 7);
  const ordered_json v = parse_line(line);
  EXPECT_EQ(keys_of(v), kTopKeys);
  EXPECT_EQ(v["schema_version"], 4);
  EXPECT_EQ(v["event"], "compression");
  EXPECT_EQ(v["source_kind"], "file");
  EXPECT_EQ(v["source_path_redacted"], "/var/log/build.log");
  EXPECT_EQ(v["input_bytes"], 200);
  EXPECT_EQ(v["input_redacted"], input);
  EXPECT_EQ(v["compressed_tokens"].dump(),
            R"([{"Text":"hello "},{"DictRef":"$P1"},{"Marker":{"kind":"LogLine","value":"a\tb"}}])");

  const ordered_json& meta = v["compression_metadata"];
  EXPECT_EQ(keys_of(meta), (std::vector<std::string>{"original_size", "compressed_size", "original_tokens",
                                                     "compressed_tokens", "token_savings", "compression_ratio",
                                                     "token_ratio", "slice_count", "processing_time_ms",
                                                     "order_info", "base_timestamp"}));
  EXPECT_EQ(meta["original_size"], 200);
  EXPECT_EQ(meta["compressed_size"], 6 + 3 + 3 + 4);
  EXPECT_EQ(meta["original_tokens"], 50);
  EXPECT_EQ(meta["compressed_tokens"], 1 + 1 + 2);
  EXPECT_EQ(meta["token_savings"], 46);
  EXPECT_EQ(meta["slice_count"], 3);
  EXPECT_EQ(meta["processing_time_ms"], 42);
  EXPECT_EQ(meta["base_timestamp"], "2024-05-01T10:00:00.250+00:00");

  std::vector<std::string> attribution_keys;
  for (const auto& f : kAttributionFields) attribution_keys.emplace_back(f.key);
  EXPECT_EQ(keys_of(v["attribution"]), attribution_keys);
  for (const auto& [key, value] : v["attribution"].items()) EXPECT_TRUE(value.is_null()) << key;

  EXPECT_EQ(v["plugin_chain"].dump(), R"([{"plugin_id":"json","priority":146},{"plugin_id":"yaml","priority":145}])");
  EXPECT_EQ(v["plugin_chain_fingerprint"], "md5:1878f50bb1b9b6a8166345e702602b76");  // of "json@146|yaml@145"
  EXPECT_EQ(v["plugin_effects"].dump(),
            R"([{"plugin_id":"yaml","priority":145,"invocation_count":2,"input_bytes":150,)"
            R"("output_estimated_bytes":110,"changed":true},{"plugin_id":"generic_text","priority":160,)"
            R"("invocation_count":1,"input_bytes":50,"output_estimated_bytes":40,"changed":true}])");
  // Only counts above zero, ordered by name.
  EXPECT_EQ(v["plugin_fallback"].dump(), R"({"alpha":1,"dispatcher_passthrough":2})");
  EXPECT_EQ(v["ansi_strip_bytes_removed"], 7);
  EXPECT_EQ(line.substr(line.size() - 18), ",\"coverage\":0.75}\n");  // generic_text does not count
}

TEST(DebugAuditLine, SameEventSameBytes) {
  const DebugAuditAttribution who{"app", std::nullopt, "chat", std::nullopt, "m", "m2", "prov", "cfg", "r1", "rev"};
  auto build = [&] {
    return build_event_line(BUILTIN_REDACTOR(), std::nullopt, small_output(), "some text", who,
                            {{"json", 146}, {"yaml", 145}}, {{"json", 146, 1, 9, 3, true}},
                            {{"b", 2}, {"a", 1}}, 0);
  };
  EXPECT_EQ(build(), build());
}

// Secrets are taken out of every field that carries user text, before escaping: the line stays valid
// JSON and each field reads back as exactly the redactor's output for its raw text.
TEST(DebugAuditRedaction, EveryUserFieldIsRedactedBeforeEscaping) {
  const std::string quoted_secret = "token=abc\\\"rest";  // token=abc\"rest: a backslash, then a quote
  const std::string input = "login password=hunter2secret\nkey " + std::string(kAwsId) + "\n" + quoted_secret +
                            "\n\"api_key\": \"sk-live-123\\\\x\"\n";
  CompressionOutput out;
  out.tokens.push_back(Token::text("auth " + std::string(kJwt) + " " + quoted_secret + "\n"));
  out.tokens.push_back(Token::dict_ref(std::string(kAwsId)));
  out.tokens.push_back(Token::marker(MarkerKind::CodeBlock, "secret=\"q\\\\z\" " + std::string(kGhToken)));
  DebugAuditAttribution who;
  who.client_app = "cli password=hunter2secret";
  who.requested_model = std::string(kGhToken);
  who.config_fingerprint = quoted_secret;
  who.provider_id_hash = "provider-123";
  const fs::path source = "/home/u/" + std::string(kAwsId) + "/log.txt";

  const PrivacyPlugin& redactor = BUILTIN_REDACTOR();
  const std::string line = build_event_line(redactor, source, out, input, who, {}, {}, {}, 0);
  const ordered_json v = parse_line(line);

  for (std::string_view secret : {std::string_view("hunter2secret"), kAwsId, kGhToken, kJwt,
                                  std::string_view("sk-live-123"), std::string_view("provider-123")}) {
    EXPECT_EQ(line.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(line.find("abc\\\\\\\"rest"), std::string::npos);  // the quoted secret, escaped
  EXPECT_EQ(v["input_redacted"], redactor.redact_text(input));
  EXPECT_EQ(v["input_bytes"], input.size());
  EXPECT_EQ(v["source_path_redacted"], redactor.redact_text(source.native()));
  EXPECT_EQ(v["compressed_tokens"][0]["Text"], redactor.redact_text(out.tokens[0].value()));
  EXPECT_EQ(v["compressed_tokens"][1]["DictRef"], redactor.redact_text(kAwsId));
  EXPECT_EQ(v["compressed_tokens"][2]["Marker"]["kind"], "CodeBlock");
  EXPECT_EQ(v["compressed_tokens"][2]["Marker"]["value"], redactor.redact_text(out.tokens[2].value()));
  EXPECT_EQ(v["attribution"]["client_app"], redactor.redact_text(*who.client_app));
  EXPECT_EQ(v["attribution"]["requested_model"], redactor.redact_text(*who.requested_model));
  EXPECT_EQ(v["attribution"]["config_fingerprint"], redactor.redact_text(*who.config_fingerprint));
  EXPECT_EQ(v["attribution"]["provider_id_hash"], "md5:91d60f19947a1d96fa21e9de3635e2a7");  // md5("provider-123")
  EXPECT_TRUE(v["attribution"]["gateway_kind"].is_null());
}

// A redactor whose own patterns match the quote and the reverse solidus: on the escaped JSON text its
// markers would split escapes apart; on the raw texts they are plain characters.
TEST(DebugAuditRedaction, MarkersNeverLandInsideEscapes) {
  std::vector<ql::plugins::privacy_plugin::UserPattern> patterns;
  patterns.push_back(utils::Regex::compile(R"(")"));
  patterns.push_back(utils::Regex::compile(R"(\\)"));
  patterns.push_back(utils::Regex::compile(R"(u00)"));
  const PrivacyPlugin redactor(std::move(patterns), {});
  const std::string raw = "say \"hi\" c:\\dir\\new \x01 tab\tend u0041";
  CompressionOutput out;
  out.tokens.push_back(Token::text(raw));
  DebugAuditAttribution who;
  who.model_family = raw;
  const std::string line = build_event_line(redactor, fs::path(raw), out, raw, who, {}, {}, {}, 0);
  const ordered_json v = parse_line(line);
  const std::string expected = redactor.redact_text(raw);
  EXPECT_EQ(expected, "say [UR]hi[UR] c:[UR]dir[UR]new \x01 tab\tend [UR]41");
  EXPECT_EQ(v["input_redacted"], expected);
  EXPECT_EQ(v["compressed_tokens"][0]["Text"], expected);
  EXPECT_EQ(v["attribution"]["model_family"], expected);
  EXPECT_EQ(v["source_path_redacted"], expected);
}

// Bytes that are not UTF-8 become U+FFFD, so the line stays readable JSON; the byte count is the raw one.
TEST(DebugAuditRedaction, InvalidUtf8StaysValidJson) {
  const std::string raw = std::string("bad \xff\xfe byte ") + std::string(kAwsId);
  CompressionOutput out;
  out.tokens.push_back(Token::text(raw));
  const std::string line = build_event_line(BUILTIN_REDACTOR(), fs::path(raw), out, raw, {}, {}, {}, {}, 0);
  const ordered_json v = parse_line(line);
  EXPECT_EQ(v["input_bytes"], raw.size());
  EXPECT_EQ(v["input_redacted"].get<std::string>().find(kAwsId), std::string::npos);
  EXPECT_EQ(v["input_redacted"].get<std::string>().substr(0, 10), "bad \xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(DebugAuditFingerprint, ProviderDigestIsStableAndNeverTheText) {
  DebugAuditAttribution who;
  who.provider_id_hash = "tenant-42/prod";
  const auto field = [&] {
    return parse_line(build_event_line(BUILTIN_REDACTOR(), std::nullopt, {}, "", who, {}, {}, {}, 0))["attribution"]
                     ["provider_id_hash"]
                         .get<std::string>();
  };
  const std::string a = field();
  EXPECT_EQ(a, field());
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a.substr(0, 4), "md5:");
  for (char c : a.substr(4)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
  EXPECT_EQ(a, md5_tagged("tenant-42/prod"));
  EXPECT_EQ(plugin_chain_fingerprint({{"json", 146}, {"yaml", 145}}), "md5:1878f50bb1b9b6a8166345e702602b76");
  EXPECT_NE(plugin_chain_fingerprint({{"yaml", 145}, {"json", 146}}),
            plugin_chain_fingerprint({{"json", 146}, {"yaml", 145}}));
}

TEST(DebugAuditCoverage, Table) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t input;
    std::vector<PluginAuditEffect> effects;
    float expected;
  };
  const std::vector<Case> cases = {
      {0, {{"json", 146, 1, 10, 5, true}}, 0.0f},
      {100, {}, 0.0f},
      {100, {{"json", 146, 3, 100, 100, false}}, 0.0f},
      {100, {{"generic_text", 160, 1, 100, 10, true}}, 0.0f},
      {200, {{"json", 146, 1, 50, 10, true}, {"yaml", 145, 1, 100, 100, false}}, 0.25f},
      {100, {{"json", 146, 1, 80, 10, true}, {"yaml", 145, 1, 80, 10, true}}, 1.0f},
      {100, {{"json", 146, 1, kMax, 10, true}, {"yaml", 145, 1, kMax, 10, true}}, 1.0f},
      {3, {{"json", 146, 1, 1, 0, true}}, 1.0f / 3.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(coverage(c.input, c.effects), c.expected) << c.input;
}

TEST(DebugAuditMetadata, RecomputedFromInputAndTokens) {
  CompressionOutput out = small_output();
  const auto m = event_metadata(20, out);
  EXPECT_EQ(m.original_size, 20u);
  EXPECT_EQ(m.compressed_size, 16u);
  EXPECT_EQ(m.original_tokens, 5u);
  EXPECT_EQ(m.compressed_tokens, 4u);
  EXPECT_EQ(m.token_savings, 1u);
  EXPECT_EQ(m.compression_ratio, 16.0f / 20.0f);
  EXPECT_EQ(m.token_ratio, 4.0f / 5.0f);
  EXPECT_EQ(m.slice_count, 3u);
  EXPECT_EQ(m.base_timestamp, out.metadata.base_timestamp);
  EXPECT_FALSE(m.source_encoding.has_value());
  // More output tokens than input tokens: no savings; three bytes: no input tokens, ratio 1.0.
  const auto tiny = event_metadata(3, out);
  EXPECT_EQ(tiny.token_savings, 0u);
  EXPECT_EQ(tiny.token_ratio, 1.0f);
  EXPECT_EQ(event_metadata(0, CompressionOutput{}).compression_ratio, 1.0f);
}

// A missing directory chain is created private (0700) and the file private (0600) even under umask 0;
// a second event appends a second line.
TEST(DebugAuditFile, CreatesPrivateDirectoriesAndFileThenAppends) {
  TempDir tmp;
  const UmaskGuard umask(0);
  const fs::path path = tmp.path / "audit" / "nested" / "run.ndjson";
  const auto first = write_event(path, "first input", small_output());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(mode_of(tmp.path / "audit"), 0700u);
  EXPECT_EQ(mode_of(tmp.path / "audit" / "nested"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(first->bytes, lines[0].size());
  EXPECT_EQ(parse_line(lines[0])["input_redacted"], "first input");

  ASSERT_TRUE(write_event(path, "second input").has_value());
  lines = read_lines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(parse_line(lines[0])["input_redacted"], "first input");
  EXPECT_EQ(parse_line(lines[1])["input_redacted"], "second input");
}

// A bare file name lands in the working directory, and the working directory's redaction rules apply.
TEST(DebugAuditFile, BareNameUsesWorkingDirectoryAndItsRedactionRules) {
  TempDir tmp;
  const fs::path old_cwd = fs::current_path();
  fs::current_path(tmp.path);
  { std::ofstream(".quenchlet-redact.toml") << "ACME-[0-9]+\n"; }
  const auto result = write_event("run.ndjson", "order ACME-991 shipped");
  fs::current_path(old_cwd);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  const auto lines = read_lines(tmp.path / "run.ndjson");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(parse_line(lines[0])["input_redacted"], "order [UR] shipped");
}

TEST(DebugAuditFile, FailuresAreIoErrorValues) {
  TempDir tmp;
  { std::ofstream(tmp.path / "plain") << "x"; }
  fs::create_directory(tmp.path / "dir");
  struct Case {
    fs::path path;
    int code;
  };
  const std::vector<Case> cases = {
      {tmp.path / "plain" / "sub" / "run.ndjson", ENOTDIR},  // an ancestor is a file
      {tmp.path / "dir", EISDIR},                              // the path is a directory
      {"/dev/full", ENOSPC},                                   // the write itself fails
  };
  for (const auto& c : cases) {
    const auto result = write_event(c.path, "input");
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error().os_error, c.code) << c.path;
    EXPECT_EQ(result.error().message, utils::os_error_text(c.code));
  }
  EXPECT_FALSE(fs::exists(tmp.path / "plain" / "sub"));
}

// A line the system accepts only in part is an error, never a success (file size limit in a child).
TEST(DebugAuditFile, ShortWriteIsAnError) {
  TempDir tmp;
  const fs::path path = tmp.path / "run.ndjson";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 100;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    const auto result = write_event(path, std::string(4000, 'z'));
    ::_exit(!result.has_value() && result.error().os_error == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fs::file_size(path), 100u);
}

namespace {

// A stand-in for write(2) that takes at most `g_chunk` bytes per call, first failing `g_eintr` calls with
// EINTR; after `g_bytes_before_stop` bytes it answers `g_stop_result` (0, or -1 with ENOSPC).
size_t g_chunk = 0;
int g_eintr = 0;
size_t g_bytes_before_stop = SIZE_MAX;
ssize_t g_stop_result = 0;
size_t g_calls = 0;
size_t g_written = 0;

ssize_t chunky_write(int fd, const void* data, size_t size) {
  ++g_calls;
  if (g_eintr > 0) {
    --g_eintr;
    errno = EINTR;
    return -1;
  }
  if (g_written >= g_bytes_before_stop) {
    if (g_stop_result < 0) errno = ENOSPC;
    return g_stop_result;
  }
  const ssize_t n = ::write(fd, data, std::min({size, g_chunk, g_bytes_before_stop - g_written}));
  if (n > 0) g_written += static_cast<size_t>(n);
  return n;
}

}  // namespace

// A line the system takes in several parts is written whole and reported as written; only a refused
// write is an error.
TEST(DebugAuditFile, LineTakenInPartsIsASuccess) {
  const std::string line = std::string(20000, 'q') + "\n";
  struct Case {
    const char* what;
    size_t chunk;
    int eintr;
    size_t stop_after;
    ssize_t stop_result;
    bool ok;
    std::string message;
  } cases[] = {
      {"one write", SIZE_MAX, 0, SIZE_MAX, 0, true, ""},
      {"a byte at a time", 1, 0, SIZE_MAX, 0, true, ""},
      {"8 KiB parts after signals", 8192, 2, SIZE_MAX, 0, true, ""},
      {"write makes no progress", 4096, 0, 4096, 0, false, "failed to write whole buffer"},
      {"disk full midway", 4096, 0, 8192, -1, false, "(os error 28)"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path path = tmp.path / "run.ndjson";
    g_chunk = c.chunk;
    g_eintr = c.eintr;
    g_bytes_before_stop = c.stop_after;
    g_stop_result = c.stop_result;
    g_calls = 0;
    g_written = 0;
    const AuditResult result = append_line(path, line, chunky_write);
    EXPECT_EQ(result.has_value(), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(result->bytes, line.size()) << c.what;
      EXPECT_TRUE(read_lines(path) == std::vector<std::string>{line}) << c.what;
    } else {
      EXPECT_NE(result.error().message.find(c.message), std::string::npos) << c.what << ": " << result.error().message;
      EXPECT_EQ(fs::file_size(path), c.stop_after) << c.what;
    }
  }
  EXPECT_GT(g_calls, 1u);
}

// Lines far above any buffer size written by many threads at once: every line is whole and parses.
TEST(DebugAuditConcurrency, ThreadsAppendWholeLines) {
  TempDir tmp;
  const fs::path path = tmp.path / "audit" / "run.ndjson";
  constexpr int kThreads = 8;
  constexpr int kEach = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string input(64 * 1024 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(write_event(path, input).has_value());
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> per_thread(kThreads, 0);
  for (const auto& line : lines) {
    const ordered_json v = parse_line(line);
    const std::string text = v["input_redacted"];
    const int t = static_cast<int>(text.size()) - 64 * 1024;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(text, std::string(text.size(), static_cast<char>('a' + t)));
    ++per_thread[t];
  }
  for (int n : per_thread) EXPECT_EQ(n, kEach);
}

TEST(DebugAuditConcurrency, ProcessesAppendWholeLines) {
  TempDir tmp;
  const fs::path path = tmp.path / "run.ndjson";
  constexpr int kProcs = 4;
  constexpr int kEach = 20;
  // The children start together: each waits until the parent closes the write end of this pipe.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
      }
      const std::string input(100 * 1024, static_cast<char>('k' + p));
      int failures = 0;
      for (int i = 0; i < kEach; ++i) failures += write_event(path, input).has_value() ? 0 : 1;
      ::_exit(failures == 0 ? 0 : 1);
    }
    pids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kProcs * kEach));
  for (const auto& line : lines) {
    const std::string text = parse_line(line)["input_redacted"];
    ASSERT_EQ(text.size(), 100u * 1024);
    EXPECT_EQ(text, std::string(text.size(), text[0]));
  }
}
