// time2str, slash_transform and find_md_index.
#include "catalogue/catalogue.hpp"
#include "catalogue/plain_forms.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>

namespace {

// Checks three helpers: turning a time into text, changing backslashes in place and finding a path
// by exact text. The time tests share a fixture that pins the zone to UTC, because time2str gives
// local time. The constant is the largest size_t, which find_md_index returns when nothing
// matches.
constexpr std::size_t absent = std::numeric_limits<std::size_t>::max();

class TimeText : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* old = std::getenv("TZ");
        // Copied because the setenv below may invalidate the pointer from getenv; had_ keeps an
        // unset TZ apart from an empty one.
        saved_ = old ? old : "";
        had_ = old != nullptr;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override
    {
        if (had_)
            ::setenv("TZ", saved_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::string saved_;
    bool had_ = false;
};

TEST_F(TimeText, FormatsLocalTimeZeroPadded)
{
    EXPECT_EQ("1970-01-01 00:00:00", time2str(0));
    EXPECT_EQ("2017-03-01 09:05:07", time2str(1488359107));
    EXPECT_EQ("9999-12-31 23:59:59", time2str(253402300799));
}

TEST_F(TimeText, FollowsTheProcessTimeZone)
{
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    EXPECT_EQ("1970-01-01 08:00:00", time2str(0));
}

TEST_F(TimeText, IsEmptyWhenTheYearNeedsFiveDigits)
{
    EXPECT_EQ("", time2str(253402300800)); // 10000-01-01
}

TEST_F(TimeText, IsEmptyWhenLocalTimeConversionFails)
{
    // The year here does not fit the int in struct tm, unlike the case above, where only the text
    // would be too wide.
    EXPECT_EQ("", time2str(std::numeric_limits<std::time_t>::max()));
}

TEST(SlashTransform, TurnsEveryBackslashIntoASlash)
{
    // The last row passes its length so that the text goes on past the null byte.
    const std::pair<std::string, std::string> rows[] = {
        {"", ""},
        {"_post/notes/setup.md", "_post/notes/setup.md"},
        {"a\\b", "a/b"},
        {"\\\\\\", "///"},
        {"x\\\\y\\", "x//y/"},
        {std::string("n\0\\l", 4), std::string("n\0/l", 4)},
    };
    for (const auto& [input, expected] : rows) {
        std::string text = input;
        slash_transform(text);
        EXPECT_EQ(expected, text) << "input " << input;
    }
}

TEST(FindMdIndex, FindsTheFirstEqualText)
{
    const string_list files = {"_post/a.md", "_post/b.md", "_post/a.md", "_post/A.md"};
    EXPECT_EQ(0u, find_md_index(files, "_post/a.md"));
    EXPECT_EQ(1u, find_md_index(files, "_post/b.md"));
    EXPECT_EQ(3u, find_md_index(files, "_post/A.md"));
}

TEST(FindMdIndex, GivesAllBitsSetWhenAbsent)
{
    EXPECT_EQ(absent, find_md_index({}, "_post/a.md"));
    EXPECT_EQ(absent, find_md_index({"_post/a.md"}, "_post/a.m"));
    EXPECT_EQ(absent, find_md_index({"_post/a.md"}, "_post/a.md "));
}

} // namespace
