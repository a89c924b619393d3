// Line matching for the search command: a plain byte string by substring search, every other
// keyword by RE2 (linear time, bounded memory) on its translation; regexec, the definition of
// a match, only confirms the lines a widened translation lets through, one line at a time.
#include "search/line_match.hpp"

#include "search/bre_translate.hpp"

#include "io/cleanup.hpp"
#include "io/file.hpp"
#include "io/memory_budget.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <re2/re2.h>
#include <unistd.h>
#include <vector>

void regex_free::operator()(regex_t* compiled) const
{
    ::regfree(compiled);
    delete compiled;
}

void re2_free::operator()(re2::RE2* compiled) const
{
    delete compiled;
}

namespace {

// RE2's memory for the compiled program and its lazily built automaton; past
// it the automaton is rebuilt or RE2 falls back to a slower linear search.
constexpr std::int64_t re2_memory = 64 << 20;
// How large, in RE2 instructions, counted repeats may be written out.
constexpr double count_budget = 200000;
// The most that regcomp may be expected to allocate for a keyword it must compile in full.
constexpr double compile_memory = 256.0 * 1024 * 1024;

// How common a byte is in Markdown prose and code, higher meaning rarer; the
// substring search looks for the rarest byte of the needle first.
int byte_rarity(unsigned char byte)
{
    static const std::array<int, 256> rarity = [] {
        std::array<int, 256> table{};
        table.fill(90);
        const char* const by_frequency = " etaoinsrhldcu\nmfpgwyb,.vk-_/()0123456789x\"=:;'jqz*#>`";
        for (int rank = 0; by_frequency[rank] != '\0'; ++rank)
            table[static_cast<unsigned char>(by_frequency[rank])] = rank;
        for (int c = 'A'; c <= 'Z'; ++c)
            table[static_cast<std::size_t>(c)] = 40 + table[static_cast<std::size_t>(c - 'A' + 'a')] / 2;
        // UTF-8 continuation bytes recur in every non-ASCII character.
        for (int c = 0x80; c < 0xC0; ++c)
            table[static_cast<std::size_t>(c)] = 45;
        return table;
    }();
    return rarity[byte];
}

std::size_t rarest_byte_position(const std::string& needle)
{
    std::size_t best = 0;
    for (std::size_t i = 1; i < needle.size(); ++i)
        if (byte_rarity(static_cast<unsigned char>(needle[i])) >
            byte_rarity(static_cast<unsigned char>(needle[best])))
            best = i;
    return best;
}


// regcomp with no flags, as the definition of a match has it; 0 or its error code.
int compile_regex(const std::string& keyword, compiled_regex& out)
{
    out.reset(new regex_t);
    const int error = ::regcomp(out.get(), keyword.c_str(), 0);
    if (error != 0) {
        // regcomp frees what it allocated on failure; only the holder remains.
        delete out.release();
    }
    return error;
}

std::string regex_error_text(int error)
{
    char text[256];
    ::regerror(error, nullptr, text, sizeof text);
    return text;
}

compiled_re2 compile_translation(const std::string& translation)
{
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingLatin1);
    options.set_never_nl(true);
    options.set_never_capture(true);
    options.set_log_errors(false);
    options.set_max_mem(re2_memory);
    compiled_re2 compiled(new re2::RE2(translation, options));
    if (!compiled->ok())
        compiled.reset();
    return compiled;
}

line_matcher refused(int error)
{
    line_matcher m;
    m.method = error == REG_ESPACE ? match_method::too_complex : match_method::no_line;
    m.reason = regex_error_text(error);
    return m;
}

line_matcher too_complex(std::string reason)
{
    line_matcher m;
    m.method = match_method::too_complex;
    m.reason = std::move(reason);
    return m;
}

// The longest run wins; of equally long ones the one with the rarer byte.
std::string best_required_run(const std::vector<std::string>& runs)
{
    std::string best;
    for (const std::string& run : runs) {
        if (run.size() > best.size() ||
            (run.size() == best.size() && !run.empty() &&
             byte_rarity(static_cast<unsigned char>(run[rarest_byte_position(run)])) >
                 byte_rarity(static_cast<unsigned char>(best[rarest_byte_position(best)]))))
            best = run;
    }
    return best;
}

// Does the line [begin, end) of `p` match? The line is handed over as a
// string of its own, so "^" and "\`" see its start. Back-references can make
// regexec's memory grow with the line, and glibc's regexec gives the same
// REG_NOMATCH whether it found no match or ran out of memory (REG_ESPACE
// inside): only errno, which a failed allocation sets, tells them apart.
thread_local bool inside_regexec = false;

std::string fault_line;
int fault_status = 0;
std::atomic<bool> fault_taken{false};

