// The strict reader of the output document.
//
// RapidJSON's iterative (non-recursive) SAX parser does the lexing; the handler below is the schema: an
// explicit stack of open records that checks keys, types, lengths and nesting, and fills the document as
// the events arrive. Numbers arrive as their text, so 64- and 128-bit integers are parsed exactly here.
// Error texts and positions follow serde_json's wording: "{description} at line L column C".
//
// The parser works in situ on one private, NUL-terminated copy of the input (strings are unescaped in
// place, then copied once into the document). RapidJSON is compiled here in a namespace of its own with
// its SSE2 string scanning switched on (every x86-64 processor has SSE2); the private namespace keeps
// these instantiations apart from any other translation unit's. The scan moves plain runs 16 bytes at a
// time and does not check UTF-8, so the input is checked once, up front, by a word-at-a-time validator
// instead of RapidJSON's per-character one.
#define RAPIDJSON_NAMESPACE ql_rapidjson
#define RAPIDJSON_NAMESPACE_BEGIN namespace ql_rapidjson {
#define RAPIDJSON_NAMESPACE_END }
#define RAPIDJSON_SSE2 1
#include <algorithm>
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/output/json.hpp"
#include "core/output/json_string_bytes.hpp"
#include "core/utils/page_allocator.hpp"
#include "core/utils/text_utils.hpp"
#include "core/output/shortest_digits.hpp"
#include "core/utils/unicode.hpp"

namespace ql::core::output {

namespace {

using dictionary_engine::Dictionary;
using dictionary_engine::StringMap;

using Stream = ql_rapidjson::InsituStringStream;

constexpr size_t kMaxDepth = 128;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// "{desc} at line L column C", the position given as the number of bytes consumed.
std::string with_position(std::string desc, std::string_view in, size_t consumed) {
  if (consumed > in.size()) consumed = in.size();
  size_t line = 1, line_start = 0;
  for (const char* p = in.data(); (p = static_cast<const char*>(std::memchr(p, '\n', in.data() + consumed - p)));) {
    ++line;
    ++p;
    line_start = static_cast<size_t>(p - in.data());
    if (line_start >= consumed) break;
  }
  desc += " at line " + std::to_string(line) + " column " + std::to_string(consumed - line_start);
  return desc;
}

// A double as Rust's Display writes it (plain decimal, shortest digits), with ".0" when it has no point.
std::string plain_double(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(v)) out.push_back('-');
  v = std::fabs(v);
  if (v == 0) return out + "0.0";
  const ShortestDigits shortest = shortest_digits(v);
  const std::string_view digits = shortest.digits();
  int point = shortest.exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

// A JSON number text (already checked by the lexer) read as a double; nothing when it overflows.
std::optional<double> number_as_double(std::string_view t) {
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ec == std::errc()) return d;
  // Out of range: an underflow reads as zero, an overflow is refused.
  bool negative = !t.empty() && t[0] == '-';
  std::string_view m = t.substr(negative ? 1 : 0);
  size_t epos = m.find_first_of("eE");
  long long exp10 = 0;
  if (epos != std::string_view::npos) {
    std::string_view e = m.substr(epos + 1);
    bool eneg = !e.empty() && e[0] == '-';
    if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
    for (char c : e) exp10 = std::min<long long>(exp10 * 10 + (c - '0'), 1000000);
    if (eneg) exp10 = -exp10;
    m = m.substr(0, epos);
  }
  // Magnitude: position of the first non-zero digit relative to the decimal point.
  size_t dot = m.find('.');
  std::string_view ip = m.substr(0, dot);
  long long mag;
  size_t nz = ip.find_first_not_of('0');
  if (nz != std::string_view::npos) {
    mag = static_cast<long long>(ip.size() - nz);
  } else {
    std::string_view fp = dot == std::string_view::npos ? std::string_view() : m.substr(dot + 1);
    size_t fnz = fp.find_first_not_of('0');
    if (fnz == std::string_view::npos) return negative ? -0.0 : 0.0;
    mag = -static_cast<long long>(fnz);
  }
  if (mag + exp10 > 0) return std::nullopt;
  return negative ? -0.0 : 0.0;
}

bool is_integer_text(std::string_view t) { return t.find_first_of(".eE") == std::string_view::npos; }

// How serde names a JSON number that a field did not want.
std::string number_unexpected(std::string_view t) {
  if (is_integer_text(t)) {
    if (t[0] != '-') {
      uint64_t u;
      auto r = std::from_chars(t.data(), t.data() + t.size(), u);
      if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return "integer `" + std::string(t) + "`";
    } else {
      int64_t i;
      auto r = std::from_chars(t.data(), t.data() + t.size(), i);
      if (r.ec == std::errc() && r.ptr == t.data() + t.size() && i != 0) return "integer `" + std::string(t) + "`";
    }
  }
  auto d = number_as_double(t);
  return "floating point `" + plain_double(d ? *d : HUGE_VAL) + "`";
}

enum class Ev : uint8_t { Null, True, False, Number, String, Object, Array };

struct Value {
  Ev ev;
  std::string_view text;  // number text or string content
};

std::string unexpected(const Value& v) {
  switch (v.ev) {
    case Ev::Null: return "null";
    case Ev::True: return "boolean `true`";
    case Ev::False: return "boolean `false`";
    case Ev::Number: return number_unexpected(v.text);
    case Ev::String: return "string " + utils::debug_quoted(utils::excerpt(v.text));
    case Ev::Object: return "map";
    case Ev::Array: return "sequence";
  }
  return "value";
}

// An encoded UTF-16 surrogate (U+D800..U+DFFF: ED A0..BF xx), which only an escape can have produced.
bool has_surrogate(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while ((p = static_cast<const char*>(std::memchr(p, 0xED, static_cast<size_t>(end - p))))) {
    if (end - p > 1 && static_cast<unsigned char>(p[1]) >= 0xA0) return true;
    ++p;
  }
  return false;
}

bool is_container(Ev e) { return e == Ev::Object || e == Ev::Array; }

// The records and maps of the document, each an entry on the stack while open.
enum class Rec : uint8_t { Skip, Doc, Tokens, Token, Marker, Kind, Dict, StrMap, Custom, Meta, Order };

constexpr int kNoField = -1;
constexpr int kIgnore = -2;

struct Frame {
  Rec rec = Rec::Skip;
  bool array = false;
  int field = kNoField;  // object form: the field whose value comes next
  uint32_t index = 0;    // array form: values read; Token/Kind objects: 0 key due, 1 value due, 2 done
  uint32_t seen = 0;     // object form: fields given
  int variant = 0;       // Token/Kind objects: the variant named by the key
  size_t value_end = 0;  // Token/Kind objects: the start of the event that ended the variant's value
  bool value_end_is_string = false;
  StringMap* map = nullptr;
  std::string key;  // StrMap/Custom: the entry whose value comes next
};

constexpr std::array<std::string_view, 3> kDocFields = {"tokens", "dictionary", "metadata"};
constexpr std::array<std::string_view, 8> kDictFields = {"paths",       "packages", "macros", "files",
                                                         "directories", "flags",    "custom", "aliases"};
constexpr std::array<std::string_view, 12> kMetaFields = {
    "original_size", "compressed_size", "original_tokens",    "compressed_tokens", "token_savings",  "compression_ratio",
    "token_ratio",   "slice_count",     "processing_time_ms", "order_info",        "base_timestamp", "source_encoding"};
constexpr std::array<std::string_view, 2> kMarkerFields = {"kind", "value"};
constexpr std::array<std::string_view, 1> kOrderFields = {"context_groups"};
constexpr std::array<std::string_view, 3> kVariants = {"Text", "DictRef", "Marker"};
constexpr std::array<std::string_view, 5> kKinds = {"StackFrame", "LogLine", "HtmlBlock", "CodeBlock", "JsonBlock"};

template <size_t N>
int field_index(const std::array<std::string_view, N>& names, std::string_view key) {
  for (size_t i = 0; i < N; ++i)
    if (names[i] == key) return static_cast<int>(i);
  return -1;
}

template <size_t N>
std::string one_of(const std::array<std::string_view, N>& names) {
  std::string s = "one of ";
  for (size_t i = 0; i < N; ++i) {
    if (i) s += ", ";
    s += '`';
    s += names[i];
    s += '`';
  }
  return s;
}

class Handler {
 public:
  // `borrow`: Text and DictRef tokens borrow from the stream's buffer instead of owning a copy.
  // `escapes_surrogates`: whether the input may hold an escape that unescapes to a surrogate; when it
  // cannot, strings and keys are not searched for one.
  Handler(std::string_view input, Stream& stream, bool borrow, bool escapes_surrogates)
      : in_(input), is_(stream), borrow_(borrow), escapes_surrogates_(escapes_surrogates) {
    stack_.reserve(16);
  }

