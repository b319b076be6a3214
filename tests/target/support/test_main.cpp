// The test program's entry: "--case NAME" runs one self case (a case that
// must end the process), anything else runs the doctest suite.
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>

#include <stdio.h>
#include <string.h>

bool run_registered_self_case(const char *name);

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "--case") == 0) {
    if (!run_registered_self_case(argv[2])) {
      fprintf(stderr, "no self case named %s\n", argv[2]);
      return 99;
    }
    fflush(stdout);
    return 0;
  }
  doctest::Context context(argc, argv);
  return context.run();
}
