// The seat log report at scale: 90 days of 10,000 events a day written as the server
// writes them, then one hourly report over all 90 days, timed from reading the files
// to the JSON text. Prints the seconds as JSON for run.py.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "usage/files.hpp"
#include "usage/replay.hpp"
#include "usage/report.hpp"

int main(int argc, char** argv) {
  using namespace std::chrono;
  const int days = argc > 1 ? std::atoi(argv[1]) : 90;
  const int perDay = argc > 2 ? std::atoi(argv[2]) : 10000;
  // A third argument names a folder to keep the generated log in (for profiling).
  const bool keep = argc > 3;
  const auto dir = keep ? std::filesystem::path(argv[3])
                        : std::filesystem::temp_directory_path() /
                              ("calvorent-usage-bench-" + std::to_string(::getpid()));
  const bool generate = !std::filesystem::exists(dir);
  std::filesystem::create_directories(dir);
  const base::Date today = base::LocalDate(base::Now().wall);
  const base::Date first = base::AddDays(today, -days);
  // Leases of 20 products and 200 users start and end through the day; a few denials.
  uint64_t seq = 0;
  std::map<uint64_t, usage::LeaseRef> open;
  for (int d = 0; generate && d < days; ++d) {
    const base::Date day = base::AddDays(first, d);
    const base::SysNanos midnight(base::LocalMidnight(day));
    std::string text;
    usage::Event snap{base::InLocal(midnight), "in_use", "p0", {}, "", {}, false};
    for (const auto& [id, l] : open)
      snap.leases.push_back(l);
    usage::AppendLine(text, snap);
    const nanoseconds step = nanoseconds(hours(24)) / perDay;
    for (int i = 0; i < perDay; ++i) {
      usage::Event e{base::InLocal(midnight + step * i),
                     "",
                     "p" + std::to_string(seq % 20),
                     {},
                     "",
                     {},
                     false};
      if (i % 50 == 49) {
        e.event = "denied";
        e.lease = {"", "user" + std::to_string(seq % 200), "m", ""};
        e.reason = "no_seats";
      } else if (open.size() < 100 || seq % 2 == 0) {
        e.event = "lease_start";
        e.lease = {"lease-" + std::to_string(seq), "user" + std::to_string(seq % 200),
                   "machine-" + std::to_string(seq % 300), "floating"};
        open[seq] = e.lease;
      } else {
        auto it = open.begin();
        e.event = "lease_end";
        e.product = "p" + std::to_string(it->first % 20);
        e.lease = it->second;
        e.reason = "checkin";
        open.erase(it);
      }
      ++seq;
      usage::AppendLine(text, e);
    }
    std::ofstream((dir / usage::FileName(day)).string(), std::ios::binary) << text;
  }

  const std::clock_t cpuStart = std::clock();
  const auto start = steady_clock::now();
  usage::ReportQuery q{"", first, base::AddDays(first, days - 1), usage::Step::Hour};
  auto replayed = usage::ReplayRange(dir.string(), q);
  const auto read = steady_clock::now();
  auto report = usage::Compute(*replayed, q, base::Now().wall);
  const std::string json = usage::ReportJSON(report);
  const auto end = steady_clock::now();
  const double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  if (!keep) std::filesystem::remove_all(dir);
  std::printf(
      "{\"days\":%d,\"events_per_day\":%d,\"intervals\":%zu,\"read_seconds\":%.3f,"
      "\"report_seconds\":%.3f,\"report_cpu_seconds\":%.3f,\"json_bytes\":%zu}\n",
      days, perDay, replayed->intervals.size(), duration<double>(read - start).count(),
      duration<double>(end - start).count(), cpu, json.size());
  return 0;
}
