// The commands of the executable. Each takes the arguments after its command word and
// returns the process exit status.
#pragma once

#include <string>
#include <vector>

namespace cli {

using Args = std::vector<std::string>;

int Main(const Args& args);  // the dispatcher
void printUsage();

int cmdServe(const Args& args);
int cmdTest(const Args& args);
int cmdVersion(const Args& args);
int cmdStatus(const Args& args);
int cmdHealth(const Args& args);
int cmdLicenses(const Args& args);
int cmdReload(const Args& args);
int cmdPurgeExpired(const Args& args);
int cmdShutdown(const Args& args);
int cmdForceRelease(const Args& args);
int cmdCheckout(const Args& args);
int cmdUsage(const Args& args);
// The vendor's tools for signed licenses.
int cmdKeygen(const Args& args);
int cmdSign(const Args& args);
int cmdVerify(const Args& args);
int cmdServerID(const Args& args);
int cmdVendorKeys(const Args& args);
// Installs or removes the Windows service; elsewhere it only says it is for Windows.
int cmdService(const Args& args);

}  // namespace cli
