#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <tbb/parallel_for.h>
#include <xxhash.h>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"

using ql::core::dictionary_engine::Dictionary;
using ql::core::dictionary_engine::DictionaryEngine;
using ql::core::dictionary_engine::StringMap;
using ql::core::dictionary_manager::DictionaryManager;
using ql::core::dictionary_manager::KeyKind;
using ql::core::dictionary_manager::normalize_path_separators;

namespace {

std::shared_ptr<DictionaryManager> fresh() { return DictionaryManager::create(); }

// Expands the leading directory keys of a snapshot path value (as rehydration does for "$D" tokens).
std::string expand_directories(const Dictionary& d, std::string value) {
  for (int guard = 0; guard < 10 && value.starts_with("$D"); ++guard) {
    const size_t end = value.find('/');
    auto it = d.directories.find(std::string_view(value).substr(0, end));
    if (it == d.directories.end()) break;
    value = it->second + (end == std::string::npos ? std::string() : value.substr(end));
  }
  return value;
}

// Every path value of the snapshot must come back to exactly what the manager stored.
void expect_paths_restore(const DictionaryManager& m, const Dictionary& d) {
  for (const auto& [key, value] : d.paths) {
    EXPECT_EQ(expand_directories(d, value), m.value_of(KeyKind::Path, key).value()) << key << " -> " << value;
  }
}

// Stores `count` file paths below `dir` and returns their keys.
std::vector<std::string> add_files(DictionaryManager& m, const std::string& dir, int count) {
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) keys.push_back(m.get_or_add_path(dir + "/file_" + std::to_string(i) + ".c"));
  return keys;
}

std::string value_for(const Dictionary& d, const DictionaryManager& m, const std::string& path) {
  return d.paths.at(m.key_of(KeyKind::Path, path).value());
}

}  // namespace

TEST(DictionaryManager, QualifyingTextsAndFirstKeys) {
  auto m = fresh();
  struct Case {
    KeyKind kind;
    std::string text;
    std::string expected;
  } cases[] = {
      {KeyKind::Path, "123456789", "123456789"},     // 9 bytes: too short
      {KeyKind::Path, "", ""},
      {KeyKind::Path, "$P1/some/long/path", "$P1/some/long/path"},  // already a token
      {KeyKind::Path, "1234567890", "$P1"},
      {KeyKind::Path, "1234567890", "$P1"},          // known text keeps its key
      {KeyKind::Path, "/usr/local/bin", "$P2"},
      {KeyKind::Package, "abcd", "abcd"},
      {KeyKind::Package, "abcde", "$PK1"},
      {KeyKind::Package, "$abcde", "$PK2"},          // '$' does not exclude a package
      {KeyKind::Macro, "-DFOO=bar", "-DFOO=bar"},
      {KeyKind::Macro, "-DFOO=bar1", "$M1"},
      {KeyKind::Macro, "-DFOO=bar1", "$M1"},
      {KeyKind::Macro, "-DÉTÉ=12", "$M2"},            // 10 bytes of UTF-8, fewer characters
  };
  for (const auto& c : cases) {
    std::string got = c.kind == KeyKind::Path      ? m->get_or_add_path(c.text)
                      : c.kind == KeyKind::Package ? m->get_or_add_package(c.text)
                                                   : m->get_or_add_macro(c.text);
    EXPECT_EQ(got, c.expected) << c.text;
  }
  EXPECT_EQ(m->value_of(KeyKind::Path, "$P1"), "1234567890");
  EXPECT_EQ(m->value_of(KeyKind::Macro, "$M2"), "-DÉTÉ=12");
  EXPECT_EQ(m->size(KeyKind::Path), 2u);
}

TEST(DictionaryManager, CompileCommandsAndMacroLists) {
  auto m = fresh();
  const std::string cmd = "gcc -O2 -c main.c -o main.o";
  m->add_compile_commands({"gcc -c a.c", "gcc -c a", cmd, cmd});
  m->add_macros({"-DSHORT=1", "-DLONGER_MACRO=1", "-DLONGER_MACRO=1"});
  Dictionary d = m->snapshot();
  EXPECT_EQ(d.flags, (StringMap{{"$C1", "gcc -c a.c"}, {"$C2", cmd}}));
  EXPECT_EQ(d.macros, (StringMap{{"$M1", "-DLONGER_MACRO=1"}}));
  EXPECT_TRUE(d.files.empty() && d.custom.empty() && d.aliases.empty());
}

