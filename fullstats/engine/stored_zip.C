#include "stored_zip.h"
#include "checkpoint_key.h"

#include <RZip.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vostrel_impl {

// Mostly empty bins: 400 kB become a few kB. Blocks of the framework's zlib, each block as it
// came out when it does not shrink, after a flag byte per block: 1 zipped, 0 as it was.
std::vector<unsigned char> compressed(const std::vector<unsigned char> &data)
{
   std::vector<unsigned char> out;
   for (std::size_t at = 0; at < data.size();) {
      int size = static_cast<int>(std::min<std::size_t>(data.size() - at, kMAXZIPBUF));
      std::vector<char> block(static_cast<std::size_t>(size) + 9);
      int room = static_cast<int>(block.size()), made = 0;
      R__zipMultipleAlgorithm(1, &size, reinterpret_cast<const char *>(data.data() + at), &room, block.data(), &made,
                              ROOT::RCompressionSetting::EAlgorithm::kZLIB);
      out.push_back(made > 0 ? 1 : 0);
      if (made > 0)
         out.insert(out.end(), block.begin(), block.begin() + made);
      else {
         put_length(out, static_cast<std::uint64_t>(size));
         out.insert(out.end(), data.begin() + at, data.begin() + at + size);
      }
      at += static_cast<std::size_t>(size);
   }
   return out;
}

// The bytes of compressed(); false with why for any that are not.
bool decompressed(const unsigned char *in, std::size_t size, std::vector<unsigned char> &out, std::string &why)
{
   out.clear();
   for (std::size_t at = 0; at < size;) {
      const unsigned char zipped = in[at++];
      if (zipped > 1) {
         why = "a block of unknown kind";
         return false;
      }
      if (!zipped) {
         if (size - at < 8) {
            why = "a block cut short";
            return false;
         }
         std::uint64_t n = 0;
         for (int b = 0; b < 8; ++b)
            n = n << 8 | in[at + b];
         at += 8;
         if (n > size - at) {
            why = "a block cut short";
            return false;
         }
         if (out.size() + n > kStoredLimit) {
            why = "it unzips to more than " + std::to_string(kStoredLimit) + " bytes";
            return false;
         }
         out.insert(out.end(), in + at, in + at + n);
         at += n;
         continue;
      }
      int block = 0, raw = 0;
      if (size - at < 9 || R__unzip_header(&block, in + at, &raw) != 0 || block <= 0 || raw <= 0 ||
          static_cast<std::size_t>(block) > size - at || raw > kMAXZIPBUF) {
         why = "a block whose header does not read";
         return false;
      }
      if (out.size() + static_cast<std::size_t>(raw) > kStoredLimit) {
         why = "it unzips to more than " + std::to_string(kStoredLimit) + " bytes";
         return false;
      }
      const std::size_t start = out.size();
      out.resize(start + static_cast<std::size_t>(raw));
      int made = 0;
      R__unzip(&block, in + at, &raw, out.data() + start, &made);
      if (made != raw) {
         why = "a block that does not unzip";
         return false;
      }
      at += static_cast<std::size_t>(block);
   }
   return true;
}

} // namespace vostrel_impl

