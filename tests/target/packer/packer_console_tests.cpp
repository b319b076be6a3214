// travek-pack.exe as a Windows user meets it on a console: Ctrl+C in the
// middle of a build ends it with one line and leaves no temporary output, and
// the progress line is drawn without escape sequences a console may show.
#include <doctest/doctest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "tests/target/support/console.h"
#include "tests/target/support/files.h"
#include "tests/target/support/self_case.h"

namespace {

// No build here takes this long under Wine; one that does has hung.
constexpr DWORD kHangLimitMs = 60000;

std::wstring packer_path() { return folder_from_unix_variable(L"TRAVEK_TEST_PACKER"); }

// A fresh folder below the test's work folder, with an application in it:
// the probe DLL and text_bytes of text that compresses slowly at level 19.
struct PackFolder {
  std::wstring path, app, out;
  PackFolder(const wchar_t *name, size_t text_bytes) {
    std::wstring work = folder_from_unix_variable(L"TRAVEK_TEST_WORK");
    CreateDirectoryW(work.c_str(), nullptr);
    path = work + L"\\" + name + L"_" + std::to_wstring(GetCurrentProcessId());
    remove_tree(path);
    CreateDirectoryW(path.c_str(), nullptr);
    app = path + L"\\app";
    out = path + L"\\out";
    CreateDirectoryW(app.c_str(), nullptr);
    CreateDirectoryW(out.c_str(), nullptr);
    CopyFileW(folder_from_unix_variable(L"TRAVEK_TEST_MAIN_DLL").c_str(), (app + L"\\main.dll").c_str(), FALSE);
    std::string text;
    text.reserve(text_bytes + 16);
    unsigned state = 99;
    while (text.size() < text_bytes) {
      state = state * 1103515245u + 12345u;
      text += "w" + std::to_string((state >> 8) % 5000) + " ";
    }
    HANDLE file = CreateFileW((app + L"\\text.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
  }
  ~PackFolder() { remove_tree(path); }
  std::wstring build_line(const wchar_t *extra) const {
    return L"\"" + packer_path() + L"\" build \"" + app + L"\" --main main.dll -o \"" + out + L"\\app.exe\" " + extra;
  }
};

BOOL WINAPI keep_driver_running(DWORD) { return TRUE; }

// The console driver: a console of its own, the packer started in it, Ctrl+C
// once the temporary output exists and the compression runs.
SELF_CASE("ctrl_c_packer") {
  HANDLE results = GetStdHandle(STD_OUTPUT_HANDLE);
  // Under Wine the driver starts with a console of the Unix side's, which
  // cannot deliver events: it leaves it for one of its own.
  FreeConsole();
  AllocConsole();
  SetStdHandle(STD_OUTPUT_HANDLE, results);
  SetConsoleCtrlHandler(keep_driver_running, TRUE);
  PackFolder folder(L"ctrl_c", 26u << 20);
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  std::wstring error_file = folder.path + L"\\stderr.txt";
  HANDLE error = CreateFileW(error_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             CREATE_ALWAYS, 0, nullptr);
  HANDLE input =
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
  PROCESS_INFORMATION packer{};
  DWORD start_error = 0;
  bool started = start_process(packer_path(), folder.build_line(L"--level 19 --quiet"), {}, folder.out, input, error,
                               error, &packer, &start_error);
  CloseHandle(input);
  CloseHandle(error);
  report("packer_started", started);
  if (!started) return;
  bool temporary_seen = false;
  for (DWORD waited = 0; !temporary_seen && waited < kHangLimitMs; waited += 10) {
    temporary_seen = !folder_entries(folder.out).empty();
    if (!temporary_seen && WaitForSingleObject(packer.hProcess, 10) == WAIT_OBJECT_0) break;
  }
  report("temporary_seen", temporary_seen);
  Sleep(500);
  report("running_at_ctrl_c", WaitForSingleObject(packer.hProcess, 0) == WAIT_TIMEOUT);
  GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  report("packer_ended", WaitForSingleObject(packer.hProcess, kHangLimitMs) == WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(packer.hProcess, &code);
  report("packer_code", code);
  CloseHandle(packer.hProcess);
  std::string said = read_file(error_file);
  report("one_interrupted_line", said == "travek-pack: interrupted; nothing was written\r\n" ||
                                     said == "travek-pack: interrupted; nothing was written\n");
  report("left_in_output", folder_entries(folder.out).size());
}

}  // namespace

TEST_CASE("travek-pack.exe interrupted with Ctrl+C in a long build leaves nothing in the output's folder") {
  ProcessResult result = run_self_case("ctrl_c_packer");
  CAPTURE(result.standard_output);
  REQUIRE(result.exit_code == 0);
  std::map<std::string, unsigned long> seen = parse_report(result.standard_output);
  REQUIRE(seen["packer_started"] == 1);
  CHECK(seen["temporary_seen"] == 1);
  CHECK(seen["running_at_ctrl_c"] == 1);
  CHECK(seen["packer_ended"] == 1);
  CHECK(seen["packer_code"] == 1);
  CHECK(seen["one_interrupted_line"] == 1);
  CHECK(seen["left_in_output"] == 0);
}

TEST_CASE("travek-pack.exe draws its progress line on a console without escape sequences") {
  PackFolder folder(L"progress", 4u << 20);
  ConsoleResult shown = run_on_console(packer_path(), folder.build_line(L"--level 3 --name Probe"));
  CAPTURE(narrow(shown.text));
  CHECK(shown.exit_code == 0);
  CHECK(shown.text.find(L"packing [##############################] 100%") != std::wstring::npos);
  CHECK(shown.text.find(L"travek-pack: wrote launcher") != std::wstring::npos);
  CHECK(shown.text.find(L"[K") == std::wstring::npos);
  CHECK(shown.text.find(L'\x1b') == std::wstring::npos);
  CHECK(path_exists(folder.out + L"\\app.exe"));
}