TEST(DictionaryManager, OneThreadNumbersWithoutGapsAndNewManagerRestarts) {
  auto m = fresh();
  for (int i = 1; i <= 150; ++i) {
    EXPECT_EQ(m->get_or_add_path("/srv/data/item" + std::to_string(i)), "$P" + std::to_string(i));
  }
  auto second = fresh();
  EXPECT_NE(second->instance_id(), m->instance_id());
  EXPECT_EQ(second->get_or_add_path("/srv/data/item1"), "$P1");
  // Each kind has its own counter.
  EXPECT_EQ(second->get_or_add_macro("-DFEATURE_X=1"), "$M1");
  EXPECT_EQ(second->get_or_add_package("org.example"), "$PK1");
  second->add_compile_commands({"cc -c x.c -o x.o"});
  EXPECT_EQ(second->key_of(KeyKind::CompileCommand, "cc -c x.c -o x.o"), "$C1");
  // Going back to the first manager continues its own numbering (a fresh block of it).
  EXPECT_EQ(m->get_or_add_path("/srv/data/item151"), "$P201");
}

TEST(DictionaryManager, TwoThreadsTakeSeparateBlocks) {
  auto m = fresh();
  auto run = [&](const std::string& prefix, std::vector<std::string>& keys) {
    std::thread t([&] {
      for (int i = 0; i < 3; ++i) keys.push_back(m->get_or_add_path(prefix + std::to_string(i)));
    });
    t.join();
  };
  std::vector<std::string> first, second;
  run("/thread/one/path", first);
  run("/thread/two/path", second);
  EXPECT_EQ(first, (std::vector<std::string>{"$P1", "$P2", "$P3"}));
  EXPECT_EQ(second, (std::vector<std::string>{"$P101", "$P102", "$P103"}));
  // The thread that took the first block goes on with its next numbers; the new one-off thread below
  // cannot reuse the block of a thread that ended.
  std::string third;
  std::thread([&] { third = m->get_or_add_path("/thread/three/path"); }).join();
  EXPECT_EQ(third, "$P201");
  // A new manager on a new thread starts at $P1 again.
  auto other = fresh();
  std::string restarted;
  std::thread([&] { restarted = other->get_or_add_path("/thread/one/path0"); }).join();
  EXPECT_EQ(restarted, "$P1");
}

TEST(DictionaryManager, NumbersFromAFloorLeaveTheBlockBelowIt) {
  auto m = fresh();
  EXPECT_EQ(m->get_or_add_path("/srv/data/before"), "$P1");  // this thread now holds the block 1..100
  m->reserve_numbers(KeyKind::Macro, {100000});
  m->number_from(100000);
  EXPECT_EQ(m->get_or_add_path("/srv/data/after"), "$P100000");
  EXPECT_EQ(m->issue_unstored_number(KeyKind::Path), 100001u);
  EXPECT_EQ(m->get_or_add_macro("-DFEATURE_X=1"), "$M100001");  // a reserved number is still stepped over
  std::string other;
  std::thread([&] { other = m->get_or_add_package("org.example"); }).join();
  EXPECT_EQ(other, "$PK100000");
  // Keys given before keep their numbers; a lower floor later changes nothing.
  EXPECT_EQ(m->get_or_add_path("/srv/data/before"), "$P1");
  m->number_from(5);
  EXPECT_EQ(m->get_or_add_path("/srv/data/later"), "$P100002");
}

