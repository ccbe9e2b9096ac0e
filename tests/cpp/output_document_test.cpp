#include <gtest/gtest.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "api.hpp"
#include "core/output/json.hpp"
#include "core/rehydration_pipeline/types.hpp"
#include "registry.hpp"

using namespace ql::core::output;
using ql::core::dictionary_engine::Dictionary;

namespace {

const char kEmptyDict[] =
    R"({"paths":{},"packages":{},"macros":{},"files":{},"directories":{},"flags":{},"custom":{},"aliases":{}})";

std::string metadata_json(const std::string& middle = R"("slice_count":0,)") {
  return R"({"original_size":0,"compressed_size":0,"original_tokens":0,"compressed_tokens":0,"token_savings":0,)"
         R"("compression_ratio":1.0,"token_ratio":1.0,)" +
         middle + R"("processing_time_ms":0,"order_info":null,"base_timestamp":null})";
}

std::string doc_json(const std::string& tokens, const std::string& dict = kEmptyDict,
                     const std::string& meta = metadata_json()) {
  return R"({"tokens":)" + tokens + R"(,"dictionary":)" + dict + R"(,"metadata":)" + meta + "}";
}

std::string json_string(std::string_view s) {
  std::string out;
  write_json_string(s, out);
  return out;
}

std::string f32_text(float f) {
  std::string out;
  write_f32(f, out);
  return out;
}

// The reader's error for `json`, or "" when it reads; the borrowing reader must say the same.
std::string read_error(const std::string& json) {
  auto r = read_output(json);
  std::string backing;
  auto borrowed = read_output_borrowing(json, backing);
  EXPECT_EQ(borrowed ? std::string() : borrowed.error(), r ? std::string() : r.error()) << json;
  return r ? std::string() : r.error();
}

}  // namespace

TEST(OutputWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"q\"b\\t\tx\x01", R"("q\"b\\t\tx\u0001")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {std::string("\0\x1f", 2), R"("\u0000\u001f")"},
      {"\x7f é ✓ /", "\"\x7f é ✓ /\""},  // DEL, non-ASCII and the solidus are written raw
      {"0123456789abcdef\"0123456789abcdef", R"("0123456789abcdef\"0123456789abcdef")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.in;
}

// Every byte value at every place of texts as long as a few of the escaper's blocks, and texts of many
// escapes close together, written as a string and as a document's token: both as a byte-at-a-time escaper
// writes them.
TEST(OutputWriter, EscapesEveryByteAtEveryPlace) {
  auto reference = [](std::string_view text) {
    static const std::map<char, std::string> kNamed = {{'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\t', "\\t"},
                                                       {'\n', "\\n"}, {'\f', "\\f"}, {'\r', "\\r"}};
    std::string out = "\"";
    for (const char ch : text) {
      char hex[8];
      if (auto named = kNamed.find(ch); named != kNamed.end()) {
        out += named->second;
      } else if (static_cast<unsigned char>(ch) < 0x20) {
        std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(ch));
        out += hex;
      } else {
        out += ch;
      }
    }
    return out + "\"";
  };
  std::vector<std::string> texts;
  for (size_t n = 1; n <= 34; ++n) {
    for (size_t at = 0; at < n; ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string text(n, 'x');
        text[at] = static_cast<char>(b);
        texts.push_back(std::move(text));
      }
    }
  }
  std::mt19937 random(7);
  const std::string letters = std::string("ab\"\\\n\t\x01\x1f\x7f \xc3\xa9", 12) + std::string(1, '\0');
  for (int i = 0; i < 3000; ++i) {
    std::string text(random() % 70, ' ');
    for (char& c : text) c = letters[random() % letters.size()];
    texts.push_back(std::move(text));
  }
  for (const std::string& text : texts) {
    const std::string want = reference(text);
    ASSERT_EQ(json_string(text), want) << text;
    CompressionOutput doc;
    doc.tokens.push_back(Token::text(text));
    ASSERT_EQ(write_output(doc), doc_json("[{\"Text\":" + want + "}]")) << text;
  }
}

TEST(OutputWriter, FloatsShortestWithPointOrSignedExponent) {
  struct Case {
    float in;
    const char* out;
  } cases[] = {
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {0.25f, "0.25"},
      {0.1f, "0.1"},
      {1e-7f, "1e-7"},
      {1e-6f, "0.000001"},
      {1.5e20f, "1.5e+20"},
      {1e13f, "1e+13"},
      {1234567.0f, "1234567.0"},
      {16777216.0f, "16777216.0"},
      {-2.5f, "-2.5"},
      {0.33333334f, "0.33333334"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::nanf(""), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_text(c.in), c.out);
}

// The writer formats a float in a fixed buffer; it must give what the plain string-building form gives
// (shortest scientific digits, placed by their exponent) on zeros, integers, each side of every switch
// between fixed and exponent forms, the extremes and random bit patterns.
TEST(OutputWriter, FloatsAsTheStringBuildingFormWritesThem) {
  auto reference = [](float value) -> std::string {
    if (!std::isfinite(value)) return "null";
    if (value == 0.0f) return std::signbit(value) ? "-0.0" : "0.0";
    char sci[48];
    auto r = std::to_chars(sci, sci + sizeof sci, std::fabs(value), std::chars_format::scientific);
    std::string s(sci, r.ptr), digits;
    const size_t e = s.find('e');
    for (char c : s.substr(0, e))
      if (c != '.') digits += c;
    const int kk = std::stoi(s.substr(e + 1)) + 1, length = static_cast<int>(digits.size()), k = kk - length;
    std::string out = std::signbit(value) ? "-" : "";
    if (0 <= k && kk <= 13) return out + digits + std::string(k, '0') + ".0";
    if (0 < kk && kk <= 13) return out + digits.substr(0, kk) + "." + digits.substr(kk);
    if (-6 < kk && kk <= 0) return out + "0." + std::string(-kk, '0') + digits;
    out += digits.substr(0, 1) + (length > 1 ? "." + digits.substr(1) : "") + (kk - 1 < 0 ? "e-" : "e+");
    return out + std::to_string(std::abs(kk - 1));
  };
  std::vector<float> values = {0.0f, -0.0f, 1.0f, -1.0f, 0.1f, 0.5f, 1.5f, 2.0f / 3.0f, 0.99999994f,
                               1.0000001f, 9.999999e12f, 1e13f, 9.999999e-7f, 1e-6f, 1.234567e-6f, 0.000123456789f,
                               123456789.0f, 8388607.5f, 16777217.0f, 4.2949673e9f, 1e-45f, 1.1754944e-38f,
                               1.17549421e-38f, std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                               std::numeric_limits<float>::min(), std::numeric_limits<float>::denorm_min(),
                               std::numeric_limits<float>::infinity(), std::nanf("")};
  const float upwards = std::numeric_limits<float>::infinity();
  for (int e = -45; e <= 38; ++e) {
    const float p = std::pow(10.0f, static_cast<float>(e));
    for (float v : {p, std::nextafter(p, 0.0f), std::nextafter(p, upwards), 9.5f * p, 1.25f * p, -3.3333333f * p})
      values.push_back(v);
  }
  std::mt19937 rng(11);
  std::uniform_int_distribution<uint32_t> bits;
  for (int i = 0; i < 20000; ++i) values.push_back(std::bit_cast<float>(bits(rng)));
  for (float v : values) EXPECT_EQ(f32_text(v), reference(v)) << std::bit_cast<uint32_t>(v);
}

TEST(OutputWriter, FloatsReadBackBitForBit) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> bits;
  for (int i = 0; i < 20000; ++i) {
    float f = std::bit_cast<float>(bits(rng));
    if (!std::isfinite(f)) continue;
    std::string text = f32_text(f);
    auto doc = read_output(doc_json("[]", kEmptyDict,
                                    metadata_json(R"("slice_count":0,)").replace(
                                        metadata_json().find(R"("compression_ratio":1.0)") + 20, 3, text)));
    ASSERT_TRUE(doc) << text << ": " << doc.error();
    EXPECT_EQ(std::bit_cast<uint32_t>(doc->metadata.compression_ratio), std::bit_cast<uint32_t>(f)) << text;
  }
}

