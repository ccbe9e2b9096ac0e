/*
 * Tests two plugins, one for PHP and Ruby error output and one for Spring Boot logs, on whole
 * texts sent through the shared test helpers. For both it pins the rewritten text, the effect of
 * the option switches, the claim and confidence of detection, and the placeholders that
 * normalization puts in. One test instead walks the registered plugins and checks the options they
 * were built with.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "plugin_test_support.hpp"
#include "registry.hpp"
#include "plugins/php_ruby_plugin/types.hpp"
#include "plugins/spring_boot_plugin/types.hpp"

using namespace ql::core;
using ql::plugins::php_ruby_plugin::PhpRubyOptions;
using ql::plugins::php_ruby_plugin::PhpRubyPlugin;
using ql::plugins::spring_boot_plugin::SpringBootOptions;
using ql::plugins::spring_boot_plugin::SpringBootPlugin;

namespace {

TEST(PhpRuby, StripsOnlyTags) {
  // Each page below also holds an error phrase ("Uncaught Error:"), as a PHP error page does.
  const std::string sign = "Uncaught Error:";
  // A tag may run over a line end, as in the second page. A "<" before a blank or a digit is text,
  // and an opening "<span" that never meets its ">" stays as written. Removing "<b and c>" leaves
  // the blanks on both sides, hence the two in "a  d".
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"<div>a</div>\n", "a\n"},
      {"<div\n class='x'>a</div>", "a"},
      {"<div>if ($a < $b) x</div>", "if ($a < $b) x"},
      {"<div>a <b and c> d</div>", "a  d"},               // a letter after "<" reads as a tag
      {"<div>heredoc <<EOT and 1<2 or <3</div>", "heredoc <<EOT and 1<2 or <3"},
      {"<div><!-- note --> x <a href=\"y\">y</a>", " x y"},
      {"<div>unclosed <span class='x'\nrest", "unclosed <span class='x'\nrest"},
  };
  for (const auto& [in, expected] : pages) {
    EXPECT_EQ(ql::test::compress_single_text(PhpRubyPlugin(), in + sign).text, expected + sign) << in;
  }
  // Not an error page: unchanged.
  for (const std::string text : {"Fatal error: 1 < 2 <b>bold</b>", "<div>a</div>\n",
                                 "<html><div>Edit <code>config/app.rb:12</code>, then restart.</div></html>\n"}) {
    // The first text has an error phrase but only a <b> tag, the others have markup but no such
    // phrase. The last one even holds ".rb:", which detection counts as an error sign in plain
    // text.
    EXPECT_EQ(ql::test::compress_single_text(PhpRubyPlugin(), text).text, text) << text;
  }
  // This page has no "Uncaught Error:"; its title alone is enough to have the tags stripped.
  EXPECT_EQ(ql::test::compress_single_text(PhpRubyPlugin(), "<html><title>Whoops! There was an error.</title>").text,
            "Whoops! There was an error.");
  PhpRubyOptions off;
  off.html_stripping = false;
  EXPECT_EQ(ql::test::compress_single_text(PhpRubyPlugin(off), "<div>a</div>" + sign).text, "<div>a</div>" + sign);
}

// Detection against its first form: the error signs, then the page signs, each sought as written.
TEST(PhpRuby, DetectAgreesWithTheSignsSoughtOneByOne) {
  const std::vector<std::string_view> errors = {"Fatal error:", "PHP Stack trace:", "Uncaught Error:",
                                                "ActionView::Template::Error", ".rb:", "rake aborted!"};
  const std::vector<std::string_view> pages = {"<title>Whoops!", "exception_title", "sf-stacktrace"};
  auto has_any = [](std::string_view text, const std::vector<std::string_view>& signs) {
    for (std::string_view sign : signs) {
      if (text.find(sign) != std::string_view::npos) return true;
    }
    return false;
  };
  std::vector<std::string> texts = {"", "plain text", "app/models/user.RB:12", "FATAL ERROR: x", "fatal error: x"};
  for (const auto* signs : {&errors, &pages}) {
    for (std::string_view sign : *signs) {
      // Signs are case-sensitive, so of these spellings only the ones has_any finds as written
      // should be claimed; the others must score 0.
      for (const std::string& w : ql::test::ascii_case_variants(sign)) {
        texts.push_back(w);
        texts.push_back("a long enough line before the sign: " + w + " and some text after it");
      }
    }
  }
  const PhpRubyPlugin plugin;
  for (const std::string& text : texts) {
    const auto d = plugin.detect(ql::test::slice_of(text));
    // The error signs are asked first, so a text with both kinds gets 0.9 and not the higher 0.95
    // of a page sign.
    const float want = has_any(text, errors) ? 0.9f : has_any(text, pages) ? 0.95f : 0.0f;
    EXPECT_EQ(d.claims, want > 0.0f) << text;
    EXPECT_EQ(d.confidence, want) << text;
  }
}

TEST(PhpRuby, DetectAndNormalize) {
  PhpRubyPlugin p;
  auto d = [&](std::string_view t) { return p.detect(ql::test::slice_of(t)); };
  EXPECT_FLOAT_EQ(d("app/models/user.rb:12:in `save'").confidence, 0.9f);
  EXPECT_FLOAT_EQ(d("<title>Whoops! There was an error.</title>").confidence, 0.95f);
  EXPECT_FLOAT_EQ(d("<title>Whoops!</title> rake aborted!").confidence, 0.9f);
  EXPECT_FALSE(d("all good").claims);
  // Markup is claimed only as an error page: a page naming a Ruby file is the markup plugin's.
  EXPECT_FALSE(d("<html><div>Edit config/puma.rb:12</div></html>").claims);
  // The title marks this as an error page, so ".rb:" counts again and brings the score to 0.9.
  EXPECT_FLOAT_EQ(d("<html><title>Whoops! There was an error.</title><div>x.rb:3</div>").confidence, 0.9f);
  const std::string id(32, 'a');
  // Only the run of 32 lower-case characters becomes "[ID]": 31 are too few, and 32 capitals are
  // left alone. The <p> tags go as well.
  EXPECT_EQ(p.normalize("<p>req " + id + " " + std::string(31, 'b') + " " + std::string(32, 'C') + "</p>"),
            "req [ID] " + std::string(31, 'b') + " " + std::string(32, 'C'));
  EXPECT_TRUE(p.decompress_is_identity());
}

// Builds a line in the padded layout: two blanks before the level, the thread name right-aligned
// in its brackets and a blank before the colon. The expected texts show this padding removed.
std::string spring(std::string_view level, std::string_view msg) {
  return "2024-05-01 10:00:00.123  " + std::string(level) +
         " 4242 --- [           main] o.s.b.w.embedded.tomcat.TomcatWebServer  : " + std::string(msg);
}

TEST(SpringBoot, SwitchesGateEachRewrite) {
  auto manager = dictionary_manager::DictionaryManager::create();
  auto dict = dictionary_engine::DictionaryEngine::with_manager(manager);
  const std::string unpadded = "2024-05-01 10:00:00.123 INFO 4242 --- [main] ab.cd : x";
  const std::string text = spring("INFO", "Tomcat started") + "\r\n" + spring("ERROR", "boom") + "\n" +
                           "Downloaded from central: https://repo.example.org/maven2/a/b/c.jar (1 kB at 2 kB/s)\n" +
                           spring("DEBUG", "Initializing Bean 'x'") + "\n" + unpadded;
  // Every line keeps its stamp, level, process number, thread and logger; only the layout's padding and
  // "---" go. Every switch on: a logger's package entry would cost a model more than the line saves, so
  // the logger stays as written.
  const std::string expected = "2024-05-01 10:00:00.123 INFO 4242 [main] o.s.b.w.embedded.tomcat.TomcatWebServer: "
                               "Tomcat started\r\n" + spring("ERROR", "boom") +
                               "\nDownloaded from central $P1/c.jar (1 kB at 2 kB/s)\n"
                               "2024-05-01 10:00:00.123 DEBUG 4242 [main] o.s.b.w.embedded.tomcat.TomcatWebServer: "
                               "Init bean x\n"
                               "2024-05-01 10:00:00.123 INFO 4242 [main] ab.cd: x";
  SpringBootOptions all;
  EXPECT_EQ(ql::test::compress_single_text(SpringBootPlugin(all), text, dict).text, expected);
  SpringBootOptions loggers_as_written = all;
  loggers_as_written.package_loggers = false;
  // The same dictionary is used again, and the path must once more come out as $P1, not under a
  // new number.
  EXPECT_EQ(ql::test::compress_single_text(SpringBootPlugin(loggers_as_written), text, dict).text, expected);
  SpringBootOptions none;
  none.shorten_downloads = none.shorten_lifecycle = none.package_loggers = false;
  // With the three switches off not even the padding is touched.
  EXPECT_EQ(ql::test::compress_single_text(SpringBootPlugin(none), text, dict).text, text);
}

TEST(SpringBoot, RegistryKeepsLoggersAsWrittenAndStripsPages) {
  int found = 0;
  for (const auto& plugin : ql::registry::get_plugins()) {
    if (const auto* spring = dynamic_cast<const SpringBootPlugin*>(plugin.get())) {
      EXPECT_TRUE(spring->options().shorten_downloads);
      EXPECT_TRUE(spring->options().shorten_lifecycle);
      EXPECT_FALSE(spring->options().package_loggers);
      ++found;
    }
    if (const auto* php = dynamic_cast<const PhpRubyPlugin*>(plugin.get())) {
      EXPECT_TRUE(php->options().html_stripping);
      ++found;
    }
  }
  // Fails if either plugin is missing from the registry or registered twice, cases in which the
  // checks inside the loop would not notice anything.
  EXPECT_EQ(found, 2);
}

TEST(SpringBoot, DetectAndNormalize) {
  SpringBootPlugin p;
  auto d = [&](std::string_view t) { return p.detect(ql::test::slice_of(t)); };
  EXPECT_FALSE(d(":: Spring Boot ::  (v3.2.0)").claims);
  EXPECT_FLOAT_EQ(d(":: Spring Boot ::\n" + spring("INFO", "x")).confidence, 0.9f);
  EXPECT_FLOAT_EQ(d(spring("INFO", "x")).confidence, 0.4f);
  EXPECT_FLOAT_EQ(d("Downloading from central: https://a/b").confidence, 0.6f);
  EXPECT_FLOAT_EQ(d("Spring Boot\nDownloading from x\n" + spring("INFO", "x")).confidence, 1.0f);
  // "[main]" is masked but "[x]" is not, and the ten hex digits between slashes are masked but the
  // three of "/abc/" are not.
  EXPECT_EQ(p.normalize("[main] [x] /deadbeef00/ /abc/"), "[THREAD] [x] /[CTX]/ /abc/");
}

}  // namespace
