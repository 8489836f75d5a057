#include "sha256.h"

#include <algorithm>
#include <vector>

namespace vostrel_impl {

Digest sha256(const unsigned char *data, std::size_t size)
{
   static constexpr std::uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
   std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
   const auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
   std::vector<unsigned char> padded(data, data + size);
   padded.push_back(0x80);
   while (padded.size() % 64 != 56)
      padded.push_back(0);
   const std::uint64_t bits = static_cast<std::uint64_t>(size) * 8;
   for (int b = 7; b >= 0; --b)
      padded.push_back(static_cast<unsigned char>(bits >> (8 * b)));
   for (std::size_t at = 0; at < padded.size(); at += 64) {
      std::uint32_t w[64];
      for (int t = 0; t < 16; ++t)
         w[t] = std::uint32_t(padded[at + 4 * t]) << 24 | std::uint32_t(padded[at + 4 * t + 1]) << 16 |
                std::uint32_t(padded[at + 4 * t + 2]) << 8 | std::uint32_t(padded[at + 4 * t + 3]);
      for (int t = 16; t < 64; ++t) {
         const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
         const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
         w[t] = w[t - 16] + s0 + w[t - 7] + s1;
      }
      std::uint32_t v[8];
      std::copy(h, h + 8, v);
      for (int t = 0; t < 64; ++t) {
         const std::uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
         const std::uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
         const std::uint32_t t1 = v[7] + s1 + choice + k[t] + w[t];
         const std::uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
         const std::uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
         std::copy_backward(v, v + 7, v + 8);
         v[4] += t1;
         v[0] = t1 + s0 + majority;
      }
      for (int i = 0; i < 8; ++i)
         h[i] += v[i];
   }
   Digest out;
   for (int i = 0; i < 32; ++i)
      out[i] = static_cast<unsigned char>(h[i / 4] >> (24 - 8 * (i % 4)));
   return out;
}

std::string hex_of(const Digest &d, std::size_t digits)
{
   static constexpr char kHex[] = "0123456789abcdef";
   std::string out;
   for (std::size_t i = 0; out.size() < digits && i < d.size(); ++i)
      out += std::string{kHex[d[i] >> 4], kHex[d[i] & 15]};
   return out.substr(0, digits);
}

} // namespace vostrel_impl
