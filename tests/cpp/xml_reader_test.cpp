#include <gtest/gtest.h>

#include <chrono>
#include <string>

using std::string;

#include "core/utils/xml_reader.hpp"
#include "time_limit.hpp"

using namespace ql::core::utils;

namespace {

// Every event of `doc` in a compact form: S:a E:a M:a (empty-element tag) T:text R:name R:name=text C:cdata
// #:comment END END2 (open elements) ERR.
std::string events(std::string_view doc, XmlPullReader::Options options = {}) {
  XmlPullReader reader(doc, options);
  std::string out;
  for (int guard = 0; guard < 100000; ++guard) {
    const XmlEvent& ev = reader.next();
    if (!out.empty()) out += ' ';
    switch (ev.kind) {
      case XmlEventKind::StartTag: out += "S:" + std::string(ev.name); break;
      case XmlEventKind::EmptyTag: out += "M:" + std::string(ev.name); break;
      case XmlEventKind::EndTag: out += "E:" + std::string(ev.name); break;
      case XmlEventKind::Text: out += "T:" + ev.text; break;
      case XmlEventKind::Reference:
        out += "R:" + std::string(ev.name) + (ev.text.empty() ? "" : "=" + ev.text);
        break;
      case XmlEventKind::CData: out += "C:" + ev.text; break;
      case XmlEventKind::Comment: out += "#:" + ev.text; break;
      case XmlEventKind::Doctype: out += "D:" + ev.text; break;
      case XmlEventKind::End:
        out += "END";
        if (ev.open_elements > 0) out += std::to_string(ev.open_elements);
        return out;
      case XmlEventKind::Error: out += "ERR"; return out;
    }
  }
  return out + " (no end)";
}

}  // namespace

TEST(XmlReader, EventsOfDocuments) {
  struct Case {
    const char* doc;
    const char* expected;
  } cases[] = {
      {"<a><b x='1'/>  hi there \n</a>", "S:a M:b T:hi there E:a END"},
      {"<?xml version=\"1.0\"?>\n<a/>\n", "M:a END"},
      {"<p:a><p:b></p:b></p:a>", "S:p:a S:p:b E:p:b E:p:a END"},
      {"<a>a &lt; b &amp;&#65;&#x42;</a>", "S:a T:a < b &AB E:a END"},  // predefined and numeric read inline
      {"<a>x<![CDATA[ <y> &amp; ]]>z<!-- note --></a>", "S:a T:x C: <y> &amp;  T:z #: note  E:a END"},
      {"<a>\r\n  \t </a>", "S:a E:a END"},  // white space only: no text event
      {"<A><TestCase/></A>", "S:A M:TestCase E:A END"},
      // Declared entities are references, never expanded; the text around them splits.
      {"<!DOCTYPE a [<!ENTITY e \"EXPANDED\">]><a>one&e;two</a>", "D:a S:a T:one R:e T:two E:a END"},
      {"<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/hostname\">]><a>x&e;y</a>", "D:a S:a T:x R:e T:y E:a END"},
      {"<!DOCTYPE html>\n<html><body/></html>", "D:html S:html M:body E:html END"},
      // Errors: mismatched end tag, end tag closing nothing, unterminated tag/comment/CDATA, bad bytes.
      {"<a><b></a></b>", "S:a S:b ERR"},
      {"<a></a></b>", "S:a E:a ERR"},
      {"<a><b", "S:a ERR"},
      {"<a><!-- x", "S:a ERR"},
      {"<a><![CDATA[x", "S:a ERR"},
      {"<a>\xff</a>", "S:a ERR"},
      {"<a b='1' b='2'/>", "ERR"},
      {"<a>&undeclared;</a>", "S:a ERR"},
      {"<a>&#xD800;</a>", "S:a ERR"},
      {"", "ERR"},
      {"plain text", "ERR"},
      // A document cut between tags is an error unless unclosed elements are allowed (next test).
      {"<a><b>text", "S:a S:b T:text ERR"},
  };
  for (const auto& c : cases) EXPECT_EQ(events(c.doc), c.expected) << c.doc;
}

TEST(XmlReader, OptionsSplitReferencesAndAllowTruncation) {
  XmlPullReader::Options split;
  split.split_character_references = true;
  EXPECT_EQ(events("<a>x &lt; y&#65;</a>", split), "S:a T:x R:lt=< T:y R:#65=A E:a END");

  XmlPullReader::Options open;
  open.allow_unclosed_elements = true;
  EXPECT_EQ(events("<a><b>text", open), "S:a S:b T:text END2");
  EXPECT_EQ(events("<a><b/>", open), "S:a M:b END1");
  // Cut inside a tag, comment, CDATA section or reference: still an error.
  for (const char* cut : {"<a><b x='1", "<a><!-- x", "<a><![CDATA[x", "<a>x&am"}) {
    EXPECT_EQ(events(cut, open).substr(events(cut, open).size() - 3), "ERR") << cut;
  }
}

