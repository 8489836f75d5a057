// Demo wrapper: saves the canvases that vostrel drew as <dir>/<name>.png. The analysis module
// itself writes no files; this runs after it, in batch mode.
#include <TCanvas.h>
#include <TError.h>
#include <TROOT.h>
#include <TString.h>

int save_canvases(const char *dir = ".")
{
   int saved = 0;
   for (TObject *obj : *gROOT->GetListOfCanvases()) {
      auto *canvas = static_cast<TCanvas *>(obj);
      canvas->SaveAs(TString::Format("%s/%s.png", dir, canvas->GetName()));
      ++saved;
   }
   if (saved != 5) {
      Error("save_canvases", "expected the five canvases of the analysis, found %d", saved);
      return 1;
   }
   return 0;
}