TEST(DictionaryManager, ConcurrentRequestsForOneTextGetOneKey) {
  auto m = fresh();
  constexpr int kThreads = 6;
  constexpr int kTexts = 300;
  std::vector<std::vector<std::string>> keys(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTexts; ++i) {
        // Every thread walks the same texts, starting at a different place.
        const int n = (i + t * 37) % kTexts;
        keys[t].push_back(m->get_or_add_macro("shared repeated text #" + std::to_string(n)) + "=" +
                          std::to_string(n));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> per_text(kTexts);
  for (int t = 0; t < kThreads; ++t) {
    for (const std::string& entry : keys[t]) {
      const size_t eq = entry.find('=');
      const int n = std::stoi(entry.substr(eq + 1));
      std::string key = entry.substr(0, eq);
      if (per_text[n].empty()) per_text[n] = key;
      EXPECT_EQ(per_text[n], key) << "text " << n;
    }
  }
  EXPECT_EQ(m->size(KeyKind::Macro), static_cast<size_t>(kTexts));
  EXPECT_EQ(std::set<std::string>(per_text.begin(), per_text.end()).size(), static_cast<size_t>(kTexts));
  for (int n = 0; n < kTexts; ++n) {
    EXPECT_EQ(m->value_of(KeyKind::Macro, per_text[n]), "shared repeated text #" + std::to_string(n));
  }
}

// A text handed over with its hash gets the key the plain form gives it, whether the key is made then or
// found, and with it the text the manager stores under that key; threads mixing both forms on the same
// texts agree on one key per text.
TEST(DictionaryManager, HashedFormGivesThePlainKeyAndItsStoredText) {
  auto m = fresh();
  const auto hashed = [&](const std::string& text) {
    return m->get_or_add_macro_hashed(text, XXH3_64bits(text.data(), text.size()));
  };
  struct Case {
    std::string text;
    bool plain_first;
    std::string key;
    bool stored;
  } cases[] = {
      {"a text keyed by its hash\n", false, "$M1", true},
      {"a text keyed plainly first\n", true, "$M2", true},
      {"a text keyed by its hash\n", false, "$M1", true},  // found by the hashed form
      {"-DFOO=bar", false, "-DFOO=bar", false},           // too short: itself, nothing stored
  };
  for (const auto& c : cases) {
    if (c.plain_first) EXPECT_EQ(m->get_or_add_macro(c.text), c.key) << c.text;
    const auto got = hashed(c.text);
    EXPECT_EQ(got.key, c.key) << c.text;
    EXPECT_EQ(got.value, c.stored ? m->stored_value(KeyKind::Macro, c.key) : nullptr) << c.text;
    if (c.stored) EXPECT_EQ(*got.value, c.text);
    EXPECT_EQ(m->get_or_add_macro(c.text), c.key) << c.text;
  }
  EXPECT_EQ(m->key_of(KeyKind::Macro, "a text keyed by its hash\n"), "$M1");

  constexpr int kThreads = 4;
  constexpr int kTexts = 400;
  auto text_of = [](int n) { return "text asked for by both forms #" + std::to_string(n); };
  std::vector<std::vector<std::string>> keys(kThreads, std::vector<std::string>(kTexts));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTexts; ++i) {
        const int n = (i + t * 53) % kTexts;
        const std::string text = text_of(n);
        if (t % 2 == 0) {
          keys[t][n] = m->get_or_add_macro(text);
          continue;
        }
        const auto got = hashed(text);
        // Made here or by another thread meanwhile: the stored text is the manager's own.
        if (got.value == nullptr || *got.value != text) ADD_FAILURE() << "stored text of " << n;
        keys[t][n] = got.key;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int n = 0; n < kTexts; ++n) {
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(keys[t][n], keys[0][n]) << n;
    EXPECT_EQ(m->value_of(KeyKind::Macro, keys[0][n]), text_of(n));
  }
  EXPECT_EQ(m->size(KeyKind::Macro), static_cast<size_t>(kTexts) + 2);
}

// A stored value stays where it is, with its text, however many keys come after it: the dedup caches keep
// pointers to it.
TEST(DictionaryManager, StoredValuesStayPutWhileKeysAreAdded) {
  auto m = DictionaryManager::create();
  const std::string first = "the first repeated line\n";
  const std::string key = m->get_or_add_macro(first);
  const std::string* stored = m->stored_value(KeyKind::Macro, key);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(*stored, first);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 5000; ++i) m->get_or_add_macro("another line " + std::to_string(t) + "/" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(m->get_or_add_macro(first), key);
  EXPECT_EQ(m->stored_value(KeyKind::Macro, key), stored);
  EXPECT_EQ(*stored, first);
  EXPECT_EQ(m->stored_value(KeyKind::Macro, "$M999999"), nullptr);
  EXPECT_EQ(m->stored_value(KeyKind::Path, key), nullptr);  // another kind's key space
}

