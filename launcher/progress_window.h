// A small window while a GUI build whose lines reach nobody unpacks for
// longer than a moment: the product name, "Preparing NAME…" and a bar over
// the attached data's bytes. It runs on a thread of its own, never takes the
// focus, and closing it ends the run as a console interruption does. A build
// with a splash (its bitmap resource) shows that image above the bar instead
// of the text, in a window of the image's size without a caption.
#pragma once

#include "base/platform.h"

// Nothing is shown before unpacking has taken this long.
constexpr DWORD kProgressWindowDelayMs = 500;
constexpr UINT kProgressRedrawMs = 100;
// How long a failure waits for the window's thread to end before its dialog.
constexpr DWORD kProgressWindowEndWaitMs = 2000;

// Parent instance, before it makes the directory it unpacks into: starts the
// window's thread when this build shows one; nothing otherwise.
void start_progress_window();
// The child is about to start: the window goes at once; its thread ends by
// itself. Harmless when none was started, and when called again.
void end_progress_window();
// A failure ending, before its dialog: as end_progress_window, and returns
// once the thread has ended (or after kProgressWindowEndWaitMs).
void end_progress_window_before_dialog();
