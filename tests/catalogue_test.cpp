// time2str, slash_transform and find_md_index.
#include "catalogue/catalogue.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>

namespace {

constexpr std::size_t absent = std::numeric_limits<std::size_t>::max();

class time_text : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* old = std::getenv("TZ");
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

TEST_F(time_text, formats_local_time_zero_padded)
{
    EXPECT_EQ("1970-01-01 00:00:00", time2str(0));
    EXPECT_EQ("2017-03-01 09:05:07", time2str(1488359107));
    EXPECT_EQ("9999-12-31 23:59:59", time2str(253402300799));
}

TEST_F(time_text, follows_the_process_time_zone)
{
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    EXPECT_EQ("1970-01-01 08:00:00", time2str(0));
}

TEST_F(time_text, is_empty_when_the_year_needs_five_digits)
{
    EXPECT_EQ("", time2str(253402300800)); // 10000-01-01
}

TEST_F(time_text, is_empty_when_local_time_conversion_fails)
{
    EXPECT_EQ("", time2str(std::numeric_limits<std::time_t>::max()));
}

TEST(slash_transform, turns_every_backslash_into_a_slash)
{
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

TEST(find_md_index, finds_the_first_equal_text)
{
    const string_list files = {"_post/a.md", "_post/b.md", "_post/a.md", "_post/A.md"};
    EXPECT_EQ(0u, find_md_index(files, "_post/a.md"));
    EXPECT_EQ(1u, find_md_index(files, "_post/b.md"));
    EXPECT_EQ(3u, find_md_index(files, "_post/A.md"));
}

TEST(find_md_index, gives_all_bits_set_when_absent)
{
    EXPECT_EQ(absent, find_md_index({}, "_post/a.md"));
    EXPECT_EQ(absent, find_md_index({"_post/a.md"}, "_post/a.m"));
    EXPECT_EQ(absent, find_md_index({"_post/a.md"}, "_post/a.md "));
}

} // namespace
