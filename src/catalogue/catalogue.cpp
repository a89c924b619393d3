// Time texts and path helpers shared by the scan and the writers.
#include "catalogue/catalogue.hpp"

#include <algorithm>
#include <limits>

std::string time2str(std::time_t t)
{
    // localtime_r, unlike localtime, does not look at the time zone file
    // again on every call; tzset() still takes a changed TZ.
    std::tm local;
    if (::localtime_r(&t, &local) == nullptr)
        return {};
    char buffer[20];
    // strftime reports 0 when the text does not fit, e.g. for a five-digit year.
    const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(buffer, length);
}

void slash_transform(std::string& s)
{
    // Nearly every path has no backslash, and finding none is a memchr.
    if (s.find('\\') != std::string::npos)
        std::replace(s.begin(), s.end(), '\\', '/');
}

