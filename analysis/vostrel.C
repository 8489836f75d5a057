// vostrel: electron reconstruction efficiency from a file of simulated and reconstructed events.
//
//    root [0] .L analysis/vostrel.C+
//    root [1] vostrel("events.root")
//
// For the first 1000 events: the most energetic primary electron of the truth and of the reco
// collection, the events whose truth vertex lies in the fiducial box, reco matched to truth in
// vertex and direction; seven histograms, two counts and five canvases.
//
// One translation unit, so that ACLiC builds the whole module, and its dictionary, from here (and
// CMake the library libvostrel, with the dictionary of analysis/LinkDef.h). Each .C file includes
// what it builds on, so that each compiles on its own too. What a user calls is global; the rest
// lives in the namespace vostrel_impl, out of the way of the user's own names.
#include "vostrel.h"

#include "../display/display.h"
#include "chunk.h"
#include "event_record.h"
#include "output_file.h"
#include "slim.h"

#ifdef __ROOTCLING__
// The module carries the dictionary of the daughters' type as well, so that the file can be read
// where the framework cannot write the one requested at each call (a read-only directory).
#pragma link C++ class std::vector<std::vector<int> >+;
#endif

// The interpreter sees the interface above, the compiler the whole module: the library loads
// without the interpreter parsing the implementation.
#ifndef __CLING__
#include "../selection/selection.C"
#include "cuts.C"
#include "literal_names.C"
#include "setup.C"
#include "histograms.C"
#include "event_loop.C"
#include "study.C"
#include "chunk.C"
#include "output_file.C"
#include "slim.C"
#include "../display/display.C"

#include <TClass.h>
#include <TInterpreter.h>
#include <TTree.h>

#include <memory>

namespace vostrel_impl {

bool has_daughters_dictionary()
{
   const TClass *cl = TClass::GetClass("vector<vector<int> >");
   return cl && cl->HasDictionary();
}

} // namespace vostrel_impl

void vostrel(const char *filename)
{
   using namespace vostrel_impl;
   // The daughters branches hold vector<vector<int> >, which needs a dictionary to be read. The
   // module's own is loaded with it; asking anyway would make the framework build AutoDict files
   // in the working directory at every call, which calls side by side in one folder race for.
   if (!has_daughters_dictionary())
      TInterpreter::Instance()->GenerateDictionary("vector<vector<int> >", "vector");
   TTree *tree = nullptr;
   TrackRows rows;
   if (!setup_step(filename, [&] { return (tree = open_event_tree(filename)) && check_layout(*tree, filename, rows); }))
      return;

   auto buffers = std::make_unique<EventBuffers>(); // zeroed: an unread record holds no tracks
   buffers->truth_daughters = nullptr;
   buffers->reco_daughters = nullptr;
   BranchAddressRelease release{*tree};
   if (!setup_step(filename, [&] { return bind_event_buffers(*tree, *buffers, true); }))
      return;
   const HistogramSet histograms = book_histograms();

   const RunCounts counts = run_event_loop(*tree, filename, *buffers, rows, histograms);
   print_summary(counts);
   draw_results(drawn_histograms(histograms));
}
#endif
