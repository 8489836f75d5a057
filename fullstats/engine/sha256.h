// SHA-256 (FIPS 180-4) of the checkpoint's files and names: small, since the framework ships none
// (its TMD5 alone), and the engine links nothing the framework does not already bring.
#ifndef VOSTREL_FULLSTATS_SHA256_H
#define VOSTREL_FULLSTATS_SHA256_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vostrel_impl {

constexpr std::size_t kDigestSize = 32;
using Digest = std::array<unsigned char, kDigestSize>;

Digest sha256(const unsigned char *data, std::size_t size);
// The digest's first `digits` hexadecimal digits.
std::string hex_of(const Digest &d, std::size_t digits);

} // namespace vostrel_impl

#endif
