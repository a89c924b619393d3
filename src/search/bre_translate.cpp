// Reads a basic regular expression as glibc's regcomp does (POSIX basic syntax, GNU operators) and
// writes each part's RE2 form as it goes, with no recursion. Byte sets of brackets, ".", "\w" are
// asked of regcomp itself, byte by byte, so classes, ranges and NUL come out as glibc has them.
#include "search/bre_translate.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdio>
#include <map>
#include <optional>
#include <regex.h>

namespace {

using byte_set = std::bitset<256>;

// glibc refuses counts above RE_DUP_MAX.
constexpr long largest_count = 0x7fff;
// RE2 refuses a count above 1000, and nested counts whose product passes 1000.
constexpr double re2_count_limit = 1000;
// What glibc spends on a parse tree node, and on an entry of an epsilon closure
// (a chain of optional parts or alternatives) or of a star's (measured with glibc 2.36).
constexpr double bytes_per_node = 256;
constexpr double bytes_per_closure_entry = 16;
constexpr double bytes_per_star_entry = 256;
// A back-reference widens to its group's RE2 form while that stays this small.
constexpr double back_reference_units = 256;

// One part of the keyword as RE2 will see it, with what the size estimates need to know of it.
struct piece {
    std::string re2;                  // a self-delimiting RE2 atom
    std::optional<std::string> bytes; // the plain bytes it stands for, when it is nothing else
    bool repeated = false;            // ends in a repetition operator: wrap it before another
    double units = 1;                 // RE2 instructions
    double product = 1;               // the largest product of nested RE2 counts in it
    double nodes = 1;                 // glibc parse tree nodes
    double closure = 0;               // bytes of glibc's epsilon closures
    byte_set first;                   // the bytes a match of it can begin with
    byte_set last;                    // and end with
    bool nullable = false;            // it can match the empty string
};

// The keyword itself (number 0) or a group while it is being read.
struct frame {
    int number = 0;
    std::string finished; // the branches before the current one, each followed by "|"
    std::string branch;
    bool literal_only = true; // plain bytes only, no alternation
    std::string text;         // those bytes
    double branches = 1;
    // The groups closed before this one opened, and those closed in its
    // earlier branches: glibc lets a back-reference see neither of the latter.
    unsigned closed_before = 0;
    unsigned closed_in_branches = 0;
    double units = 0;
    double product = 1;
    double nodes = 0;
    double closure = 0;
    // first, last and nullable of the current branch and of the earlier ones together
    byte_set branch_first, branch_last, earlier_first, earlier_last;
    bool branch_nullable = true;
    bool earlier_nullable = false;
    bool word_start_pending = false; // a "\<" waits for a part after it that cannot be empty
    byte_set word_start_first;        // the bytes the parts after it so far can begin with
};

std::string hex_byte(unsigned byte)
{
    char out[8];
    std::snprintf(out, sizeof out, "\\x{%02x}", byte & 0xFFu);
    return out;
}

// One byte to be matched as itself. RE2 (2022) factors a literal prefix
// shared by alternatives out without its Latin-1 flag, so a byte above 0x7F
// would then be matched as UTF-8; as a count of one it is not factored so.
std::string literal_byte(unsigned char byte)
{
    const bool plain = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= 'a' && byte <= 'z');
    if (plain)
        return std::string(1, static_cast<char>(byte));
    return byte < 0x80 ? hex_byte(byte) : "(?:" + hex_byte(byte) + "{1})";
}

// An RE2 class of the bytes in `set` but the line feed, and its number of ranges.
std::pair<std::string, double> class_of(byte_set set)
{
    set.reset('\n'); // no match may run over the end of its line
    if (set.none())
        return {"[^\\x00-\\x{ff}]", 1};
    if (set.count() == 1) {
        unsigned only = 0;
        while (!set[only])
            ++only;
        return {literal_byte(static_cast<unsigned char>(only)), 1};
    }
    std::string out = "[";
    double ranges = 0;
    for (unsigned c = 0; c < 256;) {
        if (!set[c]) {
            ++c;
            continue;
        }
        unsigned last = c;
        while (last + 1 < 256 && set[last + 1])
            ++last;
        out += hex_byte(c);
        if (last > c)
            out += '-' + hex_byte(last);
        ++ranges;
        c = last + 1;
    }
    return {out + "]", ranges};
}

