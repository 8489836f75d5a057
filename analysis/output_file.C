// The files this module writes (see output_file.h).
#ifndef VOSTREL_OUTPUT_FILE_C
#define VOSTREL_OUTPUT_FILE_C
#include "output_file.h"
#include "literal_names.C"

#include <TSystem.h>
#include <TVirtualMonitoring.h>

#include <cerrno>
#include <mutex>

namespace vostrel_impl {

// The framework's own write sets the process's SIGINT action to "ignore" before each write and
// puts back, after it, the action that this thread saw before. Writes on several threads at once
// (the pool's lanes writing copies) then leave SIGINT ignored for good, and every switch to
// "ignore" discards a Ctrl-C that is pending, not yet taken by the command's interrupt thread: the
// run went on to the end. Here the write is the same without the switch; a write interrupted by a
// signal is tried again, as there.
class OutputFile : public LiteralFile {
public:
   using LiteralFile::LiteralFile;
   Bool_t WriteBuffer(const char *buf, Int_t len) override;
};

Bool_t OutputFile::WriteBuffer(const char *buf, Int_t len)
{
   if (!IsOpen() || !fWritable)
      return kTRUE;
   if (const Int_t cached = WriteBufferViaCache(buf, len))
      return cached == 2; // 1: taken by the write cache, 2: the cache failed
   Int_t written = -1;
   do
      written = SysWrite(fD, buf, len);
   while (written < 0 && TSystem::GetErrno() == EINTR);
   if (written < 0) {
      SetBit(kWriteError);
      SetWritable(kFALSE);
      SysError("WriteBuffer", "error writing to file %s (%d)", GetName(), written);
      return kTRUE;
   }
   if (written != len) {
      SetBit(kWriteError);
      Error("WriteBuffer", "error writing all requested bytes to file %s, wrote %d of %d", GetName(), written, len);
      return kTRUE;
   }
   fBytesWrite += written;
   fgBytesWrite += written;
   if (gMonitoringWriter)
      gMonitoringWriter->SendFileWriteProgress(this);
   return kFALSE;
}

TFile *create_output_file(const char *path, int compression)
{
   // The constructor writes the file's first record with the framework's own write, before the
   // override above is in place: its switch of SIGINT to "ignore" and back remains. The framework
   // keeps what it switches back to in one place for the whole process, so two lanes creating files
   // at once could leave SIGINT ignored for the rest of the run; one creation at a time cannot.
   static std::mutex creating;
   std::unique_lock<std::mutex> one_at_a_time(creating);
   const LiteralName literal(path, true);
   auto *file = new OutputFile(literal.name.c_str(), "RECREATE", "", compression);
   one_at_a_time.unlock();
   if (file->IsZombie()) {
      delete file;
      return nullptr;
   }
   if (literal.fd >= 0)
      file->SetName(path);
   return file;
}

} // namespace vostrel_impl

#endif