  CompressionOutput doc;
  // The rest of a document whose token list was read already (into `doc`): its root object starts where
  // the comma after that list stood, and counts the list's field as given.
  void after_tokens() { root_seen_ = 1u << 0; }
  bool failed() const { return !error_.empty(); }
  size_t error_at() const { return error_at_; }
  std::string error_message() const { return with_position(error_, in_, error_at_); }

  // --- RapidJSON events ---
  bool Null() { return scalar({Ev::Null, {}}, is_.Tell() - 4, 4); }
  bool Bool(bool b) { return scalar({b ? Ev::True : Ev::False, {}}, is_.Tell() - (b ? 4 : 5), b ? 4 : 5); }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  // Strings and numbers are lexed on a copy of the stream: at their events the stream still stands at
  // their first byte. A string's end is found again only when an error needs it.
  bool RawNumber(const char* s, ql_rapidjson::SizeType n, bool) { return scalar({Ev::Number, {s, n}}, is_.Tell(), n); }
  bool String(const char* s, ql_rapidjson::SizeType n, bool) {
    if (escapes_surrogates_ && has_surrogate({s, n})) return lone_surrogate(is_.Tell());
    return scalar({Ev::String, {s, n}}, is_.Tell(), kString);
  }
  bool StartObject() { return start(Ev::Object); }
  bool StartArray() { return start(Ev::Array); }
  bool Key(const char* s, ql_rapidjson::SizeType n, bool) {
    if (escapes_surrogates_ && has_surrogate({s, n})) return lone_surrogate(is_.Tell());
    mark(is_.Tell(), kString);
    return key({s, n});
  }
  bool EndObject(ql_rapidjson::SizeType) { return end(); }
  bool EndArray(ql_rapidjson::SizeType) { return end(); }

