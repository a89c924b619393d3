// Lines on standard error, each handed to the kernel in one write.
#include "io/report.hpp"

#include "io/file.hpp"

#include <atomic>
#include <string>
#include <unistd.h>

namespace {

std::string program_name = "mdindex";
std::atomic<std::size_t> write_failures{0};

void write_line(std::string_view path, std::string_view middle, std::string_view text)
{
    std::string line;
    line.reserve(program_name.size() + path.size() + middle.size() + text.size() + 5);
    line += program_name;
    line += ": ";
    line += path;
    line += middle;
    line += text;
    line += '\n';
    write_fully(STDERR_FILENO, line.data(), line.size());
}

} // namespace

void set_program_name(std::string_view name)
{
    program_name = name;
}

void report(std::string_view path, std::string_view reason)
{
    write_line(path, ": ", reason);
}

void report_warning(std::string_view path, std::string_view text)
{
    write_line(path, ": warning: ", text);
}

void report_write_failure(std::string_view path, std::string_view reason)
{
    write_failures.fetch_add(1, std::memory_order_relaxed);
    report(path, reason);
}

std::size_t write_failure_count()
{
    return write_failures.load(std::memory_order_relaxed);
}
