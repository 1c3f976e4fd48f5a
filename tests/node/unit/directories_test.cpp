/*
 * Checks create_directory_with_parents on real paths under a temporary directory. Every missing
 * level is made, and repeated or untidy paths still succeed. New levels get their mode from the
 * process umask. A link to a directory is followed. A file or a dangling link in the way fails
 * with the system's text and error number, and leaves the file alone.
 */
#include "platform/directories.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.hpp"

namespace zlt_node {
namespace {

namespace fs = std::filesystem;
using zlt_test::TempDir;

TEST(CreateDirectoryWithParents, CreatesEveryMissingLevel) {
    TempDir dir;
    // "b/c/d" comes twice, so the second call meets only existing levels and must still succeed;
    // "e//f/" and "g/../h" carry doubled, trailing and parent separators.
    for (const std::string relative : {"a", "b/c/d", "e//f/", "g/../h", "b/c/d"}) {
        const fs::path path = dir / relative;
        const auto made = create_directory_with_parents(path.string());
        ASSERT_TRUE(made.has_value()) << relative << ": " << made.error();
        EXPECT_TRUE(fs::is_directory(path)) << relative;
    }
}

TEST(CreateDirectoryWithParents, NewDirectoriesGetTheModeLessTheMask) {
    TempDir dir;
    // The umask is process-wide, so it is put back right after the call, before any assertion can
    // end the test early.
    const mode_t previous = ::umask(027);
    const auto made = create_directory_with_parents((dir / "x" / "y").string());
    ::umask(previous);
    ASSERT_TRUE(made.has_value());
    for (const fs::path& path : {dir / "x", dir / "x" / "y"}) {
        struct stat status{};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        // 0777 with the mask 027 cleared is 0750, and the intermediate level x is checked as well
        // as the leaf y.
        EXPECT_EQ(status.st_mode & 07777, 0750u) << path;
    }
}

TEST(CreateDirectoryWithParents, LinkToADirectoryIsUsedAsIs) {
    TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    ASSERT_TRUE(create_directory_with_parents((dir / "link").string()).has_value());
    ASSERT_TRUE(create_directory_with_parents((dir / "link" / "sub").string()).has_value());
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_TRUE(fs::is_directory(dir / "real" / "sub"));
}

TEST(CreateDirectoryWithParents, AFileInTheWayFailsWithTheSystemReason) {
    TempDir dir;
    zlt_test::write_file(dir / "file", "x");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // A file as the target or as a parent gives ENOTDIR (20); a link to nothing gives EEXIST (17),
    // since the name is taken but leads to no directory.
    const std::pair<fs::path, std::string> cases[] = {
        {dir / "file", "Not a directory (os error 20)"},
        {dir / "file" / "sub", "Not a directory (os error 20)"},
        {dir / "dangling", "File exists (os error 17)"},
    };
    for (const auto& [path, reason] : cases) {
        const auto made = create_directory_with_parents(path.string());
        ASSERT_FALSE(made.has_value()) << path;
        EXPECT_EQ(made.error(), reason) << path;
    }
    EXPECT_EQ(zlt_test::read_file(dir / "file"), "x");
}

TEST(CreateDirectoryWithParents, EmptyPathCreatesNothing) {
    // An empty path is a success that makes nothing.
    EXPECT_TRUE(create_directory_with_parents("").has_value());
}

}  // namespace
}  // namespace zlt_node
