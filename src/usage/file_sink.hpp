// The seat log's daily files: JSON Lines, one file per local day, in one folder.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "usage/sink.hpp"

namespace usage {

struct FileSinkOptions {
  std::string dir;
  std::chrono::nanoseconds retention{};  // zero keeps every file
  bool hashUsers = false;
  std::function<base::Time()> clock = base::Now;
};

class FileSink final : public Sink {
 public:
  explicit FileSink(FileSinkOptions options);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  std::size_t Write(std::vector<Event>& batch, std::string& error) override;
  base::Status Read(base::Date from, base::Date to,
                    const std::function<void(const EventView&)>& fn) override;
  std::vector<HeldLease> OpenAtEnd() override;

 private:
  bool openDay(base::Date d, std::string& error);
  void applyRetention(const base::Time& now);
  bool loadKey();

  FileSinkOptions o_;
  base::Date day_{};
  std::FILE* file_ = nullptr;
  std::string key_;
};

}  // namespace usage
