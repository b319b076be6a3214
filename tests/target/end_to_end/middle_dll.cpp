// A DLL between the main DLL and dependency.dll: the main DLL's import that
// itself imports, so that a missing DLL can lie two levels down.
extern "C" __declspec(dllimport) int dependency_value();
extern "C" __declspec(dllexport) int middle_value() { return dependency_value() + 1; }
