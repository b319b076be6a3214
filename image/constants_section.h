/* The launcher's pack-time constants: one read-only section of the prebuilt
   launcher image that travek-pack fills in. It holds a marker, the attached
   data's length and the product strings at fixed offsets, and ends with the
   attached data itself, which the packer appends, growing the section. The
   launcher sees them as the ordinary constants travek_attached_data_size,
   travek_product_name, travek_product_version and travek_attached_data.
   Plain macros: the assembler and the packer both read this file. */
#pragma once

#define TRAVEK_CONSTANTS_SECTION ".travek"
/* 16 bytes that tell a launcher image of this layout. */
#define TRAVEK_CONSTANTS_MARKER "Travek constants"
#define TRAVEK_CONSTANTS_MARKER_BYTES 16

#define TRAVEK_ATTACHED_DATA_SIZE_OFFSET 16
/* UTF-16 units, the terminating NUL included: "65535.65535.65535.65535" fits. */
#define TRAVEK_PRODUCT_VERSION_OFFSET 24
#define TRAVEK_PRODUCT_VERSION_UNITS 32
#define TRAVEK_PRODUCT_NAME_OFFSET 88
#define TRAVEK_PRODUCT_NAME_UNITS 1024
#define TRAVEK_ATTACHED_DATA_OFFSET 2136
