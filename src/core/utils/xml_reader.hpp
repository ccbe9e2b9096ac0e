// A pull reader for XML documents held in memory: the one way the project reads XML (test reports, XML/HTML
// detection). Expat does the parsing; this wrapper turns its callbacks into events taken one at a time.
//
//   XmlPullReader reader(text);
//   for (;;) {
//     const XmlEvent& ev = reader.next();
//     if (ev.kind == XmlEventKind::End || ev.kind == XmlEventKind::Error) break;
//     if (ev.kind == XmlEventKind::StartTag && ev.name == "testcase") {
//       std::optional<std::string> name = ev.attribute("name");
//       ...
//     }
//   }
//
// Events:
//   StartTag   "<a ...>": `name` (as written, prefix included), `raw` (the whole tag), attributes.
//   EmptyTag   "<a .../>": one event of its own (no StartTag/EndTag pair); `name`, `raw`, attributes.
//   EndTag     "</a>": `name`, `raw`. An end tag that does not match the open element, or that closes
//              nothing, is an Error.
//   Text       character data between markup, trimmed of XML white space (space, tab, CR, LF) at both ends;
//              pieces that are white space only are not reported. The predefined entities (&lt; &gt;
//              &amp; &apos; &quot;) and numeric character references read as their characters inside
//              the text, unless Options::split_character_references asks for them as Reference events.
//   Reference  a reference to any other entity (one declared in the document type, or an external one):
//              `name` is the entity name, `text` is empty. Such entities are NEVER expanded nor fetched;
//              the text before and after the reference becomes two Text events. With
//              split_character_references, a predefined or numeric reference is a Reference too, its
//              `text` holding the character it stands for.
//   CData      a CDATA section: `text` holds its content as written (nothing trimmed or resolved).
//   Comment    a comment: `text` holds its content.
//   Doctype    a document-type declaration: `text` holds the root element name it declares ("html" for
//              "<!DOCTYPE html>"). What it declares is never read into the events.
//   End        the end of the document. `open_elements` counts elements still open (only ever non-zero
//              with Options::allow_unclosed_elements).
//   Error      the document is not well-formed (or breaks a safety limit): `text` holds a message with
//              the line and column. After End or Error, next() keeps returning that event.
// The XML declaration and processing instructions produce no events.
//
// Attribute values (XmlEvent::attribute, xml_attribute_value) are read from the tag as written: line ends,
// tabs and line feeds become spaces, the five predefined entities and numeric character references are
// resolved. A value holding any other reference (an entity of the document type), or a numeric reference
// to something that is not a Unicode scalar value (surrogates, above U+10FFFF, NUL), cannot be read: it
// counts as absent.
//
// Safety: the document is read in one forward pass with no recursion and no tree. Entities declared in
// the document type are never expanded in text (they come out as Reference events); expat still replaces
// them inside attribute values, under its amplification limit (lowered here so that a nested-entity bomb
// stops early with an Error), and such attributes count as absent anyway. Nothing is ever fetched:
// external entities and parameter entities are not read. Duplicate attributes are a well-formedness error
// (expat finds them through a table, in linear time). Memory holds the events of one input chunk at most,
// plus any single text piece, CDATA section or comment.
//
// The text is read as UTF-8 whatever its XML declaration says; bytes that are not UTF-8 are an Error.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ql::core::utils {

enum class XmlEventKind : uint8_t {
  StartTag, EmptyTag, EndTag, Text, Reference, CData, Comment, Doctype, End, Error
};

struct XmlEvent {
  XmlEventKind kind = XmlEventKind::End;
  std::string_view name;  // tags: element name; Reference: entity name (both views into the document)
  std::string_view raw;   // tags: the tag as written in the document
  std::string text;       // Text, CData, Comment, resolved Reference, Doctype name, Error message
  size_t offset = 0;      // byte offset in the document where the event begins
  size_t open_elements = 0;  // End only

  bool is_tag() const { return kind == XmlEventKind::StartTag || kind == XmlEventKind::EmptyTag; }
  // The resolved value of the first attribute named `attr_name` (whole name, prefix included, compared
  // byte for byte); nothing when there is no such attribute or its value cannot be read (see above).
  // Tags only; nothing for other events.
  std::optional<std::string> attribute(std::string_view attr_name) const;
};

// One attribute of a tag as written: the name and the value between its quotes, unresolved.
struct XmlRawAttribute {
  std::string_view name;
  std::string_view value;
};

// Calls `fn(XmlRawAttribute)` for each attribute of `raw_tag` ("<a x='1' y=\"2\">"), in order, until it
// returns false. The tag is expected to be well-formed (as the reader hands it out); a malformed rest of
// the tag ends the walk.
template <class Fn>
void for_each_xml_attribute(std::string_view raw_tag, Fn&& fn);

// `raw` (an attribute value as written between its quotes) resolved as described above; nothing when it
// holds a reference that cannot be read.
std::optional<std::string> xml_attribute_value(std::string_view raw);

class XmlPullReader {
 public:
  struct Options {
    // Predefined and numeric references in text as Reference events (split from the text around them)
    // instead of characters inside the Text event.
    bool split_character_references = false;
    // A document that ends between tags while elements are still open (a truncated file) ends with an End
    // event holding their number instead of an Error. A document cut inside a tag, comment, CDATA section
    // or reference is an Error all the same.
    bool allow_unclosed_elements = false;
  };

  // `document` must outlive the reader and every event taken from it.
  explicit XmlPullReader(std::string_view document);
  XmlPullReader(std::string_view document, Options options);
  ~XmlPullReader();
  XmlPullReader(const XmlPullReader&) = delete;
  XmlPullReader& operator=(const XmlPullReader&) = delete;

  // The next event. The reference stays valid until the next call.
  const XmlEvent& next();

  // Internal state shared with the parser callbacks.
  struct State;

 private:
  std::unique_ptr<State> state_;
  XmlEvent current_;
  bool done_ = false;
};

// ---- Implementation of the attribute walk -------------------------------------------------------------

namespace xml_detail {
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace xml_detail

template <class Fn>
void for_each_xml_attribute(std::string_view raw_tag, Fn&& fn) {
  using xml_detail::is_space;
  size_t i = 0;
  if (i < raw_tag.size() && raw_tag[i] == '<') ++i;
  while (i < raw_tag.size() && !is_space(raw_tag[i]) && raw_tag[i] != '>' && raw_tag[i] != '/') ++i;  // name
  for (;;) {
    while (i < raw_tag.size() && is_space(raw_tag[i])) ++i;
    if (i >= raw_tag.size() || raw_tag[i] == '>' || raw_tag[i] == '/') return;
    const size_t name_start = i;
    while (i < raw_tag.size() && !is_space(raw_tag[i]) && raw_tag[i] != '=' && raw_tag[i] != '>') ++i;
    const std::string_view name = raw_tag.substr(name_start, i - name_start);
    while (i < raw_tag.size() && is_space(raw_tag[i])) ++i;
    if (i >= raw_tag.size() || raw_tag[i] != '=') return;
    ++i;
    while (i < raw_tag.size() && is_space(raw_tag[i])) ++i;
    if (i >= raw_tag.size() || (raw_tag[i] != '"' && raw_tag[i] != '\'')) return;
    const char quote = raw_tag[i++];
    const size_t close = raw_tag.find(quote, i);
    if (close == std::string_view::npos) return;
    if (!fn(XmlRawAttribute{name, raw_tag.substr(i, close - i)})) return;
    i = close + 1;
  }
}

}  // namespace ql::core::utils
