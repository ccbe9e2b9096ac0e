// TOML/INI, Markdown and XML/HTML plugins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <toml++/toml.h>

#include "core/utils/regex.hpp"
#include "plugin_test_support.hpp"
#include "plugins/markdown_plugin/types.hpp"
#include "plugins/toml_ini_plugin/types.hpp"
#include "plugins/xml_html_plugin/types.hpp"

namespace {

namespace ti = ql::plugins::toml_ini_plugin;
namespace md = ql::plugins::markdown_plugin;
namespace xh = ql::plugins::xml_html_plugin;

// With a bound of three, three setting lines pass and two do not. A single-bracket header lowers
// the need: [server] with one setting passes, though the header alone fails. A [[bin]] header
// earns no such credit: followed by a quoted key, which does not count, and x.y = 2 the text
// fails, and it takes three unquoted keys to pass. Commented settings and "name: value" lines
// count for nothing.
TEST(TomlIniPlugin, ConfigLikeLines) {
  struct Case {
    std::string text;
    bool config_like;
  };
  std::string late = "";
  // The three settings appended after this loop pass on their own in the first case below; behind
  // forty plain lines the same three must not be enough, so their place in the text matters.
  for (int i = 0; i < 40; ++i) late += "plain line\n";
  late += "a = 1\nb = 2\nc = 3\n";
  const Case cases[] = {
      {"a = 1\nb = 2\nc = 3\n", true},
      {"a = 1\nb = 2\n", false},
      {"[server]\nport = 8080\n", true},
      {"[server]\n", false},
      {"; a = 1\n  # b = 2\n\tc = 3\n", false},
      {"[[bin]]\n\"quoted\" = 1\nx.y = 2\n", false},
      {"[[bin]]\nx.y = 2\nz = 3\nw = 4\n", true},
      {"name: a\nport: 1\nhost: b\n", false},
      {late, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ti::is_config_like(c.text, 3), c.config_like) << c.text;
}

// One setting line is enough with a bound of one: the hand reading of a setting answers as the setting
// pattern does over blanks of every kind (past ASCII too), keys and prose around an '='.
TEST(TomlIniPlugin, SettingLineReadingAgreesWithThePattern) {
  // The pattern is anchored at the line start and wants at least one key character before the '='.
  // So "key = " matches, while " = " has no key, "x y=" has a second word in the way, and the
  // accented letter and the quotes lie outside the key class. The no-break and ideographic spaces
  // are there because the pattern's \s takes them too.
  ql::test::expect_reading_agrees(
      {"", " ", "\t", "\v", "\u00a0", "\u3000", "key", "a.b-c_d", "=", " = ", "\u00e9", "x y", "\"q\""},
      ql::core::utils::Regex(R"(^\s*[a-zA-Z0-9_.\-]+\s*(=\s*))"),
      [](const std::string& line) { return ti::is_config_like(line, 1); }, 500);
}

// Compression rewrites the layout, so equality is asked of the parsed values and not of the bytes.
// The input mixes escaped quotes, a float, a date-time, an array and a boolean, so that each kind
// of value has to survive the rewrite.
TEST(TomlIniPlugin, CanonicalRecordReadsBackEqual) {
  const std::string config =
      "# service settings\n"
      "title   = \"demo \\\"quoted\\\" \\\\ path\"   # inline comment\n"
      "[server]\n"
      "port    = 8080\n"
      "host    = \"localhost\"\n"
      "# timeouts in seconds\n"
      "timeout = 30.5\n"
      "started = 1979-05-27T07:32:00Z\n"
      "[database]\n"
      "ports   = [ 8000, 8001, 8002 ]\n"
      "enabled = true\n";
  const std::string out = ti::TomlIniPlugin::compress_text(config);
  ASSERT_TRUE(out.starts_with("$TOML|\n")) << out;
  EXPECT_TRUE(out.ends_with("\n"));
  // No value in the input holds a '#', so a '#' in the record could only be a comment that was
  // left in.
  EXPECT_EQ(out.find('#'), std::string::npos);
  const std::string restored = ti::TomlIniPlugin().decompress(out, {});
  // Comparing the two parsed tables ignores spacing and comments but still catches a lost key, a
  // changed type or a wrongly escaped string.
  EXPECT_EQ(toml::parse(restored), toml::parse(config));
  // no final line feed in, none out
  std::string bare = config;
  bare.pop_back();
  EXPECT_FALSE(ti::TomlIniPlugin::compress_text(bare).ends_with("\n"));
}

// Builds a dotted key of the given number of parts: dotted(3) is "a.a.a". The first part is
// written before the loop, so a count below one still gives "a".
std::string dotted(int parts) {
  std::string key = "a";
  for (int i = 1; i < parts; ++i) key += ".a";
  return key;
}

// Each text has its own reason to come back untouched: a bare word as a value, a key defined
// twice, settings without a table, arrays nested 300 deep, and keys of 100000 parts in a header
// and in a setting. The last two begin with three plain settings, as many as the line test is
// asked for above, so the long key is not what makes them look like configuration.
TEST(TomlIniPlugin, NotTomlOrShortPassesUnchanged) {
  for (const std::string& text : std::vector<std::string>{"[section]\nname = bare word\nother = 1\n", "a = 1\na = 2\nb = 3\n", "a = 1\nb = 2\nc = 3\n",
                           "k = " + std::string(300, '[') + std::string(300, ']') + "\nb = 1\nc = 2\n",
                           "x = 1\ny = 2\nz = 3\n[" + dotted(100000) + "]\nk = 1\n",
                           "x = 1\ny = 2\nz = 3\n" + dotted(100000) + " = 1\n"}) {
    EXPECT_EQ(ti::TomlIniPlugin::compress_text(text), text);
  }
  // A header with a setting is enough for the line test, yet "bare word" is no TOML value, so
  // detect has to turn the text down as well, not just compress_text.
  EXPECT_FALSE(ti::TomlIniPlugin().detect(ql::test::slice_of("[section]\nname = bare word\nother = 1\n")).claims);
}

// "name = value" lines without a table header are valid TOML but no TOML file: a Python module's constants
// keep their comments, order and alignment.
TEST(TomlIniPlugin, SettingsWithoutATableAreNotRewritten) {
  const std::string constants =
      "# Rounding\nROUND_DOWN = 'ROUND_DOWN'\nROUND_HALF_UP = 'ROUND_HALF_UP'\nROUND_HALF_EVEN = 'ROUND_HALF_EVEN'\n"
      "ROUND_CEILING = 'ROUND_CEILING'\nROUND_FLOOR = 'ROUND_FLOOR'\n";
  const std::string aligned = "ST_MODE  = 0\nST_INO   = 1\nST_DEV   = 2\nST_NLINK = 3\nST_UID   = 4\nST_GID   = 5\n";
  for (const std::string& text : {constants, aligned}) {
    // Both entry points are checked because either may be called without the other: detect must
    // not claim the text, and a direct compress_text must hand it back byte for byte.
    EXPECT_FALSE(ti::TomlIniPlugin().detect(ql::test::slice_of(text)).claims) << text;
    EXPECT_EQ(ti::TomlIniPlugin::compress_text(text), text);
    // the same lines under a table are a TOML file's (its comment goes: the rewrite reads less)
    const std::string table = "[constants]\n# The values the module defines, in the order it defines them\n" + text;
    EXPECT_TRUE(ti::TomlIniPlugin().detect(ql::test::slice_of(table)).claims) << table;
    EXPECT_TRUE(ti::TomlIniPlugin::compress_text(table).starts_with("$TOML|\n")) << table;
  }
  // Two more header forms that must count as a table: an array of tables, and a quoted key
  // followed by a comment with CR LF line ends.
  for (const std::string text : {"[[bin]]\nname = \"a\"\npath = \"b\"\ntest = false\n",
                                 "[tool.\"x y\"]  # quoted\r\nk = 1\r\nj = 2\r\nl = 3\r\n"}) {
    EXPECT_TRUE(ti::TomlIniPlugin().detect(ql::test::slice_of(text)).claims) << text;
  }
}

// A header is dropped when it fills its line, with its line end if it has one, and wherever that
// line stands: the CR LF case removes the second line and keeps the first. "$TOML|a = 1" stays
// because text follows the tag on the same line, and the escaped tag stays because the line opens
// with a backslash.
TEST(TomlIniPlugin, DecompressDropsOnlyHeaderLines) {
  const std::pair<std::string, std::string> cases[] = {
      {"$TOML|\n", ""},
      {"$TOML|", ""},
      {"$TOML|a = 1\n", "$TOML|a = 1\n"},
      {"x\r\n$TOML|\r\na = 1\r\n", "x\r\na = 1\r\n"},
      {"\\$TOML|\nz", "\\$TOML|\nz"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ti::TomlIniPlugin().decompress(in, {}), out) << in;
}

// The expected scores add up by feature: a top-level heading 0.4, a web link 0.3, a list item 0.2,
// an image 0.6. Link and item make 0.5; heading, image and item would make 1.2 and are held at
// 1.0. A claim is made at 0.4 but not at 0.3. A second-level heading, a link to a local file and a
// dash on the opening line add nothing.
TEST(MarkdownPlugin, DetectScores) {
  struct Case {
    std::string text;
    bool claims;
    float confidence;
  };
  const Case cases[] = {
      {"# Title\n", true, 0.4f},
      {"## Sub\ntext\n", false, 0.0f},
      {"see [docs](https://example.com/x)\n", false, 0.3f},
      {"see [docs](https://example.com/x)\n- item\n", true, 0.5f},
      {"![logo](https://example.com/l.png)\n", true, 0.6f},
      {"[local](file.md)\n- item\n", false, 0.2f},
      {"- first line only", false, 0.0f},
      {"# T\n![i](http://a/b)\n* x\n", true, 1.0f},
  };
  for (const auto& c : cases) {
    auto d = md::MarkdownPlugin::detect_text(c.text);
    EXPECT_EQ(d.claims, c.claims) << c.text;
    // The scores are float sums, which may differ from the literal in the last bits, so the
    // comparison allows a few units of rounding.
    EXPECT_FLOAT_EQ(d.confidence, c.confidence) << c.text;
  }
}

TEST(MarkdownPlugin, OneLineCommentsGoAndNormalizeMasksQueries) {
  md::MarkdownPlugin plugin;
  // Just the comment's own characters go: the blanks on both sides stay, leaving two between x and
  // y, and a line holding nothing else becomes an empty line. A comment that spans lines is kept
  // whole.
  EXPECT_EQ(plugin.compress_text("# T\n\nx <!-- c --> y <!--d-->\n<!-- alone -->\n<!-- two\nlines -->\n"),
            "# T\n\nx  y \n\n<!-- two\nlines -->\n");
  EXPECT_EQ(md::MarkdownPlugin(md::MarkdownOptions{false}).compress_text("a <!-- c -->"), "a <!-- c -->");
  // Masking applies to the target of a link and starts after its last '?', so "p?a?b" becomes
  // "p?a?...". A target without a query and a bare address outside brackets stay as they are.
  EXPECT_EQ(plugin.normalize("[a](https://x.io/p?q=1&r=2) [b](https://x.io/p) ![c](https://x.io/i.png) "
                             "https://x.io/?z=1 [d](https://x.io/p?a?b)"),
            "[a](https://x.io/p?...) [b](https://x.io/p) ![c](https://x.io/i.png) https://x.io/?z=1 "
            "[d](https://x.io/p?a?...)");
}

// One complete event at the start is enough, and leading text counts as one. A '>' inside a quoted
// attribute does not end the tag, and a DOCTYPE needs its bracketed part and its own '>' closed.
// Constructs cut off before their end fail, as do a closing tag with nothing open and a '<'
// followed by a blank or by nothing.
TEST(XmlHtmlPlugin, FirstEventReader) {
  const std::pair<std::string, bool> cases[] = {
      {"plain words <a>", true},
      {"<a href=\"x>y\">", true},
      {"<a href='x", false},
      {"<!-- note -->", true},
      {"<!-- open", false},
      {"<![CDATA[ x ]]>", true},
      {"<![CDATA[ x", false},
      {"<?xml version=\"1.0\"?>", true},
      {"<?xml version", false},
      {"<!DOCTYPE r [ <!ENTITY e \"v\"> ]>", true},
      {"<!DOCTYPE r [ <!ENTITY e \"v\">", false},
      {"</a>", false},
      {"< a>", false},
      {"<", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(xh::reads_first_event(text), ok) << text;
}

TEST(XmlHtmlPlugin, DetectLooksAtTheFirstThousandBytes) {
  const std::string html = "<!DOCTYPE html>\n<html><body><p>Hi</p></body></html>";
  EXPECT_TRUE(xh::XmlHtmlPlugin::detect_text(html));
  EXPECT_TRUE(xh::XmlHtmlPlugin::detect_text("Some words first <b>x</b> <i>y</i>"));
  // The tags behind the open comment do not help, since the first event cannot be read to its end.
  EXPECT_FALSE(xh::XmlHtmlPlugin::detect_text("<!-- never closed <a> <b> </b>"));
  // "<a> <b>" takes 7 bytes, so after 1000 more the closing tags start at byte 1007, past the part
  // that is looked at.
  EXPECT_FALSE(xh::XmlHtmlPlugin::detect_text("<a> <b>" + std::string(1000, 'x') + "</b></a>"));
  EXPECT_FALSE(xh::XmlHtmlPlugin::detect_text("a < b > c"));
  auto d = xh::XmlHtmlPlugin().detect(ql::test::slice_of("no markup"));
  EXPECT_FALSE(d.claims);
  // The confidence is 0.8 even when the text is refused, so a caller has to check claims before
  // comparing confidences.
  EXPECT_FLOAT_EQ(d.confidence, 0.8f);
  // a two-byte character across byte 1000 stays out of the prefix
  const std::string straddle = std::string(999, 'a') + "\xC3\xA9";
  // The text is 1001 bytes long; a cut at 1000 would keep the first byte of the last character
  // without its second, so the cut moves back to 999.
  EXPECT_EQ(xh::utf8_prefix(straddle, 1000).size(), 999u);
  EXPECT_EQ(xh::utf8_prefix("short", 1000), "short");
}

// Line feeds, indents and tabs between two tags go. Blanks in an item's text and inside an
// attribute value are content and stay, as does the final line feed, which has no tag after it.
TEST(XmlHtmlPlugin, BlanksBetweenTagsGo) {
  EXPECT_EQ(xh::XmlHtmlPlugin::compress_text("<root>\n  <item> a  b </item>\n\t<item x=\"1 2\"/>\n</root>\n"),
            "<root><item> a  b </item><item x=\"1 2\"/></root>\n");
  EXPECT_EQ(xh::XmlHtmlPlugin().next_plugins(), std::vector<std::string_view>{"smart_path"});
}

}  // namespace

#include "registry.hpp"

namespace {

// The plugin a slice goes to first among the registered ones: highest claimed confidence, then the lower
// priority number (the dispatcher's order before any preference or sticky plugin).
std::string first_claimant(std::string_view text) {
  std::string best;
  // Lower than any confidence that passes the filter in the loop, so the first eligible claim is
  // taken whatever its priority; the starting priority is not consulted until a real one has
  // replaced it.
  float best_conf = -1.0f;
  int best_priority = 1000;
  for (const auto& plugin : ql::registry::get_plugins()) {
    auto d = plugin->detect(ql::test::slice_of(text));
    // A claim with a confidence of 0.1 or less is treated as no claim.
    if (!d.claims || d.confidence <= 0.1f) continue;
    // Both comparisons are strict, so on equal confidence and equal priority the plugin listed
    // earlier in the registry stays. With no claim at all the result is an empty string.
    if (d.confidence > best_conf || (d.confidence == best_conf && plugin->priority() < best_priority)) {
      best = std::string(plugin->name());
      best_conf = d.confidence;
      best_priority = plugin->priority();
    }
  }
  return best;
}

TEST(StructuredRanking, WhichPluginASliceReachesFirst) {
  std::string go = "go: downloading example.com/x v1.0.0\n";
  for (int i = 0; i < 6; ++i) go += "{\"Action\":\"pass\",\"Package\":\"p\",\"Test\":\"T" + std::to_string(i) + "\"}\n";
  // The yaml text and the first smart_path text differ in one line: "port: 8080" gives way to a
  // root directory, and that path is enough to change the winner. The ndjson text opens with a
  // line that is not JSON, which must not spoil the six records after it.
  const std::pair<std::string, std::string> cases[] = {
      {"{\n  \"b\": 1,\n  \"a\": [1, 2, 3]\n}\n", "json"},
      {go, "ndjson"},
      {"name: demo\nport: 8080\nhost: localhost\nmode: fast\n", "yaml"},
      {"name: demo\nroot: /srv/app/data\nhost: localhost\nmode: fast\n", "smart_path"},
      {"<root>\n  <a>1</a>\n  <b>2</b>\n</root>\n", "smart_path"},
      {"[server]\nport = 8080\nhost = \"localhost\"\n", "toml_ini"},
      {"# Title\n\ntext <!-- note --> more\n- item\n", "markdown"},
  };
  for (const auto& [text, plugin] : cases) EXPECT_EQ(first_claimant(text), plugin) << text;
}

}  // namespace

#include "api.hpp"
#include "dispatch_test_support.hpp"

namespace {

// A claim needs a table header, which opens with '[': settings without one are turned away before their
// lines are read. Such texts are never claimed, by detect nor through compress with every plugin (the
// record's tag would stand in the document), and come back whole; with a header they are.
TEST(TomlIniPlugin, TextsWithoutABracketAreNeverClaimed) {
  const std::string texts[] = {
      "a = 1\nb = 2\nc = 3\n", "name = \"demo\"\nport = 8080\nhost = \"localhost\"\nmode = \"fast\"\n",
      "server.port = 8080\nserver.host = \"x\"\nx.y = 2\n", "; comment\na = 1\nb = 2\nc = 3",
      "rustc --crate-name units -C opt-level=3 -C metadata=a38edc27e778dd0e\n",
  };
  const ti::TomlIniPlugin plugin;
  for (const std::string& text : texts) {
    EXPECT_FALSE(plugin.detect(ql::test::slice_of(text)).claims) << text;
    EXPECT_NE(ql::dispatch_test::registry_result_plugin(text), "toml_ini") << text;
    const ql::api::CallResult doc = ql::api::compress(text);
    ASSERT_TRUE(doc.ok) << text;
    // The whole document is searched, not just its start, because a record could begin at a later
    // line.
    EXPECT_EQ(doc.text.find(ti::kHeader), std::string::npos) << text;
    const ql::api::CallResult back = ql::api::decompress(doc.text);
    ASSERT_TRUE(back.ok) << text;
    EXPECT_EQ(back.text, text);
  }
  // The counterpart to the texts above: similar settings, now under a table header, are claimed
  // and do reach the plugin.
  const std::string with_header = "[server]\nport = 8080\nhost = \"localhost\"\n";
  EXPECT_TRUE(plugin.detect(ql::test::slice_of(with_header)).claims);
  EXPECT_EQ(ql::dispatch_test::registry_result_plugin(with_header), "toml_ini");
}

}  // namespace
