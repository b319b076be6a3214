// travek-pack: turns an application folder into a single launcher executable.
// main_posix.cpp and main_windows.cpp start it, each the way its system
// hands over the command line.
#pragma once

// The whole run of one command line (UTF-8): its output, and the exit code,
// 0, 1 for a failure, 2 for a command line that cannot be used.
int run_packer(int argc, char** argv);