TEST(OutputWriter, MetadataForm) {
  CompressionMetadata m;
  std::string out;
  write_metadata(m, out);
  EXPECT_EQ(out, metadata_json());  // no "source_encoding", null order_info and base_timestamp

  m = {.original_size = 400, .compressed_size = 100, .original_tokens = 100, .compressed_tokens = 25,
       .token_savings = 75, .compression_ratio = 0.25f, .token_ratio = 0.25f, .slice_count = 3,
       .processing_time_ms = U128{1, 0},  // 2^64
       .order_info = OrderInfo{2}, .base_timestamp = "2024-05-01T10:00:00.250+00:00", .source_encoding = "utf-8"};
  out.clear();
  write_metadata(m, out);
  EXPECT_EQ(out,
            R"({"original_size":400,"compressed_size":100,"original_tokens":100,"compressed_tokens":25,)"
            R"("token_savings":75,"compression_ratio":0.25,"token_ratio":0.25,"slice_count":3,)"
            R"("processing_time_ms":18446744073709551616,"order_info":{"context_groups":2},)"
            R"("base_timestamp":"2024-05-01T10:00:00.250+00:00","source_encoding":"utf-8"})");
}

TEST(OutputWriter, DocumentShape) {
  CompressionOutput doc;
  doc.tokens.push_back(Token::text("a\n"));
  doc.tokens.push_back(Token::dict_ref("$M1"));
  doc.tokens.push_back(Token::marker(MarkerKind::LogLine, "x"));
  doc.dictionary.paths["$P2"] = "/b";
  doc.dictionary.paths["$P1"] = "/a";
  doc.dictionary.custom["c"]["k"] = "v";
  std::string dict =
      R"({"paths":{"$P1":"/a","$P2":"/b"},"packages":{},"macros":{},"files":{},"directories":{},"flags":{},)"
      R"("custom":{"c":{"k":"v"}},"aliases":{}})";
  EXPECT_EQ(write_output(doc),
            doc_json(R"([{"Text":"a\n"},{"DictRef":"$M1"},{"Marker":{"kind":"LogLine","value":"x"}}])", dict));
  EXPECT_EQ(write_output(CompressionOutput{}), doc_json("[]"));
}

// A document of a few MiB is written in parts on several threads, a long text in stretches: it must come
// out byte for byte as the tokens written one after the other, escapes at every place a part may end.
TEST(OutputWriter, LongDocumentIsWrittenAsTokenByToken) {
  CompressionOutput doc;
  std::string escapes;
  for (size_t i = 0; escapes.size() < (size_t{3} << 20) + 7; ++i) {
    escapes += "ab\"\\\n\x01 é";
    escapes += std::string(i % 29, 'x');
  }
  for (size_t i = 0; i < 40000; ++i) {
    switch (i % 3) {
      case 0: doc.tokens.push_back(Token::text("line \"" + std::to_string(i) + "\"\t\n")); break;
      case 1: doc.tokens.push_back(Token::dict_ref("$M" + std::to_string(i))); break;
      default: doc.tokens.push_back(Token::marker(MarkerKind::LogLine, "x\r\n" + std::to_string(i))); break;
    }
    if (i == 7) doc.tokens.push_back(Token::text(escapes));
    if (i == 20000) doc.tokens.push_back(Token::text(escapes.substr(1, (size_t{1} << 18) + 1)));
  }
  doc.tokens.push_back(Token::text(escapes.substr(3)));
  std::string tokens = "[";
  for (size_t i = 0; i < doc.tokens.size(); ++i) {
    if (i != 0) tokens += ',';
    write_token(doc.tokens[i], tokens);
  }
  tokens += ']';
  const std::string json = write_output(doc);
  EXPECT_TRUE(json == doc_json(tokens));
  auto back = read_output(json);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(*back == doc);
}

