// One piece of input text handed to classification and the plugins.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/utils/cow_text.hpp"
#include "core/utils/expected.hpp"

namespace ql::core::stream_reader {
struct FileMetadata;
struct SliceInput;
}

namespace ql::core::text_slicer {

enum class SliceType : uint8_t {
  Line = 0,
  Paragraph,
  CodeBlock,
  HtmlBlock,
  JsonBlock,
  XmlBlock,
  SqlBlock,
  StackTrace,
  LogBlock,
  TemplateBlock,
  VueComponent,
  ReactComponent,
  AngularComponent,
  SvelteComponent,
  JinjaTemplate,
  ThymeleafTemplate,
  FreemarkerTemplate,
  ERBTemplate,
  RazorTemplate,
  BladeTemplate,
  HandlebarsTemplate,
  Binary,
  GitDiffBlock,
  Unknown,
};
constexpr int kSliceTypeCount = 24;

std::string_view slice_type_name(SliceType t);
// The exact, case-sensitive name of one of the 24 kinds.
std::optional<SliceType> slice_type_from_name(std::string_view name);

// Reads the JSON text form of a kind, as framework-detection files write it: the name as a string
// ("VueComponent") or the one-key object {"VueComponent": null}. Names are case-sensitive; anything
// else is an error whose text says what was found.
utils::Expected<SliceType, std::string> slice_type_from_json(const nlohmann::json& value);
// The same for nlohmann's `get<SliceType>()`; throws nlohmann::json::other_error (406) on a bad value.
void from_json(const nlohmann::json& value, SliceType& type);

struct SpecialContentFlags {
  bool has_path = false;
  bool has_macros = false;
  bool has_compile_cmd = false;
  bool has_stack_trace = false;
  bool has_log_header = false;
};

struct Slice {
  utils::CowText text;
  uint64_t id = 0;
  uint64_t offset = 0;
  uint64_t start_line = 1;
  uint64_t end_line = 1;
  const stream_reader::FileMetadata* metadata = nullptr;
  bool has_path = false;
  bool has_macros = false;
  bool has_compile_cmd = false;
  bool has_stack_trace = false;
  bool has_log_header = false;
  SliceType slice_type = SliceType::Line;
  // Set on the slicer's line-feed slices: the text is only line ends and the whitespace of blank
  // lines (all flags false), so a consumer may pass it on as text without dispatching it.
  bool is_line_feed = false;
  // Where a lone carriage return that ended a line was written as a line feed in `text` (see
  // TextSlicer::set_exact_line_ends): the road puts it back.
  std::vector<uint32_t> lone_cr_at;
  // The line end the slicer writes after the slice's last line, when it holds none of its own (a static
  // text: "\n", "\r\n" or "\r"); empty when there is none or it is not known.
  std::string_view end_after;

  // A slice of one input: a view of the caller's text stays a view, an owned input is copied.
  // The special-content flags start false.
  static Slice from_input(const stream_reader::SliceInput& input, uint64_t id, SliceType type);

  // The same slice (every field but the text, which is not copied) over another text.
  Slice with_text(utils::CowText other) const {
    Slice s;
    s.text = std::move(other);
    s.id = id;
    s.offset = offset;
    s.start_line = start_line;
    s.end_line = end_line;
    s.metadata = metadata;
    s.has_path = has_path;
    s.has_macros = has_macros;
    s.has_compile_cmd = has_compile_cmd;
    s.has_stack_trace = has_stack_trace;
    s.has_log_header = has_log_header;
    s.slice_type = slice_type;
    s.is_line_feed = is_line_feed;
    s.end_after = end_after;
    return s;
  }

  std::string_view view() const { return text.view(); }
  void set_flags(const SpecialContentFlags& f) {
    has_path = f.has_path;
    has_macros = f.has_macros;
    has_compile_cmd = f.has_compile_cmd;
    has_stack_trace = f.has_stack_trace;
    has_log_header = f.has_log_header;
  }
};

}  // namespace ql::core::text_slicer
