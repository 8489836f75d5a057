// The root prompt runs this when started in this folder: `.L analysis/vostrel.C+` then builds under
// build/ (which make clean removes), never beside the source. PyROOT has its own (.rootlogon.py).
{
   gSystem->SetBuildDir(TString(gSystem->WorkingDirectory()) + "/build/aclic/prompt", true);
}
