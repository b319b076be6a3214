// The child instance loads the main DLL and hands the run to its run_code.
#pragma once

using RunCodeFunction = int (*)(int argument_count, wchar_t **arguments, const wchar_t *main_dll_path);

int start_main_dll();
