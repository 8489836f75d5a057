// A compiled program linked against libvostrel: runs the analysis on one file, in batch mode.
//
//    build/cmake/run_vostrel events.root
#include "vostrel.h"

#include <TROOT.h>

#include <cstdio>

int main(int argc, char **argv)
{
   if (argc != 2) {
      std::fprintf(stderr, "usage: %s EVENTS.root\n", argv[0]);
      return 2;
   }
   gROOT->SetBatch(true); // the canvases are drawn off screen
   vostrel(argv[1]);
   return 0;
}
