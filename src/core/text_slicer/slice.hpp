// One piece of input text handed to classification and the plugins.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/utils/cow_text.hpp"

namespace ql::core::stream_reader {
struct FileMetadata;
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
