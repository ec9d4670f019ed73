// Naming, listing and reading the seat log's daily files.
#include "usage/files.hpp"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "base/file.hpp"

namespace usage {

bool operator<(const base::Date& a, const base::Date& b) {
  return std::tie(a.year, a.month, a.day) < std::tie(b.year, b.month, b.day);
}

// Fixed widths of 4, 2 and 2 digits make file names sort as text in date order for four-digit
// years.
std::string FormatDate(base::Date d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

// A separator is added only between a non-empty folder and a name. An empty folder yields the bare
// name.
std::string JoinPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && !base::IsPathSeparator(out.back())) out += '/';
  out += name;
  return out;
}

std::string FileName(base::Date d) {
  return FormatDate(d) + ".jsonl";
}

std::optional<base::Date> ParseFileName(std::string_view name) {
  constexpr std::string_view kSuffix = ".jsonl";
  // Exactly ten date characters plus ".jsonl", 16 in all. Any other file in the folder is not a
  // log file.
  if (name.size() != 10 + kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  auto d = base::ParseDate(name.substr(0, 10));
  if (!d) return std::nullopt;
  return *d;
}

base::Result<std::vector<LogFile>> ListLogFiles(const std::string& dir) {
  std::vector<LogFile> out;
  base::FileSystem& fs = *base::FileSystem::Default();
  if (auto info = fs.Stat(dir); !info) {
    // A folder that does not exist yet counts as an empty log, not as an error.
    if (base::Is(info.error(), base::ErrNotExist)) return out;
    return base::Fail(info.error());
  }
  auto entries = fs.ListDir(dir);
  if (!entries) return base::Fail(entries.error());
  for (const auto& e : *entries) {
    if (e.isDir) continue;
    if (auto d = ParseFileName(e.name)) out.push_back({*d, JoinPath(dir, e.name)});
  }
  std::sort(out.begin(), out.end(),
            [](const LogFile& a, const LogFile& b) { return a.date < b.date; });
  return out;
}

// Splits on '\n'. A last line without an end is still read, and lines ParseLine rejects are
// dropped.
std::vector<Event> ParseEvents(std::string_view text) {
  std::vector<Event> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (auto e = ParseLine(line)) out.push_back(std::move(*e));
  }
  return out;
}

base::Status ForEachEvent(const std::string& dir, base::Date from, base::Date to,
                          const std::function<void(const EventView&)>& fn) {
  auto files = ListLogFiles(dir);
  if (!files) return base::Fail(files.error());
  // The newest file before `from` and every file from `from` through `to`, oldest first.
  std::size_t first = 0;
  for (std::size_t i = 0; i < files->size(); ++i) {
    // Files are sorted, so this finds the last file dated before `from`, or stays 0 when none is.
    // With files for days 1, 3 and 5, from 4 and to 5: first becomes 1, and days 3 and 5 are read.
    if ((*files)[i].date < from) first = i;
  }
  for (std::size_t i = first; i < files->size(); ++i) {
    const LogFile& f = (*files)[i];
    if (to < f.date) break;
    auto text = base::FileSystem::Default()->ReadFile(f.path);
    if (!text) continue;  // a file removed by retention meanwhile reads as empty
    std::string_view rest = *text;
    // One view serves each file. Its texts point into `text` or `owned`, which change on the next
    // line, so `fn` must copy anything it keeps.
    EventView e;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (ReadLine(line, e)) fn(e);
    }
  }
  // Files that could not be read were skipped, so success here does not mean every file was read.
  return {};
}

}  // namespace usage
