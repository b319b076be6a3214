// The help texts: an overview of the commands, and each command's own usage
// with every option it takes.
#pragma once

#include <string>

enum class Command;

// The usage of one command; Command::help gives the overview.
std::string usage_text(Command topic);

// "travek-pack A.B.C.D (libzstd X.Y.Z)": this program and the libzstd it runs with.
std::string version_text();