void on_matcher_fault(int signal_number)
{
    if (!inside_regexec) {
        // Returning retries the faulting instruction, which now takes the default action.
        ::signal(signal_number, SIG_DFL);
        return;
    }
    if (!fault_taken.exchange(true)) {
        remove_remembered_files();
        write_fully(STDERR_FILENO, fault_line.data(), fault_line.size());
        ::_exit(fault_status);
    }
    ::pause(); // another thread is ending the process
}

bool regexec_line(const regex_t& compiled, const char* p, std::size_t begin, std::size_t end)
{
    regmatch_t range[1];
    range[0].rm_so = 0;
    range[0].rm_eo = static_cast<regoff_t>(end - begin);
    errno = 0;
    inside_regexec = true;
    const int result = ::regexec(&compiled, p + begin, 0, range, REG_STARTEND);
    inside_regexec = false;
    if (result == 0)
        return true;
    if (result == REG_ESPACE || (result == REG_NOMATCH && errno == ENOMEM))
        throw matching_failed("out of memory while matching");
    if (result == REG_NOMATCH)
        return false;
    throw matching_failed("matching failed: " + regex_error_text(result));
}

bool line_matches(const line_matcher& m, const char* p, std::size_t begin, std::size_t end)
{
    if (m.method != match_method::per_line &&
        !re2::RE2::PartialMatch(re2::StringPiece(p + begin, end - begin), *m.translated))
        return false;
    return m.method == match_method::linear || regexec_line(*m.exact, p, begin, end);
}

std::size_t line_start(const char* p, std::size_t from, std::size_t at)
{
    const void* feed = at > from ? ::memrchr(p + from, '\n', at - from) : nullptr;
    return feed == nullptr ? from : static_cast<std::size_t>(static_cast<const char*>(feed) - p) + 1;
}

std::size_t line_end(const char* p, std::size_t at, std::size_t size)
{
    const void* feed = at < size ? std::memchr(p + at, '\n', size - at) : nullptr;
    return feed == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(feed) - p);
}

// The first occurrence of the matcher's bytes in [p, p + size), or nullptr:
// memchr for their rarest byte, then a comparison. When that byte turns out
// to be common in this text, memmem takes over.
const char* find_bytes(const line_matcher& m, const char* p, std::size_t size)
{
    const std::string& needle = m.literal;
    const std::size_t n = needle.size();
    if (n > size)
        return nullptr;
    const std::size_t rare = m.rare_at;
    const char* const last = p + (size - n) + rare; // the rare byte of the last possible start
    const char* scan = p + rare;
    std::size_t misses = 0;
    while (scan <= last) {
        const auto* hit = static_cast<const char*>(std::memchr(scan, needle[rare], static_cast<std::size_t>(last - scan) + 1));
        if (hit == nullptr)
            return nullptr;
        const char* start = hit - rare;
        if (std::memcmp(start, needle.data(), n) == 0)
            return start;
        scan = hit + 1;
        if (++misses > 8 && static_cast<std::size_t>(scan - p) < misses * 32) {
            const void* found = ::memmem(start + 1, static_cast<std::size_t>(p + size - start - 1), needle.data(), n);
            return static_cast<const char*>(found);
        }
    }
    return nullptr;
}

// Only lines holding `literal` can match: find each occurrence, check its line.
bool search_required_bytes(const line_matcher& m, const char* p, std::size_t size)
{
    std::size_t from = 0;
    while (from < size) {
        const char* found = find_bytes(m, p + from, size - from);
        if (found == nullptr)
            return false;
        const auto at = static_cast<std::size_t>(found - p);
        const std::size_t end = line_end(p, at, size);
        if (line_matches(m, p, line_start(p, from, at), end))
            return true;
        from = end + 1;
    }
    return false;
}

// RE2 over all lines at once: its translation matches nothing across a line
// feed, so each match lies in one line, which regexec confirms when the
// translation was widened. `size` leaves out a final line feed.
bool search_translated(const line_matcher& m, const char* p, std::size_t size)
{
    const re2::StringPiece text(p, size);
    if (m.method == match_method::linear)
        return re2::RE2::PartialMatch(text, *m.translated);
    std::size_t from = 0;
    for (;;) {
        re2::StringPiece found;
        if (!m.translated->Match(text, from, size, re2::RE2::UNANCHORED, &found, 1))
            return false;
        const auto at = static_cast<std::size_t>(found.data() - p);
        const std::size_t end = line_end(p, at, size);
        if (regexec_line(*m.exact, p, line_start(p, from, at), end))
            return true;
        if (end >= size)
            return false;
        from = end + 1;
    }
}

bool search_each_line(const regex_t& compiled, const char* p, std::size_t size)
{
    std::size_t start = 0;
    while (start < size) {
        const std::size_t end = line_end(p, start, size);
        if (regexec_line(compiled, p, start, end))
            return true;
        start = end + 1;
    }
    return false;
}

