// The service command on Windows: `service install` registers this executable with the
// service control manager (LocalService, automatic start, the serve flags in its command
// line), `service uninstall` stops and removes it, and `service run`, the command line
// the service manager starts, runs the serve command under the manager's control.
#include <windows.h>
// After windows.h:
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

#include "cli/admin_key.hpp"
#include "cli/commands.hpp"
#include "cli/service_control_windows.hpp"
#include "cli/service_notify.hpp"

namespace cli {

namespace {

constexpr const char* kDefaultServiceName = "CalvorentLicenseServer";
constexpr const char* kDisplayName = "Calvorent License Server";
constexpr const char* kDescription =
    "Hands out floating and node-locked license seats over HTTP (calvorent-license-server).";
// How long the service manager waits for a start or a stop before it gives up: the
// server's graceful shutdown gives up after 10 seconds.
constexpr DWORD kStartWaitHintMs = 60000;
constexpr DWORD kStopWaitHintMs = 20000;

// The Windows command-line form of one argument, read back unchanged by the C runtime
// (CommandLineToArgvW rules): always quoted, backslashes doubled only before a quote.
std::string quoteArg(const std::string& arg) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

// The machine's folder for program data (C:\ProgramData), asked of the shell: a
// service's environment need not name it as a user's does.
std::string programData() {
  std::string out = "C:\\ProgramData";
  wchar_t* path = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path))) {
    int n = WideCharToMultiByte(CP_ACP, 0, path, -1, nullptr, 0, nullptr, nullptr);
    if (n > 1) {
      std::string narrow(static_cast<size_t>(n), '\0');
      WideCharToMultiByte(CP_ACP, 0, path, -1, narrow.data(), n, nullptr, nullptr);
      narrow.resize(static_cast<size_t>(n - 1));
      out = narrow;
    }
  }
  CoTaskMemFree(path);
  return out;
}

std::string calvorentDir() {
  return programData() + "\\Calvorent";
}

std::string systemMessage(DWORD code) {
  char* text = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out =
      n > 0 && text != nullptr ? std::string(text, n) : "error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
    out.pop_back();
  return out;
}

int fail(const std::string& what, DWORD code) {
  if (code == ERROR_ACCESS_DENIED) {
    std::cerr << "Error: " << what
              << " needs administrator rights: run it from a command prompt opened with "
                 "\"Run as administrator\"\n";
  } else {
    std::cerr << "Error: " << what << ": " << systemMessage(code) << "\n";
  }
  return 1;
}

struct ScHandle {
  SC_HANDLE h = nullptr;
  ~ScHandle() {
    if (h != nullptr) CloseServiceHandle(h);
  }
};

// The flag `flag` (as -flag or --flag, its value next or after '=') taken out of
// `args` into `value`; the rest stays in order.
bool takeFlag(std::vector<std::string>& args, const std::string& flag, std::string& value) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    for (const std::string& f : {"--" + flag, "-" + flag}) {
      if (a == f) {
        if (i + 1 >= args.size()) {
          std::cerr << "flag needs an argument: " << f << "\n";
          return false;
        }
        value = args[i + 1];
        args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
        return true;
      }
      if (a.rfind(f + "=", 0) == 0) {
        value = a.substr(f.size() + 1);
        args.erase(args.begin() + static_cast<long>(i));
        return true;
      }
    }
  }
  return true;
}

bool hasFlag(const std::vector<std::string>& args, const std::string& flag) {
  for (const auto& a : args) {
    for (const std::string& f : {"-" + flag, "--" + flag}) {
      if (a == f || a.rfind(f + "=", 0) == 0) return true;
    }
  }
  return false;
}

