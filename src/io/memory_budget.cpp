// The data limit rather than the address-space limit: glibc reserves 64 MB
// of address space for each thread's heap, most of it never used, which an
// address-space budget would count as spent.
#include "io/memory_budget.hpp"

#include <algorithm>
#include <sys/resource.h>
#include <unistd.h>

std::size_t physical_memory_bytes()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0)
        return 0;
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
}

bool limit_data_memory(std::size_t bytes)
{
    if (built_with_shadow_memory)
        return true;
    struct rlimit limit;
    if (::getrlimit(RLIMIT_DATA, &limit) != 0)
        return false;
    const auto wanted = static_cast<rlim_t>(bytes);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= wanted)
        return true;
    limit.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_DATA, &limit) == 0;
}
