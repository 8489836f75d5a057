// vostrel: electron reconstruction efficiency from a file of simulated and reconstructed events.
//
//    root [0] .L analysis/vostrel.C+
//    root [1] vostrel("events.root")
//
// For the first 1000 events: the most energetic primary electron of the truth and of the reco
// collection, the events whose truth vertex lies in the fiducial box, reco matched to truth in
// vertex and direction; seven histograms, two counts and five canvases.
//
// One translation unit, so that ACLiC builds the whole module, and its dictionary, from here.
#include "../selection/selection.C"
#include "event_record.h"
#include "setup.C"
#include "event_loop.C"
#include "chunk.C"
#include "slim.C"
#include "../display/display.C"

#include <TInterpreter.h>
#include <TTree.h>

#include <memory>

#ifdef __ROOTCLING__
// The module carries the dictionary of the daughters' type as well, so that the file can be read
// where the framework cannot write the one requested at each call (a read-only directory).
#pragma link C++ class std::vector<std::vector<int> >+;
#endif

void vostrel(const char *filename)
{
   // The daughters branches hold vector<vector<int> >, which needs a dictionary to be read.
   TInterpreter::Instance()->GenerateDictionary("vector<vector<int> >", "vector");
   TTree *tree = open_event_tree(filename);
   if (!tree)
      return;
   TrackRows rows;
   if (!check_layout(*tree, filename, rows))
      return;

   auto buffers = std::make_unique<EventBuffers>(); // zeroed: an unread record holds no tracks
   buffers->truth_daughters = nullptr;
   buffers->reco_daughters = nullptr;
   BranchAddressRelease release{*tree};
   if (!bind_event_buffers(*tree, *buffers, true))
      return;
   const HistogramSet histograms = book_histograms();

   const RunCounts counts = run_event_loop(*tree, filename, *buffers, rows, histograms);
   print_summary(counts);
   draw_results({histograms.truth_e_all, histograms.truth_e_match, histograms.reco_v_truth, histograms.reco_m_truth,
                 histograms.dtheta_theta});
}
