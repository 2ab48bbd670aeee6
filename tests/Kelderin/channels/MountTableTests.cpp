#include "Kelderin/channels/MountTable.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using kelderin::MountTable;

namespace {

// A home on its own disk, a network share with a space in its name, a bindfs mount inside the home, a bind mount
// of that share elsewhere, a mount stacked on another at the same point, and lines that do not read.
constexpr const char* fixture =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "23 22 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
    "30 22 8:17 / /home rw,relatime shared:2 - ext4 /dev/sdb1 rw\n"
    "31 30 0:45 / /home/ann/My\\040Share rw,nosuid,nodev shared:40 - fuse.sshfs ann@box: rw,user_id=1000\n"
    "32 30 0:46 / /home/ann/mnt rw,nosuid,nodev shared:41 - fuse.bindfs /srv/data rw,user_id=1000\n"
    "33 22 0:45 /docs /media/docs rw,nosuid,nodev shared:40 - fuse.sshfs ann@box: rw,user_id=1000\n"
    "34 22 0:50 / /media/stack rw master:3 - tmpfs tmpfs rw\n"
    "35 34 0:51 / /media/stack rw - tmpfs tmpfs rw\n"
    "36 22 0:52 / /media/back\\134slash rw - tmpfs tmpfs rw\n"
    "not a mount line\n"
    "40 22 8:x / /broken rw - ext4 /dev/sdc rw\n"
    "41 22 8:33 / /nodash rw ext4 /dev/sdc rw\n";

}  // namespace

TEST(MountTable, ReadsDevicesMountPointsAndTypesAndSkipsLinesThatDoNotRead) {
    const auto mounts = MountTable::parse(fixture);
    ASSERT_EQ(mounts.size(), 9u);
    EXPECT_EQ(mounts[0], (MountTable::Mount{makedev(8, 1), "/", "ext4"}));
    EXPECT_EQ(mounts[3], (MountTable::Mount{makedev(0, 45), "/home/ann/My Share", "fuse.sshfs"}));
    EXPECT_EQ(mounts[4].type, "fuse.bindfs");
    EXPECT_EQ(mounts[8].mountPoint, "/media/back\\slash");
}

TEST(MountTable, APathIsOnTheMountWithTheLongestMountPointAboveItLexically) {
    MountTable table(MountTable::parse(fixture));
    const struct {
        const char* path;
        dev_t device;
        const char* mountPoint;
    } cases[] = {
        {"/etc/passwd", makedev(8, 1), "/"},
        {"/home", makedev(8, 17), "/home"},
        {"/home/ann/notes.txt", makedev(8, 17), "/home"},
        // Whole components only: "/homework" is not under "/home".
        {"/homework/a", makedev(8, 1), "/"},
        {"/home/ann/My Share/report.pdf", makedev(0, 45), "/home/ann/My Share"},
        {"/home/ann/My Shared/report.pdf", makedev(8, 17), "/home"},
        // Nested in the home, and reached through "..", "." and doubled slashes without a look at the disk.
        {"/home/ann/mnt/big.iso", makedev(0, 46), "/home/ann/mnt"},
        {"/home/ann/docs/../mnt/./sub//big.iso", makedev(0, 46), "/home/ann/mnt"},
        {"/home/ann/mnt/../notes.txt", makedev(8, 17), "/home"},
        {"/home/ann/mnt/", makedev(0, 46), "/home/ann/mnt"},
        // A bind mount of the share names the share's device.
        {"/media/docs/a.txt", makedev(0, 45), "/media/docs"},
        // Of two mounts at one point, the one on top.
        {"/media/stack/x", makedev(0, 51), "/media/stack"},
        {"/media/back\\slash/x", makedev(0, 52), "/media/back\\slash"},
    };
    for (const auto& item : cases) {
        const auto mount = table.mountOf(item.path);
        ASSERT_TRUE(mount) << item.path;
        EXPECT_EQ(mount->device, item.device) << item.path;
        EXPECT_EQ(mount->mountPoint, item.mountPoint) << item.path;
    }
    EXPECT_FALSE(MountTable(std::vector<MountTable::Mount>{}).mountOf("/etc/passwd"));
}

