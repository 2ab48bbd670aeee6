// Searches against a real user-space file system (bindfs, on FUSE) whose daemon is stopped with SIGSTOP:
// every call into it then hangs in the kernel, as on a dead network server. Needs root and /dev/fuse.
#include "Dunmere/host/FileSearch.h"

#include "Kelderin/base/Clock.h"
#include "support/BindMount.h"
#include "support/Wait.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

using dunmere::FileSearch;
using kelderin::FoundFile;
namespace fs = std::filesystem;

namespace {

// A bindfs mount of `source` at `mountPoint`, its daemon stopped until the mount goes.
struct StoppedMount : testsupport::BindMount {
    StoppedMount(const fs::path& source, const fs::path& mountPoint) : BindMount(source, mountPoint) { stop(); }
};

std::vector<std::string> names(const std::vector<FoundFile>& files) {
    std::vector<std::string> result;
    for (const auto& file : files) result.push_back(file.name);
    return result;
}

// Threads of this process in the kernel's sleep, named as the search names its walks.
int blockedSearchThreads() {
    int count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string name, stat;
        std::getline(std::ifstream(task.path() / "comm"), name);
        std::getline(std::ifstream(task.path() / "stat"), stat);
        const auto close = stat.rfind(')');
        if (name == "ostrel-search" && close != std::string::npos && close + 2 < stat.size() &&
            (stat[close + 2] == 'D' || stat[close + 2] == 'S'))
            ++count;
    }
    return count;
}

struct HungMount : ::testing::Test {
    QTemporaryDir scratch;
    fs::path root = fs::path(scratch.path().toStdString());
    kelderin::FakeClock clock;
    kelderin::ManualQueue queue{clock};

    void put(const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "x";
    }
    bool until(const std::function<bool()>& condition) {
        return testsupport::waitFor([&] {
            queue.runPending();
            return condition();
        });
    }
};

}  // namespace

TEST_F(HungMount, TheWalkNeverEntersAUserSpaceFileSystem) {
    put(root / "remote-source" / "report-remote.txt");
    put(root / "home" / "report.txt");
    put(root / "home" / "Documents" / "report-draft.txt");
    StoppedMount mount(root / "remote-source", root / "home" / "Shared");

    FileSearch search(root / "home", {}, queue);
    std::optional<std::vector<FoundFile>> found;
    search.findFiles("report", [&](std::vector<FoundFile> files) { found = std::move(files); });
    ASSERT_TRUE(until([&] { return found.has_value(); })) << "the walk hung in the stopped mount";
    std::vector<std::string> shown = names(*found);
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, (std::vector<std::string>{"report-draft.txt", "report.txt"}));
}

TEST_F(HungMount, ASearchStuckInAHungMountHoldsBackNoLaterSearch) {
    put(root / "remote-source" / "report-remote.txt");
    put(root / "plain" / "report.txt");
    StoppedMount mount(root / "remote-source", root / "remote");
    // The home folder is a link, first to the stopped mount, then to a plain folder.
    fs::create_directory_symlink(root / "remote", root / "home");

    FileSearch search(root / "home", {}, queue);
    std::optional<std::vector<FoundFile>> first, second;
    search.findFiles("report", [&](std::vector<FoundFile> files) { first = std::move(files); });
    ASSERT_TRUE(until([] { return blockedSearchThreads() > 0; }));
    fs::remove(root / "home");
    fs::create_directory_symlink(root / "plain", root / "home");

    search.findFiles("report", [&](std::vector<FoundFile> files) { second = std::move(files); });
    ASSERT_TRUE(until([&] { return second.has_value(); })) << "the second search waited behind the stuck one";
    EXPECT_EQ(names(*second), (std::vector<std::string>{"report.txt"}));
    EXPECT_FALSE(first.has_value());

    // Once the daemon answers again the stuck walk ends and still reports.
    mount.resume();
    EXPECT_TRUE(until([&] { return first.has_value(); }));
}

namespace {

struct HungMountFetches : HungMount {
    FileSearch::Limits limits;
    std::optional<FileSearch> search;
    std::vector<std::string> answers;

    // Asks for `path`; the answer (the file's name, or why it was refused) lands in `answers`.
    void fetch(const fs::path& path) {
        search->fetch(path.string(), [this](FileSearch::Fetched fetched) {
            const auto* reason = std::get_if<std::string>(&fetched);
            answers.push_back(reason ? *reason : std::get<FileSearch::Fetchable>(fetched).path.filename().string());
        });
        queue.runPending();
    }
    // Fetches `path` and waits for its answer.
    std::string fetched(const fs::path& path) {
        answers.clear();
        fetch(path);
        if (!until([&] { return !answers.empty(); })) return "no answer";
        return answers.front();
    }
};

}  // namespace

