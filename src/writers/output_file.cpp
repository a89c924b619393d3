// Writes index files through a temporary file and a rename, so a reader sees
// the old file or the new one and a failed write loses nothing on disk.
#include "writers/output_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace {

// Small appends gather in memory until 1 << 20 = 1,048,576 bytes are held, so thousands of short
// lines cost few write calls.
constexpr std::size_t flush_threshold = 1 << 20;

std::size_t failures = 0;
unsigned long temporary_counter = 0;

// Keeps the trailing slash: "a/b.xml" gives "a/", and "b.xml" gives "". The temporary thus lands
// beside its target, as rename cannot cross file systems.
std::string folder_of(const std::string& target)
{
    const auto slash = target.rfind('/');
    return slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
}

// A hidden name that never ends in ".md" and stays short however long the
// target's name is, so a target that fits its folder always gets a temporary.
std::string temporary_name(const std::string& target)
{
    return folder_of(target) + ".mdindex-" + std::to_string(::getpid()) + "-" +
           std::to_string(++temporary_counter) + ".tmp";
}

void fail(output_file& file, const char* step, int error)
{
    // The first error wins, so the report names the step that broke and not a later consequence.
    if (file.error == 0) {
        file.error = error;
        file.failed_step = step;
    }
}

void write_all(output_file& file, const char* data, std::size_t size)
{
    while (size > 0 && file.error == 0) {
        const ssize_t written = ::write(file.fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            fail(file, "write", errno);
            return;
        }
        // The kernel may take fewer bytes than asked; the loop goes on with the rest.
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void flush_buffer(output_file& file)
{
    if (file.fd >= 0 && !file.buffer.empty())
        write_all(file, file.buffer.data(), file.buffer.size());
    // Cleared after a failed write too: the recorded error makes write_output ignore later bytes
    // and commit_output refuse the rename.
    file.buffer.clear();
}

// Needs a recorded error, since fail also sets failed_step, which is printed here. Returns false
// so that commit_output can pass it straight on.
bool report_failure(output_file& file)
{
    ++failures;
    std::cerr << "mdindex: " << file.target << ": " << file.failed_step << " failed: "
              << std::strerror(file.error) << '\n';
    if (!file.temporary.empty())
        ::unlink(file.temporary.c_str());
    return false;
}

} // namespace

bool open_output(output_file& file, const std::string& target)
{
    file.target = target;
    file.buffer.clear();
    file.error = 0;
    file.failed_step = nullptr;
    for (int attempt = 0; attempt < 100; ++attempt) {
        file.temporary = temporary_name(target);
        file.fd = ::open(file.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (file.fd >= 0)
            return true;
        // Only a name already taken is worth another try; the next attempt gets a new counter
        // value.
        if (errno != EEXIST)
            break;
    }
    fail(file, "create", errno);
    // Forgotten before the report, which would otherwise unlink a file this call did not create.
    file.temporary.clear();
    report_failure(file);
    return false;
}

void write_output(output_file& file, std::string_view bytes)
{
    if (file.fd < 0 || file.error != 0)
        return;
    file.buffer.append(bytes);
    if (file.buffer.size() >= flush_threshold)
        flush_buffer(file);
}

bool commit_output(output_file& file)
{
    if (file.fd < 0)
        return false; // open_output has reported it
    flush_buffer(file);
    // Closed before the rename because close can still report a failed write, and the target must
    // then keep its old content.
    if (::close(file.fd) != 0)
        fail(file, "close", errno);
    file.fd = -1;
    if (file.error == 0 && std::rename(file.temporary.c_str(), file.target.c_str()) != 0)
        fail(file, "rename", errno);
    if (file.error != 0)
        return report_failure(file);
    file.temporary.clear();
    return true;
}

bool write_whole_output(const std::string& target, std::string_view content)
{
    output_file file;
    if (!open_output(file, target))
        return false;
    write_output(file, content);
    return commit_output(file);
}

std::size_t output_failure_count()
{
    return failures;
}
