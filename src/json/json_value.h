#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace streamrec {

// A JSON value read whole, for documents this service writes itself and reads
// back (the catalogue's entries): objects keep their members in order, and
// numbers keep their text until asked for as an integer.
class JsonValue {
 public:
  struct Number {
    std::string text;
  };
  using Array = std::vector<JsonValue>;
  using Object = std::vector<std::pair<std::string, JsonValue>>;

  JsonValue() = default;

  // The first JSON value of `text`, whole (nothing but blanks may follow);
  // none when it is not well-formed or nests deeper than 64 levels.
  static std::optional<JsonValue> parse(std::string_view text);

  bool isNull() const { return std::holds_alternative<std::monostate>(value_); }
  const std::string* string() const { return std::get_if<std::string>(&value_); }
  const Array* array() const { return std::get_if<Array>(&value_); }
  const Object* object() const { return std::get_if<Object>(&value_); }
  std::optional<bool> boolean() const;
  // An integer number (no fraction, no exponent) that fits 64 bits; unsigned
  // values up to 2^64 - 1 through `unsignedInteger`.
  std::optional<std::int64_t> integer() const;
  std::optional<std::uint64_t> unsignedInteger() const;

  // An object's member called `name` (exactly), else a null value.
  const JsonValue& operator[](std::string_view name) const;

 private:
  friend class JsonValueParser;
  std::variant<std::monostate, bool, Number, std::string, Array, Object> value_;
};

}  // namespace streamrec