bool validName(const std::string& name) {
  if (name.empty() || name.size() > 256) return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

int install(std::vector<std::string> args) {
  std::string name = kDefaultServiceName;
  if (!takeFlag(args, "name", name)) return 2;
  if (!validName(name)) {
    std::cerr << "Error: invalid service name: " << name << "\n";
    return 2;
  }
  // Whatever is in the command line of a service can be read by every user of the
  // machine (sc qc), so the admin key never goes there.
  if (hasFlag(args, "admin-key")) {
    std::cerr << "Error: --admin-key would be readable by every user in the service's command "
                 "line; put the key in a file that only administrators and LOCAL SERVICE can "
                 "read and give that file with --admin-key-file FILE\n";
    return 2;
  }
  std::string keyFile;
  if (!takeFlag(args, "admin-key-file", keyFile)) return 2;
  char exe[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
  if (n == 0 || n >= sizeof exe) return fail("finding this program's path", GetLastError());

  // The service starts in the system folder: a relative licenses path is made absolute
  // here, where the operator meant it.
  std::string licenses;
  if (!takeFlag(args, "licenses", licenses)) return 2;
  if (licenses.empty()) {
    licenses = calvorentDir() + "\\licenses";
    CreateDirectoryA(calvorentDir().c_str(), nullptr);
    CreateDirectoryA(licenses.c_str(), nullptr);
  } else {
    char full[MAX_PATH];
    DWORD len = GetFullPathNameA(licenses.c_str(), sizeof full, full, nullptr);
    if (len == 0 || len >= sizeof full) return fail("resolving " + licenses, GetLastError());
    licenses.assign(full, len);
  }
  std::vector<std::string> serveArgs = {"--licenses", licenses};
  serveArgs.insert(serveArgs.end(), args.begin(), args.end());
  std::string commandLine = quoteArg(exe) + " service run --name " + quoteArg(name);
  if (!keyFile.empty()) {
    // The file's name, never its content: the service reads the key from it at start.
    char full[MAX_PATH];
    DWORD len = GetFullPathNameA(keyFile.c_str(), sizeof full, full, nullptr);
    if (len == 0 || len >= sizeof full) return fail("resolving " + keyFile, GetLastError());
    commandLine += " --admin-key-file " + quoteArg(std::string(full, len));
  }
  for (const auto& a : serveArgs)
    commandLine += " " + quoteArg(a);

  ScHandle scm{OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE)};
  if (scm.h == nullptr) return fail("installing a service", GetLastError());
  // Display names are unique too: a second service of the program carries its name.
  const std::string displayName =
      name == kDefaultServiceName ? kDisplayName : std::string(kDisplayName) + " (" + name + ")";
  ScHandle svc{CreateServiceA(scm.h, name.c_str(), displayName.c_str(), SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              commandLine.c_str(), nullptr, nullptr, nullptr,
                              "NT AUTHORITY\\LocalService", nullptr)};
  if (svc.h == nullptr) {
    DWORD err = GetLastError();
    if (err == ERROR_SERVICE_EXISTS) {
      std::cerr << "Error: a service named " << name
                << " already exists; remove it first with: service uninstall --name " << name
                << "\n";
      return 1;
    }
    if (err == ERROR_DUPLICATE_SERVICE_NAME) {
      std::cerr << "Error: another service already shows the name \"" << displayName
                << "\"; install this one with another --name\n";
      return 1;
    }
    return fail("installing the service " + name, err);
  }
  SERVICE_DESCRIPTIONA description{const_cast<char*>(kDescription)};
  ChangeServiceConfig2A(svc.h, SERVICE_CONFIG_DESCRIPTION, &description);
  // Restarted after a crash, as systemd's Restart=on-failure does.
  SC_ACTION restart{SC_ACTION_RESTART, 5000};
  SERVICE_FAILURE_ACTIONSA actions{};
  actions.dwResetPeriod = 86400;
  actions.cActions = 1;
  actions.lpsaActions = &restart;
  ChangeServiceConfig2A(svc.h, SERVICE_CONFIG_FAILURE_ACTIONS, &actions);
  std::cout << "Installed service " << name << " (" << commandLine << ")\n"
            << "Start it with: sc start " << name << "\n";
  return 0;
}

int uninstall(std::vector<std::string> args) {
  std::string name = kDefaultServiceName;
  if (!takeFlag(args, "name", name)) return 2;
  if (!args.empty()) {
    std::cerr << "Error: service uninstall takes only --name\n";
    return 2;
  }
  ScHandle scm{OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (scm.h == nullptr) return fail("removing a service", GetLastError());
  ScHandle svc{OpenServiceA(scm.h, name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)};
  if (svc.h == nullptr) {
    DWORD err = GetLastError();
    if (err == ERROR_SERVICE_DOES_NOT_EXIST) {
      std::cerr << "Error: no service named " << name << " is installed\n";
      return 1;
    }
    return fail("removing the service " + name, err);
  }
  SERVICE_STATUS status{};
  if (QueryServiceStatus(svc.h, &status) && status.dwCurrentState != SERVICE_STOPPED) {
    ControlService(svc.h, SERVICE_CONTROL_STOP, &status);
    for (DWORD waited = 0; waited < kStopWaitHintMs; waited += 250) {
      if (!QueryServiceStatus(svc.h, &status) || status.dwCurrentState == SERVICE_STOPPED) break;
      Sleep(250);
    }
  }
  if (!DeleteService(svc.h)) return fail("removing the service " + name, GetLastError());
  std::cout << "Removed service " << name << "\n";
  return 0;
}

// Log lines of a service go to %ProgramData%\Calvorent\logs, one file per local day.
class DailyLogFile {
 public:
  void write(std::string_view line) {
    std::lock_guard lock(mu_);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_s(&local, &now);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    if (file_ == nullptr || date != date_) {
      if (file_ != nullptr) std::fclose(file_);
      std::string dir = calvorentDir() + "\\logs";
      CreateDirectoryA(calvorentDir().c_str(), nullptr);
      CreateDirectoryA(dir.c_str(), nullptr);
      std::string path = dir + "\\calvorent-license-server-" + date + ".log";
      file_ = std::fopen(path.c_str(), "ab");
      date_ = date;
    }
    if (file_ == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }

 private:
  std::mutex mu_;
  std::FILE* file_ = nullptr;
  std::string date_;
};

// What the serve command writes to standard error (its errors before the log starts,
// such as a bad flag or an unreadable key file) would be lost without a console: each
// line becomes an error record of the service's log instead.
class ErrorLinesToLog : public std::streambuf {
 public:
  explicit ErrorLinesToLog(base::Logger logger) : logger_(std::move(logger)) {}
  ~ErrorLinesToLog() override { flushLine(); }

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    std::lock_guard lock(mu_);
    if (ch == '\n') {
      emitLocked();
    } else {
      line_.push_back(traits_type::to_char_type(ch));
    }
    return ch;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i)
      overflow(traits_type::to_int_type(s[i]));
    return n;
  }

 private:
  void flushLine() {
    std::lock_guard lock(mu_);
    emitLocked();
  }
  void emitLocked() {
    if (!line_.empty()) logger_.Error("serve error", {{"error", line_}});
    line_.clear();
  }

  base::Logger logger_;
  std::mutex mu_;
  std::string line_;
};

// Under the service manager: the server's own notices become status reports.
struct ServiceState {
  std::mutex mu;
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
  DWORD checkPoint = 0;
  std::string name;
  Args serveArgs;
  std::shared_ptr<DailyLogFile> log;

  void report(DWORD state, DWORD waitHint, DWORD exitCode = NO_ERROR) {
    std::lock_guard lock(mu);
    if (handle == nullptr) return;
    // A service that has said it stops never reports running again.
    if (status.dwCurrentState == SERVICE_STOP_PENDING && state == SERVICE_RUNNING) return;
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWaitHint = waitHint;
    status.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : ++checkPoint;
    if (exitCode != NO_ERROR) {
      status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      status.dwServiceSpecificExitCode = exitCode;
    } else {
      status.dwWin32ExitCode = NO_ERROR;
      status.dwServiceSpecificExitCode = 0;
    }
    SetServiceStatus(handle, &status);
  }
};

ServiceState gService;
bool gRunningAsService = false;

DWORD WINAPI controlHandler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      gService.report(SERVICE_STOP_PENDING, kStopWaitHintMs);
      requestServeStop();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, char**) {
  {
    std::lock_guard lock(gService.mu);
    gService.handle = RegisterServiceCtrlHandlerExA(gService.name.c_str(), controlHandler, nullptr);
    if (gService.handle == nullptr) return;
  }
  gService.report(SERVICE_START_PENDING, kStartWaitHintMs);
  setServiceNoticeReceiver([](std::string_view notice) {
    if (notice == "READY=1") {
      gService.report(SERVICE_RUNNING, 0);
    } else if (notice == "STOPPING=1") {
      gService.report(SERVICE_STOP_PENDING, kStopWaitHintMs);
    }
  });
  int code = 0;
  {
    ErrorLinesToLog errors(serveLogger());
    std::streambuf* console = std::cerr.rdbuf(&errors);
    code = cmdServe(gService.serveArgs);
    std::cerr.rdbuf(console);
  }
  setServiceNoticeReceiver(nullptr);
  gService.report(SERVICE_STOPPED, 0, code == 0 ? NO_ERROR : static_cast<DWORD>(code));
}