// A long document, written on the pool, has its dictionary and metadata (written meanwhile) after its
// tokens exactly as a short one does, into a string and into the caller's room alike: thousands of
// entries whose keys and values need escapes or hold bytes past ASCII, a custom map, and every optional
// field of the metadata.
TEST(OutputWriter, LongDocumentsDictionaryAndMetadataFollowItsTokens) {
  CompressionOutput doc;
  for (size_t i = 0; i < 60000; ++i) {
    doc.tokens.push_back(Token::text("line \"" + std::to_string(i) + "\" of a long document\n"));
    doc.tokens.push_back(Token::dict_ref("$P" + std::to_string(i % 3000)));
  }
  for (size_t i = 0; i < 3000; ++i) {
    doc.dictionary.paths["$P" + std::to_string(i)] = "/home/\xc3\xbc/src \"" + std::to_string(i) + "\"\t.c";
    doc.dictionary.custom["kind\\" + std::to_string(i % 3)]["$K" + std::to_string(i)] = "v\x01" + std::to_string(i);
  }
  doc.dictionary.aliases["$A1"] = "alias";
  doc.metadata.original_size = 123456789;
  doc.metadata.compression_ratio = 0.3f;
  doc.metadata.slice_count = 42;
  doc.metadata.order_info = OrderInfo{7};
  doc.metadata.base_timestamp = "2024-05-01T10:00:00\"Z";
  doc.metadata.source_encoding = "utf-8";
  std::string want = R"({"tokens":[)";
  for (size_t i = 0; i < doc.tokens.size(); ++i) {
    if (i != 0) want += ',';
    write_token(doc.tokens[i], want);
  }
  want += R"(],"dictionary":)";
  write_dictionary(doc.dictionary, want);
  want += R"(,"metadata":)";
  write_metadata(doc.metadata, want);
  want += '}';
  ASSERT_GT(want.size(), size_t{2} << 20);
  EXPECT_TRUE(write_output(doc) == want);
  std::string room;
  std::string unused;
  bool said_ascii = true;
  EXPECT_TRUE(write_output_into(
      doc,
      [&](size_t size, bool ascii) {
        said_ascii = ascii;
        room.assign(size, '\xff');
        return room.data();
      },
      unused));
  EXPECT_TRUE(room == want);
  EXPECT_FALSE(said_ascii);  // the dictionary's values hold the only bytes past ASCII
  auto back = read_output(want);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(*back == doc);
}

// A long document written by a task whose work was called off still comes out whole: its parts are
// written into room the allocator had, and one left unwritten would hold whatever lay there before.
TEST(OutputWriter, LongDocumentIsWrittenWholeWhenTheCallersWorkIsCalledOff) {
  CompressionOutput doc;
  for (size_t i = 0; i < 200000; ++i) {
    doc.tokens.push_back(Token::text("line \"" + std::to_string(i) + "\" of a long document\n"));
    doc.tokens.push_back(Token::dict_ref("$M" + std::to_string(i % 97)));
  }
  const std::string whole = write_output(doc);
  ASSERT_GT(whole.size(), size_t{4} << 20);
  std::string written;
  tbb::task_group_context called_off;
  tbb::parallel_for(
      tbb::blocked_range<int>(0, 1),
      [&](const tbb::blocked_range<int>&) {
        called_off.cancel_group_execution();
        written = write_output(doc);
      },
      called_off);
  EXPECT_TRUE(written == whole);
}

// A document written into the caller's room holds the bytes write_output writes, on the short road and on
// the pool's (long runs of tokens, and a text long enough to be escaped in stretches), of a list cut on the
// pool but written on this thread, and is called ASCII
// exactly when it is: a byte past ASCII may sit in a text, deep in a long one, or in the dictionary alone.
// A room that declines leaves the document in the string instead, written the same.
TEST(OutputWriter, DocumentWrittenIntoTheCallersRoomIsTheDocumentWritten) {
  const std::string long_text = std::string(size_t{3} << 20, 'a') + "\"q\"\x01";
  struct Case {
    const char* name;
    size_t repeats;
    std::string text;
    std::string directory;
    bool ascii;
  };
  const std::vector<Case> cases = {
      {"short ascii", 3, "line \"1\"\t\\ end\n", "/home/u", true},
      {"short wide text", 3, "caf\xc3\xa9\x01\n", "/home/u", false},
      {"wide in the dictionary only", 3, "plain\n", "/home/\xc3\xbc", false},
      {"long runs ascii", 120000, "line \"x\" of a long document\n", "/home/u", true},
      {"long runs wide", 120000, "ligne \xc3\xa0 \"x\"\n", "/home/u", false},
      {"long text ascii", 1, long_text, "/home/u", true},
      {"long text wide at its end", 1, long_text + "\xe2\x82\xac", "/home/u", false},
      {"wide in the last bytes past a block", 3, "0123456789abcdef\"\xc3\xa9", "/home/u", false},
      {"wide in the first block of a text longer", 3, "\xc3\xa9" "0123456789abcdef\t", "/home/u", false},
      {"ascii a block and a few bytes long", 3, "0123456789abcdef\"x\n", "/home/u", true},
      // Tokens enough to be cut on the pool, too short to be written there.
      {"many short tokens wide in the dictionary only", 20000, "x\t\n", "/home/\xc3\xbc", false},
      {"many short tokens ascii", 20000, "x\t\n", "/home/u", true},
  };
  for (const Case& c : cases) {
    CompressionOutput doc;
    for (size_t i = 0; i < c.repeats; ++i) {
      doc.tokens.push_back(Token::text(c.text));
      doc.tokens.push_back(Token::dict_ref("$D1"));
    }
    doc.dictionary.directories = {{"$D1", c.directory}};
    const std::string whole = write_output(doc);
    std::string room;
    bool said_ascii = !c.ascii;
    size_t asked = 0;
    std::string unused;
    const bool placed = write_output_into(
        doc,
        [&](size_t size, bool ascii) {
          asked = size;
          said_ascii = ascii;
          room.assign(size, '\xff');
          return room.data();
        },
        unused);
    EXPECT_TRUE(placed) << c.name;
    EXPECT_EQ(asked, whole.size()) << c.name;
    EXPECT_TRUE(room == whole) << c.name;
    EXPECT_TRUE(unused.empty()) << c.name;
    EXPECT_EQ(said_ascii, c.ascii) << c.name;
    std::string declined;
    EXPECT_FALSE(write_output_into(doc, [](size_t, bool) -> char* { return nullptr; }, declined)) << c.name;
    EXPECT_TRUE(declined == whole) << c.name;
  }
}

