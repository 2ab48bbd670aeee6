#pragma once

#include "support/Wait.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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
    // Read from the mount table (the fifth field of a line is its mount point): nothing touches the mount itself.
    bool isMounted() const {
        std::ifstream table("/proc/self/mountinfo");
        for (std::string line; std::getline(table, line);) {
            std::istringstream fields(line);
            std::string field;
            for (int i = 0; i < 5 && fields >> field; ++i) {
            }
            if (field == point.string()) return true;
        }
        return false;
    }

    std::filesystem::path point;
    QProcess daemon;
};

}  // namespace testsupport
