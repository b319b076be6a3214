#include "base/environment.h"

#include <stdlib.h>
#include <wchar.h>

#include "base/bounded_string.h"
#include "base/platform.h"
#include "base/system_values.h"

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
  // Missing, empty and too long alike give none.
  size_t length = fill_text_buffer(environment_value, kEnvironmentValueUnits, [&](wchar_t *buffer, DWORD room) {
    return GetEnvironmentVariableW(wide_name, buffer, room);
  });
  if (length == 0) return nullptr;
  return _wcsdup(environment_value);
}

void set_environment_value(const char *name, const wchar_t *value) {
  wchar_t wide_name[kEnvironmentNameUnits];
  widen_variable_name(name, wide_name);
  // A failure leaves the environment as it was; nobody is told.
  SetEnvironmentVariableW(wide_name, value);
}
