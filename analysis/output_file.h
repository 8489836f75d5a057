// The files this module writes: the compact copies, their parts and the results of a run.
#ifndef VOSTREL_OUTPUT_FILE_H
#define VOSTREL_OUTPUT_FILE_H

#include <Compression.h>
#include <TFile.h>

namespace vostrel_impl {

// A new local file at `path` (replacing one there), as TFile::Open(path, "RECREATE") makes it,
// with the framework's compression setting `compression`; null when it cannot be made. Its
// writes leave the process's signal actions alone (see output_file.C). The caller owns it.
TFile *create_output_file(const char *path,
                          int compression = ROOT::RCompressionSetting::EDefaults::kUseCompiledDefault);

} // namespace vostrel_impl

#endif
