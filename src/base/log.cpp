// JSON-lines logger.
#include "base/log.hpp"

#include <cstdio>

#include "base/json.hpp"
#include "base/time.hpp"

namespace base {

namespace {

// Log records escape like replies except for <, > and &, which stay as they are.
constexpr json::StringOptions kLogStrings{.escapeHTML = false};

const char* levelName(Level l) {
  switch (l) {
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

void appendValue(std::string& out, const Attr::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          json::AppendString(out, x, kLogStrings);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          json::AppendInt(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          json::AppendNumber(out, x);
        } else if constexpr (std::is_same_v<T, Attr::List>) {
          out += '[';
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out += ',';
            json::AppendString(out, x[i], kLogStrings);
          }
          out += ']';
        } else {
          out += "null";
        }
      },
      v);
}

template <class Attrs>
std::string format(Level level, std::string_view msg, const Attrs& attrs) {
  std::string line;
  line.reserve(128);
  line += "{\"time\":\"";
  AppendRFC3339(line, Now());
  line += "\",\"level\":\"";
  line += levelName(level);
  line += "\",\"msg\":";
  json::AppendString(line, msg, kLogStrings);
  for (const Attr& a : attrs) {
    line += ',';
    json::AppendString(line, a.key, kLogStrings);
    line += ':';
    appendValue(line, a.value);
  }
  line += "}\n";
  return line;
}

}  // namespace

Logger::Logger()
    : Logger([](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
      }) {}

Logger::Logger(Sink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

Logger Logger::Discard() {
  return Logger([](std::string_view) {});
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  std::string line = format(level, msg, attrs);
  std::lock_guard lock(state_->mu);
  state_->sink(line);
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
  std::string line = format(level, msg, attrs);
  std::lock_guard lock(state_->mu);
  state_->sink(line);
}

}  // namespace base