// The bytes a one-byte expression (a bracket expression, ".", "\w") matches,
// as regcomp sees it, or regcomp's error code for it.
std::pair<byte_set, int> probe_bytes(const std::string& expression)
{
    byte_set set;
    regex_t compiled;
    if (const int error = ::regcomp(&compiled, expression.c_str(), REG_NOSUB))
        return {set, error};
    for (unsigned c = 0; c < 256; ++c) {
        const char one[2] = {static_cast<char>(c), '\0'};
        regmatch_t range[1];
        range[0].rm_so = 0;
        range[0].rm_eo = 1;
        set[c] = ::regexec(&compiled, one, 0, range, REG_STARTEND) == 0;
    }
    ::regfree(&compiled);
    return {set, 0};
}

// The position after the bracket expression that starts at `at` ("["), or
// npos. Backslashes are ordinary inside brackets in basic syntax.
std::size_t bracket_end(const std::string& k, std::size_t at)
{
    std::size_t j = at + 1;
    if (j < k.size() && k[j] == '^')
        ++j;
    if (j < k.size() && k[j] == ']')
        ++j;
    while (j < k.size() && k[j] != ']') {
        if (k[j] == '[' && j + 1 < k.size() && (k[j + 1] == ':' || k[j + 1] == '.' || k[j + 1] == '=')) {
            const char closing[] = {k[j + 1], ']', '\0'};
            const std::size_t close = k.find(closing, j + 2);
            if (close == std::string::npos)
                return std::string::npos;
            j = close + 2;
        } else {
            ++j;
        }
    }
    return j < k.size() ? j + 1 : std::string::npos;
}

// One number of an interval as glibc's fetch_number reads it: tokens up to
// "\}" or a comma, each a digit or not. An escaped byte that is no operator
// is that byte there too, so "\0" is a digit and "\," the comma; "\1" is a
// back-reference and no digit.
struct interval_number {
    long value = -1; // -1: no token before the stop; -2: a token that is no digit
    char stop = 0;   // ',' or '}', or 0 at the end of the keyword
};

interval_number read_interval_number(const std::string& k, std::size_t& at)
{
    interval_number number;
    while (at < k.size()) {
        const bool escaped = k[at] == '\\' && at + 1 < k.size();
        const char c = k[at + (escaped ? 1 : 0)];
        at += escaped ? 2 : 1;
        if (c == ',' || (escaped && c == '}')) {
            number.stop = c;
            return number;
        }
        const bool digit = escaped ? c == '0' : c >= '0' && c <= '9';
        if (!digit || number.value == -2)
            number.value = -2;
        else
            number.value = std::min(largest_count + 1, (number.value < 0 ? 0 : number.value * 10) + (c - '0'));
    }
    number.value = -2;
    return number;
}

class keyword_reader {
public:
    keyword_reader(const std::string& keyword, double count_budget)
        : k_(keyword), budget_(count_budget)
    {
        frames_.emplace_back();
    }

    keyword_reading read()
    {
        while (i_ < k_.size() && out_.error == 0)
            read_expression();
        if (out_.error == 0 && frames_.size() != 1)
            out_.error = REG_EPAREN;
        settle_word_start(frames_.back());
        for (frame& open : frames_) {
            add_alternation_closure(open);
            out_.compile_bytes += bytes_per_node * open.nodes + open.closure;
        }
        if (out_.error != 0)
            return std::move(out_);
        const frame& top = frames_.front();
        end_run();
        out_.translation = "(?m)" + top.finished + top.branch;
        out_.checked_form += k_.substr(copied_to_);
        if (alternation_seen_) {
            out_.whole_literal = false;
            out_.required_runs.clear();
        }
        return std::move(out_);
    }

private:
    // One expression at i_: an atom with the repetitions after it, an
    // anchor, or the start or end of a group or branch.
    bool read_expression()
    {
        const char c = k_[i_];
        switch (c) {
        case '\\':
            return read_escape();
        case '^':
            if (caret_anchors_) {
                ++i_;
                return after_anchor("^", true);
            }
            break;
        case '$':
            if (i_ + 1 == k_.size() || k_.compare(i_ + 1, 2, "\\)") == 0 || k_.compare(i_ + 1, 2, "\\|") == 0) {
                ++i_;
                return after_anchor("$", true);
            }
            break;
        case '.':
            ++i_;
            return after_atom(set_piece("."));
        case '[': {
            const std::size_t end = bracket_end(k_, i_);
            if (end == std::string::npos)
                return fail(REG_EBRACK);
            const std::string expression = k_.substr(i_, end - i_);
            i_ = end;
            return after_atom(set_piece(expression));
        }
        case '*':
            // Only where no atom precedes; after one it was read as its repetition.
            if (!fresh_)
                return fail(REG_BADRPT);
            break;
        default:
            break;
        }
        ++i_;
        return after_atom(byte_piece(c));
    }

