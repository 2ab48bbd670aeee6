#include "Dunmere/host/FileSearch.h"

#include "Kelderin/base/Clock.h"
#include "support/Wait.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

using dunmere::FileSearch;
using kelderin::FoundFile;
namespace fs = std::filesystem;

namespace {

class FileSearchTest : public ::testing::Test {
protected:
    FileSearchTest() : queue_(clock_) { fs::create_directories(home_); }

    fs::path put(const std::string& relative, const std::string& contents = "x", double age = 0) {
        const fs::path path = home_ / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << contents;
        // Older files get earlier modification times.
        const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(static_cast<long>(age));
        fs::last_write_time(path, when);
        return path;
    }

    std::vector<FoundFile> find(FileSearch& search, const std::string& query) {
        std::optional<std::vector<FoundFile>> result;
        search.findFiles(query, [&](std::vector<FoundFile> found) { result = std::move(found); });
        EXPECT_TRUE(testsupport::waitFor([&] {
            queue_.runPending();
            return result.has_value();
        }));
        return result.value_or(std::vector<FoundFile>{});
    }

    static std::vector<std::string> names(const std::vector<FoundFile>& files) {
        std::vector<std::string> result;
        for (const auto& file : files) result.push_back(file.name);
        return result;
    }

    QTemporaryDir dir_;
    fs::path home_ = fs::path(dir_.path().toStdString()) / "home";
    fs::path outside_ = fs::path(dir_.path().toStdString()) / "outside";
    kelderin::FakeClock clock_;
    kelderin::ManualQueue queue_;
};

TEST_F(FileSearchTest, FindsVisibleRegularFilesByFoldedNameNewestFirst) {
    put("Documents/Résumé final.pdf", "cv", 30);
    put("Documents/old resume.txt", "cv", 300);
    put("resume-latest.md", "cv", 1);
    put(".hidden/resume.txt");
    put("Documents/.resume-draft");
    put("Library/Caches/resume.txt");
    put("Projects/Library/x/resume.txt");
    fs::create_directories(home_ / "resume folder");
    fs::create_directories(outside_);
    std::ofstream(outside_ / "resume-outside.txt") << "x";
    fs::create_symlink(outside_ / "resume-outside.txt", home_ / "resume-link.txt");
    fs::create_directory_symlink(outside_, home_ / "linked-folder");
    const std::string badName = std::string("resume-\xff.txt");
    std::ofstream(home_ / badName) << "x";
    fs::last_write_time(home_ / badName, fs::file_time_type::clock::now() - std::chrono::seconds(600));

    FileSearch search(home_, {}, queue_);
    const auto found = find(search, "  RESUME\n");
    ASSERT_EQ(found.size(), 4u) << ::testing::PrintToString(names(found));
    EXPECT_EQ(found[0].name, "resume-latest.md");
    EXPECT_EQ(found[1].name, "Résumé final.pdf");
    EXPECT_EQ(found[2].name, "old resume.txt");
    // A name that is not UTF-8 is shown with a replacement character.
    EXPECT_EQ(found[3].name, "resume-\xef\xbf\xbd.txt");
    EXPECT_EQ(found[0].path, (fs::canonical(home_) / "resume-latest.md").string());
    EXPECT_EQ(found[0].size, 2);
    fs::remove(home_ / badName);
}

TEST_F(FileSearchTest, QueriesOutsideTwoToOneHundredCharactersFindNothing) {
    put("ab.txt");
    put(std::string(100, 'q') + ".txt");
    FileSearch search(home_, {}, queue_);
    for (const auto& [query, hits] : std::vector<std::pair<std::string, std::size_t>>{
             {"a", 0}, {" a ", 0}, {"ab", 1}, {std::string(100, 'q'), 1}, {std::string(101, 'q'), 0}, {"", 0}}) {
        EXPECT_EQ(find(search, query).size(), hits) << query.size();
    }
}

TEST_F(FileSearchTest, KeepsTheNewestFiftyAndStopsAtItsLimits) {
    for (int i = 0; i < 70; ++i) put("notes/note-" + std::to_string(i) + ".txt", "x", 1000 - i);
    FileSearch search(home_, {}, queue_);
    const auto found = find(search, "note");
    ASSERT_EQ(found.size(), 50u);
    EXPECT_EQ(found.front().name, "note-69.txt");
    EXPECT_EQ(found.back().name, "note-20.txt");

    FileSearch bounded(home_, {}, queue_, FileSearch::Limits{.candidates = 400, .results = 50, .entries = 10});
    EXPECT_LE(find(bounded, "note").size(), 10u);
    FileSearch fewCandidates(home_, {}, queue_, FileSearch::Limits{.candidates = 5});
    EXPECT_EQ(find(fewCandidates, "note").size(), 5u);
}

TEST_F(FileSearchTest, FetchesOnlyPlainReadableFilesInsideHome) {
    const fs::path document = put("Documents/report.pdf", "report");
    put(".ssh/id_ed25519", "key");
    put("Library/Preferences/x.plist");
    put("keys/identity", "secret");
    fs::create_directories(outside_);
    std::ofstream(outside_ / "passwd") << "root";
    fs::create_symlink(outside_ / "passwd", home_ / "link-out");
    ASSERT_EQ(::mkfifo((home_ / "pipe").c_str(), 0600), 0);
    fs::create_directories(home_ / "folder");
    // A second name for a key item is still the key item; a second name for a document is still a document.
    fs::create_hard_link(home_ / "keys/identity", home_ / "Documents/identity-copy");
    fs::create_hard_link(document, home_ / "Documents/report-copy.pdf");

    FileSearch search(home_, {home_ / "keys"}, queue_);
    struct Case {
        std::string path;
        bool accepted;
    };
    for (const Case& c : std::vector<Case>{
             {document.string(), true},
             {(home_ / "Documents/../Documents/report.pdf").string(), true},
             {home_.string(), false},
             {(home_ / "..").string() + "/outside/passwd", false},
             {(outside_ / "passwd").string(), false},
             {(home_ / ".ssh/id_ed25519").string(), false},
             {(home_ / "Library/Preferences/x.plist").string(), false},
             {(home_ / "keys/identity").string(), false},
             {(home_ / "Documents/identity-copy").string(), false},
             {(home_ / "Documents/report-copy.pdf").string(), true},
             {(home_ / "link-out").string(), false},
             {(home_ / "pipe").string(), false},
             {(home_ / "folder").string(), false},
             {(home_ / "missing").string(), false},
         }) {
        const auto result = search.fetchablePath(c.path);
        EXPECT_EQ(std::holds_alternative<FileSearch::Fetchable>(result), c.accepted) << c.path;
        if (const auto* reason = std::get_if<std::string>(&result)) {
            EXPECT_FALSE(reason->empty());
        }
    }
}

TEST_F(FileSearchTest, AFileSwappedForALinkAfterTheCheckStillSendsWhatWasChecked) {
    const fs::path document = put("report.txt", "checked");
    fs::create_directories(outside_);
    std::ofstream(outside_ / "secret") << "swapped";

    FileSearch search(home_, {}, queue_);
    auto result = search.fetchablePath(document.string());
    ASSERT_TRUE(std::holds_alternative<FileSearch::Fetchable>(result));
    fs::remove(document);
    fs::create_symlink(outside_ / "secret", document);

    const auto& fetchable = std::get<FileSearch::Fetchable>(result);
    std::array<std::uint8_t, 32> buffer{};
    const auto n = fetchable.file.readFully(0, buffer);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + n), "checked");
    EXPECT_FALSE(std::holds_alternative<FileSearch::Fetchable>(search.fetchablePath(document.string())));
}

}  // namespace
