// The event record as read from the tree.
#ifndef VOSTREL_EVENT_RECORD_H
#define VOSTREL_EVENT_RECORD_H

#include "../selection/selection.h"

#include <vector>

namespace vostrel_impl {

// Where a file holds its events.
constexpr const char *kEventDirectory = "qorselection";
constexpr const char *kEventTree = "T_PFDump";
constexpr const char *kEventTreePath = "qorselection/T_PFDump";

// A name that the framework opens through a server (root://...), not as a local path.
bool is_remote_name(const char *filename);

// Storage that one entry of "T_PFDump" is read into, a field per branch. About 2.4 MB: it lives
// on the heap, belongs to one call of vostrel and is bound to the tree once.
struct EventBuffers {
   int truth_Ntrack;
   int truth_pdg[kTrackCapacity];
   int truth_mother[kTrackCapacity];
   float truth_startXYZT[kTrackCapacity][4];
   float truth_startMomentum[kTrackCapacity][4];
   std::vector<std::vector<int>> *truth_daughters; // supplied by the framework at binding
   int reco_Ntrack;
   int reco_pdg[kTrackCapacity];
   int reco_mother[kTrackCapacity];
   float reco_startXYZT[kTrackCapacity][4];
   float reco_startMomentum[kTrackCapacity][4];
   std::vector<std::vector<int>> *reco_daughters; // supplied by the framework at binding
};

inline TrackCollection truth_tracks(const EventBuffers &b)
{
   return {b.truth_Ntrack, b.truth_pdg, b.truth_mother, b.truth_startXYZT, b.truth_startMomentum, b.truth_daughters};
}

inline TrackCollection reco_tracks(const EventBuffers &b)
{
   return {b.reco_Ntrack, b.reco_pdg, b.reco_mother, b.reco_startXYZT, b.reco_startMomentum, b.reco_daughters};
}

} // namespace vostrel_impl

#endif
