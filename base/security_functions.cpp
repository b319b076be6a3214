/*
 * Finds a security function by name, trying kernelbase through the system_calls table first and
 * loading advapi32 only when that gives null.
 */
#include "base/security_functions.h"

#include "base/system_calls.h"
#include "base/system_library.h"

void *find_security_function(const char *name) {
  void *function = system_calls.find_kernelbase_function(name);
  if (function != nullptr) return function;
  HMODULE advapi = load_system_library(L"advapi32.dll");  // stays loaded for the process
  return advapi != nullptr ? reinterpret_cast<void *>(GetProcAddress(advapi, name)) : nullptr;
}
