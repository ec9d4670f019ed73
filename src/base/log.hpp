// The one structured logger: one JSON object per line with "time", "level", "msg",
// then the record's attributes in call order. Nothing below INFO is written.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace base {

// Text attribute values longer than this are cut there and marked with their length.
inline constexpr size_t kMaxLogValueBytes = 1024;

struct Attr {
  using List = std::vector<std::string>;
  struct Null {};
  using Value = std::variant<std::string, int64_t, bool, double, List, Null>;

  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, int v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  Attr(std::string k, long v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  Attr(std::string k, long long v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  Attr(std::string k, unsigned long v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, List v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, Null v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e.text()) {}

  std::string key;
  Value value;
};

enum class Level { Info, Warn, Error };

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes to standard output. A line that standard output does not take is dropped and
  // counted (Dropped); logging never ends the process.
  Logger();
  // Writes each complete line (ending in "\n") to `sink`; lines never interleave.
  explicit Logger(Sink sink);
  // A logger that drops everything.
  static Logger Discard();

  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Info, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Warn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Error, msg, attrs);
  }
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const;
  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const;

  // How many lines standard output did not take (always 0 for other sinks).
  int64_t Dropped() const;

 private:
  struct State {
    std::mutex mu;
    Sink sink;
    std::atomic<int64_t> dropped{0};
  };
  std::shared_ptr<State> state_;
};

}  // namespace base
