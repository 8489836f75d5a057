// The floor under the command's start-up: a compiled program that links the framework's libraries,
// opens each file given and reads every branch of every entry (TTree::GetEntry), nothing else.
// Built by fullstats/engine/build.C as the runner is (build_program); bench/scale_bench.py times it.
#include "analysis/event_record.h" // the tree path (declarations only)

#include <TFile.h>
#include <TTree.h>

#include <cstdio>
#include <memory>

int main(int argc, char **argv)
{
   Long64_t entries = 0, bytes = 0;
   for (int k = 1; k < argc; ++k) {
      const std::unique_ptr<TFile> file(TFile::Open(argv[k], "read"));
      auto *tree = file ? file->Get<TTree>(vostrel_impl::kEventTreePath) : nullptr;
      if (!tree) {
         std::fprintf(stderr, "bare_read: %s: no tree %s\n", argv[k], vostrel_impl::kEventTreePath);
         return 1;
      }
      for (Long64_t e = 0; e < tree->GetEntries(); ++e)
         bytes += tree->GetEntry(e);
      entries += tree->GetEntries();
   }
   std::printf("bare read: entries %lld bytes %lld\n", entries, bytes);
   return 0;
}
