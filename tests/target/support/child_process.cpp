/*
 * Starts child processes, captures what they print, and keeps the table of named cases that a copy
 * of the test program looks up. run_self_case builds a command line for this same executable and
 * passes it to run_process, which makes the pipes, has start_process create the child with an
 * edited environment, and empties both streams before it takes the exit code. In the child,
 * run_registered_self_case finds the body by name, and numbers written with report come back to
 * the parent through parse_report.
 */
#include <windows.h>

#include <map>
#include <stdexcept>
#include <thread>

#include "tests/target/support/self_case.h"

namespace {

// Registrations are static objects in several source files, whose order of construction is not
// fixed; a function-local static is built on first use, whichever comes first.
std::map<std::string, SelfCaseFunction> &self_cases() {
  static std::map<std::string, SelfCaseFunction> cases;
  return cases;
}

// Returns once every write handle to the pipe is closed, so a grandchild that inherited one keeps
// this waiting even after the child has ended.
std::string drain(HANDLE pipe) {
  std::string text;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
  return text;
}

}  // namespace

std::wstring environment_block(const std::vector<std::wstring> &changes) {
  // Names are compared without case, as Windows does, so a change to "Path" replaces an inherited
  // "PATH" instead of adding a second entry.
  std::map<std::wstring, std::wstring, bool (*)(const std::wstring &, const std::wstring &)> variables(
      [](const std::wstring &a, const std::wstring &b) { return _wcsicmp(a.c_str(), b.c_str()) < 0; });
  wchar_t *block = GetEnvironmentStringsW();
  for (const wchar_t *p = block; *p; p += wcslen(p) + 1) {
    std::wstring entry = p;
    // The search starts at 1 because Windows keeps per-drive directories in entries like
    // "=C:=C:\dir"; the name there is "=C:".
    size_t eq = entry.find(L'=', 1);
    if (eq == std::wstring::npos) continue;
    variables[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  FreeEnvironmentStringsW(block);
  for (const auto &change : changes) {
    size_t eq = change.find(L'=');
    std::wstring name = change.substr(0, eq);
    std::wstring value = eq == std::wstring::npos ? L"" : change.substr(eq + 1);
    if (value.empty())
      variables.erase(name);
    else
      variables[name] = value;
  }
  std::wstring result;
  // A NUL ends each entry and one more ends the block: A=1 and B=2 give "A=1\0B=2\0\0".
  for (const auto &[name, value] : variables) result += name + L"=" + value + L'\0';
  result += L'\0';
  return result;
}

SelfCaseRegistration::SelfCaseRegistration(const char *name, SelfCaseFunction function) {
  self_cases()[name] = function;
}

bool run_registered_self_case(const char *name) {
  auto found = self_cases().find(name);
  if (found == self_cases().end()) return false;
  found->second();
  return true;
}

std::wstring own_executable_path() {
  wchar_t path[32768];
  DWORD length = GetModuleFileNameW(nullptr, path, 32768);  // the size means it did not fit
  return std::wstring(path, length);
}

std::string narrow(const std::wstring &text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string result(size, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), result.data(), size, nullptr, nullptr);
  return result;
}

std::wstring widen(const std::string &text) {
  if (text.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring result(size, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), result.data(), size);
  return result;
}

bool start_process(const std::wstring &application, const std::wstring &command_line,
                   const std::vector<std::wstring> &extra_environment, const std::wstring &directory, HANDLE input,
                   HANDLE output, HANDLE error, PROCESS_INFORMATION *process, DWORD *start_error) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error;
  // CreateProcessW may write to the command line buffer, so it gets a private copy.
  std::wstring line = command_line;
  std::wstring environment = environment_block(extra_environment);
  // Wine, on a loaded machine, now and then fails a start with an internal
  // error that a second try does not meet; any other failure is final.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (CreateProcessW(application.empty() ? nullptr : application.c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT, environment.data(), directory.empty() ? nullptr : directory.c_str(),
                       &startup, process)) {
      CloseHandle(process->hThread);
      return true;
    }
    *start_error = GetLastError();
    if (*start_error != ERROR_INTERNAL_ERROR) break;
    Sleep(200);
  }
  *process = PROCESS_INFORMATION{};
  return false;
}

ProcessResult run_process(const std::wstring &application, const std::wstring &command_line,
                          const std::vector<std::wstring> &extra_environment, const std::wstring &directory) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write;
  CreatePipe(&out_read, &out_write, &inheritable, 0);
  CreatePipe(&err_read, &err_write, &inheritable, 0);
  // The child should inherit only the write ends; the read ends stay with this process.
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_input =
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);

  PROCESS_INFORMATION process{};
  DWORD start_error = 0;
  bool started = start_process(application, command_line, extra_environment, directory, null_input, out_write,
                               err_write, &process, &start_error);
  // These copies must be closed before draining: while this process still held a write end, drain
  // would never see the end of the stream.
  CloseHandle(out_write);
  CloseHandle(err_write);
  CloseHandle(null_input);
  if (!started) {
    CloseHandle(out_read);
    CloseHandle(err_read);
    throw std::runtime_error("could not start " + narrow(application) + ": error " + std::to_string(start_error));
  }
  ProcessResult result;
  // Both pipes are emptied at once, since a child blocked on a full error pipe would never finish
  // its output. The join comes before result is returned, because the thread writes into it.
  std::thread error_reader([&] { result.standard_error = drain(err_read); });
  result.standard_output = drain(out_read);
  error_reader.join();
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  result.exit_code = code;
  CloseHandle(process.hProcess);
  CloseHandle(out_read);
  CloseHandle(err_read);
  return result;
}

ProcessResult run_self_case(const char *name, const std::vector<std::wstring> &extra_environment) {
  std::wstring self = own_executable_path();
  // The name is not quoted, so it must be a single word: the test program's main expects exactly
  // three arguments.
  return run_process(self, L"\"" + self + L"\" --case " + widen(name), extra_environment);
}

void report(const char *key, unsigned long value) {
  char line[128];
  int length = snprintf(line, sizeof line, "%s=%lu\n", key, value);
  DWORD written = 0;
  // Writing straight to the handle bypasses stdio's buffer, so the line gets out even if the
  // process ends abruptly afterwards.
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, DWORD(length), &written, nullptr);
}

std::map<std::string, unsigned long> parse_report(const std::string &text) {
  std::map<std::string, unsigned long> values;
  // For "a=1\nb=2" the lines start at 0 and 4, and the last needs no newline. Lines without '='
  // are skipped, and a repeated key keeps its last value.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = strtoul(line.c_str() + equals + 1, nullptr, 10);
    start = end + 1;
  }
  return values;
}
