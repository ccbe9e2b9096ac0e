// The Spring Boot log plugin: shortens the console output of Spring Boot applications and their Maven
// builds, line by line (each line keeps its own end):
//   - "Downloading from central: https://host/dir/a.jar (12 kB at 3 MB/s)" loses the colon after the
//     repository and gets its URL directory as a path token;
//   - INFO and DEBUG lines of the default console layout
//     ("<stamp>  INFO <pid> --- [   thread] logger   : msg") lose the layout's padding and its "---":
//     "<stamp> INFO <pid> [thread] logger: msg" (the logger as a package token when `package_loggers` is
//     on). Stamp, level, process number, thread and logger all stay: the process number and thread tell
//     apart the requests and applications whose lines interleave;
//   - such a line reporting "Initializing ExecutorService 'name'" or "Initializing Bean 'name'" says
//     "Init bean <name>" after its logger, the name as a macro token.
// A lifecycle rewrite replaces its line only where a model reads fewer estimated tokens of it, and of the
// dictionary entries it is the first to name, than of the line; its values stay as written where their
// keys would not pay. Every other line (WARN and ERROR lines among them) passes unchanged. Lossy by design:
// the padding and the bean message's wording are gone; `decompress` is the identity and only the
// dictionary tokens are resolved back.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/plugin_dispatcher/plugin.hpp"

namespace ql::plugins::spring_boot_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "spring_boot";
inline constexpr uint8_t kPriority = 115;

struct SpringBootOptions {
  bool shorten_downloads = true;  // rewrite Maven download lines
  bool shorten_lifecycle = true;  // unpad INFO/DEBUG lines of the default layout, shorten bean initialisations
  bool package_loggers = true;    // write the logger of a rewritten line as a package token
};

class SpringBootPlugin final : public pd::Plugin {
 public:
  SpringBootPlugin() = default;
  explicit SpringBootPlugin(SpringBootOptions options) : options_(options) {}
  const SpringBootOptions& options() const { return options_; }

  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  // Downloads 0.6, a default-layout INFO/DEBUG line 0.4, banner words 0.5 more with either; claims above 0.3.
  pd::Detection detect(const pd::Slice& slice) const override;
  // The download phrases and the two levels: a claim needs a download or a lifecycle line.
  std::vector<pd::DetectLiteral> detect_literals() const override;
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  bool decompress_is_identity() const override { return true; }
  // Bracketed names of two or more word characters or hyphens as "[THREAD]", hex path segments of 8 to 16
  // digits as "/[CTX]/".
  std::string normalize(std::string_view text) const override;

 private:
  SpringBootOptions options_;
};

// The rewrite of one text.
std::string shorten_spring_text(const SpringBootOptions& options, std::string_view text,
                                const core::dictionary_engine::DictionaryEngine& dict);

}  // namespace ql::plugins::spring_boot_plugin
