#include "plan.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

namespace vostrel_impl {

namespace {

Long64_t all_entries(const std::vector<InputFile> &files)
{
   Long64_t n = 0;
   for (const InputFile &f : files)
      n += f.entries;
   return n;
}

// Runs of whole clusters of at least `size` by `of(file, first, stop)`; a cluster of twice the
// size or more is cut into pieces of about the size.
template <class Measure>
std::vector<Chunk> split(const std::vector<InputFile> &files, Measure of, double size, Long64_t limit)
{
   std::vector<Chunk> out;
   Long64_t budget = limit >= 0 ? limit : all_entries(files);
   for (std::size_t k = 0; k < files.size(); ++k) {
      const InputFile &f = files[k];
      const Long64_t end = std::min(f.entries, budget);
      budget -= end;
      std::set<Long64_t> bounds{0, end};
      for (Long64_t s : f.cluster_starts)
         if (0 < s && s < end)
            bounds.insert(s);
      const auto measure = [&](Long64_t a, Long64_t b) { return static_cast<double>(of(f, a, b)); };
      Long64_t first = 0;
      for (auto it = std::next(bounds.begin()); it != bounds.end(); ++it) {
         const Long64_t stop = *it;
         // a cluster far beyond the size is cut into pieces of the size
         if (measure(first, stop) >= 2 * size) {
            // rounded half to even, as the sizes have always been
            const auto step =
               std::max<Long64_t>(1, std::llrint(static_cast<double>(stop - first) * size / measure(first, stop)));
            while (stop - first >= 2 * step) {
               out.emplace_back(k, first, first + step);
               first += step;
            }
         }
         if (measure(first, stop) >= size || stop == end) {
            if (stop > first)
               out.emplace_back(k, first, stop);
            first = stop;
         }
      }
   }
   return out;
}

} // namespace

double cost(const InputFacts &f, Long64_t entries)
{
   const double per_entry = f.entries ? static_cast<double>(f.bytes) / static_cast<double>(f.entries) : 0;
   return static_cast<double>(entries) * (kEntryCostS + kByteCostS * per_entry);
}

std::vector<Chunk> chunks(const std::vector<InputFile> &files, Long64_t size, Long64_t limit)
{
   return split(files, [](const InputFile &, Long64_t first, Long64_t stop) { return stop - first; },
                static_cast<double>(size), limit);
}

std::vector<Chunk> chunks_by_cost(const std::vector<InputFile> &files, unsigned workers, Long64_t limit)
{
   double total = 0;
   Long64_t left = limit >= 0 ? limit : all_entries(files);
   for (const InputFile &f : files) {
      const Long64_t take = std::min(f.entries, left);
      total += cost(f, take);
      left -= take;
   }
   const double target =
      std::min(std::max(total / (kChunksPerWorker * std::max(workers, 1u)), kMinChunkS), kMaxChunkS);
   // in entries of each file: the same target whatever its layout
   return split(files, [](const InputFile &f, Long64_t first, Long64_t stop) { return cost(f, stop - first); },
                target, limit);
}

std::vector<Chunk> plan_chunks(const std::vector<InputFile> &files, Long64_t chunk_entries, Long64_t limit,
                               unsigned workers)
{
   return chunk_entries > 0 ? chunks(files, chunk_entries, limit) : chunks_by_cost(files, workers, limit);
}

std::vector<std::pair<Long64_t, Long64_t>> read_spans(std::size_t files, const std::vector<Chunk> &chunks)
{
   std::vector<std::pair<Long64_t, Long64_t>> spans(files, {0, 0});
   std::vector<bool> read(files, false);
   for (const Chunk &c : chunks) {
      auto &[first, last] = spans.at(c.file);
      first = read[c.file] ? std::min(first, c.first) : c.first;
      last = read[c.file] ? std::max(last, c.last) : c.last;
      read[c.file] = true;
   }
   return spans;
}

std::vector<std::pair<Long64_t, std::string>> notes_read(const InputFacts &f, Long64_t end)
{
   std::vector<std::pair<Long64_t, std::string>> out;
   for (const auto &note : f.notes)
      if (note.first < end)
         out.push_back(note);
   return out;
}

std::vector<InputFile> files_kept(const std::vector<InputFile> &files, const std::vector<std::size_t> &kept)
{
   std::vector<InputFile> out;
   for (std::size_t k : kept)
      out.push_back(files.at(k));
   return out;
}

std::vector<Chunk> chunks_kept(const std::vector<Chunk> &chunks, const std::vector<std::size_t> &kept)
{
   std::vector<Chunk> out;
   for (const Chunk &c : chunks) {
      const auto at = std::lower_bound(kept.begin(), kept.end(), c.file);
      if (at != kept.end() && *at == c.file) {
         out.push_back(c);
         out.back().file = static_cast<std::size_t>(at - kept.begin());
      }
   }
   return out;
}

} // namespace vostrel_impl
