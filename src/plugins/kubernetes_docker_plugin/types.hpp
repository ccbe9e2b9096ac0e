// Container tooling output (Docker and Compose builds and listings, kubectl, container and pod logs)
// rewritten in place, in up to three stages, each behind its own switch:
//   1. a JSON log record ("{...}" with a "message", "log", "content" or "msg" string) becomes its message,
//      keeping the line end it stood with (what framed the record is dropped: a documented loss);
//   2. a pod reference "<namespace>/<name>-<hash>-<suffix>" becomes "<$PK token or short namespace>/<$P token>";
//   3. a container or image identifier (12 to 64 lower-case hex digits) becomes a $P token.
// Tokens come back through the engine's dictionary resolution, so `decompress` itself is the identity.
// `normalize` masks identifiers as "[ID]" and IPv4 addresses as "[IP]".
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/plugin_dispatcher/plugin.hpp"
#include "core/utils/regex.hpp"

namespace ql::plugins::kubernetes_docker_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "kubernetes_docker";
inline constexpr uint8_t kPriority = 130;
// A JSON record nested deeper than this is not read as a log record and stays as written.
inline constexpr size_t kMaxJsonDepth = 64;
// The registry host that completes the image builder's "naming to " line.
inline constexpr std::string_view kDefaultRegistryHost = "docker.io";

// The three stages, in the order they run. The defaults are the settings the registry builds.
struct KubernetesDockerOptions {
  bool extract_json_messages = true;
  bool compact_pod_names = true;
  bool compact_container_ids = false;
};

// Whether the lower-cased text holds one of the Docker build words / Kubernetes command words.
// The pattern of any sign at all of container or cluster output (every sign the detection tests find is
// one of its matches), and a quick pass that every text it matches passes.
const core::utils::Regex& any_sign_re();
bool may_show_sign(std::string_view text);
// A pod name after its namespace ("ns/app-5d9c7b6f4-abcde"), and a quick pass that every text it matches passes.
const core::utils::Regex& pod_re();
bool may_hold_pod_name(std::string_view text);
size_t pod_name_candidate(std::string_view text, size_t from);
// A container identifier, and a quick pass that every text it matches passes.
const core::utils::Regex& docker_id_re();
bool may_hold_hex_id(std::string_view text);
bool is_docker_ci_output(std::string_view low);
bool is_kubernetes_ci_output(std::string_view low);

class KubernetesDockerPlugin final : public pd::Plugin {
 public:
  // Builds the word sets that gate its detect first, so that the dispatcher's prefilter looks for them
  // from the first slice on.
  KubernetesDockerPlugin() : KubernetesDockerPlugin(KubernetesDockerOptions{}) {}
  explicit KubernetesDockerPlugin(KubernetesDockerOptions options);

  const KubernetesDockerOptions& options() const { return options_; }

  // The message of a JSON log record: the first of "message", "log", "content", "msg" (in that order)
  // whose value is a non-empty string, JSON escapes decoded. Nothing when the text is not one JSON
  // object, nests deeper than kMaxJsonDepth, or has no such field.
  static std::optional<std::string> message_field_of_json(std::string_view json);

  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  // Additive score of container signs (pod reference 0.5, hex identifier 0.3, listing header 0.5, build
  // steps 0.5, Docker build words 0.5, kubectl words 0.5, a leading JSON record with "message" or
  // "logGroup" 0.6); claims above 0.3, confidence the score capped at 1.0. No literals are declared: a pod
  // reference alone claims and needs only its '/', which most slices hold, so the prefilter would spend
  // more looking for it than the detect costs.
  pd::Detection detect(const pd::Slice& slice) const override;
  // An identifier alone scores 0.3 and claims nothing: a text with no other sign is turned away without
  // the search for one.
  std::optional<pd::Detection> detect_if_above(const pd::Slice& slice, float threshold) const override;
  bool detects_if_above() const override { return true; }
  // One Text token with the enabled stages applied; never an error.
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  // The identity: its tokens are the engine's to resolve.
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  bool decompress_is_identity() const override { return true; }
  std::string normalize(std::string_view text) const override;

  // The text `compress` writes for `input`.
  std::string rewrite(std::string_view input, core::dictionary_engine::DictionaryEngine& dict) const;

 private:
  // The detection; nothing when `whole` is false and no sign but an identifier stands in the text.
  static std::optional<pd::Detection> detection(std::string_view text, bool whole);

  KubernetesDockerOptions options_;
};

}  // namespace ql::plugins::kubernetes_docker_plugin
