// A system handle with one owner, which closes it when it goes, on every path
// out of the function that holds it. Nothing else closes a handle it owns;
// release() hands it on to an owner of a longer life (the process's end).
#pragma once

#include "base/platform.h"

template <typename Closer>
class BasicOwnedHandle {
 public:
  BasicOwnedHandle() = default;
  explicit BasicOwnedHandle(HANDLE handle) : handle_(handle) {}
  BasicOwnedHandle(const BasicOwnedHandle &) = delete;
  BasicOwnedHandle &operator=(const BasicOwnedHandle &) = delete;
  BasicOwnedHandle(BasicOwnedHandle &&other) : handle_(other.release()) {}
  BasicOwnedHandle &operator=(BasicOwnedHandle &&other) {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~BasicOwnedHandle() { reset(); }

  // Both "no handle" values of the system: null (a thread, a process, a
  // mapping) and INVALID_HANDLE_VALUE (a file, a search).
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  // The handle is no longer this owner's to close.
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }
  // Closes the handle held so far, then holds handle.
  void reset(HANDLE handle = INVALID_HANDLE_VALUE) {
    if (valid()) Closer::close(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

struct HandleCloser {
  static void close(HANDLE handle) { CloseHandle(handle); }
};
struct FindHandleCloser {
  static void close(HANDLE handle) { FindClose(handle); }
};

// A file, directory, process, thread, event or mapping handle.
using OwnedHandle = BasicOwnedHandle<HandleCloser>;
// A FindFirstFileExW search.
using OwnedFindHandle = BasicOwnedHandle<FindHandleCloser>;
