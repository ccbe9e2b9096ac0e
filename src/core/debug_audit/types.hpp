// The debug audit: one compact JSON line per successful compression, appended to a configured file,
// telling an operator afterwards what was compressed, by which plugins, with what effect and on whose
// behalf, with secrets taken out.
//
// Privacy: every text of the line that can carry user data (the input, the source path, each token
// payload, nine of the attribution texts) goes through the privacy plugin's redactor on its raw form and
// is JSON-escaped afterwards, so no marker can land inside an escape and the line is always valid JSON;
// the provider identifier is written only as its MD5 digest. Texts that are not valid UTF-8 have their
// bad bytes replaced by U+FFFD before redaction. Created directories are 0700, a created file 0600.
//
// Concurrency: the whole line, line feed included, is built in memory and handed to one write(2) on an
// O_APPEND descriptor, so writers sharing a file (threads or processes) never interleave their lines.
// A write that the system cuts short is finished; the line then counts as written, though another
// writer's line may have landed between its parts.
#pragma once
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/output/types.hpp"
#include "core/plugin_dispatcher/types.hpp"
#include "core/utils/expected.hpp"

namespace ql::plugins::privacy_plugin {
class PrivacyPlugin;
}

namespace ql::core::debug_audit {

using plugin_dispatcher::PluginAuditDescriptor;
using plugin_dispatcher::PluginAuditEffect;

inline constexpr uint8_t kSchemaVersion = 4;
inline constexpr std::string_view kEventName = "compression";
// Effects of this plugin do not count towards coverage.
inline constexpr std::string_view kFallbackPluginName = "generic_text";
// Permission bits of what the audit creates (the umask may only narrow them).
inline constexpr unsigned kDirectoryMode = 0700;
inline constexpr unsigned kFileMode = 0600;

// Who a line is written on behalf of: ten optional texts, written in this order under these names.
struct DebugAuditAttribution {
  std::optional<std::string> client_app;
  std::optional<std::string> gateway_kind;
  std::optional<std::string> endpoint_class;
  std::optional<std::string> model_family;
  std::optional<std::string> requested_model;
  std::optional<std::string> resolved_model;
  std::optional<std::string> provider_id_hash;  // written as "md5:<hex>" of the text, never the text
  std::optional<std::string> config_fingerprint;
  std::optional<std::string> ruleset_revision;
  std::optional<std::string> reviewer_model_id;
  friend bool operator==(const DebugAuditAttribution&, const DebugAuditAttribution&) = default;
};

struct AttributionField {
  std::string_view key;
  std::optional<std::string> DebugAuditAttribution::*member;
};
inline constexpr std::array<AttributionField, 10> kAttributionFields = {{
    {"client_app", &DebugAuditAttribution::client_app},
    {"gateway_kind", &DebugAuditAttribution::gateway_kind},
    {"endpoint_class", &DebugAuditAttribution::endpoint_class},
    {"model_family", &DebugAuditAttribution::model_family},
    {"requested_model", &DebugAuditAttribution::requested_model},
    {"resolved_model", &DebugAuditAttribution::resolved_model},
    {"provider_id_hash", &DebugAuditAttribution::provider_id_hash},
    {"config_fingerprint", &DebugAuditAttribution::config_fingerprint},
    {"ruleset_revision", &DebugAuditAttribution::ruleset_revision},
    {"reviewer_model_id", &DebugAuditAttribution::reviewer_model_id},
}};

// Plugin name -> fallback count, as the metrics collector reports them (ordered by name).
using FallbackCounts = std::map<std::string, uint64_t, std::less<>>;

// An I/O failure of the audit: the system's error number (0 when none applies) and its message,
// "Permission denied (os error 13)"; the pipeline shows it as "E_PIPELINE_IO:<message>".
struct AuditIoError {
  int os_error = 0;
  std::string message;
  const std::string& to_string() const { return message; }
};

// What a successful append wrote.
struct AuditWritten {
  size_t bytes = 0;
};

using AuditResult = utils::Expected<AuditWritten, AuditIoError>;

// "md5:" and the 32 lower-case hexadecimal digits of the MD5 digest of `text`.
std::string md5_tagged(std::string_view text);

// "md5:<hex>" of the descriptors rendered "<name>@<priority>" and joined by "|" in the given order.
std::string plugin_chain_fingerprint(const std::vector<PluginAuditDescriptor>& descriptors);

// Share of an input of `input_bytes` that plugins other than generic_text changed: the changed effects'
// input bytes, capped at the input's length, over that length in 32-bit floating point; 0 for no input.
float coverage(uint64_t input_bytes, const std::vector<PluginAuditEffect>& effects);

// The output's metadata with the sizes, token counts and ratios recomputed from the input length and the
// output's tokens; slice count, processing time, order info and base timestamp copied; no source encoding.
output::CompressionMetadata event_metadata(uint64_t input_bytes, const output::CompressionOutput& output);

// The full audit line, ending in a line feed: one compact JSON object of fifteen keys in a fixed order,
// every user text redacted with `redactor`. `redacted_input`, when given, is the input as the pipeline
// already redacted it as a whole: it is what "input_redacted" shows (redacted once more); the sizes are
// the input's. Cannot fail.
std::string build_event_line(const plugins::privacy_plugin::PrivacyPlugin& redactor,
                             const std::optional<std::filesystem::path>& source_path,
                             const output::CompressionOutput& output, std::string_view input,
                             const DebugAuditAttribution& attribution,
                             const std::vector<PluginAuditDescriptor>& descriptors,
                             const std::vector<PluginAuditEffect>& effects, const FallbackCounts& fallback_counts,
                             uint64_t ansi_bytes_removed, std::optional<std::string_view> redacted_input = std::nullopt);

// The system's write(2), or a stand-in for it.
using WriteFn = ssize_t (*)(int fd, const void* data, size_t size);

// Creates the missing ancestors of `path` (mode 0700), opens it for appending (created 0600, never
// truncated) and writes `line` with one write(2), resumed after a short write until every byte is in;
// an error only when the system refuses a write.
AuditResult append_line(const std::filesystem::path& path, std::string_view line, WriteFn write_fn = ::write);

// Builds the line with a fresh privacy plugin (built-in rules plus the working directory's redaction
// files) and appends it to `audit_path`. Consumes the descriptors, effects and fallback counts.
AuditResult write_compression_event(const std::filesystem::path& audit_path,
                                    const std::optional<std::filesystem::path>& source_path,
                                    const output::CompressionOutput& output, std::string_view input,
                                    const DebugAuditAttribution& attribution,
                                    std::vector<PluginAuditDescriptor> descriptors,
                                    std::vector<PluginAuditEffect> effects, FallbackCounts fallback_counts,
                                    uint64_t ansi_bytes_removed,
                                    std::optional<std::string_view> redacted_input = std::nullopt);

}  // namespace ql::core::debug_audit
