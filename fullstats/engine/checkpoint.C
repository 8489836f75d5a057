#include "checkpoint.h"
#include "checkpoint_key.h"
#include "stored_zip.h"
#include "copies.h"
#include "destinations.h"
#include "own_files.h"
#include "sha256.h"
#include "run_error.h"
#include "say.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace vostrel_impl {

// The stored file: the magic, the key's and the result's lengths (big-endian 64 bits each), the
// key (key_bytes), the result as the framework's zlib blocks, then the sha256 of everything
// before it, so that a torn or altered file never reads as whole.
constexpr char kCheckpointMagic[] = "fullstats checkpoint 2\n";
constexpr std::size_t kMagicSize = sizeof(kCheckpointMagic) - 1;
constexpr std::size_t kFixedSize = kMagicSize + 16;
// The first `count` characters of a UTF-8 text, never half of one.
std::string first_characters(const std::string &text, std::size_t count)
{
   std::size_t at = 0;
   for (std::size_t n = 0; at < text.size() && n < count; ++n)
      do
         ++at;
      while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80);
   return text.substr(0, at);
}

// The input's stored files, without their suffix.
std::string stored_stem(const std::string &folder, const std::string &name)
{
   std::string trimmed = name;
   while (!trimmed.empty() && trimmed.back() == '/')
      trimmed.pop_back();
   std::string base = first_characters(copy_name(trimmed), 80); // a remote name's without its query
   if (base.empty())
      base = "input";
   const Digest d = sha256(reinterpret_cast<const unsigned char *>(name.data()), name.size());
   return (folder.empty() ? "" : folder + (folder.back() == '/' ? "" : "/")) + base + "." + hex_of(d, 16);
}

std::string checkpoint_path(const std::string &folder, const std::string &name)
{
   return stored_stem(folder, name) + kCheckpointSuffix;
}

std::string copy_mark_path(const std::string &folder, const std::string &name)
{
   return stored_stem(folder, name) + kCopyMarkSuffix;
}

std::vector<std::string> copies_to_resume(const Checkpoint &c, bool copying, const std::vector<std::string> &names)
{
   if (c.folder.empty() || !copying || !std::filesystem::is_directory(c.folder) || !open_to_others(c.folder).empty())
      return {};
   return resumable_copies(c.folder, names);
}

void start_checkpoint(Checkpoint &c, const Destinations &d, const std::vector<std::string> &names,
                      const std::vector<std::string> &copies)
{
   c.keys.clear();
   c.before.clear();
   if (c.folder.empty())
      return;
   c.made = !exists(c.folder, false);
   start_checkpoint_folder(d, names, copies);
   // the inputs that have a copy, side by side with it
   mark_copies(c.folder, {names.begin(), names.begin() + std::min(names.size(), copies.size())}, copies);
   for (const std::string &name : names)
      c.before[name] = is_remote_name(name.c_str()) ? FileIdentity{} : file_identity(name);
}

void forget_checkpoint(const Checkpoint &c)
{
   std::error_code ignored;
   if (c.made)
      std::filesystem::remove_all(c.folder, ignored);
}

void say_taken(const Checkpoint &c, std::size_t taken, std::size_t files)
{
   if (!c.folder.empty())
      say(std::to_string(taken) + " of " + std::to_string(files) + " files taken from the checkpoint " + c.folder);
}