// A text is found again by its bytes however its caller's buffer changes after the key was made, and
// however often the maps grew since: the manager looks texts up in what it stored, not in what it was handed.
TEST(DictionaryManager, TextsAreFoundByTheirBytesAfterTheCallersBufferChanges) {
  auto m = DictionaryManager::create();
  constexpr int kTexts = 20000;
  auto line = [](int i) { return "/src/mod" + std::to_string(i % 17) + ".cpp:" + std::to_string(i) + ": warning\n"; };
  std::vector<std::string> keys;
  std::string buffer;
  for (int i = 0; i < kTexts; ++i) {
    buffer = line(i);
    keys.push_back(m->get_or_add_macro(buffer));
  }
  buffer.assign(buffer.size(), 'x');
  for (int i = 0; i < kTexts; i += 7) {
    const std::string text = line(i);
    EXPECT_EQ(m->key_of(KeyKind::Macro, text), keys[i]) << i;
    EXPECT_EQ(m->get_or_add_macro(text), keys[i]) << i;
    EXPECT_EQ(m->value_of(KeyKind::Macro, keys[i]), text) << i;
  }
  EXPECT_EQ(m->key_of(KeyKind::Macro, buffer), std::nullopt);
  EXPECT_EQ(m->size(KeyKind::Macro), static_cast<size_t>(kTexts));
}

// A manager of many keys lets its maps go on the pool. Managers filled by several threads and let go at
// once, on plain threads and inside the pool's own tasks, go without a fault, each keeping its keys to
// the end.
TEST(DictionaryManager, LargeManagersGoTogetherOnThreadsAndInsideThePool) {
  auto fill = [](DictionaryManager& m, int seed) {
    for (int i = 0; i < 6000; ++i) {
      m.get_or_add_macro("repeated build line " + std::to_string(seed) + "/" + std::to_string(i));
      if (i % 3 == 0) m.get_or_add_path("/home/u/project" + std::to_string(seed) + "/src/file" + std::to_string(i) + ".cpp");
    }
  };
  auto check_and_drop = [](std::shared_ptr<DictionaryManager>& m, int seed) {
    EXPECT_EQ(m->size(KeyKind::Macro), 6000u);
    EXPECT_EQ(m->size(KeyKind::Path), 2000u);
    const auto key = m->key_of(KeyKind::Macro, "repeated build line " + std::to_string(seed) + "/5999");
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(m->value_of(KeyKind::Macro, *key), "repeated build line " + std::to_string(seed) + "/5999");
    m.reset();
  };
  std::vector<std::shared_ptr<DictionaryManager>> managers;
  for (int k = 0; k < 4; ++k) {
    managers.push_back(DictionaryManager::create());
    fill(*managers.back(), k);
  }
  std::vector<std::thread> threads;
  for (int k = 0; k < 2; ++k) threads.emplace_back([&, k] { check_and_drop(managers[k], k); });
  for (auto& th : threads) th.join();
  tbb::parallel_for(2, 4, [&](int k) { check_and_drop(managers[k], k); });
  for (const auto& m : managers) EXPECT_EQ(m, nullptr);
}

