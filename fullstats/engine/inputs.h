// The input files of a full-statistics run: names, shell-style patterns and lists, made absolute,
// and each file checked with the module's own setup and layout check before any event is read.
#ifndef VOSTREL_FULLSTATS_INPUTS_H
#define VOSTREL_FULLSTATS_INPUTS_H

#include "../../analysis/chunk.h"

#include <string>
#include <vector>

namespace vostrel_impl {

// The names that arguments give, and every problem of them (a line each), said all at once.
struct Named {
   Named() {} // not an aggregate: the interpreter would build it member by member
   std::vector<std::string> names;
   std::vector<std::string> problems;
};

// The names the arguments give, in their order: a name that exists is taken literally (a file
// called 'run[1].root' is that file), otherwise a pattern gives its matches sorted; a text file
// (.txt, .list) gives the names it lists one per line (blank lines and # comments skipped),
// relative to the list's own folder; a remote name passes through; local names made absolute.
Named expanded(const std::vector<std::string> &arguments);
// The same, each file once: the same file named twice is a problem, its events would count twice.
Named named(const std::vector<std::string> &arguments);
// The names of named(); its problems, joined by "; ", thrown as a RunError.
std::vector<std::string> expand(const std::vector<std::string> &arguments);

// One input as the run knows it before any event is read: its facts, or why it cannot be used
// (`error` and `uuid` keep the module's words and the file's own id even then).
struct InputFile : InputFacts {
   InputFile() {} // not an aggregate: the interpreter would build it member by member
   std::string name;
   std::string refused; // the line the command says of a file it cannot use, or empty
};

// What is said of a remote input that did not open: its server, and the client's words.
std::string unopened(const std::string &name, const std::string &error);
// Why the module refused a local file, from its errors (those said while checking it): a file that
// is not ROOT's at all, a missing directory or tree, or the layout's first fault.
std::string refusal(const std::string &name, const std::string &error);
// The line said of a refused file: its server's for a remote file that never opened.
std::string refused(const std::string &name, const std::string &error, const std::string &uuid);

// Each input checked, side by side (the module has said what is wrong of each it refuses): on
// two threads for local files, whose opens mostly wait for the framework's global lock, on all
// `threads` for remote ones, which mostly wait for their server.
std::vector<InputFile> inspect_all(const std::vector<std::string> &names, unsigned threads);
// The inputs that passed the check, in their order.
std::vector<InputFile> usable(const std::vector<InputFile> &found);

} // namespace vostrel_impl

#endif
