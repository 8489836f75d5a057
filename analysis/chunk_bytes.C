// A chunk's result as bytes, as a worker hands it back, and read back with every length checked.
#ifndef VOSTREL_CHUNK_BYTES_C
#define VOSTREL_CHUNK_BYTES_C
#include "chunk.h"

#include <TH1.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vostrel_impl {

// The byte form: a tag, then per histogram its cells, statistics and entries, the cuts, the
// messages, the failure and the copy's error; numbers in this machine's representation, since
// the workers of a run are the same build.
constexpr char kChunkTag[8] = {'v', 'o', 's', 't', 'r', 'e', 'l', '3'};
constexpr int kStatistics = 13; // TH1::kNstat

struct ByteWriter {
   std::vector<unsigned char> &out;
   void raw(const void *p, std::size_t n)
   {
      const auto *c = static_cast<const unsigned char *>(p);
      out.insert(out.end(), c, c + n);
   }
   template <typename T>
   void put(const T &value) { raw(&value, sizeof value); }
   void text(const std::string &s)
   {
      put<std::uint64_t>(s.size());
      raw(s.data(), s.size());
   }
};

struct ByteReader {
   const char *at;
   std::size_t left;
   bool raw(void *p, std::size_t n)
   {
      if (n > left)
         return false;
      std::memcpy(p, at, n);
      at += n;
      left -= n;
      return true;
   }
   template <typename T>
   bool get(T &value) { return raw(&value, sizeof value); }
   bool text(std::string &s)
   {
      std::uint64_t n = 0;
      if (!get(n) || n > left)
         return false;
      s.assign(at, n);
      at += n;
      left -= n;
      return true;
   }
};

std::vector<unsigned char> chunk_to_bytes(const ChunkResult &r)
{
   std::vector<unsigned char> bytes;
   ByteWriter w{bytes};
   w.raw(kChunkTag, sizeof kChunkTag);
   w.put<std::uint64_t>(r.variations.size());
   for (const Variation &v : r.variations)
      w.text(variation_text(v));
   w.put<std::uint64_t>(r.histograms.size());
   for (const auto &h : r.histograms) {
      const auto &a = dynamic_cast<const TArrayD &>(*h); // where TH1D and TH2D keep their cells
      Double_t stats[kStatistics] = {};
      h->GetStats(stats);
      w.put<std::uint64_t>(a.GetSize());
      w.raw(a.GetArray(), sizeof(Double_t) * a.GetSize());
      w.raw(stats, sizeof stats);
      w.put<Double_t>(h->GetEntries());
   }
   w.raw(r.cuts, sizeof r.cuts);
   w.put<std::uint64_t>(r.messages.size());
   for (const auto &[level, text] : r.messages) {
      w.put<std::int32_t>(level);
      w.text(text);
   }
   w.text(r.failure);
   w.text(r.slim_error);
   return bytes;
}

bool chunk_from_bytes(const char *data, std::size_t size, ChunkResult &r)
{
   start_chunk_result(r);
   ByteReader in{data, data ? size : 0};
   char tag[sizeof kChunkTag];
   std::uint64_t variations = 0, histograms = 0;
   if (!in.raw(tag, sizeof tag) || std::memcmp(tag, kChunkTag, sizeof tag) != 0 || !in.get(variations) ||
       variations != r.variations.size())
      return false;
   for (const Variation &v : r.variations) { // a result of other variations is another result
      std::string text;
      if (!in.text(text) || text != variation_text(v))
         return false;
   }
   if (!in.get(histograms) || histograms != r.histograms.size())
      return false;
   for (const auto &h : r.histograms) {
      auto *cells = dynamic_cast<TArrayD *>(h.get());
      std::uint64_t n = 0;
      Double_t stats[kStatistics], entries = 0;
      if (!cells || !in.get(n) || n != static_cast<std::uint64_t>(cells->GetSize()) ||
          !in.raw(cells->GetArray(), sizeof(Double_t) * n) || !in.raw(stats, sizeof stats) || !in.get(entries))
         return false;
      h->PutStats(stats);
      h->SetEntries(entries);
   }
   std::uint64_t messages = 0;
   if (!in.raw(r.cuts, sizeof r.cuts) || !in.get(messages))
      return false;
   for (std::uint64_t k = 0; k < messages; ++k) {
      std::int32_t level = 0;
      std::string text;
      if (!in.get(level) || !in.text(text))
         return false;
      r.messages.emplace_back(level, std::move(text));
   }
   return in.text(r.failure) && in.text(r.slim_error) && in.left == 0;
}

} // namespace vostrel_impl

#endif
