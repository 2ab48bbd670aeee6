#include "Dunmere/host/SessionJournal.h"

#include "Dunmere/host/LocalTime.h"
#include "Kelderin/channels/SmallFile.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using dunmere::SessionJournal;

namespace {

constexpr double when = 1'800'000'000.0;  // 2027-01-15T08:00:00Z

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

std::string fileText(const std::filesystem::path& path) {
    return kelderin::SmallFile::read(path, 4 << 20).value_or("<missing>");
}

void appendRaw(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::app) << text;
}

std::string suffixOf(const std::string& line) { return line.substr(line.find("  ") + 2); }

struct Journal : ::testing::Test {
    QTemporaryDir scratch;
    std::filesystem::path folder = std::filesystem::path(scratch.path().toStdString()) / "state" / "Farlink";
};

}  // namespace

TEST_F(Journal, FirstAppendWritesOneLineInAPrivateFileAndEventsComeBackOldestFirst) {
    SessionJournal journal(folder);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_FALSE(std::filesystem::exists(journal.url()));
    EXPECT_TRUE(journal.recent(50).empty());

    journal.append("Waiting for iPhone", when);
    EXPECT_EQ(modeOf(journal.url()), 0600u);
    const std::string text = fileText(journal.url());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_NE(text.find("\"ts\":\"2027-01-15T08:00:00Z\""), std::string::npos) << text;

    journal.append("two\nlines", when + 1);
    journal.append("third", when + 2);
    const auto lines = journal.recent(50);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], dunmere::LocalTime::dateAndTime(when) + "  Waiting for iPhone");
    EXPECT_EQ(suffixOf(lines[1]), "two\nlines");
    EXPECT_EQ(suffixOf(lines[2]), "third");
    EXPECT_EQ(journal.recent(2).size(), 2u);
    EXPECT_EQ(suffixOf(journal.recent(1)[0]), "third");
    EXPECT_TRUE(journal.recent(0).empty());
}

TEST_F(Journal, DamagedLinesAreDroppedAfterTheLastNAreChosen) {
    SessionJournal journal(folder);
    for (int i = 0; i < 45; ++i) journal.append("event " + std::to_string(i), when + i);
    appendRaw(journal.url(), "not json\n");
    appendRaw(journal.url(), "{\"ts\":1800000000,\"event\":\"number ts\"}\n");
    appendRaw(journal.url(), "{\"event\":\"no ts\"}\n");
    appendRaw(journal.url(), "[\"ts\",\"event\"]\n");
    appendRaw(journal.url(), "{\"ts\":\"2027-01-15T08:00:00Z\",\"event\":\"x\",\"extra\":true}\n");
    appendRaw(journal.url(), "{\"ts\":\"yesterday\",\"event\":\"raw ts\",\"extra\":\"ok\"}\n\n");

    const auto lines = journal.recent(40);
    ASSERT_EQ(lines.size(), 35u);  // 40 chosen, 5 damaged
    EXPECT_EQ(suffixOf(lines.front()), "event 11");
    EXPECT_EQ(lines.back(), "yesterday  raw ts");
}

TEST_F(Journal, OnlyFullInternetDateTimesAreShownAsTimes) {
    SessionJournal journal(folder);
    struct Case {
        std::string ts;
        bool isTime;
    };
    const std::vector<Case> cases{
        {"2027-01-15T08:00:00Z", true},
        {"2027-01-15T09:00:00.250+01:00", true},
        {"2027-01-15", false},
        {"2027-01-15T08:00:00", false},
        {"2027-01-15T08:00Z", false},
        {"08:00:00Z", false},
    };
    for (const Case& c : cases) appendRaw(journal.url(), "{\"ts\":\"" + c.ts + "\",\"event\":\"e\"}\n");
    const auto lines = journal.recent(50);
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string expected = cases[i].isTime ? dunmere::LocalTime::dateAndTime(when) : cases[i].ts;
        EXPECT_EQ(lines[i], expected + "  e") << cases[i].ts;
    }
}

TEST_F(Journal, AFileThatIsNotUtf8ReadsAsEmpty) {
    SessionJournal journal(folder);
    journal.append("fine", when);
    appendRaw(journal.url(), "{\"ts\":\"2027-01-15T08:00:00Z\",\"event\":\"\xff\"}\n");
    EXPECT_TRUE(journal.recent(50).empty());
}

TEST_F(Journal, RotatesOnlyOnceTheFileIsLargerThanTheLimitReplacingTheEarlierRotation) {
    SessionJournal journal(folder);
    const auto rotated = folder / SessionJournal::rotatedName;
    appendRaw(rotated, "old rotation\n");
    // Exactly 1,000,000 bytes: kept.
    appendRaw(journal.url(), std::string(SessionJournal::rotateAbove - 1, 'x') + "\n");
    journal.append("grows it", when);
    EXPECT_GT(std::filesystem::file_size(journal.url()), SessionJournal::rotateAbove);
    EXPECT_EQ(fileText(rotated), "old rotation\n");

    journal.append("fresh", when + 1);
    EXPECT_GT(std::filesystem::file_size(rotated), SessionJournal::rotateAbove);
    EXPECT_NE(fileText(rotated).find("grows it"), std::string::npos);
    EXPECT_EQ(modeOf(journal.url()), 0600u);
    const auto lines = journal.recent(50);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(suffixOf(lines[0]), "fresh");
}

TEST_F(Journal, AJournalThatCannotBeWrittenLeavesEverythingAsItWas) {
    std::filesystem::create_directories(folder.parent_path());
    appendRaw(folder, "a file where the folder should be");
    SessionJournal journal(folder);
    journal.append("lost quietly", when);
    EXPECT_TRUE(journal.recent(5).empty());
}

TEST(SessionJournalFolder, FollowsXdgStateHome) {
    const QByteArray saved = qgetenv("XDG_STATE_HOME");
    qputenv("XDG_STATE_HOME", "/tmp/somewhere");
    EXPECT_EQ(SessionJournal::defaultFolder(), std::filesystem::path("/tmp/somewhere/Farlink"));
    qputenv("XDG_STATE_HOME", "relative");
    EXPECT_EQ(SessionJournal::defaultFolder().filename(), "Farlink");
    EXPECT_NE(SessionJournal::defaultFolder().string().find("/.local/state/"), std::string::npos);
    if (saved.isNull()) qunsetenv("XDG_STATE_HOME"); else qputenv("XDG_STATE_HOME", saved);
}
