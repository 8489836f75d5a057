// The file's own records (its header, a directory's list of keys, a basket's key and compressed
// blocks), checked against the file's bytes before the framework parses them: the framework
// takes the lengths that it finds there as they stand, allocates by them and, on some, crashes.
#ifndef VOSTREL_FILE_RECORDS_C
#define VOSTREL_FILE_RECORDS_C
#include "event_record.h"

#include <TBranch.h>
#include <TFile.h>
#include <TKey.h>
#include <TString.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vostrel_impl {

// A record of the file as it lies on disk, read field by field in the file's byte order; each
// read past its end fails, and so does every later one.
struct RecordBytes {
   std::vector<unsigned char> bytes;
   std::size_t at = 0;
   bool ok = true;
   std::int64_t number(std::size_t size)
   {
      if (!ok || at > bytes.size() || size > bytes.size() - at) {
         ok = false;
         return 0;
      }
      std::uint64_t n = 0;
      for (std::size_t k = 0; k < size; ++k)
         n = n << 8 | bytes[at++];
      // as signed as the field: a negative length or seek must read as one
      return size == 8 ? static_cast<std::int64_t>(n) : size == 4 ? std::int32_t(n) : std::int16_t(n);
   }
   void skip_text()
   {
      std::int64_t length = number(1) & 0xff;
      if (length == 255)
         length = number(4);
      if (!ok || length < 0 || static_cast<std::uint64_t>(length) > bytes.size() - at)
         ok = false;
      else
         at += length;
   }
};

// The file's size as it is now. A local file's from its descriptor: TFile::GetSize looks the
// file up by name through the framework's system layer, under its global lock, where the lanes
// of a run, each asking at every basket, queued for most of their time.
Long64_t size_now(TFile &file)
{
   struct stat st {};
   if (file.IsA() == TFile::Class() && file.GetFd() >= 0 && ::fstat(file.GetFd(), &st) == 0)
      return st.st_size;
   return file.GetSize();
}

// The bytes [seek, seek + size) of the file; false when they are not all in it. Checked against
// the file's size first: the framework's failed read leaves the rest of the buffer as it was,
// and a failed read of a key record is parsed all the same.
bool read_record(TFile &file, std::int64_t seek, std::int64_t size, RecordBytes &record)
{
   if (seek < 0 || size <= 0 || seek > size_now(file) - size)
      return false;
   record.bytes.assign(size, 0);
   record.at = 0;
   return !file.ReadBuffer(reinterpret_cast<char *>(record.bytes.data()), seek, static_cast<Int_t>(size));
}

// One key's fixed fields and texts, as the framework's key reader takes them; its seeks are
// 8 bytes long from version 1000 on.
void skip_key(RecordBytes &r)
{
   r.number(4); // bytes of the object and its key
   const std::int64_t version = r.number(2);
   r.number(4 + 4); // object length, date
   r.number(2 + 2); // key length, cycle
   const std::size_t seek = version > 1000 ? 8 : 4;
   r.number(seek);
   r.number(seek);
   for (int text = 0; text < 3; ++text) // class, name, title
      r.skip_text();
}

// Why the directory `name` of the file cannot be read whole, or empty. The framework reads its
// list of keys from wherever the directory's record places it, checks no read, and parses what
// the buffer holds: a file cut short within that list gave a refusal that differed from run to
// run, or a crash. Its record and the list are checked to lie in the file, and each key of the
// list to fit it, before the framework reads them.
std::string directory_unreadable(TFile &file, const char *name)
{
   const TKey *key = file.GetKey(name);
   if (!key || (std::strcmp(key->GetClassName(), "TDirectory") && std::strcmp(key->GetClassName(), "TDirectoryFile")))
      return {}; // the fetch says that there is none, or what stands there instead
   const std::int64_t size = size_now(file);
   RecordBytes dir;
   // a directory's record is never compressed
   if (key->GetObjlen() != key->GetNbytes() - key->GetKeylen() || key->GetKeylen() <= 0)
      return Form("the record of \"%s\" is damaged (%d bytes, a key of %d, an object of %d)", name,
                  key->GetNbytes(), key->GetKeylen(), key->GetObjlen());
   if (!read_record(file, key->GetSeekKey(), key->GetNbytes(), dir))
      return Form("the record of \"%s\" (%d bytes at byte %lld) is not within the file's %lld bytes", name,
                  key->GetNbytes(), key->GetSeekKey(), static_cast<long long>(size));
   dir.at = key->GetKeylen();
   const std::int64_t version = dir.number(2);
   dir.number(4 + 4); // created, modified
   const std::int64_t keys_bytes = dir.number(4);
   dir.number(4); // bytes of its name
   const std::size_t seek = version > 1000 ? 8 : 4;
   dir.number(seek + seek); // itself, its parent
   const std::int64_t keys_seek = dir.number(seek);
   if (!dir.ok)
      return Form("the record of \"%s\" is too short", name);
   if (keys_seek == 0)
      return {}; // no keys: the fetch says that there is no tree
   RecordBytes keys;
   if (!read_record(file, keys_seek, keys_bytes, keys))
      return Form("the list of keys of \"%s\" (%lld bytes at byte %lld) is not within the file's %lld bytes", name,
                  static_cast<long long>(keys_bytes), static_cast<long long>(keys_seek), static_cast<long long>(size));
   skip_key(keys);
   const std::int64_t count = keys.number(4);
   for (std::int64_t k = 0; k < count && keys.ok; ++k)
      skip_key(keys);
   return keys.ok && count >= 0 ? "" : Form("the list of keys of \"%s\" is damaged", name);
}