// A short document of terminal output writes six bytes for most of its bytes: it is written as token by
// token, and the text it ends in holds no more room than it needs (grown past an estimate by doubling, it
// kept twice its size).
TEST(OutputWriter, ShortDocumentOfEscapesIsHeldAtItsSize) {
  for (const size_t size : {size_t{100}, size_t{70000}, size_t{300000}}) {
    CompressionOutput doc;
    std::string control;
    for (size_t i = 0; control.size() < size; ++i) control += (i % 5 == 0) ? "\x1b[1m" : "\r\x01";
    doc.tokens.push_back(Token::text(control));
    doc.tokens.push_back(Token::dict_ref("$M1"));
    doc.tokens.push_back(Token::text(control.substr(size / 2)));
    std::string tokens = "[";
    for (size_t i = 0; i < doc.tokens.size(); ++i) {
      if (i != 0) tokens += ',';
      write_token(doc.tokens[i], tokens);
    }
    tokens += ']';
    std::string json;
    write_output(doc, json);
    EXPECT_TRUE(json == doc_json(tokens)) << size;
    EXPECT_LE(json.capacity(), json.size() + json.size() / 64 + 64) << size;
    auto back = read_output(json);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(*back == doc) << size;
  }
}

TEST(OutputDocument, RoundTripsEveryPart) {
  CompressionOutput doc;
  doc.tokens.push_back(Token::text(std::string("line \"1\"\t\\ é\x01\x7f\n", 17)));
  doc.tokens.push_back(Token::text(""));
  doc.tokens.push_back(Token::text(std::string("nul\0end ð", 12)));
  doc.tokens.push_back(Token::dict_ref("$P1"));
  for (auto kind : {MarkerKind::StackFrame, MarkerKind::LogLine, MarkerKind::HtmlBlock, MarkerKind::CodeBlock,
                    MarkerKind::JsonBlock})
    doc.tokens.push_back(Token::marker(kind, std::string(marker_kind_name(kind)) + " body\r\n"));
  Dictionary& d = doc.dictionary;
  d.paths = {{"$P1", "$D1/main.c"}, {"$P2", "/x y/\"z\""}};
  d.packages = {{"$PK1", "org.example.pkg"}};
  d.macros = {{"$M1", "-DNAME=\"v\""}};
  d.files = {{"f", "g"}};
  d.directories = {{"$D1", "/home/u/ünï"}};
  d.flags = {{"$C1", "gcc -O2 -c a.c"}};
  d.custom = {{"one", {{"a", "b"}}}, {"two", {}}};
  d.aliases = {{"al", "ias"}};
  auto& m = doc.metadata;
  m = {.original_size = std::numeric_limits<uint64_t>::max(), .compressed_size = 12, .original_tokens = 3,
       .compressed_tokens = 4, .token_savings = 5, .compression_ratio = 0.1f, .token_ratio = 1.5e20f,
       .slice_count = 7, .processing_time_ms = U128{~0ULL, ~0ULL}, .order_info = OrderInfo{9},
       .base_timestamp = "2024-05-01T10:00:00+00:00", .source_encoding = "latin-1"};

  auto back = read_output(write_output(doc));
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(*back == doc);
  EXPECT_EQ(back->metadata.processing_time_ms.to_string(), "340282366920938463463374607431768211455");
  for (const auto& t : back->tokens) EXPECT_FALSE(t.cow().is_borrowed());

  // Borrowed: the same document, its Text and DictRef tokens read in place from the backing buffer.
  const std::string json = write_output(doc);
  std::string backing;
  auto borrowed = read_output_borrowing(json, backing);
  ASSERT_TRUE(borrowed) << borrowed.error();
  EXPECT_TRUE(*borrowed == doc);
  for (const auto& t : borrowed->tokens) {
    const bool inside = t.value().data() >= backing.data() && t.value().data() <= backing.data() + backing.size();
    EXPECT_EQ(t.cow().is_borrowed(), !t.is_marker());
    EXPECT_EQ(inside, !t.is_marker());
  }

  m.order_info.reset();
  m.base_timestamp.reset();
  m.source_encoding.reset();
  doc.tokens.clear();
  back = read_output(write_output(doc));
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(*back == doc);
}

TEST(OutputReader, AcceptsTheLenientForms) {
  const std::string meta_array = R"([1,2,3,4,5,0.5,1,6,7,null,null])";
  struct Case {
    const char* name;
    std::string json;
  } cases[] = {
      {"surrounding white space and a trailing newline", " \r\n\t" + doc_json("[ ]") + "\n"},
      {"unknown keys with any value",
       R"({"zzz":{"a":[1,{"b":null}],"c":"d"},"tokens":[],"x":-1.5e3,"dictionary":)" + std::string(kEmptyDict) +
           R"(,"metadata":)" + metadata_json(R"("extra":[[[]]],"slice_count":0,)") + "}"},
      {"keys in another order",
       R"({"metadata":)" + metadata_json() + R"(,"dictionary":)" + kEmptyDict + R"(,"tokens":[]})"},
      {"optional fields left out",
       doc_json("[]", kEmptyDict,
                R"({"original_size":0,"compressed_size":0,"original_tokens":0,"compressed_tokens":0,)"
                R"("token_savings":0,"compression_ratio":1,"token_ratio":1,"slice_count":0,"processing_time_ms":0})")},
      {"records as arrays", "[[{\"Marker\":[\"LogLine\",\"v\"]}]," + std::string(kEmptyDict) + "," + meta_array + "]"},
      {"metadata array with source_encoding", doc_json("[]", kEmptyDict, R"([1,2,3,4,5,0.5,1,6,7,[3],"t","e"])")},
      {"marker kind as an object", doc_json(R"([{"Marker":{"value":"v","kind":{"LogLine":null}}}])")},
      {"dictionary as an array of eight maps", doc_json("[]", R"([{},{},{},{},{},{},{"c":{}},{}])")},
      {"map keys out of order and repeated",
       doc_json("[]", R"([{"$P3":"c","$P1":"a","$P2":"x","$P2":"b","$P10":"j"},{},{},{},{},{},{},{}])")},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.json), "") << c.name;
  // Every key of a map whatever its place, the last of a repeated one holding.
  auto unordered = read_output(cases[8].json);
  ASSERT_TRUE(unordered);
  EXPECT_EQ(unordered->dictionary.paths,
            (ql::core::dictionary_engine::StringMap{{"$P1", "a"}, {"$P10", "j"}, {"$P2", "b"}, {"$P3", "c"}}));

  auto doc = read_output(cases[4].json);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->tokens.size(), 1u);
  EXPECT_TRUE(doc->tokens[0] == Token::marker(MarkerKind::LogLine, "v"));
  EXPECT_EQ(doc->metadata.compressed_tokens, 4u);
  EXPECT_EQ(doc->metadata.compression_ratio, 0.5f);
  EXPECT_EQ(doc->metadata.token_ratio, 1.0f);
  EXPECT_EQ(doc->metadata.processing_time_ms, U128::from(7));
  doc = read_output(cases[5].json);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->metadata.order_info, OrderInfo{3});
  EXPECT_EQ(doc->metadata.base_timestamp, "t");
  EXPECT_EQ(doc->metadata.source_encoding, "e");
  doc = read_output(cases[3].json);
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->metadata.order_info || doc->metadata.base_timestamp || doc->metadata.source_encoding);
}

