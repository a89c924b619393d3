// Offsets are read back from the list file rather than kept by the writer,
// so a list written by any run (the server's child update, a publish) gets
// offsets that match its bytes; a list of another shape gets none, and the
// reader streams it instead.
#include "writers/list_offsets.hpp"

#include "io/file.hpp"

#include <cstring>

namespace {

constexpr std::size_t read_block = 1 << 20;
// Enough of a line's start to tell which line of the layout it is; the
// count line, the longest one checked whole, is shorter.
constexpr std::size_t kept_head = 48;

constexpr std::string_view item_start = "\t\t<item ";
constexpr std::string_view list_end = "\t</mdfile>";

// Follows the layout line by line: four head lines, the items, then the end.
class layout_reader {
public:
    // `head` holds up to kept_head bytes of the line, `length` its whole
    // length without the line feed.
    bool take_line(std::uint64_t start, std::string_view head, std::uint64_t length)
    {
        const std::uint64_t line = lines_++;
        if (line == 0)
            return head.substr(0, 5) == "<?xml";
        if (line == 1)
            return head == "<data>" && length == head.size();
        if (line == 2)
            return length == head.size() && read_count(head);
        if (line == 3)
            return head == "\t<mdfile>" && length == head.size();
        const std::uint64_t item = line - 4;
        if (item < offsets_.items) {
            if (item % list_offsets_stride == 0)
                offsets_.starts.push_back(start);
            return head.substr(0, item_start.size()) == item_start;
        }
        if (item == offsets_.items) {
            offsets_.starts.push_back(start);
            return head == list_end && length == head.size();
        }
        return false; // the last line, "</data>", has no line feed
    }

    std::optional<list_offsets> finish(std::string_view last_line, std::uint64_t size)
    {
        if (lines_ != offsets_.items + 5 || last_line != "</data>")
            return std::nullopt;
        offsets_.list_bytes = size;
        return std::move(offsets_);
    }

private:
    bool read_count(std::string_view line)
    {
        constexpr std::string_view open = "\t<num>";
        constexpr std::string_view close = "</num>";
        if (line.size() <= open.size() + close.size() || line.substr(0, open.size()) != open ||
            line.substr(line.size() - close.size()) != close)
            return false;
        const std::string_view digits = line.substr(open.size(), line.size() - open.size() - close.size());
        if (digits.size() > 18)
            return false;
        std::uint64_t count = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9')
                return false;
            count = count * 10 + static_cast<std::uint64_t>(c - '0');
        }
        offsets_.items = count;
        return true;
    }

    std::uint64_t lines_ = 0;
    list_offsets offsets_;
};

} // namespace

std::optional<list_offsets> read_list_offsets(int fd)
{
    layout_reader layout;
    std::string block(read_block, '\0');
    std::string head;           // the start of the line being read
    std::uint64_t line_start = 0;
    std::uint64_t at = 0;       // file offset of block[0]
    for (;;) {
        const ssize_t got = pread_fully(fd, block.data(), block.size(), static_cast<off_t>(at));
        if (got < 0)
            return std::nullopt;
        const auto size = static_cast<std::size_t>(got);
        std::size_t from = 0;
        while (from < size) {
            const void* found = std::memchr(block.data() + from, '\n', size - from);
            const std::size_t end = found ? static_cast<std::size_t>(static_cast<const char*>(found) - block.data()) : size;
            if (head.size() < kept_head)
                head.append(block.data() + from, std::min(end - from, kept_head - head.size()));
            if (!found)
                break;
            if (!layout.take_line(line_start, head, at + end - line_start))
                return std::nullopt;
            head.clear();
            line_start = at + end + 1;
            from = end + 1;
        }
        at += size;
        if (size < block.size())
            return at - line_start > kept_head ? std::nullopt : layout.finish(head, at);
    }
}

std::string list_offsets_text(const list_offsets& offsets, std::string_view list_tag)
{
    std::string text = "mdindex-list-offsets 1\nbytes " + std::to_string(offsets.list_bytes) + "\nitems " +
                       std::to_string(offsets.items) + "\nstride " + std::to_string(list_offsets_stride) + "\n";
    if (!list_tag.empty()) {
        text += "etag ";
        text += list_tag;
        text += '\n';
    }
    text.reserve(text.size() + offsets.starts.size() * 11);
    for (const std::uint64_t start : offsets.starts) {
        text += std::to_string(start);
        text += '\n';
    }
    return text;
}
