// One word of a command line of long options, "--name" or "--name=value", and
// the value of an option that takes one: after "=", else the next word. The
// programs word their own errors; these only split.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct option_word {
    std::string name;                        // up to the first "="
    std::optional<std::string> inline_value; // after it, when there is one
};

option_word split_option_word(const std::string& word);

// The option's value, moving `i` past the next word when that is it; no value
// when there is no "=" and no next word.
std::optional<std::string> option_value(const option_word& option, const std::vector<std::string>& words,
                                        std::size_t& i);
