/*
 * Turns one finished compression into a JSON record and appends it to a file.
 * write_compression_event drives the work: it makes a redactor, has build_event_line render the
 * whole record in memory, then hands the text to append_line, which prepares the directories,
 * opens, writes and closes. The write_ helpers all append to the caller's string and add their own
 * punctuation, so the order of calls is the order of the output. Sizes, ratios and coverage are
 * computed from the raw input and tokens, while the texts shown are redacted copies. I/O failures
 * come back as AuditIoError values.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/debug_audit/types.hpp"
#include "core/output/json.hpp"
#include "core/utils/config_file.hpp"
#include "core/utils/digest.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/privacy_plugin/types.hpp"

namespace ql::core::debug_audit {

namespace fs = std::filesystem;
using output::CompressionMetadata;
using output::CompressionOutput;
using output::Token;
using output::write_json_string;
using output::write_u64;
using plugins::privacy_plugin::PrivacyPlugin;

namespace {

// A JSON array of `items`, each written by `write_item`.
template <class Items, class WriteItem>
void write_array(const Items& items, std::string& out, WriteItem&& write_item) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    // The comma goes before every item but the first, so no trailing comma can arise and an empty
    // list gives "[]". `write_item` has to append to this same `out`.
    if (!first) out.push_back(',');
    first = false;
    write_item(item);
  }
  out.push_back(']');
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Compares with the room left above `a`, which cannot wrap, before adding. A plain sum could
  // wrap to a small number and make coverage look low.
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Redaction always runs on the raw text (never on its JSON form), with bad UTF-8 made good first.
std::string redacted(const PrivacyPlugin& redactor, std::string_view text) {
  if (utils::is_valid_utf8(text)) return redactor.redact_text(text);
  return redactor.redact_text(utils::to_valid_utf8(text));
}

void write_redacted_string(const PrivacyPlugin& redactor, std::string_view text, std::string& out) {
  write_json_string(redacted(redactor, text), out);
}

void write_tokens(const PrivacyPlugin& redactor, const std::vector<Token>& tokens, std::string& out) {
  write_array(tokens, out, [&](const Token& t) {
    // Each payload is redacted by itself and put into a new token of the same kind, for printing
    // only. The metadata is still summed over the original tokens.
    std::string payload = redacted(redactor, t.value());
    // A new Token::Kind needs its own case here: write_array has already written the comma, so a
    // kind that writes nothing would leave a gap such as "[a,,b]".
    switch (t.kind()) {
      case Token::Kind::Text:
        output::write_token(Token::text(std::move(payload)), out);
        break;
      case Token::Kind::DictRef:
        output::write_token(Token::dict_ref(std::move(payload)), out);
        break;
      case Token::Kind::Marker:
        output::write_token(Token::marker(t.marker_kind(), std::move(payload)), out);
        break;
    }
  });
}

void write_attribution(const PrivacyPlugin& redactor, const DebugAuditAttribution& attribution, std::string& out) {
  out.push_back('{');
  bool first = true;
  // The table decides which members are written, and under which key. An unset member still gets
  // its key, with null, so the set of keys is the same on each line.
  for (const AttributionField& field : kAttributionFields) {
    if (!first) out.push_back(',');
    first = false;
    write_json_string(field.key, out);
    out.push_back(':');
    const std::optional<std::string>& value = attribution.*field.member;
    if (!value) {
      out.append("null");
    } else if (field.member == &DebugAuditAttribution::provider_id_hash) {
      // Chosen by member pointer rather than by key text, so renaming the key in the table does
      // not turn the digest off.
      write_json_string(md5_tagged(*value), out);
    } else {
      write_redacted_string(redactor, *value, out);
    }
  }
  out.push_back('}');
}

// Takes no redactor: plugin ids are only JSON-escaped, here and in write_effects, so user text
// must not be put into them.
void write_descriptors(const std::vector<PluginAuditDescriptor>& descriptors, std::string& out) {
  write_array(descriptors, out, [&](const PluginAuditDescriptor& d) {
    out.append("{\"plugin_id\":");
    write_json_string(d.plugin_id, out);
    out.append(",\"priority\":");
    write_u64(d.priority, out);
    out.push_back('}');
  });
}

void write_effects(const std::vector<PluginAuditEffect>& effects, std::string& out) {
  write_array(effects, out, [&](const PluginAuditEffect& e) {
    out.append("{\"plugin_id\":");
    write_json_string(e.plugin_id, out);
    out.append(",\"priority\":");
    write_u64(e.priority, out);
    out.append(",\"invocation_count\":");
    write_u64(e.invocation_count, out);
    out.append(",\"input_bytes\":");
    write_u64(e.input_bytes, out);
    out.append(",\"output_estimated_bytes\":");
    write_u64(e.output_estimated_bytes, out);
    out.append(",\"changed\":");
    out.append(e.changed ? "true" : "false");
    out.push_back('}');
  });
}

void write_fallbacks(const FallbackCounts& counts, std::string& out) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, count] : counts) {  // ordered by name
    // Skipped before the comma logic, so a zero count leaves no stray comma: a=0, b=2 gives
    // {"b":2}, and all zeros give {}.
    if (count == 0) continue;
    if (!first) out.push_back(',');
    first = false;
    write_json_string(name, out);
    out.push_back(':');
    write_u64(count, out);
  }
  out.push_back('}');
}

AuditIoError os_error(int code) { return AuditIoError{code, utils::os_error_text(code)}; }

// Creates `dir` and its missing ancestors with kDirectoryMode; an existing directory is left as it is.
std::optional<AuditIoError> make_private_directories(const fs::path& dir) {
  struct stat st {};
  // Shortcut for the usual case. A path that exists but is no directory falls through to the walk
  // below, which reports ENOTDIR.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
  fs::path current;
  // Grows the path one part at a time, parents first, since mkdir creates a single level: /a/b/c
  // tries /a, /a/b, then /a/b/c.
  for (const fs::path& part : dir) {
    if (part.empty()) continue;
    current /= part;
    if (current == current.root_path()) continue;
    if (::mkdir(current.c_str(), kDirectoryMode) == 0) continue;
    const int code = errno;
    // EEXIST is expected for ancestors already there, or made by another process a moment ago.
    // What exists must still prove to be a directory.
    if (code != EEXIST) return os_error(code);
    if (::stat(current.c_str(), &st) != 0) return os_error(errno);
    if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  }
  return std::nullopt;
}

}  // namespace

std::string md5_tagged(std::string_view text) { return "md5:" + utils::md5_hex(text); }

std::string plugin_chain_fingerprint(const std::vector<PluginAuditDescriptor>& descriptors) {
  std::string joined;
  // Order counts: a@10 then b@5 hashes "a@10|b@5", and the reverse order gives another
  // fingerprint.
  for (size_t i = 0; i < descriptors.size(); ++i) {
    if (i > 0) joined.push_back('|');
    joined.append(descriptors[i].plugin_id);
    joined.push_back('@');
    write_u64(descriptors[i].priority, joined);
  }
  return md5_tagged(joined);
}

float coverage(uint64_t input_bytes, const std::vector<PluginAuditEffect>& effects) {
  // Avoids 0/0, whose NaN has no JSON form.
  if (input_bytes == 0) return 0.0f;
  uint64_t changed = 0;
  for (const auto& e : effects) {
    if (e.changed && e.plugin_id != kFallbackPluginName) changed = saturating_add(changed, e.input_bytes);
  }
  // Plugins that changed the same bytes are each counted in full, so the sum can exceed the input:
  // 60 and 70 bytes on an input of 100 make 130, capped to 100, a coverage of 1.0.
  changed = std::min(changed, input_bytes);
  return static_cast<float>(changed) / static_cast<float>(input_bytes);
}

CompressionMetadata event_metadata(uint64_t input_bytes, const CompressionOutput& output) {
  CompressionMetadata m;
  m.original_size = input_bytes;
  for (const Token& t : output.tokens) {
    m.compressed_size += t.stored_size();
    m.compressed_tokens += t.estimated_tokens();
  }
  // Estimates four bytes per token, rounding down. An input of 400 bytes counts as 100 tokens;
  // with 30 compressed tokens that saves 70 at a ratio of 0.3. Under 4 bytes the estimate is 0,
  // and the token ratio falls back to 1.
  m.original_tokens = input_bytes / 4;
  // The guard keeps the unsigned subtraction from wrapping when the output has more tokens than
  // the input: 120 against 100 saves 0, while the ratio still shows 1.2.
  m.token_savings = m.original_tokens > m.compressed_tokens ? m.original_tokens - m.compressed_tokens : 0;
  m.compression_ratio = m.original_size == 0
                            ? 1.0f
                            : static_cast<float>(m.compressed_size) / static_cast<float>(m.original_size);
  m.token_ratio = m.original_tokens == 0
                      ? 1.0f
                      : static_cast<float>(m.compressed_tokens) / static_cast<float>(m.original_tokens);
  m.slice_count = output.metadata.slice_count;
  m.processing_time_ms = output.metadata.processing_time_ms;
  m.order_info = output.metadata.order_info;
  m.base_timestamp = output.metadata.base_timestamp;
  m.source_encoding.reset();
  return m;
}

std::string build_event_line(const PrivacyPlugin& redactor, const std::optional<fs::path>& source_path,
                             const CompressionOutput& output, std::string_view input,
                             const DebugAuditAttribution& attribution,
                             const std::vector<PluginAuditDescriptor>& descriptors,
                             const std::vector<PluginAuditEffect>& effects, const FallbackCounts& fallback_counts,
                             uint64_t ansi_bytes_removed, std::optional<std::string_view> redacted_input) {
  std::string line;
  // Only a reservation to limit regrowth; a low guess costs a reallocation, not correctness. The
  // sixteenths leave room for escaping. With 1600 input bytes, two descriptors and two effects it
  // is 1024 + 1600 + 100 + 256 = 2980, before the tokens.
  size_t estimate = 1024 + input.size() + input.size() / 16 + 64 * (descriptors.size() + effects.size());
  for (const Token& t : output.tokens) estimate += t.value().size() + t.value().size() / 16 + 16;
  line.reserve(estimate);

  line.append("{\"schema_version\":");
  write_u64(kSchemaVersion, line);
  line.append(",\"event\":");
  write_json_string(kEventName, line);
  line.append(",\"source_kind\":");
  write_json_string(source_path ? "file" : "text", line);
  line.append(",\"source_path_redacted\":");
  if (source_path)
    write_redacted_string(redactor, source_path->native(), line);
  else
    line.append("null");
  line.append(",\"input_bytes\":");
  write_u64(input.size(), line);
  line.append(",\"input_redacted\":");
  write_redacted_string(redactor, redacted_input.value_or(input), line);
  line.append(",\"compressed_tokens\":");
  write_tokens(redactor, output.tokens, line);
  line.append(",\"compression_metadata\":");
  output::write_metadata(event_metadata(input.size(), output), line);
  line.append(",\"attribution\":");
  write_attribution(redactor, attribution, line);
  line.append(",\"plugin_chain\":");
  write_descriptors(descriptors, line);
  line.append(",\"plugin_chain_fingerprint\":");
  write_json_string(plugin_chain_fingerprint(descriptors), line);
  line.append(",\"plugin_effects\":");
  write_effects(effects, line);
  line.append(",\"plugin_fallback\":");
  write_fallbacks(fallback_counts, line);
  line.append(",\"ansi_strip_bytes_removed\":");
  write_u64(ansi_bytes_removed, line);
  line.append(",\"coverage\":");
  output::write_f32(coverage(input.size(), effects), line);
  line.append("}\n");
  return line;
}

AuditResult append_line(const fs::path& path, std::string_view line, WriteFn write_fn) {
  const fs::path parent = path.parent_path();
  // A bare file name has no parent and lands in the working directory.
  if (!parent.empty()) {
    if (auto err = make_private_directories(parent)) return utils::unexpected(std::move(*err));
  }

  int fd;
  do {
    // O_APPEND moves each write to the current end of the file, O_CLOEXEC keeps the descriptor out
    // of programs the process executes, and O_NOCTTY stops a terminal path from becoming the
    // controlling terminal. The mode matters only when the file is created.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, kFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return utils::unexpected(os_error(errno));

  // One write(2) carries the whole line as a rule; the loop resumes after a signal or a short write, and a
  // line whose every byte reached the file is a success however many writes it took.
  size_t done = 0;
  while (done < line.size()) {
    // Continues after the bytes already accepted: if 600 of 1000 went in, the next call offers the
    // remaining 400.
    const ssize_t n = write_fn(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int code = errno;
      ::close(fd);
      return utils::unexpected(os_error(code));
    }
    // No progress and no errno: trying again could loop forever, so it ends as an error with code
    // 0.
    if (n == 0) {
      ::close(fd);
      return utils::unexpected(AuditIoError{0, "failed to write whole buffer"});
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too. EINTR is not
  // treated as a failure, and close is not repeated, as the descriptor number may already belong
  // to another thread's file.
  if (::close(fd) != 0 && errno != EINTR) return utils::unexpected(os_error(errno));
  return AuditWritten{done};
}

AuditResult write_compression_event(const fs::path& audit_path, const std::optional<fs::path>& source_path,
                                    const CompressionOutput& output, std::string_view input,
                                    const DebugAuditAttribution& attribution,
                                    std::vector<PluginAuditDescriptor> descriptors,
                                    std::vector<PluginAuditEffect> effects, FallbackCounts fallback_counts,
                                    uint64_t ansi_bytes_removed, std::optional<std::string_view> redacted_input) {
  const PrivacyPlugin redactor = PrivacyPlugin::make();
  // The line is complete before append_line touches the disk, so nothing is created or opened
  // while it is being built.
  const std::string line = build_event_line(redactor, source_path, output, input, attribution, descriptors, effects,
                                            fallback_counts, ansi_bytes_removed, redacted_input);
  return append_line(audit_path, line);
}

}  // namespace ql::core::debug_audit
