#pragma once
// Splitting text into pieces that stay views of it: by one separator byte, empty
// pieces kept, or between Unicode White_Space characters, none empty. Pure;
// any thread.
#include <string_view>
#include <vector>

namespace base {

// The pieces of `s` between each `sep`, empty ones kept: "a//b" is {"a", "", "b"}, "" is {""}.
std::vector<std::string_view> split(std::string_view s, char sep);

// The runs of `s` between White_Space characters, none empty (ill-formed bytes are not space).
std::vector<std::string_view> split_white(std::string_view s);

}  // namespace base