TEST(DictionaryEngine, AddPathLayered) {
  struct Case {
    std::string input;
    std::string expected;
    std::string stored;  // what the key (if any) stands for
  } cases[] = {
      {"/home/user/project/src/main.c", "$P1/main.c", "/home/user/project/src"},
      {"/home/user/project/src/util.c", "$P1/util.c", "/home/user/project/src"},
      {"/usr/lib/x.so", "/usr/lib/x.so", ""},  // an 8-byte directory gets no key
      {R"(C:\Users\dev\proj\main.c)", R"($P2\main.c)", R"(C:\Users\dev\proj)"},
      {R"(C:\Users\dev/mixed\last.c)", R"($P3\last.c)", R"(C:\Users\dev/mixed)"},
      {"/home/user/project/", "$P4", "/home/user/project/"},
      {"/averyverylongname", "$P5", "/averyverylongname"},
      {"nameWithoutSep", "$P6", "nameWithoutSep"},
      {"short", "short", ""},
      {"$P1/main.c", "$P1/main.c", ""},
  };
  auto m = fresh();
  DictionaryEngine engine = DictionaryEngine::with_manager(m);
  for (const auto& c : cases) {
    EXPECT_EQ(engine.add_path_layered(c.input), c.expected) << c.input;
    if (!c.stored.empty()) {
      EXPECT_EQ(m->value_of(KeyKind::Path, c.expected.substr(0, c.expected.find_first_of("/\\"))), c.stored);
    }
  }
  DictionaryEngine without;
  EXPECT_FALSE(without.has_manager());
  EXPECT_EQ(without.add_path_layered("/home/user/project/src/main.c"), "/home/user/project/src/main.c");
  EXPECT_EQ(without.add_macro("a long enough macro"), "a long enough macro");
  EXPECT_EQ(without.add_package("org.example.pkg"), "org.example.pkg");
  EXPECT_EQ(engine.add_macro("a long enough macro"), "$M1");
  EXPECT_EQ(engine.add_package("org.example.pkg"), "$PK1");
}

TEST(DictionaryEngine, SkeletonizePath) {
  auto m = fresh();
  DictionaryEngine engine = DictionaryEngine::with_manager(m);
  const std::string types = m->get_or_add_path("/usr/include/linux/types.h");
  const std::string rs = m->get_or_add_path("src/a/b/c.rs");
  const std::string two = m->get_or_add_path("directory/file.txt");
  const std::string windows = m->get_or_add_path(R"(C:\work\repo\main.cpp)");
  const std::string package = m->get_or_add_package("org.example.pkg");
  EXPECT_EQ(engine.skeletonize_path(types), "/.../types.h");
  EXPECT_EQ(engine.skeletonize_path(rs), "src/.../c.rs");
  EXPECT_EQ(engine.skeletonize_path(windows), "C:/.../main.cpp");
  EXPECT_EQ(engine.skeletonize_path(two), two);  // two pieces only
  EXPECT_EQ(engine.skeletonize_path("$P999"), "$P999");
  EXPECT_EQ(engine.skeletonize_path(package), package);
  EXPECT_EQ(engine.skeletonize_path(""), "");
  EXPECT_EQ(DictionaryEngine().skeletonize_path(types), types);
}

TEST(DictionarySnapshot, NormalizePathSeparators) {
  EXPECT_EQ(normalize_path_separators(R"(C:\\Users\dev//x///y)"), "C:/Users/dev/x/y");
  EXPECT_EQ(normalize_path_separators("//"), "/");
  EXPECT_EQ(normalize_path_separators("plain"), "plain");
}

TEST(DictionarySnapshot, EmptyAndRelativeOnly) {
  auto m = fresh();
  EXPECT_EQ(m->snapshot(), Dictionary{});
  for (int i = 0; i < 30; ++i) m->get_or_add_path("relative/dir/sub/file" + std::to_string(i));
  Dictionary d = m->snapshot();
  EXPECT_TRUE(d.directories.empty());
  ASSERT_EQ(d.paths.size(), 30u);
  EXPECT_EQ(d.paths.at("$P1"), "relative/dir/sub/file0");
}

TEST(DictionarySnapshot, LargeTablesHoldEveryEntryInKeyOrder) {
  // Small and large tables are copied by different means: both give every entry with its own value.
  for (const int count : {10, 5000}) {
    auto m = fresh();
    std::map<std::string, std::string> macros, paths;
    for (int i = 0; i < count; ++i) {
      const std::string macro = "gcc -c unit_" + std::to_string(i) + ".c -o unit_" + std::to_string(i) + ".o";
      macros.emplace(m->get_or_add_macro(macro), macro);
      const std::string path = "relative/dir/unit_" + std::to_string(i) + ".c";
      paths.emplace(m->get_or_add_path(path), path);
    }
    const Dictionary d = m->snapshot();
    EXPECT_EQ(d.macros, (StringMap(macros.begin(), macros.end()))) << count;
    EXPECT_EQ(d.paths, (StringMap(paths.begin(), paths.end()))) << count;
  }
}

