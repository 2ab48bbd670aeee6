#pragma once

#include "Dunmere/host/FileSearch.h"
#include "support/Wait.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>

namespace testsupport {

// A bindfs mount of `source` at `mountPoint` (a user-space file system, on FUSE) for as long as the object lives.
// stop() stops its daemon with SIGSTOP: every call into the mount then hangs in the kernel, as on a dead network
// server. On destruction the daemon is resumed and the mount goes, so nothing stays stuck after the test. Needs
// root and /dev/fuse.
struct BindMount {
    BindMount(const std::filesystem::path& source, const std::filesystem::path& mountPoint) : point(mountPoint) {
        std::filesystem::create_directories(mountPoint);
        daemon.start("bindfs", {"-f", QString::fromStdString(source.string()), QString::fromStdString(point.string())});
        EXPECT_TRUE(daemon.waitForStarted()) << "bindfs is missing (scripts/deps.sh installs it)";
        EXPECT_TRUE(testsupport::waitFor([&] { return isMounted(); })) << "bindfs did not mount";
    }
    ~BindMount() {
        resume();
        if (QProcess::execute("fusermount", {"-u", QString::fromStdString(point.string())}) != 0)
            QProcess::execute("umount", {"-l", QString::fromStdString(point.string())});
        daemon.waitForFinished(10000);
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;

    void stop() { ::kill(pid_t(daemon.processId()), SIGSTOP); }
    void resume() { ::kill(pid_t(daemon.processId()), SIGCONT); }
    // Read from the mount table: nothing touches the mount itself.
    bool isMounted() const {
        const auto mounts = dunmere::FileSearch::remoteMounts();
        return std::find(mounts.begin(), mounts.end(), point.string()) != mounts.end();
    }

    std::filesystem::path point;
    QProcess daemon;
};

}  // namespace testsupport