 private:
  // --- errors ---
  bool fail(std::string desc, size_t consumed) {
    error_ = std::move(desc);
    error_at_ = consumed;
    return false;
  }
  size_t skip_ws(size_t pos) const {
    while (pos < in_.size() && is_ws(in_[pos])) ++pos;
    return pos;
  }
  // Positions: each event marks where its token starts and how long it is (kString: a JSON string,
  // whose end is found again only when an error needs it).
  static constexpr size_t kString = ~size_t{0};
  void mark(size_t start, size_t len) {
    cur_start_ = start;
    cur_len_ = len;
  }
  // The end of the token that starts at `start`: `len` bytes, or a whole JSON string.
  size_t token_end(size_t start, size_t len) const {
    if (len != kString) return start + len;
    size_t p = start + 1;
    while (p < in_.size() && in_[p] != '"') p += in_[p] == '\\' ? 2 : 1;
    return p + 1;
  }
  // After the current event's token (a scalar or key) has been read.
  size_t after_current() const { return token_end(cur_start_, cur_len_); }
  // The current value's first byte.
  size_t value_start() const { return cur_start_; }
  // A type error is placed after a scalar, and before the bracket of an object or array.
  bool invalid_type(const Value& v, std::string_view expected) {
    return fail("invalid type: " + unexpected(v) + ", expected " + std::string(expected),
                is_container(v.ev) ? cur_start_ : after_current());
  }
  bool expected_value() { return fail("expected value", value_start() + 1); }
  // The parser turns a "\\u" escape of a lone trailing surrogate into bytes that are not UTF-8.
  bool lone_surrogate(size_t string_start) {
    return fail("lone leading surrogate in hex escape", token_end(string_start, kString));
  }

  // --- stack ---
  bool push(Rec rec, bool array) {
    if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded", cur_start_ + 1);
    Frame& f = stack_.emplace_back();
    f.rec = rec;
    f.array = array;
    return true;
  }
  // A record of the schema: an object or, in array form, its values in order.
  bool record(const Value& v, Rec rec, std::string_view expected) {
    if (is_container(v.ev)) return push(rec, v.ev == Ev::Array);
    return invalid_type(v, expected);
  }
  bool skip(const Value& v) {
    if (is_container(v.ev)) return push(Rec::Skip, v.ev == Ev::Array);
    return true;
  }

  bool start(Ev ev) {
    mark(is_.Tell(), 1);  // the bracket, not yet consumed
    return value({ev, {}});
  }
  bool scalar(const Value& v, size_t start, size_t len) {
    mark(start, len);
    if (!value(v)) return false;
    if (!stack_.empty()) done(stack_.back());
    return true;
  }
  // The value of the top record's current field has been read completely.
  void done(Frame& f) {
    if (f.rec == Rec::Token || f.rec == Rec::Kind) {
      f.index = 2;
      f.value_end = cur_start_;
      f.value_end_is_string = cur_len_ == kString;
    } else if (f.array) {
      ++f.index;
    } else {
      f.field = kNoField;
    }
  }

  bool value(const Value& v) {
    if (stack_.empty()) {
      if (root_done_) return fail("trailing characters", value_start() + 1);
      if (!record(v, Rec::Doc, "struct CompressionOutput")) return false;
      stack_.back().seen = root_seen_;
      return true;
    }
    Frame& f = stack_.back();
    if (f.rec == Rec::Skip) return skip(v);
    if (f.rec == Rec::Tokens) return token(v);
    if (f.rec == Rec::Token) return token_payload(f, v);
    if (f.rec == Rec::Kind) {
      if (v.ev != Ev::Null) return invalid_type(v, "unit");
      return true;
    }
    if (f.rec == Rec::StrMap) {
      if (v.ev != Ev::String) return invalid_type(v, "a string");
      // The writer gives a map's keys in order: placed at the end, each is found there at once.
      f.map->insert_or_assign(f.map->end(), std::move(f.key), std::string(v.text));
      return true;
    }
    if (f.rec == Rec::Custom) {
      if (v.ev != Ev::Object) return invalid_type(v, "a map");
      StringMap& m = doc.dictionary.custom[std::move(f.key)];
      m.clear();
      if (!push(Rec::StrMap, false)) return false;
      stack_.back().map = &m;
      return true;
    }
    // A field of a record: by key in object form, by position in array form.
    int field = f.field;
    if (f.array) {
      static constexpr uint32_t kLen[] = {0, 3, 0, 0, 2, 0, 8, 0, 0, 12, 1};
      if (f.index >= kLen[static_cast<int>(f.rec)]) return fail("trailing characters", value_start() + 1);
      field = static_cast<int>(f.index);
    }
    if (field == kIgnore) return skip(v);
    switch (f.rec) {
      case Rec::Doc: return doc_field(field, v);
      case Rec::Dict: return dict_field(field, v);
      case Rec::Meta: return meta_field(field, v);
      case Rec::Marker: return marker_field(field, v);
      case Rec::Order:
        if (!doc.metadata.order_info) doc.metadata.order_info.emplace();
        return u64_value(v, doc.metadata.order_info->context_groups, "usize");
      default: return expected_value();
    }
  }

  bool doc_field(int field, const Value& v) {
    switch (field) {
      case 0:
        if (v.ev != Ev::Array) return invalid_type(v, "a sequence");
        return push(Rec::Tokens, true);
      case 1: return record(v, Rec::Dict, "struct Dictionary");
      default: return record(v, Rec::Meta, "struct CompressionMetadata");
    }
  }

