// The one line a failure writes, built in pieces and written whole: UTF-16
// through WriteConsoleW on a console, so that every character shows whatever
// the console's code page; UTF-8 anywhere else (a pipe, a file). Only the
// main thread writes lines.
#pragma once

#include "base/platform.h"

// Starts a line on STD_OUTPUT_HANDLE or STD_ERROR_HANDLE, after what the
// run-time library still holds for either stream.
void start_error_line(DWORD standard_handle);
// The launcher's own texts are ASCII, one unit a byte.
void add_error_text(const char *text);
void add_error_text(const wchar_t *text);
// Ends the line with CR LF, as the run-time library's text streams end them,
// and writes what is left of it.
void finish_error_line();

// The text of every line written so far in this process, for the failure
// dialog: lines separated by CR LF, without the last one's.
const wchar_t *lines_written();
