#pragma once
// Text a POSIX shell reads back as one word, for the commands we print for a
// person to run. Pure; any thread.
#include <string>
#include <string_view>

namespace base {

// Always in single quotes: "it's" is 'it'\''s', "" is ''.
std::string shell_quote(std::string_view text);

// As it is when the shell would read it unchanged (letters, digits and
// "/._+-,:=@%" only, not empty), else quoted.
std::string shell_word(std::string_view text);

}  // namespace base