  bool dict_field(int field, const Value& v) {
    if (field == 6) {
      if (v.ev != Ev::Object) return invalid_type(v, "a map");
      return push(Rec::Custom, false);
    }
    if (v.ev != Ev::Object) return invalid_type(v, "a map");
    if (!push(Rec::StrMap, false)) return false;
    Dictionary& d = doc.dictionary;
    StringMap* maps[] = {&d.paths, &d.packages, &d.macros, &d.files, &d.directories, &d.flags, nullptr, &d.aliases};
    stack_.back().map = maps[field];
    return true;
  }

  bool meta_field(int field, const Value& v) {
    CompressionMetadata& m = doc.metadata;
    switch (field) {
      case 0: return u64_value(v, m.original_size, "u64");
      case 1: return u64_value(v, m.compressed_size, "u64");
      case 2: return u64_value(v, m.original_tokens, "u64");
      case 3: return u64_value(v, m.compressed_tokens, "u64");
      case 4: return u64_value(v, m.token_savings, "u64");
      case 5: return f32_value(v, m.compression_ratio);
      case 6: return f32_value(v, m.token_ratio);
      case 7: return u64_value(v, m.slice_count, "u64");
      case 8: return u128_value(v, m.processing_time_ms);
      case 9:
        if (v.ev == Ev::Null) {
          m.order_info.reset();
          return true;
        }
        m.order_info.emplace();
        return record(v, Rec::Order, "struct OrderInfo");
      default: {
        auto& target = field == 10 ? m.base_timestamp : m.source_encoding;
        if (v.ev == Ev::Null) {
          target.reset();
          return true;
        }
        if (v.ev != Ev::String) return invalid_type(v, "a string");
        target.emplace(v.text);
        return true;
      }
    }
  }

  bool marker_field(int field, const Value& v) {
    if (field == 0) {
      if (v.ev == Ev::String) {
        int k = field_index(kKinds, v.text);
        if (k < 0) return unknown_variant(v.text, kKinds);
        marker_kind_ = static_cast<MarkerKind>(k);
        return true;
      }
      if (v.ev == Ev::Object) return push(Rec::Kind, false);
      return expected_value();
    }
    if (v.ev != Ev::String) return invalid_type(v, "a string");
    marker_value_.assign(v.text);
    return true;
  }

  template <size_t N>
  bool unknown_variant(std::string_view name, const std::array<std::string_view, N>& names) {
    return fail("unknown variant `" + utils::excerpt(name) + "`, expected " + one_of(names), after_current());
  }

  // An element of the token list.
  bool token(const Value& v) {
    if (v.ev == Ev::Object) return push(Rec::Token, false);
    if (v.ev == Ev::String) {
      int k = field_index(kVariants, v.text);
      if (k < 0) return unknown_variant(v.text, kVariants);
      // Every variant carries a payload: a bare name is a unit variant, which none of them is.
      return fail(std::string("invalid type: unit variant, expected ") + (k == 2 ? "struct variant" : "newtype variant"),
                  after_current());
    }
    return expected_value();
  }

  bool token_payload(Frame& f, const Value& v) {
    if (f.variant == 2) return record(v, Rec::Marker, "struct variant Token::Marker");
    if (v.ev != Ev::String) return invalid_type(v, "a string");
    auto text = [&] { return borrow_ ? CowText::borrowed(v.text) : CowText(std::string(v.text)); };
    doc.tokens.push_back(f.variant == 0 ? Token::text(text()) : Token::dict_ref(text()));
    return true;
  }

  bool key(std::string_view k) {
    Frame& f = stack_.back();
    return object_key(f, k);
  }

  bool object_key(Frame& f, std::string_view k) {
    switch (f.rec) {
      case Rec::Skip: return true;
      case Rec::StrMap:
      case Rec::Custom: f.key.assign(k); return true;
      case Rec::Token:
      case Rec::Kind: {
        if (f.index == 2)
          return fail("expected value", skip_ws(token_end(f.value_end, f.value_end_is_string ? kString : 1)));
        int k_idx = f.rec == Rec::Token ? field_index(kVariants, k) : field_index(kKinds, k);
        if (k_idx < 0) return f.rec == Rec::Token ? unknown_variant(k, kVariants) : unknown_variant(k, kKinds);
        f.variant = k_idx;
        f.index = 1;
        if (f.rec == Rec::Kind) marker_kind_ = static_cast<MarkerKind>(k_idx);
        return true;
      }
      case Rec::Doc: return field_key(f, k, kDocFields);
      case Rec::Dict: return field_key(f, k, kDictFields);
      case Rec::Meta: return field_key(f, k, kMetaFields);
      case Rec::Marker: return field_key(f, k, kMarkerFields);
      case Rec::Order: return field_key(f, k, kOrderFields);
      case Rec::Tokens: break;
    }
    return fail("key must be a string", cur_start_ + 1);
  }

  template <size_t N>
  bool field_key(Frame& f, std::string_view k, const std::array<std::string_view, N>& names) {
    int i = field_index(names, k);
    if (i < 0) {
      f.field = kIgnore;
      return true;
    }
    if (f.seen & (1u << i)) return fail("duplicate field `" + std::string(k) + "`", after_current());
    f.seen |= 1u << i;
    f.field = i;
    return true;
  }