// The process's own table: the root is always on it, a relative path is taken from the working directory, and a
// path that does not exist is placed without being looked at.
TEST(MountTable, ReadsTheProcesssOwnTable) {
    auto& table = MountTable::process();
    const auto root = table.mountOf("/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->mountPoint, "/");
    const auto proc = table.mountOf("/proc/self/status");
    ASSERT_TRUE(proc);
    EXPECT_EQ(proc->mountPoint, "/proc");
    EXPECT_EQ(proc->type, "proc");
    EXPECT_TRUE(table.mountOf("no/such/file"));
    EXPECT_TRUE(table.mountOf("/no/such/place/at/all"));
}

// A table read from a file is read again on refresh: a mount made since is seen.
TEST(MountTable, ReadsItsFileAgainOnRefresh) {
    const auto path = std::filesystem::temp_directory_path() / ("mountinfo-" + std::to_string(::getpid()));
    const auto write = [&](const std::string& text) {
        std::ofstream out(path, std::ios::trunc);
        out << text;
    };
    write("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
    MountTable table(path);
    EXPECT_EQ(table.mountOf("/mnt/usb/a")->device, makedev(8, 1));
    write("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n50 22 8:49 / /mnt/usb rw - vfat /dev/sdd1 rw\n");
    table.refresh();
    EXPECT_EQ(table.mountOf("/mnt/usb/a")->device, makedev(8, 49));
    std::filesystem::remove(path);
}

// The process's table sees a mount made after it was read, unasked: the kernel signals the change. Run in a child
// with a mount namespace of its own, so nothing outside the test sees the mount.
TEST(MountTable, SeesAMountMadeSinceItWasRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(2);
        char folder[] = "/tmp/mount-table-XXXXXX";
        if (!::mkdtemp(folder)) ::_exit(3);
        const std::string inside = std::string(folder) + "/a/b";
        int failed = 0;
        {
            MountTable table;
            if (!table.mountOf(inside) || table.mountOf(inside)->mountPoint == folder) failed = 4;
            if (::mount("none", folder, "tmpfs", 0, "size=64k") != 0) failed = 5;
            const auto mount = table.mountOf(inside);
            if (!failed && (!mount || mount->mountPoint != folder || mount->type != "tmpfs")) failed = 6;
            ::umount(folder);
            const auto gone = table.mountOf(inside);
            if (!failed && (!gone || gone->mountPoint == folder)) failed = 7;
        }
        ::rmdir(folder);
        ::_exit(failed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no namespace, 4: placed wrong before, 5: no mount, 6: not seen, 7: still seen";
}

// A path's links followed one component at a time, in a folder tree whose "mnt" and "share" folders the table calls
// mounts: the path and the file system each case leads to, or why it does not resolve. Every prefix is handed over
// before it is looked at, so a caller that stops at a mount never reaches into it.
TEST(MountTable, ResolvesAPathsLinksOnePrefixAtATimeToTheFileSystemItLeadsTo) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("mount-resolve-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path home = root / "home";
    fs::create_directories(home / "Documents");
    fs::create_directories(root / "mnt" / "sub");
    fs::create_directories(root / "share");
    std::ofstream(home / "Documents" / "notes.txt") << "notes";
    std::ofstream(root / "mnt" / "sub" / "big.iso") << "big";
    std::ofstream(root / "share" / "slides.txt") << "slides";
    fs::create_directory_symlink(root / "mnt", home / "Mounted");           // absolute, into a mount
    fs::create_directory_symlink("../share", home / "Shared");              // relative, into another
    fs::create_symlink("Mounted/sub/big.iso", home / "big-link");           // through another link
    fs::create_symlink(root / "mnt" / "sub" / ".." / ".." / "home" / "Documents" / "notes.txt",
                       root / "mnt" / "back-home");                          // out of the mount again
    fs::create_symlink("loop-b", home / "loop-a");
    fs::create_symlink("loop-a", home / "loop-b");
    const dev_t disk = makedev(8, 1), mnt = makedev(0, 60), share = makedev(0, 61);
    MountTable table(std::vector<MountTable::Mount>{
        {disk, "/", "ext4"}, {mnt, (root / "mnt").native(), "fuse.bindfs"}, {share, (root / "share").native(), "nfs4"}});

    const struct {
        fs::path path;
        fs::path resolved;  // empty: does not resolve
        dev_t device;
        int error;
    } cases[] = {
        {home / "Documents" / "notes.txt", home / "Documents" / "notes.txt", disk, 0},
        {home / "Documents" / ".." / "Documents" / "." / "notes.txt", home / "Documents" / "notes.txt", disk, 0},
        {home / "Mounted" / "sub" / "big.iso", root / "mnt" / "sub" / "big.iso", mnt, 0},
        {home / "Shared" / "slides.txt", root / "share" / "slides.txt", share, 0},
        {home / "big-link", root / "mnt" / "sub" / "big.iso", mnt, 0},
        {home / "Mounted" / "back-home", home / "Documents" / "notes.txt", disk, 0},
        // ".." after a link climbs from where the link leads, as the kernel does.
        {home / "Mounted" / ".." / "share" / "slides.txt", root / "share" / "slides.txt", share, 0},
        {home / "Documents" / "missing.txt", {}, 0, ENOENT},
        {home / "Documents" / "notes.txt" / "x", {}, 0, ENOTDIR},
        {home / "loop-a", {}, 0, ELOOP},
    };
    for (const auto& item : cases) {
        const auto resolved = table.resolve(item.path, [](const std::string&, const auto&) { return true; });
        EXPECT_EQ(resolved.error, item.error) << item.path;
        if (item.error) continue;
        EXPECT_EQ(resolved.path, item.resolved.native()) << item.path;
        ASSERT_TRUE(resolved.mount) << item.path;
        EXPECT_EQ(resolved.mount->device, item.device) << item.path;
    }

    // Stopped where the path enters the mount: nothing inside it was looked at, and the last prefix handed over is
    // the mount's own root, named as the link leads.
    std::vector<std::pair<std::string, dev_t>> entered;
    const auto stopped = table.resolve(home / "big-link", [&](const std::string& prefix, const auto& mount) {
        entered.emplace_back(prefix, mount ? mount->device : 0);
        return !mount || mount->device != mnt;
    });
    EXPECT_EQ(stopped.error, ECANCELED);
    ASSERT_FALSE(entered.empty());
    EXPECT_EQ(entered.back(), std::make_pair((root / "mnt").native(), mnt));
    for (std::size_t i = 0; i + 1 < entered.size(); ++i) EXPECT_EQ(entered[i].second, disk) << entered[i].first;
    fs::remove_all(root);
}
