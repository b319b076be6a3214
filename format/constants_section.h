/* The launcher's pack-time constants: one read-only section of the prebuilt
   launcher image that travek-pack fills in. It holds a marker, the attached
   data's length, the relative addresses of the two start-up routines and the
   product strings at fixed offsets, and ends with the attached data itself,
   which the packer appends, growing the section. The launcher sees them as
   the ordinary constants travek_attached_data_size, travek_product_name,
   travek_company_name, travek_file_version, travek_product_version,
   travek_target_directory_spec, travek_launcher_flags,
   travek_attached_data_digest and travek_attached_data. Plain macros: the
   assembler and the packer both read this file; the table of fields at the
   end, for C++ alone, is the one the packer writes and reads the section by. */
#pragma once

#define TRAVEK_CONSTANTS_SECTION ".travek"
/* 16 bytes that tell a launcher image of this layout. */
#define TRAVEK_CONSTANTS_MARKER "Travek constants"
#define TRAVEK_CONSTANTS_MARKER_BYTES 16

#define TRAVEK_ATTACHED_DATA_SIZE_OFFSET 16
/* 32-bit relative addresses of the run-time library's start-up routines for
   the GUI and the console subsystem: the packer picks the image's entry. */
#define TRAVEK_GUI_ENTRY_OFFSET 24
#define TRAVEK_CONSOLE_ENTRY_OFFSET 28
/* UTF-16 units, the terminating NUL included: "65535.65535.65535.65535" fits. */
#define TRAVEK_VERSION_UNITS 32
#define TRAVEK_FILE_VERSION_OFFSET 32
#define TRAVEK_PRODUCT_VERSION_OFFSET 96
#define TRAVEK_NAME_UNITS 1024
#define TRAVEK_PRODUCT_NAME_OFFSET 160
#define TRAVEK_COMPANY_NAME_OFFSET 2208
/* The target directory's spec, NUL-terminated UTF-16: the longest spec the
   launcher takes and its NUL. */
#define TRAVEK_TARGET_DIRECTORY_SPEC_UNITS 1025
#define TRAVEK_TARGET_DIRECTORY_SPEC_OFFSET 4256
/* One byte in the gap behind the spec, for the packer alone: the zstd level
   the attached data was compressed at, 0 when the packer did not compress it
   (build --attached-data). */
#define TRAVEK_COMPRESSION_LEVEL_OFFSET 6306
/* 32 bits of switches, in the gap behind the spec, 0 by default: an image
   completed by a packer that knew none of them behaves as before. */
#define TRAVEK_LAUNCHER_FLAGS_OFFSET 6308
/* No progress window while a GUI build unpacks (the application shows its
   own splash). */
#define TRAVEK_FLAG_NO_PROGRESS_WINDOW 1
/* The bitmap resource (RT_BITMAP) of a build made with a splash, which its
   progress window shows above the bar in place of its text. */
#define TRAVEK_SPLASH_BITMAP_ID 1
/* A kept build leaves the kept folders of its product's other builds beside
   its own (versions that run side by side on purpose). */
#define TRAVEK_FLAG_KEEP_OLD_VERSIONS 2
/* The main program is an executable, which the parent starts from the folder
   in a job, where a main DLL would be loaded by a child instance. */
#define TRAVEK_FLAG_MAIN_PROGRAM 4
/* The SHA-256 of the attached data, which a kept target directory's marker
   must name. */
#define TRAVEK_ATTACHED_DATA_DIGEST_BYTES 32
#define TRAVEK_ATTACHED_DATA_DIGEST_OFFSET 6312
#define TRAVEK_ATTACHED_DATA_OFFSET 6344

#ifdef __cplusplus
/* Every field before the attached data, in the order of its offset. */
enum class ConstantsField : unsigned char {
  kMarker,
  kAttachedDataSize,
  kGuiEntry,
  kConsoleEntry,
  kFileVersion,
  kProductVersion,
  kProductName,
  kCompanyName,
  kTargetDirectorySpec,
  kCompressionLevel,
  kLauncherFlags,
  kAttachedDataDigest,
};
/* How a field's bytes hold its value: a little-endian number, NUL-terminated
   UTF-16 that fills the rest with NULs, or bytes as they are. */
enum class ConstantsEncoding : unsigned char { kNumber, kUtf16, kBytes };
struct ConstantsFieldPlace {
  ConstantsField field;
  unsigned offset;
  unsigned bytes;
  ConstantsEncoding encoding;
};
constexpr ConstantsFieldPlace kConstantsFields[] = {
    {ConstantsField::kMarker, 0, TRAVEK_CONSTANTS_MARKER_BYTES, ConstantsEncoding::kBytes},
    {ConstantsField::kAttachedDataSize, TRAVEK_ATTACHED_DATA_SIZE_OFFSET, 8, ConstantsEncoding::kNumber},
    {ConstantsField::kGuiEntry, TRAVEK_GUI_ENTRY_OFFSET, 4, ConstantsEncoding::kNumber},
    {ConstantsField::kConsoleEntry, TRAVEK_CONSOLE_ENTRY_OFFSET, 4, ConstantsEncoding::kNumber},
    {ConstantsField::kFileVersion, TRAVEK_FILE_VERSION_OFFSET, 2 * TRAVEK_VERSION_UNITS, ConstantsEncoding::kUtf16},
    {ConstantsField::kProductVersion, TRAVEK_PRODUCT_VERSION_OFFSET, 2 * TRAVEK_VERSION_UNITS,
     ConstantsEncoding::kUtf16},
    {ConstantsField::kProductName, TRAVEK_PRODUCT_NAME_OFFSET, 2 * TRAVEK_NAME_UNITS, ConstantsEncoding::kUtf16},
    {ConstantsField::kCompanyName, TRAVEK_COMPANY_NAME_OFFSET, 2 * TRAVEK_NAME_UNITS, ConstantsEncoding::kUtf16},
    {ConstantsField::kTargetDirectorySpec, TRAVEK_TARGET_DIRECTORY_SPEC_OFFSET, 2 * TRAVEK_TARGET_DIRECTORY_SPEC_UNITS,
     ConstantsEncoding::kUtf16},
    {ConstantsField::kCompressionLevel, TRAVEK_COMPRESSION_LEVEL_OFFSET, 1, ConstantsEncoding::kNumber},
    {ConstantsField::kLauncherFlags, TRAVEK_LAUNCHER_FLAGS_OFFSET, 4, ConstantsEncoding::kNumber},
    {ConstantsField::kAttachedDataDigest, TRAVEK_ATTACHED_DATA_DIGEST_OFFSET, TRAVEK_ATTACHED_DATA_DIGEST_BYTES,
     ConstantsEncoding::kBytes},
};

/* The fields follow each other without overlap, each in its enum's place,
   and the attached data comes behind the last. */
constexpr bool constants_fields_in_order() {
  unsigned end = 0, index = 0;
  for (const ConstantsFieldPlace& place : kConstantsFields) {
    if (static_cast<unsigned>(place.field) != index++ || place.offset < end) return false;
    end = place.offset + place.bytes;
  }
  return end <= TRAVEK_ATTACHED_DATA_OFFSET;
}
static_assert(constants_fields_in_order());
#endif
