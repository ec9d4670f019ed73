// The seat log's files: one per local day, named YYYY-MM-DD.jsonl, and reading them
// back.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "usage/event.hpp"

namespace usage {

// The file of day `d`: "2026-12-16.jsonl".
std::string FileName(base::Date d);
// The day a log file's name stands for; nothing for any other name.
std::optional<base::Date> ParseFileName(std::string_view name);
std::string FormatDate(base::Date d);
// `name` inside `dir`.
std::string JoinPath(const std::string& dir, std::string_view name);

struct LogFile {
  base::Date date;
  std::string path;
};
// The log files in `dir`, oldest first; a missing folder holds none.
base::Result<std::vector<LogFile>> ListLogFiles(const std::string& dir);

// The events of one file's text in file order. Lines that do not read as an event (the
// torn last line of a crash) are skipped.
std::vector<Event> ParseEvents(std::string_view text);

// Hands `fn` the events of the days `from` through `to` in file order, preceded by those
// of the newest earlier file, which tell what was open when `from` began. Each is read
// in place and valid for the call only.
base::Status ForEachEvent(const std::string& dir, base::Date from, base::Date to,
                          const std::function<void(const EventView&)>& fn);

bool operator<(const base::Date& a, const base::Date& b);

}  // namespace usage
