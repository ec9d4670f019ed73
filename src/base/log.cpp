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

// A text value, cut after kMaxLogValueBytes (never inside a UTF-8 sequence) and then
// marked with the length it had, so one huge value cannot flood the log.
void appendText(std::string& out, std::string_view text) {
  if (text.size() <= kMaxLogValueBytes) return json::AppendString(out, text, kLogStrings);
  size_t cut = kMaxLogValueBytes;
  for (int back = 0; back < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back)
    --cut;
  std::string shown(text.substr(0, cut));
  shown += "\u2026[cut, ";
  shown += std::to_string(text.size());
  shown += " bytes in all]";
  json::AppendString(out, shown, kLogStrings);
}

void appendValue(std::string& out, const Attr::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendText(out, x);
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
            appendText(out, x[i]);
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

Logger::Logger() : state_(std::make_shared<State>()) {
  // A standard output that cannot take the line (a closed pipe, a full disk) loses it;
  // the failure is counted and the next line tries again.
  state_->sink = [dropped = &state_->dropped](std::string_view line) {
    bool ok = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
    ok = std::fflush(stdout) == 0 && ok;
    if (!ok) {
      std::clearerr(stdout);
      dropped->fetch_add(1, std::memory_order_relaxed);
    }
  };
}

Logger::Logger(Sink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

int64_t Logger::Dropped() const {
  return state_->dropped.load(std::memory_order_relaxed);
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
