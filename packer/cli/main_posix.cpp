/*
 * Passes the arguments on unchanged and returns run_packer's exit code.
 */
#include "packer/cli/run.h"

int main(int argc, char** argv) { return run_packer(argc, argv); }
