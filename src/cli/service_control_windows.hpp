// Between the Windows service runner and the serve command: the runner receives the
// serve command's readiness and stopping notices and asks it to stop as Ctrl+C would.
#pragma once

#include <functional>
#include <string_view>

namespace cli {

// Installs the receiver of the notices given to notifyServiceManager ("READY=1",
// "STOPPING=1"); an empty function removes it.
void setServiceNoticeReceiver(std::function<void(std::string_view)> receiver);

// Starts the serve command's shutdown sequence exactly as a Ctrl+C would.
void requestServeStop();

}  // namespace cli