  // The closing bracket of the top record (not yet consumed).
  bool end() {
    mark(is_.Tell(), 1);  // the bracket, not yet consumed
    const size_t after = cur_start_ + 1;
    Frame& f = stack_.back();
    bool ok = close(f, after);
    if (!ok) return false;
    stack_.pop_back();
    if (stack_.empty())
      root_done_ = true;
    else
      done(stack_.back());
    return true;
  }

  template <size_t N>
  bool check_record(const Frame& f, size_t after, const std::array<std::string_view, N>& names, size_t required,
                    const char* name) {
    if (f.array) {
      if (f.index < required) {
        std::string exp = std::string(name) + " with " + std::to_string(N) + (N == 1 ? " element" : " elements");
        return fail("invalid length " + std::to_string(f.index) + ", expected " + exp, after);
      }
      return true;
    }
    for (size_t i = 0; i < required; ++i)
      if (!(f.seen & (1u << i))) return fail("missing field `" + std::string(names[i]) + "`", after);
    return true;
  }

  bool close(Frame& f, size_t after) {
    switch (f.rec) {
      case Rec::Doc: return check_record(f, after, kDocFields, 3, "struct CompressionOutput");
      case Rec::Dict: return check_record(f, after, kDictFields, 8, "struct Dictionary");
      case Rec::Meta:
        // The optional fields may be left out of the object form; the array form may end before the last one.
        return check_record(f, after, kMetaFields, f.array ? 11 : 9, "struct CompressionMetadata");
      case Rec::Order: return check_record(f, after, kOrderFields, 1, "struct OrderInfo");
      case Rec::Marker:
        if (!check_record(f, after, kMarkerFields, 2, "struct variant Token::Marker")) return false;
        doc.tokens.push_back(Token::marker(marker_kind_, std::move(marker_value_)));
        marker_value_.clear();
        return true;
      case Rec::Token:
      case Rec::Kind:
        if (f.index == 0) return fail("expected value", after);
        return true;
      default: return true;
    }
  }

  // --- numbers ---
  bool u64_value(const Value& v, uint64_t& out, const char* expected) {
    if (v.ev != Ev::Number) return invalid_type(v, expected);
    std::string_view t = v.text;
    if (is_integer_text(t) && t[0] != '-') {
      auto r = std::from_chars(t.data(), t.data() + t.size(), out);
      if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return true;
    }
    std::string u = number_unexpected(t);
    if (u.rfind("integer", 0) == 0)  // a negative integer
      return fail("invalid value: " + u + ", expected " + expected, after_current());
    return fail("invalid type: " + u + ", expected " + expected, after_current());
  }

  bool u128_value(const Value& v, U128& out) {
    if (v.ev != Ev::Number) return invalid_type(v, "u128");
    std::string_view t = v.text;
    if (t[0] == '-') return fail("number out of range", value_start() + 1);
    if (!is_integer_text(t))
      return fail("invalid type: " + number_unexpected(t) + ", expected u128", after_current());
    auto parsed = U128::from_decimal(t);
    if (!parsed) return fail("number out of range", after_current());
    out = *parsed;
    return true;
  }

  bool f32_value(const Value& v, float& out) {
    if (v.ev != Ev::Number) return invalid_type(v, "f32");
    std::string_view t = v.text;
    if (is_integer_text(t)) {
      // Integers narrow straight to f32 (one rounding), as an integer visitor would.
      if (t[0] != '-') {
        uint64_t u;
        auto r = std::from_chars(t.data(), t.data() + t.size(), u);
        if (r.ec == std::errc() && r.ptr == t.data() + t.size()) {
          out = static_cast<float>(u);
          return true;
        }
      } else {
        int64_t i;
        auto r = std::from_chars(t.data(), t.data() + t.size(), i);
        if (r.ec == std::errc() && r.ptr == t.data() + t.size() && i != 0) {
          out = static_cast<float>(i);
          return true;
        }
      }
    }
    auto d = number_as_double(t);
    if (!d) return fail("number out of range", after_current());
    out = static_cast<float>(*d);
    return true;
  }

