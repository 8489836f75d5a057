// An entry's branches read only after their bytes are checked against the basket that holds them,
// and a failed read told apart as the basket's or the transport's.
#ifndef VOSTREL_CHECKED_READS_C
#define VOSTREL_CHECKED_READS_C
#include "basket_reads.C"
#include "event_record.h"
#include "messages.C"
#include "setup.C" // the record's layout

#include <TBasket.h>
#include <TBranch.h>
#include <TBranchElement.h>
#include <TBuffer.h>
#include <TFile.h>
#include <TLeaf.h>
#include <TObjArray.h>
#include <TString.h>
#include <TTree.h>
#include <TTreeCache.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace vostrel_impl {

// False when a collection's count is more than its arrays hold: the entry must not be scanned.
// A negative count is harmless (the scan sees no tracks) but worth a word.
bool count_fits(int count, int rows, const char *branch, Long64_t entry, Messages &messages)
{
   if (count > rows) {
      say(messages, kWarning, "entry %lld: %s is %d, more than the %d tracks its arrays hold; entry skipped", entry,
          branch, count, rows);
      return false;
   }
   if (count < 0)
      say(messages, kWarning, "entry %lld: %s is %d; taken as no tracks", entry, branch, count);
   return true;
}

// A branch of the record with what its checked read needs: its single leaf, or for the daughters
// the element whose object the read fills.
struct RecordBranch {
   TBranch *branch;
   const TLeaf *leaf;       // null for the daughters
   TBranchElement *lists;   // the daughters' branch, null for the others
   BasketWatch baskets{};   // what its reads have shown of its baskets
};

// The event record's branches in two groups: what every event needs (the truth collection and
// both track counts), and the reco arrays, which only events in the fiducial box need. Reading
// the second group on demand saves decompressing them for the events that never look at them.
struct RecordBranches {
   std::vector<RecordBranch> every_event;
   std::vector<RecordBranch> in_box;
};

RecordBranches record_branches(TTree &tree)
{
   RecordBranches r;
   for (const char *prefix : {"truth", "reco"})
      for (const BranchLayout &want : kCollectionLayout) {
         TBranch *branch = tree.GetBranch(TString::Format("%s_%s", prefix, want.quantity));
         auto *lists = dynamic_cast<TBranchElement *>(branch);
         const auto *leaf = lists ? nullptr : static_cast<const TLeaf *>(branch->GetListOfLeaves()->At(0));
         const bool every_event = std::strcmp(prefix, "truth") == 0 || want.shape == BranchShape::kCount;
         (every_event ? r.every_event : r.in_box).push_back({branch, leaf, lists});
      }
   return r;
}

// One entry's bytes in its basket, as the basket's own records place them.
struct EntryBytes {
   const unsigned char *data = nullptr;
   Int_t size = 0; // up to the next entry, or to the basket's last byte
};

// True when the branch's records place each basket's first entry after the one before's: a search
// among them then finds, for an entry of a basket's range, that basket.
bool records_rise(const Long64_t *first, Int_t baskets)
{
   for (Int_t k = 1; k < baskets; ++k)
      if (first[k] <= first[k - 1])
         return false;
   return true;
}

