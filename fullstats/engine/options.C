#include "options.h"
#include "run_error.h"

#include <sched.h>

#include <cstdlib>
#include <functional>
#include <map>

namespace vostrel_impl {

namespace {

Long64_t number(const std::string &name, const std::string &text)
{
   char *end = nullptr;
   const long long value = std::strtoll(text.c_str(), &end, 10);
   if (text.empty() || *end || value < 0)
      throw RunError("the runner was given --" + name + "=" + text + ": not a count");
   return value;
}

} // namespace

RunOptions read_options(const std::vector<std::string> &words)
{
   RunOptions o;
   using Set = std::function<void(const std::string &)>;
   const auto flag = [](bool &b) { return Set([&b](const std::string &) { b = true; }); };
   const auto text = [](std::string &s) { return Set([&s](const std::string &v) { s = v; }); };
   const std::map<std::string, Set> known{
      {"threads", [&](const std::string &v) { o.threads = static_cast<unsigned>(number("threads", v)); }},
      {"serial", flag(o.serial)},
      {"chunk-entries", [&](const std::string &v) { o.chunk_entries = number("chunk-entries", v); }},
      {"entries", [&](const std::string &v) { o.entries = number("entries", v); }},
      {"skip-bad-files", flag(o.skip_bad_files)},
      {"output", text(o.output)},
      {"plots", text(o.plots)},
      {"force", flag(o.force)},
      {"progress", flag(o.progress)},
      {"slim", text(o.slim)},
      {"slim-compression", [&](const std::string &v) { o.slim_compression = static_cast<int>(number("slim-compression", v)); }},
      {"checkpoint", text(o.checkpoint)},
      {"vary", [&](const std::string &v) { o.vary.push_back(v); }},
      {"command-line", text(o.command_line)},
      {"module-version", text(o.module_version)},
      {"command-version", text(o.command_version)},
      {"lock-fd", [&](const std::string &v) { o.lock_fd = static_cast<int>(number("lock-fd", v)); }},
      {"lock-path", text(o.lock_path)},
      {"merge", text(o.merge)},
      {"describe", text(o.describe)},
   };
   std::size_t k = 0;
   for (; k < words.size() && words[k] != "--"; ++k) {
      const std::string &w = words[k];
      const auto eq = w.find('=');
      const std::string name = w.compare(0, 2, "--") == 0 ? w.substr(2, eq == std::string::npos ? eq : eq - 2) : "";
      const auto found = known.find(name);
      if (found == known.end())
         throw RunError("the runner does not know " + w + ": the command and its runner are of different versions");
      found->second(eq == std::string::npos ? "" : w.substr(eq + 1));
   }
   o.files.assign(words.begin() + static_cast<std::ptrdiff_t>(std::min(k + 1, words.size())), words.end());
   return o;
}

unsigned threads_of(const RunOptions &o)
{
   if (o.threads)
      return o.threads;
   cpu_set_t mine;
   return sched_getaffinity(0, sizeof mine, &mine) == 0 ? static_cast<unsigned>(CPU_COUNT(&mine)) : 1u;
}

} // namespace vostrel_impl
