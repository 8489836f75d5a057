#include "checkpoint_key.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vostrel_impl {

void put_length(std::vector<unsigned char> &out, std::uint64_t n)
{
   for (int b = 7; b >= 0; --b)
      out.push_back(static_cast<unsigned char>(n >> (8 * b)));
}

std::uint64_t length_at(const std::vector<unsigned char> &in, std::size_t at)
{
   std::uint64_t n = 0;
   for (int b = 0; b < 8; ++b)
      n = n << 8 | in[at + b];
   return n;
}

// The key's fields in their order: a text as its length and bytes, a number as 64 bits, a flag
// as a byte before what it guards; all of it big-endian.
struct KeyWriter {
   std::vector<unsigned char> out;
   void number(Long64_t n) { put_length(out, static_cast<std::uint64_t>(n)); }
   void flag(bool on) { out.push_back(on ? 1 : 0); }
   void text(const std::string &t)
   {
      put_length(out, t.size());
      out.insert(out.end(), t.begin(), t.end());
   }
   void identity(const FileIdentity &id)
   {
      flag(id.known);
      number(id.size);
      number(id.mtime_ns);
   }
};

// Reads what KeyWriter wrote, never past the end; `ok` turns false at the first field that is
// not there or not of its form.
struct KeyReader {
   const std::vector<unsigned char> &in;
   std::size_t at;
   std::size_t end;
   bool ok = true;
   bool has(std::uint64_t n) { return ok = ok && n <= end - at; }
   Long64_t number()
   {
      if (!has(8))
         return 0;
      at += 8;
      return static_cast<Long64_t>(length_at(in, at - 8));
   }
   bool flag()
   {
      if (!has(1))
         return false;
      const unsigned char b = in[at++];
      ok = ok && b <= 1;
      return b == 1;
   }
   std::string text()
   {
      const auto n = static_cast<std::uint64_t>(number());
      if (!has(n))
         return "";
      at += n;
      return std::string(in.begin() + (at - n), in.begin() + at);
   }
   FileIdentity identity()
   {
      FileIdentity id;
      id.known = flag();
      id.size = number();
      id.mtime_ns = number();
      return id;
   }
};

std::vector<unsigned char> key_bytes(const CheckpointKey &key)
{
   KeyWriter w;
   w.text(key.module);
   w.text(key.name);
   w.identity(key.input);
   w.text(key.uuid);
   w.number(key.entries);
   w.flag(key.read);
   w.number(key.first);
   w.number(key.end);
   w.flag(key.copied);
   w.text(key.copy);
   w.identity(key.copy_identity);
   w.number(static_cast<Long64_t>(key.variations.size()));
   for (const std::string &v : key.variations)
      w.text(v);
   return w.out;
}

// The key read back from in[at, end); false for one of another form.
bool key_from(const std::vector<unsigned char> &in, std::size_t at, std::size_t end, CheckpointKey &key)
{
   KeyReader r{in, at, end};
   key = {};
   key.module = r.text();
   key.name = r.text();
   key.input = r.identity();
   key.uuid = r.text();
   key.entries = r.number();
   key.read = r.flag();
   key.first = r.number();
   key.end = r.number();
   key.copied = r.flag();
   key.copy = r.text();
   key.copy_identity = r.identity();
   const Long64_t variations = r.number();
   for (Long64_t k = 0; r.ok && k < variations; ++k)
      key.variations.push_back(r.text());
   return r.ok && variations >= 0 && r.at == end;
}

} // namespace vostrel_impl

