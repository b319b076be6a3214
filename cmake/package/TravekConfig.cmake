# The Travek toolkit for CMake projects that build a Windows main DLL:
#
#   find_package(Travek CONFIG REQUIRED)
#   add_library(app_main SHARED main.cpp)
#   target_link_libraries(app_main PRIVATE Travek::headers)
#   travek_add_onefile(app MAIN_TARGET app_main CONSOLE NAME "App" VERSION ${PROJECT_VERSION})
#
# configured with -DTravek_DIR=<toolkit>/lib/cmake/Travek: the toolkit is a
# host tool, so a cross toolchain file that keeps packages to its root path
# (CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY) finds it too, where a search of
# CMAKE_PREFIX_PATH would look below the root path alone.
#
# Travek::headers       the folder of <travek/travek.h>
# travek_add_onefile    packs the main DLL and what it needs into <name>.exe
# TRAVEK_PACK_EXECUTABLE  the packer it runs: the toolkit's own for the system
#                       CMake runs on, unless set before
# TRAVEK_LEVEL          the zstd level of every travek_add_onefile without LEVEL
#                       (unset: the packer's default), e.g. 1 for quick builds
if(CMAKE_VERSION VERSION_LESS 3.21)
  message(FATAL_ERROR "Travek's CMake package needs CMake 3.21 or later (for $<TARGET_RUNTIME_DLLS>)")
endif()

