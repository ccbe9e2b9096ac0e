/*
 * Maps slice kinds to their names and back, reads a kind from JSON, and builds a slice from one
 * reader input. Both name lookups share one table indexed by the enum's value. The JSON reader
 * returns its failures as text, and the nlohmann hook wraps it, turning that text into an
 * exception.
 */
#include "core/text_slicer/slice.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "core/stream_reader/types.hpp"

namespace ql::core::text_slicer {

namespace {

// Entries must stand in the enum's order, since the index is the value: GitDiffBlock is 22, so its
// name is the 23rd entry.
constexpr std::array<std::string_view, kSliceTypeCount> kSliceTypeNames = {
    "Line",          "Paragraph",         "CodeBlock",          "HtmlBlock",      "JsonBlock",
    "XmlBlock",      "SqlBlock",          "StackTrace",         "LogBlock",       "TemplateBlock",
    "VueComponent",  "ReactComponent",    "AngularComponent",   "SvelteComponent", "JinjaTemplate",
    "ThymeleafTemplate", "FreemarkerTemplate", "ERBTemplate",   "RazorTemplate",  "BladeTemplate",
    "HandlebarsTemplate", "Binary",       "GitDiffBlock",       "Unknown",
};
// Catches a kind added without raising the count; it does not check the names' order.
static_assert(static_cast<int>(SliceType::Unknown) + 1 == kSliceTypeCount);

// A short rendering of an offending value for an error text.
std::string excerpt(const nlohmann::json& value) {
  std::string text = value.dump(-1, ' ', true);  // ASCII only, so cutting is safe
  constexpr size_t kMax = 60;
  if (text.size() > kMax) text = text.substr(0, kMax) + "...";
  return text;
}

utils::Expected<SliceType, std::string> from_name_or_error(std::string_view name) {
  if (auto t = slice_type_from_name(name)) return *t;
  return utils::unexpected("unknown slice type \"" + std::string(name) + "\"");
}

}  // namespace

std::string_view slice_type_name(SliceType t) {
  auto i = static_cast<size_t>(t);
  // A value cast from outside the enum, such as 200, reads as "Unknown" instead of indexing past
  // the table.
  return i < kSliceTypeNames.size() ? kSliceTypeNames[i] : std::string_view("Unknown");
}

std::optional<SliceType> slice_type_from_name(std::string_view name) {
  for (size_t i = 0; i < kSliceTypeNames.size(); ++i) {
    if (kSliceTypeNames[i] == name) return static_cast<SliceType>(i);
  }
  return std::nullopt;
}

utils::Expected<SliceType, std::string> slice_type_from_json(const nlohmann::json& value) {
  if (value.is_string()) return from_name_or_error(value.get_ref<const std::string&>());
  if (value.is_object() && value.size() == 1) {
    auto it = value.begin();
    // The value is tested before the name, so {"Foo": 1} is reported for its 1, not for the
    // unknown name.
    if (!it.value().is_null()) {
      return utils::unexpected("slice type \"" + it.key() + "\" takes no value, found " + excerpt(it.value()));
    }
    return from_name_or_error(it.key());
  }
  return utils::unexpected("expected a slice type name or a one-key object, found " + excerpt(value));
}

void from_json(const nlohmann::json& value, SliceType& type) {
  auto parsed = slice_type_from_json(value);
  // Throwing before the assignment leaves `type` unchanged on a bad value.
  if (!parsed) throw nlohmann::json::other_error::create(406, parsed.error(), &value);
  type = parsed.value();
}

Slice Slice::from_input(const stream_reader::SliceInput& input, uint64_t id, SliceType type) {
  Slice s;
  s.text = input.text;  // a borrowed text stays a view of the same bytes; an owned one is copied
  s.id = id;
  s.offset = input.offset;
  s.start_line = input.line_number;
  s.end_line = input.line_number;
  s.metadata = input.metadata;
  s.slice_type = type;
  return s;
}

}  // namespace ql::core::text_slicer
