// Reads a search keyword (a POSIX basic regular expression) token by token the
// way glibc's regcomp reads it, and writes it out in RE2's syntax, so that a
// linear-time engine can search for it; what RE2 cannot say exactly is widened.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct keyword_reading {
    // 0, or the regcomp error code (REG_EPAREN...) of what stopped the
    // reading; after one, nothing below is to be trusted.
    int error = 0;
    std::size_t depth = 0; // the deepest nesting of groups seen

    // The keyword in RE2 syntax (Latin-1, multi-line: "^" and "$" bind at line
    // feeds). No part of it matches a line feed, so every match lies within a line.
    std::string translation;
    // True when the translation matches exactly the lines the keyword matches;
    // false when it was widened (back-references, word starts and ends, counts
    // too large for RE2), so it matches at least those lines.
    bool exact = true;

    // The keyword with each count cut down to at most 1 and "\+" written
    // "\?": regcomp accepts or rejects it for the same reason as the keyword,
    // without building the copies of the repeated parts.
    std::string checked_form;
    // What glibc's regcomp would allocate for the keyword, estimated: counted
    // repeats and "\+" copy their atom; optional parts, alternatives and
    // stars cost in epsilon closures about the square of their number.
    double compile_bytes = 0;

    // The keyword is a plain byte string (these bytes), with no operator at all.
    bool whole_literal = true;
    std::string literal;
    // Runs of bytes every match holds, in keyword order; none when the
    // keyword has an alternation at its top level.
    std::vector<std::string> required_runs;
};

// Nesting deeper than this is not read: glibc's regcomp recurses once per
// level and overflows its stack some ten thousand levels down.
constexpr std::size_t max_keyword_depth = 1000;

// Reads `keyword`. `count_budget` bounds how large, in RE2 instructions, a
// counted repeat may grow before it is widened to an uncounted one.
keyword_reading read_keyword(const std::string& keyword, double count_budget);
