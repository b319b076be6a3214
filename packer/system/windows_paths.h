// What file_io_windows.cpp and output_file_windows.cpp share: the form a
// path takes for the system, and the error that names a failed Win32 call.
#pragma once

#include <filesystem>
#include <string>

// The \\?\ form of a path: absolute, with backslashes, no length limit.
std::wstring system_path(const std::filesystem::path& path);

// Throws PackError naming the path, what failed and the system's words for
// the error code (a GetLastError value).
[[noreturn]] void fail_with_windows_error(const std::filesystem::path& path, const std::string& what,
                                          unsigned long code);
