/*
 * Builds a JSON value from parser events, giving nothing for text that the parser rejects or
 * StrictBuilder refuses. json_document_below skips to the first line opening with a bracket and
 * passes the rest to read_json_document, which screens the text, lets the parser drive the builder
 * and moves the root out. Each container goes on a stack when it opens and off when it ends, and a
 * handler returning false stops the parse.
 */
#include <vector>

#include "core/utils/text_utils.hpp"
#include "plugins/structured_common/types.hpp"

namespace ql::plugins::structured_common {

namespace {

using json = nlohmann::json;

// Builds the value without recursion, refusing what read_json_document refuses.
class StrictBuilder {
 public:
  json root;
  bool failed = false;

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  // Plain digits such as 18446744073709551616 (2^64) are refused, while 1.0 and 1e3 pass.
  bool number_float(json::number_float_t v, const json::string_t& raw) {
    // An integer too long for 64 bits arrives here as an approximation.
    if (raw.find_first_of(".eE") == json::string_t::npos) return fail();
    return put(json(v));
  }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t&) { return fail(); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool key(json::string_t& k) {
    json& object = *stack_.back();
    // Each member is in the object before the next key arrives, so the second "a" of {"a":1,"a":2}
    // is caught here instead of overwriting the first.
    if (object.contains(k)) return fail();
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return fail(); }

 private:
  bool fail() {
    failed = true;
    return false;
  }
  // Places a value at the current position; returns where it now lives.
  json* place(json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    json& slot = parent[pending_key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(json&& v) {
    if (stack_.size() >= kMaxNesting) return fail();
    stack_.push_back(place(std::move(v)));
    return true;
  }

  // The pointers stay valid because a parent gains no new element while a child is open: a
  // push_back that moves earlier elements only moves closed ones.
  std::vector<json*> stack_;
  std::string pending_key_;
};

}  // namespace

std::optional<nlohmann::json> read_json_document(std::string_view text) {
  // Text that is no JSON at all ("[section]", "key=value") is refused without the library building its
  // error.
  constexpr size_t kLook = 4096;
  if (core::utils::json::holds_stray_byte(text, kLook)) return std::nullopt;
  try {
    StrictBuilder builder;
    // The last argument demands that the input ends after the document, so "{} x" fails.
    const bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
    if (!ok || builder.failed) return std::nullopt;
    return std::move(builder.root);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<JsonBelow> json_document_below(std::string_view text) {
  size_t open = 0;
  for (;;) {
    const size_t first = text.find_first_not_of(" \t", open);
    if (first == std::string_view::npos) return std::nullopt;
    if (text[first] == '{' || text[first] == '[') {
      open = first;
      break;
    }
    const size_t lf = text.find('\n', first);
    if (lf == std::string_view::npos) return std::nullopt;
    open = lf + 1;
  }
  // Only the first bracketed line is tried: "[info] start" above an object makes the whole read
  // fail.
  std::optional<nlohmann::json> doc = read_json_document(text.substr(open));
  if (!doc) return std::nullopt;
  return JsonBelow{text.substr(0, open), std::move(*doc)};
}

}  // namespace ql::plugins::structured_common