// A translation the reading wrote in full (with counts) or failing that one
// with every count widened; RE2 refuses one only past its memory bound.
compiled_re2 compile_either_translation(const std::string& keyword, keyword_reading& reading)
{
    compiled_re2 compiled = compile_translation(reading.translation);
    if (compiled)
        return compiled;
    reading = read_keyword(keyword, 0);
    return compile_translation(reading.translation);
}

// A bound on what regcomp may allocate for a keyword the reading stopped in:
// every number in it taken for a count that copies the whole keyword.
double crude_compile_bytes(const std::string& keyword)
{
    double copies = 1;
    double number = 0;
    for (const char c : keyword + ' ') {
        if (c >= '0' && c <= '9') {
            number = std::min(1e9, number * 10 + (c - '0'));
        } else {
            copies *= std::max(1.0, number);
            number = 0;
        }
    }
    return 256 * static_cast<double>(keyword.size()) * copies + 16 * copies * copies;
}

// Whether the checked form of a keyword is valid, as regcomp says where
// that is affordable, else as the reading found it. 0 or the error code.
int check_checked_form(const keyword_reading& reading)
{
    if (read_keyword(reading.checked_form, 0).compile_bytes > compile_memory)
        return 0;
    compiled_regex checked;
    return compile_regex(reading.checked_form, checked);
}

// Whether the keyword is a valid basic regular expression. regcomp decides:
// of the keyword itself where regexec will need it (and it is then kept in
// `full`) or where nothing cheaper says the same, else of the checked form.
// 0 or the error code.
int check_keyword(const std::string& keyword, const keyword_reading& reading, compiled_regex& full)
{
    if (reading.error != 0)
        return crude_compile_bytes(keyword) <= compile_memory ? compile_regex(keyword, full) : reading.error;
    if (reading.exact && reading.checked_form != keyword)
        return check_checked_form(reading);
    if (reading.compile_bytes <= compile_memory)
        return compile_regex(keyword, full);
    return check_checked_form(reading);
}

line_matcher too_large_to_compile()
{
    return too_complex("compiling it would take more than " +
                       std::to_string(static_cast<long>(compile_memory / (1024 * 1024))) + " MB");
}

} // namespace

line_matcher compile_line_matcher(const std::string& keyword)
{
    keyword_reading reading = read_keyword(keyword, count_budget);
    if (reading.depth > max_keyword_depth)
        return too_complex("groups nested deeper than " + std::to_string(max_keyword_depth));
    line_matcher m;
    if (const int error = check_keyword(keyword, reading, m.exact))
        return refused(error);
    if (reading.error != 0) {
        // regcomp took what the reading did not follow: regexec line by line.
        m.method = match_method::per_line;
        return m;
    }
    if (reading.whole_literal) {
        m.method = reading.literal.empty() ? match_method::every_line : match_method::literal;
        m.literal = reading.literal;
        m.rare_at = rarest_byte_position(m.literal);
        m.exact.reset();
        return m;
    }
    m.literal = best_required_run(reading.required_runs);
    m.rare_at = rarest_byte_position(m.literal);
    m.translated = compile_either_translation(keyword, reading);
    if (m.translated && reading.exact) {
        m.method = match_method::linear;
        m.exact.reset();
        return m;
    }
    // regexec has the last word on each line: the keyword compiled in full.
    if (!m.exact) {
        if (reading.compile_bytes > compile_memory)
            return too_large_to_compile();
        if (const int error = compile_regex(keyword, m.exact))
            return refused(error);
    }
    m.method = m.translated ? match_method::confirmed : match_method::per_line;
    return m;
}

bool has_matching_line(const line_matcher& m, std::string_view text)
{
    const char* p = text.data();
    const std::size_t size = text.size();
    switch (m.method) {
    case match_method::no_line:
    case match_method::too_complex:
        return false;
    case match_method::every_line:
        return size > 0;
    case match_method::literal:
        return find_bytes(m, p, size) != nullptr;
    case match_method::linear:
    case match_method::confirmed:
    case match_method::per_line:
        break;
    }
    if (size == 0)
        return false;
    if (!m.literal.empty())
        return search_required_bytes(m, p, size);
    if (m.method == match_method::per_line)
        return search_each_line(*m.exact, p, size);
    // The empty rest after a final line feed is no line.
    return search_translated(m, p, p[size - 1] == '\n' ? size - 1 : size);
}

void stop_on_matcher_fault(std::string line, int status)
{
    if (built_with_shadow_memory)
        return;
    fault_line = std::move(line);
    fault_status = status;
    for (const int signal_number : {SIGSEGV, SIGBUS}) {
        struct sigaction action {};
        action.sa_handler = on_matcher_fault;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal_number, &action, nullptr);
    }
}
