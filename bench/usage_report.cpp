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
  // Leases of 20 products and 200 users start and end through the day, between 100 and
  // 300 open at a time; one event in 50 is a denial. As the server does, every hour
  // begins with a snapshot of the open leases, one line per product.
  uint64_t seq = 0;
  uint64_t rng = 0x9e3779b97f4a7c15ULL;
  auto next = [&rng] {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
  };
  std::map<std::string, std::map<uint64_t, usage::LeaseRef>> open;  // by product
  std::size_t openCount = 0;
  for (int d = 0; generate && d < days; ++d) {
    const base::Date day = base::AddDays(first, d);
    const base::SysNanos midnight(base::LocalMidnight(day));
    const nanoseconds step = nanoseconds(hours(24)) / perDay;
    std::string text;
    int hour = -1;
    for (int i = 0; i < perDay; ++i) {
      const base::SysNanos t = midnight + step * i;
      if (const int h = static_cast<int>(duration_cast<hours>(t - midnight).count()); h != hour) {
        hour = h;
        const base::Time at = base::InLocal(midnight + hours(h));
        for (const auto& [product, leases] : open) {
          usage::Event snap{at, "in_use", product, {}, "", {}, false};
          for (const auto& [id, l] : leases)
            snap.leases.push_back(l);
          usage::AppendLine(text, snap);
        }
        if (open.empty())
          usage::AppendLine(text, usage::Event{at, "in_use", "", {}, "", {}, false});
      }
      const uint64_t r = next();
      const std::string product = "p" + std::to_string(r % 20);
      usage::Event e{base::InLocal(t), "", product, {}, "", {}, false};
      const std::string user = "user" + std::to_string((r >> 8) % 200);
      const std::string machine = "machine-" + std::to_string((r >> 16) % 300);
      if (i % 50 == 49) {
        e.event = "denied";
        e.lease = {"", user, machine, ""};
        e.reason = "no_seats";
      } else if (openCount < 100 || (openCount < 300 && (r >> 32) % 2 == 0) ||
                 open[product].empty()) {
        e.event = "lease_start";
        char id[40];
        std::snprintf(id, sizeof id, "%032llx",
                      static_cast<unsigned long long>(++seq * 2654435761ULL));
        e.lease = {id, user, machine, "floating"};
        open[product][seq] = e.lease;
        ++openCount;
      } else {
        auto& leases = open[product];
        auto it = leases.begin();
        e.event = "lease_end";
        e.lease = it->second;
        e.reason = "checkin";
        leases.erase(it);
        --openCount;
      }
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
