#include "packer/pe/main_kind.h"

#include <cstring>

#include "packer/pe/image.h"
#include "packer/pe/little_endian.h"

namespace pe {

std::optional<uint16_t> program_subsystem(std::span<const uint8_t> head) {
  if (head.size() < kLfanewOffset + 4 || head[0] != 'M' || head[1] != 'Z' || is_dll_image(head)) return std::nullopt;
  size_t signature = u32_at(head, kLfanewOffset);
  if (signature > head.size() - kSignatureBytes || std::memcmp(head.data() + signature, "PE\0\0", 4) != 0)
    return std::nullopt;
  size_t subsystem = signature + kSignatureBytes + kCoffHeaderBytes + kOptSubsystem;
  if (subsystem + 2 > head.size()) return std::nullopt;
  return u16_at(head, subsystem);
}

std::optional<MainKind> main_kind_of(std::span<const uint8_t> head) {
  if (is_dll_image(head)) return MainKind::dll;
  std::optional<uint16_t> subsystem = program_subsystem(head);
  if (subsystem == kSubsystemConsole) return MainKind::console_program;
  if (subsystem == kSubsystemGui) return MainKind::gui_program;
  return std::nullopt;
}

const char* main_kind_text(MainKind kind) {
  switch (kind) {
    case MainKind::dll:
      return "DLL";
    case MainKind::console_program:
      return "console program";
    case MainKind::gui_program:
      return "GUI program";
  }
  return "?";
}

const char* main_kind_key(MainKind kind) {
  switch (kind) {
    case MainKind::dll:
      return "dll";
    case MainKind::console_program:
      return "console_program";
    case MainKind::gui_program:
      return "gui_program";
  }
  return "?";
}

}  // namespace pe
