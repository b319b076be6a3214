// The second DLL of a payload: the main DLL imports it at load time.
extern "C" __declspec(dllexport) int dependency_value() { return 42; }
