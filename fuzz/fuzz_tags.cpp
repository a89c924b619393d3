// Fuzz target: split_tags on arbitrary text against a second splitter written
// from the separator rule.
#include "catalogue/header.hpp"
#include "check.hpp"
#include "reference.hpp"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    // split_tags appends: what the caller already holds must stay in front.
    string_list tags{"held before"};
    split_tags(text, tags);

    string_list expected{"held before"};
    const string_list pieces = reference::split_tags(text);
    expected.insert(expected.end(), pieces.begin(), pieces.end());
    fuzzcheck::require_same_list(expected, tags, "split_tags agrees with the separator rule", text);
    return 0;
}
