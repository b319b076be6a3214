/*
 * Prints a notice on stderr and exits with status 2.
 */
#include <cstdio>

int main() {
  std::fprintf(stderr, "travek-pack: not built yet\n");
  return 2;
}
