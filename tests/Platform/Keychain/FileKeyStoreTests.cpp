#include "Platform/Keychain/FileKeyStore.h"
#include "Platform/Keychain/KeychainError.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using kelderin::Bytes;
using platform::FileKeyStore;
using platform::KeychainError;

namespace {

mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

}  // namespace

TEST(FileKeyStore, KeepsEachAccountInAFileOnlyTheUserCanReadAndReplacesItWhole) {
    QTemporaryDir scratch;
    const std::string folder = scratch.filePath("data/ostrel/keys/service").toStdString();
    FileKeyStore identity(folder, "device-identity-v2");
    FileKeyStore token(folder, "duckdns-token");
    EXPECT_EQ(identity.load(), std::nullopt);

    const Bytes first{'S', 0, 1, 2, 0xff};
    identity.save(first);
    token.save(Bytes{'t'});
    EXPECT_EQ(identity.load(), first);
    EXPECT_EQ(token.load(), (Bytes{'t'}));
    EXPECT_EQ(modeOf(identity.path()), 0600u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(scratch.filePath("data/ostrel").toStdString()), 0700u);

    // A save replaces the file by rename: a new inode, no leftovers beside it.
    struct stat before {}, after {};
    ASSERT_EQ(::stat(identity.path().c_str(), &before), 0);
    identity.save(Bytes{'S', 9});
    ASSERT_EQ(::stat(identity.path().c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(identity.load(), (Bytes{'S', 9}));
    EXPECT_EQ(QDir(QString::fromStdString(folder)).entryList(QDir::Files | QDir::Hidden).size(), 2);

    identity.remove();
    identity.remove();
    EXPECT_EQ(identity.load(), std::nullopt);
    EXPECT_EQ(token.load(), (Bytes{'t'}));
}

TEST(FileKeyStore, NarrowsALooseFolderAndRefusesLinksAndPathNames) {
    QTemporaryDir scratch;
    const std::string folder = scratch.filePath("keys").toStdString();
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    FileKeyStore store(folder, "paired-iphones");
    store.save(Bytes{'['});
    EXPECT_EQ(modeOf(folder), 0700u);

    // A link planted in place of the file is not followed.
    const std::string elsewhere = scratch.filePath("elsewhere").toStdString();
    FileKeyStore(scratch.path().toStdString(), "elsewhere").save(Bytes{'x'});
    store.remove();
    ASSERT_EQ(::symlink(elsewhere.c_str(), store.path().c_str()), 0);
    EXPECT_THROW(store.load(), KeychainError);

    for (const char* account : {"", ".", "..", ".hidden", "a/b", "../paired-macs"}) {
        try {
            FileKeyStore bad(folder, account);
            ADD_FAILURE() << "accepted account '" << account << "'";
        } catch (const KeychainError& e) {
            EXPECT_EQ(e.status(), EINVAL);
        }
    }
}
