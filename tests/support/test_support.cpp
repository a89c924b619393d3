/*
 * Creates throwaway folders, starts a program in one with its output captured, and compares texts
 * and trees. A run goes through fork and exec: the child writes to two files in a separate
 * temporary folder, and the parent reads them back once the child has ended. Shell commands are
 * built with the quoting helper, so paths with spaces or quotes stay one word. Comparison splits
 * texts into lines and reports the first pair that differs.
 */
#include "test_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace testkit {

temp_dir::temp_dir()
{
    // mkdtemp overwrites the six X characters in place, so it needs this writable string, which
    // afterwards holds the real path.
    std::string pattern = (fs::temp_directory_path() / "mdindex-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

temp_dir::~temp_dir()
{
    boost::system::error_code ignored;
    // Tests may leave read-only folders behind; make them removable first.
    std::system(("chmod -R u+rwx " + shell_quote(path_.string()) + " 2>/dev/null").c_str());
    // The overload with an error code is used because an exception leaving a destructor would end
    // the test process.
    fs::remove_all(path_, ignored);
}

temp_site::temp_site(const std::string& url)
{
    // The base class has already made the folder. The URL is inserted as it stands, so it must be
    // valid as XML text.
    write_file(path() / "config.xml", "<config><url>" + url + "</url></config>\n");
}

void temp_site::post(const std::string& relative, const std::string& bytes) const
{
    const fs::path file = path() / relative;
    fs::create_directories(file.parent_path());
    write_file(file, bytes);
}

run_result run_mdindex(const fs::path& root, const std::vector<std::string>& args, void (*setup)())
{
    return run_program(MDINDEX_BINARY, root, args, setup);
}

run_result run_program(const std::string& program, const fs::path& root, const std::vector<std::string>& args,
                       void (*setup)())
{
    // The output files live outside `root`, so they do not turn up in a snapshot of the site.
    temp_dir capture;
    const std::string out_path = (capture.path() / "out").string();
    const std::string err_path = (capture.path() / "err").string();
    std::vector<char*> argv;
    // execv wants writable char pointers, so the program path and words are copied into strings
    // that live until the exec. Building them before the fork leaves little for the child to do.
    std::string binary = program;
    argv.push_back(binary.data());
    std::vector<std::string> copies = args;
    for (std::string& word : copies)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    // Flushes stdio buffers before the fork, so that the child holds no copy of pending output
    // that could be written twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        // The files are opened before `setup` runs, so a child that then drops its privileges can
        // still write to them.
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // The binary gets the three standard descriptors and no others.
        for (const int fd : {in, out, err})
            ::close(fd);
        // 126 means the folder could not be entered and 127 that exec failed. The folder changes
        // before exec, so a relative program path would be looked up from `root`.
        if (::chdir(root.c_str()) != 0)
            ::_exit(126);
        if (setup != nullptr)
            setup();
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int raw = 0;
    ::waitpid(child, &raw, 0);
    run_result result;
    // A child killed by SIGKILL (9) gives 137, the number a shell would show.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream bytes;
    // For an empty file this inserts nothing and sets the fail bit on `bytes`; str() still returns
    // the empty text.
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::map<std::string, std::string> snapshot(const fs::path& root)
{
    std::map<std::string, std::string> files;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        if (fs::is_regular_file(it->symlink_status()))
            files[it->path().lexically_relative(root).generic_string()] = read_file(it->path());
    }
    return files;
}

bool is_completion_line(const std::string& out)
{
    // Accepts durations such as 0, 12, 0.034 or 1.2e-05. regex_match needs the whole text to fit,
    // so a missing final line feed or a second line is refused.
    static const std::regex line(std::string("更新完成！耗时: (0|[0-9]+(\\.[0-9]+)?(e-[0-9]+)?)秒。\\(由 ") +
                                 MDINDEX_PRODUCT_URL + " 提供强力驱动\\)\n");
    return std::regex_match(out, line);
}

std::string shell_quote(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text) {
        // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped
        // quote added and quoting reopened: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            // A text that ends in a line feed yields no extra empty line: "a\n" gives one line,
            // "\n" one empty line and "" none.
            if (start < text.size())
                lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

namespace {

std::string spelled_out(const std::string& line)
{
    std::string shown;
    for (const char c : line) {
        // char may be signed, and UTF-8 bytes from 0x80 up would then be negative and pass for
        // control characters. As unsigned they are shown unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\t')
            shown += "\\t";
        else if (c == '\r')
            shown += "\\r";
        else if (byte < 0x20 || byte == 0x7F) {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", byte);
            shown += code;
        } else
            shown += c;
    }
    return shown;
}

} // namespace

std::string first_difference(const std::string& expected, const std::string& actual)
{
    if (expected == actual)
        return {};
    const auto want = lines_of(expected);
    const auto got = lines_of(actual);
    std::size_t i = 0;
    // When one text is a line-wise prefix of the other, the loop stops at the shorter one's end
    // and that side shows "<no line>". Texts that differ just in the final line feed show it on
    // both sides, which is why the report also names that feed.
    while (i < want.size() && i < got.size() && want[i] == got[i])
        ++i;
    std::ostringstream report;
    report << "first difference at line " << (i + 1) << "\n  expected: "
           << (i < want.size() ? spelled_out(want[i]) : "<no line>")
           << "\n  actual:   " << (i < got.size() ? spelled_out(got[i]) : "<no line>")
           << "\n  (expected " << expected.size() << " bytes, " << want.size()
           << " lines; actual " << actual.size() << " bytes, " << got.size() << " lines;"
           << " final line feed: expected " << (!expected.empty() && expected.back() == '\n')
           << ", actual " << (!actual.empty() && actual.back() == '\n') << ")";
    return report.str();
}

fs::path shared_dir()
{
    const fs::path dir = MDINDEX_SHARED_DIR;
    boost::system::error_code ignored;
    // canonical gives an absolute path free of links and "..", so it works from any working
    // directory.
    return fs::is_directory(dir, ignored) ? fs::canonical(dir) : fs::path();
}

bool xmllint_accepts(const fs::path& file, const fs::path& schema, std::string* report)
{
    temp_dir capture;
    const fs::path log = capture / "xmllint.log";
    std::string command = "xmllint --noout ";
    // Without a schema, which is the default, only well-formedness is checked.
    if (!schema.empty())
        command += "--schema " + shell_quote(schema.string()) + " ";
    command += shell_quote(file.string()) + " >" + shell_quote(log.string()) + " 2>&1";
    const int status = std::system(command.c_str());
    if (report != nullptr)
        *report = read_file(log);
    return status == 0;
}

} // namespace testkit
