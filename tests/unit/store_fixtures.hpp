// Shared pieces of the lease store tests: a captured log, a scratch directory, a pinned
// clock and a lease builder.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>
#include <boost/json.hpp>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "store/lease.hpp"
#ifdef _WIN32
#include "base/win_error.hpp"
#endif

namespace storetest {

// Collects every log line; records() parses them.
class LogCapture {
 public:
  LogCapture()
      : lines_(std::make_shared<Lines>()), logger_([l = lines_](std::string_view line) {
          std::lock_guard lock(l->mu);
          l->lines.emplace_back(line);
        }) {}

  base::Logger logger() const { return logger_; }

  std::vector<boost::json::object> records() const {
    std::lock_guard lock(lines_->mu);
    std::vector<boost::json::object> out;
    for (const auto& line : lines_->lines)
      out.push_back(boost::json::parse(line).as_object());
    return out;
  }
  // The records with message `msg`.
  std::vector<boost::json::object> withMsg(std::string_view msg) const {
    std::vector<boost::json::object> out;
    for (auto& r : records())
      if (r.at("msg").as_string() == msg) out.push_back(r);
    return out;
  }
  // The keys of a record after time, level and msg, in order.
  static std::vector<std::string> attrKeys(const boost::json::object& r) {
    std::vector<std::string> keys;
    for (const auto& kv : r)
      keys.emplace_back(kv.key());
    return {keys.begin() + 3, keys.end()};
  }
  size_t size() const {
    std::lock_guard lock(lines_->mu);
    return lines_->lines.size();
  }

 private:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Lines> lines_;
  base::Logger logger_;
};

// A string member of a log record or reply as std::string.
inline std::string str(const boost::json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : boost::json::serialize(v);
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "calvorent-store-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  std::string path() const { return path_; }
  // A path inside the directory, joined with the platform's separator as the server
  // joins its own paths.
  std::string file(std::string_view name) const {
    return path_ + base::kPathSeparator + std::string(name);
  }

 private:
  std::string path_;
};

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeAll(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Only POSIX systems have permission bits to check.
#ifdef _WIN32
inline constexpr bool kPermissionBits = false;
#else
inline constexpr bool kPermissionBits = true;
#endif

// The system's words for a file operation that meets a directory where a file should be
// (opening it for writing, renaming onto it).
inline std::string dirInTheWayText() {
#ifdef _WIN32
  return base::WinErrorText(5);  // ERROR_ACCESS_DENIED
#else
  return "is a directory";
#endif
}

// A wall-clock instant in UTC without a monotonic reading.
inline base::Time wallTime(std::string_view rfc3339) {
  return *base::ParseRFC3339(rfc3339);
}

// A clock that tests move by hand; its readings carry a monotonic part like base::Now.
class ManualClock {
 public:
  ManualClock() : state_(std::make_shared<State>()) {
    state_->wall = wallTime("2025-06-30T10:00:00Z");
  }
  base::Time now() const {
    std::lock_guard lock(state_->mu);
    base::Time t = state_->wall;
    t.mono = state_->mono;
    return t;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(state_->mu);
    state_->wall.wall += d;
    state_->mono += d;
  }
  std::function<base::Time()> fn() const {
    return [s = *this] { return s.now(); };
  }

 private:
  struct State {
    base::Time wall;
    std::chrono::steady_clock::time_point mono{};
    std::mutex mu;
  };
  std::shared_ptr<State> state_;
};

inline store::Lease makeLease(std::string id, std::string user, std::string machine,
                              std::string product, std::string type, std::string pid,
                              base::Time at) {
  store::Lease l;
  l.ID = std::move(id);
  l.User = std::move(user);
  l.MachineID = std::move(machine);
  l.Product = std::move(product);
  l.LeaseType = std::move(type);
  l.CheckedOutAt = at;
  l.Processes[pid] = store::ProcessInfo{pid, at};
  return l;
}

}  // namespace storetest
