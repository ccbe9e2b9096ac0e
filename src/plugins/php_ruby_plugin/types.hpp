// The PHP and Ruby error plugin: claims PHP fatal errors and stack traces, Ruby and Rails errors and the
// HTML error pages of PHP frameworks, and takes the markup off such pages so that only their text is left.
//
// A tag is "<", an optional "/", a letter or "!", then anything but "<" and ">" up to ">" (it may span
// lines); a "<" that starts no tag ("$a < $b", "<<EOF", "<3") stays, and so does everything after it.
// Only an error page loses its markup: a text with "<html>" or "<div" and a framework's page sign or a PHP
// or Rails error phrase (a ".rb:" alone is in any page that names a Ruby file); every other text passes
// unchanged. Lossy by design: the markup is not brought back, and `decompress` is the identity.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/plugin_dispatcher/plugin.hpp"

namespace ql::plugins::php_ruby_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "php_ruby";
inline constexpr uint8_t kPriority = 85;

struct PhpRubyOptions {
  bool html_stripping = true;  // compress and normalize remove HTML tags
};

class PhpRubyPlugin final : public pd::Plugin {
 public:
  PhpRubyPlugin() = default;
  explicit PhpRubyPlugin(PhpRubyOptions options) : options_(options) {}
  const PhpRubyOptions& options() const { return options_; }

  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  // 0.9 for PHP/Ruby error texts ("Fatal error:", ".rb:", ...), else 0.95 for framework error pages.
  pd::Detection detect(const pd::Slice& slice) const override;
  std::vector<pd::DetectLiteral> detect_literals() const override;
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  bool decompress_is_identity() const override { return true; }
  // The text without tags (when stripping is on), with every 32-digit lower-case hex word as "[ID]".
  std::string normalize(std::string_view text) const override;

 private:
  PhpRubyOptions options_;
};

// The text with every tag removed.
std::string strip_html(std::string_view text);

}  // namespace ql::plugins::php_ruby_plugin