void set_checkpoint_keys(Checkpoint &c, const std::string &module, const std::string &variation_lines,
                         const std::vector<std::string> &names, const std::vector<std::string> &uuids,
                         const std::vector<Long64_t> &entries, const std::vector<std::string> &copies,
                         const std::vector<Long64_t> &chunk_files, const std::vector<Long64_t> &chunk_firsts,
                         const std::vector<Long64_t> &chunk_lasts)
{
   if (c.folder.empty())
      return;
   std::vector<std::string> variations;
   for (std::size_t at = 0; at < variation_lines.size();) {
      const std::size_t end = std::min(variation_lines.find('\n', at), variation_lines.size());
      variations.push_back(variation_lines.substr(at, end - at));
      at = end + 1;
   }
   c.keys.assign(names.size(), {});
   for (std::size_t k = 0; k < names.size(); ++k) {
      CheckpointKey &key = c.keys[k];
      key.module = module;
      key.name = names[k];
      if (const auto found = c.before.find(names[k]); found != c.before.end())
         key.input = found->second;
      key.uuid = uuids.at(k);
      key.entries = entries.at(k);
      key.copied = !copies.at(k).empty();
      key.copy = copies[k];
      key.copy_identity = file_identity(copies[k]);
      key.variations = variations;
   }
   for (std::size_t j = 0; j < chunk_files.size(); ++j) {
      CheckpointKey &key = c.keys.at(static_cast<std::size_t>(chunk_files[j]));
      key.first = key.read ? std::min(key.first, chunk_firsts.at(j)) : chunk_firsts.at(j);
      key.end = key.read ? std::max(key.end, chunk_lasts.at(j)) : chunk_lasts.at(j);
      key.read = true;
   }
}

std::vector<unsigned char> encoded(const CheckpointKey &key, const std::vector<unsigned char> &data)
{
   const std::vector<unsigned char> head = key_bytes(key);
   const std::vector<unsigned char> body = compressed(data);
   std::vector<unsigned char> out(kCheckpointMagic, kCheckpointMagic + kMagicSize);
   put_length(out, head.size());
   put_length(out, body.size());
   out.insert(out.end(), head.begin(), head.end());
   out.insert(out.end(), body.begin(), body.end());
   const Digest d = sha256(out.data(), out.size());
   out.insert(out.end(), d.begin(), d.end());
   return out;
}

// A stored file's bytes read as a checkpoint: an empty text, or why they are none.
std::string decoded(const std::vector<unsigned char> &blob, CheckpointKey &key, std::vector<unsigned char> &data)
{
   if (blob.size() < kMagicSize || std::memcmp(blob.data(), kCheckpointMagic, kMagicSize) != 0)
      return "not a checkpoint file";
   if (blob.size() < kFixedSize + kDigestSize)
      return std::to_string(blob.size()) + " bytes, too short";
   const std::uint64_t head = length_at(blob, kMagicSize), size = length_at(blob, kMagicSize + 8);
   const std::uint64_t room = blob.size() - kFixedSize - kDigestSize;
   if (head > room || size > room || head + size != room) {
      const bool sayable = head <= UINT64_MAX / 2 && size <= UINT64_MAX / 2; // the sum fits, to be said
      return std::to_string(blob.size()) + " bytes where its lengths say " +
             (sayable ? std::to_string(kFixedSize + head + size + kDigestSize) : std::string("more"));
   }
   const Digest d = sha256(blob.data(), blob.size() - kDigestSize);
   if (std::memcmp(d.data(), blob.data() + blob.size() - kDigestSize, kDigestSize) != 0)
      return "its checksum does not match";
   if (!key_from(blob, kFixedSize, kFixedSize + head, key))
      return "its key is of another form";
   std::string why;
   if (!decompressed(blob.data() + kFixedSize + head, size, data, why))
      return "its result does not decompress: " + why;
   return "";
}

bool read_checkpoint(const std::string &path, CheckpointKey &key, std::vector<unsigned char> &data, std::string &why)
{
   std::vector<unsigned char> blob;
   if (!read_own_file(path, kStoredLimit, blob, why))
      return false;
   why = decoded(blob, key, data);
   return why.empty();
}

std::string span(const CheckpointKey &k)
{
   return k.read ? "entries " + std::to_string(k.first) + " to " + std::to_string(k.end - 1) : "no entries";
}

std::string size_text(const FileIdentity &id)
{
   return id.known ? std::to_string(id.size) : "None";
}

bool same(const FileIdentity &a, const FileIdentity &b)
{
   return a.known == b.known && (!a.known || (a.size == b.size && a.mtime_ns == b.mtime_ns));
}

