// What a main file is, told by its image, never by its name: a DLL, whose
// run_code a child instance calls, or a program of the console or GUI
// subsystem, which the launcher starts from the folder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace pe {

enum class MainKind { dll, console_program, gui_program };

constexpr uint16_t kSubsystemGui = 2, kSubsystemConsole = 3;

// The kind the first bytes of a file hold: nothing for bytes that are no PE
// image, or a program of another subsystem (or whose optional header is not
// in the bytes). A DLL needs only its file header.
std::optional<MainKind> main_kind_of(std::span<const uint8_t> head);
// A program's subsystem field, or nothing when the bytes are no PE program.
std::optional<uint16_t> program_subsystem(std::span<const uint8_t> head);

// "DLL", "console program", "GUI program": as list shows it.
const char* main_kind_text(MainKind kind);
// "dll", "console_program", "gui_program": as list --json shows it.
const char* main_kind_key(MainKind kind);

}  // namespace pe
