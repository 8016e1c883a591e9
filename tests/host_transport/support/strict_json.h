// Reads a file as JSON the strict way, as a trace viewer must: valid UTF-8,
// escaped control characters, nothing after the value.
#ifndef ZEL_TESTS_STRICT_JSON_H
#define ZEL_TESTS_STRICT_JSON_H

#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zel::test {

// The file's value, or nothing with `error` saying why it is not JSON.
inline std::optional<nlohmann::json> read_strict_json(const std::string& path, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot open " + path;
    return std::nullopt;
  }
  try {
    return nlohmann::json::parse(file);
  } catch (const nlohmann::json::parse_error& failure) {
    error = failure.what();
    return std::nullopt;
  }
}

}  // namespace zel::test

#endif
