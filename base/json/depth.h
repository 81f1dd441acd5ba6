#pragma once
// Nesting bounds for JSON from outside. The reader refuses text nested deeper
// than `max_nesting` levels; a value that came in some other way (nlohmann's
// parser has no bound) is measured here before anything copies, walks or
// writes it, since those recurse. Both checks are iterative: any depth is safe
// to ask about. No state; any thread.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace base::json {

// The most levels of arrays and objects the reader accepts ("recursion limit
// exceeded" beyond).
inline constexpr size_t max_nesting = 127;

// Whether the arrays and objects of `text` nest at most `levels` deep. Only the
// brackets outside strings count; the text need not be valid JSON (a parser
// decides that afterwards).
bool nesting_within(std::string_view text, size_t levels);

// Whether the arrays and objects of `v` nest at most `levels` deep (a scalar
// is 0 levels, `[]` one).
bool value_within(const nlohmann::json& v, size_t levels);

}  // namespace base::json
