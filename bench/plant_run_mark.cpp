// Writes the mark of a dead run beside each folder named on the command line,
// as the launcher wrote it when it made that folder: the bench's dead runs
// must be ones the collection proves and removes.
#include <stdio.h>

#include "base/owned_handle.h"
#include "paths/folder_identity.h"
#include "payload/run_mark.h"

int wmain(int argc, wchar_t **argv) {
  for (int i = 1; i < argc; ++i) {
    OwnedHandle folder(CreateFileW(argv[i], FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    FolderIdentity identity;
    if (!folder.valid() || !read_folder_identity(folder.get(), &identity)) {
      fwprintf(stderr, L"plant_run_mark: cannot read '%ls'\n", argv[i]);
      return 1;
    }
    char text[kRunMarkBytes];
    write_run_mark_text(identity, text);
    wchar_t mark_path[kRunMarkPathUnits];
    OwnedHandle mark(build_run_mark_path(mark_path, kRunMarkPathUnits, argv[i])
                         ? CreateFileW(mark_path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr)
                         : INVALID_HANDLE_VALUE);
    DWORD wrote = 0;
    if (!mark.valid() || !WriteFile(mark.get(), text, kRunMarkBytes, &wrote, nullptr) || wrote != kRunMarkBytes) {
      fwprintf(stderr, L"plant_run_mark: cannot write the mark of '%ls'\n", argv[i]);
      return 1;
    }
  }
  return 0;
}
