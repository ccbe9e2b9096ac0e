// protoc output (and that of tools wrapping it) reduced to a summary:
//   <first non-blank line>
//   PROTOC: <n> errors, <n> warnings
//   error <file>:<line>: <message>      (every error; a diagnostic without a kind word counts as one)
//   warning <file>:<line>: <message>    (only while fewer than 6 diagnostic lines were listed)
//   <other error line>
// The directory of a .proto file of 10 bytes or more becomes a path token, which `decompress` restores.
// With no diagnostic, one line still says what happened: "GENERATED: <n> files", "DESCRIPTOR: files=..."
// or the "libprotoc ..." version line. Lossy by design.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/infra_tools_common/types.hpp"

namespace ql::plugins::protobuf_plugin {

namespace itc = infra_tools_common;

inline constexpr std::string_view kName = "protobuf";
inline constexpr uint8_t kPriority = 96;
// A warning gets its own line only while fewer diagnostic lines than this were listed.
inline constexpr size_t kWarningListLimit = 6;

// A diagnostic line "file.proto:line[:column]: [warning: |error: ]message".
struct Diagnostic {
  std::string_view file;
  std::string_view line;
  std::optional<std::string_view> kind;  // "warning" or "error" when written
  std::string_view message;
};
// The diagnostic a trimmed line holds; nothing for any other line.
std::optional<Diagnostic> parse_diagnostic(std::string_view line);

std::string compact_protobuf(std::string_view text, itc::DictionaryEngine& dict);

class ProtobufPlugin final : public itc::ToolSummaryPlugin {
 public:
  ProtobufPlugin();

 protected:
  std::string compact(std::string_view clean, itc::DictionaryEngine& dict) const override {
    return compact_protobuf(clean, dict);
  }
};

}  // namespace ql::plugins::protobuf_plugin
