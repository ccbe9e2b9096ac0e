// The shared helpers for input that outside hands control: bounded pattern compiles and the capped
// read of regular files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/utils/config_file.hpp"
#include "core/utils/regex.hpp"

using namespace ql::core;
namespace fs = std::filesystem;

TEST(BoundedRegex, TooLargeProgramsFailAndSaySo) {
  bool too_large = false;
  std::string error;
  // The counted repetition unrolls into a program far larger than its short pattern suggests,
  // which passes the limit of 256 << 10 = 262144. Failure is a null pointer, not an exception.
  EXPECT_EQ(utils::Regex::compile_bounded(R"(\w{1000})", int64_t{256} << 10, &error, &too_large), nullptr);
  EXPECT_TRUE(too_large);
  EXPECT_FALSE(error.empty());

  // too_large is still true from the call above, so the check below also proves that a compile
  // resets the flag. A syntax error must not be reported as a size problem, and the error pointer
  // may be null.
  EXPECT_EQ(utils::Regex::compile_bounded("(unclosed", int64_t{256} << 10, nullptr, &too_large), nullptr);
  EXPECT_FALSE(too_large);

  auto small = utils::Regex::compile_bounded("ACME-[0-9]+", int64_t{4} << 10, nullptr, &too_large);
  ASSERT_NE(small, nullptr);
  EXPECT_FALSE(too_large);
  EXPECT_GT(small->program_size(), 0u);
  // The match may start anywhere in the text; the pattern is not anchored.
  EXPECT_TRUE(small->is_match("id ACME-12"));
}

TEST(BoundedRegex, ForEachMatchStopsWhenAsked) {
  const utils::Regex re("[0-9]+");
  std::vector<std::string> seen;
  re.for_each_match("a1 b22 c333 d4444", [&](const utils::Match& m) {
    seen.emplace_back(m.text);
    // True means go on. After "1" the size is 1 and the scan continues; after "22" it is 2 and the
    // scan stops, with "22" already recorded.
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "22"}));
  // Without stopping it sees what find_all sees, empty matches included.
  const utils::Regex empty("x*");
  size_t n = 0;
  // The comma expression counts the match and then returns true, so the scan runs to the end.
  empty.for_each_match("ab", [&](const utils::Match&) { return ++n, true; });
  EXPECT_EQ(n, empty.find_all("ab").size());
}

TEST(RegularFileRead, RefusesWhatIsNotASmallRegularUtf8File) {
  // mkdtemp writes the generated name over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/ql_bounded_XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path file = dir / "f.txt";
  { std::ofstream(file, std::ios::binary) << "hello\n"; }
  auto ok = utils::read_regular_text_file_capped(file, 16);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok.value(), "hello\n");

  EXPECT_FALSE(utils::read_regular_text_file_capped(file, 3).has_value());             // too large
  EXPECT_FALSE(utils::read_regular_text_file_capped(dir, 1 << 20).has_value());        // a directory
  EXPECT_FALSE(utils::read_regular_text_file_capped(dir / "none", 1 << 20).has_value());  // missing
  const fs::path fifo = dir / "fifo";
  // Opening a FIFO for reading normally blocks until a writer appears, and this one has no writer.
  // A reader that opened it the plain way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = utils::read_regular_text_file_capped(fifo, 1 << 20);  // returns at once, nothing read
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "not a regular file");
  { std::ofstream(file, std::ios::binary) << "bad \xff byte"; }
  EXPECT_FALSE(utils::read_regular_text_file_capped(file, 1 << 20).has_value());  // not UTF-8
  fs::remove_all(dir);
}
