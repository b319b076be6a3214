// Files and folders as the tests look at them: every helper takes long paths.
#pragma once

#include <string>
#include <vector>

#include "tests/target/support/whole_file.h"

// A folder named by a Linux path in an environment variable, in its Z: form.
std::wstring folder_from_unix_variable(const wchar_t *variable);
// The names in folder, without "." and "..".
std::vector<std::wstring> folder_entries(const std::wstring &folder);
bool path_exists(const std::wstring &path);
// Waits, at most limit_ms, until no process holds the file open (it opens
// without any sharing): a process that inherited it as a stream has ended.
bool wait_until_unheld(const std::wstring &path, unsigned long limit_ms);
// The Linux path Wine stores a Windows path at; empty when there is none.
std::wstring unix_path_of(const std::wstring &path);
// Removes path and everything below it. A link (a reparse point) is removed
// as itself and never entered, so what it names stays.
void remove_tree(const std::wstring &path);
// Makes a Linux symbolic link, as Wine shows one an application made (Win32
// cannot make one that Wine stores); false when it cannot be made.
bool make_linux_link(const std::wstring &target, const std::wstring &link);
// Removes a Linux symbolic link, which Wine shows as a reparse point that
// Win32 cannot remove, through the Linux side; what it names stays.
void remove_linux_link(const std::wstring &link);
