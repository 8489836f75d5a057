// Local file names as the user wrote them. The framework takes a name apart as a URL: '?' starts
// its options and '#' its anchor, so that "q?mark.root" would open "q". A local name holding
// either is handed to it as the descriptor of the file (or of the folder it is made in).
#ifndef VOSTREL_LITERAL_NAMES_H
#define VOSTREL_LITERAL_NAMES_H

#include <TFile.h>

#include <string>

namespace vostrel_impl {

// The name under which the framework reaches `path` itself, held while this lives: `path` when
// the framework takes it as it is; empty when it cannot be reached. `made`: a file still to be
// made, reached through its folder (its own name must hold neither character).
struct LiteralName {
   LiteralName(const char *path, bool made);
   ~LiteralName();
   LiteralName(const LiteralName &) = delete;
   LiteralName &operator=(const LiteralName &) = delete;
   std::string name;
   int fd = -1;
};

// A local file that the framework opened through a descriptor's name (LiteralName): asked
// about itself, it looks at its own descriptor, not at a name that is gone once it is open.
class LiteralFile : public TFile {
public:
   using TFile::TFile;
   Int_t SysStat(Int_t fd, Long_t *id, Long64_t *size, Long_t *flags, Long_t *modtime) override;
};

// TFile::Open of a local or remote name, a local one taken literally, the file then known by the
// name given.
TFile *open_literally(const char *filename, Option_t *option, Int_t compress = 101, Int_t netopt = 0);

} // namespace vostrel_impl

#endif