    bool read_escape()
    {
        if (i_ + 1 >= k_.size())
            return fail(REG_EESCAPE);
        const char op = k_[i_ + 1];
        i_ += 2;
        switch (op) {
        case '(':
            return open_group();
        case ')':
            return close_group();
        case '|':
            alternate();
            return true;
        case '{':
            return fail(REG_BADRPT); // nothing to repeat
        case '+':
        case '?':
            return fresh_ ? after_atom(byte_piece(op)) : fail(REG_BADRPT);
        case '<':
            after_anchor("\\b", true);
            await_word_start(frames_.back());
            return true;
        case '>': {
            const frame& current = frames_.back();
            return after_anchor("\\b", !current.branch_nullable && all_word_bytes(current.branch_last));
        }
        case 'b':
            return after_anchor("\\b", true);
        case 'B':
            return after_anchor("\\B", true);
        case '`':
            return after_anchor("^", true); // each line is a string of its own
        case '\'':
            return after_anchor("$", true);
        case 'w':
        case 'W':
        case 's':
        case 'S':
            return after_atom(set_piece(std::string("\\") + op));
        default:
            break;
        }
        if (op >= '1' && op <= '9')
            return after_atom(back_reference(static_cast<std::size_t>(op - '0')));
        // "\." "\*" "\[" "\\" "\}" and every other escaped byte stand for themselves.
        return after_atom(byte_piece(op));
    }

    // RE2 has no word start or end, only a word boundary: the same beside a
    // part that must begin or end with a word byte, and wider elsewhere.
    static const byte_set& word_bytes()
    {
        static const byte_set word = [] {
            byte_set set;
            for (unsigned c = 0; c < 256; ++c)
                set[c] = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
            return set;
        }();
        return word;
    }

    static bool all_word_bytes(const byte_set& set) { return set.any() && (set & ~word_bytes()).none(); }

    static void await_word_start(frame& current)
    {
        if (!current.word_start_pending)
            current.word_start_first.reset();
        current.word_start_pending = true;
    }

    // The byte after a "\<" is the first byte of the first part after it that cannot be empty.
    void follow_word_start(frame& current, const piece& part)
    {
        if (!current.word_start_pending)
            return;
        current.word_start_first |= part.first;
        if (part.nullable)
            return;
        current.word_start_pending = false;
        if (!all_word_bytes(current.word_start_first))
            out_.exact = false;
    }

    // A "\<" with no such part after it in its branch is only as wide as a word boundary.
    void settle_word_start(frame& current)
    {
        if (current.word_start_pending)
            out_.exact = false;
        current.word_start_pending = false;
    }

    // A zero-width assertion: no repetition applies to it, so "*" after it is a byte.
    bool after_anchor(const std::string& re2, bool exact)
    {
        if (!exact)
            out_.exact = false;
        piece anchor;
        anchor.re2 = re2;
        anchor.nullable = true;
        append(std::move(anchor));
        caret_anchors_ = false;
        fresh_ = true;
        return true;
    }

    bool after_atom(std::optional<piece> atom)
    {
        if (!atom)
            return false;
        caret_anchors_ = false;
        fresh_ = false;
        if (!read_repetitions(*atom))
            return false;
        append(std::move(*atom));
        return true;
    }

