// Whether a text holds a line matching a search keyword: a POSIX basic
// regular expression, case-sensitive, matched byte for byte (C locale).
#pragma once

#include <memory>
#include <regex.h>
#include <string>
#include <string_view>

struct regex_free {
    void operator()(regex_t* compiled) const;
};
using compiled_regex = std::unique_ptr<regex_t, regex_free>;

// How a keyword is searched for; every way gives the result of the
// per-line reference below.
enum class match_method {
    no_line,      // the keyword is no valid basic regular expression
    every_line,   // the empty keyword (or one that only ever matches the empty text)
    literal,      // a plain byte string: a substring search
    whole_buffer, // one regexec over many lines, candidates confirmed per line
    per_line,     // one regexec per line (back-references, line feeds, buffer anchors)
};

struct line_matcher {
    match_method method = match_method::no_line;
    // For `literal` the keyword's bytes; otherwise a byte string that every
    // matching line holds (empty when none is known).
    std::string literal;
    std::size_t rare_at = 0; // where in `literal` its least common byte stands
    compiled_regex per_line;     // compiled exactly as the reference compiles it
    compiled_regex whole_buffer; // the same with REG_NEWLINE, for `whole_buffer`
};

// Analyses and compiles `keyword`. An invalid keyword gives a matcher that matches nothing.
line_matcher compile_line_matcher(const std::string& keyword);

// True when some line of `text` matches. Lines end at line feeds; a last line
// without one counts, an empty text has no line; NUL bytes are ordinary bytes.
// Under AddressSanitizer, its regexec interceptor reads the string it is given
// up to a NUL despite REG_STARTEND: give it texts followed by one (as the data
// of a std::string is), or a fuzz target reports reads that glibc never makes.
bool has_matching_line(const line_matcher& matcher, std::string_view text);

// The reference: `keyword` compiled with plain regcomp (basic syntax) and each
// line handed to regexec on its own (REG_STARTEND, so NULs stay in the line).
bool reference_has_matching_line(const std::string& keyword, std::string_view text);

// One regexec per line, each line as its own string, with `compiled` as regcomp made it.
bool has_matching_line_exact(const regex_t& compiled, std::string_view text);