TEST(DictionarySnapshot, TakenSnapshotIsTheCopyAndEmptiesTheManager) {
  // Small and large tables (a large one copied and taken on the pool), with paths grouped under directories.
  for (const int count : {10, 5000}) {
    auto m = fresh();
    for (int i = 0; i < count; ++i) {
      m->get_or_add_macro("gcc -c unit_" + std::to_string(i) + ".c -o unit_" + std::to_string(i) + ".o");
      m->get_or_add_path("/home/developer/workspace/project/src/unit_" + std::to_string(i) + ".c");
      m->get_or_add_package("pkg.unit" + std::to_string(i));
    }
    for (const char* sub : {"/include", "/tests"}) add_files(*m, "/home/developer/workspace/project" + std::string(sub), 11);
    m->add_compile_commands({"g++ -O2 -c main.cpp"});
    const Dictionary copied = m->snapshot();
    ASSERT_FALSE(copied.directories.empty());
    EXPECT_EQ(m->take_snapshot(), copied) << count;
    for (const KeyKind kind : {KeyKind::Path, KeyKind::Package, KeyKind::Macro, KeyKind::CompileCommand}) {
      EXPECT_EQ(m->size(kind), 0u) << count;
    }
    EXPECT_EQ(m->snapshot(), Dictionary{});
    // The counters go on: a text keyed again never takes a number the dictionary taken holds.
    const std::string again = m->get_or_add_macro("gcc -c unit_0.c -o unit_0.o");
    EXPECT_FALSE(copied.macros.contains(again)) << again;
  }
}

TEST(DictionarySnapshot, ProjectDirectoryGetsOneKey) {
  auto m = fresh();
  const std::string project = "/home/developer/workspace/project";
  for (const char* sub : {"src", "include", "tests"}) add_files(*m, project + "/" + sub, 11);
  m->get_or_add_path(project);
  m->get_or_add_path(project + "/src/util");
  m->get_or_add_path("/home/developer/workspace/project2/file.c");  // only extends the last segment
  Dictionary d = m->snapshot();
  EXPECT_EQ(d.directories, (StringMap{{"$D1", project}}));
  EXPECT_EQ(value_for(d, *m, project + "/src/util"), "$D1/src/util");
  EXPECT_EQ(value_for(d, *m, project), "$D1");
  EXPECT_EQ(value_for(d, *m, project + "/tests/file_3.c"), "$D1/tests/file_3.c");
  EXPECT_EQ(value_for(d, *m, "/home/developer/workspace/project2/file.c"), "/home/developer/workspace/project2/file.c");
  expect_paths_restore(*m, d);
  EXPECT_EQ(m->snapshot(), d);  // reading does not change the manager
}

TEST(DictionarySnapshot, NestedDirectoriesAndThirdLevel) {
  auto m = fresh();
  // Level 1 with two busy children; level 2 sixteen bytes below it; level 3 sixteen bytes below that.
  const std::string l1 = "/srv/application/root";
  const std::string l2 = l1 + "/second/level/dir";
  const std::string l3 = l2 + "/third/level/dirs";
  add_files(*m, l1 + "/other", 11);
  add_files(*m, l2 + "/misc", 11);
  add_files(*m, l3 + "/p", 11);
  add_files(*m, l3 + "/q", 11);
  Dictionary d = m->snapshot();
  EXPECT_EQ(d.directories, (StringMap{{"$D1", l1}, {"$D2", "$D1/second/level/dir"}, {"$D3", "$D2/third/level/dirs"}}));
  EXPECT_EQ(value_for(d, *m, l1 + "/other/file_0.c"), "$D1/other/file_0.c");
  EXPECT_EQ(value_for(d, *m, l2 + "/misc/file_0.c"), "$D2/misc/file_0.c");  // the longer match wins
  // The third level's text still starts with a key, so its paths take the level above.
  EXPECT_EQ(value_for(d, *m, l3 + "/p/file_1.c"), "$D2/third/level/dirs/p/file_1.c");
  expect_paths_restore(*m, d);
}

