// A DLL that exports everything but run_code.
extern "C" __declspec(dllexport) int run_something_else() { return 0; }
