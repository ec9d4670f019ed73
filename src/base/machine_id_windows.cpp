// The machine ID on Windows: the MachineGuid that Windows sets at installation,
// HKLM\SOFTWARE\Microsoft\Cryptography, read from the 64-bit registry view so a
// 32-bit host process would see the same value.
#include <windows.h>

#include "base/machine_id.hpp"
#include "base/win_error.hpp"

namespace base {

base::Result<std::string> MachineID() {
  wchar_t buf[256] = {};
  DWORD size = sizeof buf;
  LSTATUS st =
      RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                   RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buf, &size);
  if (st != ERROR_SUCCESS) {
    return Fail(WinError("read registry value",
                         "HKLM\\SOFTWARE\\Microsoft\\Cryptography\\MachineGuid",
                         static_cast<uint32_t>(st)));
  }
  std::string id = Narrow(buf);
  if (id.empty()) return Fail("machine GUID is empty");
  return id;
}

}  // namespace base
