#include "launcher/progress_window.h"

#include "base/bounded_string.h"
#include "base/error_reporting.h"
#include "base/interruption.h"
#include "base/user_interface.h"
#include "format/attached_data.h"
#include "format/constants_section.h"
#include "image/product.h"
#include "launcher/cleanup.h"
#include "payload/unpack_progress.h"

namespace {

constexpr int kWindowWidth = 400;
constexpr int kWindowHeight = 130;
constexpr int kMargin = 16;
constexpr int kTextHeight = 20;
constexpr int kBarHeight = 18;
constexpr UINT_PTR kRedrawTimer = 1;
// The splash's band under the image, which holds the bar; a narrow image
// still gets a bar of some length.
constexpr int kSplashBandHeight = kMargin + kBarHeight;
constexpr int kSplashMinimumWidth = 240;
// "Preparing ", the product name (at most TRAVEK_NAME_UNITS with its NUL) and "…".
constexpr size_t kCaptionUnits = TRAVEK_NAME_UNITS + 16;

// Set once the window must go; made and set by the main thread alone. Both
// handles stay open until the process ends.
HANDLE progress_end_event;
HANDLE progress_thread;
wchar_t preparing_text[kCaptionUnits];
// The build's splash, loaded by the window's thread when it makes the window;
// null for the plain window.
HBITMAP splash_bitmap;
int splash_width;
int splash_height;

// The user closed the window: the run ends as on Ctrl+C, with the directory
// removed, and the process goes with the code of an interrupted run. The run
// stops first: hiding the window can wait for the window manager (2 s under
// Wine without one), and the unpacking must not go on meanwhile.
void end_run_after_close(const UserFunctions &user, HWND window) {
  interrupt_run();
  user.show_window(window, SW_HIDE);
  cleanup_child_and_directory();
  TerminateProcess(GetCurrentProcess(), kTerminatedChildExitCode);
}

// The image centred at the top, on the window's white, with a thin frame
// around the whole: a splash has no caption of its own.
void paint_splash(const UserFunctions &user, HDC context, const RECT &client) {
  user.fill_rect(context, &client, reinterpret_cast<HBRUSH>(user.get_stock_object(WHITE_BRUSH)));
  HDC image = user.create_compatible_context(context);
  if (image != nullptr) {
    HGDIOBJ before = user.select_object(image, splash_bitmap);
    user.bit_block_transfer(context, (client.right - splash_width) / 2, 0, splash_width, splash_height, image, 0, 0,
                            SRCCOPY);
    user.select_object(image, before);
    user.delete_context(image);
  }
  user.frame_rect(context, &client, user.get_system_color_brush(COLOR_BTNSHADOW));
}

void paint_progress(const UserFunctions &user, HWND window) {
  PAINTSTRUCT paint;
  HDC context = user.begin_paint(window, &paint);
  RECT client;
  user.get_client_rect(window, &client);
  // The bar goes under the splash, or under the "Preparing" line.
  LONG bar_top = 0;
  if (splash_bitmap != nullptr) {
    paint_splash(user, context, client);
    bar_top = splash_height + kMargin / 2;
  } else {
    user.select_object(context, user.get_stock_object(DEFAULT_GUI_FONT));
    user.set_background_mode(context, TRANSPARENT);
    RECT text = {kMargin, kMargin, client.right - kMargin, kMargin + kTextHeight};
    user.draw_text(context, preparing_text, -1, &text, DT_LEFT | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
    bar_top = text.bottom + kMargin / 2;
  }

  RECT bar = {kMargin, bar_top, client.right - kMargin, bar_top + kBarHeight};
  uint64_t total =
      travek_attached_data_size > kAttachedDataHeaderBytes ? travek_attached_data_size - kAttachedDataHeaderBytes : 1;
  uint64_t done = attached_data_bytes_consumed.load(std::memory_order_relaxed);
  if (done > total) done = total;
  RECT filled = bar;
  filled.right = bar.left + static_cast<LONG>((bar.right - bar.left) * done / total);
  user.fill_rect(context, &filled, user.get_system_color_brush(COLOR_HIGHLIGHT));
  user.frame_rect(context, &bar, user.get_system_color_brush(COLOR_BTNSHADOW));
  user.end_paint(window, &paint);
}

LRESULT CALLBACK progress_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  const UserFunctions &user = *user_functions();  // loaded before the window was made
  switch (message) {
    case WM_PAINT:
      paint_progress(user, window);
      return 0;
    case WM_TIMER:
      user.invalidate_rect(window, nullptr, FALSE);
      return 0;
    case WM_CLOSE:
      end_run_after_close(user, window);
      return 0;
    default:
      return user.default_window_procedure(window, message, wparam, lparam);
  }
}

// The build's own bitmap resource, made a DIB section; false for a build
// without one. The bitmap stays until the process ends.
bool load_splash(const UserFunctions &user, HINSTANCE instance) {
  HANDLE loaded =
      user.load_image(instance, MAKEINTRESOURCEW(TRAVEK_SPLASH_BITMAP_ID), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION);
  if (loaded == nullptr) return false;
  BITMAP size = {};
  // Fills the bitmap's description and tells the bytes written; 0 on failure.
  if (user.get_object(loaded, sizeof size, &size) == 0 || size.bmWidth <= 0 || size.bmHeight <= 0) return false;
  splash_bitmap = static_cast<HBITMAP>(loaded);
  splash_width = size.bmWidth;
  splash_height = size.bmHeight;
  return true;
}

HWND create_progress_window(const UserFunctions &user) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = progress_window_procedure;
  window_class.hInstance = instance;
  window_class.hCursor = user.load_cursor(nullptr, IDC_ARROW);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  window_class.lpszClassName = L"TravekProgressWindow";
  if (user.register_class(&window_class) == 0) return nullptr;
  // A splash is a window of the image's size, the bar's band under it, with
  // no caption; the system menu stays, so that the taskbar can close it.
  int width = kWindowWidth, height = kWindowHeight;
  DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;
  if (load_splash(user, instance)) {
    width = splash_width > kSplashMinimumWidth ? splash_width : kSplashMinimumWidth;
    height = splash_height + kSplashBandHeight;
    style = WS_POPUP | WS_SYSMENU;
  }
  int x = (user.get_system_metrics(SM_CXSCREEN) - width) / 2;
  int y = (user.get_system_metrics(SM_CYSCREEN) - height) / 2;
  // Never activated: whatever the user works in keeps the focus; shown in the
  // taskbar all the same, so that it can be found and closed.
  return user.create_window(WS_EX_NOACTIVATE | WS_EX_APPWINDOW, window_class.lpszClassName, travek_product_name, style,
                            x, y, width, height, nullptr, nullptr, instance, nullptr);
}

