// The compiled code of a run, built by ACLiC in root.exe (never inside Python, whose build would
// link the binding's own library): the module, the engine, and the runner, a program linking both.
//
//    root.exe -l -b -q 'fullstats/build.C("build/fullstats/VERSION", "")'
//
// Gives 0 when all three are in `folder`; a non-empty `flags` replaces ACLiC's optimisation flags
// (a sanitizer's build).
#include <TROOT.h>
#include <TString.h>
#include <TSystem.h>

#include <cstdio>
#include <string>

namespace vostrel_build {

// The framework's libraries that the runner calls itself; the module's own pull in the rest.
constexpr const char *kRunnerLibraries = "-lCore -lRIO -lTree -lHist -lGraf -lGpad -lMathCore -lThread -lImt";

std::string folder_of(const char *path)
{
   return gSystem->GetDirName(path).Data();
}

bool compile(const std::string &source)
{
   return gSystem->CompileMacro(source.c_str(), "k") == 1;
}

// ACLiC's own recipe for a program, filled in as it fills in the one for a library.
bool link_runner(const std::string &top, const std::string &folder)
{
   const std::string libs = folder + "/vostrel_C.so " + folder + "/engine_C.so -L" + gROOT->GetLibDir().Data() +
                            " " + kRunnerLibraries + " -Wl,-rpath," + folder + " -Wl,-rpath," +
                            gROOT->GetLibDir().Data() + " -Wl,--allow-shlib-undefined";
   TString recipe = gSystem->GetMakeExe();
   recipe.ReplaceAll("$BuildDir", folder.c_str());
   recipe.ReplaceAll("$Opt", gSystem->GetFlagsOpt());
   recipe.ReplaceAll("$IncludePath", (std::string("-I") + gROOT->GetIncludeDir().Data() + " -I" + top).c_str());
   recipe.ReplaceAll("$SourceFiles", (top + "/fullstats/runner.C").c_str());
   recipe.ReplaceAll("$ObjectFiles", "runner.o");
   recipe.ReplaceAll("$ExeName", "runner");
   recipe.ReplaceAll("$LinkedLibs", libs.c_str());
   return gSystem->Exec(recipe.Data()) == 0 && gSystem->AccessPathName((folder + "/runner").c_str()) == kFALSE;
}

} // namespace vostrel_build

int build(const char *folder, const char *flags = "")
{
   using namespace vostrel_build;
   const std::string top = folder_of(folder_of(__FILE__).c_str());
   gSystem->SetBuildDir(folder, true);
   // only the libraries that the code uses: a sanitizer's build recorded the wheel's own copies of
   // system libraries too (libpcre2, libssl, ...), which the runner's loader cannot find from the
   // module's library, so its runner would not start
   if (flags && *flags)
      gSystem->SetFlagsOpt((std::string(flags) + " -Wl,--as-needed").c_str());
   for (const char *source : {"/analysis/vostrel.C", "/fullstats/engine.C"})
      if (!compile(top + source)) {
         std::fprintf(stderr, "ACLiC could not build %s%s\n", top.c_str(), source);
         return 1;
      }
   if (!link_runner(top, folder)) {
      std::fprintf(stderr, "the runner of %s could not be linked\n", folder);
      return 1;
   }
   return 0;
}
