/*
 * Builds JSON text by appending to a string: each add writes a separator if needed, the escaped
 * key and then the value, and returns the object for chaining. Duplicate keys are not detected.
 */
#include "packer/cli/json_text.h"

#include <cstdio>

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Unsigned, because UTF-8 bytes from 0x80 up are negative where char is signed and would pass
    // for control characters.
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      // An escape takes six characters and the terminating null.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void JsonObject::key(std::string_view name) {
  if (!members_.empty()) members_ += ", ";
  members_ += json_string(name) + ": ";
}

JsonObject& JsonObject::add(std::string_view name, std::string_view text) {
  key(name);
  members_ += json_string(text);
  return *this;
}

JsonObject& JsonObject::add(std::string_view name, uint64_t number) {
  key(name);
  members_ += std::to_string(number);
  return *this;
}

JsonObject& JsonObject::add(std::string_view name, bool value) {
  key(name);
  members_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::add_null(std::string_view name) {
  key(name);
  members_ += "null";
  return *this;
}

JsonObject& JsonObject::add_json(std::string_view name, const std::string& json) {
  key(name);
  members_ += json;
  return *this;
}
