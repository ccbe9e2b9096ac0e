// The user's redaction files: rules and allowlist read from disk as the privacy plugin reads them, then
// applied to a text. The input is the rules file, a NUL, the allowlist file, a NUL, and the text (the
// rules file's own text when there is none). Loading and redaction stay within their bounds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "harness.hpp"
#include "plugins/privacy_plugin/types.hpp"

namespace {

namespace pp = ql::plugins::privacy_plugin;

struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ql-fuzz-redact-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ql::fuzz::fail("no scratch directory");
    dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path write(const char* name, std::string_view bytes) const {
    const std::filesystem::path path = dir / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
};

// The next part of `rest` up to a NUL (all of it when there is none).
std::string_view take_part(std::string_view& rest, bool& found) {
  const size_t nul = rest.find('\0');
  found = nul != std::string_view::npos;
  const std::string_view part = rest.substr(0, found ? nul : rest.size());
  rest.remove_prefix(found ? nul + 1 : rest.size());
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Scratch scratch;
  ql::fuzz::CaseMeter meter(size);
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  bool more = false;
  const std::string_view rules = take_part(rest, more);
  const std::string_view allow = more ? take_part(rest, more) : std::string_view();
  const std::string_view text = more ? rest : rules;

  pp::PrivacyPlugin plugin(pp::PrivacyPlugin::load_custom_patterns(scratch.write("rules", rules)),
                           pp::PrivacyPlugin::load_allowlist(scratch.write("allow", allow)));
  ql::fuzz::check(plugin.custom_patterns().size() <= pp::kMaxUserPatterns, "too many user patterns kept");
  const std::string redacted = plugin.redact_text(text);
  const std::string builtin = pp::apply_builtin_rules(text);
  // The quick way (each pattern reading only the lines around its own words) redacts as the plain one.
  ql::fuzz::check(builtin == pp::apply_builtin_rules_plainly(text), "the word scan changed what the rules redact");
  // The user stage may grow the text 4-fold plus an allowance; past that, lines become single markers.
  const size_t bound = 8 * builtin.size() + pp::kUserGrowthAllowance + 64;
  ql::fuzz::check(redacted.size() <= bound, "user redaction grew the text past its bound");
  (void)plugin.must_see_every_copy(text);
  return 0;
}
