#include "base/environment.h"

#include <stdlib.h>
#include <wchar.h>

#include "base/bounded_string.h"
#include "base/platform.h"

namespace {

// Scratch for one value at a time; only the main thread reads the environment.
wchar_t environment_value[kEnvironmentValueUnits];

void widen_variable_name(const char *name, wchar_t (&wide_name)[kEnvironmentNameUnits]) {
  wide_name[0] = L'\0';
  append_narrow_string(wide_name, name, kEnvironmentNameUnits);
}

}  // namespace

wchar_t *get_environment_value(const char *name) {
  wchar_t wide_name[kEnvironmentNameUnits];
  widen_variable_name(name, wide_name);
  // Returns the length without the NUL; the size or more means it did not
  // fit (the size needed is returned); 0 is missing, empty or failed.
  DWORD length = GetEnvironmentVariableW(wide_name, environment_value, kEnvironmentValueUnits);
  if (length == 0 || length >= kEnvironmentValueUnits) return nullptr;
  return _wcsdup(environment_value);
}

void set_environment_value(const char *name, const wchar_t *value) {
  wchar_t wide_name[kEnvironmentNameUnits];
  widen_variable_name(name, wide_name);
  // A failure leaves the environment as it was; nobody is told.
  SetEnvironmentVariableW(wide_name, value);
}
