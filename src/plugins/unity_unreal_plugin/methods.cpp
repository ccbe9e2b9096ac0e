#include <string>
#include <string_view>
#include <vector>

#include "core/path_compressor/path_compressor.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/unity_unreal_plugin/types.hpp"

namespace ql::plugins::unity_unreal_plugin {

namespace utils = core::utils;
namespace de = core::dictionary_engine;

namespace {

bool is_guid_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// The code point that ends right before `pos` (0 at the text start).
char32_t code_point_before(std::string_view text, size_t pos) {
  if (pos == 0) return 0;
  size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  size_t at = start;
  return utils::decode_utf8(text, at);
}

char32_t code_point_at(std::string_view text, size_t pos) {
  if (pos >= text.size()) return 0;
  return utils::decode_utf8(text, pos);
}

// Whether a dictionary key written right before this code point would read on into it.
bool continues_key(char32_t cp) { return cp == '_' || utils::is_alphanumeric(cp); }

const utils::Regex& address_re() {
  static const utils::Regex re("0x[0-9a-fA-F]{8,16}");
  return re;
}

constexpr std::string_view kMarkers[] = {"LogUObject", "LogHAL", "LogLinker", "FAndroidApp", "Unloading ",
                                         "Building AssetBundle", "Shader compilation"};
constexpr std::string_view kAssetExtensions[] = {".uasset", ".prefab", ".mat"};

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// `line` with every identifier replaced by what `replace(id, next_code_point)` gives, appended to `out`;
// nothing is appended for a line without one and false comes back.
template <typename Replace>
bool replace_guids(std::string_view line, std::string& out, Replace&& replace) {
  size_t copied = 0;
  size_t pos = 0;
  while (auto found = find_guid(line, pos)) {
    const auto [start, end] = *found;
    out.append(line.substr(copied, start - copied));
    out.append(replace(line.substr(start, end - start), code_point_at(line, end)));
    copied = end;
    pos = end;
  }
  if (copied == 0) return false;
  out.append(line.substr(copied));
  return true;
}

}  // namespace

bool is_asset_loading_line(std::string_view line) {
  return contains(line, "Loading Object") || (contains(line, "Loading ") && contains(line, ".uasset"));
}

std::optional<std::pair<size_t, size_t>> find_guid(std::string_view text, size_t from) {
  size_t i = from;
  while (i < text.size()) {
    if (!is_guid_digit(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && is_guid_digit(text[j])) ++j;
    // A longer or shorter run holds no whole-word identifier: its inner neighbours are word characters.
    if (j - i == kGuidDigits && !utils::is_word_char(code_point_before(text, i)) &&
        !utils::is_word_char(code_point_at(text, j))) {
      return std::make_pair(i, j);
    }
    i = j;
  }
  return std::nullopt;
}

pd::Detection UnityUnrealPlugin::detect_text(std::string_view text) {
  for (std::string_view marker : kMarkers) {
    if (contains(text, marker)) return {true, kMarkerConfidence};
  }
  if (contains(text, "Loading")) {
    for (std::string_view ext : kAssetExtensions) {
      if (contains(text, ext)) return {true, kAssetConfidence};
    }
  }
  return {false, 0.0f};
}

pd::Detection UnityUnrealPlugin::detect(const pd::Slice& slice) const { return detect_text(slice.view()); }

std::vector<pd::DetectLiteral> UnityUnrealPlugin::detect_literals() const {
  std::vector<pd::DetectLiteral> literals;
  for (std::string_view marker : kMarkers) literals.push_back({std::string(marker), false});
  // "Loading" claims only with an extension as well: the extensions are the rarer words.
  for (std::string_view ext : kAssetExtensions) literals.push_back({std::string(ext), false});
  return literals;
}

std::string compress_engine_text(std::string_view text, de::DictionaryEngine& dict) {
  std::vector<utils::TextLine> lines;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    lines.push_back(line);
    return true;
  });
  std::string out;
  out.reserve(text.size());
  bool changed = false;
  for (size_t i = 0; i < lines.size();) {
    if (is_asset_loading_line(lines[i].content)) {
      size_t k = 1;
      while (i + k < lines.size() && is_asset_loading_line(lines[i + k].content)) ++k;
      if (k > kMaxUnfoldedRun) {
        // The count line takes the end of the run's last line, so the text keeps its final-line-feed state.
        out.append("[ENGINE_ASSETS: ").append(std::to_string(k)).append(" objects loaded]");
        out.append(lines[i + k - 1].end);
        changed = true;
        i += k;
        continue;
      }
    }
    const std::string_view line = lines[i].content;
    const bool replaced = dict.has_manager() && replace_guids(line, out, [&](std::string_view id, char32_t next) {
                            // A key followed by a letter or number of another script would read on into it.
                            return continues_key(next) ? std::string(id) : dict.add_macro(id);
                          });
    if (replaced) {
      changed = true;
    } else {
      out.append(line);
    }
    out.append(lines[i].end);
    ++i;
  }
  // Paths, in one pass over the rewritten text (the count lines hold none).
  utils::CowText with_paths = core::path_compressor::replace_paths_in_text_scoped(changed ? out : text, dict, nullptr);
  if (!with_paths.is_borrowed()) return utils::roi::prefer_non_expanding(text, std::move(with_paths).into_string());
  if (!changed) return std::string(text);
  return utils::roi::prefer_non_expanding(text, std::move(out));
}

pd::CompressOutcome UnityUnrealPlugin::compress(const pd::Slice& slice, de::DictionaryEngine& dict,
                                                core::dedup_engine::DedupEngine&, utils::Arena&) const {
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(compress_engine_text(slice.view(), dict)));
  return pd::CompressResult::of(std::move(tokens), kName);
}

std::string UnityUnrealPlugin::decompress(std::string_view text, const de::Dictionary&) const {
  return std::string(text);
}

std::string UnityUnrealPlugin::normalize(std::string_view text) const {
  std::string guids;
  const bool any = replace_guids(text, guids, [](std::string_view, char32_t) { return std::string("[GUID]"); });
  return address_re().replace_all(any ? std::string_view(guids) : text, "0x[ADDR]");
}

}  // namespace ql::plugins::unity_unreal_plugin