  std::string_view in_;
  Stream& is_;  // Tell() only
  bool borrow_ = false;
  bool escapes_surrogates_ = true;
  std::vector<Frame> stack_;
  std::string error_;
  size_t error_at_ = 0;
  size_t cur_start_ = 0;  // first byte of the token of the current event
  size_t cur_len_ = 0;    // its length, or kString
  bool root_done_ = false;
  uint32_t root_seen_ = 0;
  MarkerKind marker_kind_ = MarkerKind::StackFrame;
  std::string marker_value_;
};

bool preceded_by_comma(std::string_view in, size_t pos) {
  while (pos > 0 && is_ws(in[pos - 1])) --pos;
  return pos > 0 && in[pos - 1] == ',';
}

// A digit straight after a number's lone leading zero ("01"), which the lexer reads as two values.
bool leading_zero(std::string_view in, size_t off) {
  if (off < 1 || off >= in.size() || in[off] < '0' || in[off] > '9' || in[off - 1] != '0') return false;
  return off < 2 || (!(in[off - 2] >= '0' && in[off - 2] <= '9') && in[off - 2] != '.');
}

// RapidJSON's lexical errors in the words of the document's other readers.
std::string lexical_error(ql_rapidjson::ParseErrorCode code, std::string_view in, size_t off) {
  const bool eof = off >= in.size();
  const char c = eof ? '\0' : in[off];
  const size_t peek = off + 1;
  switch (code) {
    case ql_rapidjson::kParseErrorDocumentEmpty:
      return with_position(eof ? "EOF while parsing a value" : "expected value", in, peek);
    case ql_rapidjson::kParseErrorValueInvalid: {
      if (eof) return with_position("EOF while parsing a value", in, peek);
      if ((c == ']' || c == '}') && preceded_by_comma(in, off)) return with_position("trailing comma", in, peek);
      // A bad literal fails on the first wrong letter; find where the literal began.
      size_t s = off;
      while (s > 0 && in[s - 1] >= 'a' && in[s - 1] <= 'z') --s;
      if (s < off && (in[s] == 't' || in[s] == 'f' || in[s] == 'n')) return with_position("expected ident", in, peek);
      return with_position("expected value", in, peek);
    }
    case ql_rapidjson::kParseErrorObjectMissName:
      if (eof) return with_position("EOF while parsing an object", in, peek);
      if (c == '}' && preceded_by_comma(in, off)) return with_position("trailing comma", in, peek);
      return with_position("key must be a string", in, peek);
    case ql_rapidjson::kParseErrorObjectMissColon:
      return with_position(eof ? "EOF while parsing an object" : "expected `:`", in, peek);
    case ql_rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      if (leading_zero(in, off)) return with_position("invalid number", in, peek);
      return with_position(eof ? "EOF while parsing an object" : "expected `,` or `}`", in, peek);
    case ql_rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      if (leading_zero(in, off)) return with_position("invalid number", in, peek);
      return with_position(eof ? "EOF while parsing a list" : "expected `,` or `]`", in, peek);
    case ql_rapidjson::kParseErrorStringEscapeInvalid:
      // Also a raw control character; an invalid escape is reported at its reverse solidus.
      if (!eof && static_cast<unsigned char>(c) < 0x20)
        return with_position("control character (\\u0000-\\u001F) found while parsing a string", in, peek);
      return with_position(off + 2 > in.size() ? "EOF while parsing a string" : "invalid escape", in, off + 2);
    case ql_rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      return with_position(eof ? "EOF while parsing a string" : "invalid escape", in, peek);
    case ql_rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return with_position("lone leading surrogate in hex escape", in, peek);
    case ql_rapidjson::kParseErrorStringMissQuotationMark:
      if (eof) return with_position("EOF while parsing a string", in, peek);
      return with_position("control character (\\u0000-\\u001F) found while parsing a string", in, peek);
    case ql_rapidjson::kParseErrorStringInvalidEncoding:
      if (!eof && static_cast<unsigned char>(c) < 0x20)
        return with_position("control character (\\u0000-\\u001F) found while parsing a string", in, peek);
      return with_position("invalid unicode code point", in, peek);
    case ql_rapidjson::kParseErrorNumberTooBig: return with_position("number out of range", in, peek);
    case ql_rapidjson::kParseErrorNumberMissFraction:
    case ql_rapidjson::kParseErrorNumberMissExponent:
      return with_position(eof ? "EOF while parsing a value" : "invalid number", in, peek);
    case ql_rapidjson::kParseErrorDocumentRootNotSingular: return with_position("trailing characters", in, peek);
    default: return with_position(eof ? "EOF while parsing a value" : "expected value", in, peek);
  }
}

}  // namespace

namespace {

// What one pass over the document tells before it is parsed.
struct Survey {
  // How many tokens it may hold: each is an object, and outside strings (where a quote is always escaped)
  // "{\"" opens only objects; none takes fewer than the 11 bytes of {"Text":""}. Reserving that many
  // spares the token list its doublings, each of which holds the old list and one twice its size.
  size_t token_bound = 0;
  // Whether it may hold a "\\u" escape of a surrogate (U+D800..U+DFFF, "\\uD..." in either case): the only
  // way an encoded surrogate reaches a string, as the bytes the parser reads are valid UTF-8. An escaped
  // backslash before "ud" counts too, which only costs a search of every string.
  bool surrogate_escapes = false;
};

// Branch-free over adjacent bytes, which the compiler vectorises: a search that stops at every token (or
// every escape) costs a call for each.
Survey survey(std::string_view json) {
  const auto* p = reinterpret_cast<const unsigned char*>(json.data());
  const size_t n = json.size();
  size_t opens = 0;
  unsigned escapes = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i brace = _mm_set1_epi8('{');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i u = _mm_set1_epi8('u');
  const __m128i d = _mm_set1_epi8('d');
  const __m128i lower = _mm_set1_epi8(0x20);
  // Openings are counted per byte lane (a match is -1), the lanes summed before any can overflow.
  __m128i lanes = _mm_setzero_si128();
  __m128i seen_escape = _mm_setzero_si128();
  unsigned in_lanes = 0;
  auto add_lanes = [&] {
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    opens += static_cast<size_t>(_mm_cvtsi128_si32(sums)) + static_cast<size_t>(_mm_extract_epi16(sums, 4));
    lanes = _mm_setzero_si128();
    in_lanes = 0;
  };
  for (; i + 18 <= n; i += 16) {
    const __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    const __m128i third = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 2));
    lanes = _mm_sub_epi8(lanes, _mm_and_si128(_mm_cmpeq_epi8(at, brace), _mm_cmpeq_epi8(next, quote)));
    if (++in_lanes == 255) add_lanes();
    seen_escape = _mm_or_si128(
        seen_escape, _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(at, backslash), _mm_cmpeq_epi8(next, u)),
                                   _mm_cmpeq_epi8(_mm_or_si128(third, lower), d)));
  }
  add_lanes();
  escapes = static_cast<unsigned>(_mm_movemask_epi8(seen_escape));
