// A main program that imports a DLL its payload lacks: the loader ends it
// before its first line.
#include <stdio.h>

extern "C" __declspec(dllimport) int absent_function();

int main() {
  printf("missing ran\n");
  return absent_function();
}
