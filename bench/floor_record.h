// The record that the benchmarks' floors read into: the shape of the module's event record, kept
// apart from it so that a floor is a bare read and nothing of the module's.
#ifndef VOSTREL_BENCH_FLOOR_RECORD_H
#define VOSTREL_BENCH_FLOOR_RECORD_H

#include "../selection/selection.h" // kTrackCapacity

#include <TTree.h>

#include <vector>

namespace floor_record {

using vostrel_impl::kTrackCapacity;

using Lists = std::vector<std::vector<int>>;

struct Buffers {
   int tn;
   int tpdg[kTrackCapacity], tmother[kTrackCapacity];
   float txyzt[kTrackCapacity][4], tp4[kTrackCapacity][4];
   Lists *td = nullptr;
   int rn;
   int rpdg[kTrackCapacity], rmother[kTrackCapacity];
   float rxyzt[kTrackCapacity][4], rp4[kTrackCapacity][4];
   Lists *rd = nullptr;
};

// The twelve branches bound to `b`, the daughters in pointer form (the framework supplies them).
inline void bind(TTree &tree, Buffers &b)
{
   tree.SetBranchAddress("truth_Ntrack", &b.tn);
   tree.SetBranchAddress("truth_pdg", &b.tpdg);
   tree.SetBranchAddress("truth_mother", &b.tmother);
   tree.SetBranchAddress("truth_startXYZT", &b.txyzt);
   tree.SetBranchAddress("truth_startMomentum", &b.tp4);
   tree.SetBranchAddress("truth_daughters", &b.td);
   tree.SetBranchAddress("reco_Ntrack", &b.rn);
   tree.SetBranchAddress("reco_pdg", &b.rpdg);
   tree.SetBranchAddress("reco_mother", &b.rmother);
   tree.SetBranchAddress("reco_startXYZT", &b.rxyzt);
   tree.SetBranchAddress("reco_startMomentum", &b.rp4);
   tree.SetBranchAddress("reco_daughters", &b.rd);
}

} // namespace floor_record

#endif
