// A signal handler may only make async-signal-safe calls, so the files to
// remove stand in a fixed table of folder descriptors and names, filled
// before each file is created, and the handler only calls unlinkat.
#include "io/cleanup.hpp"

#include "io/file.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

enum slot_state : int { slot_free, slot_filling, slot_armed };

struct removal_slot {
    std::atomic<int> state{slot_free};
    int folder = -1;
    char name[64] = {};
};

// Writers hold one or two files open at a time; the table has room for
// many more, should writers ever run side by side.
std::array<removal_slot, 256> removal_table;

constexpr std::array stop_signals = {SIGINT, SIGTERM, SIGHUP};

// Lock-free, so the handler may use them.
std::atomic<bool> stopping{false};
std::atomic<int> creations_under_way{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// A creation that began before the handler set `stopping` ends in a moment
// on its thread; one interrupted by the handler on this very thread never
// ends while it runs, hence the bound.
void wait_for_creations()
{
    const struct timespec pause{0, 100000}; // 0.1 ms
    for (int round = 0; round < 500 && creations_under_way.load() > 0; ++round)
        ::nanosleep(&pause, nullptr);
}

void on_stop_signal(int signal_number)
{
    // Set first, so a creation that begins now does not happen, and one
    // under way is waited for (both sequentially consistent).
    stopping.store(true);
    wait_for_creations();
    remove_remembered_files();
    // The default action, taken as soon as the signal is no longer blocked,
    // gives the parent the status of a process that this signal ended.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
    ::raise(signal_number);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal_number);
    ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
}

std::atomic<unsigned long> temporary_counter{0};

constexpr std::string_view temporary_prefix = ".mdindex-";
constexpr std::string_view temporary_suffix = ".tmp";

// Takes the digits at the front of `text` off and tells how many there
// were: 0 when there are none or more than `most`.
std::size_t take_digits(std::string_view& text, std::size_t most)
{
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    if (digits > most)
        return 0;
    text.remove_prefix(digits);
    return digits;
}

long decimal_value(std::string_view digits)
{
    long value = 0;
    for (const char digit : digits)
        value = value * 10 + (digit - '0');
    return value;
}

bool is_stale(long owner)
{
    // kill with signal 0 only asks whether the process is there; EPERM means
    // it is, belonging to someone else.
    return owner > 0 && owner != ::getpid() && ::kill(static_cast<pid_t>(owner), 0) != 0 &&
           errno == ESRCH;
}

} // namespace

void remove_remembered_files()
{
    for (removal_slot& slot : removal_table) {
        if (slot.state.load(std::memory_order_acquire) == slot_armed)
            ::unlinkat(slot.folder, slot.name, 0);
    }
}

void remove_temporaries_on_signals()
{
    for (const int signal_number : stop_signals) {
        struct sigaction previous {};
        if (::sigaction(signal_number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        // While one stop signal is handled the others wait, so the table is
        // gone through once.
        sigemptyset(&action.sa_mask);
        for (const int other : stop_signals)
            sigaddset(&action.sa_mask, other);
        ::sigaction(signal_number, &action, nullptr);
    }
}

int remove_on_signal(int folder, std::string_view name)
{
    if (name.size() >= sizeof removal_slot::name)
        return -1;
    for (std::size_t ticket = 0; ticket < removal_table.size(); ++ticket) {
        removal_slot& slot = removal_table[ticket];
        int expected = slot_free;
        if (!slot.state.compare_exchange_strong(expected, slot_filling, std::memory_order_acquire))
            continue;
        slot.folder = folder;
        std::memcpy(slot.name, name.data(), name.size());
        slot.name[name.size()] = '\0';
        slot.state.store(slot_armed, std::memory_order_release);
        return static_cast<int>(ticket);
    }
    return -1;
}

bool stopping_on_signal()
{
    return stopping.load();
}

bool begin_creating()
{
    creations_under_way.fetch_add(1);
    if (!stopping.load())
        return true;
    creations_under_way.fetch_sub(1);
    return false;
}

void end_creating()
{
    creations_under_way.fetch_sub(1);
}

void forget_on_signal(int ticket)
{
    if (ticket >= 0 && static_cast<std::size_t>(ticket) < removal_table.size())
        removal_table[static_cast<std::size_t>(ticket)].state.store(slot_free, std::memory_order_release);
}

std::string next_temporary_name()
{
    std::string name(temporary_prefix);
    name += std::to_string(::getpid());
    name += '-';
    name += std::to_string(temporary_counter.fetch_add(1, std::memory_order_relaxed) + 1);
    name += temporary_suffix;
    return name;
}

long temporary_owner(std::string_view name)
{
    if (name.substr(0, temporary_prefix.size()) != temporary_prefix)
        return 0;
    name.remove_prefix(temporary_prefix.size());
    // Process ids stay below 2^22 on Linux; nine digits keep the value in range.
    const std::string_view rest = name;
    const std::size_t pid_digits = take_digits(name, 9);
    const long owner = decimal_value(rest.substr(0, pid_digits));
    if (owner <= 0 || name.empty() || name.front() != '-')
        return 0;
    name.remove_prefix(1);
    if (take_digits(name, 20) == 0 || name != temporary_suffix)
        return 0;
    return owner;
}

bool is_stale_temporary(std::string_view name)
{
    return is_stale(temporary_owner(name));
}

void remove_stale_temporaries(int folder)
{
    list_entries(folder, [folder](const dirent& entry) {
        // Most names are posts and folders: one byte tells them apart.
        if (entry.d_name[0] == '.' && is_stale_temporary(entry.d_name))
            ::unlinkat(folder, entry.d_name, 0);
    });
}