TEST(DictionarySnapshot, QualificationThresholds) {
  struct Case {
    std::vector<std::string> dirs;  // each receives 11 files
    StringMap expected;
  } cases[] = {
      // "srv/data/abcdef" is 15 bytes: no key; "srv/data/abcdefg" is 16: keyed.
      {{"/srv/data/abcdef/x", "/srv/data/abcdef/y"}, {}},
      {{"/srv/data/abcdefg/x", "/srv/data/abcdefg/y"}, {{"$D1", "/srv/data/abcdefg"}}},
      // One busy child is not enough; the search goes on below it.
      {{"/home/developer/workspace/project/only/a", "/home/developer/workspace/project/only/b"},
       {{"$D1", "/home/developer/workspace/project/only"}}},
      // Siblings are numbered in ascending byte order.
      {{"/srv/zzzz-second-tree/a", "/srv/zzzz-second-tree/b", "/srv/aaaa-first-tree/a", "/srv/aaaa-first-tree/b"},
       {{"$D1", "/srv/aaaa-first-tree"}, {"$D2", "/srv/zzzz-second-tree"}}},
  };
  for (const auto& c : cases) {
    auto m = fresh();
    for (const std::string& dir : c.dirs) add_files(*m, dir, 11);
    Dictionary d = m->snapshot();
    EXPECT_EQ(d.directories, c.expected) << c.dirs.front();
    expect_paths_restore(*m, d);
  }
}

TEST(DictionarySnapshot, DrivePathsAndBackslashesStayExact) {
  auto m = fresh();
  for (int i = 0; i < 11; ++i) {
    m->get_or_add_path(R"(C:\Users\developer\project\src\f)" + std::to_string(i) + ".cs");
    m->get_or_add_path(R"(C:\Users\developer\project\tests\t)" + std::to_string(i) + ".cs");
  }
  const std::string forward = "C:/Users/developer/project/src/extra.cs";
  m->get_or_add_path(forward);
  Dictionary d = m->snapshot();
  // The directory is found through the normalised values and written from the drive on.
  EXPECT_EQ(d.directories, (StringMap{{"$D1", "C:/Users/developer/project"}}));
  EXPECT_EQ(value_for(d, *m, forward), "$D1/src/extra.cs");
  // A backslashed value would resolve with forward slashes if rewritten: it is kept as stored.
  EXPECT_EQ(value_for(d, *m, R"(C:\Users\developer\project\src\f3.cs)"), R"(C:\Users\developer\project\src\f3.cs)");
  expect_paths_restore(*m, d);
}

TEST(DictionarySnapshot, SameTextsGiveSameDirectoriesWhateverTheOrder) {
  std::vector<std::string> paths;
  for (const char* dir : {"/opt/service/alpha/x", "/opt/service/alpha/y", "/opt/service/beta/x", "/opt/service/beta/y"}) {
    for (int i = 0; i < 11; ++i) paths.push_back(std::string(dir) + "/n" + std::to_string(i));
  }
  auto a = fresh();
  for (const auto& p : paths) a->get_or_add_path(p);
  auto b = fresh();
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) b->get_or_add_path(*it);
  Dictionary da = a->snapshot();
  Dictionary db = b->snapshot();
  EXPECT_EQ(da.directories, db.directories);
  EXPECT_EQ(da.directories.size(), 2u);
  for (const auto& p : paths) EXPECT_EQ(value_for(da, *a, p), value_for(db, *b, p));
}

TEST(DictionarySnapshot, VeryDeepPathDoesNotExhaustTheStack) {
  auto m = fresh();
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "/d";
  for (int i = 0; i < 11; ++i) {
    m->get_or_add_path(deep + "/left/f" + std::to_string(i));
    m->get_or_add_path(deep + "/right/f" + std::to_string(i));
  }
  Dictionary d = m->snapshot();
  ASSERT_EQ(d.directories.size(), 1u);
  EXPECT_EQ(d.directories.at("$D1"), deep);
  expect_paths_restore(*m, d);
}

