// The compiled code of a run, built in root.exe (never inside Python, whose build would link the
// binding's own library): the module and the engine by ACLiC, for Dask's workers and for the
// framework in Python, and the runner, a program compiled from the same sources.
//
//    root.exe -l -b -q 'fullstats/engine/build.C("build/fullstats/VERSION", "")'
//
// Gives 0 when all three are in `folder`; a non-empty `flags` replaces ACLiC's optimisation flags
// (a sanitizer's build).
#include <TROOT.h>
#include <TString.h>
#include <TSystem.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vostrel_build {

// The framework's libraries that the runner calls itself; the module's own pull in the rest.
constexpr const char *kRunnerLibraries =
   "-lCore -lRIO -lTree -lHist -lGraf -lGpad -lMathCore -lPhysics -lThread -lImt";

std::string folder_of(const char *path)
{
   return gSystem->GetDirName(path).Data();
}

bool compile(const std::string &source)
{
   return gSystem->CompileMacro(source.c_str(), "k") == 1;
}

std::vector<std::string> lines_of(const TString &text)
{
   std::vector<std::string> lines;
   std::istringstream in(text.Data());
   for (std::string line; std::getline(in, line);)
      lines.push_back(line);
   return lines;
}

// The loader's own search path, as it says it when asked to trace a preload that fails: the
// framework's interpreter asks the same way at every start.
std::string library_search_path()
{
   for (const std::string &line : lines_of(gSystem->GetFromPipe("LD_DEBUG=libs LD_PRELOAD=DOESNOTEXIST ls /DOESNOTEXIST 2>&1")))
      if (line.find("(system search path)") != std::string::npos) {
         const std::string after = line.substr(line.rfind('=') + 1);
         return after.substr(0, after.find_first_of(" \t"));
      }
   return "";
}

// The compiler's folders of C++ headers, as the interpreter picks them from its verbose output.
std::string header_search_path()
{
   std::string path;
   bool listed = false;
   for (const std::string &line : lines_of(gSystem->GetFromPipe("LC_ALL=C c++ -xc++ -E -v /dev/null 2>&1"))) {
      listed = listed || line.rfind("#include", 0) == 0;
      if (listed && line.rfind(" /", 0) == 0 && line.find("++") != std::string::npos)
         path += (path.empty() ? "" : ":") + line.substr(1);
   }
   return path;
}

std::string literal(const std::string &text)
{
   std::string out = "\"";
   for (const char c : text)
      out += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
   return out + "\"";
}

bool write_framework_paths(const std::string &folder)
{
   std::ofstream out(folder + "/framework_paths.h");
   out << "// What the framework's interpreter would ask the loader and the compiler at each start\n"
       << "constexpr const char kLibrarySearchPath[] = " << literal(library_search_path()) << ";\n"
       << "constexpr const char kHeaderSearchPath[] = " << literal(header_search_path()) << ";\n";
   return out.good();
}

// The one class that the read needs a dictionary for (the daughters' vector<vector<int> >), from
// the CMake library's own selection: the framework's dictionary generator writes it and its
// compact description (librunner_rdict.pcm), which the interpreter reads beside the runner.
bool write_dictionary(const std::string &top, const std::string &folder)
{
   const std::string command = "cd " + folder + " && " + gROOT->GetBinDir().Data() +
                               "/rootcling -f runner_dict.cxx -s librunner -I" + top + " " + top +
                               "/analysis/vostrel.h " + top + "/analysis/LinkDef.h";
   return gSystem->Exec(command.c_str()) == 0;
}

std::string object_of(const std::string &source)
{
   const std::string base = gSystem->BaseName(source.c_str());
   return base.substr(0, base.rfind('.')) + ".o";
}

enum class Linked { with_framework, shared_alone };