// What differs between the stored key and the wanted one, in words, joined by "; ".
std::string changes(const CheckpointKey &was, const CheckpointKey &now)
{
   std::vector<std::string> said;
   if (was.module != now.module)
      said.push_back("the module changed from version " + was.module + " to " + now.module);
   if (was.name != now.name)
      said.push_back("it was made of " + was.name);
   if (was.input.known != now.input.known || was.input.size != now.input.size)
      said.push_back("its size changed from " + size_text(was.input) + " to " + size_text(now.input) + " bytes");
   if (was.input.known != now.input.known || was.input.mtime_ns != now.input.mtime_ns)
      said.push_back("its modification time changed");
   if (was.uuid != now.uuid)
      said.push_back("its UUID changed from " + was.uuid + " to " + now.uuid);
   if (was.entries != now.entries)
      said.push_back("its entries changed from " + std::to_string(was.entries) + " to " + std::to_string(now.entries));
   if (was.read != now.read || (now.read && (was.first != now.first || was.end != now.end)))
      said.push_back("what is read changed from " + span(was) + " to " + span(now));
   if (was.variations != now.variations)
      said.push_back("the variations evaluated beside the nominal choices changed");
   // a result made with --slim holds only while its copy is in place as it was made
   if (now.copied && !(was.copied && was.copy == now.copy && same(was.copy_identity, now.copy_identity)))
      said.push_back(!was.copied                ? "no compact copy was made with it"
                     : !now.copy_identity.known ? "its compact copy " + now.copy + " is missing"
                                                : "its compact copy " + now.copy + " changed");
   std::string text;
   for (const std::string &s : said)
      text += (text.empty() ? "" : "; ") + s;
   return text;
}

bool take_stored_result(const Checkpoint &c, std::size_t k, ChunkResult &into)
{
   if (c.folder.empty())
      return false;
   const CheckpointKey &wanted = c.keys.at(k);
   const std::string &name = wanted.name, path = checkpoint_path(c.folder, name);
   CheckpointKey stored;
   std::vector<unsigned char> data;
   std::string why;
   if (!read_checkpoint(path, stored, data, why)) {
      if (!why.empty())
         say(name + ": its checkpoint " + path + " cannot be read (" + why + "); ignored, running it again");
      return false;
   }
   if (const std::string changed = changes(stored, wanted); !changed.empty()) {
      say(name + ": its checkpoint is stale (" + changed + "); running it again");
      return false;
   }
   if (!chunk_from_bytes(reinterpret_cast<const char *>(data.data()), data.size(), into) || !into.failure.empty() ||
       !into.slim_error.empty()) {
      say(name + ": its checkpoint " + path + " cannot be read (its result does not read back); ignored, running it "
                                              "again");
      return false;
   }
   // its messages said again, as the run that read it said them, a line each
   for (const auto &message : into.messages)
      for (std::size_t at = 0;;) {
         const std::size_t end = message.second.find('\n', at);
         say(name + ": " + message.second.substr(at, end == std::string::npos ? std::string::npos : end - at));
         if (end == std::string::npos)
            break;
         at = end + 1;
      }
   return true;
}

// A temporary name beside `final`, unique among the runs that may write there at once.
std::string temporary_beside(const std::string &final)
{
   std::random_device random;
   char tag[16];
   std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(random()));
   return final + "." + std::to_string(::getpid()) + "-" + tag + kPartSuffix;
}

// The rename made durable; some shared file systems cannot sync a folder, and need not.
void sync_folder(const std::string &folder)
{
   const int fd = ::open(folder.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0)
      return;
   ::fsync(fd);
   ::close(fd);
}

