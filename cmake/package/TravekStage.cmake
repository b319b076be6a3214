# Run by travek_add_onefile's build step: stages the application folder
# afresh (so that nothing an earlier build put there stays) and packs it.
#   cmake -DTRAVEK_STAGE_MANIFEST=<stage-CONFIG.cmake> -P TravekStage.cmake
include("${TRAVEK_STAGE_MANIFEST}")

file(REMOVE_RECURSE "${TRAVEK_STAGE_FOLDER}")
file(MAKE_DIRECTORY "${TRAVEK_STAGE_FOLDER}")
file(COPY ${TRAVEK_STAGE_MAIN} ${TRAVEK_STAGE_RUNTIME_DLLS} ${TRAVEK_STAGE_FILES} DESTINATION "${TRAVEK_STAGE_FOLDER}")
foreach(folder IN LISTS TRAVEK_STAGE_DIRECTORIES)
  file(COPY "${folder}" DESTINATION "${TRAVEK_STAGE_FOLDER}")
endforeach()

execute_process(COMMAND "${TRAVEK_PACK_EXECUTABLE}" ${TRAVEK_PACK_ARGUMENTS} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "travek-pack failed (${result})")
endif()
