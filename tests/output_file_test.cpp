// Index files are replaced whole or not at all, and every failure is reported.
#include "test_support.hpp"
#include "writers/output_file.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = boost::filesystem;

std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder), end; it != end; ++it)
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(output_file, replaces_the_target_with_the_complete_content_and_leaves_no_temporary)
{
    testkit::temp_dir dir;
    const std::string target = (dir / "list.xml").string();
    testkit::write_file(target, "old content that is longer than the new one");
    const std::size_t failures = output_failure_count();

    output_file file;
    ASSERT_TRUE(open_output(file, target));
    const std::string big(3 << 20, 'x'); // more than one buffered block
    write_output(file, "<data>");
    write_output(file, big);
    // Until the commit a reader still finds the old file.
    EXPECT_EQ("old content that is longer than the new one", testkit::read_file(target));
    write_output(file, "</data>");
    ASSERT_TRUE(commit_output(file));

    EXPECT_EQ("<data>" + big + "</data>", testkit::read_file(target));
    EXPECT_EQ(std::vector<std::string>{"list.xml"}, names_in(dir.path()));
    EXPECT_EQ(failures, output_failure_count());
}

TEST(output_file, a_failed_rename_keeps_what_stands_there_and_reports_the_file)
{
    testkit::temp_dir dir;
    fs::create_directories(dir / "x.xml/inside");
    const std::size_t failures = output_failure_count();

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(write_whole_output((dir / "x.xml").string(), "new"));
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ("mdindex: " + (dir / "x.xml").string() + ": rename failed: Is a directory\n", err);
    EXPECT_TRUE(fs::is_directory(dir / "x.xml/inside"));
    EXPECT_EQ(std::vector<std::string>{"x.xml"}, names_in(dir.path()));
    EXPECT_EQ(failures + 1, output_failure_count());
}

TEST(output_file, a_missing_folder_is_reported_at_creation)
{
    testkit::temp_dir dir;
    const std::string target = (dir / "gone/list.xml").string();
    ::testing::internal::CaptureStderr();
    output_file file;
    EXPECT_FALSE(open_output(file, target));
    write_output(file, "ignored");
    EXPECT_FALSE(commit_output(file));
    EXPECT_EQ("mdindex: " + target + ": create failed: No such file or directory\n",
              ::testing::internal::GetCapturedStderr());
}

TEST(output_file, a_name_too_long_for_the_folder_is_reported)
{
    testkit::temp_dir dir;
    const std::string target = (dir / (std::string(300, 'n') + ".xml")).string();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(write_whole_output(target, "x"));
    EXPECT_EQ("mdindex: " + target + ": rename failed: File name too long\n",
              ::testing::internal::GetCapturedStderr());
    EXPECT_TRUE(names_in(dir.path()).empty());
}

} // namespace
