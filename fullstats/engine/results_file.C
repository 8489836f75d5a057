#include "results_file.h"
#include "credentials.h"
#include "paths.h"
#include "run_error.h"
#include "text.h"

#include "../../analysis/literal_names.h"
#include "../../analysis/output_file.h"

#include <TDirectory.h>
#include <TEfficiency.h>
#include <TFile.h>
#include <TH1.h>
#include <TKey.h>
#include <TList.h>
#include <TNamed.h>
#include <TObjArray.h>
#include <TParameter.h>
#include <TTree.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <unistd.h>
#include <utility>

namespace vostrel_impl {

namespace {

std::vector<int> skip_rows()
{
   std::vector<int> rows;
   for (const CutRow &row : kCutRows)
      if (row.skip)
         rows.push_back(row.cut);
   return rows;
}

// Entry k of a column, or what a column too short for the table holds in its place.
template <class T>
T at_or(const std::vector<T> &column, std::size_t k, T otherwise)
{
   return k < column.size() ? column[k] : otherwise;
}

void write_named_list(const std::vector<std::string> &names, const std::vector<std::string> &titles,
                      const char *key)
{
   TObjArray array;
   array.SetOwner(true);
   for (std::size_t k = 0; k < names.size(); ++k)
      array.Add(new TNamed(names[k].c_str(), at_or<std::string>(titles, k, "").c_str()));
   array.Write(key, TObject::kSingleKey);
}

void write_named(const char *name, const std::string &title)
{
   TNamed(name, title.c_str()).Write();
}

// Each variation's efficiency against true energy, and what it varied.
void write_variations(const ChunkResult &total)
{
   for (std::size_t k = 0; k < total.variations.size(); ++k) {
      const Variation &v = total.variations[k];
      std::unique_ptr<TEfficiency> e;
      {
         const TDirectory::TContext unattached{nullptr};
         e = std::make_unique<TEfficiency>(*total.histograms.at(variation_at(k, kVariationMatchedHistogram)),
                                           *total.histograms.at(variation_at(k, kVariationTruthHistogram)));
      }
      e->SetDirectory(nullptr);
      e->SetName((kVariationPrefix + v.name + kVariationEfficiencySuffix).c_str());
      e->SetTitle(("matching efficiency, variation " + v.name + ";E^{truth} [GeV];efficiency").c_str());
      e->SetStatisticOption(TEfficiency::kFCP);
      e->Write();
      write_named((kVariationPrefix + v.name).c_str(), variation_text(v));
   }
}

void write_cut_flow(const ChunkResult &total)
{
   TH1D h(kCutFlowName, "cut flow;;entries", kCutCount, 0, kCutCount);
   h.SetDirectory(nullptr);
   for (int k = 0; k < kCutCount; ++k) {
      h.GetXaxis()->SetBinLabel(k + 1, kCutRows[k].label);
      h.SetBinContent(k + 1, static_cast<double>(total.cuts[k]));
   }
   h.SetEntries(static_cast<double>(total.cuts[kCutRead]));
   h.Write();
}

void write_counts(const ChunkResult &total, const ResultsRecord &record)
{
   const std::pair<const char *, Long64_t> counts[] = {
      {kTruthECount, total.cuts[kCutTruthE]},
      {kRecoECount, total.cuts[kCutRecoE]},
      {kEntriesCount, total.cuts[kCutRead]},
      {kFilesCount, files_counted(record)},
      {kFilesSkippedCount, static_cast<Long64_t>(record.skipped_names.size())},
   };
   for (const auto &[name, value] : counts)
      TParameter<Long64_t>(name, value).Write();
}

// A tree of plain branches, so that TFile::Open, uproot and hadd all read it.
void write_inputs(const InputTable &t)
{
   auto *tree = new TTree(kInputsTree, "the inputs of the run: read, taken from the checkpoint, or left out");
   std::string name, uuid, copy_of, status, reason; // the tree reads them at each Fill
   const std::vector<int> skips = skip_rows();
   Long64_t entries = 0;
   std::vector<Long64_t> skipped(skips.size());
   tree->Branch(kInputName, &name);
   tree->Branch(kInputUuid, &uuid);
   tree->Branch(kInputCopyOf, &copy_of);
   tree->Branch(kInputEntries, &entries, (std::string(kInputEntries) + "/L").c_str())->SetTitle("entries read");
   for (std::size_t k = 0; k < skips.size(); ++k) {
      const std::string branch = kInputSkippedPrefix + std::string(kCutRows[skips[k]].key);
      tree->Branch(branch.c_str(), &skipped[k], (branch + "/L").c_str())->SetTitle(kCutRows[skips[k]].label);
   }
   tree->Branch(kInputStatus, &status);
   tree->Branch(kInputReason, &reason);
   for (std::size_t row = 0; row < t.name.size(); ++row) {
      name = t.name[row];
      uuid = at_or<std::string>(t.uuid, row, "");
      copy_of = at_or<std::string>(t.copy_of, row, "");
      status = at_or<std::string>(t.status, row, "");
      reason = at_or<std::string>(t.reason, row, "");
      entries = at_or<Long64_t>(t.entries, row, 0);
      for (std::size_t k = 0; k < skips.size(); ++k)
         skipped[k] = at_or<Long64_t>(t.skipped, row * skips.size() + k, 0);
      tree->Fill();
   }
   tree->Write();
   tree->ResetBranchAddresses(); // the buffers above go with this function; the file owns the tree
}

// What of a file decides that it is none of this command's results, or none whole; empty for one
// that is. A file renamed into place whole that the framework had to recover was cut short.
std::string refusal_of(TFile *f)
{
   if (!f || f->IsZombie())
      return "not a results file of this command (not a ROOT file)";
   if (f->TestBit(TFile::kRecovered))
      return "damaged (the framework had to recover its records)";
   TKey *key = f->GetKey(kResultsMarker);
   if (!key || std::strcmp(key->GetClassName(), "TNamed") != 0)
      return std::string("not a results file of this command (no '") + kResultsMarker + "' record)";
   return "";
}

// "root" first, or why the file cannot be read at all (empty: it reads, and is or is not ROOT's).
std::string first_bytes(const std::string &path, bool &root)
{
   int error = 0;
   root = starts_as_root_file(path, error);
   return !error ? "" : error == ENOENT ? "no such file" : std::strerror(error);
}

struct FileCloser {
   void operator()(TFile *f) const
   {
      f->Close();
      delete f;
   }
};
using OpenFile = std::unique_ptr<TFile, FileCloser>;

OpenFile open_results(const std::string &path)
{
   bool root = false;
   const std::string unreadable = first_bytes(path, root);
   if (!unreadable.empty())
      throw RunError(path + ": " + unreadable);
   OpenFile f(root ? open_literally(path.c_str(), "READ") : nullptr);
   const std::string why = refusal_of(f.get());
   if (!why.empty())
      throw RunError(path + ": " + why);
   return f;
}

std::unique_ptr<TObject> read_object(TKey &key)
{
   std::unique_ptr<TObject> obj(key.ReadObj());
   if (auto *h = dynamic_cast<TH1 *>(obj.get()))
      h->SetDirectory(nullptr);
   return obj;
}

std::unique_ptr<TObject> read_object(TFile &f, const char *name)
{
   TKey *key = f.GetKey(name);
   return key ? read_object(*key) : nullptr;
}

std::string text_of(TFile &f, const char *name)
{
   TKey *key = f.GetKey(name);
   if (!key || std::strcmp(key->GetClassName(), "TNamed") != 0)
      return "";
   const std::unique_ptr<TObject> named = read_object(*key);
   return named ? named->GetTitle() : "";
}

// What a merge and --describe read of a results file.
struct ResultsFile {
   std::string path, title, command_line, module_version;
   InputTable inputs;
   std::vector<std::string> variations; // their texts, beside the nominal
};

// The table's rows, or why there is none to read.
std::string read_inputs(TFile &f, InputTable &t)
{
   const std::string none = "holds no table of its inputs (written by an older version of the command)";
   TKey *key = f.GetKey(kInputsTree);
   if (!key || std::strcmp(key->GetClassName(), "TTree") != 0)
      return none;
   auto *tree = f.Get<TTree>(kInputsTree); // the file's own, gone with it
   const char *texts[] = {kInputName, kInputUuid, kInputStatus, kInputReason};
   if (!tree || !tree->GetBranch(kInputEntries))
      return none;
   for (const char *branch : texts)
      if (!tree->GetBranch(branch))
         return none;
   std::vector<std::string> skips;
   for (TObject *b : *tree->GetListOfBranches())
      if (starts_with(b->GetName(), kInputSkippedPrefix)) {
         skips.push_back(b->GetName());
         std::string label = b->GetTitle();
         t.reasons.push_back(starts_with(label, "skipped: ") ? label.substr(9) : label);
      }
   std::string values[5];
   std::string *text[5] = {&values[0], &values[1], &values[2], &values[3], &values[4]}; // ours, not the tree's
   const bool copies_known = tree->GetBranch(kInputCopyOf); // results of older versions have none
   Long64_t entries = 0;
   std::vector<Long64_t> skipped(skips.size());
   std::string why;
   for (int k = 0; k < 4 && why.empty(); ++k)
      if (tree->SetBranchAddress(texts[k], &text[k]) < 0)
         why = std::string("its table of inputs holds no text in ") + texts[k];
   if (why.empty() && copies_known && tree->SetBranchAddress(kInputCopyOf, &text[4]) < 0)
      why = std::string("its table of inputs holds no text in ") + kInputCopyOf;
   if (why.empty() && tree->SetBranchAddress(kInputEntries, &entries) < 0)
      why = std::string("its table of inputs holds no count in ") + kInputEntries;
   for (std::size_t k = 0; k < skips.size() && why.empty(); ++k)
      if (tree->SetBranchAddress(skips[k].c_str(), &skipped[k]) < 0)
         why = "its table of inputs holds no count in " + skips[k];
   for (Long64_t row = 0; why.empty() && row < tree->GetEntries(); ++row) {
      if (tree->GetEntry(row) <= 0) {
         why = "its table of inputs does not read (row " + std::to_string(row + 1) + ")";
         break;
      }
      t.name.push_back(*text[0]);
      t.uuid.push_back(*text[1]);
      t.status.push_back(*text[2]);
      t.reason.push_back(*text[3]);
      t.copy_of.push_back(copies_known ? *text[4] : "");
      t.entries.push_back(entries);
      t.skipped.insert(t.skipped.end(), skipped.begin(), skipped.end());
   }
   tree->ResetBranchAddresses();
   return why;
}

ResultsFile read_results(TFile &f, const std::string &path)
{
   ResultsFile r;
   r.path = path;
   const std::string why = read_inputs(f, r.inputs);
   if (!why.empty())
      throw RunError(path + ": " + why);
   for (TObject *k : *f.GetListOfKeys()) {
      auto *key = static_cast<TKey *>(k);
      if (starts_with(key->GetName(), kVariationPrefix) && std::strcmp(key->GetClassName(), "TNamed") == 0)
         if (const std::unique_ptr<TObject> named = read_object(*key))
            r.variations.push_back(named->GetTitle());
   }
   r.title = text_of(f, kResultsMarker);
   r.command_line = text_of(f, kCommandLineName);
   r.module_version = text_of(f, kModuleVersionName);
   return r;
}

// Characters, as the table's columns are aligned on a terminal (UTF-8: its lead bytes).
std::size_t width_of(const std::string &text)
{
   std::size_t n = 0;
   for (const unsigned char c : text)
      n += (c & 0xC0) != 0x80;
   return n;
}

std::string padded(const std::string &text, std::size_t width, bool right)
{
   const std::string pad(width > width_of(text) ? width - width_of(text) : 0, ' ');
   return right ? pad + text : text + pad;
}

std::size_t skips_of(const InputTable &t)
{
   return t.name.empty() ? 0 : t.skipped.size() / t.name.size();
}

// The table as text: a line per input, and under it what was skipped or why it was left out.
std::string formatted(const InputTable &t)
{
   const std::size_t rows = t.name.size(), skips = skips_of(t);
   std::map<std::string, std::size_t> counts;
   for (const std::string &s : t.status)
      ++counts[s];
   std::string text = "inputs: " + std::to_string(rows) + " (" + std::to_string(counts[kInputRead]) + " read, " +
                      std::to_string(counts[kInputFromCheckpoint]) + " from the checkpoint, " +
                      std::to_string(counts[kInputLeftOut]) + " left out)\n";
   std::vector<std::vector<std::string>> cells = {{"name", "uuid", "entries", "skipped", "status"}};
   for (std::size_t r = 0; r < rows; ++r) {
      Long64_t skipped = 0;
      for (std::size_t k = 0; k < skips; ++k)
         skipped += t.skipped[r * skips + k];
      cells.push_back({t.name[r], t.uuid[r].empty() ? "-" : t.uuid[r], std::to_string(t.entries[r]),
                       std::to_string(skipped), t.status[r]});
   }
   std::size_t widths[5] = {};
   for (const auto &c : cells)
      for (int k = 0; k < 5; ++k)
         widths[k] = std::max(widths[k], width_of(c[k]));
   const std::string pad(widths[0] + widths[1] + 6, ' ');
   for (std::size_t r = 0; r < cells.size(); ++r) {
      const auto &c = cells[r];
      std::string line = "  " + padded(c[0], widths[0], false) + "  " + padded(c[1], widths[1], false) + "  " +
                         padded(c[2], widths[2], true) + "  " + padded(c[3], widths[3], true) + "  " + c[4];
      line.erase(line.find_last_not_of(" \t\n\r\f\v") + 1);
      text += line + "\n";
      if (r == 0)
         continue;
      std::string skipped;
      for (std::size_t k = 0; k < std::min(skips, t.reasons.size()); ++k)
         if (const Long64_t n = t.skipped[(r - 1) * skips + k])
            skipped += (skipped.empty() ? "" : "; ") + t.reasons[k] + " " + std::to_string(n);
      if (!skipped.empty())
         text += pad + "skipped: " + skipped + "\n";
      if (!t.reason[r - 1].empty())
         text += pad + "why: " + t.reason[r - 1] + "\n";
   }
   return text;
}

// An input seen in a results file before: where, under what name, and whether as a compact copy.
struct SeenInput {
   std::string path, name;
   bool copy = false;
};

// No input may count twice: the same name, the same file under another name (its UUID), or a
// file and a compact copy of it (the copy's original's UUID). An input left out counted nothing:
// its UUID is no obstacle. `seen` holds, by what and value, each input seen before.
void check_disjoint(const ResultsFile &r, std::map<std::pair<int, std::string>, SeenInput> &seen)
{
   for (std::size_t row = 0; row < r.inputs.name.size(); ++row) {
      const std::string &name = r.inputs.name[row];
      const bool counted = r.inputs.status[row] != kInputLeftOut;
      const std::pair<int, std::string> keys[] = {
         {0, name}, {1, counted ? r.inputs.uuid[row] : ""}, {1, counted ? r.inputs.copy_of[row] : ""}};
      for (std::size_t k = 0; k < 3; ++k) {
         const auto &[kind, value] = keys[k];
         if (value.empty())
            continue;
         const SeenInput &other = seen.try_emplace(keys[k], SeenInput{r.path, name, k == 2}).first->second;
         if (other.path == r.path)
            continue;
         const std::string said = !kind ? "is also in " + other.path
                                  : k == 2 || other.copy
                                     ? "and " + other.name + " in " + other.path +
                                          " hold the same events (a compact copy and the file it was made from, the "
                                          "UUID " + value + ")"
                                     : "is as " + other.name + " in " + other.path + " (the same UUID " + value + ")";
         throw RunError(r.path + ": its input " + name + " " + said + "; the merged results would count it twice");
      }
   }
}

// A results file's histograms and cut flow added to the total.
void add_file(ChunkResult &total, TFile &f, const std::string &path)
{
   for (const auto &h : total.histograms) {
      const std::unique_ptr<TObject> read = read_object(f, h->GetName());
      auto *part = dynamic_cast<TH1 *>(read.get());
      if (!part || std::strcmp(part->ClassName(), h->ClassName()) != 0 || part->GetNcells() != h->GetNcells() ||
          !h->Add(part))
         throw RunError(path + ": no histogram " + h->GetName() + " of the module's binning");
   }
   const std::unique_ptr<TObject> read = read_object(f, kCutFlowName);
   auto *flow = dynamic_cast<TH1 *>(read.get());
   if (!flow || flow->GetNbinsX() != kCutCount)
      throw RunError(path + ": no cut flow of " + std::to_string(kCutCount) + " rows");
   for (int k = 0; k < kCutCount; ++k) {
      if (std::string(flow->GetXaxis()->GetBinLabel(k + 1)) != kCutRows[k].label)
         throw RunError(path + ": its cut flow's row " + std::to_string(k + 1) + " is not '" + kCutRows[k].label + "'");
      const double n = flow->GetBinContent(k + 1);
      if (!(n >= 0 && n < 9e18))
         throw RunError(path + ": its cut flow's row " + std::to_string(k + 1) + " holds no count");
      total.cuts[k] += static_cast<Long64_t>(n);
   }
}

void check_named_once(const std::vector<std::string> &paths)
{
   std::map<std::string, std::size_t> seen;
   for (std::size_t k = 0; k < paths.size(); ++k) {
      const std::size_t first = seen.try_emplace(real_path(paths[k]), k).first->second;
      if (first != k)
         throw RunError(paths[k] + ": named more than once" +
                        (paths[first] == paths[k] ? "" : " (as " + paths[first] + ")"));
   }
}

std::string version_or_none(const std::string &version)
{
   return version.empty() ? "(none)" : version;
}

// The merged total takes the variations of the first results it adds up; the others must have the same.
void check_alike(const ResultsFile &r, const ResultsFile &first, ChunkResult &total, bool is_first)
{
   if (r.module_version != first.module_version)
      throw RunError(r.path + ": made by module version " + version_or_none(r.module_version) + ", " + first.path +
                     " by " + version_or_none(first.module_version) +
                     "; results of different versions of the analysis do not add up");
   if (r.variations != first.variations)
      throw RunError(r.path + ": made with other variations beside the nominal than " + first.path +
                     "; their results do not add up");
   if (!is_first)
      return;
   std::string lines, why;
   for (const std::string &v : r.variations)
      lines += (lines.empty() ? "" : "\n") + v;
   std::vector<Variation> variations;
   if (!parse_variations(lines, variations, why))
      throw RunError(r.path + ": --vary " + why);
   start_chunk_result(total, variations);
}

// Every text of the record as a results file may show it: no access token of a remote name.
ResultsRecord shown_record(const ResultsRecord &r)
{
   ResultsRecord shown = r;
   for (std::vector<std::string> *texts : {&shown.inputs.name, &shown.inputs.reason, &shown.skipped_names,
                                           &shown.skipped_reasons, &shown.merged_paths, &shown.merged_lines})
      for (std::string &text : *texts)
         text = without_credentials(text);
   shown.command_line = without_credentials(r.command_line);
   return shown;
}

} // namespace

ResultsRecord results_record(const std::vector<std::string> &name, const std::vector<std::string> &uuid,
                             const std::vector<std::string> &copy_of, const std::vector<Long64_t> &entries, const std::vector<Long64_t> &skipped,
                             const std::vector<std::string> &status, const std::vector<std::string> &reason,
                             const std::vector<std::string> &skipped_names,
                             const std::vector<std::string> &skipped_reasons, const std::string &command_line,
                             const std::string &module_version)
{
   ResultsRecord r;
   r.inputs = {name, uuid, status, reason, entries, skipped, {}, copy_of};
   for (int row : skip_rows())
      r.inputs.reasons.push_back(kCutRows[row].label);
   r.skipped_names = skipped_names;
   r.skipped_reasons = skipped_reasons;
   r.command_line = command_line;
   r.module_version = module_version;
   return r;
}

Long64_t files_counted(const ResultsRecord &record)
{
   Long64_t n = 0;
   for (const std::string &s : record.inputs.status)
      n += s != kInputLeftOut;
   return n;
}

Long64_t files_from_checkpoint(const ResultsRecord &record)
{
   Long64_t n = 0;
   for (const std::string &s : record.inputs.status)
      n += s == kInputFromCheckpoint;
   return n;
}

void write_results_file(const std::string &path, const ChunkResult &total, TH1 &ratio, TEfficiency &efficiency,
                        const ResultsRecord &given, const std::string &version)
{
   const ResultsRecord record = shown_record(given);
   OpenFile out(create_output_file(path.c_str()));
   if (!out)
      throw RunError("cannot create " + path);
   {
      const TDirectory::TContext into{out.get()};
      write_named(kResultsMarker, kResultsMarkerTitle + version);
      for (const auto &h : total.histograms) // the module's seven, the study's, the variations'
         h->Write();
      for (int k = 0; k < kEfficiencyMapCount; ++k)
         if (const std::unique_ptr<TEfficiency> map{efficiency_map(total.histograms, k)})
            map->Write();
      write_variations(total);
      ratio.Write();
      efficiency.Write(kEfficiencyName);
      write_cut_flow(total);
      write_counts(total, record);
      write_named_list(record.skipped_names, record.skipped_reasons, kSkippedFilesName);
      write_named(kCommandLineName, record.command_line);
      write_named(kModuleVersionName, record.module_version);
      write_inputs(record.inputs);
      if (!record.merged_paths.empty())
         write_named_list(record.merged_paths, record.merged_lines, kMergedFromName);
   }
   out->Close();
   if (out->TestBit(TFile::kWriteError)) // a full disk: never a file taken for whole results
      throw RunError("cannot write " + path);
}

bool is_results_file(const std::string &path)
{
   bool root = false;
   if (!first_bytes(path, root).empty() || !root)
      return false;
   const OpenFile f(open_literally(path.c_str(), "READ"));
   TKey *key = f && !f->IsZombie() ? f->GetKey(kResultsMarker) : nullptr;
   return key && std::strcmp(key->GetClassName(), "TNamed") == 0;
}

std::string describe_results(const std::string &path)
{
   const OpenFile f = open_results(path);
   const ResultsFile r = read_results(*f, path);
   return path + ": " + r.title + "\ncommand line: " + r.command_line + "\nmodule version: " + r.module_version +
          "\n" + formatted(r.inputs);
}

ResultsRecord merge_results(const std::vector<std::string> &paths, const std::string &command_line,
                            ChunkResult &total)
{
   check_named_once(paths);
   std::vector<ResultsFile> found;
   std::map<std::pair<int, std::string>, SeenInput> seen;
   for (const std::string &path : paths) {
      const OpenFile f = open_results(path);
      found.push_back(read_results(*f, path));
      check_alike(found.back(), found.front(), total, found.size() == 1);
      check_disjoint(found.back(), seen);
      add_file(total, *f, path);
   }
   ResultsRecord record;
   record.command_line = command_line;
   record.module_version = found.empty() ? "" : found.front().module_version;
   InputTable &t = record.inputs;
   for (const ResultsFile &r : found) {
      const std::size_t skips = skip_rows().size(), theirs = skips_of(r.inputs);
      for (std::size_t row = 0; row < r.inputs.name.size(); ++row) {
         t.name.push_back(r.inputs.name[row]);
         t.uuid.push_back(r.inputs.uuid[row]);
         t.status.push_back(r.inputs.status[row]);
         t.reason.push_back(r.inputs.reason[row]);
         t.copy_of.push_back(r.inputs.copy_of[row]);
         t.entries.push_back(r.inputs.entries[row]);
         for (std::size_t k = 0; k < skips; ++k) // by position, as the run's own rows are written
            t.skipped.push_back(k < theirs ? r.inputs.skipped[row * theirs + k] : 0);
         if (r.inputs.status[row] != kInputLeftOut)
            continue;
         std::size_t at = 0;
         while (at < record.skipped_names.size() && record.skipped_names[at] != r.inputs.name[row])
            ++at;
         if (at == record.skipped_names.size()) {
            record.skipped_names.push_back(r.inputs.name[row]);
            record.skipped_reasons.emplace_back();
         }
         record.skipped_reasons[at] = r.inputs.reason[row];
      }
      record.merged_paths.push_back(r.path);
      record.merged_lines.push_back(r.command_line);
   }
   for (int row : skip_rows())
      t.reasons.push_back(kCutRows[row].label);
   return record;
}

} // namespace vostrel_impl
