/*
 * Escapes strings for quoted records, swaps long ones for dictionary keys and edits text around
 * records and header lines. The keyed functions escape a value before handing it to the manager,
 * so resolve_whole_keys can paste a stored value between quotes without escaping it again. Both
 * sides depend on '$': append_quoted_body hides one that could open a token, and
 * resolve_whole_keys searches for those that remain.
 */
#include <cstdio>

#include "plugins/structured_common/types.hpp"

namespace ql::plugins::structured_common {

namespace {

bool is_token_byte(unsigned char c) {
  // Setting bit 0x20 folds 'A'..'Z' onto 'a'..'z', while '@' and '[' land just outside that range.
  // Bytes from 0x80 up count too, so a '$' before a non-ASCII UTF-8 character is also escaped.
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z' ? true : (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

void append_quoted_body(std::string& out, std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '$':
        if (i + 1 < raw.size() && is_token_byte(static_cast<unsigned char>(raw[i + 1]))) {
          out.append("\\u0024");
        } else {
          out.push_back('$');
        }
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out.append(buf);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
}

std::string quoted_body(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + 8);
  append_quoted_body(out, raw);
  return out;
}

std::string keyed_string_body(std::string_view raw, const core::dictionary_engine::DictionaryEngine& engine) {
  // The length is taken before escaping: 100 raw bytes stay inline, 101 may get a key.
  if (raw.size() <= kStringThreshold || !engine.has_manager()) return quoted_body(raw);
  // The cut is taken on the raw string, so the key stands for a directory part exactly as add_path_layered
  // would cut it; a string starting with '$' is kept (written with its escaped '$').
  if (raw.starts_with('$')) return quoted_body(raw);
  const size_t cut = core::dictionary_engine::DictionaryEngine::layered_cut(raw);
  if (cut == std::string_view::npos) return engine.manager()->get_or_add_path(quoted_body(raw));
  std::string out = engine.manager()->get_or_add_path(quoted_body(raw.substr(0, cut)));
  append_quoted_body(out, raw.substr(cut));
  return out;
}

std::string keyed_key_body(std::string_view raw, const core::dictionary_engine::DictionaryEngine& engine) {
  if (raw.size() < kMinMacroKeyBytes || !engine.has_manager()) return quoted_body(raw);
  return engine.manager()->get_or_add_macro(quoted_body(raw));
}

std::pair<size_t, size_t> trimmed_span(std::string_view text) {
  size_t b = 0;
  while (b < text.size() && is_blank(text[b])) ++b;
  size_t e = text.size();
  while (e > b && is_blank(text[e - 1])) --e;
  // Without this, three spaces would give {3, 3} rather than the {0, 0} that marks a blank text.
  if (b == e) return {0, 0};
  return {b, e};
}

std::optional<std::string> place_record(std::string_view text, size_t begin, size_t end, std::string_view record) {
  if (begin > end || end > text.size()) return std::nullopt;
  size_t line_start = begin;
  while (line_start > 0 && text[line_start - 1] != '\n') {
    const char c = text[line_start - 1];
    if (c != ' ' && c != '\t') return std::nullopt;
    --line_start;
  }
  size_t line_end = end;  // the '\r' or '\n' ending the document's last line, or the text end
  while (line_end < text.size() && text[line_end] != '\n') {
    const char c = text[line_end];
    // A '\r' counts as a line end only before '\n' or at the end of the text; elsewhere it refuses
    // the placement. For "a\n {} \r\nb" with begin 3 and end 5, line_start is 2 and line_end is 6,
    // giving "a\n", the record, then "\r\nb".
    if (c == '\r' && (line_end + 1 == text.size() || text[line_end + 1] == '\n')) break;
    if (c != ' ' && c != '\t') return std::nullopt;
    ++line_end;
  }
  std::string out;
  out.reserve(line_start + record.size() + (text.size() - line_end));
  out.append(text.substr(0, line_start));
  out.append(record);
  out.append(text.substr(line_end));
  return out;
}

std::string resolve_whole_keys(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) {
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  while ((pos = text.find('$', pos)) != std::string_view::npos) {
    const size_t end = core::dictionary_engine::token_end(text, pos);
    const std::string_view token = text.substr(pos, end - pos);
    // "$M12" qualifies, "$M" is too short and "$M1a" fails the digit test.
    bool whole_key = token.size() >= 3 && (token[1] == 'M' || token[1] == 'P');
    for (size_t i = 2; whole_key && i < token.size(); ++i) whole_key = token[i] >= '0' && token[i] <= '9';
    if (whole_key) {
      if (auto value = dictionary.resolve(token)) {
        out.append(text.substr(copied, pos - copied));
        // The search goes on in `text`, not in `out`, so keys inside an inserted value are not
        // resolved here.
        out.append(*value);
        copied = end;
      }
    }
    // Moves at least one byte past the '$', so the loop ends even when the token is empty.
    pos = end > pos + 1 ? end : pos + 1;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}


std::string_view text_ending(std::string_view text) {
  // Must be tested first, since "\r\n" also ends with "\n".
  if (text.ends_with("\r\n")) return "\r\n";
  if (text.ends_with("\n")) return "\n";
  return {};
}

std::optional<std::string> strip_header_lines(std::string_view text, std::string_view header) {
  std::optional<std::string> out;
  size_t copied = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    const size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    size_t content_end = nl == std::string_view::npos ? text.size() : nl;
    // A '\r' at the end of a last line without '\n' stays part of the content, so that line does
    // not equal a header lacking it.
    if (content_end > start && text[content_end - 1] == '\r' && nl != std::string_view::npos) --content_end;
    if (text.substr(start, content_end - start) == header) {
      if (!out) {
        out.emplace();
        out->reserve(text.size() - (content_end - start));
      }
      // Copies the kept lines since the last match in one piece: "H\nx\nH" with header "H" gives
      // "x\n".
      out->append(text.substr(copied, start - copied));
      copied = next;
    }
    start = next;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

}  // namespace ql::plugins::structured_common
