// The XML pull reader on expat: callbacks queue events for one input chunk at a time.
#include "core/utils/xml_reader.hpp"

// The library is built with document-type support; its amplification limits are declared only with this.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <deque>

#include "core/utils/unicode.hpp"

namespace ql::core::utils {

namespace {

// Input handed to expat per call: bounds the events queued at once.
constexpr size_t kChunkBytes = 64 * 1024;
// Bytes of entity expansion expat allows before it starts checking the amplification factor.
constexpr unsigned long long kAmplificationThreshold = 1024 * 1024;

std::string_view trim_xml_space(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && xml_detail::is_space(s[b])) ++b;
  while (e > b && xml_detail::is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The code point of a numeric reference body ("#65", "#x41"); nothing when it is not one or is not a
// Unicode scalar value other than NUL.
std::optional<char32_t> numeric_reference(std::string_view body) {
  if (body.size() < 2 || body[0] != '#') return std::nullopt;
  int base = 10;
  std::string_view digits = body.substr(1);
  if (digits[0] == 'x') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  uint32_t cp = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(cp);
}

std::optional<std::string_view> predefined_entity(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "apos") return "'";
  if (name == "quot") return "\"";
  return std::nullopt;
}

// The characters a predefined or numeric reference body stands for.
std::optional<std::string> resolve_reference(std::string_view body) {
  if (auto pre = predefined_entity(body)) return std::string(*pre);
  if (auto cp = numeric_reference(body)) {
    std::string out;
    append_utf8(out, *cp);
    return out;
  }
  return std::nullopt;
}

// The element name at the start of a tag as written ("<a ...", "</a>").
std::string_view tag_name(std::string_view raw, size_t skip) {
  if (skip > raw.size()) return {};
  size_t i = skip;
  while (i < raw.size() && !xml_detail::is_space(raw[i]) && raw[i] != '>' && raw[i] != '/') ++i;
  return raw.substr(skip, i - skip);
}

}  // namespace

std::optional<std::string> xml_attribute_value(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == '&') {
      const size_t semi = raw.find(';', i + 1);
      if (semi == std::string_view::npos) return std::nullopt;
      auto value = resolve_reference(raw.substr(i + 1, semi - i - 1));
      if (!value) return std::nullopt;
      out += *value;
      i = semi + 1;
    } else if (c == '\r') {
      out += ' ';
      i += (i + 1 < raw.size() && raw[i + 1] == '\n') ? 2 : 1;  // a line end counts once
    } else if (c == '\n' || c == '\t') {
      out += ' ';
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::optional<std::string> XmlEvent::attribute(std::string_view attr_name) const {
  if (!is_tag()) return std::nullopt;
  std::optional<std::string_view> raw_value;
  for_each_xml_attribute(raw, [&](const XmlRawAttribute& a) {
    if (a.name != attr_name) return true;
    raw_value = a.value;
    return false;
  });
  if (!raw_value) return std::nullopt;
  return xml_attribute_value(*raw_value);
}

// ---- The reader --------------------------------------------------------------------------------------

struct XmlPullReader::State {
  std::string_view doc;
  Options options;
  XML_Parser parser = nullptr;
  size_t fed = 0;         // bytes of `doc` handed to expat
  bool finished = false;  // the final call was made
  std::deque<XmlEvent> queue;
  std::string pending_text;  // character data not yet reported
  size_t pending_offset = 0;
  bool in_cdata = false;
  std::string cdata;
  size_t cdata_offset = 0;
  bool swallow_end = false;  // the next end event belongs to an empty-element tag already reported
  size_t depth = 0;
  bool in_doctype = false;
  bool handler_failed = false;  // a handler threw (out of memory): reading stops with an Error

  size_t index() const {
    const XML_Index at = XML_GetCurrentByteIndex(parser);
    return at < 0 ? 0 : static_cast<size_t>(at);
  }
  std::string_view current_raw() const {
    const size_t at = index();
    const int count = XML_GetCurrentByteCount(parser);
    if (at >= doc.size() || count <= 0) return {};
    return doc.substr(at, std::min(static_cast<size_t>(count), doc.size() - at));
  }

  void flush_text() {
    if (pending_text.empty()) return;
    const std::string_view t = trim_xml_space(pending_text);
    if (!t.empty()) {
      XmlEvent ev;
      ev.kind = XmlEventKind::Text;
      ev.text.assign(t);
      ev.offset = pending_offset;
      queue.push_back(std::move(ev));
    }
    pending_text.clear();
  }

  void push_reference(std::string_view raw, std::string resolved) {
    flush_text();
    XmlEvent ev;
    ev.kind = XmlEventKind::Reference;
    if (raw.size() >= 2 && raw.front() == '&' && raw.back() == ';') ev.name = raw.substr(1, raw.size() - 2);
    ev.raw = raw;
    ev.text = std::move(resolved);
    ev.offset = index();
    queue.push_back(std::move(ev));
  }

  void fail(std::string message) {
    flush_text();
    XmlEvent ev;
    ev.kind = XmlEventKind::Error;
    ev.text = std::move(message);
    queue.push_back(std::move(ev));
    finished = true;
  }

  void fail_from_parser() {
    fail(std::to_string(XML_GetCurrentLineNumber(parser)) + ":" + std::to_string(XML_GetCurrentColumnNumber(parser)) +
         ": " + XML_ErrorString(XML_GetErrorCode(parser)));
  }

  // ---- Callbacks ----

  static State& of(void* data) { return *static_cast<State*>(data); }

  // Every handler runs through this: nothing may unwind through the parser's C frames.
  template <auto Handler, class... Args>
  static void guarded(void* data, Args... args) noexcept {
    State& s = of(data);
    if (s.handler_failed) return;
    try {
      Handler(data, args...);
    } catch (...) {
      s.handler_failed = true;
      XML_StopParser(s.parser, XML_FALSE);
    }
  }

  static void on_start(void* data, const XML_Char*, const XML_Char**) {
    State& s = of(data);
    s.flush_text();
    const std::string_view raw = s.current_raw();
    if (raw.size() < 2 || raw.front() != '<') {  // never from an entity: they are not expanded
      s.fail("element outside the document text");
      XML_StopParser(s.parser, XML_FALSE);
      return;
    }
    XmlEvent ev;
    ev.raw = raw;
    ev.name = tag_name(raw, 1);
    ev.offset = s.index();
    if (raw.ends_with("/>")) {
      ev.kind = XmlEventKind::EmptyTag;
      s.swallow_end = true;
    } else {
      ev.kind = XmlEventKind::StartTag;
      ++s.depth;
    }
    s.queue.push_back(std::move(ev));
  }

  static void on_end(void* data, const XML_Char*) {
    State& s = of(data);
    if (s.swallow_end) {
      s.swallow_end = false;
      return;
    }
    s.flush_text();
    if (s.depth > 0) --s.depth;
    XmlEvent ev;
    ev.kind = XmlEventKind::EndTag;
    ev.raw = s.current_raw();
    ev.name = tag_name(ev.raw, 2);
    ev.offset = s.index();
    s.queue.push_back(std::move(ev));
  }

  static void on_chars(void* data, const XML_Char* chars, int len) {
    State& s = of(data);
    const std::string_view piece(chars, static_cast<size_t>(len));
    if (s.in_cdata) {
      s.cdata.append(piece);
      return;
    }
    const size_t at = s.index();
    if (s.options.split_character_references && at < s.doc.size() && s.doc[at] == '&') {
      s.push_reference(s.current_raw(), std::string(piece));
      return;
    }
    if (s.pending_text.empty()) s.pending_offset = at;
    s.pending_text.append(piece);
  }

  static void on_skipped_entity(void* data, const XML_Char*, int is_parameter) {
    State& s = of(data);
    if (is_parameter != 0 || s.depth == 0) return;
    s.push_reference(s.current_raw(), {});
  }

  // Whatever has no handler of its own: the XML declaration, the document type, white space outside the
  // root, and references to entities that are not expanded.
  static void on_default(void* data, const XML_Char* chars, int len) {
    State& s = of(data);
    const std::string_view piece(chars, static_cast<size_t>(len));
    if (s.in_doctype || s.depth == 0) return;
    if (piece.size() >= 3 && piece.front() == '&' && piece.back() == ';') s.push_reference(s.current_raw(), {});
  }

  static void on_cdata_start(void* data) {
    State& s = of(data);
    s.flush_text();
    s.in_cdata = true;
    s.cdata.clear();
    s.cdata_offset = s.index();
  }

  static void on_cdata_end(void* data) {
    State& s = of(data);
    s.in_cdata = false;
    XmlEvent ev;
    ev.kind = XmlEventKind::CData;
    ev.text = std::move(s.cdata);
    ev.offset = s.cdata_offset;
    s.queue.push_back(std::move(ev));
    s.cdata.clear();
  }

  static void on_comment(void* data, const XML_Char* chars) {
    State& s = of(data);
    s.flush_text();
    XmlEvent ev;
    ev.kind = XmlEventKind::Comment;
    ev.text = chars;
    ev.offset = s.index();
    s.queue.push_back(std::move(ev));
  }

  static void on_doctype_start(void* data, const XML_Char* name, const XML_Char*, const XML_Char*, int) {
    State& s = of(data);
    s.in_doctype = true;
    XmlEvent ev;
    ev.kind = XmlEventKind::Doctype;
    ev.text = name != nullptr ? name : "";
    ev.offset = s.index();
    s.queue.push_back(std::move(ev));
  }
  static void on_doctype_end(void* data) { of(data).in_doctype = false; }

  // Hands expat the next chunk (or the end of the input); queues what it reports.
  void feed() {
    if (finished) return;
    if (fed < doc.size()) {
      const size_t n = std::min(kChunkBytes, doc.size() - fed);
      const XML_Status st = XML_Parse(parser, doc.data() + fed, static_cast<int>(n), XML_FALSE);
      fed += n;
      if (handler_failed) {
        fail("out of memory");
      } else if (st != XML_STATUS_OK && !finished) {
        fail_from_parser();
      }
      return;
    }
    finished = true;
    const XML_Status st = XML_Parse(parser, nullptr, 0, XML_TRUE);
    if (handler_failed) {
      fail("out of memory");
      return;
    }
    if (st == XML_STATUS_OK) {
      flush_text();
      queue.push_back(XmlEvent{});  // End
      return;
    }
    // Ended between tags with elements still open: a truncated document.
    if (XML_GetErrorCode(parser) == XML_ERROR_NO_ELEMENTS && depth > 0 && !in_cdata &&
        options.allow_unclosed_elements) {
      flush_text();
      XmlEvent ev;
      ev.open_elements = depth;
      queue.push_back(std::move(ev));
      return;
    }
    fail_from_parser();
  }
};

XmlPullReader::XmlPullReader(std::string_view document) : XmlPullReader(document, Options{}) {}

XmlPullReader::XmlPullReader(std::string_view document, Options options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.doc = document;
  s.options = options;
  s.parser = XML_ParserCreate("UTF-8");
  if (s.parser == nullptr) {
    s.fail("out of memory");
    return;
  }
  XML_SetUserData(s.parser, &s);
  XML_SetParamEntityParsing(s.parser, XML_PARAM_ENTITY_PARSING_NEVER);
#if XML_MAJOR_VERSION > 2 || (XML_MAJOR_VERSION == 2 && XML_MINOR_VERSION >= 4)
  XML_SetBillionLaughsAttackProtectionActivationThreshold(s.parser, kAmplificationThreshold);
#endif
  using C = const XML_Char*;
  XML_SetElementHandler(s.parser, &State::guarded<&State::on_start, C, C*>, &State::guarded<&State::on_end, C>);
  XML_SetCharacterDataHandler(s.parser, &State::guarded<&State::on_chars, C, int>);
  XML_SetCdataSectionHandler(s.parser, &State::guarded<&State::on_cdata_start>,
                             &State::guarded<&State::on_cdata_end>);
  XML_SetCommentHandler(s.parser, &State::guarded<&State::on_comment, C>);
  XML_SetSkippedEntityHandler(s.parser, &State::guarded<&State::on_skipped_entity, C, int>);
  XML_SetDoctypeDeclHandler(s.parser, &State::guarded<&State::on_doctype_start, C, C, C, int>,
                            &State::guarded<&State::on_doctype_end>);
  // A default handler set this way keeps expat from expanding internal entities in text.
  XML_SetDefaultHandler(s.parser, &State::guarded<&State::on_default, C, int>);
}

XmlPullReader::~XmlPullReader() {
  if (state_ && state_->parser != nullptr) XML_ParserFree(state_->parser);
}

const XmlEvent& XmlPullReader::next() {
  if (done_) return current_;
  State& s = *state_;
  while (s.queue.empty() && !s.finished) s.feed();
  if (s.queue.empty()) {  // cannot happen: the last feed always queues End or Error
    current_ = XmlEvent{};
    done_ = true;
    return current_;
  }
  current_ = std::move(s.queue.front());
  s.queue.pop_front();
  done_ = current_.kind == XmlEventKind::End || current_.kind == XmlEventKind::Error;
  return current_;
}

}  // namespace ql::core::utils
