#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/utils/call_memo.hpp"
#include "core/utils/text_digest.hpp"

namespace {

using ql::core::utils::CallMemo;
using ql::core::utils::CallMemoScope;
using ql::core::utils::TextDigest;

constexpr char kTag = 0;
constexpr char kOtherTag = 0;

std::shared_ptr<const void> value_of(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

std::string found(const CallMemo& memo, const void* tag, std::string_view key) {
  auto value = memo.find<std::string>(tag, TextDigest::of(key));
  return value ? *value : "(none)";
}

TEST(CallMemo, FindsAValueByItsOwnerAndText) {
  CallMemo memo(1000);
  memo.keep(&kTag, TextDigest::of("a: 1\n"), value_of("first"), 10);
  EXPECT_EQ(found(memo, &kTag, "a: 1\n"), "first");
  EXPECT_EQ(found(memo, &kTag, "a: 1"), "(none)");
  EXPECT_EQ(found(memo, &kOtherTag, "a: 1\n"), "(none)");
  memo.keep(&kTag, TextDigest::of("a: 1\n"), value_of("second"), 10);
  EXPECT_EQ(found(memo, &kTag, "a: 1\n"), "second");
  memo.clear();
  EXPECT_EQ(found(memo, &kTag, "a: 1\n"), "(none)");
}

// A view into the held text is known by its place: the same place finds its value, any other place or
// owner does not, nor does a digest of the same bytes; nothing is found once the memo lets go of the text.
TEST(CallMemo, FindsAViewOfTheHeldTextByItsPlace) {
  const std::string text = "abcabcabc";
  const std::string_view all(text);
  CallMemo memo(1000);
  EXPECT_FALSE(memo.holds(all));
  memo.hold_text(all);
  const std::string copy = text;
  EXPECT_TRUE(memo.holds(all.substr(3, 3)));
  EXPECT_FALSE(memo.holds(copy));
  EXPECT_FALSE(memo.holds(std::string_view(text.data() + 6, 4)));
  memo.keep_placed(&kTag, all.substr(3, 3), value_of("middle"), 10);
  auto placed = [&](const void* tag, std::string_view view) {
    auto value = memo.find_placed<std::string>(tag, view);
    return value ? *value : "(none)";
  };
  EXPECT_EQ(placed(&kTag, all.substr(3, 3)), "middle");
  EXPECT_EQ(placed(&kTag, all.substr(0, 3)), "(none)");  // the same bytes at another place
  EXPECT_EQ(placed(&kTag, all.substr(3, 4)), "(none)");
  EXPECT_EQ(placed(&kOtherTag, all.substr(3, 3)), "(none)");
  EXPECT_EQ(found(memo, &kTag, "abc"), "(none)");
  // Dropping the entries known by a digest leaves those known by place.
  memo.keep(&kTag, TextDigest::of("abc"), value_of("digested"), 10);
  memo.drop_digested();
  EXPECT_EQ(found(memo, &kTag, "abc"), "(none)");
  EXPECT_EQ(placed(&kTag, all.substr(3, 3)), "middle");
  // find_text and keep_text know a view into the held text by its place, any other text by its digest.
  memo.keep_text(&kTag, all.substr(6, 3), value_of("last"), 10);
  EXPECT_EQ(placed(&kTag, all.substr(6, 3)), "last");
  EXPECT_EQ(memo.find_text<std::string>(&kTag, all.substr(0, 3)), nullptr);
  const std::string other = "xyz";
  memo.keep_text(&kTag, other, value_of("copied"), 10);
  EXPECT_EQ(found(memo, &kTag, "xyz"), "copied");
  EXPECT_EQ(*memo.find_text<std::string>(&kTag, std::string("xyz")), "copied");
  memo.clear();
  EXPECT_FALSE(memo.holds(all));
}

TEST(CallMemo, DropsTheOldestPastItsBounds) {
  CallMemo memo(100);
  memo.keep(&kTag, TextDigest::of("one"), value_of("1"), 40);
  memo.keep(&kTag, TextDigest::of("two"), value_of("2"), 40);
  memo.keep(&kTag, TextDigest::of("three"), value_of("3"), 40);
  EXPECT_EQ(found(memo, &kTag, "one"), "(none)");
  EXPECT_EQ(found(memo, &kTag, "two"), "2");
  EXPECT_EQ(found(memo, &kTag, "three"), "3");
  // Larger than the whole bound: not kept, and nothing else goes for it.
  memo.keep(&kTag, TextDigest::of("huge"), value_of("h"), 101);
  EXPECT_EQ(found(memo, &kTag, "huge"), "(none)");
  EXPECT_EQ(found(memo, &kTag, "two"), "2");
  // Small values are bounded by their count.
  for (int i = 0; i < 5000; ++i) memo.keep(&kTag, TextDigest::of(std::to_string(i)), value_of("v"), 0);
  EXPECT_EQ(found(memo, &kTag, "three"), "(none)");
  EXPECT_EQ(found(memo, &kTag, "903"), "(none)");
  EXPECT_EQ(found(memo, &kTag, "904"), "v");
  EXPECT_EQ(found(memo, &kTag, "4999"), "v");
}

TEST(CallMemo, ScopesNestOnTheirThreadOnly) {
  CallMemo outer(100), inner(100);
  EXPECT_EQ(ql::core::utils::active_call_memo(), nullptr);
  {
    const CallMemoScope a(&outer);
    {
      const CallMemoScope b(&inner);
      EXPECT_EQ(ql::core::utils::active_call_memo(), &inner);
      const CallMemo* elsewhere = &inner;
      std::thread([&] { elsewhere = ql::core::utils::active_call_memo(); }).join();
      EXPECT_EQ(elsewhere, nullptr);
      const CallMemoScope none(nullptr);
      EXPECT_EQ(ql::core::utils::active_call_memo(), nullptr);
    }
    EXPECT_EQ(ql::core::utils::active_call_memo(), &outer);
  }
  EXPECT_EQ(ql::core::utils::active_call_memo(), nullptr);
}

// Workers of one call keep and read at once: every value found is the one kept for its text.
TEST(CallMemo, ThreadsOfOneCallShareIt) {
  CallMemo memo(1u << 20);
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string key = std::to_string((i * 7 + t) % 90);
        memo.keep(&kTag, TextDigest::of(key), value_of("value " + key), 16);
        auto value = memo.find<std::string>(&kTag, TextDigest::of(key));
        if (value && *value != "value " + key) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// The answer kept for a text is given again only for that text, on its thread, and each caller's test
// keeps its own: a text asked twice in a row is read once, any other text is read anew.
TEST(AnswerOncePerText, FollowsTheTextItWasGivenFor) {
  int reads = 0;
  auto length_of = [&](std::string_view text) {
    return ql::core::utils::answer_once_per_text(text, [&] {
      ++reads;
      return text.size();
    });
  };
  auto holds_x = [&](std::string_view text) {
    return ql::core::utils::answer_once_per_text(text, [&] {
      ++reads;
      return text.find('x') != std::string_view::npos;
    });
  };
  const std::string a = "status x", b = "status y";
  EXPECT_EQ(length_of(a), 8u);
  EXPECT_EQ(length_of(std::string(a)), 8u);  // the same text at another address
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(holds_x(a));  // another test of the same text keeps its own answer
  EXPECT_FALSE(holds_x(b));
  EXPECT_TRUE(holds_x(a));
  EXPECT_EQ(reads, 4);
  EXPECT_EQ(length_of("short"), 5u);
  EXPECT_EQ(reads, 5);
  bool elsewhere = false;
  std::thread fresh([&] { elsewhere = holds_x(b); });  // another thread has none kept: it reads
  fresh.join();
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(reads, 6);
}

// The hashes read through the widest vectors are the library's own XXH3 values, at every length about
// the stripes and blocks XXH3 reads (up to 240 bytes, 64-byte stripes, 1 KiB blocks) and a long text.
TEST(TextDigest, WideHashesAreTheLibrarysXxh3) {
  std::mt19937_64 random(77);
  std::string bytes(size_t{3} << 20, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  for (size_t length : {size_t{0}, size_t{1}, size_t{16}, size_t{128}, size_t{240}, size_t{241}, size_t{255},
                        size_t{256}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{4096}, size_t{65537},
                        bytes.size()}) {
    for (size_t offset : {size_t{0}, size_t{3}}) {
      const std::string_view text = std::string_view(bytes).substr(offset, std::min(length, bytes.size() - offset));
      EXPECT_EQ(ql::core::utils::xxh3_64(text), XXH3_64bits(text.data(), text.size())) << text.size();
      EXPECT_TRUE(XXH128_isEqual(ql::core::utils::xxh3_128(text), XXH3_128bits(text.data(), text.size()))) << text.size();
    }
  }
}

}  // namespace
