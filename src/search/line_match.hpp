// Whether a text holds a line matching a search keyword: a POSIX basic
// regular expression, case-sensitive, matched byte for byte (C locale).
#pragma once

#include <memory>
#include <regex.h>
#include <stdexcept>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

struct regex_free {
    void operator()(regex_t* compiled) const;
};
using compiled_regex = std::unique_ptr<regex_t, regex_free>;

struct re2_free {
    void operator()(re2::RE2* compiled) const;
};
using compiled_re2 = std::unique_ptr<re2::RE2, re2_free>;

// How a keyword is searched for; every way gives the result of one regexec
// per line, each line a string of its own.
enum class match_method {
    no_line,     // the keyword is no valid basic regular expression
    too_complex, // nested too deep or too large to compile within bounds
    every_line,  // the empty keyword (or one that only ever matches the empty text)
    literal,     // a plain byte string: a substring search
    linear,      // RE2 on the keyword's exact translation: time linear in the text
    confirmed,   // RE2 on a widened translation, then regexec on each line it finds
    per_line,    // one regexec per line (a keyword the translation does not follow)
};

struct line_matcher {
    match_method method = match_method::no_line;
    std::string reason; // for no_line and too_complex: why
    // For `literal` the keyword's bytes; otherwise a byte string that every
    // matching line holds (empty when none is known).
    std::string literal;
    std::size_t rare_at = 0; // where in `literal` its least common byte stands
    compiled_re2 translated; // for linear and confirmed
    compiled_regex exact;    // for confirmed and per_line: as regcomp makes it with no flags
};

// Analyses and compiles `keyword`. An invalid keyword gives a matcher that
// matches nothing; one beyond the bounds gives `too_complex`. Never crashes.
line_matcher compile_line_matcher(const std::string& keyword);

// The matcher failed on a text after compiling: regexec ran out of memory
// (REG_ESPACE) or gave another error. Neither a hit nor a miss: the search
// cannot say, and must stop rather than report "no match".
struct matching_failed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// True when some line of `text` matches; throws matching_failed when the
// matcher cannot tell, and std::bad_alloc when memory runs out around it. Lines end at line feeds; a last line
// without one counts, an empty text has no line; NUL bytes are ordinary bytes.
// Safe to call from several threads at once on one matcher.
// Under AddressSanitizer, its regexec interceptor reads the string it is given
// up to a NUL despite REG_STARTEND: give it texts followed by one (as the data
// of a std::string is), or a fuzz target reports reads that glibc never makes.
bool has_matching_line(const line_matcher& matcher, std::string_view text);

// glibc's regexec, out of memory on a back-reference, can free a block twice
// on its way out and so end the process by SIGSEGV instead of telling its
// failure. Once this is called, such a fault on a thread inside regexec
// removes the files remembered for removal on a signal, writes `line` to
// standard error and ends the process with `status`; any other fault takes
// its default action. Not under the sanitizers, whose own handlers report
// faults.
void stop_on_matcher_fault(std::string line, int status);
