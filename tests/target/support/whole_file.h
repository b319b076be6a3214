// The one reader of a whole file that the tests and their helper programs share.
#pragma once

#include <map>
#include <string>

// The content of the file at a full path, read through its extended form so
// that long paths work; false when it cannot be opened. Others may hold it
// open for anything.
bool read_whole_file(const std::wstring &path, std::string *content);
// The whole content; empty when the file cannot be read.
std::string read_file(const std::wstring &path);
// The "key=value" lines (CR LF) a probe writes to its marker file, as a map;
// empty when the file cannot be read.
std::map<std::string, std::string> read_marker_fields(const std::wstring &path);
