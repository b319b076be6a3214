# libzstd for the target: Debian's own source package, fetched once into the
# build tree by scripts/fetch-zstd-source.sh and compiled here as a static
# library. Nothing of zstd lives in the repository.
set(TRAVEK_ZSTD_DIR ${CMAKE_BINARY_DIR}/_zstd CACHE PATH "Where the libzstd source package is unpacked")
if(NOT EXISTS ${TRAVEK_ZSTD_DIR}/source/lib/zstd.h)
  message(STATUS "Fetching Debian's libzstd source package into ${TRAVEK_ZSTD_DIR}")
  execute_process(
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/fetch-zstd-source.sh ${TRAVEK_ZSTD_DIR}
    RESULT_VARIABLE zstd_fetch_result)
  if(NOT zstd_fetch_result EQUAL 0)
    message(FATAL_ERROR "Could not fetch the libzstd source package")
  endif()
endif()
set(zstd_lib ${TRAVEK_ZSTD_DIR}/source/lib)
file(GLOB zstd_sources
  ${zstd_lib}/common/*.c ${zstd_lib}/compress/*.c ${zstd_lib}/decompress/*.c)
add_library(zstd_target STATIC ${zstd_sources})
target_include_directories(zstd_target SYSTEM PUBLIC ${zstd_lib})
# The assembly decoder loop is ELF-only; single-threaded is all the launcher needs.
target_compile_definitions(zstd_target PRIVATE ZSTD_DISABLE_ASM XXH_NAMESPACE=ZSTD_)
target_compile_options(zstd_target PRIVATE -O3 -w)
set_target_properties(zstd_target PROPERTIES OUTPUT_NAME zstd
  ARCHIVE_OUTPUT_DIRECTORY ${TRAVEK_TOOLKIT_LIB_DIR})

# The Windows packer's libzstd: the same source, with the worker threads the
# packer compresses with.
add_library(zstd_packer STATIC ${zstd_sources})
target_include_directories(zstd_packer SYSTEM PUBLIC ${zstd_lib})
target_compile_definitions(zstd_packer PRIVATE ZSTD_DISABLE_ASM ZSTD_MULTITHREAD XXH_NAMESPACE=ZSTD_)
target_compile_options(zstd_packer PRIVATE -O3 -w)
