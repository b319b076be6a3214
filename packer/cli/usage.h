// The help texts: an overview of the commands, and each command's own usage
// with every option it takes.
#pragma once

#include <string>

enum class Command;

// The usage of one command; Command::help gives the overview.
std::string usage_text(Command topic);

// "travek-pack A.B.C.D (libzstd X.Y.Z)": this program and the libzstd it runs with.
std::string version_text();

// The man page (roff) and the bash completion the toolkit installs, made
// from the option table and the usage texts, as the help is.
std::string man_page_text();
std::string bash_completion_text();
