/* travek.h: what a main DLL needs to run inside a Travek launcher, for C and
 * C++, MSVC and mingw-w64.
 *
 * A main DLL exports run_code; the launcher's child process loads the DLL
 * and calls it on its main thread, and its result is the exit code of the
 * whole program:
 *
 *     #include <travek/travek.h>
 *
 *     TRAVEK_EXPORT int run_code(int argc, wchar_t **argv, const wchar_t *main_dll_path) {
 *       wchar_t folder[TRAVEK_VALUE_MAX_UNITS];
 *       if (travek_get_variable(TRAVEK_DIRECTORY_VARIABLE, folder, TRAVEK_VALUE_MAX_UNITS)) {
 *         ...
 *       }
 *       return 0;
 *     }
 *
 * What the application may rely on:
 * - argv holds the arguments the program was started with, as the system
 *   splits the command line; argv[0] is the launcher's full path, not what
 *   was typed (TRAVEK_ORIGINAL_ARGV0_VARIABLE holds that).
 * - The current directory is the one the program was started in. It is not
 *   in the DLL search order.
 * - main_dll_path is the main DLL's full path and stays valid until the
 *   process ends. Its folder (or the one above it, when the main DLL was
 *   packed in a sub-folder) holds every packed file, with the names they
 *   had in the application folder; the DLL's imports are looked up there
 *   and in the system folder only.
 * - A fresh folder (the default) belongs to this run alone and is removed
 *   when the run ends: once the process has exited after run_code, and
 *   after Ctrl+C or a closed console, which reach the application too (it
 *   then has 5 s to end before it is stopped). Nothing written into it
 *   survives the run.
 * - A kept folder (a build made with --cache or a --target-dir without
 *   {PID}, {TIME}, {TIME_US} or {RANDOM}) stays for later starts and is
 *   shared by them: treat it as read-only, and write data to a folder of
 *   the application's own.
 * - Variables are read as wide strings (travek_get_variable): the narrow
 *   C library functions (getenv) turn characters outside the ANSI code page
 *   into '?'.
 */
#ifndef TRAVEK_TRAVEK_H
#define TRAVEK_TRAVEK_H

#include <stddef.h>
#include <wchar.h>

/* Put before the definition of run_code: exports it undecorated. */
#if defined(_WIN32)
#define TRAVEK_EXPORT_DECLSPEC __declspec(dllexport)
#else
#define TRAVEK_EXPORT_DECLSPEC __attribute__((visibility("default")))
#endif
#ifdef __cplusplus
#define TRAVEK_EXPORT extern "C" TRAVEK_EXPORT_DECLSPEC
#else
#define TRAVEK_EXPORT TRAVEK_EXPORT_DECLSPEC
#endif

/* The one function the launcher calls. Its result is the program's exit
 * code; it runs on the process's main thread, whose stack is 16 MiB. */
TRAVEK_EXPORT int run_code(int argc, wchar_t **argv, const wchar_t *main_dll_path);

/* The variables the launcher sets, each name once as a narrow literal (the
 * launcher's own spelling) and as a wide-string constant made from it. */
#define TRAVEK_WIDE_TEXT_(text) L##text
#define TRAVEK_WIDE_TEXT(text) TRAVEK_WIDE_TEXT_(text)

/* The folder that holds the launcher executable. */
#define TRAVEK_DIRECTORY_VARIABLE_A "TRAVEK_ONEFILE_DIRECTORY"
#define TRAVEK_DIRECTORY_VARIABLE TRAVEK_WIDE_TEXT(TRAVEK_DIRECTORY_VARIABLE_A)
/* argv[0] as the launcher received it: the program name as it was typed. */
#define TRAVEK_ORIGINAL_ARGV0_VARIABLE_A "TRAVEK_ORIGINAL_ARGV0"
#define TRAVEK_ORIGINAL_ARGV0_VARIABLE TRAVEK_WIDE_TEXT(TRAVEK_ORIGINAL_ARGV0_VARIABLE_A)
/* The run's identity, which the launcher's two processes share; set in
 * every run, so an application can tell that a launcher started it. An
 * application reads them at most, and does not change them. */
#define TRAVEK_PARENT_VARIABLE_A "TRAVEK_ONEFILE_PARENT" /* the first process's id */
#define TRAVEK_PARENT_VARIABLE TRAVEK_WIDE_TEXT(TRAVEK_PARENT_VARIABLE_A)
#define TRAVEK_START_VARIABLE_A "TRAVEK_ONEFILE_START" /* only when the folder's name has {TIME} */
#define TRAVEK_START_VARIABLE TRAVEK_WIDE_TEXT(TRAVEK_START_VARIABLE_A)
#define TRAVEK_TIME_US_VARIABLE_A "TRAVEK_ONEFILE_TIME_US"
#define TRAVEK_TIME_US_VARIABLE TRAVEK_WIDE_TEXT(TRAVEK_TIME_US_VARIABLE_A)
#define TRAVEK_RANDOM_VARIABLE_A "TRAVEK_ONEFILE_RANDOM"
#define TRAVEK_RANDOM_VARIABLE TRAVEK_WIDE_TEXT(TRAVEK_RANDOM_VARIABLE_A)

/* Enough units for any environment value and its NUL. */
#define TRAVEK_VALUE_MAX_UNITS 32768

#if defined(_WIN32)
#if !defined(_WINDOWS_)
/* The declaration <windows.h> has, so that this header does not bring in
 * all of it; either may come first. */
#ifdef __cplusplus
extern "C"
#endif
    __declspec(dllimport) unsigned long __stdcall GetEnvironmentVariableW(const wchar_t *name, wchar_t *buffer,
                                                                          unsigned long size);
#endif

#if defined(__cplusplus)
#define TRAVEK_INLINE inline
#elif defined(_MSC_VER)
#define TRAVEK_INLINE static __inline
#else
#define TRAVEK_INLINE static inline
#endif

/* Copies the variable's value into buffer (capacity units, the NUL counted)
 * and returns buffer; returns NULL, with buffer empty, when the variable is
 * not set, is empty or does not fit. */
TRAVEK_INLINE const wchar_t *travek_get_variable(const wchar_t *name, wchar_t *buffer, size_t capacity) {
  unsigned long size = capacity > TRAVEK_VALUE_MAX_UNITS ? TRAVEK_VALUE_MAX_UNITS : (unsigned long)capacity;
  unsigned long length;
  if (size == 0) return NULL;
  /* The length without the NUL; 0 when unset, empty or failed; size or more
   * (the size needed) when it does not fit. */
  length = GetEnvironmentVariableW(name, buffer, size);
  if (length == 0 || length >= size) {
    buffer[0] = L'\0';
    return NULL;
  }
  return buffer;
}
#endif

#endif /* TRAVEK_TRAVEK_H */
