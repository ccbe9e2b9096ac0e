// The document reader on any bytes. A document it accepts is written again, and what is written reads
// back to the same document and writes the same bytes: reading and writing agree. The one exception is
// the format's own: a ratio beyond the 32-bit float range reads as infinity, which is written as null,
// which the reader does not take for a ratio: such a
// ratio is set to 1 before the document is written.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/output/json.hpp"
#include "harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  ql::fuzz::CaseMeter meter(size);
  auto doc = ql::core::output::read_output(json);
  if (!doc) return 0;
  for (float* ratio : {&doc->metadata.compression_ratio, &doc->metadata.token_ratio})
    if (!std::isfinite(*ratio)) *ratio = 1.0f;
  const std::string written = ql::core::output::write_output(*doc);
  auto again = ql::core::output::read_output(written);
  ql::fuzz::check(again.has_value(), "a written document is refused", again ? written : again.error() + "\n" + written);
  ql::fuzz::check(*again == *doc, "a written document reads back different", written);
  ql::fuzz::check(ql::core::output::write_output(*again) == written, "writing is not stable", written);
  return 0;
}
