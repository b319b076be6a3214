// Starts a launcher the way a double-click in the shell does, with no
// standard handles at all (or with standard error on a pipe), and reports on
// its standard output, one line at a time, what appears on the desktop:
//   window <escaped text of the message box>   a window titled TITLE appeared
//   progress                                   the progress window appeared
//   progress-at-run-code <0|1>                 was it still visible when run_code began (the marker file)
//   stderr <escaped text>                      what came through the pipe
//   exit <code>                                how the launcher ended ("hang" after the bound)
// usage: desktop_driver LAUNCHER TITLE TEMP WORKING_DIRECTORY MODE [NAME=VALUE...]
//   MODE: nohandles | pipe | close-progress (no handles; the progress window is closed once it shows)
// Every wait is bounded; the driver ends a launcher that outlives its bound.
#include <windows.h>

#include <stdio.h>

#include <string>
#include <vector>

namespace {

constexpr DWORD kPollMs = 20;
constexpr DWORD kRunBoundMs = 45000;
const wchar_t kProgressClass[] = L"TravekProgressWindow";

std::string escaped(const std::wstring &text) {
  std::string out;
  for (wchar_t unit : text) {
    if (unit == L'\\') {
      out += "\\\\";
    } else if (unit == L'\r') {
      out += "\\r";
    } else if (unit == L'\n') {
      out += "\\n";
    } else if (unit >= 0x20 && unit < 0x7F) {
      out += static_cast<char>(unit);
    } else {
      char code[8];
      snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(unit));
      out += code;
    }
  }
  return out;
}

void say(const std::string &line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
}

// The texts of a window's children: a message box's text is its one static
// control with text.
BOOL CALLBACK collect_text(HWND child, LPARAM into) {
  wchar_t text[8192];
  wchar_t kind[64];
  GetClassNameW(child, kind, 64);
  int length = GetWindowTextW(child, text, 8192);
  if (length > 0 && lstrcmpiW(kind, L"Static") == 0) *reinterpret_cast<std::wstring *>(into) += text;
  return TRUE;
}

// The top-level window titled title that belongs to a process other than this one.
HWND find_titled_window(const std::wstring &title) {
  HWND window = nullptr;
  while ((window = FindWindowExW(nullptr, window, nullptr, title.c_str())) != nullptr) {
    wchar_t kind[64];
    GetClassNameW(window, kind, 64);
    if (lstrcmpW(kind, kProgressClass) != 0) return window;
  }
  return nullptr;
}

std::wstring environment_block(const std::vector<std::wstring> &extra) {
  std::wstring block;
  wchar_t *current = GetEnvironmentStringsW();
  for (const wchar_t *entry = current; *entry != L'\0'; entry += wcslen(entry) + 1) {
    std::wstring text = entry;
    bool replaced = false;
    for (const std::wstring &item : extra) {
      size_t equals = item.find(L'=');
      if (_wcsnicmp(text.c_str(), item.c_str(), equals + 1) == 0) replaced = true;
    }
    if (!replaced) block += text + L'\0';
  }
  FreeEnvironmentStringsW(current);
  for (const std::wstring &item : extra) block += item + L'\0';
  return block + L'\0';
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  if (argc < 6) {
    say("usage: desktop_driver LAUNCHER TITLE TEMP WORKING_DIRECTORY MODE [NAME=VALUE...]");
    return 64;
  }
  std::wstring launcher = argv[1], title = argv[2], temp = argv[3], directory = argv[4], mode = argv[5];
  std::vector<std::wstring> extra = {L"TMP=" + temp, L"TEMP=" + temp};
  std::wstring marker;
  for (int i = 6; i < argc; ++i) {
    extra.push_back(argv[i]);
    if (wcsncmp(argv[i], L"PROBE_MARKER=", 13) == 0) marker = argv[i] + 13;
  }
  std::wstring block = environment_block(extra);

  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  // No standard handles at all, as the shell gives a GUI program.
  startup.dwFlags = STARTF_USESTDHANDLES;
  if (mode == L"pipe") {
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return 65;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    startup.hStdError = write_end;
  }
  std::wstring line = L"\"" + launcher + L"\"";
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(launcher.c_str(), line.data(), nullptr, nullptr, mode == L"pipe", CREATE_UNICODE_ENVIRONMENT,
                      block.data(), directory.c_str(), &startup, &process)) {
    say("exit start-failed");
    return 66;
  }
  CloseHandle(process.hThread);
  if (write_end != nullptr) CloseHandle(write_end);

  std::string error_text;
  bool window_seen = false, progress_seen = false, marker_seen = false;
  DWORD waited = 0;
  for (;;) {
    if (read_end != nullptr) {
      DWORD available = 0;
      while (PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        char chunk[4096];
        DWORD got = 0;
        if (!ReadFile(read_end, chunk, sizeof chunk, &got, nullptr) || got == 0) break;
        error_text.append(chunk, got);
      }
    }
    HWND progress = FindWindowW(kProgressClass, nullptr);
    if (progress != nullptr && !progress_seen) {
      progress_seen = true;
      say("progress");
      if (mode == L"close-progress") PostMessageW(progress, WM_SYSCOMMAND, SC_CLOSE, 0);
    }
    if (!marker.empty() && !marker_seen && GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES) {
      marker_seen = true;
      bool shown = progress != nullptr && IsWindowVisible(progress);
      say(std::string("progress-at-run-code ") + (shown ? "1" : "0"));
    }
    HWND window = find_titled_window(title);
    if (window != nullptr && !window_seen) {
      window_seen = true;
      std::wstring text;
      EnumChildWindows(window, collect_text, reinterpret_cast<LPARAM>(&text));
      say("window " + escaped(text));
    }
    if (WaitForSingleObject(process.hProcess, kPollMs) == WAIT_OBJECT_0) break;
    waited += kPollMs;
    if (waited > kRunBoundMs) {
      TerminateProcess(process.hProcess, 99);
      WaitForSingleObject(process.hProcess, 5000);
      say("exit hang");
      return 0;
    }
  }
  if (read_end != nullptr) {
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(read_end, chunk, sizeof chunk, &got, nullptr) && got > 0) error_text.append(chunk, got);
    CloseHandle(read_end);
    say("stderr " + escaped(std::wstring(error_text.begin(), error_text.end())));
  }
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  char text[32];
  snprintf(text, sizeof text, "exit %lu", static_cast<unsigned long>(code));
  say(text);
  return 0;
}
