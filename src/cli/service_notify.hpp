// Start-up and stop notices to a service manager that asked for them through the
// environment (NOTIFY_SOCKET), and its watchdog interval (WATCHDOG_USEC). Without those
// variables every call does nothing. One header, one source file per platform.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/log.hpp"

namespace cli {

// The serve command's logger: JSON lines on standard output, or, for a server started
// by the Windows service manager (which gives it no console), in a daily file.
base::Logger serveLogger();

// Sends `state` (such as "READY=1") as one datagram to the socket named by NOTIFY_SOCKET:
// a path, or an abstract name when it starts with '@'. Returns false when no socket is
// named or the datagram could not be sent; the server carries on either way.
bool notifyServiceManager(std::string_view state);

// The watchdog interval the service manager expects keep-alive notices within: set only
// when NOTIFY_SOCKET and WATCHDOG_USEC are set, WATCHDOG_USEC is a positive number and
// WATCHDOG_PID, if set, names this process.
std::optional<std::chrono::microseconds> serviceWatchdogInterval();

}  // namespace cli
