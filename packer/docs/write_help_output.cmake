# Run by the host build: writes what the built packer prints for one of its
# hidden help words (--help-man, --help-bash-completion) into a file, so that
# the man page and the completion come from the option table as --help does.
#   cmake -DPACKER=<travek-pack> -DWORD=<--help-man> -DOUTPUT=<file> -P write_help_output.cmake
get_filename_component(folder "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
execute_process(COMMAND "${PACKER}" "${WORD}" OUTPUT_FILE "${OUTPUT}.new" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PACKER} ${WORD} failed (${result})")
endif()
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
