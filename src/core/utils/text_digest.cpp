#include "core/utils/text_digest.hpp"

#if defined(__x86_64__)
// The library's entry points that pick the widest vectors once, by their own names.
#define XXH_DISPATCH_DISABLE_REPLACE
#include <xxh_x86dispatch.h>
#endif

namespace ql::core::utils::hash_detail {

#if defined(__x86_64__)
uint64_t wide_xxh3_64(std::string_view text) { return XXH3_64bits_dispatch(text.data(), text.size()); }
XXH128_hash_t wide_xxh3_128(std::string_view text) { return XXH3_128bits_dispatch(text.data(), text.size()); }
#else
uint64_t wide_xxh3_64(std::string_view text) { return XXH3_64bits(text.data(), text.size()); }
XXH128_hash_t wide_xxh3_128(std::string_view text) { return XXH3_128bits(text.data(), text.size()); }
#endif

}  // namespace ql::core::utils::hash_detail
