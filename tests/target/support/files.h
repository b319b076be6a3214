// Files and folders as the tests look at them: every helper takes long paths.
#pragma once

#include <string>
#include <vector>

// A folder named by a Linux path in an environment variable, in its Z: form.
std::wstring folder_from_unix_variable(const wchar_t *variable);
// The names in folder, without "." and "..".
std::vector<std::wstring> folder_entries(const std::wstring &folder);
// The whole content; empty when the file cannot be read.
std::string read_file(const std::wstring &path);
bool path_exists(const std::wstring &path);
// The Linux path Wine stores a Windows path at; empty when there is none.
std::wstring unix_path_of(const std::wstring &path);
void remove_tree(const std::wstring &path);