// `bytes` written to the new file `temporary`, synced, and renamed to `final`; an empty text, or
// what failed. Nothing is left under the temporary name.
std::string write_renamed(const std::string &temporary, const std::string &final, const unsigned char *bytes,
                          std::size_t size, bool synced)
{
   const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
   if (fd < 0)
      return os_error(errno, temporary);
   std::string failed;
   for (std::size_t done = 0; done < size && failed.empty();) {
      const ssize_t n = ::write(fd, bytes + done, size - done);
      if (n < 0 && errno == EINTR)
         continue;
      if (n <= 0)
         failed = os_error(n < 0 ? errno : ENOSPC);
      else
         done += static_cast<std::size_t>(n);
   }
   if (failed.empty() && synced && ::fsync(fd) != 0)
      failed = os_error(errno);
   if (::close(fd) != 0 && failed.empty())
      failed = os_error(errno);
   if (failed.empty() && std::rename(temporary.c_str(), final.c_str()) != 0)
      failed = os_error(errno, temporary) + " -> '" + final + "'";
   if (!failed.empty())
      std::remove(temporary.c_str());
   return failed;
}

void store_checkpoint(const std::string &folder, const CheckpointKey &key, const std::vector<unsigned char> &data)
{
   const std::string final = checkpoint_path(folder, key.name);
   const std::vector<unsigned char> blob = encoded(key, data);
   if (const std::string failed = write_renamed(temporary_beside(final), final, blob.data(), blob.size(), true);
       !failed.empty())
      throw RunError("cannot keep the result of " + key.name + " in --checkpoint " + folder + ": " + failed);
   sync_folder(folder);
}

bool keep_result(const Checkpoint &c, std::size_t k, const ChunkResult &result, const std::string &copy)
{
   if (c.folder.empty())
      return false;
   if (k >= c.keys.size())
      throw RunError("the checkpoint has no file " + std::to_string(k));
   CheckpointKey key = c.keys[k];
   if (!is_remote_name(key.name.c_str()) && !same(file_identity(key.name), key.input)) {
      say(key.name + ": changed during the run; its result is not kept in the checkpoint");
      return false;
   }
   if (!copy.empty()) {
      key.copied = true;
      key.copy = copy;
      key.copy_identity = file_identity(copy);
   }
   store_checkpoint(c.folder, key, chunk_to_bytes(result));
   return true;
}

// A copy mark: the input's name, a NUL (which no name holds), the copy's.
std::string mark_text(const std::string &name, const std::string &copy)
{
   return name + '\0' + copy;
}

// The copy that a run with this checkpoint set out to write of this input, or empty.
std::string marked_copy(const std::string &folder, const std::string &name)
{
   std::vector<unsigned char> bytes;
   std::string why;
   if (!read_own_file(copy_mark_path(folder, name), kStoredLimit, bytes, why))
      return "";
   const std::string text(bytes.begin(), bytes.end()), before = name + '\0';
   if (text.compare(0, before.size(), before) != 0 || text.find('\0', before.size()) != std::string::npos)
      return "";
   return text.substr(before.size());
}

void mark_copies(const std::string &folder, const std::vector<std::string> &names,
                 const std::vector<std::string> &copies)
{
   for (std::size_t k = 0; k < names.size(); ++k) {
      const std::string mark = copy_mark_path(folder, names[k]), text = mark_text(names[k], copies.at(k));
      if (marked_copy(folder, names[k]) == copies[k]) // written as it is already: a rerun's
         continue;
      if (const std::string failed = write_renamed(temporary_beside(mark), mark,
                                                   reinterpret_cast<const unsigned char *>(text.data()), text.size(),
                                                   false);
          !failed.empty())
         throw RunError("--checkpoint " + folder + ": cannot note the copies to be made: " + failed);
   }
}

std::vector<std::string> resumable_copies(const std::string &folder, const std::vector<std::string> &names)
{
   std::vector<std::string> lines;
   for (const std::string &name : names) {
      CheckpointKey stored;
      std::vector<unsigned char> data;
      std::string why;
      const bool made = read_checkpoint(checkpoint_path(folder, name), stored, data, why) && stored.copied;
      if (made && same(file_identity(stored.copy), stored.copy_identity))
         lines.push_back(real_path(stored.copy));
      else if (!made)
         if (const std::string marked = marked_copy(folder, name); !marked.empty())
            lines.push_back(real_path(marked));
   }
   return lines;
}

} // namespace vostrel_impl