// The basket that holds `entry` by the branch's records, and its first entry; null when it does
// not read, or the records place the entry in nothing that is a basket.
TBasket *entry_basket(TBranch &branch, BasketWatch &watch, Long64_t entry, Long64_t &first_entry)
{
   const TObjArray &kept = *branch.GetListOfBaskets();
   if (watch.current && entry >= watch.current_first && entry < watch.current_end &&
       watch.current_index < kept.GetSize() && kept.UncheckedAt(watch.current_index) == watch.current) {
      first_entry = watch.current_first;
      return const_cast<TBasket *>(watch.current);
   }
   watch.current = nullptr;
   // The tree's metadata is read from the file too: the basket records end at the last basket,
   // and a basket kept with the tree is a basket, not another object the metadata pointed to.
   const Long64_t *first = branch.GetBasketEntry();
   const Int_t baskets = branch.GetWriteBasket() + 1;
   if (!first || baskets < 1 || baskets > branch.GetMaxBaskets())
      return nullptr;
   const Long64_t k = TMath::BinarySearch<Long64_t>(baskets, first, entry);
   const TObject *slot = k >= 0 && k < kept.GetSize() ? kept.UncheckedAt(static_cast<Int_t>(k)) : nullptr;
   if (slot && !dynamic_cast<const TBasket *>(slot))
      return nullptr;
   TBasket *basket = k < 0 ? nullptr : watched_basket(branch, static_cast<Int_t>(k), slot != nullptr, watch);
   if (!basket)
      return nullptr;
   first_entry = first[k];
   if (watch.records != first) {
      watch.records = first;
      watch.rising = records_rise(first, baskets);
   }
   if (watch.rising) {
      watch.current = basket;
      watch.current_index = static_cast<Int_t>(k);
      watch.current_first = first[k];
      watch.current_end = k + 1 < baskets ? first[k + 1] : branch.GetEntries();
   }
   return basket;
}

// False when the entry's basket does not read, or its records (the entries it holds, its last
// byte, the entry's offset and length) put the entry beyond the bytes that its key says the
// basket holds: the framework takes them as they stand and reads whatever lies in the buffer
// there, left over from another basket or past its end.
bool entry_bytes(TBranch &branch, BasketWatch &watch, Long64_t entry, EntryBytes &bytes)
{
   Long64_t first = 0;
   TBasket *basket = entry_basket(branch, watch, entry, first);
   const TBuffer *buffer = basket ? basket->GetBufferRef() : nullptr;
   if (!buffer || !buffer->Buffer())
      return false;
   const Long64_t n = entry - first;
   if (n < 0 || n >= basket->GetNevBuf())
      return false;
   const Int_t *offsets = basket->GetEntryOffset();
   Long64_t begin, end;
   if (offsets) {
      begin = offsets[n];
      end = n + 1 < basket->GetNevBuf() ? offsets[n + 1] : basket->GetLast();
   } else {
      begin = basket->GetKeylen() + n * basket->GetNevBufSize();
      end = begin + basket->GetNevBufSize();
   }
   const Long64_t held = Long64_t(basket->GetKeylen()) + basket->GetObjlen();
   if (begin < basket->GetKeylen() || end < begin || end > basket->GetLast() || basket->GetLast() > held ||
       held > buffer->BufferSize())
      return false;
   bytes.data = reinterpret_cast<const unsigned char *>(buffer->Buffer()) + begin;
   bytes.size = static_cast<Int_t>(end - begin);
   return true;
}