    bool open_group()
    {
        frame group;
        group.number = ++groups_opened_;
        group.closed_before = closed_;
        frames_.push_back(std::move(group));
        out_.depth = std::max(out_.depth, frames_.size() - 1);
        caret_anchors_ = true;
        fresh_ = true;
        // Read no further: the caller refuses the keyword for its depth.
        return out_.depth <= max_keyword_depth || fail(REG_ESPACE);
    }

    bool close_group()
    {
        if (frames_.size() == 1)
            return fail(REG_EPAREN);
        settle_word_start(frames_.back());
        frame group = std::move(frames_.back());
        frames_.pop_back();
        add_alternation_closure(group);
        closed_ |= group.closed_in_branches;
        piece whole;
        whole.re2 = "(?:" + group.finished + group.branch + ")";
        if (group.literal_only)
            whole.bytes = group.text;
        whole.units = group.units + 1;
        whole.product = group.product;
        whole.nodes = group.nodes + 2;
        whole.closure = group.closure;
        whole.first = group.earlier_first | group.branch_first;
        whole.last = group.earlier_last | group.branch_last;
        whole.nullable = group.earlier_nullable || group.branch_nullable;
        caret_anchors_ = false;
        fresh_ = false;
        const std::size_t number = static_cast<std::size_t>(group.number);
        const bool at_top = frames_.size() == 1;
        if (number < groups_.size()) {
            groups_[number] = whole;
            groups_[number]->bytes.reset();
            closed_ |= 1u << number;
        }
        if (!read_repetitions(whole))
            return false;
        // Matched once, by exactly these bytes: a back-reference to it is those bytes.
        if (number < group_bytes_.size() && at_top && !whole.repeated && whole.bytes)
            group_bytes_[number] = whole.bytes;
        append(std::move(whole));
        return true;
    }

    void alternate()
    {
        frame& current = frames_.back();
        current.finished += current.branch + "|";
        current.branch.clear();
        current.nodes += 1;
        current.branches += 1;
        current.closed_in_branches |= closed_;
        closed_ = current.closed_before;
        settle_word_start(current);
        current.earlier_first |= current.branch_first;
        current.earlier_last |= current.branch_last;
        current.earlier_nullable = current.earlier_nullable || current.branch_nullable;
        current.branch_first.reset();
        current.branch_last.reset();
        current.branch_nullable = true;
        if (frames_.size() == 1) {
            alternation_seen_ = true;
            end_run();
        } else {
            current.literal_only = false;
        }
        caret_anchors_ = true;
        fresh_ = true;
    }

    // A back-reference matches what its group matched: exactly its bytes when
    // the group can only have matched those, else (widened) anything the
    // group can match, or nothing where the group took no part.
    std::optional<piece> back_reference(std::size_t number)
    {
        if ((closed_ & (1u << number)) == 0) {
            fail(REG_ESUBREG); // its group is not closed yet, or closed in another branch
            return std::nullopt;
        }
        piece reference;
        reference.nodes = 1;
        if (group_bytes_[number] && !alternation_seen_) {
            reference = literal_piece(*group_bytes_[number]);
            return reference;
        }
        out_.exact = false;
        const piece& group = *groups_[number];
        reference.nullable = true;
        if (group.units <= back_reference_units && total_units_ + group.units <= budget_) {
            reference.re2 = "(?:" + group.re2 + "|)";
            reference.units = group.units + 1;
            reference.product = group.product;
            reference.first = group.first;
            reference.last = group.last;
        } else {
            reference.re2 = "(?:[^\\n]*)";
            reference.first.set();
            reference.first.reset('\n');
            reference.last = reference.first;
        }
        total_units_ += reference.units;
        return reference;
    }

