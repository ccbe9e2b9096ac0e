// Every plugin of the registry on any text: the calls that run without containment (detect, unwrap,
// peel_document, must_see_every_copy) and the record decoder (decompress) over a small dictionary. As
// plugins land in the registry they are fuzzed here with no change to this file.
//
// What is checked besides "no crash, no throw": a decoder hands back any text in which no line starts with
// one of its record tags unchanged or with the dictionary's tokens resolved (any text at all unchanged when
// it declares itself the identity), and a decoder's output for a text with tags stays within a bound
// of the input and dictionary size (no allocation at a count the text claims).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/dictionary_engine/dictionary.hpp"
#include "core/text_slicer/slice.hpp"
#include "harness.hpp"
#include "registry.hpp"

namespace {

using ql::core::dictionary_engine::Dictionary;

const Dictionary& dictionary() {
  static const Dictionary d = [] {
    Dictionary dict;
    dict.paths = {{"$P1", "/usr/src/app/main.cpp"}, {"$P2", "$P1:12"}};
    dict.packages = {{"$PK1", "org.example.core"}};
    dict.macros = {{"$M1", "repeated line of a log"}, {"$M2", "$M1 $M1"}};
    dict.files = {{"$F1", "main.cpp"}};
    dict.directories = {{"$D1", "/usr/src/app"}};
    dict.flags = {{"$FL1", "-O2 -Wall"}};
    dict.custom = {{"custom", {{"$X1", "custom value"}}}};
    dict.aliases = {{"$A1", "$P1"}};
    return dict;
  }();
  return d;
}

size_t dictionary_bytes() {
  size_t n = 0;
  const Dictionary& d = dictionary();
  for (const auto* map : {&d.paths, &d.packages, &d.macros, &d.files, &d.directories, &d.flags, &d.aliases})
    for (const auto& [k, v] : *map) n += k.size() + v.size();
  for (const auto& [name, map] : d.custom)
    for (const auto& [k, v] : map) n += k.size() + v.size();
  return n;
}

bool some_line_starts_with(std::string_view text, const std::vector<std::string_view>& tags) {
  if (tags.empty()) return false;
  size_t start = 0;
  while (start <= text.size()) {
    const std::string_view line = text.substr(start);
    for (std::string_view tag : tags)
      if (!tag.empty() && line.substr(0, tag.size()) == tag) return true;
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto plugins = ql::registry::get_plugins();
  static const size_t dict_bytes = dictionary_bytes();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ql::fuzz::CaseMeter meter(size);

  ql::core::text_slicer::Slice slice;
  slice.text = ql::core::utils::CowText::borrowed(text);
  slice.end_line = 1 + static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  for (const auto& plugin : plugins) {
    for (auto type : {ql::core::text_slicer::SliceType::Line, ql::core::text_slicer::SliceType::Paragraph}) {
      slice.slice_type = type;
      (void)plugin->detect(slice);
    }
    (void)plugin->unwrap(text);
    (void)plugin->peel_document(text);
    (void)plugin->must_see_every_copy(text);

    const std::string restored = plugin->decompress(text, dictionary());
    const std::vector<std::string_view> tags = plugin->record_tags();
    if (plugin->decompress_is_identity()) {
      ql::fuzz::check(restored == text, "an identity decompress changed the text", std::string(plugin->name()));
    } else if (!some_line_starts_with(text, tags)) {
      // Resolving the document's dictionary tokens is allowed: rehydration does it to the whole text anyway.
      ql::fuzz::check(restored == text || restored == dictionary().resolve_or_self(text),
                      "decompress changed a text that holds none of its records", std::string(plugin->name()));
    }
    // Generous: a record may expand to dictionary values, but not beyond what the input can name.
    const size_t bound = 64 * (size + 1) + 64 * dict_bytes;
    ql::fuzz::check(restored.size() <= bound, "decompress output out of bound", std::string(plugin->name()));
  }
  return 0;
}
