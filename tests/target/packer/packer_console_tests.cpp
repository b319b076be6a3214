// travek-pack.exe as a Windows user meets it on a console: Ctrl+C in the
// middle of a build or an extract ends it with one line and leaves no
// temporary output or half-made folder, and the progress line is drawn
// without escape sequences a console may show.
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

// Starts the packer with its error stream in a file, input from NUL, in the
// caller's console; a null handle when it cannot be started.
HANDLE start_packer(const std::wstring &command_line, const std::wstring &directory, const std::wstring &error_file) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE error = CreateFileW(error_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             CREATE_ALWAYS, 0, nullptr);
  HANDLE input =
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
  PROCESS_INFORMATION packer{};
  DWORD start_error = 0;
  bool started = start_process(packer_path(), command_line, {}, directory, input, error, error, &packer, &start_error);
  CloseHandle(input);
  CloseHandle(error);
  return started ? packer.hProcess : nullptr;
}

struct CtrlCRow {
  const char *rule;
  const wchar_t *name;
};

const CtrlCRow kCtrlCRows[] = {
    {"a build interrupted while it compresses leaves no temporary output", L"build"},
    {"an extract interrupted while it writes leaves no folder", L"extract"},
};

// The console driver: a console of its own, the packer started in it, Ctrl+C
// once its output is on the way (the temporary output, the first big file).
void drive_ctrl_c(const CtrlCRow &row) {
  HANDLE results = GetStdHandle(STD_OUTPUT_HANDLE);
  // Under Wine the driver starts with a console of the Unix side's, which
  // cannot deliver events: it leaves it for one of its own.
  FreeConsole();
  AllocConsole();
  SetStdHandle(STD_OUTPUT_HANDLE, results);
  SetConsoleCtrlHandler(keep_driver_running, TRUE);
  bool build = wcscmp(row.name, L"build") == 0;
  PackFolder folder(row.name, build ? 26u << 20 : 0);
  std::wstring error_file = folder.path + L"\\stderr.txt";
  std::wstring command = folder.build_line(L"--level 19 --quiet");
  std::wstring awaited;  // a path whose coming shows the output on the way; empty: any entry in out
  if (!build) {
    // 512 MiB of zeros (sparse on the Linux side), packed in a moment and slow to write out again.
    HANDLE zeros =
        CreateFileW((folder.app + L"\\zeros.bin").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    LARGE_INTEGER size{};
    size.QuadPart = 512ll << 20;
    SetFilePointerEx(zeros, size, nullptr, FILE_BEGIN);
    SetEndOfFile(zeros);
    CloseHandle(zeros);
    std::wstring data = folder.path + L"\\zeros.kay";
    HANDLE pack = start_packer(L"\"" + packer_path() + L"\" pack \"" + folder.app + L"\" --main main.dll -o \"" + data +
                                   L"\" --level 1 --quiet",
                               folder.path, error_file);
    DWORD packed = 1;
    if (pack && WaitForSingleObject(pack, kHangLimitMs) == WAIT_OBJECT_0) GetExitCodeProcess(pack, &packed);
    if (pack) CloseHandle(pack);
    report("packed", packed == 0);
    command = L"\"" + packer_path() + L"\" extract \"" + data + L"\" \"" + folder.out + L"\\unpacked\"";
    awaited = folder.out + L"\\unpacked\\zeros.bin";
  }
  HANDLE packer = start_packer(command, folder.out, error_file);
  report("packer_started", packer != nullptr);
  if (!packer) return;
  bool output_seen = false;
  for (DWORD waited = 0; !output_seen && waited < kHangLimitMs; waited += 1) {
    output_seen = awaited.empty() ? !folder_entries(folder.out).empty() : path_exists(awaited);
    if (!output_seen && WaitForSingleObject(packer, 1) == WAIT_OBJECT_0) break;
  }
  report("output_seen", output_seen);
  // The compression of a build runs once its temporary output exists.
  if (build) Sleep(500);
  report("running_at_ctrl_c", WaitForSingleObject(packer, 0) == WAIT_TIMEOUT);
  GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  report("packer_ended", WaitForSingleObject(packer, kHangLimitMs) == WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(packer, &code);
  report("packer_code", code);
  CloseHandle(packer);
  std::string said = read_file(error_file);
  report("one_interrupted_line", said == "travek-pack: interrupted; nothing was written\r\n" ||
                                     said == "travek-pack: interrupted; nothing was written\n");
  report("left_in_output", folder_entries(folder.out).size());
}

// The driver runs the row that PACKER_ROW names.
SELF_CASE("ctrl_c_packer") {
  std::wstring wanted(64, L'\0');
  wanted.resize(GetEnvironmentVariableW(L"PACKER_ROW", wanted.data(), 64));  // without the NUL; 0 when unset
  for (const CtrlCRow &row : kCtrlCRows) {
    if (wanted == row.name) drive_ctrl_c(row);
  }
}

}  // namespace

TEST_CASE("travek-pack.exe interrupted with Ctrl+C ends with 130 and leaves nothing in the output's folder") {
  for (const CtrlCRow &row : kCtrlCRows) {
    SUBCASE(row.rule) {
      ProcessResult result = run_self_case("ctrl_c_packer", {std::wstring(L"PACKER_ROW=") + row.name});
      CAPTURE(result.standard_output);
      REQUIRE(result.exit_code == 0);
      std::map<std::string, unsigned long> seen = parse_report(result.standard_output);
      REQUIRE(seen["packer_started"] == 1);
      if (wcscmp(row.name, L"extract") == 0) CHECK(seen["packed"] == 1);
      CHECK(seen["output_seen"] == 1);
      CHECK(seen["running_at_ctrl_c"] == 1);
      CHECK(seen["packer_ended"] == 1);
      CHECK(seen["packer_code"] == 130);  // as a shell's tools end on Ctrl+C
      CHECK(seen["one_interrupted_line"] == 1);
      CHECK(seen["left_in_output"] == 0);
    }
  }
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
