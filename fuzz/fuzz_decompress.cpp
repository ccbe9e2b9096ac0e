// decompress of any document: an error or a text, never a crash, a throw or unbounded work. A document
// that is UTF-8 (all the Python binding can pass) and decompresses gives UTF-8 text. Every case is held to
// the bounds of restoration: well under its time limit (sanitized code runs several times slower than
// plain) and a heap peak of at most 256 MiB, whatever the document stands for.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api.hpp"
#include "harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  ql::fuzz::CaseMeter meter(size, {.max_seconds = 10.0, .max_peak_bytes = int64_t{256} << 20});
  const ql::api::CallResult result = ql::api::decompress(doc);
  if (result.ok && ql::fuzz::is_text(doc)) {
    ql::fuzz::check(ql::fuzz::is_text(result.text), "restored text is not UTF-8", result.text);
  }
  return 0;
}
