/*
 * Feeds short sequences of texts to the dedup engine, in its plain and its shared form, and checks
 * which sightings miss and which come back as a dictionary reference. A text's first sighting only
 * marks it as seen, a later one earns a key, and the shared form also keeps found keys in a cache
 * that each caller owns. Road joins both engines to one dictionary, so a text keyed through one
 * engine gets the same key through the other. Expected answers depend on the order of calls, as
 * each call changes what the next one finds. The later tests run the shared engine from several
 * threads and try the cache on its own.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/dedup_engine/dedup_engine.hpp"

using ql::core::dedup_engine::DedupConfig;
using ql::core::dedup_engine::DedupEngine;
using ql::core::dedup_engine::DedupResult;
using ql::core::dedup_engine::LocalDedupCache;
using ql::core::dedup_engine::SharedDedupEngine;
using ql::core::dictionary_engine::DictionaryEngine;
using ql::core::dictionary_manager::DictionaryManager;
using ql::core::dictionary_manager::KeyKind;
using ql::core::utils::Arena;

namespace {

// "" for a miss, the DictRef's key for a hit.
std::string key_in(const std::optional<DedupResult>& r) {
  if (!r) return "";
  // A hit replaces the whole text by exactly one reference, so a second token or a higher count is
  // a failure.
  EXPECT_EQ(r->tokens.size(), 1u);
  EXPECT_TRUE(r->tokens[0].is_dict_ref());
  EXPECT_EQ(r->count, 1u);
  return std::string(r->tokens[0].value());
}

// Has the signature of ContentHashFn, so a Road can take it in place of content_hash and make any
// two texts collide.
uint64_t same_hash_for_all(std::string_view) { return 42; }

// The two texts differ in a single byte and are 27 bytes long, past the 12 bytes at which the
// sighting cases start to give keys.
const std::string kA = "line A repeated in the log\n";
const std::string kB = "line B repeated in the log\n";

// Runs a sequence of texts through both engine forms (one road) and returns the answers.
struct Road {
  explicit Road(DedupConfig config, bool with_manager = true,
                ql::core::dedup_engine::ContentHashFn hash = ql::core::dedup_engine::content_hash,
                SharedDedupEngine::Callers callers = SharedDedupEngine::Callers::many_threads)
      : single(config, hash), shared(config, hash, callers) {
    // Must come before the dictionary is built, which takes this pointer. Without a manager the
    // pointer stays null, so such a road's manager must not be read.
    if (with_manager) manager = DictionaryManager::create();
    dict = with_manager ? DictionaryEngine::with_manager(manager) : DictionaryEngine();
  }
  // Sightings add up over calls: a second feed goes on from what the first one left in the engine.
  std::vector<std::string> feed_single(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& t : texts) out.push_back(key_in(single.dedup_cross_slice(t, dict)));
    return out;
  }
  std::vector<std::string> feed_shared(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    // The same arena and local cache serve every call, so a repeated text may be answered from the
    // cache without reaching the shared map.
    for (const auto& t : texts) out.push_back(key_in(shared.dedup_cross_slice_with_local(t, dict, arena, local)));
    return out;
  }
  std::shared_ptr<DictionaryManager> manager;
  DictionaryEngine dict;
  DedupEngine single;
  SharedDedupEngine shared;
  Arena arena;
  LocalDedupCache local;
};

}  // namespace

TEST(Dedup, SightingRulesForBothForms) {
  using V = std::vector<std::string>;
  // The config's numbers are min_tokens, seen_limit and known_limit, in that order. With
  // known_limit 1, kA takes the only place at its second sighting, so kB misses three times while
  // kA still answers $M1. With seen_limit 2, kA's first sighting is gone by the third text, which
  // counts as a first one again, and only the fourth earns $M1.
  struct Case {
    const char* name;
    DedupConfig config;
    V texts;
    V expected;
  } cases[] = {
      {"11 bytes never", {}, {"0123456789\n", "0123456789\n", "0123456789\n"}, {"", "", ""}},
      {"12 bytes: miss, key, same key", {}, {"0123456789a\n", "0123456789a\n", "0123456789a\n"}, {"", "$M1", "$M1"}},
      {"known_limit 1", {3, 1000000, 1}, {kA, kA, kB, kB, kB, kA}, {"", "$M1", "", "", "", "$M1"}},
      {"seen_limit 2 forgets first sightings", {3, 2, 200000}, {kA, kB, kA, kA}, {"", "", "", "$M1"}},
      {"min_tokens that would overflow", {std::numeric_limits<size_t>::max(), 1000000, 200000}, {kA, kA}, {"", ""}},
  };
  // Every run gets a new Road, since a used one would remember earlier sightings and its manager
  // would not start again at $M1.
  for (const auto& c : cases) {
    Road single_road(c.config);
    EXPECT_EQ(single_road.feed_single(c.texts), c.expected) << c.name << " (single)";
    Road shared_road(c.config);
    EXPECT_EQ(shared_road.feed_shared(c.texts), c.expected) << c.name << " (shared)";
    // The engine of one thread's road, whose maps take no locks, keeps the same rules.
    Road one_thread_road(c.config, true, ql::core::dedup_engine::content_hash, SharedDedupEngine::Callers::one_thread);
    EXPECT_EQ(one_thread_road.feed_shared(c.texts), c.expected) << c.name << " (one thread)";
  }
}

TEST(Dedup, KeyStandsForTheWholeText) {
  Road road(DedupConfig{});
  // Two sightings are needed: the first only marks kA as seen, the second stores it under $M1.
  road.feed_single({kA, kA});
  EXPECT_EQ(road.manager->value_of(KeyKind::Macro, "$M1"), kA);
  // Without a manager the reference carries the text itself.
  Road bare(DedupConfig{}, false);
  EXPECT_EQ(bare.feed_single({kA, kA, kA}), (std::vector<std::string>{"", kA, kA}));
  // The shared engine counts its own sightings, so it starts with a miss although the single
  // engine has just met kA.
  EXPECT_EQ(bare.feed_shared({kA, kA, kA}), (std::vector<std::string>{"", kA, kA}));
}

TEST(Dedup, EqualHashesAreNotTakenAsEqualTexts) {
  // Every text gets the same hash: B must never be answered with A's key.
  for (bool with_manager : {true, false}) {
    Road road(DedupConfig{}, with_manager, same_hash_for_all);
    const std::string a_ref = with_manager ? "$M1" : kA;
    // The third and fourth texts are kB, whose hash already belongs to kA: both miss, and the last
    // kA shows that they did not push kA's entry out.
    const std::vector<std::string> expected{"", a_ref, "", "", a_ref};
    EXPECT_EQ(road.feed_single({kA, kA, kB, kB, kA}), expected) << with_manager;
    EXPECT_EQ(road.feed_shared({kA, kA, kB, kB, kA}), expected) << with_manager;
    // A second road: B misses against the shared map as well as against its own cache.
    LocalDedupCache other;
    EXPECT_FALSE(road.shared.dedup_cross_slice_with_local(kB, road.dict, road.arena, other));
    // This cache is empty, so the answer comes from the shared map.
    EXPECT_EQ(key_in(road.shared.dedup_cross_slice_with_local(kA, road.dict, road.arena, other)), a_ref);
  }
}

// A reference's key comes with the text the manager stores under it, whether the engine's hash is the
// manager's own text hash (handed over, not worked out again) or another; the shared engine's road cache
// keeps the same text. Without a manager the key is the text and no stored text comes.
TEST(Dedup, KeysComeWithTheManagersStoredText) {
  using ql::core::dedup_engine::ContentHashFn;
  for (ContentHashFn hash : {ql::core::dedup_engine::content_hash, same_hash_for_all}) {
    for (bool with_manager : {true, false}) {
      Road road(DedupConfig{}, with_manager, hash);
      const std::string a_ref = with_manager ? "$M1" : kA;
      const std::string* stored = nullptr;
      EXPECT_FALSE(road.single.dedup_key_hashed(kA, hash(kA), road.dict));
      // Counting starts at 2 because the call above was the first sighting. The second creates the
      // key and the third finds it known; both must give the same answer.
      for (int sighting = 2; sighting <= 3; ++sighting) {
        const auto got = road.single.dedup_key_hashed(kA, hash(kA), road.dict);
        ASSERT_TRUE(got) << sighting;
        EXPECT_EQ(got->key, a_ref);
        if (with_manager) {
          stored = road.manager->stored_value(KeyKind::Macro, "$M1");
          ASSERT_NE(stored, nullptr);
          EXPECT_EQ(*stored, kA);
        }
        // Compares addresses, not contents: the result must point at the manager's own string.
        // Without a manager, stored is still null and the value must be null too.
        EXPECT_EQ(got->value, stored) << sighting << " " << with_manager;
      }
      // With the constant hash this is a collision with the known kA, with the content hash a
      // plain first sighting; either way it is a miss.
      EXPECT_FALSE(road.single.dedup_key_hashed(kB, hash(kB), road.dict));
      EXPECT_EQ(road.feed_shared({kA, kA}), (std::vector<std::string>{"", a_ref}));
      const auto hit = road.local.find(hash(kA));
      ASSERT_TRUE(hit);
      EXPECT_EQ(*hit->key, a_ref);
      EXPECT_EQ(hit->text, stored);
    }
  }
}

TEST(Dedup, MemoryStaysWithinTheCaps) {
  DedupConfig config{3, 50, 20};
  Road road(config);
  std::vector<std::string> texts;
  // 200 distinct texts go round twice, four times the seen limit of 50, so the engines have to
  // drop sightings on the way.
  for (int i = 0; i < 400; ++i) texts.push_back("distinct line number " + std::to_string(i % 200) + "\n");
  for (const auto& t : texts) {
    road.single.dedup_cross_slice(t, road.dict);
    road.shared.dedup_cross_slice_with_local(t, road.dict, road.arena, road.local);
    // Checked after every text, because a set that outgrew its cap for a moment could be small
    // again at the end.
    ASSERT_LE(road.single.seen_size(), config.seen_limit);
    ASSERT_LE(road.shared.seen_size(), config.seen_limit);
  }
  EXPECT_LE(road.single.known_size(), config.known_limit);
  EXPECT_LE(road.shared.known_size(), config.known_limit);
}

TEST(SharedDedup, SightingsOnTwoThreadsShareTheKey) {
  auto manager = DictionaryManager::create();
  SharedDedupEngine shared(DedupConfig{});
  DictionaryEngine dict = DictionaryEngine::with_manager(manager);
  Arena arena_one, arena_two;
  LocalDedupCache local_one, local_two;
  std::string first, second;
  // Each thread is joined before the next starts, so the order of sightings is fixed; what is
  // tested is that a sighting on one thread counts on another.
  std::thread([&] { first = key_in(shared.dedup_cross_slice_with_local(kA, dict, arena_one, local_one)); }).join();
  std::thread([&] { second = key_in(shared.dedup_cross_slice_with_local(kA, dict, arena_two, local_two)); }).join();
  EXPECT_EQ(first, "");
  EXPECT_EQ(second, "$M1");
  EXPECT_EQ(local_two.size(), 1u);
  // Third sighting, back on the first road: from the shared map, now also in that road's cache.
  EXPECT_TRUE(local_one.empty());
  EXPECT_EQ(key_in(shared.dedup_cross_slice_with_local(kA, dict, arena_one, local_one)), "$M1");
  ASSERT_EQ(local_one.size(), 1u);
  EXPECT_EQ(local_one.begin()->second, "$M1");
  EXPECT_EQ(key_in(shared.dedup_cross_slice_with_local(kA, dict, arena_one, local_one)), "$M1");
}

TEST(SharedDedup, ConcurrentRoadsAgreeOnKeys) {
  auto manager = DictionaryManager::create();
  SharedDedupEngine shared(DedupConfig{});
  constexpr int kThreads = 4;
  constexpr int kTexts = 200;
  // Sized before the threads start, and each thread appends only to its own element, so the
  // results need no lock.
  std::vector<std::vector<std::pair<int, std::string>>> hits(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      DictionaryEngine dict = DictionaryEngine::with_manager(manager);
      Arena arena;
      LocalDedupCache local;
      for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kTexts; ++i) {
          // 7 shares no factor with 200, so each thread meets every text once a round, in an order
          // shifted by its number: thread 1 starts with 13, 20, 27.
          const int n = (i * 7 + t * 13) % kTexts;
          auto r = shared.dedup_cross_slice_with_local("a fairly long line #" + std::to_string(n), dict, arena, local);
          if (r) hits[t].emplace_back(n, key_in(r));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> key_of(kTexts);
  size_t total = 0;
  for (const auto& per_thread : hits) {
    for (const auto& [n, key] : per_thread) {
      ++total;
      // The first key met for a text becomes the one that all other hits, from whichever thread,
      // must match.
      if (key_of[n].empty()) key_of[n] = key;
      EXPECT_EQ(key_of[n], key);
      EXPECT_EQ(manager->value_of(KeyKind::Macro, key), "a fairly long line #" + std::to_string(n));
    }
  }
  // Of the 12 sightings of each text only the one that entered it into the seen set misses.
  EXPECT_EQ(total, static_cast<size_t>(kTexts * (kThreads * 3 - 1)));
  // One key for each text: threads racing on the same second sighting must not store it twice.
  EXPECT_EQ(manager->size(KeyKind::Macro), static_cast<size_t>(kTexts));
}

TEST(SharedDedup, TextsKeptOutNeverBecomeReferences) {
  Road road(DedupConfig{});
  const ql::core::dedup_engine::TextPredicate keep_out = [](std::string_view t) {
    return t.find("secret") != std::string_view::npos;
  };
  const std::string secret = "token secret=abc123 in the log\n";
  std::vector<std::string> keys;
  // Three sightings would earn the first text a key if the predicate let it through. That kA then
  // gets $M1 shows that no key was used up on it.
  for (const auto& t : {secret, secret, secret, kA, kA}) {
    keys.push_back(key_in(road.shared.dedup_cross_slice_with_local(t, road.dict, road.arena, road.local, keep_out)));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"", "", "", "", "$M1"}));
  EXPECT_EQ(road.manager->size(KeyKind::Macro), 1u);  // the kept-out text never reached the dictionary
}

TEST(SharedDedup, LocalCacheKeepsEveryKeyAcrossGrowth) {
  LocalDedupCache local;
  const std::string text_a = "first text", text_b = "second text";
  // Hashes that share their high bits land on neighbouring slots and probe past each other.
  std::vector<uint64_t> hashes;
  // Even i gives small odd numbers, 1, 3, 5 and so on; odd i gives i shifted up 40 bits with 7 in
  // the low bits. No value comes twice, so the size must equal the number of inserts.
  for (uint64_t i = 0; i < 5000; ++i) hashes.push_back(i % 2 == 0 ? i + 1 : (i << 40) | 7);
  // Zero is a hash like any other and must be stored and found, not taken for an empty slot.
  hashes.push_back(0);
  for (size_t i = 0; i < hashes.size(); ++i) {
    // The cache keeps the pointer it is given, null included, so the texts must outlive it.
    local.insert_or_assign(hashes[i], "$M" + std::to_string(i + 1), i % 2 == 0 ? &text_a : nullptr);
  }
  ASSERT_EQ(local.size(), hashes.size());
  for (size_t i = 0; i < hashes.size(); ++i) {
    auto hit = local.find(hashes[i]);
    ASSERT_TRUE(hit) << i;
    EXPECT_EQ(*hit->key, "$M" + std::to_string(i + 1));
    EXPECT_EQ(hit->text, i % 2 == 0 ? &text_a : nullptr);
  }
  // This equals 2 shifted up 40 bits with its low bits clear; only odd i were shifted, so it was
  // never inserted.
  EXPECT_FALSE(local.find(uint64_t{1} << 41));
  // Storing a hash again replaces its key and text in place.
  local.insert_or_assign(hashes[3], "$M99", &text_b);
  EXPECT_EQ(local.size(), hashes.size());
  EXPECT_EQ(*local.find(hashes[3])->key, "$M99");
  EXPECT_EQ(local.find(hashes[3])->text, &text_b);
  // Iteration follows the order of insertion, and a replaced entry keeps its place: index 3 held
  // $M4 before.
  EXPECT_EQ(local.begin()[3].second, "$M99");
}