std::uint32_t big_endian(const unsigned char *p)
{
   return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// A daughters entry as the framework streams a vector<vector<int> >: a flagged byte count, the
// class version, the number of lists, then each list's length and its values, 4 bytes each.
// True only when every length fits the entry's bytes and they add up to them: the framework
// sizes each list from the stored length before it reads, so a damaged length (2^30, or a
// negative one) would otherwise make it allocate gigabytes or throw.
bool daughters_fit(const EntryBytes &bytes)
{
   constexpr std::uint32_t kByteCountFlag = 0x40000000;
   if (bytes.size < 10 || big_endian(bytes.data) != (kByteCountFlag | std::uint32_t(bytes.size - 4)))
      return false;
   Long64_t at = 10;
   const auto lists = static_cast<Int_t>(big_endian(bytes.data + 6));
   if (lists < 0 || lists > (bytes.size - at) / 4)
      return false;
   for (Int_t k = 0; k < lists; ++k) {
      const auto length = static_cast<Int_t>(big_endian(bytes.data + at));
      at += 4;
      if (length < 0 || length > (bytes.size - at) / 4)
         return false;
      at += 4 * Long64_t(length);
   }
   return at == bytes.size;
}

// The bytes a vector<vector<int> > of this content takes in the stream.
Long64_t streamed_size(const std::vector<std::vector<int>> &lists)
{
   Long64_t size = 10;
   for (const std::vector<int> &list : lists)
      size += 4 + 4 * Long64_t(list.size());
   return size;
}

// The bytes that reading this entry of a leaf branch gives: its static length (rows times values
// per row) times the value size, for a counted array times the entry's count, which the framework
// takes as 0 when negative and as the count leaf's recorded maximum when beyond it.
Long64_t leaf_bytes(const TLeaf &leaf)
{
   Long64_t rows = 1;
   if (const TLeaf *count = leaf.GetLeafCount())
      rows = std::clamp<Long64_t>(static_cast<Long64_t>(count->GetValue()), 0, count->GetMaximum());
   return rows * leaf.GetLenStatic() * leaf.GetLenType();
}

// Reads one branch's entry; true only when the read gives exactly the bytes the layout implies,
// after the entry's place in its basket, and for the daughters every stored length, were
// checked against the basket before the framework reads.
bool read_checked(RecordBranch &b, Long64_t entry)
{
   EntryBytes bytes;
   if (!entry_bytes(*b.branch, b.baskets, entry, bytes))
      return false;
   if (b.lists) {
      if (!daughters_fit(bytes) || b.branch->GetEntry(entry) != bytes.size)
         return false;
      const auto *lists = reinterpret_cast<const std::vector<std::vector<int>> *>(b.lists->GetObject());
      return lists && streamed_size(*lists) == bytes.size;
   }
   const Long64_t expected = leaf_bytes(*b.leaf);
   return expected <= bytes.size && b.branch->GetEntry(entry) == expected;
}

// An exception's text, as it closes a message.
std::string reason(const std::exception &e)
{
   return std::string(" (") + e.what() + ")";
}

// False when any branch failed to read: the buffers are then part old, part new. Every branch
// holds every entry, as the setup checked. An exception that the framework throws on damaged
// bytes leaves its text in `why`.
bool read_branches(std::vector<RecordBranch> &branches, Long64_t entry, std::string &why)
{
   try {
      for (RecordBranch &branch : branches)
         if (!read_checked(branch, entry))
            return false;
      return true;
   } catch (const std::exception &e) {
      why = reason(e);
      return false;
   }
}

// Why a read that failed on a file that a server delivers is the transport's fault, or empty when
// the basket itself is damaged (as it would be in a local file, whose failed reads are always the
// basket's own): the client has given the file up, or the server no longer gives its first bytes.
// The tree's cache goes first, whatever the verdict: after a fill that failed, it hands back what
// its buffer held before (sorted, never transferred) as the baskets asked for.
std::string transport_failure(TTree &tree)
{
   TFile *file = tree.GetCurrentFile();
   if (!file || !is_remote_name(file->GetName()))
      return {};
   const Long64_t cache = tree.GetCacheSize();
   tree.SetCacheSize(0);
   if (file->IsZombie() || !file->IsOpen())
      return "the connection to its server was lost";
   char head[4] = {};
   if (file->ReadBuffer(head, 0, sizeof head) || std::memcmp(head, "root", sizeof head) != 0)
      return "its server no longer delivers it";
   tree.SetCacheSize(cache); // a new one, filled anew
   return {};
}

// Sets `lost` when the read of this entry failed for the transport; true then.
bool transport_lost(TTree &tree, Long64_t entry, std::string &lost)
{
   const std::string why = transport_failure(tree);
   if (!why.empty())
      lost = Form("entry %lld did not arrive: %s", entry, why.c_str());
   return !why.empty();
}

// False, after an error naming the entry, when the collection holds fewer daughters lists than
// tracks: the scan would stop at the first missing list with out_of_range.
bool lists_cover(const TrackCollection &tracks, const char *collection, Long64_t entry, Messages &messages)
{
   const std::size_t lists = tracks.daughters ? tracks.daughters->size() : 0;
   if (tracks.count <= 0 || static_cast<std::size_t>(tracks.count) <= lists)
      return true;
   say(messages, kError, "entry %lld: the %s collection has %d tracks but %zu daughters lists; entry skipped", entry,
       collection, tracks.count, lists);
   return false;
}

} // namespace vostrel_impl

#endif