TEST(XmlReader, AttributeValues) {
  struct Case {
    const char* raw;
    std::optional<std::string> value;
  } cases[] = {
      {"plain", "plain"},
      {"a &lt;&gt;&amp;&apos;&quot; b", "a <>&'\" b"},
      {"&#65;&#x42;&#x20AC;&#128512;", "AB\u20ac\U0001F600"},
      {"line\r\nend\tx\ny", "line end x y"},
      {"&lol9;", std::nullopt},   // a declared entity: unreadable
      {"x &amp y", std::nullopt},  // no semicolon before the next space... nor at all
      {"&#xD800;", std::nullopt},  // surrogate
      {"&#x110000;", std::nullopt},
      {"&#0;", std::nullopt},
      {"&#x;", std::nullopt},
      {"&#99999999999;", std::nullopt},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_attribute_value(c.raw), c.value) << c.raw;
}

TEST(XmlReader, AttributesOfTags) {
  XmlPullReader reader("<t:case  name = \"a&amp;b\" t:x='2' empty=\"\" z=\"&#65;\"/>");
  const XmlEvent& ev = reader.next();
  ASSERT_EQ(ev.kind, XmlEventKind::EmptyTag);
  EXPECT_EQ(ev.name, "t:case");
  EXPECT_EQ(ev.attribute("name"), "a&b");
  EXPECT_EQ(ev.attribute("t:x"), "2");
  EXPECT_EQ(ev.attribute("x"), std::nullopt);  // whole names only
  EXPECT_EQ(ev.attribute("empty"), "");
  EXPECT_EQ(ev.attribute("z"), "A");
  EXPECT_EQ(ev.attribute("Name"), std::nullopt);
  EXPECT_EQ(reader.next().kind, XmlEventKind::End);
  EXPECT_EQ(reader.next().kind, XmlEventKind::End);  // stays at the end
}

TEST(XmlReader, DeclaredEntityInAttributeIsUnreadable) {
  XmlPullReader reader("<!DOCTYPE a [<!ENTITY e \"v\">]><a n='&e;' m='ok'/>");
  EXPECT_EQ(reader.next().kind, XmlEventKind::Doctype);
  const XmlEvent& ev = reader.next();
  ASSERT_EQ(ev.kind, XmlEventKind::EmptyTag);
  EXPECT_EQ(ev.attribute("n"), std::nullopt);
  EXPECT_EQ(ev.attribute("m"), "ok");
}

// Tags, text and references that straddle the reader's input chunks come out whole.
TEST(XmlReader, LargeDocumentAcrossChunks) {
  std::string doc = "<root>";
  for (int i = 0; i < 20000; ++i) {
    doc += "<case name='n" + std::to_string(i) + " &amp; more' time='0.5'>text &lt;" + std::to_string(i) +
           "&gt;</case>";
  }
  doc += "</root>";
  XmlPullReader reader(doc);
  size_t cases = 0, texts = 0;
  for (;;) {
    const XmlEvent& ev = reader.next();
    if (ev.kind == XmlEventKind::End) break;
    ASSERT_NE(ev.kind, XmlEventKind::Error) << ev.text;
    if (ev.kind == XmlEventKind::StartTag && ev.name == "case") {
      EXPECT_EQ(ev.attribute("name"), "n" + std::to_string(cases) + " & more");
      ++cases;
    }
    if (ev.kind == XmlEventKind::Text) {
      EXPECT_EQ(ev.text, "text <" + std::to_string(texts) + ">");
      ++texts;
    }
  }
  EXPECT_EQ(cases, 20000u);
  EXPECT_EQ(texts, 20000u);
}

// Nested entity declarations (a "billion laughs" document) are never expanded in text, and their use in
// an attribute stops reading early; either way the reader finishes at once.
TEST(XmlReader, NestedEntityBombStaysCheap) {
  std::string dtd = "<!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    dtd += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) dtd += i == 1 ? "&lol;" : "&lol" + std::to_string(i - 1) + ";";
    dtd += "\">";
  }
  dtd += "]>";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(events(dtd + "<a>x&lol9;y</a>"), "D:lolz S:a T:x R:lol9 T:y E:a END");
  EXPECT_EQ(events(dtd + "<a n='&lol9;'/>"), "D:lolz ERR");
  EXPECT_LT(std::chrono::steady_clock::now() - start, ql_test::time_limit(std::chrono::milliseconds(500)));
}

// A tag with a very large number of attributes is read in linear time, and a duplicate among them is found.
TEST(XmlReader, ManyAttributesStayLinear) {
  string tag = "<a";
  for (int i = 0; i < 100000; ++i) tag += " k" + std::to_string(i) + "='v'";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(events(tag + "/>"), "M:a END");
  EXPECT_EQ(events(tag + " k7='again'/>"), "ERR");
  const string doc = tag + "/>";
  XmlPullReader reader(doc);
  EXPECT_EQ(reader.next().attribute("k99999"), "v");
  EXPECT_LT(std::chrono::steady_clock::now() - start, ql_test::time_limit(std::chrono::seconds(5)));  // pairwise checks would take minutes
}
