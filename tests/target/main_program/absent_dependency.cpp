// A DLL that the missing-DLL program imports and that its payload lacks.
extern "C" __declspec(dllexport) int absent_function() { return 1; }