    // The repetitions after an atom, as many as follow: "*", "\+", "\?", "\{m,n\}".
    bool read_repetitions(piece& atom)
    {
        bool repeated = false;
        for (;;) {
            const bool star = i_ < k_.size() && k_[i_] == '*';
            const bool escaped = i_ + 1 < k_.size() && k_[i_] == '\\';
            const char op = escaped ? k_[i_ + 1] : '\0';
            if (!star && op != '+' && op != '?' && op != '{')
                return true;
            // Basic syntax takes no "*" or "\{" right after another repetition.
            if (repeated && (star || op == '{'))
                return fail(REG_BADRPT);
            repeated = true;
            if (op == '{') {
                if (!read_interval(atom))
                    return false;
                continue;
            }
            const char suffix = star ? '*' : op;
            if (suffix == '+') {
                out_.checked_form += k_.substr(copied_to_, i_ - copied_to_) + "\\?";
                copied_to_ = i_ + 2;
            }
            i_ += star ? 1 : 2;
            atom.re2 = wrapped(atom) + suffix;
            atom.units += 1;
            total_units_ += 1;
            atom.closure += bytes_per_star_entry * atom.nodes;
            atom.nullable = atom.nullable || suffix != '+';
            if (suffix == '+') {
                // glibc writes "x\+" as "xx*".
                atom.nodes = 2 * atom.nodes + 1;
                atom.closure *= 2;
            } else {
                atom.nodes += 1;
            }
            atom.bytes.reset();
            atom.repeated = true;
        }
    }

    // "\{m\}", "\{m,\}", "\{,n\}" or "\{m,n\}" at i_.
    bool read_interval(piece& atom)
    {
        const std::size_t start = i_;
        std::size_t at = i_ + 2;
        const interval_number first = read_interval_number(k_, at);
        long low = first.value;
        long high = low;
        char stop = first.stop;
        if (low == -1) {
            if (stop != ',')
                return fail(REG_BADBR); // "\{\}"
            low = 0;
        }
        if (low != -2 && stop == ',') {
            const interval_number second = read_interval_number(k_, at);
            high = second.value;
            stop = second.stop;
        }
        if (low == -2 || high == -2)
            return fail(stop == 0 ? REG_EBRACE : REG_BADBR);
        if ((high != -1 && low > high) || stop != '}')
            return fail(REG_BADBR);
        if (std::max(low, high) > largest_count)
            return fail(REG_ESIZE);
        i_ = at;
        // glibc copies the atom of "\{1,\}" too; "\{0,\}" it does not.
        out_.checked_form += k_.substr(copied_to_, start - copied_to_);
        out_.checked_form += high < 0 ? std::string("\\{0,\\}")
                                      : "\\{" + std::to_string(std::min(low, 1L)) + "," +
                                            std::to_string(std::min(high, 1L)) + "\\}";
        copied_to_ = i_;
        repeat(atom, low, high);
        return true;
    }

    // `atom` repeated from `low` to `high` times (high -1: no upper bound).
    void repeat(piece& atom, long low, long high)
    {
        const double copies = static_cast<double>(std::max(1L, high < 0 ? low + 1 : high));
        const double optional = static_cast<double>(high < 0 ? 1 : high - low);
        const double optional_nodes = atom.nodes * optional;
        const double units = atom.units * copies;
        atom.nodes = atom.nodes * copies + 1;
        atom.closure = atom.closure * copies + bytes_per_closure_entry * optional_nodes * optional_nodes / 2;
        if (total_units_ + units - atom.units > budget_) {
            // Too large to write out: any number of copies, at least one if one is needed.
            atom.re2 = wrapped(atom) + (low > 0 ? "+" : "*");
            atom.units += 1;
            out_.exact = false;
        } else {
            total_units_ += units - atom.units;
            atom.re2 = counted(atom, low, high);
            atom.units = units;
        }
        if (high == 0) {
            atom.first.reset();
            atom.last.reset();
        }
        atom.nullable = atom.nullable || low == 0;
        atom.bytes.reset();
        atom.repeated = true;
    }

    // The RE2 form of `atom` repeated from `low` to `high` times; a count that
    // RE2 refuses, alone or with the counts nested in the atom, becomes a
    // sequence of smaller counts: x{a,b}x{c,d} matches what x{a+c,b+d} does.
    std::string counted(piece& atom, long low, long high)
    {
        const double largest = static_cast<double>(high < 0 ? low : high);
        const long step = std::max(1L, static_cast<long>(re2_count_limit / atom.product));
        if (largest <= static_cast<double>(step)) {
            atom.product *= std::max(1.0, largest);
            return wrapped(atom) + "{" + std::to_string(low) + "," +
                   (high < 0 ? std::string() : std::to_string(high)) + "}";
        }
        atom.product *= static_cast<double>(step);
        const std::string one = "(?:" + atom.re2 + ")";
        std::string out = "(?:";
        for (long left = low; left > 0; left -= step)
            out += one + "{" + std::to_string(std::min(left, step)) + "}";
        if (high < 0)
            out += one + "*";
        for (long left = high - low; left > 0; left -= step)
            out += one + "{0," + std::to_string(std::min(left, step)) + "}";
        return out + ")";
    }