TEST(OutputReader, RefusesWithTheReadersMessages) {
  auto meta_with = [](const std::string& field, const std::string& value) {
    std::string m = metadata_json();
    size_t at = m.find("\"" + field + "\":") + field.size() + 3;
    size_t end = m.find_first_of(",}", at);
    return doc_json("[]", kEmptyDict, m.replace(at, end - at, value));
  };
  std::string no_ratio = metadata_json();
  no_ratio.erase(no_ratio.find(R"("token_ratio":1.0,)"), 18);
  // Inside the document's object: 128 arrays make 129 levels, 127 make 128.
  std::string nested_129 = std::string(128, '[') + std::string(128, ']');
  std::string nested_128 = std::string(127, '[') + std::string(127, ']');
  struct Case {
    std::string json;
    std::string error;  // the description, before " at line"
  } cases[] = {
      {doc_json("[]", kEmptyDict, metadata_json(R"("slice_count":0,"slice_count":1,)")),
       "duplicate field `slice_count`"},
      {doc_json("[]", kEmptyDict, no_ratio), "missing field `token_ratio`"},
      {R"({"tokens":[],"metadata":)" + metadata_json() + "}", "missing field `dictionary`"},
      {doc_json(R"(["Text"])"), "invalid type: unit variant, expected newtype variant"},
      {doc_json(R"(["Marker"])"), "invalid type: unit variant, expected struct variant"},
      {doc_json(R"([{"Txt":"a"}])"), "unknown variant `Txt`, expected one of `Text`, `DictRef`, `Marker`"},
      {doc_json(R"(["Nope"])"), "unknown variant `Nope`, expected one of `Text`, `DictRef`, `Marker`"},
      {doc_json(R"([{"Text":"a","DictRef":"b"}])"), "expected value"},
      {doc_json(R"([{}])"), "expected value"},
      {doc_json(R"([7])"), "expected value"},
      {doc_json(R"([{"Text":5}])"), "invalid type: integer `5`, expected a string"},
      {doc_json(R"([{"Marker":"x"}])"), "invalid type: string \"x\", expected struct variant Token::Marker"},
      {doc_json(R"([{"Marker":{"kind":"Log","value":""}}])"),
       "unknown variant `Log`, expected one of `StackFrame`, `LogLine`, `HtmlBlock`, `CodeBlock`, `JsonBlock`"},
      {doc_json(R"([{"Marker":{"kind":{"LogLine":1},"value":""}}])"), "invalid type: integer `1`, expected unit"},
      {doc_json(R"([{"Marker":{"kind":"LogLine"}}])"), "missing field `value`"},
      {doc_json(R"([{"Marker":["LogLine"]}])"), "invalid length 1, expected struct variant Token::Marker with 2 elements"},
      {doc_json(R"({"Text":"a"})"), "invalid type: map, expected a sequence"},
      {doc_json("[]") + doc_json("[]"), "trailing characters"},
      {doc_json("[]") + " x", "trailing characters"},
      {doc_json("[]") + std::string(1, '\0'), "trailing characters"},
      {doc_json("[]") + "\xff", "trailing characters"},
      {R"("doc")", "invalid type: string \"doc\", expected struct CompressionOutput"},
      {"[[],[],{}]", "invalid length 0, expected struct Dictionary with 8 elements"},
      {"[[]," + std::string(kEmptyDict) + "]", "invalid length 2, expected struct CompressionOutput with 3 elements"},
      {"[[]," + std::string(kEmptyDict) + "," + metadata_json() + ",1]", "trailing characters"},
      {doc_json("[]", kEmptyDict, "[1,2,3,4,5,0.5,1,6,7,null]"),
       "invalid length 10, expected struct CompressionMetadata with 12 elements"},
      {meta_with("order_info", "{}"), "missing field `context_groups`"},
      {meta_with("order_info", "[]"), "invalid length 0, expected struct OrderInfo with 1 element"},
      {meta_with("order_info", "5"), "invalid type: integer `5`, expected struct OrderInfo"},
      {meta_with("original_size", "-1"), "invalid value: integer `-1`, expected u64"},
      {meta_with("original_size", "1.5"), "invalid type: floating point `1.5`, expected u64"},
      {meta_with("original_size", "1e3"), "invalid type: floating point `1000.0`, expected u64"},
      {meta_with("original_size", "18446744073709551616"),
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {meta_with("slice_count", "\"3\""), "invalid type: string \"3\", expected u64"},
      {meta_with("token_ratio", "null"), "invalid type: null, expected f32"},
      {meta_with("token_ratio", "1e999"), "number out of range"},
      {meta_with("processing_time_ms", "-1"), "number out of range"},
      {meta_with("processing_time_ms", "340282366920938463463374607431768211456"), "number out of range"},
      {meta_with("processing_time_ms", "2.0"), "invalid type: floating point `2.0`, expected u128"},
      {meta_with("base_timestamp", "true"), "invalid type: boolean `true`, expected a string"},
      {R"({"x":)" + nested_129 + "}", "recursion limit exceeded"},
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
      {R"({"tokens":[)", "EOF while parsing a value"},
      {R"({"tokens":[{"Text":"ab)", "EOF while parsing a string"},
      {R"({"tokens" [])", "expected `:`"},
      {R"({"tokens":[],})", "trailing comma"},
      {R"({"x":[1,]})", "trailing comma"},
      {R"({tokens:[]})", "key must be a string"},
      {R"({"tokens":[] "x":1})", "expected `,` or `}`"},
      {R"({"tokens":[{"Text":"a"} {"Text":"b"}]})", "expected `,` or `]`"},
      {R"({"tokens":[{"Text":"a\q"}]})", "invalid escape"},
      {"{\"tokens\":[{\"Text\":\"a\tb\"}]}", "control character (\\u0000-\\u001F) found while parsing a string"},
      {std::string("{\"tokens\":[{\"Text\":\"a\0b\"}]}", 27),
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {R"({"tokens":[{"Text":"\ud800"}]})", "lone leading surrogate in hex escape"},
      {R"({"tokens":[{"Text":"a\udc00"}]})", "lone leading surrogate in hex escape"},
      {R"({"x\udfff":1})", "lone leading surrogate in hex escape"},
      {"{\"tokens\":[{\"Text\":\"a\xff\"}]}", "invalid unicode code point"},
      {R"({"tokens":tru})", "expected ident"},
      {R"({"x":[01]})", "invalid number"},
      {R"({"x":[1 2]})", "expected `,` or `]`"},
  };
  for (const auto& c : cases) {
    std::string err = read_error(c.json);
    EXPECT_EQ(err.substr(0, err.find(" at line ")), c.error) << c.json;
    EXPECT_NE(err.find(" at line "), std::string::npos) << err;
  }
  EXPECT_EQ(read_error(R"({"x":)" + nested_128 + "," + doc_json("[]").substr(1)), "");
}

TEST(OutputReader, ErrorPositions) {
  EXPECT_EQ(read_error(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(read_error("{\n  \"tokens\": [\"Text\"]\n}"),
            "invalid type: unit variant, expected newtype variant at line 2 column 19");
  EXPECT_EQ(read_error(R"({"tokens":[{"Foo":"x"}]})"),
            "unknown variant `Foo`, expected one of `Text`, `DictRef`, `Marker` at line 1 column 17");
  // A missing field is placed after the record's closing brace.
  EXPECT_EQ(read_error("{\"tokens\":[],\n\"dictionary\":{}}"), "missing field `paths` at line 2 column 15");
  // The duplicate is placed at its key, before its value is read.
  EXPECT_EQ(read_error(R"({"tokens":[],"tokens":[)"), "duplicate field `tokens` at line 1 column 21");
  std::string json = doc_json("[]");
  EXPECT_EQ(read_error(json + "\n {}"), "trailing characters at line 2 column 2");
  std::string deep = R"({"x":)" + std::string(200, '[');
  EXPECT_EQ(read_error(deep), "recursion limit exceeded at line 1 column 133");
}

TEST(OutputReader, AllOrNothing) {
  // A document that fails late gives no tokens at all, only the error.
  std::string json = doc_json(R"([{"Text":"a"},{"Text":"b"}])", kEmptyDict, metadata_json(R"("slice_count":-1,)"));
  auto r = read_output(json);
  ASSERT_FALSE(r);
}

TEST(OutputToken, IntoOwnedOutlivesTheInput) {
  auto input = std::make_unique<std::string>("borrowed text of the input");
  Token t = Token::marker(MarkerKind::CodeBlock, CowText::borrowed(std::string_view(*input).substr(9, 4)));
  ASSERT_TRUE(t.cow().is_borrowed());
  Token owned = std::move(t).into_owned();
  input.reset();
  EXPECT_FALSE(owned.cow().is_borrowed());
  EXPECT_TRUE(owned == Token::marker(MarkerKind::CodeBlock, "text"));
  EXPECT_EQ(owned.stored_size(), 8u);
}

TEST(OutputDocument, DecompressReportsReaderErrors) {
  auto r = ql::api::decompress("{}");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Deserialize error: missing field `tokens` at line 1 column 2");
  auto c = ql::api::compress("hello \"world\"");
  ASSERT_TRUE(c.ok);
  auto d = ql::api::decompress(c.text);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.text, "hello \"world\"");
}

// Documents of text tokens alone are joined where the reader left them; every other form is joined
// apart. Either way each token comes back as written, escapes read and empty ones adding nothing.
TEST(OutputDocument, DecompressJoinsTextTokensOfEveryForm) {
  struct Case {
    const char* name;
    std::string tokens;
    std::string text;
  } cases[] = {
      {"text alone", R"([{"Text":"a\n"},{"Text":""},{"Text":"\"q\" \\ \u00e9\t"},{"Text":"end"}])",
       "a\n\"q\" \\ \u00e9\tend"},
      {"one long text", "[{\"Text\":\"" + std::string(5000, 'x') + "\\n\"}]", std::string(5000, 'x') + "\n"},
      {"text then a marker", R"([{"Text":"a\n"},{"Marker":{"kind":"LogLine","value":"b\n"}},{"Text":"c"}])",
       "a\nb\nc"},
      {"an unknown key between texts", R"([{"Text":"a "},{"DictRef":"$M7"},{"Text":" b"}])", "a $M7 b"},
      {"no tokens", "[]", ""},
  };
  for (const auto& c : cases) {
    auto r = ql::api::decompress(doc_json(c.tokens));
    ASSERT_TRUE(r.ok) << c.name << ": " << r.text;
    EXPECT_EQ(r.text, c.text) << c.name;
  }
  // A round trip through compress of text that the plugins leave as written.
  const std::string plain = "first line of prose\n\"quoted\" and a tab\there\nnaïve café\n";
  auto doc = ql::api::compress(plain);
  ASSERT_TRUE(doc.ok);
  auto back = ql::api::decompress(doc.text);
  ASSERT_TRUE(back.ok) << back.text;
  EXPECT_EQ(back.text, plain);
}