DWORD WINAPI run_progress_window(void *) {
  // A fast start shows nothing and loads nothing.
  if (WaitForSingleObject(progress_end_event, kProgressWindowDelayMs) != WAIT_TIMEOUT) return 0;
  const UserFunctions *user = user_functions();
  if (user == nullptr || !on_interactive_window_station(*user)) return 0;
  HWND window = create_progress_window(*user);
  if (window == nullptr) return 0;
  user->set_timer(window, kRedrawTimer, kProgressRedrawMs, nullptr);
  user->show_window(window, SW_SHOWNOACTIVATE);
  for (;;) {
    DWORD woken = user->wait_for_objects_or_messages(1, &progress_end_event, FALSE, INFINITE, QS_ALLINPUT);
    if (woken != WAIT_OBJECT_0 + 1) break;  // the end, or a failed wait
    MSG message;
    while (user->peek_message(&message, nullptr, 0, 0, PM_REMOVE)) {
      user->translate_message(&message);
      user->dispatch_message(&message);
    }
  }
  user->show_window(window, SW_HIDE);
  user->destroy_window(window);
  return 0;
}

}  // namespace

void start_progress_window() {
  if ((travek_launcher_flags & TRAVEK_FLAG_NO_PROGRESS_WINDOW) != 0 || !lines_reach_nobody()) return;
  preparing_text[0] = L'\0';
  append_wide_string(preparing_text, L"Preparing ", kCaptionUnits);
  append_wide_string(preparing_text, travek_product_name, kCaptionUnits);
  append_wide_string(preparing_text, L"\u2026", kCaptionUnits);
  progress_end_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (progress_end_event == nullptr) return;  // no window: the run goes on without one
  progress_thread = CreateThread(nullptr, 0, run_progress_window, nullptr, 0, nullptr);
  if (progress_thread == nullptr) {
    CloseHandle(progress_end_event);
    progress_end_event = nullptr;
    return;
  }
  set_failure_window_end(end_progress_window_before_dialog);
}

void end_progress_window() {
  // The thread hides and destroys the window and ends by itself: the main
  // thread does not wait for that (under Wine without a window manager the
  // hiding alone waits 2 s for one), and the handles stay open until the
  // process ends.
  if (progress_end_event != nullptr) SetEvent(progress_end_event);
}

void end_progress_window_before_dialog() {
  end_progress_window();
  // Bounded: a thread that is itself ending the run after a close never returns.
  if (progress_thread != nullptr) WaitForSingleObject(progress_thread, kProgressWindowEndWaitMs);
}
