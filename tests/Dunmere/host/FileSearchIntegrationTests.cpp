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

// The phone names a file on a mount whose daemon stopped: the caller never waits on it. The file, or a link into
// the mount, is looked at on a thread of its own and answered at its deadline; stuck checks are bounded; and once
// the daemon answers again, the files on the mount are fetched as any other.
TEST_F(HungMount, AFetchFromAHungMountIsAnsweredWithoutTheCallerWaiting) {
    put(root / "remote-source" / "report.txt");
    put(root / "home" / "notes.txt");
    StoppedMount mount(root / "remote-source", root / "home" / "Shared");
    fs::create_symlink(root / "home" / "Shared" / "report.txt", root / "home" / "report-link.txt");

    FileSearch::Limits limits;
    limits.fetches = 2;
    FileSearch search(root / "home", {}, queue, limits);
    std::vector<std::string> answers;
    const auto fetch = [&](const fs::path& path) {
        search.fetch(path.string(), [&](FileSearch::Fetched fetched) {
            const auto* reason = std::get_if<std::string>(&fetched);
            answers.push_back(reason ? *reason : std::get<FileSearch::Fetchable>(fetched).path.filename().string());
        });
        queue.runPending();
    };

    fetch(root / "home" / "Shared" / "report.txt");
    ASSERT_TRUE(until([] { return blockedSearchThreads() == 1; })) << "the check never reached the mount";
    EXPECT_TRUE(answers.empty());
    queue.advance(limits.fetchSeconds);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], FileSearch::slowText);

    // Two checks stuck: the next request is refused at once rather than a third thread started.
    fetch(root / "home" / "report-link.txt");
    ASSERT_TRUE(until([] { return blockedSearchThreads() == 2; }));
    fetch(root / "home" / "notes.txt");
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], FileSearch::busyText);

    // The daemon answers again: the check still waiting hands over the file behind the link.
    mount.resume();
    ASSERT_TRUE(until([&] { return answers.size() == 3; }));
    EXPECT_EQ(answers[2], "report.txt");
    ASSERT_TRUE(until([] { return blockedSearchThreads() == 0; }));
    queue.advance(limits.fetchSeconds);
    answers.clear();
    for (const fs::path& file : {root / "home" / "Shared" / "report.txt", root / "home" / "notes.txt"}) {
        fetch(file);
        ASSERT_TRUE(until([&] { return !answers.empty(); }));
        EXPECT_EQ(std::exchange(answers, {}), std::vector<std::string>{file.filename().string()});
    }
}
