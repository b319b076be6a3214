#include <doctest/doctest.h>

#include "launcher/error_reporting.h"
#include "support/self_case.h"

SELF_CASE("error_line_with_high_bit_code") { print_error_with_code("Error, load DLL.", 0x80070002u); }

TEST_CASE("a code with its highest bit set is printed as a negative number") {
  ProcessResult result = run_self_case("error_line_with_high_bit_code");
  CHECK(result.exit_code == 0);
  CHECK(result.standard_error.rfind("Error, load DLL. ([Error -2147024894] ", 0) == 0);
}
