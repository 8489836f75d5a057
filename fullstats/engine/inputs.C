#include "inputs.h"
#include "crash_notes.h"
#include "paths.h"
#include "results_file.h"
#include "run_error.h"
#include "text.h"

#include <ROOT/TSeq.hxx>
#include <ROOT/TThreadExecutor.hxx>
#include <TROOT.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <glob.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace vostrel_impl {

namespace {

constexpr std::size_t kListDepth = 64; // lists within lists: far beyond any use, well within the stack

bool is_list(const std::string &name)
{
   struct stat st {};
   return (ends_with(name, ".txt") || ends_with(name, ".list")) && ::stat(name.c_str(), &st) == 0 &&
          S_ISREG(st.st_mode);
}

bool lexists(const std::string &name)
{
   struct stat st {};
   return ::lstat(name.c_str(), &st) == 0;
}

bool is_pattern(const std::string &name)
{
   return name.find_first_of("*?[") != std::string::npos;
}

std::string trimmed(const std::string &line)
{
   const char *space = " \t\r\n\f\v";
   const std::size_t first = line.find_first_not_of(space);
   return first == std::string::npos ? "" : line.substr(first, line.find_last_not_of(space) - first + 1);
}

// The names a list holds, one a line; `problem` says why it could not be read.
std::vector<std::string> listed(const std::string &list, std::string &problem)
{
   std::ifstream in(list, std::ios::binary);
   std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   if (!in.good() && !in.eof()) {
      problem = list + ": cannot be read (" + std::strerror(errno) + ")";
      return {};
   }
   std::vector<std::string> names;
   for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find_first_of("\r\n", at), text.size());
      const std::string line = trimmed(text.substr(at, end - at));
      if (!line.empty() && line[0] != '#')
         names.push_back(line);
      at = end + 1;
   }
   return names;
}

// A pattern's matches sorted, backslashes taken literally, hidden files matched only by name.
std::vector<std::string> matches(const std::string &pattern)
{
   glob_t found{};
   std::vector<std::string> out;
   if (::glob(pattern.c_str(), GLOB_NOESCAPE | GLOB_NOSORT, nullptr, &found) == 0)
      out.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
   ::globfree(&found);
   std::sort(out.begin(), out.end());
   return out;
}

// `within`: the lists being read, each a list named by the one before it (their real paths): a
// list among them named again would be read for ever.
void expand_into(const std::vector<std::string> &arguments, Named &out, std::vector<std::string> &within)
{
   for (const std::string &arg : arguments) {
      if (is_remote_name(arg.c_str())) {
         out.names.push_back(arg);
      } else if (is_list(arg)) {
         const std::string real = real_path(arg);
         if (const auto again = std::find(within.begin(), within.end(), real); again != within.end()) {
            std::string cycle;
            for (auto list = again; list != within.end(); ++list)
               cycle += *list + " names ";
            out.problems.push_back(again + 1 == within.end() ? arg + ": the list names itself"
                                                             : arg + ": the lists name each other (" + cycle + *again + ")");
            continue;
         }
         if (within.size() >= kListDepth) {
            out.problems.push_back(arg + ": lists within lists deeper than " + std::to_string(kListDepth));
            continue;
         }
         std::string problem;
         std::vector<std::string> names = listed(arg, problem);
         if (!problem.empty())
            out.problems.push_back(problem);
         else if (names.empty())
            out.problems.push_back(arg + ": the list names no file");
         const std::string here = parent_of(absolute_path(arg));
         for (std::string &name : names)
            if (!is_remote_name(name.c_str()) && !starts_with(name, "/"))
               name = (here == "/" ? "/" : here + "/") + name;
         within.push_back(real);
         expand_into(names, out, within);
         within.pop_back();
      } else if (!lexists(arg) && is_pattern(arg)) {
         const std::vector<std::string> found = matches(arg);
         if (found.empty())
            out.problems.push_back(arg + ": no file matches the pattern");
         for (const std::string &name : found)
            out.names.push_back(absolute_path(name));
      } else {
         out.names.push_back(absolute_path(arg));
      }
   }
}

// What stands at a local name that is no file to read, as the line about it says; empty for a file.
std::string not_a_file(const std::string &name)
{
   struct stat st {};
   if (::stat(name.c_str(), &st) != 0)
      return "no such file";
   if (S_ISDIR(st.st_mode))
      return "a folder, not a file: name its files, or a quoted pattern such as '" + name + "/*.root'";
   return S_ISREG(st.st_mode) ? "" : "not a regular file (a pipe, a socket or a device)";
}

// The inputs checked on `threads` threads, each with the module's own setup and layout check.
void inspect_side_by_side(const std::vector<std::string> &names, unsigned threads, std::vector<InputFacts> &facts,
                          std::vector<int> &ok)
{
   facts.assign(names.size(), {});
   ok.assign(names.size(), 0);
   if (names.empty())
      return;
   std::atomic<std::size_t> next{0};
   ROOT::EnableThreadSafety();
   const MessageHandlersOff quiet;
   const auto lanes = static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), names.size()));
   ROOT::TThreadExecutor pool(lanes);
   pool.Foreach(
      [&](unsigned) {
         for (std::size_t k = next++; k < names.size(); k = next++) {
            note_chunk(names[k].c_str(), 0, 0);
            ok[k] = inspect_input(names[k].c_str(), facts[k]);
            note_chunk("", 0, 0);
         }
      },
      ROOT::TSeqU(lanes));
}

} // namespace

