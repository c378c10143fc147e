// MD5 of a byte string as lower-case hexadecimal, computed in place: a file's digest is taken on
// every save, and going through hashlib costs more than the digest itself for a small file.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tamberlox::keldro::utils {

// The 32 hexadecimal digits of the MD5 digest of `data`.
std::array<char, 32> md5_hex_digits(std::string_view data);

}  // namespace tamberlox::keldro::utils