int run(std::vector<std::string> args) {
  std::string name = kDefaultServiceName;
  if (!takeFlag(args, "name", name)) return 2;
  std::string keyFile;
  if (!takeFlag(args, "admin-key-file", keyFile)) return 2;
  // The serve command reads the admin key from the file this variable names.
  if (!keyFile.empty() && _putenv_s(kAdminKeyFileEnv, keyFile.c_str()) != 0) {
    std::cerr << "Error: cannot pass on the admin key file " << keyFile << "\n";
    return 1;
  }
  gService.name = name;
  gService.serveArgs = args;
  gService.log = std::make_shared<DailyLogFile>();
  gRunningAsService = true;
  SERVICE_TABLE_ENTRYA table[] = {{gService.name.data(), serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) {
    DWORD err = GetLastError();
    gRunningAsService = false;
    if (err == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      std::cerr << "Error: service run is started by the service manager; run the server from "
                   "a console with the serve command\n";
      return 1;
    }
    return fail("starting the service", err);
  }
  return 0;
}

}  // namespace

base::Logger serveLogger() {
  if (!gRunningAsService) return base::Logger();
  auto file = gService.log;
  return base::Logger([file](std::string_view line) { file->write(line); });
}

int cmdService(const Args& args) {
  if (!args.empty()) {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "install") return install(std::move(rest));
    if (args[0] == "uninstall") return uninstall(std::move(rest));
    if (args[0] == "run") return run(std::move(rest));
  }
  std::cerr << "Usage: calvorent-license-server service install [--name NAME] "
               "[--admin-key-file FILE] [serve flags...]\n"
               "       calvorent-license-server service uninstall [--name NAME]\n";
  return 2;
}

}  // namespace cli