Named expanded(const std::vector<std::string> &arguments)
{
   Named out;
   std::vector<std::string> within;
   expand_into(arguments, out, within);
   return out;
}

Named named(const std::vector<std::string> &arguments)
{
   Named all = expanded(arguments), out;
   out.problems = std::move(all.problems);
   std::set<std::string> seen;
   for (const std::string &name : all.names) {
      const std::string key = is_remote_name(name.c_str()) ? name : real_path(name);
      if (!seen.insert(key).second)
         out.problems.push_back(name + ": named more than once");
      else
         out.names.push_back(name);
   }
   return out;
}

std::vector<std::string> expand(const std::vector<std::string> &arguments)
{
   Named out = named(arguments);
   if (!out.problems.empty()) {
      std::string all;
      for (const std::string &problem : out.problems)
         all += (all.empty() ? "" : "; ") + problem;
      throw RunError(all);
   }
   return out.names;
}

std::string unopened(const std::string &name, const std::string &error)
{
   std::string words = trimmed(error.substr(0, error.find("; cannot open input file")));
   // the server as a URL names it: after the scheme's "://", up to its path, query or fragment
   const std::size_t scheme = name.find("://");
   const std::string after = scheme == std::string::npos ? "" : name.substr(scheme + 3);
   std::string server = after.substr(0, after.find_first_of("/?#"));
   server = server.substr(server.find('@') + 1); // without the user's name and password
   return "cannot be opened from its server " + (server.empty() ? name : server) + " (" +
          (words.empty() ? "no answer" : words) + ")";
}

std::string refusal(const std::string &name, const std::string &error)
{
   if (is_remote_name(name.c_str()))
      return "not an event file of the expected layout (see the error above)";
   int unread = 0;
   const bool root = starts_as_root_file(name, unread);
   if (unread)
      return std::string("cannot be read (") + std::strerror(unread) + ")";
   if (!root)
      return "not a ROOT file" + std::string(ends_with(name, ".root") ? "" : " (a list of files is read as one when its name ends in .txt or .list)");
   std::vector<std::string> own, framework;
   const std::string mine = name + ": ";
   for (std::size_t at = 0; !error.empty() && at <= error.size();) {
      const std::size_t end = std::min(error.find("; ", at), error.size());
      const std::string e = error.substr(at, end - at);
      if (starts_with(e, mine))
         own.push_back(e.substr(mine.size())); // the module's, naming the file
      else if (e.find("cannot open input file") == std::string::npos)
         framework.push_back(e);
      at = end + 2;
   }
   if (own.empty()) // the framework's own words on a ROOT file that does not open
      return "cannot be opened as a ROOT file" + (framework.empty() ? "" : ": " + framework[0]);
   const std::string &first = own[0];
   // opened by the module, so safe to open again: no events, perhaps a results file of this command
   if (starts_with(first, "no directory ") && is_results_file(name))
      return "a results file of this command, not events: add results files up with --merge, or see what one "
             "holds with --describe";
   return starts_with(first, "branch ") || starts_with(first, "tree ") ? "layout: " + first : first;
}

std::string refused(const std::string &name, const std::string &error, const std::string &uuid)
{
   if (is_remote_name(name.c_str()) && uuid.empty()) // never opened: its server, not its layout
      return unopened(name, error);
   return refusal(name, error);
}

std::vector<InputFile> inspect_all(const std::vector<std::string> &names, unsigned threads)
{
   const bool remote =
      std::any_of(names.begin(), names.end(), [](const std::string &n) { return is_remote_name(n.c_str()); });
   // 15 threads opening local files took ten times as long as two
   const unsigned lanes = remote ? threads : std::min(threads, 2u);
   std::vector<InputFile> found(names.size());
   std::vector<std::size_t> first, rest;
   for (std::size_t k = 0; k < names.size(); ++k) {
      found[k].name = names[k];
      const bool served = is_remote_name(names[k].c_str()); // by a server: nothing to look at here
      if (!served)
         found[k].refused = not_a_file(names[k]);
      if (!found[k].refused.empty())
         continue;
      // The framework's remote client starts up on its first open, reading the environment as
      // another thread's open does (a crash in about 30 runs): one remote file is checked alone first.
      if (served && first.empty())
         first.push_back(k);
      else
         rest.push_back(k);
   }
   for (const auto &[batch, on] : {std::make_pair(first, 1u), std::make_pair(rest, lanes)}) {
      std::vector<std::string> these;
      for (std::size_t k : batch)
         these.push_back(names[k]);
      std::vector<InputFacts> facts;
      std::vector<int> ok;
      inspect_side_by_side(these, on, facts, ok);
      for (std::size_t j = 0; j < batch.size(); ++j) {
         InputFile &f = found[batch[j]];
         static_cast<InputFacts &>(f) = std::move(facts[j]);
         if (!ok[j])
            f.refused = refused(f.name, f.error, f.uuid);
      }
   }
   return found;
}

std::vector<InputFile> usable(const std::vector<InputFile> &found)
{
   std::vector<InputFile> out;
   for (const InputFile &f : found)
      if (f.refused.empty())
         out.push_back(f);
   return out;
}

} // namespace vostrel_impl
