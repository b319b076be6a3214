// What a GUI build shows when nobody would see its lines: user32 and gdi32
// are loaded on first use, by full path from the system directory, so that a
// run that neither fails nor unpacks for long never loads them.
#pragma once

#include "base/platform.h"

// The user32 and gdi32 functions the failure dialog and the progress window
// call; all of them or none.
struct UserFunctions {
  decltype(&MessageBoxW) message_box;
  decltype(&GetProcessWindowStation) get_process_window_station;
  decltype(&GetUserObjectInformationW) get_user_object_information;
  decltype(&RegisterClassExW) register_class;
  decltype(&CreateWindowExW) create_window;
  decltype(&DestroyWindow) destroy_window;
  decltype(&DefWindowProcW) default_window_procedure;
  decltype(&ShowWindow) show_window;
  decltype(&PeekMessageW) peek_message;
  decltype(&TranslateMessage) translate_message;
  decltype(&DispatchMessageW) dispatch_message;
  decltype(&MsgWaitForMultipleObjects) wait_for_objects_or_messages;
  decltype(&SetTimer) set_timer;
  decltype(&InvalidateRect) invalidate_rect;
  decltype(&BeginPaint) begin_paint;
  decltype(&EndPaint) end_paint;
  decltype(&GetClientRect) get_client_rect;
  decltype(&FillRect) fill_rect;
  decltype(&FrameRect) frame_rect;
  decltype(&DrawTextW) draw_text;
  decltype(&GetSysColorBrush) get_system_color_brush;
  decltype(&GetSystemMetrics) get_system_metrics;
  decltype(&LoadCursorW) load_cursor;
  decltype(&GetStockObject) get_stock_object;
  decltype(&SelectObject) select_object;
  decltype(&SetBkMode) set_background_mode;
  // The splash: the build's bitmap resource, drawn through a memory context.
  decltype(&LoadImageW) load_image;
  decltype(&GetObjectW) get_object;
  decltype(&CreateCompatibleDC) create_compatible_context;
  decltype(&DeleteDC) delete_context;
  decltype(&BitBlt) bit_block_transfer;
};

// Loaded once and kept; null when user32 or gdi32 or one of the functions is
// missing. Safe from any thread.
const UserFunctions *user_functions();

// A GUI build (the image's subsystem) whose standard error leads nowhere: no
// handle, an invalid one, or one of unknown type. Never loads user32.
bool lines_reach_nobody();

// The process's window station is the interactive one (WSF_VISIBLE): never
// true for a service, so no unattended run can wait on a window.
bool on_interactive_window_station(const UserFunctions &user);

// The dialog's text: a sentence for the person who started the program
// (base/error_reporting.h's failure meaning, with the product name), a blank
// line, then the lines written so far exactly as on standard error.
const wchar_t *failure_dialog_text();

// Where the lines reach nobody and the station is interactive, the failure
// dialog; nothing otherwise. The failure endings run it after the undo steps
// (base/error_reporting.h). A child whose parent gave it a hand-over writes
// the text there instead, and the parent shows it once the folder is gone:
// the child cannot remove the folder it runs from.
void show_failure_dialog();

// The variable that names the hand-over to the child: "<section handle>".
constexpr const char *kFailureDialogVariable = "TRAVEK_ONEFILE_DIALOG";
// What the hand-over's section holds: a count of units, then the text.
constexpr size_t kFailureDialogUnits = 20000;

// Parent, before the child is created: where the lines reach nobody, an
// inheritable section for the child's dialog text, named in the variable;
// the variable is cleared otherwise. Nothing is made when it cannot be.
void prepare_failure_dialog_handover();
// Child, before the main DLL loads: takes the hand-over from the
// environment, so that neither the application nor what it starts sees it.
// Harmless without one, and when called again.
void take_failure_dialog_handover();
// Parent, once the child has ended and the folder is removed: the dialog of
// the text the child handed over, if it handed any.
void show_handed_failure_dialog();