#endif
  for (; i + 2 < n; ++i) {
    opens += static_cast<size_t>((p[i] == '{') & (p[i + 1] == '"'));
    escapes |= static_cast<unsigned>((p[i] == '\\') & (p[i + 1] == 'u') & ((p[i + 2] | 0x20) == 'd'));
  }
  if (n >= 2) opens += static_cast<size_t>((p[n - 2] == '{') & (p[n - 1] == '"'));
  return {std::min(opens, n / 11), escapes != 0};
}

// ---- The token list of a document as the writer gives it ----
//
// A document almost always opens with its token list, every token an object of one Text or DictRef
// string. That list is read here straight from the reader's copy, strings unescaped in place as the
// parser would: far fewer steps for each token than the parser's events. Anything else (another first
// field, a Marker, a surrogate escape, any fault) ends this reading with nothing, and the whole document
// is read by the parser instead, which gives the same document and every error in its own words.

class TokenListReader {
 public:
  TokenListReader(char* begin, char* end, bool borrow, std::vector<Token>& tokens)
      : p_(begin), end_(end), borrow_(borrow), tokens_(tokens) {}

  // Reads `{"tokens":[...]` and the comma after it: the position of that comma, or nothing.
  std::optional<size_t> read(const char* base) {
    if (!punct('{') || !literal("\"tokens\"") || !punct(':') || !punct('[')) return std::nullopt;
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
    } else {
      while (true) {
        if (!token()) return std::nullopt;
        if (p_ < end_ && is_ws(*p_)) skip_ws();
        if (p_ >= end_) return std::nullopt;
        const char c = *p_++;
        if (c == ']') break;
        if (c != ',') return std::nullopt;
      }
    }
    skip_ws();
    if (p_ >= end_ || *p_ != ',') return std::nullopt;
    return static_cast<size_t>(p_ - base);
  }

 private:
  void skip_ws() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }
  bool punct(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    skip_ws();
    if (p_ >= end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool literal(std::string_view word) {
    if (p_ < end_ && is_ws(*p_)) skip_ws();
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }
  // Whether the bytes from the position on start with `word`.
  bool at(std::string_view word) const {
    return static_cast<size_t>(end_ - p_) >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0;
  }
  bool token() {
    // The writer's own spelling of a token's opening, with no blanks, is taken whole: one comparison
    // each, not a step for every brace, name and colon.
    static constexpr std::string_view kTextOpening = "{\"Text\":\"";
    static constexpr std::string_view kDictRefOpening = "{\"DictRef\":\"";
    bool dict_ref = false;
    if (at(kTextOpening)) {
      p_ += kTextOpening.size();
    } else if (at(kDictRefOpening)) {
      p_ += kDictRefOpening.size();
      dict_ref = true;
    } else {
      if (!punct('{')) return false;
      if (!literal("\"Text\"")) {
        if (!literal("\"DictRef\"")) return false;
        dict_ref = true;
      }
      if (!punct(':') || !punct('"')) return false;
    }
    auto text = string();
    if (!text) return false;
    if (p_ < end_ && *p_ == '}') {
      ++p_;
    } else if (!punct('}')) {
      return false;
    }
    CowText cow = borrow_ ? CowText::borrowed(*text) : CowText(std::string(*text));
    tokens_.push_back(dict_ref ? Token::dict_ref(std::move(cow)) : Token::text(std::move(cow)));
    return true;
  }

  // Moves the position to the first quote, backslash or control byte from it on (or the end), the bytes
  // passed over written from `out` on when the string has shrunk (an escape read before), `out` moved
  // past them. A run is written from the register it was scanned in, whole (the bytes after it are
  // written over next, or lie past the string's end) where that ends before the bytes still to read,
  // else a short run byte by byte.
  void copy_run(char*& out) {
#if defined(__SSE2__)
    for (; end_ - p_ >= 16; p_ += 16, out += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      const uint32_t mask = json_special_bits(x);
      if (mask != 0) {
        const int n = __builtin_ctz(mask);
        if (p_ - out >= 16) {
          // The whole register: it ends before the byte found, which is still to be read.
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
        } else if (out != p_) {
          for (int k = 0; k < n; ++k) out[k] = p_[k];
        }
        p_ += n;
        out += n;
        return;
      }
      if (out != p_) _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
    }
#endif
    for (; p_ < end_; ++p_, ++out) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20) return;
      *out = static_cast<char>(c);
    }
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // A string's content from after its opening quote, unescaped in place; the position moves past the
  // closing quote.
  std::optional<std::string_view> string() {
    char* const start = p_;
    char* out = p_;  // where the unescaped text so far ends; never past p_
    while (true) {
      copy_run(out);
      if (p_ >= end_) return std::nullopt;
      const char c = *p_;
      if (c == '"') {
        ++p_;
        return std::string_view(start, static_cast<size_t>(out - start));
      }
      if (c != '\\' || end_ - p_ < 2) return std::nullopt;
      const char e = p_[1];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default: return std::nullopt;
      }
      if (e != 'u') {
        *out++ = plain;
        p_ += 2;
        continue;
      }
      if (end_ - p_ < 6) return std::nullopt;
      unsigned cp = 0;
      for (int i = 2; i < 6; ++i) {
        const int d = hex_digit(p_[i]);
        if (d < 0) return std::nullopt;
        cp = cp * 16 + static_cast<unsigned>(d);
      }
      // Surrogates, paired or lone, are the parser's to read.
      if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
      p_ += 6;
      if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
      } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
      }
    }
  }

  char* p_;
  char* const end_;
  bool borrow_;
  std::vector<Token>& tokens_;
};