// References are joined over the reader's copy of the document too, however far their values outgrow
// their keys: ahead of the tokens still to be read, nested past what the document's sizes foretell, or
// named again once the bytes of an earlier mention were written over.
TEST(OutputDocument, DecompressJoinsReferencesOfEverySize) {
  const std::string long_value(3000, 'v');
  const std::string dict = R"({"paths":{"$P1":"$D1/main.c"},"packages":{},"macros":{"$M1":")" + long_value +
                           R"(","$M2":"ab\nc","$M3":"z"},"files":{},"directories":{"$D1":")" +
                           std::string(2000, 'd') + R"("},"flags":{},"custom":{},"aliases":{}})";
  struct Case {
    const char* name;
    std::string tokens;
    std::string text;
  } cases[] = {
      {"a long value first", R"([{"DictRef":"$M1"},{"Text":"x"},{"DictRef":"$M1"},{"Text":"y\n"}])",
       long_value + "x" + long_value + "y\n"},
      {"a nested value", R"([{"Text":"see "},{"DictRef":"$P1"},{"Text":":10\n"}])",
       "see " + std::string(2000, 'd') + "/main.c:10\n"},
      {"values shorter than their keys", R"([{"DictRef":"$M3"},{"Text":"-"},{"DictRef":"$M3"},{"DictRef":"$M2"}])",
       "z-zab\nc"},
      {"a marker among references",
       R"([{"Text":"q\"\\"},{"Marker":{"kind":"LogLine","value":"m\n"}},{"DictRef":"$M2"},{"Text":"\u00e9"},)"
       R"({"DictRef":"$M9"}])",
       "q\"\\m\nab\nc\u00e9$M9"},
  };
  for (const auto& c : cases) {
    auto r = ql::api::decompress(doc_json(c.tokens, dict));
    ASSERT_TRUE(r.ok) << c.name << ": " << r.text;
    EXPECT_EQ(r.text, c.text) << c.name;
  }
  // Random documents come back as the reader that copies every token restores them.
  std::mt19937 rng(5);
  const std::vector<std::string> keys = {"$M1", "$M2", "$M3", "$P1", "$M9"};
  for (int round = 0; round < 200; ++round) {
    std::string tokens = "[";
    const int count = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < count; ++i) {
      if (i > 0) tokens += ",";
      switch (rng() % 3) {
        case 0: tokens += R"({"DictRef":")" + keys[rng() % keys.size()] + R"("})"; break;
        case 1: tokens += R"({"Text":)" + json_string(std::string(rng() % 60, 't') + "\n\"") + "}"; break;
        default: tokens += R"({"Marker":{"kind":"CodeBlock","value":"k"}})"; break;
      }
    }
    tokens += "]";
    const std::string json = doc_json(tokens, dict);
    auto copied = read_output(json);
    ASSERT_TRUE(copied) << copied.error();
    ql::core::rehydration_pipeline::RehydrationPipeline pipeline(copied->dictionary, ql::registry::shared_plugins(),
                                                                 /*allow_unresolved=*/true);
    auto expected = pipeline.rehydrate(*copied);
    ASSERT_TRUE(expected.has_value());
    auto r = ql::api::decompress(json);
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_TRUE(r.text == *expected) << tokens;
  }
}