// The tag stored with each entry: the four words in any case anywhere in a macro's text, nothing for the
// other kinds. Near-misses and overlapping starts check the one-pass scan against a plain search.
TEST(DictionaryManager, MacroCategoryFollowsTheFourWordsInAnyCase) {
  using ql::core::dictionary_manager::category_for;
  using ql::core::dictionary_manager::DictCategory;
  struct Case {
    KeyKind kind;
    std::string_view text;
    DictCategory want;
  };
  const std::vector<Case> cases = {
      {KeyKind::Macro, "Build FAILED in 3s\n", DictCategory::Important},
      {KeyKind::Macro, "src/a.c:3:5: warning: unused\n", DictCategory::Important},
      {KeyKind::Macro, "java.lang.NullPointerException\n", DictCategory::Important},
      {KeyKind::Macro, "eerror at the end", DictCategory::Important},
      {KeyKind::Macro, "ffail", DictCategory::Important},
      {KeyKind::Macro, "wwarninG", DictCategory::Important},
      {KeyKind::Macro, "exceptio", DictCategory::Noise},
      {KeyKind::Macro, "erro fai warnin except", DictCategory::Noise},
      {KeyKind::Macro, "[ 50%] Building CXX object a.o\n", DictCategory::Noise},
      {KeyKind::Macro, "", DictCategory::Noise},
      {KeyKind::Macro, "caf\xc3\xa9 ERROR", DictCategory::Important},
      {KeyKind::Macro, "caf\xc3\xa9 fine", DictCategory::Noise},
      {KeyKind::Path, "/srv/error/fail.log", DictCategory::Plain},
      {KeyKind::Package, "exception-utils", DictCategory::Plain},
      {KeyKind::CompileCommand, "gcc -Werror -c a.c", DictCategory::Plain},
  };
  for (const Case& c : cases) EXPECT_EQ(category_for(c.kind, c.text), c.want) << c.text;
}

// A key noted by its text is noted as its number would be, the digits read as std::from_chars reads them;
// any other text is left out. The parallel road notes each reference it writes this way.
TEST(DrawLog, KeyTextIsNotedAsFromCharsReadsItsDigits) {
  using ql::core::dictionary_manager::DrawLog;
  using ql::core::dictionary_manager::KeyDraw;
  const auto manager = DictionaryManager::create();
  struct Case {
    KeyKind kind;
    std::string_view key;
  };
  const std::vector<Case> cases = {
      {KeyKind::Macro, "$M1"},
      {KeyKind::Macro, "$M100042"},
      {KeyKind::Macro, "$M012"},
      {KeyKind::Macro, "$M0"},
      {KeyKind::Macro, "$M18446744073709551616"},
      {KeyKind::Macro, "$M99999999999999999999"},
      {KeyKind::Macro, "$M"},
      {KeyKind::Macro, "$"},
      {KeyKind::Macro, ""},
      {KeyKind::Macro, "$M12a"},
      {KeyKind::Macro, "$M-1"},
      {KeyKind::Macro, "$M+1"},
      {KeyKind::Macro, "$M 1"},
      {KeyKind::Macro, "$P12"},
      {KeyKind::Macro, "M12"},
      {KeyKind::Package, "$PK7"},
      {KeyKind::Path, "$PK7"},
      {KeyKind::Path, "$P7"},
      {KeyKind::CompileCommand, "$C31"},
      {KeyKind::CompileCommand, "$M31"},
  };
  for (const Case& c : cases) {
    const std::string_view prefix = c.kind == KeyKind::Macro     ? "$M"
                                    : c.kind == KeyKind::Path    ? "$P"
                                    : c.kind == KeyKind::Package ? "$PK"
                                                                 : "$C";
    std::vector<uint64_t> want;
    uint64_t n = 0;
    const char* end = c.key.data() + c.key.size();
    if (c.key.starts_with(prefix)) {
      if (auto [at, ec] = std::from_chars(c.key.data() + prefix.size(), end, n); ec == std::errc() && at == end) {
        want.push_back(n);
      }
    }
    DrawLog log(*manager);
    DrawLog::note(*manager, c.kind, c.key);
    DrawLog::note(*manager, c.kind, c.key);  // a key noted again is not listed twice
    std::vector<uint64_t> got;
    for (const KeyDraw& draw : log.take()) {
      EXPECT_EQ(draw.kind, c.kind) << c.key;
      EXPECT_FALSE(draw.unstored) << c.key;
      got.push_back(draw.number);
    }
    EXPECT_EQ(got, want) << c.key;
  }
}
