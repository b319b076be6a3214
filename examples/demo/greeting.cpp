// The demo's second DLL: the main DLL imports it, so the launcher must find
// it in the unpacked folder.
#include <string>

extern "C" __declspec(dllexport) const wchar_t *greeting_text() { return L"Hello from greeting.dll"; }