// A document of several MiB is joined over its reader's copy standing some way into the buffer: its text
// comes back whether it ends shorter than the document, longer by less than that way, or longer by more.
TEST(OutputDocument, DecompressJoinsLargeDocumentsThatShrinkOrGrow) {
  const std::string line = "a plain line of text, the same on every row of this document\n";
  for (size_t value_size : {size_t{8}, size_t{40}, size_t{400}}) {
    const std::string value(value_size, 'v');
    const std::string dict = R"({"paths":{},"packages":{},"macros":{"$M1":")" + value +
                             R"("},"files":{},"directories":{},"flags":{},"custom":{},"aliases":{}})";
    std::string tokens = "[";
    std::string expected;
    const std::string pair = R"({"Text":)" + json_string(line) + R"(},{"DictRef":"$M1"})";
    while (tokens.size() < (size_t{9} << 20)) {
      if (tokens.size() > 1) tokens += ",";
      tokens += pair;
      expected += line;
      expected += value;
    }
    tokens += "]";
    auto r = ql::api::decompress(doc_json(tokens, dict));
    ASSERT_TRUE(r.ok) << value_size << ": " << r.text.substr(0, 200);
    EXPECT_TRUE(r.text == expected) << value_size << ": " << r.text.size() << " bytes, " << expected.size()
                                    << " expected";
  }
}

