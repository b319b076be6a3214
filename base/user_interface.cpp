#include "base/user_interface.h"

#include <atomic>
#include <errno.h>
#include <stdlib.h>
#include <wchar.h>

#include "base/bounded_string.h"
#include "base/environment.h"
#include "base/error_line.h"
#include "base/error_reporting.h"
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
         find(gdi, "SetBkMode", &f.set_background_mode) && find(user, "LoadImageW", &f.load_image) &&
         find(gdi, "GetObjectW", &f.get_object) && find(gdi, "CreateCompatibleDC", &f.create_compatible_context) &&
         find(gdi, "DeleteDC", &f.delete_context) && find(gdi, "BitBlt", &f.bit_block_transfer);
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

namespace {

// The text grows by pieces and is cut where it would not fit: the dialog
// shows what fits, never more.
struct DialogText {
  size_t length;
  wchar_t units[kFailureDialogUnits];
};
DialogText dialog_text;

void add_dialog_text(const wchar_t *text) {
  for (; *text != L'\0' && dialog_text.length + 1 < kFailureDialogUnits; ++text) {
    dialog_text.units[dialog_text.length++] = *text;
  }
  dialog_text.units[dialog_text.length] = L'\0';
}

void add_person_sentence() {
  const wchar_t *name = travek_product_name;
  add_dialog_text(name);
  switch (failure_meaning()) {
    case FailureMeaning::kMissingPart:
      add_dialog_text(L" cannot start because a part of it, ");
      add_dialog_text(failure_part());
      add_dialog_text(L", is missing or damaged. Reinstalling ");
      add_dialog_text(name);
      add_dialog_text(L" may fix this.");
      return;
    case FailureMeaning::kDamagedFile:
      add_dialog_text(L" cannot start because this file is damaged. Download it again.");
      return;
    case FailureMeaning::kPolicyBlocked:
      add_dialog_text(
          L" cannot start because this computer's policy does not allow programs to run from the folder it "
          L"unpacks into. Whoever manages this computer can allow it, or the publisher of ");
      add_dialog_text(name);
      add_dialog_text(L" can make a build that unpacks elsewhere.");
      return;
    case FailureMeaning::kTargetDirectoryRefused:
      add_dialog_text(L" cannot start because it cannot use the folder it unpacks into; the lines below say why.");
      return;
    case FailureMeaning::kDiskFull:
      add_dialog_text(L" cannot start because the disk is full. Free some space and start it again.");
      return;
    case FailureMeaning::kNoMemory:
      add_dialog_text(
          L" cannot start because there is not enough free memory. Close other programs and start it again.");
      return;
    case FailureMeaning::kOther:
      break;
  }
  add_dialog_text(L" cannot start.");
}

// "<section handle>", the documented 32-bit number that a handle's value is.
constexpr size_t kHandoverValueUnits = 16;
constexpr size_t kHandoverBytes = sizeof(uint32_t) + kFailureDialogUnits * sizeof(wchar_t);

enum class HandoverRole { kUnknown, kParent, kChild, kNone };
HandoverRole handover_role = HandoverRole::kUnknown;
// The parent's section, open until the process ends.
HANDLE handover_section;
// The child's view of it, mapped when the child takes the hand-over; the
// inherited handle is closed then, so that nothing the application starts
// inherits it.
void *handover_view;

void show_message_box(const wchar_t *text) {
  const UserFunctions *user = user_functions();
  if (user == nullptr || !on_interactive_window_station(*user)) return;
  user->message_box(nullptr, text, travek_product_name, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

// The count goes in last: a child ended halfway leaves none.
void hand_text_to_parent(const wchar_t *text) {
  auto *count = static_cast<uint32_t *>(handover_view);
  auto *units = reinterpret_cast<wchar_t *>(count + 1);
  size_t length = wcslen(text);
  if (length >= kFailureDialogUnits) length = kFailureDialogUnits - 1;
  wmemcpy(units, text, length);
  units[length] = L'\0';
  MemoryBarrier();
  *count = static_cast<uint32_t>(length);
}

}  // namespace

const wchar_t *failure_dialog_text() {
  dialog_text.length = 0;
  dialog_text.units[0] = L'\0';
  add_person_sentence();
  add_dialog_text(L"\r\n\r\n");
  add_dialog_text(lines_written());
  return dialog_text.units;
}

void show_failure_dialog() {
  if (!lines_reach_nobody()) return;
  take_failure_dialog_handover();
  const wchar_t *text = failure_dialog_text();
  if (handover_role == HandoverRole::kChild) {
    hand_text_to_parent(text);
    return;
  }
  show_message_box(text);
}

void prepare_failure_dialog_handover() {
  handover_role = HandoverRole::kParent;
  set_environment_value(kFailureDialogVariable, nullptr);
  if (!lines_reach_nobody()) return;
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  // Backed by the paging file and zero-filled: a child that hands nothing over leaves a count of 0.
  handover_section = CreateFileMappingW(INVALID_HANDLE_VALUE, &inheritable, PAGE_READWRITE, 0, kHandoverBytes, nullptr);
  if (handover_section == nullptr) return;  // the child then shows its own dialog
  wchar_t value[kHandoverValueUnits];
  format_wide(value, kHandoverValueUnits, L"%ld", HandleToLong(handover_section));
  set_environment_value(kFailureDialogVariable, value);
}

void take_failure_dialog_handover() {
  if (handover_role != HandoverRole::kUnknown) return;
  handover_role = HandoverRole::kNone;
  wchar_t *value = get_environment_value(kFailureDialogVariable);
  if (value == nullptr) return;
  set_environment_value(kFailureDialogVariable, nullptr);
  wchar_t *end = nullptr;
  errno = 0;
  long number = wcstol(value, &end, 10);
  bool read = errno != ERANGE && end != value && *end == L'\0' && number != 0;
  free(value);
  if (!read) return;
  HANDLE section = LongToHandle(number);
  // A value that names no section of the hand-over's size leaves the child
  // its own dialog, and its handles as they are.
  handover_view = MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, kHandoverBytes);
  if (handover_view == nullptr) return;
  // The view keeps the section; the handle would only be inherited.
  CloseHandle(section);
  handover_role = HandoverRole::kChild;
}

void show_handed_failure_dialog() {
  if (handover_role != HandoverRole::kParent || handover_section == nullptr) return;
  const void *view = MapViewOfFile(handover_section, FILE_MAP_READ, 0, 0, kHandoverBytes);
  if (view == nullptr) return;
  uint32_t count = *static_cast<const uint32_t *>(view);
  if (count > 0 && count < kFailureDialogUnits) {
    static wchar_t handed[kFailureDialogUnits];
    wmemcpy(handed, reinterpret_cast<const wchar_t *>(static_cast<const uint32_t *>(view) + 1), count);
    handed[count] = L'\0';
    show_message_box(handed);
  }
  UnmapViewOfFile(view);
}
