// decompress of any document: an error or a text, never a crash, a throw or unbounded work. A document
// that is UTF-8 (all the Python binding can pass) and decompresses gives UTF-8 text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api.hpp"
#include "harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  ql::fuzz::CaseMeter meter(size);
  const ql::api::CallResult result = ql::api::decompress(doc);
  if (result.ok && ql::fuzz::is_text(doc)) {
    ql::fuzz::check(ql::fuzz::is_text(result.text), "restored text is not UTF-8", result.text);
  }
  return 0;
}
