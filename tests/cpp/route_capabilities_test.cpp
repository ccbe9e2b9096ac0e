/*
 * Checks how route capability files are found, read, parsed, ordered and written back as JSON.
 * RouteDir gives each test an empty directory and a logger under the loader's log target, so a
 * test writes files with put(), runs load() and compares the result and the warnings.
 * ConfigDirSearch moves the process into a scratch tree instead, because some of the searched
 * places are relative to the working directory. Both fixtures change state of the whole process
 * and undo it in TearDown, so these tests must not run side by side in one process.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/plugin_config_loader/types.hpp"

namespace fs = std::filesystem;
using namespace ql::core::plugin_config_loader;

namespace {

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "ql_routes_XXXXXX").string();
  // mkdtemp replaces the six X's in place, so it needs a writable buffer ending in a null, and
  // tmpl holds the real path afterwards.
  char* made = ::mkdtemp(tmpl.data());
  EXPECT_NE(made, nullptr);
  return fs::path(tmpl);
}

void write_file(const fs::path& path, std::string_view content) {
  // Binary mode writes the bytes as given, which the invalid UTF-8 case relies on. The stream
  // closes on return, so the file is complete before a loader opens it.
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Holds the two required fields, name and route. The extra text is one or more further members
// without a leading comma, and nothing is escaped, so names must be plain.
std::string capability_json(std::string_view name, std::string_view extra = "") {
  std::string json = R"({"name":")" + std::string(name) + R"(","route":{})";
  if (!extra.empty()) json += "," + std::string(extra);
  return json + "}";
}

std::vector<std::string> names_of(const std::vector<RunRouteCapability>& caps) {
  std::vector<std::string> names;
  for (const auto& c : caps) names.push_back(c.name);
  return names;
}

// A directory of capability files and a logger that collects the loader's warnings.
class RouteDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    logger_ = std::make_shared<spdlog::logger>(std::string(LOG_TARGET),
                                               std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    // Prints the message alone, without time or level, so tests can compare a warning from its
    // first character.
    logger_->set_pattern("%v");
    // Registering a name that is already taken throws, so TearDown has to drop this logger before
    // the next test sets up its own.
    spdlog::register_logger(logger_);
  }
  void TearDown() override {
    spdlog::drop(std::string(LOG_TARGET));
    std::error_code ec;
    // Restores the owner's rights first, since a directory without them could not be emptied.
    // Errors go to ec, so cleanup does not throw.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  void put(std::string_view name, std::string_view content) { write_file(dir_ / name, content); }
  std::vector<RunRouteCapability> load() { return load_run_route_capabilities(dir_); }
  std::vector<std::string> warnings() {
    logger_->flush();
    std::vector<std::string> lines;
    // Reads a copy from the start, so a second call returns the earlier warnings again. Counting
    // lines as warnings works only while a message holds no line break.
    std::istringstream in(log_.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path dir_;
  // Declared before logger_, because the sink keeps a reference to this stream and members are
  // destroyed in reverse order.
  std::ostringstream log_;
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace

TEST(RouteCapabilities, BuiltinIsTheGenericFallback) {
  auto builtin = builtin_run_route_capabilities();
  ASSERT_EQ(builtin.size(), 1u);
  const auto& c = builtin[0];
  EXPECT_EQ(c.name, "generic_text");
  EXPECT_TRUE(c.enabled);
  // The lowest value the unsigned priority can take; higher priorities come first.
  EXPECT_EQ(c.priority, 0u);
  EXPECT_EQ(c.route.route_group, "generic");
  EXPECT_TRUE(c.route.command_keywords.empty());
  EXPECT_FALSE(c.route.command_regex.has_value());
  EXPECT_TRUE(c.is_fallback);
  EXPECT_TRUE(c.run_parse_hints.empty() && c.run_intents.empty() && c.run_tool_aliases.empty());
}

TEST(RouteCapabilities, CacheOverShippedDirectoryHoldsTheVcsCapabilityAndTheFallback) {
  // The repository ships one capability file, the "vcs" route; the built-in fallback follows it.
  const auto& caps = *ROUTE_CAPABILITIES_CACHE;
  ASSERT_EQ(caps.size(), 2u);
  EXPECT_EQ(caps[0].name, "vcs");
  EXPECT_EQ(caps[0].route.route_group, "vcs");
  EXPECT_FALSE(caps[0].is_fallback);
  EXPECT_EQ(caps[1], builtin_run_route_capabilities().front());
  // The cache must equal a fresh load of the same directory, and the next check shows that
  // repeated access gives one shared object.
  EXPECT_EQ(caps, load_run_route_capabilities(route_capabilities_dir()));
  EXPECT_EQ(&ROUTE_CAPABILITIES_CACHE.get(), &ROUTE_CAPABILITIES_CACHE.get());
  EXPECT_EQ(route_capabilities_dir().filename(), "plugins");
}

TEST_F(RouteDir, MissingDirectoryGivesBuiltinSilently) {
  EXPECT_EQ(load_run_route_capabilities(dir_ / "absent"), builtin_run_route_capabilities());
  EXPECT_TRUE(warnings().empty());
}

TEST_F(RouteDir, OnlyDisabledCapabilitiesGiveBuiltinSilently) {
  put("a_route.json", capability_json("a", R"("enabled":false)"));
  put("b.route.json", capability_json("b", R"("enabled":false,"priority":99)"));
  // Disabled entries are dropped whatever their priority, here even 99, and with nothing left only
  // the built-in remains.
  EXPECT_EQ(load(), builtin_run_route_capabilities());
  EXPECT_TRUE(warnings().empty());
}

TEST_F(RouteDir, BrokenFilesGiveBuiltinAndOneWarningEach) {
  put("a_route.json", "{");
  put("b_route.json", R"({"route":{}})");
  put("c_route.json", "");
  EXPECT_EQ(load(), builtin_run_route_capabilities());
  auto lines = warnings();
  ASSERT_EQ(lines.size(), 3u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(lines[0].rfind("E_PLUGIN_CONFIG_PARSE:\"" + (dir_ / "a_route.json").string() + "\":", 0), 0u) << lines[0];
  // The text {"route":{}} is 12 characters long, so the missing field is reported at the closing
  // brace, where the object ends without it.
  EXPECT_NE(lines[1].find("missing field `name` at line 1, column 12"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("E_PLUGIN_CONFIG_PARSE:"), std::string::npos) << lines[2];
}

TEST_F(RouteDir, OnlyQualifyingFileNamesAreRead) {
  // A name must end in "_route.json" or ".route.json", in exactly that case. The part in front may
  // be empty, as in "_route.json", but "route.json" lacks the separator.
  struct Case {
    const char* file;
    bool read;
  } cases[] = {
      {"route.json", false},       {"_route.json", true},     {"git_route.json", true},
      {"git.route.json", true},    {"git_Route.json", false}, {"git_route.JSON", false},
      {"git-route.json", false},   {"git_route.json.bak", false}, {"x.json", false},
  };
  // Each capability is named after its own file, so the loaded names tell which files were read.
  for (const auto& c : cases) put(c.file, capability_json(c.file));
  auto names = names_of(load());
  for (const auto& c : cases) {
    bool found = std::find(names.begin(), names.end(), c.file) != names.end();
    EXPECT_EQ(found, c.read) << c.file;
  }
}

TEST_F(RouteDir, OrderedByPriorityWithFallbackAppended) {
  put("a_route.json", capability_json("default_priority"));
  put("b_route.json", capability_json("twenty", R"("priority":20)"));
  put("c_route.json", capability_json("zero", R"("priority":0)"));
  // The default has to stay below 20: at 20 the tie would go to a_route.json by file name. "zero"
  // and the built-in both have priority 0, and the built-in comes last because it is appended.
  EXPECT_EQ(names_of(load()), (std::vector<std::string>{"twenty", "default_priority", "zero", "generic_text"}));
}

TEST_F(RouteDir, LoadedFallbackReplacesBuiltin) {
  put("a_route.json", capability_json("catch_all", R"("priority":5,"is_fallback":true)"));
  put("b_route.json", capability_json("vcs", R"("priority":1)"));
  put("c_route.json", capability_json("top", R"("priority":30)"));
  // A fallback from a file takes its place by priority, here 5 between 30 and 1, and is not moved
  // to the end.
  EXPECT_EQ(names_of(load()), (std::vector<std::string>{"top", "catch_all", "vcs"}));
}

TEST_F(RouteDir, EqualPrioritiesKeepFileNameOrder) {
  // Written out of order, so the result cannot come from the order of creation. The two kinds of
  // file ending are sorted together.
  put("c_route.json", capability_json("c"));
  put("a_route.json", capability_json("a"));
  put("b.route.json", capability_json("b"));
  put("d_route.json", capability_json("a"));  // same name as another: both stay
  EXPECT_EQ(names_of(load()), (std::vector<std::string>{"a", "b", "c", "a", "generic_text"}));
}

TEST_F(RouteDir, UnreadableFilesAreReportedAsReadErrors) {
  // The byte 0xff cannot occur in valid UTF-8.
  put("bad_utf8_route.json", "{\"name\":\"\xff\",\"route\":{}}");
  fs::create_directory(dir_ / "dir_route.json");
  // One byte over the limit. The expected message spells the limit out as 4194304, so changing the
  // constant means changing that text too.
  put("big_route.json", std::string(MAX_ROUTE_FILE_BYTES + 1, ' '));
  put("ok_route.json", capability_json("ok"));
  EXPECT_EQ(names_of(load()), (std::vector<std::string>{"ok", "generic_text"}));
  // Warnings come in file name order: bad_utf8, big, dir. The directory passes the name check and
  // fails only on reading, with Linux error 21, "is a directory".
  auto lines = warnings();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_EQ(line.rfind("E_PLUGIN_CONFIG_READ:\"", 0), 0u) << line;
  EXPECT_NE(lines[0].find("valid UTF-8"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("larger than 4194304 bytes"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("(os error 21)"), std::string::npos) << lines[2];
}

TEST(RouteCapabilityJson, AcceptedAndRejectedDocuments) {
  // The error is matched as a part of the message. Priority must be a whole number from 0 to
  // 4294967295, and 1.0 is refused for its form. A repeated key is an error even inside the alias
  // map, where column 18 in the first such case is the end of the second "name". After the object
  // only white space may follow.
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"name":"x","route":{}})", nullptr},
      {R"({"name":"x","route":{},"priority":4294967295})", nullptr},
      {R"({"name":"x","route":{},"priority":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"name":"x","route":{},"priority":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"x","route":{},"priority":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"name":"x","route":{},"priority":"3"})", "invalid type: string \"3\", expected u32"},
      {R"({"name":"x"})", "missing field `route`"},
      {R"({"route":{}})", "missing field `name`"},
      {R"({"name":null,"route":{}})", "invalid type: null, expected a string"},
      {R"({"name":"x","route":[]})", "expected struct RunRouteConfig"},
      {R"([])", "expected struct RunRouteCapability"},
      {R"({"name":"x","route":{"command_arg_prefixes":[{"args":[]}]}})", "missing field `command`"},
      {R"({"name":"x","route":{"command_arg_prefixes":[1]}})", "expected struct RunRouteArgPrefix"},
      {R"({"name":"x","route":{},"run_parse_hints":{"git":"-C"}})", "expected struct RunParseHints"},
      {R"({"name":"x","route":{},"skills":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"x","name":"y","route":{}})", "duplicate field `name` at line 1, column 18"},
      {R"({"name":"x","route":{"route_group":"a","route_group":"b"}})", "duplicate field `route_group`"},
      {R"({"name":"x","route":{},"run_tool_aliases":{"gh":"git","gh":"hg"}})", "duplicate field `gh`"},
      {"{\"name\":\"x\",\"route\":{}} \n", nullptr},
      {R"({"name":"x","route":{}} x)", "syntax error"},
      {R"({"name":"x","route":{}}{})", "syntax error"},
      {"", "syntax error"},
      {"\xEF\xBB\xBF{\"name\":\"x\",\"route\":{}}", "byte-order mark"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_run_route_capability(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(parsed.has_value()) << c.text << " -> " << (parsed ? "" : parsed.error());
    } else {
      // ASSERT leaves the whole test, so the first document wrongly accepted hides the results of
      // the cases after it.
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_NE(parsed.error().find(c.error), std::string::npos) << c.text << " -> " << parsed.error();
    }
  }
}

TEST(RouteCapabilityJson, DefaultsUnknownKeysAndNulls) {
  // For an optional field null means the same as leaving it out, while a null name is refused in
  // the cases above. Unknown keys are skipped both at the top level and inside route.
  auto parsed = parse_run_route_capability(
      R"({"name":"vcs","extra":{"a":[1,2]},"enabled":null,"priority":null,"is_fallback":null,)"
      R"("route":{"command_regex":null,"other":true,"command_keywords":null},"skills":null})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  RunRouteCapability expected;
  expected.name = "vcs";
  EXPECT_EQ(*parsed, expected);
  // The comparison with a default-built record would still pass if that default changed, so the
  // expected values are stated directly.
  EXPECT_TRUE(parsed->enabled);
  EXPECT_EQ(parsed->priority, DEFAULT_ROUTE_PRIORITY);
}

TEST(RouteCapabilityJson, FullRecordRoundTrips) {
  RunRouteCapability c;
  c.name = "vcs";
  c.enabled = false;
  c.priority = 4294967295u;
  c.route.command_keywords = {"git", "svn"};
  c.route.command_regex = R"(^\s*(git|svn)\b)";
  c.route.command_arg_prefixes = {{"git", {"-C", "--git-dir"}}, {"svn", {}}};
  c.route.route_group = "vcs";
  c.skills = {"diff", "log"};
  c.workspace_commands = {{"status", {"git status", "svn st"}}};
  c.run_parse_hints = {{"git", {{"-C", "-c"}, {"-c"}}}};
  // The quotes inside the second key must be escaped on writing and restored on reading, as must
  // the backslashes of the regex above.
  c.run_tool_aliases = {{"gh", "git"}, {"\"q\"", "hg"}};
  // The entry for "hg" has an empty map, which must come back as an empty entry and not vanish;
  // the "svn" prefix above does the same for an empty list.
  c.run_intents = {{"git", {{"status", "status"}, {"show", "diff"}}}, {"hg", {}}};
  c.is_fallback = true;
  const std::string json = run_route_capability_to_json(c);
  EXPECT_EQ(json.rfind(R"({"name":"vcs","enabled":false,"priority":4294967295,"route":{"command_keywords")", 0), 0u)
      << json;
  auto back = parse_run_route_capability(json);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, c);

  // The other extreme: a record with only a name, whose unset regex must come back unset.
  RunRouteCapability plain;
  plain.name = "p";
  auto plain_back = parse_run_route_capability(run_route_capability_to_json(plain));
  ASSERT_TRUE(plain_back.has_value());
  EXPECT_EQ(*plain_back, plain);
}

TEST(RouteCapabilities, DebugPathEscapes) {
  EXPECT_EQ(detail::debug_path("/a/b_route.json"), "\"/a/b_route.json\"");
  // Escaping the line end keeps a path with one in it from splitting a warning over two lines.
  // Other control characters are written as their hexadecimal code.
  EXPECT_EQ(detail::debug_path("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u{1}\"");
  // A byte that is not valid UTF-8 is shown as its hexadecimal value, whereas the valid two-byte
  // letter below is left as it is.
  EXPECT_EQ(detail::debug_path("x\xff"), "\"x\\xff\"");
  EXPECT_EQ(detail::debug_path("é"), "\"é\"");
}

// Directory search, run from inside a scratch tree: <tmp>/root/w1/w2 is the working directory, so
// "../../config/plugins" is <tmp>/root/config/plugins.
class ConfigDirSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = make_temp_dir();
    work_ = tmp_ / "root" / "w1" / "w2";
    fs::create_directories(work_);
    // Saved before the move, so that later tests do not start in a directory that has been
    // removed.
    old_cwd_ = fs::current_path();
    fs::current_path(work_);
  }
  void TearDown() override {
    // Must come before the removal, because the working directory lies inside the tree being
    // deleted.
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }
  fs::path tmp_, work_, old_cwd_;
};

TEST_F(ConfigDirSearch, CandidatesInOrder) {
  const fs::path exe = tmp_ / "prefix" / "bin" / "python3";
  fs::create_directories(exe.parent_path());
  // Looks again on every call. The test adds directories from the last candidate to the first, so
  // each new one must win over those already there, and none has to be removed. The executable
  // itself is never created: its path is enough.
  auto find = [&] { return detail::find_config_dir_for_executable(exe); };

  // Nothing exists: the default.
  EXPECT_EQ(find(), "./config/plugins");
  // With no known executable path, the two places derived from it drop out of the search.
  EXPECT_EQ(detail::find_config_dir_for_executable(std::nullopt), "./config/plugins");

  // Last candidate, two levels up.
  fs::create_directories(tmp_ / "root" / "config" / "plugins");
  EXPECT_EQ(find(), "../../config/plugins");
  EXPECT_EQ(detail::config_dir_parent(find()), "../../config");

  // Above the executable's directory, then beside the executable.
  fs::create_directories(tmp_ / "prefix" / "config" / "plugins");
  EXPECT_EQ(find(), tmp_ / "prefix" / "config" / "plugins");
  fs::create_directories(tmp_ / "prefix" / "bin" / "config" / "plugins");
  EXPECT_EQ(find(), tmp_ / "prefix" / "bin" / "config" / "plugins");

  // In the working directory (a regular file counts as well).
  fs::create_directories(work_ / "config");
  write_file(work_ / "config" / "plugins", "");
  EXPECT_EQ(find(), "./config/plugins");
  EXPECT_EQ(detail::config_dir_parent(find()), "./config");

  // An executable at the root has no directory above its own.
  EXPECT_EQ(detail::find_config_dir_for_executable(fs::path("/python3")), "./config/plugins");
}

TEST_F(ConfigDirSearch, PublicSearchUsesWorkingDirectory) {
  fs::create_directories(work_ / "config" / "plugins");
  // The working directory is tried first, so the place of the test program itself does not affect
  // the result.
  EXPECT_EQ(PluginConfigLoader::find_config_dir(), "./config/plugins");
  EXPECT_EQ(PluginConfigLoader::resolve_config_dir(), "./config");
  // Without a directory the loader reads the one the search finds.
  write_file(work_ / "config" / "plugins" / "vcs_route.json", R"({"name":"vcs","route":{}})");
  std::vector<std::string> names;
  for (const auto& c : load_run_route_capabilities()) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"vcs", "generic_text"}));
}