// A program of plain compiled code, with ACLiC's own recipe for one ("cd ; compile ; link"), filled
// in as it fills in the one for a library: each source compiled on its own, side by side, then
// all linked with the framework's libraries that the code calls (or, `shared_alone`, as a shared
// library of none of the framework's).
bool program(const std::string &top, const std::string &folder, const std::vector<std::string> &sources,
             const std::string &name, Linked linked = Linked::with_framework)
{
   std::string objects;
   for (const std::string &source : sources) {
      objects += (objects.empty() ? "" : " ") + object_of(source);
      gSystem->Unlink((folder + "/" + object_of(source)).c_str());
   }
   const bool alone = linked == Linked::shared_alone;
   const std::string libs = alone ? "-shared"
                                  : "-L" + std::string(gROOT->GetLibDir().Data()) + " " + kRunnerLibraries +
                                       " -Wl,-rpath," + gROOT->GetLibDir().Data() + " -Wl,--allow-shlib-undefined";
   TString filled = gSystem->GetMakeExe();
   filled.ReplaceAll("$BuildDir", folder.c_str());
   filled.ReplaceAll("$Opt", (std::string(gSystem->GetFlagsOpt()) + (alone ? " -fPIC" : "")).c_str());
   filled.ReplaceAll("$IncludePath",
                     (std::string("-I") + gROOT->GetIncludeDir().Data() + " -I" + top + " -I" + folder).c_str());
   filled.ReplaceAll("$ObjectFiles", objects.c_str());
   filled.ReplaceAll("$ExeName", name.c_str());
   filled.ReplaceAll("$LinkedLibs", libs.c_str());
   const std::string recipe = filled.Data();
   const std::size_t at = recipe.find("$SourceFiles"), begin = recipe.rfind(';', at), end = recipe.find(';', at);
   std::string command;
   if (begin == std::string::npos || end == std::string::npos) { // not the shape known: one compiler for all
      std::string all;
      for (const std::string &source : sources)
         all += " " + source;
      command = TString(recipe.c_str()).ReplaceAll("$SourceFiles", all.c_str()).Data();
   } else {
      command = recipe.substr(0, begin) + ";";
      const std::string compile = recipe.substr(begin + 1, end - begin - 1);
      for (const std::string &source : sources)
         command += " (" + std::string(TString(compile.c_str()).ReplaceAll("$SourceFiles", source.c_str()).Data()) + ") &";
      command += " wait;" + recipe.substr(end + 1);
   }
   return gSystem->Exec(command.c_str()) == 0 && gSystem->AccessPathName((folder + "/" + name).c_str()) == kFALSE;
}

// The runner: the module, the engine and the dictionary as plain compiled code, so that nothing
// of ours goes through the interpreter when it starts.
bool link_runner(const std::string &top, const std::string &folder)
{
   return write_framework_paths(folder) && write_dictionary(top, folder) &&
          program(top, folder,
                  {top + "/analysis/vostrel.C", top + "/fullstats/engine/engine.C", top + "/fullstats/engine/runner.C",
                   top + "/fullstats/engine/linked_libraries.C", "runner_dict.cxx"},
                  "runner");
}

} // namespace vostrel_build

int build(const char *folder, const char *flags = "")
{
   using namespace vostrel_build;
   const std::string top = folder_of(folder_of(folder_of(__FILE__).c_str()).c_str());
   gSystem->SetBuildDir(folder, true);
   // only the libraries that the code uses: a sanitizer's build recorded the wheel's own copies of
   // system libraries too (libpcre2, libssl, ...), which the runner's loader cannot find from the
   // module's library, so its runner would not start
   if (flags && *flags)
      gSystem->SetFlagsOpt((std::string(flags) + " -Wl,--as-needed").c_str());
   for (const char *source : {"/analysis/vostrel.C", "/fullstats/engine/engine.C"})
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

// The command's Python front takes the signals through this library (fullstats/engine/ctrl_c.C),
// built before anything else and loaded before the framework.
int build_ctrl_c(const char *folder)
{
   using namespace vostrel_build;
   const std::string top = folder_of(folder_of(folder_of(__FILE__).c_str()).c_str());
   gSystem->mkdir(folder, true);
   return program(top, folder, {top + "/fullstats/engine/ctrl_c.C"}, "ctrl_c.so", Linked::shared_alone) ? 0 : 1;
}

// A benchmark's program of one source, built as the runner is (its floor of a compiled read).
int build_program(const char *folder, const char *source, const char *name)
{
   using namespace vostrel_build;
   const std::string top = folder_of(folder_of(folder_of(__FILE__).c_str()).c_str());
   gSystem->mkdir(folder, true);
   return program(top, folder, {source}, name) ? 0 : 1;
}
