// The names a fresh target directory of this launcher can have, so that a
// later run can tell earlier runs' folders: the directory spec's last level,
// each run-identity token in it standing for any value of its shape.
#pragma once

#include <stddef.h>

constexpr size_t kRunFolderPatternUnits = 1024;

// The pattern of spec's last level; false when the spec does not name its
// runs' folders side by side in one parent folder: a run-identity token
// outside the last level, none in it, a malformed token, or a token whose
// value could reach into another level.
bool build_run_folder_pattern(const wchar_t *spec, wchar_t (&pattern)[kRunFolderPatternUnits]);

// True when name (one level, no separator) is one that pattern describes.
bool run_folder_name_matches(const wchar_t *pattern, const wchar_t *name);