// A document that opens with its token list has that list read ahead of the parser; with the list last
// the parser reads it all. Both readings must give the same document and, for a faulty list, the same
// fault.
TEST(OutputReader, TokenListsReadAheadOfTheParserReadAsTheParserReadsThem) {
  auto tokens_last = [](const std::string& tokens) {
    return R"({"dictionary":)" + std::string(kEmptyDict) + R"(,"metadata":)" + metadata_json() +
           R"(,"tokens":)" + tokens + "}";
  };
  auto description = [](const std::string& error) { return error.substr(0, error.find(" at line ")); };
  std::vector<std::string> lists = {
      "[]",
      " [ ] ",
      R"([{"Text":"a"},{"DictRef":"$M1"},{"Text":""}])",
      "[ {\"Text\" :\"a\"} ,\n{ \"DictRef\":\"$P1\" }\t]",
      // the writer's spelling of an opening beside spaced ones, in one list
      R"([{"Text":"a"},{"Text": "b"},{"DictRef":"$M1"},{"DictRef" :"$M2"},{ "Text":"c"},{"DictRef":"$M1" }])",
      R"([{"Textual":"a"}])",
      R"([{"DictRefs":"$M1"}])",
      R"([{"Text":"a"},{"Text" "b"}])",
      R"([{"Text":"\" \\ \/ \b \f \n \r \t"}])",
      R"([{"Text":"\u0000\u001b[0m\u00e9\u4e2d\uFFFD\uE000"}])",
      R"([{"Text":"\ud83d\ude00 pair"}])",
      R"([{"Marker":{"kind":"LogLine","value":"v"}},{"Text":"after"}])",
      R"([{"Text":"a"},{"Marker":["CodeBlock","c"]}])",
      R"([{"T\u0065xt":"escaped key"}])",
      "[{\"Text\":\"caf\xc3\xa9 \xe4\xb8\xad\"}]",
      // faults
      R"([{"Text":"\udc00"}])",
      R"([{"Text":"\ud800"}])",
      R"([{"Text":"\u12G4"}])",
      R"([{"Text":"\q"}])",
      "[{\"Text\":\"a\x01\"}]",
      R"([{"Text":"a","DictRef":"b"}])",
      R"([{"Text":1}])",
      R"([{"Texts":"a"}])",
      R"([{"Text":"a"},])",
      R"([{"Text":"a"} {"Text":"b"}])",
      R"(["Text"])",
      R"([{}])",
  };
  // Escapes and plain runs at every place around the 16-byte steps of the string scan.
  for (size_t at = 0; at < 40; ++at) {
    for (std::string_view escape : {"\\n", "\\\"", "\\u00e9", "\\\\", "\\ud83d\\ude00"}) {
      lists.push_back("[{\"Text\":\"" + std::string(at, 'x') + std::string(escape) + std::string(at % 7, 'y') +
                      "\"},{\"Text\":\"" + std::string(escape) + "\"}]");
    }
  }
  // Strings that shrink by many escapes, so that runs are written far below where they are read: escapes
  // back to back and between runs of every length.
  for (size_t run = 0; run < 20; ++run) {
    std::string text;
    for (size_t i = 0; i < 30; ++i) text += std::string((i * run) % 19, 'a' + static_cast<char>(i % 26)) + "\\n\\\"";
    lists.push_back("[{\"Text\":\"" + text + std::string(run, 'z') + "\\t\"}]");
  }
  for (const std::string& tokens : lists) {
    const std::string first = doc_json(tokens);
    const std::string last = tokens_last(tokens);
    auto ahead = read_output(first);
    auto parsed = read_output(last);
    ASSERT_EQ(ahead.has_value(), parsed.has_value()) << tokens << ": " << (ahead ? parsed.error() : ahead.error());
    if (!ahead) {
      EXPECT_EQ(description(read_error(first)), description(parsed.error())) << tokens;
      continue;
    }
    EXPECT_TRUE(*ahead == *parsed) << tokens;
    std::string backing;
    auto borrowed = read_output_borrowing(first, backing);
    ASSERT_TRUE(borrowed) << tokens;
    EXPECT_TRUE(*borrowed == *parsed) << tokens;
    // What decompress restores from either.
    auto a = ql::api::decompress(first);
    auto b = ql::api::decompress(last);
    EXPECT_EQ(a.ok, b.ok) << tokens;
    EXPECT_EQ(a.text, b.text) << tokens;
  }
  // The rest of a document read after its list keeps every rule of the whole: the list given twice, a
  // field missing, something after the document.
  EXPECT_EQ(description(read_error(R"({"tokens":[],"tokens":[],"dictionary":)" + std::string(kEmptyDict) +
                                   R"(,"metadata":)" + metadata_json() + "}")),
            "duplicate field `tokens`");
  EXPECT_EQ(description(read_error(R"({"tokens":[{"Text":"a"}],"metadata":)" + metadata_json() + "}")),
            "missing field `dictionary`");
  EXPECT_EQ(description(read_error(doc_json(R"([{"Text":"a"}])") + " }")), "trailing characters");
  EXPECT_EQ(description(read_error(R"({"tokens":[{"Text":"a"}]})")), "missing field `dictionary`");
}

TEST(OutputReader, MutatedDocumentsFailCleanlyOrRoundTrip) {
  CompressionOutput doc;
  doc.tokens.push_back(Token::text("a \"b\"\n\t\\u"));
  doc.tokens.push_back(Token::dict_ref("$P1"));
  doc.tokens.push_back(Token::marker(MarkerKind::JsonBlock, "{}"));
  doc.dictionary.paths["$P1"] = "/p";
  doc.dictionary.custom["c"]["k"] = "v";
  doc.metadata.order_info = OrderInfo{1};
  doc.metadata.source_encoding = "utf-8";
  const std::string base = write_output(doc);
  const char alphabet[] = "{}[]\",:0123456789.-eE \n\\utnfalsrTxDMkP$\x01\xc3\xa9\xff";
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    std::string json = base;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !json.empty(); ++e) {
      size_t at = rng() % json.size();
      char c = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 4) {
        case 0: json[at] = c; break;
        case 1: json.insert(json.begin() + static_cast<long>(at), c); break;
        case 2: json.erase(at, 1); break;
        default: json.resize(at); break;
      }
    }
    auto r = read_output(json);
    if (!r) {
      EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
      continue;
    }
    auto again = read_output(write_output(*r));
    ASSERT_TRUE(again) << json << " -> " << again.error();
    EXPECT_TRUE(*again == *r) << json;
  }
}

// Texts whose documents hold many DictRef tokens, escapes of every kind, '$' at every turn, or user lines
// that look like records come back as they were through compress with every plugin.
TEST(OutputDocument, RepeatedEscapedAndTagLikeTextsRoundTripThroughCompress) {
  auto repeat = [](std::string_view block, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += block;
    return out;
  };
  std::string escaped;
  for (int i = 0; i < 200; ++i) {
    escaped += "line " + std::to_string(i % 5) + ": \"quoted\" back\\slash\ttab caf\u00e9 \u4e2d\u6587 \U0001F600 done\n";
  }
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"repeated lines with escapes and wide characters", escaped},
      {"prompts and variables full of '$'",
       repeat("user@host:~/src$ echo $HOME $PATH && ls $P1 $M2\n/home/user\n", 100)},
      {"user lines that look like records",
       repeat("$SYS|Jan 15 10:30:00|web1|sshd|1|ok\nPG|LOG|1|ready\n!MY|x\n\\$W|A|x\n"
              "[T0=2024-01-01T00:00:00.000Z] hi\n[T+1.5s] there\n$PL x\n",
              30)},
      {"line ends of every kind", repeat("first\r\nsecond\r\nprogress 10%\rprogress 20%\rdone\r\n", 50)},
  };
  for (const auto& c : cases) {
    auto doc = ql::api::compress(c.text);
    ASSERT_TRUE(doc.ok) << c.name << ": " << doc.text;
    auto back = ql::api::decompress(doc.text);
    ASSERT_TRUE(back.ok) << c.name << ": " << back.text;
    EXPECT_EQ(back.text, c.text) << c.name;
  }
  // The first case's document holds the references this is about.
  EXPECT_NE(ql::api::compress(escaped).text.find("\"DictRef\""), std::string::npos);
}
