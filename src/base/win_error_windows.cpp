// Windows error texts and text conversion.
#include <windows.h>

#include <utility>

#include "base/strings.hpp"
#include "base/win_error.hpp"

namespace base {

namespace {

// Windows error codes and the identity each stands for; the first code listed for an
// identity is its usual one.
const std::pair<uint32_t, const Error*> kCodeIdentities[] = {
    {ERROR_FILE_NOT_FOUND, &ErrNotExist},
    {ERROR_PATH_NOT_FOUND, &ErrNotExist},
    {ERROR_FILE_EXISTS, &ErrExist},
    {ERROR_ALREADY_EXISTS, &ErrExist},
    {ERROR_ACCESS_DENIED, &ErrPermission},
    {ERROR_WRITE_PROTECT, &ErrPermission},
    {ERROR_DISK_FULL, &ErrNoSpace},
    {ERROR_HANDLE_DISK_FULL, &ErrNoSpace},
    {ERROR_DIRECTORY, &ErrNotDir},
    {ERROR_CRC, &ErrIO},
    {ERROR_IO_DEVICE, &ErrIO},
};

}  // namespace

// The table is scanned in order, so the first code listed for a matching identity is returned:
// ErrNotExist gives ERROR_FILE_NOT_FOUND, never ERROR_PATH_NOT_FOUND; an identity with no entry
// gives ERROR_IO_DEVICE.
uint32_t WinCodeFor(const Error& identity) {
  for (const auto& [code, id] : kCodeIdentities) {
    if (Is(identity, *id)) return code;
  }
  return ERROR_IO_DEVICE;
}

std::string WinErrorText(uint32_t code) {
  wchar_t* buf = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the message and stores its address
  // through the buffer argument, hence the cast of &buf; that memory is released with LocalFree
  // below. Asking for US English keeps the text independent of the machine's language.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf),
      0, nullptr);
  std::string text;
  if (n == 0 || buf == nullptr) {
    text = "windows error " + std::to_string(code);
  } else {
    text = Narrow(std::wstring_view(buf, n));
    LocalFree(buf);
  }
  // System messages end with a period and a line end, as in "The system cannot find the file
  // specified.\r\n"; trimming from the back drops all of these, and any trailing spaces.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  text = LowerFirst(text);
  return text;
}

Error WinError(std::string_view op, std::string_view path, uint32_t code) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += WinErrorText(code);
  // Matched on the code, not the identity: a code missing from the table yields an error with no
  // identity, so checks against ErrNotExist and the others fail for it.
  for (const auto& [c, identity] : kCodeIdentities) {
    if (c == code) return Error::Wrap(std::move(text), *identity);
  }
  return Error::New(std::move(text));
}

Result<std::wstring> Widen(std::string_view utf8, bool rejectNul) {
  if (rejectNul && utf8.find('\0') != std::string_view::npos) {
    return Fail("invalid argument: text contains a NUL character");
  }
  // A zero-length input makes MultiByteToWideChar fail, so an empty string returns before it is
  // called.
  if (utf8.empty()) return std::wstring();
  // The first call, with no output buffer, only measures the UTF-16 length; MB_ERR_INVALID_CHARS
  // makes invalid UTF-8 fail with 0 instead of being replaced.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                              static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return Fail("invalid argument: text is not valid UTF-8");
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                      out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  // Without flags, unpaired surrogates are written as U+FFFD rather than failing; a zero result
  // still gives an empty string.
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

}  // namespace base
