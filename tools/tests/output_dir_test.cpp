// The output directory: outputs appear under their names only at commit,
// a run that gives up leaves the previous outputs as they were, and no
// name leads outside the directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "replay/output_dir.hpp"

namespace vok::tools {
namespace {

namespace fs = std::filesystem;

// Drives OutputDir through open, write_file or add, and commit, then looks at the directory itself
// to see what a run left behind. SetUp makes a new root_ for each test and only names out_ beneath
// it, so creating out_ is up to OutputDir or the test. Giving up has no call of its own: an
// OutputDir destroyed without a commit is a run that gave up, which is why those tests put it in
// an inner block and check after the block ends.
class OutputDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vok-output-dir-test-XXXXXX";
        root_ = mkdtemp(tmpl);
        out_ = root_ / "out";
    }
    void TearDown() override { fs::remove_all(root_); }

    static std::string read(const fs::path &p)
    {
        // A file that cannot be opened reads as an empty string, so a missing output shows up as a
        // mismatch against the text expected.
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // The names in the output directory, sorted.
    std::vector<std::string> listing() const
    {
        std::vector<std::string> names;
        // directory_iterator gives the names in no fixed order and throws if out_ does not exist.
        // Temporary files would be listed too, so a comparison with the full list also proves that
        // none are left.
        for (const auto &e : fs::directory_iterator(out_))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // A run that has written "a.txt" and "b.txt" with `text` and was committed.
    void previous_run(const std::string &text)
    {
        OutputDir dir;
        std::string error;
        ASSERT_TRUE(dir.open(out_, error)) << error;
        ASSERT_TRUE(dir.write_file("a.txt", text, error)) << error;
        ASSERT_TRUE(dir.write_file("b.txt", text, error)) << error;
        ASSERT_TRUE(dir.commit(error)) << error;
    }

    fs::path root_, out_;
};

TEST_F(OutputDirTest, outputs_appear_only_at_commit)
{
    OutputDir dir;
    std::string error;
    ASSERT_TRUE(dir.open(out_, error)) << error;
    ASSERT_TRUE(dir.write_file("a.txt", "new", error)) << error;
    EXPECT_FALSE(fs::exists(out_ / "a.txt"));
    ASSERT_TRUE(dir.commit(error)) << error;
    EXPECT_EQ(read(out_ / "a.txt"), "new");
    EXPECT_EQ(listing(), std::vector<std::string>{"a.txt"});
}

TEST_F(OutputDirTest, run_given_up_leaves_the_previous_outputs_and_no_temporary_file)
{
    // The run below is left with one output complete but uncommitted and one merely added, so both
    // states have to be cleaned up.
    previous_run("old");
    {
        OutputDir dir;
        std::string error;
        ASSERT_TRUE(dir.open(out_, error)) << error;
        ASSERT_TRUE(dir.write_file("a.txt", "new", error)) << error;
        ASSERT_TRUE(dir.add("b.txt", error)) << error; // half written when the run fails
    }                                                  // no commit
    EXPECT_EQ(read(out_ / "a.txt"), "old");
    EXPECT_EQ(read(out_ / "b.txt"), "old");
    EXPECT_EQ(listing(), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(OutputDirTest, commit_that_cannot_place_every_output_places_none)
{
    previous_run("old");
    OutputDir dir;
    std::string error;
    ASSERT_TRUE(dir.open(out_, error)) << error;
    ASSERT_TRUE(dir.write_file("a.txt", "new", error)) << error;
    ASSERT_TRUE(dir.write_file("c.txt", "new", error)) << error;
    // The name was free when write_file took it, so the obstacle can be noticed no earlier than
    // commit. a.txt could have been placed on its own, yet it must keep its old text.
    fs::create_directory(out_ / "c.txt"); // appears while the run goes on
    EXPECT_FALSE(dir.commit(error));
    EXPECT_NE(error.find("c.txt: a directory is in the way"), std::string::npos) << error;
    EXPECT_EQ(read(out_ / "a.txt"), "old");
    // dir is still alive here, so the temporary files must be gone through the failed commit
    // itself and not through the destructor.
    EXPECT_EQ(listing(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
}

TEST_F(OutputDirTest, link_in_place_of_an_output_is_replaced_not_followed)
{
    fs::create_directories(out_);
    std::ofstream(root_ / "elsewhere") << "keep";
    // Writing through the link would change a file outside out_. The test therefore checks both
    // ends: the target keeps its text and the name becomes a regular file.
    fs::create_symlink(root_ / "elsewhere", out_ / "a.txt");
    OutputDir dir;
    std::string error;
    ASSERT_TRUE(dir.open(out_, error)) << error;
    ASSERT_TRUE(dir.write_file("a.txt", "new", error)) << error;
    ASSERT_TRUE(dir.commit(error)) << error;
    EXPECT_EQ(read(root_ / "elsewhere"), "keep");
    EXPECT_FALSE(fs::is_symlink(out_ / "a.txt"));
    EXPECT_EQ(read(out_ / "a.txt"), "new");
}

TEST_F(OutputDirTest, names_that_are_no_plain_file_name_or_taken_are_refused)
{
    OutputDir dir;
    std::string error;
    ASSERT_TRUE(dir.open(out_, error)) << error;
    using namespace std::string_literals;
    // The s suffix matters for the last name: it keeps all three characters of a\0b, where a plain
    // literal would end at the zero byte and pass as "a".
    for (const std::string &name : {""s, "."s, ".."s, "../x"s, "/tmp/x"s, "a/b"s, "a\0b"s}) {
        error.clear();
        EXPECT_FALSE(dir.add(name, error)) << name;
        EXPECT_NE(error.find("not a plain file name"), std::string::npos) << error;
    }
    // The refusals above leave dir usable. This name is then taken by the run itself, although
    // nothing is in the directory under it yet.
    ASSERT_TRUE(dir.add("x.pcap", error)) << error;
    EXPECT_FALSE(dir.add("x.pcap", error));
    EXPECT_NE(error.find("two outputs of the run have this name"), std::string::npos) << error;
}

TEST_F(OutputDirTest, directory_created_for_a_run_that_gives_up_is_removed)
{
    {
        OutputDir dir;
        std::string error;
        // Neither out_ nor deeper exists yet, so open has to create both levels.
        ASSERT_TRUE(dir.open(out_ / "deeper", error)) << error;
        ASSERT_TRUE(dir.write_file("a.txt", "x", error)) << error;
    }
    EXPECT_FALSE(fs::exists(out_ / "deeper"));

    // A path that is a regular file and an empty path are both refused at open, before any output
    // is added.
    std::ofstream(root_ / "file") << "x";
    OutputDir dir;
    std::string error;
    EXPECT_FALSE(dir.open(root_ / "file", error));
    EXPECT_FALSE(dir.open("", error));
}

} // namespace
} // namespace vok::tools
