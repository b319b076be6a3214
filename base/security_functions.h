// The security functions (tokens, SIDs, access lists, security descriptors)
// that the launcher looks up at run time instead of importing advapi32.
#pragma once

#include "base/platform.h"

// Found without loading advapi32 where the system allows. Microsoft's
// documentation names advapi32 for every one the launcher uses, from Windows
// XP on; from Windows 8 on kernelbase, which every process has loaded,
// exports them as well (advapi32 forwards to it), and so does Wine's. advapi32
// is loaded on first use only where kernelbase lacks the function (Vista has
// no kernelbase): under Wine it brings sechost and ucrtbase along, which costs
// a start more than the step that needs it. Null when neither has it.
void *find_security_function(const char *name);

template <typename Function>
bool find_security_function(const char *name, Function *function) {
  *function = reinterpret_cast<Function>(find_security_function(name));
  return *function != nullptr;
}
