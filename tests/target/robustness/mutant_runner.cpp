// Runs every launcher in a folder under a time limit, each in a box of its
// own that holds its temporary folder and its working directory (a sentinel
// file in it), and writes one line per launcher: its name, exit code, whether
// it had to be stopped, what it left in its temporary folder or anywhere else
// in its box, and both of its streams. Several launchers run at once; each run and everything it
// starts lives in a job object, so a run that hangs is ended as a whole.
//
// usage: mutant_runner LAUNCHER_DIR RESULTS_FILE WORK_DIR PARALLEL TIMEOUT_MS
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <stdio.h>
#include <string>
#include <thread>
#include <vector>

#include "tests/target/support/whole_file.h"

namespace {

std::wstring inherited_environment_without_temp() {
  std::wstring block;
  wchar_t *strings = GetEnvironmentStringsW();
  for (const wchar_t *p = strings; *p; p += wcslen(p) + 1) {
    if (_wcsnicmp(p, L"TMP=", 4) == 0 || _wcsnicmp(p, L"TEMP=", 5) == 0) continue;
    block += p;
    block += L'\0';
  }
  FreeEnvironmentStringsW(strings);
  return block;
}

std::string escaped(const std::string &text) {
  std::string out;
  char hex[8];
  for (unsigned char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c >= 0x20 && c < 0x7F)
      out += char(c);
    else
      snprintf(hex, sizeof hex, "\\x%02x", c), out += hex;
  }
  return out;
}

std::string narrow(const std::wstring &text) {
  std::string out;
  for (wchar_t unit : text) out += unit < 0x80 ? char(unit) : '?';
  return out;
}

std::vector<std::wstring> folder_entries(const std::wstring &folder, const wchar_t *pattern = L"*") {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"\\" + pattern).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if (wcscmp(found.cFileName, L".") && wcscmp(found.cFileName, L"..")) names.push_back(found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

// Plain recursive removal on extended paths: a box can hold long names, and
// links are never entered.
void remove_tree(const std::wstring &path) {
  std::wstring extended = L"\\\\?\\" + path;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((extended + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring child = path + L"\\" + name;
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
          !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        remove_tree(child);
      } else {
        SetFileAttributesW((L"\\\\?\\" + child).c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW((L"\\\\?\\" + child).c_str());
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(extended.c_str());
}

struct Settings {
  std::wstring launcher_dir, work_dir, environment;
  DWORD timeout_ms = 30000;
};

constexpr char kSentinelText[] = "the user's own file";

void write_whole(const std::wstring &path, const std::string &text) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr);
  CloseHandle(file);
}

// Whatever a run wrote outside its target directory: below the temporary
// folder only "onefile_" names count, the rest of the box must be as made.
std::string what_was_left(const std::wstring &box, const std::wstring &temp, const std::wstring &cwd) {
  std::string left;
  auto add = [&left](const std::string &name) { left += (left.empty() ? "" : "|") + name; };
  for (const std::wstring &entry : folder_entries(temp)) add(narrow(entry));
  for (const std::wstring &entry : folder_entries(box)) {
    if (entry != L"temp" && entry != L"cwd") add("box\\" + narrow(entry));
  }
  std::vector<std::wstring> in_cwd = folder_entries(cwd);
  if (in_cwd != std::vector<std::wstring>{L"sentinel.txt"} || read_file(cwd + L"\\sentinel.txt") != kSentinelText) {
    add("cwd changed");
  }
  return left;
}

std::string run_one(const Settings &settings, const std::wstring &name) {
  std::wstring base = settings.work_dir + L"\\" + name;
  std::wstring box = base + L".box", temp = box + L"\\temp", cwd = box + L"\\cwd";
  std::wstring out_path = base + L".out", err_path = base + L".err";
  CreateDirectoryW(box.c_str(), nullptr);
  CreateDirectoryW(temp.c_str(), nullptr);
  CreateDirectoryW(cwd.c_str(), nullptr);
  write_whole(cwd + L"\\sentinel.txt", kSentinelText);
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE out = CreateFileW(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           CREATE_ALWAYS, 0, nullptr);
  HANDLE err = CreateFileW(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           CREATE_ALWAYS, 0, nullptr);
  HANDLE input =
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
  std::wstring environment = settings.environment + L"TMP=" + temp + L'\0' + L"TEMP=" + temp + L'\0' + L'\0';
  std::wstring application = settings.launcher_dir + L"\\" + name;
  std::wstring line = L"\"" + application + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  // Under load Wine now and then fails a start with ERROR_INTERNAL_ERROR;
  // that says nothing about the launcher, so the start is tried again.
  BOOL started = FALSE;
  DWORD start_error = 0;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    if (attempt > 0) Sleep(1000);
    started = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, environment.data(), cwd.c_str(), &startup,
                             &process);
    start_error = GetLastError();
  }
  CloseHandle(out);
  CloseHandle(err);
  CloseHandle(input);
  unsigned long code = 0;
  bool stopped = false;
  if (started) {
    AssignProcessToJobObject(job, process.hProcess);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    if (WaitForSingleObject(process.hProcess, settings.timeout_ms) != WAIT_OBJECT_0) {
      stopped = true;
      TerminateJobObject(job, 0xDEADu);
      WaitForSingleObject(process.hProcess, 10000);
    }
    DWORD exit_code = 0;
    GetExitCodeProcess(process.hProcess, &exit_code);
    code = exit_code;
    CloseHandle(process.hProcess);
  }
  CloseHandle(job);
  std::string left = what_was_left(box, temp, cwd);
  char head[256];
  snprintf(head, sizeof head, "%s\t%s\t%08lx\t%d\t", narrow(name).c_str(), started ? "started" : "not-started",
           started ? code : start_error, stopped ? 1 : 0);
  std::string result =
      head + escaped(left) + "\t" + escaped(read_file(out_path)) + "\t" + escaped(read_file(err_path)) + "\n";
  remove_tree(box);
  DeleteFileW(out_path.c_str());
  DeleteFileW(err_path.c_str());
  return result;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: mutant_runner LAUNCHER_DIR RESULTS_FILE WORK_DIR PARALLEL TIMEOUT_MS\n");
    return 2;
  }
  Settings settings;
  settings.launcher_dir = argv[1];
  settings.work_dir = argv[3];
  settings.environment = inherited_environment_without_temp();
  settings.timeout_ms = wcstoul(argv[5], nullptr, 10);
  unsigned parallel = std::max(1ul, wcstoul(argv[4], nullptr, 10));
  CreateDirectoryW(settings.work_dir.c_str(), nullptr);
  std::vector<std::wstring> launchers = folder_entries(settings.launcher_dir, L"*.exe");
  std::vector<std::string> results(launchers.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < parallel; ++i) {
    workers.emplace_back([&] {
      for (size_t index; (index = next++) < launchers.size();) results[index] = run_one(settings, launchers[index]);
    });
  }
  for (std::thread &worker : workers) worker.join();
  FILE *file = _wfopen(argv[2], L"wb");
  if (!file) return 2;
  for (const std::string &line : results) fputs(line.c_str(), file);
  fclose(file);
  return 0;
}
