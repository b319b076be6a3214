// Environment variables whose names are ASCII literals.
#pragma once

// A heap copy (_wcsdup) of the value, owned by the caller; null when the
// variable is missing, empty or unreadable.
wchar_t *get_environment_value(const char *name);

// A null value removes the variable. Failures are not reported.
void set_environment_value(const char *name, const wchar_t *value);
