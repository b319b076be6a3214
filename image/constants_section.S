# The placeholder of the pack-time constants, linked last into the prebuilt
# launcher image. Every value but the start-up routines' addresses is zero
# until travek-pack writes it; a launcher image that was never completed
# finds no attached data header and says so.
#include "format/constants_section.h"

	.section .travek,"dr"
	.p2align 3
travek_constants:
	.ascii TRAVEK_CONSTANTS_MARKER

	.org travek_constants + TRAVEK_ATTACHED_DATA_SIZE_OFFSET
	.globl travek_attached_data_size
travek_attached_data_size:
	.quad 0

	.org travek_constants + TRAVEK_GUI_ENTRY_OFFSET
	.rva WinMainCRTStartup
	.org travek_constants + TRAVEK_CONSOLE_ENTRY_OFFSET
	.rva mainCRTStartup

	.org travek_constants + TRAVEK_FILE_VERSION_OFFSET
	.globl travek_file_version
travek_file_version:
	.fill TRAVEK_VERSION_UNITS, 2, 0

	.org travek_constants + TRAVEK_PRODUCT_VERSION_OFFSET
	.globl travek_product_version
travek_product_version:
	.fill TRAVEK_VERSION_UNITS, 2, 0

	.org travek_constants + TRAVEK_PRODUCT_NAME_OFFSET
	.globl travek_product_name
travek_product_name:
	.fill TRAVEK_NAME_UNITS, 2, 0

	.org travek_constants + TRAVEK_COMPANY_NAME_OFFSET
	.globl travek_company_name
travek_company_name:
	.fill TRAVEK_NAME_UNITS, 2, 0

	.org travek_constants + TRAVEK_TARGET_DIRECTORY_SPEC_OFFSET
	.globl travek_target_directory_spec
travek_target_directory_spec:
	.fill TRAVEK_TARGET_DIRECTORY_SPEC_UNITS, 2, 0

	.org travek_constants + TRAVEK_LAUNCHER_FLAGS_OFFSET
	.globl travek_launcher_flags
travek_launcher_flags:
	.long 0

	.org travek_constants + TRAVEK_ATTACHED_DATA_DIGEST_OFFSET
	.globl travek_attached_data_digest
travek_attached_data_digest:
	.fill TRAVEK_ATTACHED_DATA_DIGEST_BYTES, 1, 0

	.org travek_constants + TRAVEK_ATTACHED_DATA_OFFSET
	# The attached data follows here, to the end of the section.
	.globl travek_attached_data
travek_attached_data:
