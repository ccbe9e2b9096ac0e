/*
 * Covers how slice types convert to and from numbers, names and JSON, how a Slice is built from a
 * reader's SliceInput, and how the CowText inside both keeps its bytes. The slice and text tests
 * compare data pointers as well as contents, since equal bytes can't tell a shared view from a
 * copy. Lifetime matters throughout: a borrowed text needs its source to stay alive, while an
 * owned one must outlast it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/stream_reader/types.hpp"
#include "core/text_slicer/slice.hpp"

using namespace ql::core::text_slicer;
using ql::core::stream_reader::SliceInput;
using ql::core::utils::CowText;
using nlohmann::json;

TEST(SliceType, NamesAndValuesRoundTrip) {
  // Casting each int relies on the enumerators running from 0 without gaps up to kSliceTypeCount -
  // 1. The ASSERT stops before an empty result is dereferenced.
  for (int i = 0; i < kSliceTypeCount; ++i) {
    auto t = static_cast<SliceType>(i);
    auto back = slice_type_from_name(slice_type_name(t));
    ASSERT_TRUE(back) << slice_type_name(t);
    EXPECT_EQ(*back, t);
  }
  EXPECT_EQ(slice_type_name(SliceType::Line), "Line");
  EXPECT_EQ(slice_type_name(SliceType::VueComponent), "VueComponent");
  EXPECT_EQ(slice_type_name(SliceType::ERBTemplate), "ERBTemplate");
  EXPECT_EQ(slice_type_name(SliceType::GitDiffBlock), "GitDiffBlock");
  // Pins the number itself: the loop above would still pass if types and names were renumbered
  // together.
  EXPECT_EQ(static_cast<int>(*slice_type_from_name("Unknown")), 23);
}

TEST(SliceType, JsonTextForm) {
  // A type is accepted as a bare string or as an object with exactly one key whose value is null.
  // An expected nullopt means the parse must fail and give a non-empty error.
  struct Case {
    const char* json_text;
    std::optional<SliceType> expected;
  } cases[] = {
      {R"("VueComponent")", SliceType::VueComponent},
      {R"({"VueComponent": null})", SliceType::VueComponent},
      {R"("ErbTemplate")", std::nullopt},  // case matters
      {R"("vuecomponent")", std::nullopt},
      {R"("VueComp")", std::nullopt},
      {R"({"vuecomponent": null})", std::nullopt},
      {R"({"VueComponent": {}})", std::nullopt},
      {R"({"VueComponent": null, "Line": null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(10)", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(["Line"])", std::nullopt},
      {R"("")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json_text);
    auto parsed = slice_type_from_json(json::parse(c.json_text));
    EXPECT_EQ(parsed.has_value(), c.expected.has_value());
    if (c.expected && parsed) {
      EXPECT_EQ(parsed.value(), *c.expected);
      // 10 fits because the accepted rows all name VueComponent; a row for another type would need
      // its own number here.
      EXPECT_EQ(static_cast<int>(parsed.value()), 10);
    }
    if (!c.expected && !parsed) EXPECT_FALSE(parsed.error().empty());
  }
}

TEST(SliceType, ReadsThroughNlohmannGet) {
  json doc = json::parse(R"({"kinds": ["Line", {"GitDiffBlock": null}]})");
  auto kinds = doc["kinds"].get<std::vector<SliceType>>();
  EXPECT_EQ(kinds, (std::vector<SliceType>{SliceType::Line, SliceType::GitDiffBlock}));
  // json("line") builds a string value and parses nothing, so the throw comes from the conversion:
  // the lower-case name matches no type.
  EXPECT_THROW(json("line").get<SliceType>(), json::exception);
}

TEST(Slice, FromInputSharesViewsAndCopiesOwnedText) {
  std::string caller = "the caller's line";
  SliceInput borrowed;
  borrowed.text = CowText::borrowed(caller);
  borrowed.offset = 42;
  borrowed.line_number = 7;
  Slice a = Slice::from_input(borrowed, 3, SliceType::Line);
  EXPECT_TRUE(a.text.is_borrowed());
  // The same address proves that no copy was made, so caller has to outlive a.
  EXPECT_EQ(a.view().data(), caller.data());
  EXPECT_EQ(a.id, 3u);
  EXPECT_EQ(a.offset, 42u);
  EXPECT_EQ(a.start_line, 7u);
  EXPECT_EQ(a.end_line, 7u);
  EXPECT_FALSE(a.has_path || a.has_macros || a.has_compile_cmd || a.has_stack_trace || a.has_log_header);

  // Declared outside the block so that it is read after the input is destroyed, which only works
  // if b holds bytes of its own.
  Slice b;
  {
    SliceInput owned;
    owned.text = CowText::owned("repaired \xEF\xBF\xBD text");
    b = Slice::from_input(owned, 4, SliceType::CodeBlock);
    EXPECT_NE(b.view().data(), owned.text.view().data());
  }
  EXPECT_FALSE(b.text.is_borrowed());
  EXPECT_EQ(b.view(), "repaired \xEF\xBF\xBD text");
  EXPECT_EQ(b.slice_type, SliceType::CodeBlock);
}

TEST(CowText, OwnedTextsKeepTheirBytesThroughCopiesMovesAndHandOffs) {
  // Sizes on each side of where an owned text stops being held in place and stops being held in a block
  // of its own.
  for (size_t size : {size_t{0}, size_t{1}, size_t{16}, size_t{17}, size_t{255}, size_t{256}, size_t{257}, size_t{70000}}) {
    std::string bytes(size, 'x');
    // The repeating alphabet makes shifted or cut bytes show up, where a run of one letter would
    // hide a shift.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    CowText owned = CowText::owned(bytes);
    EXPECT_FALSE(owned.is_borrowed()) << size;
    EXPECT_EQ(owned.view(), bytes) << size;
    EXPECT_GE(owned.capacity(), size) << size;

    CowText copy(owned);
    EXPECT_EQ(copy.view(), bytes) << size;
    // An empty text has no bytes to tell apart, so addresses are compared only above size 0.
    if (size > 0) EXPECT_NE(copy.view().data(), owned.view().data()) << size;
    CowText moved(std::move(copy));
    EXPECT_EQ(moved.view(), bytes) << size;
    EXPECT_TRUE(copy.empty()) << size;  // NOLINT: a moved-from owned text is left empty

    // Assigned over texts of every form, each let go of.
    CowText target = CowText::owned(std::string(300, 'y'));
    // Copies rather than moves, because moved must still hold its bytes for the move assignment
    // further down.
    target = moved;
    EXPECT_EQ(target.view(), bytes) << size;
    target = CowText::owned("short");
    EXPECT_EQ(target.view(), "short") << size;
    target = CowText::borrowed(bytes);
    EXPECT_TRUE(target.is_borrowed()) << size;
    target = std::move(moved);
    EXPECT_EQ(target.view(), bytes) << size;

    std::string out = std::move(target).into_string();
    EXPECT_EQ(out, bytes) << size;
    EXPECT_TRUE(target.empty()) << size;  // NOLINT

    const CowText borrowed = CowText::borrowed(bytes);
    // The inner CowText(borrowed) is a temporary copy of the const view; into_owned then has to
    // give it storage apart from bytes.
    CowText made_owned = CowText(borrowed).into_owned();
    EXPECT_FALSE(made_owned.is_borrowed()) << size;
    EXPECT_EQ(made_owned.view(), bytes) << size;
    if (size > 0) EXPECT_NE(made_owned.view().data(), bytes.data()) << size;
    EXPECT_EQ(std::move(CowText(borrowed)).into_string(), bytes) << size;
  }
}