constexpr unsigned kParseFlags = ql_rapidjson::kParseIterativeFlag | ql_rapidjson::kParseNumbersAsStringsFlag |
                                 ql_rapidjson::kParseStopWhenDoneFlag | ql_rapidjson::kParseInsituFlag;

// The document read with its token list taken by TokenListReader and the rest by the parser from its copy
// `lead` bytes into `buf`; nothing where either of them stops short, `buf` then spent.
std::optional<CompressionOutput> read_fast(std::string_view json, std::string& buf, size_t lead, bool borrow,
                                          const Survey& seen) {
  std::vector<Token> tokens;
  tokens.reserve(seen.token_bound);
  char* const begin = buf.data() + lead;
  auto comma = TokenListReader(begin, buf.data() + buf.size(), borrow, tokens).read(begin);
  if (!comma) return std::nullopt;
  // The rest from the comma on, the comma read as the root object's opening brace.
  begin[*comma] = '{';
  Stream stream(begin + *comma);
  Handler handler(json.substr(*comma), stream, borrow, seen.surrogate_escapes);
  handler.after_tokens();
  handler.doc.tokens = std::move(tokens);
  ql_rapidjson::Reader reader;
  ql_rapidjson::ParseResult r = reader.Parse<kParseFlags>(stream, handler);
  if (r.IsError() || handler.failed()) return std::nullopt;
  size_t pos = *comma + stream.Tell();
  while (pos < json.size() && is_ws(json[pos])) ++pos;
  if (pos < json.size()) return std::nullopt;
  return std::move(handler.doc);
}

// After `lead` bytes of its own, NUL-terminated, as the parser's string stream wants, with room for the
// scan's last 16-byte load and `room` bytes more reserved.
void copy_for_parser(std::string_view json, std::string& buf, size_t lead, size_t room) {
  buf.clear();
  buf.reserve(lead + json.size() + 16 + room);
  utils::prefer_huge_pages(buf.data(), buf.capacity());
  buf.assign(lead, '\0');
  buf.append(json);
}

utils::Expected<CompressionOutput, std::string> read_into(std::string_view json, std::string& buf, bool borrow) {
  // Bytes that are not UTF-8 can stand only inside strings; they end the input the parser sees, and are
  // reported unless the parser fails before reaching them.
  const size_t valid = utils::valid_utf8_prefix(json);
  // A copy the tokens borrow from is where their text is joined in the end, which most often comes out
  // longer than the document: half its size more is kept for that. A large copy stands that far into
  // the buffer, so that a text up to that much longer is joined over it without moving the document up
  // first. A smaller one, which moves quickly, has the room only reserved after it, where it weighs
  // nothing until it is written. (The buffer is no larger either way: a larger one than the allocator
  // keeps for the next call would have its pages mapped anew on each.)
  const size_t extra = borrow ? valid / 2 : 0;
  const size_t lead = valid >= utils::kLargeBufferBytes ? extra : 0;
  const size_t room = extra - lead;
  copy_for_parser(json.substr(0, valid), buf, lead, room);
  const Survey seen = survey(json.substr(0, valid));
  if (valid == json.size()) {
    if (auto doc = read_fast(json, buf, lead, borrow, seen)) return std::move(*doc);
    copy_for_parser(json, buf, lead, room);
  }
  Stream stream(buf.data() + lead);
  Handler handler(json, stream, borrow, seen.surrogate_escapes);
  handler.doc.tokens.reserve(seen.token_bound);
  ql_rapidjson::Reader reader;
  ql_rapidjson::ParseResult r = reader.Parse<kParseFlags>(stream, handler);
  if (handler.failed() && (valid == json.size() || handler.error_at() <= valid))
    return utils::unexpected(handler.error_message());
  if (r.IsError() && !handler.failed() && (valid == json.size() || r.Offset() < valid))
    return utils::unexpected(lexical_error(r.Code(), json, r.Offset()));
  if (r.IsError() || handler.failed())
    return utils::unexpected(with_position("invalid unicode code point", json, valid + 1));
  // Only white space may follow the document (a NUL byte or a stray byte is not the end here).
  size_t pos = stream.Tell();
  while (pos < json.size() && is_ws(json[pos])) ++pos;
  if (pos < json.size()) return utils::unexpected(with_position("trailing characters", json, pos + 1));
  return std::move(handler.doc);
}

}  // namespace

utils::Expected<CompressionOutput, std::string> read_output(std::string_view json) {
  std::string buf;
  return read_into(json, buf, false);
}

utils::Expected<CompressionOutput, std::string> read_output_borrowing(std::string_view json, std::string& backing) {
  return read_into(json, backing, true);
}

}  // namespace ql::core::output
