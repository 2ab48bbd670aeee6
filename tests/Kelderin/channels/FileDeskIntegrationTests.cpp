// A file desk offering a file on a user-space file system (bindfs, on FUSE) whose daemon stops while the offer is
// hashed. Needs root and /dev/fuse.
#include "Kelderin/channels/FileDesk.h"

#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"
#include "TransferFiles.h"
#include "support/BindMount.h"
#include "support/Wait.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <fstream>

using namespace kelderin;
namespace fs = std::filesystem;

namespace {

// Whether a thread of the file pools sits in a read (its syscall, /proc/…/syscall, is pread64): the hashing began.
bool aFileThreadIsReading() {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string name, syscall;
        std::getline(std::ifstream(task.path() / "comm"), name);
        std::ifstream(task.path() / "syscall") >> syscall;
        if (name.rfind("ostrel-files", 0) == 0 && syscall == std::to_string(SYS_pread64)) return true;
    }
    return false;
}

}  // namespace

// The hashing hangs in the kernel: the offer is refused once it has read nothing for the time-out, and the device's
// count of unanswered offers falls back, so later fetches are not held up by it.
TEST(FileDeskMount, AnOfferWhoseHashingStopsMovingIsRefused) {
    QTemporaryDir scratch;
    const fs::path root = scratch.path().toStdString();
    fs::create_directories(root / "source");
    transferfiles::write(root / "source" / "report.bin", transferfiles::content(3 * FileTransfer::blockSize, 5));
    testsupport::BindMount mount(root / "source", root / "mount");
    FileDescriptor file = FileDescriptor::openRegularForReading(root / "mount" / "report.bin");
    ASSERT_TRUE(file.isOpen());
    mount.stop();

    FakeClock clock;
    const auto queue = std::make_shared<ManualQueue>(clock);
    // Its main queue is the test's; its file work runs on the mount's own pool, where the hashing hangs.
    FileDesk desk(root / "Received", std::nullopt, FileDesk::Environment{queue, nullptr, &clock});
    std::optional<std::optional<std::string>> verdict;
    desk.sendFile(std::move(file), "report.bin", [&](std::optional<std::string> refusal) { verdict = refusal; }, {}, "phone");
    EXPECT_EQ(desk.unanswered("phone"), 1u);
    // The time-out is for hashing that began and stopped; one still waiting for its turn is counted otherwise.
    ASSERT_TRUE(testsupport::waitFor(aFileThreadIsReading)) << "the hashing never reached the mount";
    ASSERT_TRUE(testsupport::waitFor([&] {
        queue->advance(FileSender::fileTimeout);
        return verdict.has_value();
    })) << "the hanging offer was never given up";
    EXPECT_EQ(*verdict, std::string(FileSender::stalledText));
    EXPECT_EQ(desk.unanswered("phone"), 0u);
    EXPECT_FALSE(desk.preparing());
}
