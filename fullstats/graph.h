// The columns of the full-statistics RDataFrame graph: the module's own selection functions,
// applied to RDataFrame's views of the event record. Declared to the interpreter after the
// module's library is loaded, on the client and on every worker alike.
#ifndef VOSTREL_FULLSTATS_GRAPH_H
#define VOSTREL_FULLSTATS_GRAPH_H

#include "../selection/selection.h"

#include <ROOT/RDF/RSampleInfo.hxx>
#include <ROOT/RVec.hxx>
#include <TDirectory.h>
#include <TH1D.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace fullstats {

using Lists = ROOT::RVec<std::vector<int>>;

// Tracks per entry that a collection's arrays hold in one input file, as the module's layout
// check found it.
struct FileRows {
   const char *sample; // the file name and the tree's path, as RDataFrame names the sample
   int rows;
};

// Rows of the arrays in the file that the sample comes from; -1 (every entry skipped as not
// fitting) for a sample that is not in the table.
inline int rows_of(const ROOT::RDF::RSampleInfo &sample, std::initializer_list<FileRows> table)
{
   for (const FileRows &file : table)
      if (sample.AsString() == file.sample)
         return file.rows;
   return -1;
}

inline bool lists_cover(int count, const Lists &daughters)
{
   return count <= 0 || daughters.size() >= static_cast<std::size_t>(count);
}

// The number of daughters of every track, the quantity of the daughter-count histograms.
inline ROOT::RVecD daughter_counts(int count, const Lists &daughters)
{
   ROOT::RVecD counts(count > 0 ? count : 0);
   for (std::size_t n = 0; n < counts.size(); ++n)
      counts[n] = daughters[n].size();
   return counts;
}

// scan_primary_e on one collection of the entry. Its own daughter-count fills go to a scratch
// histogram: in the graph that quantity is a column of its own, histogrammed by RDataFrame.
inline SelectedElectron scan(int count, const ROOT::RVecI &pdg, const ROOT::RVecI &mother, const ROOT::RVecF &xyzt,
                             const ROOT::RVecF &p4, const Lists &daughters)
{
   thread_local const std::unique_ptr<TH1D> scratch = [] {
      TDirectory::TContext unattached{nullptr};
      return std::make_unique<TH1D>("fullstats_scratch", "", 1, 0, 1);
   }();
   const std::vector<std::vector<int>> lists(daughters.begin(), daughters.end());
   const TrackCollection tracks{count, pdg.data(), mother.data(), reinterpret_cast<const float(*)[4]>(xyzt.data()),
                                reinterpret_cast<const float(*)[4]>(p4.data()), &lists};
   return scan_primary_e(tracks, *scratch);
}

} // namespace fullstats

#endif