get_filename_component(_travek_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(_travek_stage_script "${CMAKE_CURRENT_LIST_DIR}/TravekStage.cmake")

if(NOT TARGET Travek::headers)
  add_library(Travek::headers INTERFACE IMPORTED)
  set_target_properties(Travek::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_travek_prefix}/include")
endif()

if(NOT DEFINED TRAVEK_PACK_EXECUTABLE)
  if(CMAKE_HOST_WIN32)
    set(TRAVEK_PACK_EXECUTABLE "${_travek_prefix}/bin/travek-pack.exe")
  else()
    set(TRAVEK_PACK_EXECUTABLE "${_travek_prefix}/bin/travek-pack")
  endif()
endif()
if(NOT EXISTS "${TRAVEK_PACK_EXECUTABLE}")
  message(FATAL_ERROR "Travek: the packer ${TRAVEK_PACK_EXECUTABLE} is missing (reinstall the toolkit)")
endif()
# The toolkit's parts that go into every launcher: a new toolkit rebuilds it.
set(_travek_toolkit_parts "${TRAVEK_PACK_EXECUTABLE}" "${_travek_prefix}/share/travek/launcher.exe"
    "${_travek_prefix}/share/travek/travek.manifest" "${_travek_prefix}/share/travek/travek.ico")

# The folders that hold the run-time DLLs of a mingw-w64 compiler
# (libstdc++-6.dll, libgcc_s_seh-1.dll, libwinpthread-1.dll): where the
# compiler finds them (Debian keeps them in its library folders), and the
# compiler's own folder when they are there (MSYS2, standalone builds).
function(_travek_compiler_runtime_folders out)
  set(folders)
  if(MINGW)
    if(CMAKE_CXX_COMPILER)
      set(compiler "${CMAKE_CXX_COMPILER}")
    else()
      set(compiler "${CMAKE_C_COMPILER}")
    endif()
    set(names libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll libc++.dll libunwind.dll)
    foreach(dll IN LISTS names)
      execute_process(COMMAND "${compiler}" -print-file-name=${dll} OUTPUT_VARIABLE found
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE result)
      if(result EQUAL 0 AND IS_ABSOLUTE "${found}" AND EXISTS "${found}")
        get_filename_component(folder "${found}" DIRECTORY)
        get_filename_component(folder "${folder}" REALPATH)
        list(APPEND folders "${folder}")
      endif()
    endforeach()
    get_filename_component(compiler_folder "${compiler}" DIRECTORY)
    foreach(dll IN LISTS names)
      if(EXISTS "${compiler_folder}/${dll}")
        list(APPEND folders "${compiler_folder}")
      endif()
    endforeach()
    list(REMOVE_DUPLICATES folders)
  endif()
  set(${out} "${folders}" PARENT_SCOPE)
endfunction()

# travek_add_onefile(<name> MAIN_TARGET <shared library or executable target> [OUTPUT <file>]
#   [FILES <file>...] [DIRECTORIES <folder>...] [NAME <text>] [COMPANY <text>]
#   [COPYRIGHT <text>] [DESCRIPTION <text>] [VERSION A[.B[.C[.D]]]] [ICON <file.ico>]
#   [SPLASH <image.bmp|png>]
#   [CONSOLE] [ADMIN] [TARGET_DIR <spec> | CACHE] [KEEP_OLD_VERSIONS] [LEVEL <n>]
#   [EXCLUDE <glob>...] [STRICT] [SEARCH_DIRS <folder>...] [WINDOWS vista|7|8|10])
#
# A target <name> (built by default) that stages a folder, <name>.travek/app
# in the current binary folder, and packs it into OUTPUT (default <name>.exe
# there, in a folder per configuration for multi-configuration generators):
# the main target's DLL first, the DLLs of $<TARGET_RUNTIME_DLLS> beside it,
# each FILES file beside it and each DIRECTORIES folder as a folder of its
# name. With a mingw-w64 compiler, its run-time folders are search folders
# (--search-dir), so libstdc++-6.dll and the others come in as needed; the
# SEARCH_DIRS come first. A change to any of these, to the options or to the
# toolkit packs it again. VERSION takes 1 to 4 numbers, the missing ones 0
# (${PROJECT_VERSION} 1.2.3 is 1.2.3.0); a value or an option it cannot take
# fails when CMake configures.
function(travek_add_onefile name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "CONSOLE;CACHE;KEEP_OLD_VERSIONS;STRICT;ADMIN"
                        "MAIN_TARGET;OUTPUT;NAME;COMPANY;COPYRIGHT;DESCRIPTION;VERSION;ICON;SPLASH;TARGET_DIR;LEVEL;WINDOWS"
                        "FILES;DIRECTORIES;EXCLUDE;SEARCH_DIRS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "travek_add_onefile(${name}): unknown arguments: ${arg_UNPARSED_ARGUMENTS} (it takes "
      "MAIN_TARGET OUTPUT FILES DIRECTORIES NAME COMPANY COPYRIGHT DESCRIPTION VERSION ICON SPLASH CONSOLE ADMIN "
      "TARGET_DIR CACHE KEEP_OLD_VERSIONS LEVEL EXCLUDE STRICT SEARCH_DIRS WINDOWS)")
  endif()
  if(arg_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "travek_add_onefile(${name}): ${arg_KEYWORDS_MISSING_VALUES} given without a value")
  endif()
  if(DEFINED arg_VERSION)
    set(parts "${arg_VERSION}")
    string(REPLACE "." ";" parts "${parts}")
    list(LENGTH parts count)
    if(NOT arg_VERSION MATCHES "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?$")
      set(count 0)
    endif()
    foreach(part IN LISTS parts)
      if(NOT part MATCHES "^[0-9]+$" OR part GREATER 65535)
        set(count 0)
      endif()
    endforeach()
    if(count EQUAL 0)
      message(FATAL_ERROR "travek_add_onefile(${name}): VERSION \"${arg_VERSION}\" is not 1 to 4 numbers "
        "A[.B[.C[.D]]], each 0 to 65535")
    endif()
    while(count LESS 4)
      string(APPEND arg_VERSION ".0")
      math(EXPR count "${count} + 1")
    endwhile()
  endif()
  if(DEFINED arg_LEVEL AND (NOT arg_LEVEL MATCHES "^[0-9]+$" OR arg_LEVEL LESS 1 OR arg_LEVEL GREATER 22))
    message(FATAL_ERROR "travek_add_onefile(${name}): LEVEL \"${arg_LEVEL}\" is not a zstd level from 1 to 22")
  endif()
  if(DEFINED arg_WINDOWS AND NOT arg_WINDOWS MATCHES "^(vista|7|8|10)$")
    message(FATAL_ERROR "travek_add_onefile(${name}): WINDOWS takes vista, 7, 8 or 10, not \"${arg_WINDOWS}\"")
  endif()
  if(NOT arg_MAIN_TARGET)
    message(FATAL_ERROR "travek_add_onefile(${name}): MAIN_TARGET names the shared library of the main DLL")
  endif()
  if(NOT TARGET ${arg_MAIN_TARGET})
    message(FATAL_ERROR "travek_add_onefile(${name}): MAIN_TARGET ${arg_MAIN_TARGET} is not a target")
  endif()
  get_target_property(type ${arg_MAIN_TARGET} TYPE)
  if(NOT type STREQUAL "SHARED_LIBRARY" AND NOT type STREQUAL "EXECUTABLE")
    message(FATAL_ERROR
            "travek_add_onefile(${name}): MAIN_TARGET ${arg_MAIN_TARGET} is a ${type}, not a SHARED library or an executable")
  endif()
  if(arg_CACHE AND DEFINED arg_TARGET_DIR)
    message(FATAL_ERROR "travek_add_onefile(${name}): TARGET_DIR and CACHE are mutually exclusive")
  endif()

  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  set(work "${CMAKE_CURRENT_BINARY_DIR}/${name}.travek")
  if(multi_config)
    set(work "${work}/$<CONFIG>")
  endif()
  if(NOT arg_OUTPUT)
    if(multi_config)
      set(arg_OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/$<CONFIG>/${name}.exe")
    else()
      set(arg_OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${name}.exe")
    endif()
  elseif(NOT IS_ABSOLUTE "${arg_OUTPUT}")
    set(arg_OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${arg_OUTPUT}")
  endif()

  set(inputs)
  set(files)
  foreach(file IN LISTS arg_FILES)
    get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND files "${file}")
    list(APPEND inputs "${file}")
  endforeach()
  set(directories)
  foreach(folder IN LISTS arg_DIRECTORIES)
    get_filename_component(folder "${folder}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT IS_DIRECTORY "${folder}")
      message(FATAL_ERROR "travek_add_onefile(${name}): DIRECTORIES ${folder} is not a folder")
    endif()
    list(APPEND directories "${folder}")
    # Checked again at every build: a file added or removed reconfigures.
    file(GLOB_RECURSE held CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*")
    list(APPEND inputs ${held})
  endforeach()

  set(options build "${work}/app" --main "$<TARGET_FILE_NAME:${arg_MAIN_TARGET}>" -o "${arg_OUTPUT}")
  foreach(option NAME COMPANY COPYRIGHT DESCRIPTION VERSION)
    if(DEFINED arg_${option})
      string(TOLOWER "${option}" lower)
      list(APPEND options "--${lower}" "${arg_${option}}")
    endif()
  endforeach()
  if(DEFINED arg_ICON)
    get_filename_component(icon "${arg_ICON}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND options --icon "${icon}")
    list(APPEND inputs "${icon}")
  endif()
  if(DEFINED arg_SPLASH)
    get_filename_component(splash "${arg_SPLASH}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND options --splash "${splash}")
    list(APPEND inputs "${splash}")
  endif()
  if(arg_CONSOLE)
    list(APPEND options --console)
  endif()
  if(arg_ADMIN)
    list(APPEND options --admin)
  endif()
  if(arg_CACHE)
    list(APPEND options --cache)
  elseif(DEFINED arg_TARGET_DIR)
    list(APPEND options --target-dir "${arg_TARGET_DIR}")
  endif()
  if(arg_KEEP_OLD_VERSIONS)
    list(APPEND options --keep-old-versions)
  endif()
  if(DEFINED arg_LEVEL)
    list(APPEND options --level "${arg_LEVEL}")
  elseif(DEFINED TRAVEK_LEVEL AND NOT TRAVEK_LEVEL STREQUAL "")
    list(APPEND options --level "${TRAVEK_LEVEL}")
  endif()
  foreach(glob IN LISTS arg_EXCLUDE)
    list(APPEND options --exclude "${glob}")
  endforeach()
  if(arg_STRICT)
    list(APPEND options --strict)
  endif()
  if(DEFINED arg_WINDOWS)
    list(APPEND options --windows "${arg_WINDOWS}")
  endif()
  _travek_compiler_runtime_folders(runtime_folders)
  foreach(folder IN LISTS arg_SEARCH_DIRS runtime_folders)
    get_filename_component(folder "${folder}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND options --search-dir "${folder}")
  endforeach()

  # What the staging script reads, written per configuration once the
  # generator knows the target's files. Options and paths are quoted as
  # CMake bracket arguments, so no character of theirs needs escaping.
  set(manifest "${CMAKE_CURRENT_BINARY_DIR}/${name}.travek/stage-$<CONFIG>.cmake")
  set(content "set(TRAVEK_STAGE_FOLDER [==[${work}/app]==])\n")
  string(APPEND content "set(TRAVEK_STAGE_MAIN [==[$<TARGET_FILE:${arg_MAIN_TARGET}>]==])\n")
  string(APPEND content "set(TRAVEK_STAGE_RUNTIME_DLLS [==[$<TARGET_RUNTIME_DLLS:${arg_MAIN_TARGET}>]==])\n")
  string(APPEND content "set(TRAVEK_STAGE_FILES [==[${files}]==])\n")
  string(APPEND content "set(TRAVEK_STAGE_DIRECTORIES [==[${directories}]==])\n")
  # Every input by name: a file removed from a folder changes this file,
  # which packs again.
  string(APPEND content "set(TRAVEK_STAGE_INPUTS [==[${inputs}]==])\n")
  string(APPEND content "set(TRAVEK_PACK_EXECUTABLE [==[${TRAVEK_PACK_EXECUTABLE}]==])\n")
  string(APPEND content "set(TRAVEK_PACK_ARGUMENTS)\n")
  foreach(option IN LISTS options)
    string(APPEND content "list(APPEND TRAVEK_PACK_ARGUMENTS [==[${option}]==])\n")
  endforeach()
  file(GENERATE OUTPUT "${manifest}" CONTENT "${content}")

  add_custom_command(
    OUTPUT "${arg_OUTPUT}"
    COMMAND "${CMAKE_COMMAND}" "-DTRAVEK_STAGE_MANIFEST=${manifest}" -P "${_travek_stage_script}"
    DEPENDS ${arg_MAIN_TARGET} "$<TARGET_FILE:${arg_MAIN_TARGET}>" "$<TARGET_RUNTIME_DLLS:${arg_MAIN_TARGET}>"
            ${inputs} "${manifest}" "${_travek_stage_script}" ${_travek_toolkit_parts}
    COMMENT "Packing ${name}.exe with travek-pack"
    VERBATIM COMMAND_EXPAND_LISTS)
  add_custom_target(${name} ALL DEPENDS "${arg_OUTPUT}")
  set_target_properties(${name} PROPERTIES TRAVEK_OUTPUT "${arg_OUTPUT}")
endfunction()
