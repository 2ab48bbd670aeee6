#include "Dunmere/ClipboardWatcher.h"

#include "Kelderin/base/Clock.h"
#include "Platform/Pasteboard/FakePasteboard.h"

#include <QBuffer>
#include <QImage>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

using dunmere::ClipboardWatcher;
using kelderin::Bytes;
namespace fs = std::filesystem;

namespace {

Bytes pngOf(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return Bytes(png.begin(), png.end());
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

void writeFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class ClipboardWatcherTest : public ::testing::Test {
protected:
    ClipboardWatcherTest() : queue_(clock_) {
        watcher_.send = [this](const std::string& text) { sent_.push_back(text); };
        watcher_.sendImage = [this](const fs::path& file) { images_.push_back(file); };
    }
    // One poll after a copy.
    void copyText(const std::string& text) {
        pasteboard_.copyText(text);
        queue_.advance(ClipboardWatcher::interval);
    }

    QTemporaryDir dir_;
    fs::path folder_ = fs::path(dir_.path().toStdString()) / "images";
    kelderin::FakeClock clock_;
    kelderin::ManualQueue queue_;
    platform::FakePasteboard pasteboard_;
    // Reads run on the same manual queue, so a poll ends with what it read.
    ClipboardWatcher watcher_{pasteboard_, queue_, folder_, std::shared_ptr<kelderin::Queue>(&queue_, [](auto*) {})};
    std::vector<std::string> sent_;
    std::vector<fs::path> images_;
};

TEST_F(ClipboardWatcherTest, SendsEachNewCopyOnceButNotWhatWasThereBeforeTheSession) {
    pasteboard_.copyText("before");
    watcher_.start();
    queue_.advance(ClipboardWatcher::interval);
    EXPECT_TRUE(sent_.empty());

    copyText("one");
    copyText("one");
    copyText("two");
    copyText("one");
    EXPECT_EQ(sent_, (std::vector<std::string>{"one", "two", "one"}));

    // A new session sends its first copy even when it equals the last one of the session before.
    watcher_.stop();
    copyText("three");
    EXPECT_EQ(sent_.size(), 3u) << "a stopped watcher polls nothing";
    watcher_.start();
    copyText("one");
    EXPECT_EQ(sent_.back(), "one");
    EXPECT_EQ(sent_.size(), 4u);
}

TEST_F(ClipboardWatcherTest, ThePeersTextIsNeverSentBack) {
    watcher_.start();
    watcher_.writeString("from phone");
    EXPECT_EQ(pasteboard_.text(), "from phone");
    queue_.advance(ClipboardWatcher::interval);
    copyText("from phone");
    EXPECT_TRUE(sent_.empty());

    // Too long for a clipboard message: nothing changes.
    watcher_.writeString(std::string(48'001, 'x'));
    EXPECT_EQ(pasteboard_.text(), "from phone");
}

TEST_F(ClipboardWatcherTest, ConcealedAndTransientCopiesStayHere) {
    watcher_.start();
    for (const auto& contents : std::vector<std::map<std::string, Bytes>>{
             {{"text/plain", bytesOf("hunter2")}, {"x-kde-passwordManagerHint", bytesOf("secret")}},
             {{"text/plain", bytesOf("hunter2")}, {"x-kde-passwordManagerHint", bytesOf("secret")}},
             {{"text/plain", bytesOf("pin")}, {"org.nspasteboard.ConcealedType", {}}},
             {{"text/plain", bytesOf("otp")}, {"org.nspasteboard.TransientType", {}}},
         }) {
        pasteboard_.copy(contents);
        queue_.advance(ClipboardWatcher::interval);
    }
    EXPECT_TRUE(sent_.empty());
    // A hint with another value marks nothing.
    pasteboard_.copy({{"text/plain", bytesOf("plain")}, {"x-kde-passwordManagerHint", bytesOf("public")}});
    queue_.advance(ClipboardWatcher::interval);
    EXPECT_EQ(sent_, (std::vector<std::string>{"plain"}));
}

TEST_F(ClipboardWatcherTest, ImagesGoAsPrivateFilesThatAreDeletedWhenDone) {
    watcher_.start();
    pasteboard_.copy({{"text/plain", bytesOf("caption")}, {"image/png", pngOf(4, 4)}});
    queue_.advance(ClipboardWatcher::interval);
    EXPECT_EQ(sent_, (std::vector<std::string>{"caption"})) << "text wins over an image";
    EXPECT_TRUE(images_.empty());

    pasteboard_.copy({{"image/png", pngOf(4, 4)}});
    queue_.advance(ClipboardWatcher::interval);
    ASSERT_EQ(images_.size(), 1u);
    const fs::path first = images_[0];
    EXPECT_EQ(first.parent_path(), folder_);
    EXPECT_EQ(first.filename().string().rfind("ostrel-clipboard-", 0), 0u);
    struct stat info {};
    ASSERT_EQ(::stat(first.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    watcher_.imageDone(first);
    EXPECT_FALSE(fs::exists(first));

    pasteboard_.copy({{"image/png", pngOf(8, 8)}});
    queue_.advance(ClipboardWatcher::interval);
    ASSERT_EQ(images_.size(), 2u);
    watcher_.stop();
    EXPECT_FALSE(fs::exists(images_[1])) << "the session's end deletes what is left";
}

TEST_F(ClipboardWatcherTest, AnImageOverTheLimitOrAPlantedLinkSendsNothing) {
    watcher_.start();
    pasteboard_.copy({{"image/png", Bytes(ClipboardWatcher::maxImageBytes + 1, 0)}});
    queue_.advance(ClipboardWatcher::interval);
    EXPECT_TRUE(images_.empty());

    // Another user planting a link where the folder goes must not receive the picture.
    const fs::path elsewhere = fs::path(dir_.path().toStdString()) / "elsewhere";
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, folder_);
    pasteboard_.copy({{"image/png", pngOf(4, 4)}});
    queue_.advance(ClipboardWatcher::interval);
    EXPECT_TRUE(images_.empty());
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(ClipboardWatcherTest, ThePeersImageIsPutOnTheClipboardAndItsFileDeleted) {
    const fs::path received = fs::path(dir_.path().toStdString()) / "ostrel-clipboard-x.png";
    writeFile(received, pngOf(3, 2));
    watcher_.start();
    watcher_.writeImage(received);
    EXPECT_FALSE(fs::exists(received));
    const auto png = pasteboard_.imagePNG();
    ASSERT_TRUE(png);
    EXPECT_EQ(QImage::fromData(png->data(), static_cast<int>(png->size())).size(), QSize(3, 2));
    queue_.advance(ClipboardWatcher::interval);
    EXPECT_TRUE(images_.empty()) << "the peer's image is not sent back";

    const fs::path junk = fs::path(dir_.path().toStdString()) / "junk.png";
    writeFile(junk, bytesOf("not an image"));
    const auto count = pasteboard_.changeCount();
    watcher_.writeImage(junk);
    EXPECT_FALSE(fs::exists(junk));
    EXPECT_EQ(pasteboard_.changeCount(), count);
}

}  // namespace
