// The one header of the launcher that includes <windows.h>; every other file
// reaches the system through it.
#pragma once

#include <windows.h>
#include <psapi.h>
#include <shellapi.h>
#include <shlobj.h>

#include <stddef.h>
#include <stdint.h>
