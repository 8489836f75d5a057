// A stored result in the framework's zlib blocks, and unzipped with every block's header checked.
#ifndef VOSTREL_FULLSTATS_STORED_ZIP_H
#define VOSTREL_FULLSTATS_STORED_ZIP_H

#include <cstddef>
#include <string>
#include <vector>

namespace vostrel_impl {

// Far beyond any file's result, stored or unzipped: a stored file is never read, nor unzipped,
// beyond this (a result holds a few hundred kB of bins, a copy's note a few names).
constexpr std::size_t kStoredLimit = std::size_t(64) << 20;

// Mostly empty bins: 400 kB become a few kB.
std::vector<unsigned char> compressed(const std::vector<unsigned char> &data);
// The bytes of compressed(); false with why for any that are not.
bool decompressed(const unsigned char *in, std::size_t size, std::vector<unsigned char> &out, std::string &why);

} // namespace vostrel_impl

#endif