// Why the file's header would make the framework's open fail inside itself, or empty. TFile::Open
// reads the streamer-info record where the header places it and hashes what follows the record's
// key: a length shorter than that key makes the hash's length negative, and the process crashes.
// A local file's first bytes, and that key, are read here first; a remote file's are the server's.
std::string header_unreadable(const char *filename)
{
   if (!filename || is_remote_name(filename))
      return {};
   const int fd = open(filename, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
   if (fd < 0)
      return {}; // the framework says that it cannot open it
   struct stat st;
   RecordBytes head;
   head.bytes.assign(64, 0);
   const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
   const ssize_t got = regular ? pread(fd, head.bytes.data(), head.bytes.size(), 0) : -1;
   if (got < 4 || std::memcmp(head.bytes.data(), "root", 4) != 0) {
      close(fd);
      return {}; // no ROOT file: the framework refuses it
   }
   head.bytes.resize(got);
   head.at = 4;
   const std::int64_t version = head.number(4);
   const std::size_t seek = version >= 1000000 ? 8 : 4; // a large file's seeks
   head.number(4);                                      // where the first record begins
   head.number(seek + seek);                            // its end, the free segments' record
   head.number(4 + 4 + 4 + 1 + 4);                      // their bytes and number, the name's, units, compression
   const std::int64_t info_seek = head.number(seek);
   const std::int64_t info_bytes = head.number(4);
   // the key's own length, at the same place in every key
   unsigned char key[16];
   const bool keyed = head.ok && info_seek > 0 && info_seek <= st.st_size - std::int64_t(sizeof key) &&
                      pread(fd, key, sizeof key, info_seek) == std::int64_t(sizeof key);
   close(fd);
   if (!keyed)
      return {}; // no such record within the file: the framework refuses the file
   const int key_length = std::int16_t(key[14] << 8 | key[15]);
   if (info_bytes >= key_length && key_length > 0)
      return {};
   return Form("the file's header gives its streamer-info record %lld bytes, fewer than the %d of that record's key",
               static_cast<long long>(info_bytes), key_length);
}

// ROOT's compressed blocks follow a basket's key: each a 9-byte header (the algorithm's two
// letters, its method, then the block's compressed and uncompressed sizes, 3 bytes each, the
// lowest first) and its data.
constexpr int kBlockHeader = 9;

bool block_tag(const unsigned char *p)
{
   for (const char *tag : {"ZL", "XZ", "L4", "ZS", "CS"})
      if (p[0] == tag[0] && p[1] == tag[1])
         return true;
   return false;
}

std::int64_t three_bytes(const unsigned char *p)
{
   return std::int64_t(p[0]) | std::int64_t(p[1]) << 8 | std::int64_t(p[2]) << 16;
}

// Why basket k of the branch must not be handed to the framework's reader, or empty. The reader
// sizes its buffer from the key's object length before it looks at the data, and keeps a basket
// whose read failed for good: the key must agree with the tree's record of the basket and lie in
// the file as it is now, and a compressed basket's blocks must fill its bytes exactly and add up
// to that length, so that what the reader allocates is what the basket's bytes can give.
std::string basket_unreadable(TBranch &branch, TFile &file, Int_t k)
{
   const Long64_t seek = branch.GetBasketSeek(k);
   const Int_t bytes = branch.GetBasketBytes() ? branch.GetBasketBytes()[k] : 0;
   RecordBytes key;
   const Long64_t size = size_now(file);
   if (seek <= 0 || bytes <= kBlockHeader || seek > size - bytes ||
       !read_record(file, seek, std::min<Int_t>(bytes, 160), key))
      return Form("basket %d (%d bytes at byte %lld) is not within the file's %lld bytes", k, bytes, seek,
                  static_cast<long long>(size));
   const std::int64_t nbytes = key.number(4);
   key.number(2); // version
   const std::int64_t objlen = key.number(4);
   key.number(4); // date
   const std::int64_t keylen = key.number(2);
   if (nbytes != bytes || keylen < 18 || keylen > nbytes || objlen < 0)
      return Form("basket %d has a damaged key", k);
   if (objlen <= nbytes - keylen)
      return {}; // stored as it is: the reader allocates the basket's own bytes
   std::int64_t at = keylen, given = 0;
   while (given < objlen) {
      unsigned char header[kBlockHeader];
      if (at > nbytes - kBlockHeader)
         return Form("basket %d: its blocks end before its %lld bytes", k, static_cast<long long>(objlen));
      if (at + kBlockHeader <= std::int64_t(key.bytes.size()))
         std::memcpy(header, key.bytes.data() + at, kBlockHeader);
      else if (file.ReadBuffer(reinterpret_cast<char *>(header), seek + at, kBlockHeader))
         return Form("basket %d: a block cannot be read", k);
      const std::int64_t in = kBlockHeader + three_bytes(header + 3), out = three_bytes(header + 6);
      if (!block_tag(header) || out == 0 || in > nbytes - at)
         return Form("basket %d has a damaged block at byte %lld", k, static_cast<long long>(seek + at));
      at += in;
      given += out;
   }
   if (given != objlen || at != nbytes)
      return Form("basket %d: its blocks give %lld bytes in %lld, its key %lld in %lld", k,
                  static_cast<long long>(given), static_cast<long long>(at), static_cast<long long>(objlen),
                  static_cast<long long>(nbytes));
   return {};
}

} // namespace vostrel_impl

#endif
