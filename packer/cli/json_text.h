// The JSON documents of list --json and verify --json, written by hand: one
// object per document, keys in a fixed order, UTF-8 strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A JSON string literal of UTF-8 text, quotes included.
std::string json_string(std::string_view text);

// An object's members, one after the other; text() closes it.
class JsonObject {
 public:
  JsonObject& add(std::string_view key, std::string_view text);  // a string
  JsonObject& add(std::string_view key, const char* text) { return add(key, std::string_view(text)); }
  JsonObject& add(std::string_view key, uint64_t number);
  JsonObject& add(std::string_view key, bool value);
  JsonObject& add_null(std::string_view key);
  // A value already in JSON: an object, an array.
  JsonObject& add_json(std::string_view key, const std::string& json);
  std::string text() const { return "{" + members_ + "}"; }

 private:
  void key(std::string_view name);
  std::string members_;
};
