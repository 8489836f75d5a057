// A branch's baskets handed to the framework's reader only when they can read. TBranch::GetBasket
// keeps, unfreed, every basket whose read fails (it returns without deleting it), sized as its key
// claims: a damaged basket cost its size again at each of its entries, and a file rewritten while
// it was read what its garbage keys claimed, until the process ran out of memory.
#ifndef VOSTREL_BASKET_READS_C
#define VOSTREL_BASKET_READS_C
#include "file_records.C"

#include <TBasket.h>
#include <TBranch.h>
#include <TFile.h>
#include <TTree.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace vostrel_impl {

// What a handle has learnt of one branch's baskets.
struct BasketWatch {
   std::vector<Int_t> refused; // baskets that do not read, sorted: never asked for again
   bool wary = false;          // a read has failed: each new basket is tried by a probe first
   // The basket that the last entry was found in, and its entries [first, end) by the branch's
   // records, which rise: the next entries in it are found without a search while the branch
   // holds that basket at the same place (a basket that the branch drops is looked for anew).
   const TBasket *current = nullptr;
   Int_t current_index = -1;
   Long64_t current_first = 0, current_end = 0;
   const Long64_t *records = nullptr; // the branch's first entries of its baskets, once looked at
   bool rising = false;               // whether they rise
};

bool refused(const BasketWatch &w, Int_t k)
{
   return std::binary_search(w.refused.begin(), w.refused.end(), k);
}

void refuse(BasketWatch &w, Int_t k)
{
   w.refused.insert(std::upper_bound(w.refused.begin(), w.refused.end(), k), k);
}

// True when basket k reads whole into a basket of the module's own, which is then freed; a second
// decompression, paid only on a branch whose baskets have already failed once.
bool probe_reads(TBranch &branch, TFile &file, Int_t k)
{
   const auto probe = std::make_unique<TBasket>(branch.GetName(), branch.GetTree()->GetName(), &branch);
   const Long64_t seek = branch.GetBasketSeek(k);
   return probe->ReadBasketBuffers(seek, branch.GetBasketBytes()[k], &file) == 0 && probe->GetSeekKey() == seek &&
          !probe->IsZombie();
}

// Basket k of the branch, read by the framework unless it is in memory already; null when it does
// not read, which the watch remembers.
TBasket *watched_basket(TBranch &branch, Int_t k, bool in_memory, BasketWatch &w)
{
   if (!in_memory) {
      TFile *file = branch.GetFile();
      if (refused(w, k) || !file)
         return nullptr;
      if (!basket_unreadable(branch, *file, k).empty() || (w.wary && !probe_reads(branch, *file, k))) {
         refuse(w, k);
         return nullptr;
      }
   }
   TBasket *basket = branch.GetBasket(k);
   if (!basket) {
      refuse(w, k);
      w.wary = true;
   }
   return basket;
}

} // namespace vostrel_impl

#endif
