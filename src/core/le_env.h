// Environment switches. Every variable the library reads goes through here.
#pragma once

#include <optional>
#include <string>

namespace le::env {

// The value of `name` when it is set and not empty.
std::optional<std::string> nonEmpty(const char* name);

// The value of `name` when it is set, even to the empty string.
std::optional<std::string> value(const char* name);

// True when `name` is set to exactly `value`.
bool equals(const char* name, const char* value);

// True when `name` is set and its value begins with `c`: the switches that
// act on their first character ("1", "0", "1x" alike).
bool beginsWith(const char* name, char c);

// `name` parsed as a decimal integer (leading whitespace and sign allowed,
// trailing text ignored, clamped to the int range); `fallback` when the
// variable is unset or empty. Text without digits reads as 0.
int intOr(const char* name, int fallback);

// Parses `text` as intOr does.
int parseInt(const std::string& text);

}  // namespace le::env
