// Ctrl-C and termination requests end the packer through its normal error
// path, so that the temporary output and the scratch directory are removed.
#pragma once

void install_interruption_handler();
// Throws PackError once an interruption has been asked for.
void stop_if_interrupted();
