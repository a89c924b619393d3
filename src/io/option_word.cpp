// Splitting "--name=value" and taking an option's value.
#include "io/option_word.hpp"

option_word split_option_word(const std::string& word)
{
    const std::size_t equals = word.find('=');
    if (equals == std::string::npos)
        return {word, std::nullopt};
    // "--a=b=c" gives "--a" and "b=c"; "--a=" gives an empty but present value, so option_value
    // does not take the next word for it.
    return {word.substr(0, equals), word.substr(equals + 1)};
}

std::optional<std::string> option_value(const option_word& option, const std::vector<std::string>& words,
                                        std::size_t& i)
{
    if (option.inline_value)
        return option.inline_value;
    if (i + 1 >= words.size())
        return std::nullopt;
    // Whatever comes next is the value, even a word beginning with "--".
    return words[++i];
}
