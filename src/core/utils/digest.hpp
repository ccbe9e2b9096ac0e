// Message digests over OpenSSL's EVP interface.
#pragma once
#include <string>
#include <string_view>

namespace ql::core::utils {

// The MD5 digest of the bytes of `data` as 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view data);

}  // namespace ql::core::utils
