# The launcher as a static library of plain procedural code: image/ links it
# with the placeholder of the pack-time constants into the prebuilt image. No exceptions, no RTTI, no C++ runtime beyond what is inlined.
set(launcher_sources
  launcher/entry.cpp
  launcher/role_selection.cpp
  launcher/child_launch.cpp
  launcher/folder_release.cpp
  launcher/main_dll.cpp
  launcher/main_program.cpp
  launcher/missing_import.cpp
  launcher/progress_window.cpp
  launcher/cleanup.cpp
  payload/attached_data_reader.cpp
  payload/extraction.cpp
  payload/entry_pipeline.cpp
  payload/unpack_progress.cpp
  payload/target_directory.cpp
  payload/kept_directory.cpp
  payload/packed_folders.cpp
  payload/directory_trust.cpp
  payload/folder_security.cpp
  payload/run_mark.cpp
  payload/run_mark_text.cpp
  payload/run_collection.cpp
  payload/version_pruning.cpp
  paths/directory_spec.cpp
  paths/run_identity.cpp
  paths/path_normalization.cpp
  paths/directory_removal.cpp
  paths/run_folder_pattern.cpp
  paths/folder_identity.cpp
  base/system_library.cpp
  base/security_functions.cpp
  base/system_calls.cpp
  base/shell_functions.cpp
  base/user_interface.cpp
  base/bounded_string.cpp
  base/environment.cpp
  base/error_line.cpp
  base/error_reporting.cpp
  base/run_state.cpp
  base/interruption.cpp
  base/undo_steps.cpp
)
add_library(travek_launcher STATIC ${launcher_sources})
target_include_directories(travek_launcher PUBLIC ${PROJECT_SOURCE_DIR})
# A local static's guard would bring the C++ run-time's threads into the image.
target_compile_options(travek_launcher PRIVATE
  -O2 -Wall -Wextra -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables -municode)
target_compile_definitions(travek_launcher PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
target_link_libraries(travek_launcher PUBLIC zstd_target)
set_target_properties(travek_launcher PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${TRAVEK_TOOLKIT_LIB_DIR})