    static std::string wrapped(const piece& atom)
    {
        return atom.repeated ? "(?:" + atom.re2 + ")" : atom.re2;
    }

    piece byte_piece(char c)
    {
        total_units_ += 1;
        if (c == '\n') {
            // A line never holds a line feed.
            piece never;
            never.re2 = class_of(byte_set()).first;
            return never; // begins and ends with no byte, and is never empty
        }
        return literal_piece(std::string(1, c));
    }

    static piece literal_piece(const std::string& bytes)
    {
        piece literal;
        for (const char c : bytes)
            literal.re2 += literal_byte(static_cast<unsigned char>(c));
        if (bytes.size() != 1)
            literal.re2 = "(?:" + literal.re2 + ")";
        literal.bytes = bytes;
        literal.units = static_cast<double>(std::max<std::size_t>(1, bytes.size()));
        literal.nullable = bytes.empty();
        if (!bytes.empty()) {
            literal.first.set(static_cast<unsigned char>(bytes.front()));
            literal.last.set(static_cast<unsigned char>(bytes.back()));
        }
        return literal;
    }

    std::optional<piece> set_piece(const std::string& expression)
    {
        auto known = probed_.find(expression);
        if (known == probed_.end())
            known = probed_.emplace(expression, probe_bytes(expression)).first;
        if (known->second.second != 0) {
            fail(known->second.second);
            return std::nullopt;
        }
        piece set;
        const auto [re2, ranges] = class_of(known->second.first);
        set.re2 = re2;
        set.units = ranges;
        set.first = known->second.first;
        set.first.reset('\n');
        set.last = set.first;
        total_units_ += ranges;
        return set;
    }

    void append(piece part)
    {
        frame& current = frames_.back();
        follow_word_start(current, part);
        if (current.branch_nullable)
            current.branch_first |= part.first;
        current.branch_last = part.nullable ? current.branch_last | part.last : part.last;
        current.branch_nullable = current.branch_nullable && part.nullable;
        current.branch += part.re2;
        current.units += part.units;
        current.product = std::max(current.product, part.product);
        current.nodes += part.nodes;
        current.closure += part.closure;
        if (frames_.size() > 1) {
            if (part.bytes)
                current.text += *part.bytes;
            else
                current.literal_only = false;
            return;
        }
        if (part.bytes) {
            run_ += *part.bytes;
            out_.literal += *part.bytes;
        } else {
            end_run();
            out_.whole_literal = false;
        }
    }

    // glibc's closure of a chain of alternatives holds every later one.
    static void add_alternation_closure(frame& group)
    {
        if (group.branches > 1)
            group.closure += bytes_per_closure_entry * group.branches * group.branches / 2;
    }

    bool fail(int error)
    {
        if (out_.error == 0)
            out_.error = error;
        return false;
    }

    void end_run()
    {
        if (!run_.empty())
            out_.required_runs.push_back(run_);
        run_.clear();
    }

    const std::string& k_;
    const double budget_;
    std::size_t i_ = 0;
    std::size_t copied_to_ = 0; // how much of the keyword checked_form holds
    std::vector<frame> frames_;
    int groups_opened_ = 0;
    unsigned closed_ = 0; // bit N: group N is closed where a back-reference may see it
    bool caret_anchors_ = true;     // a "^" here is an anchor
    bool fresh_ = true;             // no atom precedes: "*", "\+", "\?" are bytes here
    bool alternation_seen_ = false; // a "\|" at the top level so far
    double total_units_ = 0;
    std::string run_; // the current run of required bytes at the top level
    std::array<std::optional<piece>, 10> groups_;            // closed groups, by number
    std::array<std::optional<std::string>, 10> group_bytes_; // those that matched exactly these bytes
    std::map<std::string, std::pair<byte_set, int>> probed_;
    keyword_reading out_;
};

} // namespace

keyword_reading read_keyword(const std::string& keyword, double count_budget)
{
    return keyword_reader(keyword, count_budget).read();
}
