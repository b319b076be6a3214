/*
 * Loads user32 and gdi32 on first request, gathers their functions in one shared table and uses it
 * to show the failure lines in a message box. Callers get the table through user_functions(),
 * which hands it out only when every lookup has succeeded. The dialog first checks the image and
 * standard error, which needs neither library, and only then loads them to look at the window
 * station.
 */
#include "base/user_interface.h"

#include <atomic>

#include "base/error_line.h"
#include "base/system_library.h"
#include "image/product.h"

namespace {

// Stored only after the table is complete, so a reader that sees it non-null may use every member
// without the lock.
std::atomic<const UserFunctions *> loaded_functions{nullptr};
// Written under loading_lock. A failed load can leave it partly filled, so it is reached only
// through loaded_functions.
UserFunctions functions;
SRWLOCK loading_lock = SRWLOCK_INIT;

// The cast takes its type from the member passed in; GetProcAddress matches the name alone, so
// that type must fit the export.
template <typename Function>
bool find(HMODULE module, const char *name, Function *function) {
  *function = reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(module, name)));
  return *function != nullptr;
}

bool load_functions() {
  HMODULE user = load_system_library(L"user32.dll");  // both stay loaded for the process
  HMODULE gdi = load_system_library(L"gdi32.dll");
  if (user == nullptr || gdi == nullptr) return false;
  UserFunctions &f = functions;
  // The chain stops at the first missing name, and one missing function makes the whole table
  // unavailable.
  return find(user, "MessageBoxW", &f.message_box) &&
         find(user, "GetProcessWindowStation", &f.get_process_window_station) &&
         find(user, "GetUserObjectInformationW", &f.get_user_object_information) &&
         find(user, "RegisterClassExW", &f.register_class) && find(user, "CreateWindowExW", &f.create_window) &&
         find(user, "DestroyWindow", &f.destroy_window) && find(user, "DefWindowProcW", &f.default_window_procedure) &&
         find(user, "ShowWindow", &f.show_window) && find(user, "PeekMessageW", &f.peek_message) &&
         find(user, "TranslateMessage", &f.translate_message) && find(user, "DispatchMessageW", &f.dispatch_message) &&
         find(user, "MsgWaitForMultipleObjects", &f.wait_for_objects_or_messages) &&
         find(user, "SetTimer", &f.set_timer) && find(user, "InvalidateRect", &f.invalidate_rect) &&
         find(user, "BeginPaint", &f.begin_paint) && find(user, "EndPaint", &f.end_paint) &&
         find(user, "GetClientRect", &f.get_client_rect) && find(user, "FillRect", &f.fill_rect) &&
         find(user, "FrameRect", &f.frame_rect) && find(user, "DrawTextW", &f.draw_text) &&
         find(user, "GetSysColorBrush", &f.get_system_color_brush) &&
         find(user, "GetSystemMetrics", &f.get_system_metrics) && find(user, "LoadCursorW", &f.load_cursor) &&
         find(gdi, "GetStockObject", &f.get_stock_object) && find(gdi, "SelectObject", &f.select_object) &&
         find(gdi, "SetBkMode", &f.set_background_mode);
}

bool gui_build() {
  // The loaded image's own headers, which the loader has checked.
  const auto *image = reinterpret_cast<const uint8_t *>(GetModuleHandleW(nullptr));
  if (image == nullptr) return false;
  const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(image);
  const auto *headers = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(image + dos->e_lfanew);
  return headers->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI;
}

}  // namespace

const UserFunctions *user_functions() {
  const UserFunctions *loaded = loaded_functions.load();
  if (loaded != nullptr) return loaded;
  // The progress window's thread and a failing main thread may both ask first.
  AcquireSRWLockExclusive(&loading_lock);
  // One attempt for the process: a failure is remembered, and later calls return null. A thread
  // that waited for the lock finds this true and takes the first one's result.
  static bool tried = false;
  if (!tried) {
    tried = true;
    if (load_functions()) loaded_functions.store(&functions);
  }
  ReleaseSRWLockExclusive(&loading_lock);
  return loaded_functions.load();
}

bool lines_reach_nobody() {
  // A console build never gets the dialog. A GUI build whose standard error is redirected to a
  // file does not either, as its type is then FILE_TYPE_DISK.
  if (!gui_build()) return false;
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return true;
  // FILE_TYPE_UNKNOWN also for a handle that is no longer valid.
  return GetFileType(error) == FILE_TYPE_UNKNOWN;
}

// A service usually runs on an invisible station, where a message box would wait for a click that
// cannot come. A failed query therefore counts as not interactive.
bool on_interactive_window_station(const UserFunctions &user) {
  HWINSTA station = user.get_process_window_station();  // not to be closed
  if (station == nullptr) return false;
  USEROBJECTFLAGS flags = {};
  DWORD needed = 0;
  // Fills the flags and tells the size it needs; false on failure.
  if (!user.get_user_object_information(station, UOI_FLAGS, &flags, sizeof flags, &needed)) return false;
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

void show_failure_dialog() {
  if (!lines_reach_nobody()) return;
  const UserFunctions *user = user_functions();
  if (user == nullptr || !on_interactive_window_station(*user)) return;
  // Blocks until the user closes the box, so whatever must not wait for that has to run before.
  user->message_box(nullptr, lines_written(), travek_product_name, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}
