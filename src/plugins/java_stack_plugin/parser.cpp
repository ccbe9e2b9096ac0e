/*
 * Turns single stack-trace lines into '|'-separated records and turns such records back into
 * lines. write_record picks a writer by the kind of line, and restore_record picks the matching
 * layout by the record's tag. Both directions run their checks before the first append, so a false
 * return leaves the output string as it was. Package and class text is keyed through the
 * dictionary on the way out and resolved on the way back.
 */
#include <array>

#include "plugins/java_stack_plugin/types.hpp"

namespace ql::plugins::java_stack_plugin {

using core::dictionary_engine::DictionaryEngine;

namespace {

constexpr std::string_view kCausePrefix = "Caused by: ";
constexpr std::string_view kFramePrefix = "\tat ";

// A bar in any field but the last would make the split on restore cut in the wrong place, so the
// writers refuse such lines.
bool has_bar(std::string_view text) { return text.find('|') != std::string_view::npos; }

// "<class>" and "<tail>" of a text that starts with a class name: the tail runs from the first ':' on.
std::pair<std::string_view, std::string_view> class_and_tail(std::string_view rest) {
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return {rest, {}};
  // The tail keeps its colon, so joining both parts gives the text back: "java.io.IOException:
  // gone" splits into "java.io.IOException" and ": gone".
  return {rest.substr(0, colon), rest.substr(colon)};
}

bool write_head(std::string_view line, const DictionaryEngine& dict, std::string& out) {
  const size_t start = line.find("java.");
  if (start == std::string_view::npos) return false;
  const std::string_view head = line.substr(0, start);
  const auto [cls, tail] = class_and_tail(line.substr(start));
  if (has_bar(head) || has_bar(cls)) return false;
  out.append(kHeadTag);
  out.append(head);
  out.push_back('|');
  out.append(encode_exception_class_name(cls, dict));
  out.push_back('|');
  out.append(tail);
  return true;
}

bool write_frame(std::string_view line, const DictionaryEngine& dict, std::string& out) {
  // Only the JVM's own layout, one tab before "at ", comes back exactly.
  if (!line.starts_with(kFramePrefix)) return false;
  const std::string_view body = line.substr(kFramePrefix.size());
  // The first '(' bounds the dot searches, so the dot in a location such as "(C.java:5)" is not
  // taken for one of the name's.
  const size_t paren = body.find('(');
  if (paren == std::string_view::npos) return false;
  const size_t member_dot = body.substr(0, paren).rfind('.');
  if (member_dot == std::string_view::npos || member_dot == 0) return false;
  const size_t package_dot = body.substr(0, member_dot).rfind('.');
  // A class without a package, as in "Main.main(", has just one dot and is refused.
  if (package_dot == std::string_view::npos) return false;
  const std::string_view package = body.substr(0, package_dot);
  // For "a.b.C.run(C.java:5)" package_dot is 3 and paren is 9, so the 5 bytes "C.run" are the
  // member and "a.b" is the package.
  const std::string_view member = body.substr(package_dot + 1, paren - package_dot - 1);
  if (has_bar(package) || has_bar(member)) return false;
  out.append(kFrameTag);
  out.append(dict.add_package(package));
  out.push_back('|');
  out.append(member);
  out.push_back('|');
  out.append(body.substr(paren));
  return true;
}

bool write_cause(std::string_view line, const DictionaryEngine& dict, std::string& out) {
  // A tab before "Caused by:" would not come back: such a line stays as written.
  if (!line.starts_with(kCausePrefix)) return false;
  const auto [cls, tail] = class_and_tail(line.substr(kCausePrefix.size()));
  if (has_bar(cls)) return false;
  out.append(kCauseTag);
  out.append(encode_exception_class_name(cls, dict));
  out.push_back('|');
  out.append(tail);
  return true;
}

}  // namespace

bool is_exception_like(std::string_view simple_name) {
  return simple_name.ends_with("Exception") || simple_name.ends_with("Error") || simple_name.ends_with("Throwable");
}

std::string encode_exception_class_name(std::string_view class_text, const DictionaryEngine& dict) {
  const size_t dot = class_text.rfind('.');
  if (dot == std::string_view::npos) return dict.add_package(class_text);
  const std::string_view name = class_text.substr(dot + 1);
  if (!is_exception_like(name)) return dict.add_package(class_text);
  if (dot == 0) return std::string(class_text);  // ".Name": nothing to key, the dot stays
  // "java.io.IOException" has "java.io" keyed and ".IOException" added as plain text.
  std::string out = dict.add_package(class_text.substr(0, dot));
  out.push_back('.');
  out.append(name);
  return out;
}

bool write_record(std::string_view line, const DictionaryEngine& dict, std::string& out) {
  // The first test that matches decides: when its writer refuses the line, the later ones are not
  // tried.
  if (is_thread_head(line)) return write_head(line, dict, out);
  if (is_frame_line(line)) return write_frame(line, dict, out);
  if (is_cause_line(line)) return write_cause(line, dict, out);
  return false;
}

bool restore_record(std::string_view line, core::utils::FieldResolver& resolver, std::string& out) {
  std::array<std::string_view, 3> f;
  if (line.starts_with(kHeadTag)) {
    if (core::utils::split_record_fields(line.substr(kHeadTag.size()), f) != 3) return false;
    out.append(f[0]);
    resolver.append(out, f[1]);
    out.append(f[2]);
    return true;
  }
  if (line.starts_with(kFrameTag)) {
    if (core::utils::split_record_fields(line.substr(kFrameTag.size()), f) != 3) return false;
    out.append(kFramePrefix);
    resolver.append(out, f[0]);
    // Puts back the dot that write_frame drops between package and member.
    out.push_back('.');
    out.append(f[1]);
    out.append(f[2]);
    return true;
  }
  if (line.starts_with(kCauseTag)) {
    // Only two fields are offered here, so bars in the tail stay within the second one.
    if (core::utils::split_record_fields(line.substr(kCauseTag.size()), std::span(f.data(), 2)) != 2) return false;
    out.append(kCausePrefix);
    resolver.append(out, f[0]);
    out.append(f[1]);
    return true;
  }
  return false;
}

}  // namespace ql::plugins::java_stack_plugin