// The phone names a file on a mount whose daemon stopped: the caller never waits on it. The file is looked at on a
// thread of its own and answered at its deadline; stuck checks are bounded; a link in the home into the mount leads
// its check there, where the share is used up; and once the daemon answers again, the files on the mount are
// fetched as any other, through the link too.
TEST_F(HungMountFetches, AFetchFromAHungMountIsAnsweredWithoutTheCallerWaiting) {
    put(root / "remote-source" / "report.txt");
    put(root / "remote-source" / "summary.txt");
    put(root / "home" / "notes.txt");
    StoppedMount mount(root / "remote-source", root / "home" / "Shared");
    fs::create_symlink(root / "home" / "Shared" / "report.txt", root / "home" / "report-link.txt");

    limits.fetches = 2;
    search.emplace(root / "home", std::vector<fs::path>{}, queue, limits);

    fetch(root / "home" / "Shared" / "report.txt");
    ASSERT_TRUE(until([] { return blockedSearchThreads() == 1; })) << "the check never reached the mount";
    EXPECT_TRUE(answers.empty());
    queue.advance(limits.fetchSeconds);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], FileSearch::slowText);

    // Two checks stuck in the mount: the next request for a file on it is refused at once rather than a third
    // thread started.
    fetch(root / "home" / "Shared" / "summary.txt");
    ASSERT_TRUE(until([] { return blockedSearchThreads() == 2; }));
    fetch(root / "home" / "Shared" / "report.txt");
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], FileSearch::busyText);

    // Through the link: counted against the mount it leads into, before anything touches it.
    fetch(root / "home" / "report-link.txt");
    ASSERT_TRUE(until([&] { return answers.size() == 3; }));
    EXPECT_EQ(answers[2], FileSearch::busyText);
    EXPECT_EQ(blockedSearchThreads(), 2);

    // The daemon answers again: the check still waiting hands over its file.
    mount.resume();
    ASSERT_TRUE(until([&] { return answers.size() == 4; }));
    EXPECT_EQ(answers[3], "summary.txt");
    ASSERT_TRUE(until([] { return blockedSearchThreads() == 0; }));
    queue.advance(limits.fetchSeconds);
    for (const fs::path& file : {root / "home" / "Shared" / "report.txt", root / "home" / "notes.txt"})
        EXPECT_EQ(fetched(file), file.filename().string());
    EXPECT_EQ(fetched(root / "home" / "report-link.txt"), "report.txt");
}

// Checks stuck in hung mounts use up those mounts' shares only, however many hang: a fetch through a link in the
// home into a hung mount is counted there, and fetches from the home's own disk and from a mount that answers are
// still checked, with no total that the stuck checks could fill.
TEST_F(HungMountFetches, AHungMountUsesUpOnlyItsOwnShareOfTheChecks) {
    put(root / "remote-source" / "report.txt");
    put(root / "other-source" / "slides.txt");
    put(root / "home" / "notes.txt");
    StoppedMount hung(root / "remote-source", root / "home" / "Shared");
    testsupport::BindMount other(root / "other-source", root / "home" / "Other");
    fs::create_directory_symlink(root / "home" / "Shared", root / "home" / "Documents");

    limits.fetches = 2;
    search.emplace(root / "home", std::vector<fs::path>{}, queue, limits);

    // Through the link, counted where it leads: the home's share stays free.
    for (int i = 0; i < 2; ++i) fetch(root / "home" / "Documents" / "report.txt");
    ASSERT_TRUE(until([] { return blockedSearchThreads() == 2; }));
    fetch(root / "home" / "Shared" / "report.txt");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], FileSearch::busyText);

    EXPECT_EQ(fetched(root / "home" / "notes.txt"), "notes.txt");
    EXPECT_EQ(fetched(root / "home" / "Other" / "slides.txt"), "slides.txt");
    EXPECT_EQ(fetched(root / "home" / "notes.txt"), "notes.txt") << "answered checks still counted";

    // The other mount stops too: its share fills, and the home's disk is still checked.
    other.stop();
    answers.clear();
    for (int i = 0; i < 3; ++i) fetch(root / "home" / "Other" / "slides.txt");
    ASSERT_TRUE(until([] { return blockedSearchThreads() == 4; }));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], FileSearch::busyText);
    EXPECT_EQ(fetched(root / "home" / "notes.txt"), "notes.txt") << "the stuck checks of two mounts held it back";

    // Both answer again: every stuck check ends with its file, and the shares are whole again.
    hung.resume();
    other.resume();
    ASSERT_TRUE(until([&] { return answers.size() == 5; }));
    std::vector<std::string> late(answers.begin() + 1, answers.end());
    std::sort(late.begin(), late.end());
    EXPECT_EQ(late, (std::vector<std::string>{"report.txt", "report.txt", "slides.txt", "slides.txt"}));
    for (const fs::path& file : {root / "home" / "Shared" / "report.txt", root / "home" / "Other" / "slides.txt",
                                 root / "home" / "Documents" / "report.txt", root / "home" / "notes.txt"})
        EXPECT_EQ(fetched(file), file.filename().string());
}
