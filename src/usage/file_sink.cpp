// Writing the seat log's daily files, removing old ones, and the hashing key beside them.
#include "usage/file_sink.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "usage/files.hpp"
#include "usage/seat_log.hpp"

namespace usage {

namespace {

// The writer holds a file open only while it writes a batch: an open file would keep the
// folder's file system from being remounted read-only, or a removable disk from being
// let go.
void closeFile(std::FILE*& f) {
  if (f != nullptr) {
    std::fclose(f);
    f = nullptr;
  }
}

}  // namespace

FileSink::FileSink(FileSinkOptions options) : o_(std::move(options)) {
  if (!o_.clock) o_.clock = base::Now;
}

FileSink::~FileSink() {
  closeFile(file_);
}

std::vector<HeldLease> FileSink::OpenAtEnd() {
  auto files = ListLogFiles(o_.dir);
  if (!files || files->empty()) return {};
  auto text = base::FileSystem::Default()->ReadFile(files->back().path);
  if (!text) return {};
  return Replay(ParseEvents(*text)).held;
}

base::Status FileSink::Read(base::Date from, base::Date to,
                            const std::function<void(const EventView&)>& fn) {
  return ForEachEvent(o_.dir, from, to, fn);
}

bool FileSink::loadKey() {
  if (!key_.empty()) return true;
  const std::string path = JoinPath(o_.dir, kKeyFileName);
  if (auto text = base::FileSystem::Default()->ReadFile(path)) {
    std::string_view k = base::TrimSpace(*text);
    if (k.size() < 32) return false;  // never hash with a short key
    key_ = std::string(k);
    return true;
  }
  auto made = NewHashKey();
  if (!made) return false;
  std::string hex = std::move(*made);
  // Created once, readable by the owner alone; a key another start made first wins.
  if (!base::FileSystem::Default()->WriteNewFile(path, hex + "\n", 0600)) {
    auto again = base::FileSystem::Default()->ReadFile(path);
    if (!again || base::TrimSpace(*again).size() < 32) return false;
    key_ = std::string(base::TrimSpace(*again));
    return true;
  }
  key_ = std::move(hex);
  return true;
}

bool FileSink::openDay(base::Date d, std::string& error) {
  closeFile(file_);
  std::error_code ec;
  std::filesystem::create_directories(o_.dir, ec);
  if (ec) {
    error = "create " + o_.dir + ": " + ec.message();
    return false;
  }
  const std::string path = JoinPath(o_.dir, FileName(d));
  // A crash may have left half a line at the end: start on a line of our own.
  bool torn = false;
  if (std::FILE* in = std::fopen(path.c_str(), "rb")) {
    if (std::fseek(in, -1, SEEK_END) == 0) torn = std::fgetc(in) != '\n';
    std::fclose(in);
  }
  file_ = std::fopen(path.c_str(), "ab");
  if (file_ == nullptr) {
    error = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  if (torn) std::fputc('\n', file_);
  // A new day (or the first file of this run) is when old files go.
  if (!(day_ == d)) applyRetention(o_.clock());
  day_ = d;
  return true;
}

void FileSink::applyRetention(const base::Time& now) {
  if (o_.retention <= std::chrono::nanoseconds::zero()) return;
  auto files = ListLogFiles(o_.dir);
  if (!files) return;
  for (const auto& f : *files) {
    // A day's file goes once the whole day lies further back than the retention.
    auto dayEnd = base::LocalMidnight(base::AddDays(f.date, 1));
    if (base::SysNanos(dayEnd) + o_.retention > now.wall) break;
    std::error_code ec;
    std::filesystem::remove(f.path, ec);
  }
}

std::size_t FileSink::Write(std::vector<Event>& batch, std::string& error) {
  std::size_t failed = 0;
  std::string buf;
  std::size_t i = 0;
  while (i < batch.size()) {
    // One run of events of the same local day goes to that day's file in one write.
    const base::Date d = base::LocalDate(batch[i].time.wall);
    std::size_t j = i;
    buf.clear();
    bool keyed = !o_.hashUsers || loadKey();
    for (; j < batch.size() && base::LocalDate(batch[j].time.wall) == d; ++j) {
      if (o_.hashUsers && keyed && !batch[j].stored) HashNames(key_, batch[j]);
      AppendLine(buf, batch[j]);
    }
    const std::size_t n = j - i;
    i = j;
    if (!keyed) {
      error = "no key for hashing user names in " + o_.dir;
      failed += n;
      continue;
    }
    if (!openDay(d, error)) {
      failed += n;
      continue;
    }
    if (std::fwrite(buf.data(), 1, buf.size(), file_) != buf.size() || std::fflush(file_) != 0) {
      error = "write " + JoinPath(o_.dir, FileName(d)) + ": " + std::strerror(errno);
      failed += n;
    }
  }
  closeFile(file_);
  return failed;
}

}  // namespace usage
