#include "Kelderin/channels/FileReceiver.h"

#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Date.h"
#include "Kelderin/base/Queue.h"
#include "TransferFiles.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <ctime>

using namespace kelderin;
using namespace kelderin::FileTransfer;
using State = TransferProgress::State;
namespace fs = std::filesystem;

namespace {

const UUID firstID = *UUID::parse("0B5E9D7C-1A2B-4C3D-8E9F-A0B1C2D3E4F5");
const UUID secondID = *UUID::parse("11111111-2222-4333-8444-555555555555");

// A reply of the receiver in a few words: "accept 0 1", "verified 2", "refuse Declined", "done true".
std::string describe(const Bytes& message) {
    switch (kindOf(message).value_or(Kind::manifest)) {
    case Kind::accept: {
        std::string text = "accept";
        const auto accept = decodeBody<Accept>(message);
        for (auto block : accept->have) text += " " + std::to_string(block);
        return text;
    }
    case Kind::refuse: return "refuse " + decodeBody<Refuse>(message)->reason;
    case Kind::verified: return "verified " + std::to_string(decodeBody<BlockReply>(message)->block);
    case Kind::resend: return "resend " + std::to_string(decodeBody<BlockReply>(message)->block);
    case Kind::done: return std::string("done ") + (decodeBody<Done>(message)->ok ? "true" : "false");
    case Kind::cancel: return "cancel " + decodeBody<BlockReply>(message)->id.text();
    default: return "unexpected kind " + std::to_string(message.empty() ? -1 : message[0]);
    }
}

class FileReceiverTest : public ::testing::Test {
protected:
    void SetUp() override { receiver = makeReceiver(folder); }
    // Work left on the manual queue holds the queue itself (where it will report back).
    void TearDown() override { queue->runPending(); }

    std::shared_ptr<FileReceiver> makeReceiver(const fs::path& in) {
        auto made = FileReceiver::create(in, [this](Bytes message) {
            events.push_back(describe(message));
            replies.push_back(describe(message));
        }, {queue, queue, &clock, partialCap});
        made->onProgress = [this](const TransferProgress& row) {
            rows.push_back(row);
            events.push_back("row " + row.detail());
        };
        made->onFile = [this](const fs::path& path, const Manifest& manifest) {
            saved.push_back(path);
            events.push_back("file " + manifest.name);
        };
        return made;
    }

    bool offer(const Manifest& manifest) { return receiver->handle(encodeMessage(Kind::manifest, manifest)); }
    void sendBlock(const Manifest& manifest, const Bytes& bytes, std::int64_t block) {
        for (const Bytes& chunk : transferfiles::blockChunks(manifest, bytes, block)) ASSERT_TRUE(receiver->handle(chunk));
    }
    void sendAll(const Manifest& manifest, const Bytes& bytes) {
        for (std::int64_t block = 0; block < manifest.blockCount(); ++block) sendBlock(manifest, bytes, block);
    }
    std::vector<std::string> takeReplies() { return std::exchange(replies, {}); }
    fs::path partial(const Manifest& manifest) const { return receiver->partialPath(manifest.fileHash); }
    fs::path resumeList(const Manifest& manifest) const { return receiver->resumeListPath(manifest.fileHash); }

    // Files on the disk carry real times; the fake clock starts at the real time so the two agree.
    FakeClock clock{static_cast<double>(::time(nullptr))};
    std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>(clock);
    std::int64_t partialCap = 0;
    QTemporaryDir dir;
    fs::path folder = fs::path(dir.path().toStdString()) / "Received";
    std::shared_ptr<FileReceiver> receiver;
    std::vector<std::string> replies;
    std::vector<std::string> events;
    std::vector<TransferProgress> rows;
    std::vector<fs::path> saved;
};

}  // namespace

TEST_F(FileReceiverTest, ReceivesFilesOfEverySizeAndCleansUpItsResumeData) {
    for (const std::int64_t size : {std::int64_t{0}, std::int64_t{1}, blockSize + 1}) {
        SCOPED_TRACE(size);
        const Bytes bytes = transferfiles::content(size, static_cast<std::uint32_t>(size));
        const Manifest manifest = transferfiles::manifestOf(bytes, UUID::random(), "data " + std::to_string(size));
        ASSERT_TRUE(offer(manifest));
        sendAll(manifest, bytes);
        queue->runPending();

        std::vector<std::string> expected{"accept"};
        for (std::int64_t block = 0; block < manifest.blockCount(); ++block) expected.push_back("verified " + std::to_string(block));
        expected.push_back("done true");
        EXPECT_EQ(takeReplies(), expected);
        ASSERT_FALSE(saved.empty());
        EXPECT_EQ(saved.back(), folder / manifest.name);
        EXPECT_EQ(transferfiles::read(saved.back()), bytes);
        EXPECT_EQ(rows.back(), (TransferProgress{manifest.id, manifest.name, size, size, false, State::done()}));
        EXPECT_FALSE(fs::exists(partial(manifest)));
        EXPECT_FALSE(fs::exists(resumeList(manifest)));
    }
}

TEST_F(FileReceiverTest, ChecksTheWholeFileOffTheHandlingThreadAndReportsInOrder) {
    const Bytes bytes = transferfiles::content(blockSize + 1);
    const Manifest manifest = transferfiles::manifestOf(bytes, firstID, "data.bin");
    offer(manifest);
    sendAll(manifest, bytes);
    // Every block is verified; the whole-file check waits on the worker queue.
    EXPECT_EQ(takeReplies(), (std::vector<std::string>{"accept", "verified 0", "verified 1"}));
    EXPECT_TRUE(saved.empty());
    EXPECT_EQ(rows.back().bytesDone, blockSize + 1);
    EXPECT_EQ(rows.back().state, State::sending());
    // Only verified blocks count: 0, then block 0, then both.
    std::vector<std::int64_t> done;
    for (const auto& row : rows) done.push_back(row.bytesDone);
    EXPECT_EQ(done, (std::vector<std::int64_t>{0, blockSize, blockSize + 1}));

    events.clear();
    queue->runPending();
    // The owner hears of the file before the row turns done, and the sender last.
    EXPECT_EQ(events, (std::vector<std::string>{"file data.bin", "row Saved", "done true"}));
}

TEST_F(FileReceiverTest, AnOfferOfContentBeingCheckedWaitsForTheCheck) {
    const Bytes bytes = transferfiles::content(blockSize + 1);
    const Manifest manifest = transferfiles::manifestOf(bytes, firstID, "data.bin");
    offer(manifest);
    sendAll(manifest, bytes);
    takeReplies();
    // The same file offered again while it is checked must not reopen the file that is about to move; of two
    // such offers the newer counts, as it would replace the older.
    offer(manifest);
    Manifest again = manifest;
    again.id = secondID;
    offer(again);
    EXPECT_TRUE(replies.empty());
    queue->runPending();
    EXPECT_EQ(takeReplies(), (std::vector<std::string>{"done true", "accept"})) << "then taken as a new file";
    EXPECT_EQ(transferfiles::read(folder / "data.bin"), bytes);
}

TEST_F(FileReceiverTest, TheMainThreadRunsWhileALargeFileIsChecked) {
    // Real threads: the receiver lives on the main thread and checks on a serial queue.
    const auto worker = std::make_shared<SerialQueue>("check");
    receiver = FileReceiver::create(folder, [this](Bytes message) { replies.push_back(describe(message)); },
                                    {Queue::sharedMain(), worker});
    bool done = false;
    receiver->onFile = [&](const fs::path&, const Manifest&) { done = true; };
    const Bytes bytes = transferfiles::content(4 * blockSize);
    const Manifest manifest = transferfiles::manifestOf(bytes, firstID, "large.bin");
    offer(manifest);
    for (std::int64_t block = 0; block + 1 < manifest.blockCount(); ++block) sendBlock(manifest, bytes, block);

    // However fast the disk, the check stays pending until the main thread has shown it is not held up:
    // the worker first waits for a tick of a main-thread timer.
    std::atomic<bool> ticked = false;
    const auto release = [&] {
        ticked = true;
        ticked.notify_all();
    };
    const std::shared_ptr<void> releaseOnExit(nullptr, [&](void*) { release(); });
    worker->post([&] { ticked.wait(false); });
    int ticksDuringCheck = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (done) return;
        ++ticksDuringCheck;
        release();
    });
    timer.start(1);
    sendBlock(manifest, bytes, manifest.blockCount() - 1);
    EXPECT_FALSE(done) << "the last block's handling returned before the whole file was read again";
    ASSERT_TRUE(testsupport::waitFor([&] { return done; }, 30'000));
    EXPECT_GT(ticksDuringCheck, 0);
    EXPECT_EQ(replies.back(), "done true");
    EXPECT_EQ(transferfiles::read(folder / "large.bin"), bytes);
}

TEST_F(FileReceiverTest, RefusesOffersThatBreakTheRules) {
    const Bytes bytes = transferfiles::content(blockSize + 1);
    const Manifest good = transferfiles::manifestOf(bytes, firstID, "data.bin");
    const std::vector<std::pair<const char*, std::function<void(Manifest&)>>> cases{
        {"negative size", [](Manifest& m) { m.size = -1; }},
        {"beyond the largest size", [](Manifest& m) {
             m.size = maxFileSize + 1;
             m.blockHashes.assign(static_cast<std::size_t>(blockCountFor(maxFileSize + 1)), Bytes(32));
         }},
        {"31-byte file digest", [](Manifest& m) { m.fileHash.pop_back(); }},
        {"33-byte block digest", [](Manifest& m) { m.blockHashes[1].push_back(0); }},
        {"one block digest too many", [](Manifest& m) { m.blockHashes.push_back(Bytes(32)); }},
        {"one block digest too few", [](Manifest& m) { m.blockHashes.pop_back(); }},
    };
    for (const auto& [what, spoil] : cases) {
        SCOPED_TRACE(what);
        Manifest manifest = good;
        spoil(manifest);
        EXPECT_TRUE(offer(manifest));
        EXPECT_EQ(takeReplies(), (std::vector<std::string>{"refuse Bad file details"}));
    }
    EXPECT_TRUE(rows.empty());
    EXPECT_FALSE(fs::exists(folder)) << "nothing is created for a refused offer";

    // Messages it does not act on: an undecodable offer, the sender's kinds, an unknown kind.
    const Bytes undecodable{static_cast<std::uint8_t>(Kind::manifest), '{', '}'};
    EXPECT_FALSE(receiver->handle(undecodable));
    EXPECT_FALSE(receiver->handle(encodeMessage(Kind::accept, Accept{firstID, {}})));
    EXPECT_FALSE(receiver->handle(encodeMessage(Kind::done, Done{firstID, true})));
    EXPECT_FALSE(receiver->handle(Bytes{9, '{', '}'}));
    EXPECT_FALSE(receiver->handle(encodeMessage(Kind::cancel, BlockReply{firstID, -1})));
    EXPECT_TRUE(replies.empty());
}

TEST_F(FileReceiverTest, SavesUnderACleanFreeNameAndNeverReplacesAFile) {
    fs::create_directories(folder);
    transferfiles::write(folder / "report.pdf", Bytes{'o', 'n', 'e'});
    transferfiles::write(folder / "report 2.pdf", Bytes{'t', 'w', 'o'});
    transferfiles::write(folder / "notes", Bytes{'n'});
    transferfiles::write(folder / "passwd", Bytes{'p'});
    fs::create_symlink(folder / "nowhere", folder / "photo.jpg");  // a dangling link still holds its name
    std::vector<std::string> askedFor;
    receiver->shouldAccept = [&](const Manifest& manifest, FileReceiver::Reply reply) {
        askedFor.push_back(manifest.name);
        reply(true);
    };
    const std::vector<std::pair<std::string, std::string>> cases{
        {"report.pdf", "report 3.pdf"},
        {"notes", "notes 2"},
        {"photo.jpg", "photo 2.jpg"},
        {"../../etc/passwd", "passwd 2"},
        {"...", "file"},
    };
    std::uint32_t seed = 10;
    for (const auto& [offered, expected] : cases) {
        SCOPED_TRACE(offered);
        const Bytes bytes = transferfiles::content(5, ++seed);
        const Manifest manifest = transferfiles::manifestOf(bytes, UUID::random(), offered);
        offer(manifest);
        sendAll(manifest, bytes);
        queue->runPending();
        ASSERT_FALSE(saved.empty());
        EXPECT_EQ(saved.back(), folder / expected);
        EXPECT_EQ(transferfiles::read(saved.back()), bytes);
    }
    EXPECT_EQ(askedFor, (std::vector<std::string>{"report.pdf", "notes", "photo.jpg", "passwd", "file"}));
    EXPECT_EQ(transferfiles::read(folder / "report.pdf"), (Bytes{'o', 'n', 'e'}));
    EXPECT_EQ(transferfiles::read(folder / "report 2.pdf"), (Bytes{'t', 'w', 'o'}));
    EXPECT_TRUE(fs::is_symlink(folder / "photo.jpg"));
    EXPECT_FALSE(fs::exists(folder / "nowhere"));
    EXPECT_EQ(FileReceiver::numberedName("archive.tar.gz", 2), "archive.tar 2.gz");
}

TEST_F(FileReceiverTest, IgnoresChunksOutsideTheTransfer) {
    const Bytes bytes = transferfiles::content(blockSize + 10);
    const Manifest manifest = transferfiles::manifestOf(bytes, firstID, "data.bin");
    offer(manifest);
    sendBlock(manifest, bytes, 0);
    takeReplies();
    const Bytes before = *transferfiles::read(partial(manifest));

    const Bytes junk(8, 0xEE);
    const auto chunk = [&](std::uint32_t block, std::uint32_t offset, ByteView data) {
        return encodeChunk({firstID, block, offset, data});
    };
    // Acted on (true) but without effect.
    EXPECT_TRUE(receiver->handle(chunk(0, 0, junk))) << "a verified block";
    EXPECT_TRUE(receiver->handle(chunk(2, 0, junk))) << "a block past the last";
    EXPECT_TRUE(receiver->handle(chunk(1, 5, junk))) << "data past the block's end";
    EXPECT_TRUE(receiver->handle(chunk(1, 0xFFFFFFFF, junk))) << "an offset that would overflow";
    // Not handled at all.
    Bytes header = chunk(1, 0, junk);
    header.resize(chunkHeaderSize);
    EXPECT_FALSE(receiver->handle(header)) << "no data byte";
    EXPECT_FALSE(receiver->handle(encodeChunk({secondID, 1, 0, junk}))) << "an unknown transfer";
    EXPECT_EQ(transferfiles::read(partial(manifest)), before);
    EXPECT_TRUE(replies.empty());

    sendBlock(manifest, bytes, 1);
    queue->runPending();
    EXPECT_EQ(takeReplies(), (std::vector<std::string>{"verified 1", "done true"}));
    EXPECT_EQ(transferfiles::read(folder / "data.bin"), bytes);
}

TEST_F(FileReceiverTest, AsksAgainForACorruptedBlock) {
    const Bytes bytes = transferfiles::content(2 * blockSize);
    const Manifest manifest = transferfiles::manifestOf(bytes, firstID, "data.bin");
    offer(manifest);
    sendBlock(manifest, bytes, 0);
    auto chunks = transferfiles::blockChunks(manifest, bytes, 1);
    chunks[3][chunkHeaderSize + 100] ^= 0x01;
    for (const Bytes& message : chunks) receiver->handle(message);
    EXPECT_EQ(takeReplies(), (std::vector<std::string>{"accept", "verified 0", "resend 1"}));
    EXPECT_EQ(rows.back().bytesDone, blockSize) << "a bad block counts for nothing";

    sendBlock(manifest, bytes, 1);
    queue->runPending();
    EXPECT_EQ(takeReplies(), (std::vector<std::string>{"verified 1", "done true"}));
    EXPECT_EQ(transferfiles::read(folder / "data.bin"), bytes);
}

TEST_F(FileReceiverTest, ResumesFromTheVerifiedBlocksAfterARestart) {
    const Bytes bytes = transferfiles::content(3 * blockSize);
    const Manifest manifest = transferfiles::manifestOf(bytes, firstID, "data.bin");
    offer(manifest);
    sendBlock(manifest, bytes, 0);
    sendBlock(manifest, bytes, 1);
    EXPECT_FALSE(fs::exists(resumeList(manifest))) << "lists are written on the work queue";
    queue->runPending();
    EXPECT_EQ(transferfiles::read(resumeList(manifest)), (Bytes{'[', '0', ',', '1', ']'}));
    struct stat attributes {};
    ASSERT_EQ(::stat(partial(manifest).c_str(), &attributes), 0);
    EXPECT_EQ(attributes.st_mode & 0777, 0600u) << "partial data are the user's alone";

    // The application restarts; the sender offers the same file again.
    receiver = makeReceiver(folder);
    int asked = 0;
    receiver->shouldAccept = [&](const Manifest&, FileReceiver::Reply reply) {
        ++asked;
        reply(true);
    };
    replies.clear();
    rows.clear();
    offer(manifest);
    EXPECT_EQ(asked, 0) << "a resume needs no new consent";
    EXPECT_EQ(takeReplies(), (std::vector<std::string>{"accept 0 1"}));
    EXPECT_EQ(rows.back().bytesDone, 8'388'608);
    sendBlock(manifest, bytes, 2);
    queue->runPending();
    EXPECT_EQ(takeReplies(), (std::vector<std::string>{"verified 2", "done true"}));
    EXPECT_EQ(transferfiles::read(folder / "data.bin"), bytes);

    // A partial file without a readable resume list goes to the accept rule and is reused, not truncated.
    const Bytes other = transferfiles::content(2 * blockSize, 7);
    const Manifest second = transferfiles::manifestOf(other, secondID, "other.bin");
    offer(second);
    sendBlock(second, other, 0);
    queue->runPending();
    receiver = makeReceiver(folder);
    receiver->shouldAccept = [&](const Manifest&, FileReceiver::Reply reply) {
        ++asked;
        reply(true);
    };
    fs::remove(resumeList(second));
    replies.clear();
    asked = 0;
    offer(second);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(takeReplies(), (std::vector<std::string>{"accept"}));
    EXPECT_EQ(fs::file_size(partial(second)), static_cast<std::uintmax_t>(blockSize));
}

TEST_F(FileReceiverTest, CancelKeepsThePartialDataAndANewOfferResumes) {
    const Bytes bytes = transferfiles::content(2 * blockSize);
    const Manifest manifest = transferfiles::manifestOf(bytes, firstID, "data.bin");
    offer(manifest);
    sendBlock(manifest, bytes, 0);
    EXPECT_TRUE(receiver->handle(encodeMessage(Kind::cancel, BlockReply{firstID, -1})));
    queue->runPending();
    EXPECT_EQ(rows.back().state, State::failed("Cancelled"));
    EXPECT_TRUE(fs::exists(partial(manifest)));
    EXPECT_TRUE(fs::exists(resumeList(manifest)));
    EXPECT_FALSE(receiver->handle(transferfiles::blockChunks(manifest, bytes, 1)[0])) << "the transfer has ended";

    takeReplies();
    offer(manifest);
    EXPECT_EQ(takeReplies(), (std::vector<std::string>{"accept 0"}));
}

TEST_F(FileReceiverTest, ASecondOfferOfTheSameContentReplacesTheFirst) {
    const Bytes bytes = transferfiles::content(2 * blockSize);
    const Manifest first = transferfiles::manifestOf(bytes, firstID, "data.bin");
    Manifest second = first;
    second.id = secondID;
    offer(first);
    sendBlock(first, bytes, 0);
    offer(second);
    EXPECT_EQ(takeReplies(), (std::vector<std::string>{"accept", "verified 0", "accept 0"}));
    EXPECT_FALSE(receiver->handle(transferfiles::blockChunks(first, bytes, 1)[0])) << "the first transfer is gone";
    sendBlock(second, bytes, 1);
    queue->runPending();
    EXPECT_EQ(takeReplies(), (std::vector<std::string>{"verified 1", "done true"}));
}

TEST_F(FileReceiverTest, TheAcceptRuleMayAnswerLaterOrDecline) {
    const Bytes bytes = transferfiles::content(10);
    const Manifest manifest = transferfiles::manifestOf(bytes, firstID, "data.bin");
    std::vector<FileReceiver::Reply> pending;
    receiver->shouldAccept = [&](const Manifest&, FileReceiver::Reply reply) { pending.push_back(std::move(reply)); };
    offer(manifest);
    Manifest other = transferfiles::manifestOf(transferfiles::content(10, 2), secondID, "other.bin");
    offer(other);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_TRUE(replies.empty());

    pending[1](false);
    pending[0](true);
    pending[0](false);  // a second answer to one offer changes nothing
    EXPECT_EQ(takeReplies(), (std::vector<std::string>{"refuse Declined", "accept"}));

    // An answer that comes after the receiver is gone does nothing.
    offer(transferfiles::manifestOf(transferfiles::content(10, 3), UUID::random(), "late.bin"));
    ASSERT_EQ(pending.size(), 3u);
    receiver.reset();
    pending[2](true);
    EXPECT_TRUE(replies.empty());
}

TEST_F(FileReceiverTest, AFileThatFailsTheWholeCheckIsDeleted) {
    const Bytes bytes = transferfiles::content(blockSize + 3);
    Manifest manifest = transferfiles::manifestOf(bytes, firstID, "data.bin");
    manifest.fileHash = Crypto::sha256(asBytes("something else"));
    offer(manifest);
    sendAll(manifest, bytes);
    queue->runPending();
    EXPECT_EQ(takeReplies(), (std::vector<std::string>{"accept", "verified 0", "verified 1", "done false"}));
    EXPECT_EQ(rows.back().state, State::failed("The file didn't check out"));
    EXPECT_TRUE(saved.empty());
    EXPECT_FALSE(fs::exists(folder / "data.bin"));
    EXPECT_FALSE(fs::exists(partial(manifest)));
    EXPECT_FALSE(fs::exists(resumeList(manifest)));
}

TEST_F(FileReceiverTest, AWriteErrorEndsTheTransferAndKeepsWhatWasVerified) {
    const Bytes bytes = transferfiles::content(2 * blockSize);
    const Manifest manifest = transferfiles::manifestOf(bytes, firstID, "data.bin");
    offer(manifest);
    sendBlock(manifest, bytes, 0);

    // The disk fills up: no byte past the first block can be written (EFBIG, as ENOSPC would be).
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = original;
    limited.rlim_cur = static_cast<rlim_t>(blockSize);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const auto chunks = transferfiles::blockChunks(manifest, bytes, 1);
    for (const Bytes& chunk : chunks) receiver->handle(chunk);
    ::setrlimit(RLIMIT_FSIZE, &original);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(takeReplies(), (std::vector<std::string>{"accept", "verified 0", "refuse Couldn't save the file"}))
        << "one failed write ends the transfer instead of a resend loop";
    EXPECT_EQ(rows.back().state, State::failed("Couldn't save the file"));
    EXPECT_FALSE(receiver->handle(chunks[0])) << "the transfer has ended";

    // Once there is room, the next offer resumes from the verified block.
    offer(manifest);
    sendBlock(manifest, bytes, 1);
    queue->runPending();
    EXPECT_EQ(takeReplies(), (std::vector<std::string>{"accept 0", "verified 1", "done true"}));
    EXPECT_EQ(transferfiles::read(folder / "data.bin"), bytes);
}

TEST_F(FileReceiverTest, AFailedMoveKeepsTheVerifiedFileForTheNextOffer) {
    const Bytes bytes = transferfiles::content(blockSize + 1);
    const Manifest manifest = transferfiles::manifestOf(bytes, firstID, "data.bin");
    offer(manifest);
    sendAll(manifest, bytes);
    // While the whole file is checked, the receive folder is taken away (a file stands in its place), so the
    // move that follows the check fails. Work runs in order: this comes after the check, before its result.
    const fs::path away = folder.native() + "-away";
    queue->post([&] {
        fs::rename(folder, away);
        transferfiles::write(folder, Bytes{'x'});
    });
    queue->runPending();
    EXPECT_EQ(takeReplies(), (std::vector<std::string>{"accept", "verified 0", "verified 1", "refuse Couldn't save the file"}));
    EXPECT_EQ(rows.back().state, State::failed("Couldn't save the file"));
    EXPECT_TRUE(saved.empty());
    fs::remove(folder);
    fs::rename(away, folder);
    EXPECT_EQ(transferfiles::read(partial(manifest)), bytes) << "the verified file is kept";
    EXPECT_TRUE(fs::exists(resumeList(manifest)));

    offer(manifest);
    EXPECT_EQ(replies.front(), "accept 0 1") << "a later offer needs no byte sent again";
    queue->runPending();
    EXPECT_EQ(transferfiles::read(folder / "data.bin"), bytes);
}

TEST_F(FileReceiverTest, NeverWritesThroughALinkPlantedAsThePartialFile) {
    const Bytes bytes = transferfiles::content(10);
    const Manifest manifest = transferfiles::manifestOf(bytes, firstID, "data.bin");
    const fs::path outside = fs::path(dir.path().toStdString()) / "outside";
    transferfiles::write(outside, Bytes{'k', 'e', 'e', 'p'});
    fs::create_directories(partial(manifest).parent_path());
    fs::create_symlink(outside, partial(manifest));
    offer(manifest);
    EXPECT_EQ(takeReplies(), (std::vector<std::string>{"refuse Couldn't save the file"}));
    EXPECT_EQ(transferfiles::read(outside), (Bytes{'k', 'e', 'e', 'p'}));
}

TEST_F(FileReceiverTest, PastTheLimitTheIdlestTransferIsCancelled) {
    std::vector<Manifest> offers;
    for (std::size_t n = 0; n <= FileReceiver::maxIncoming; ++n)
        offers.push_back(transferfiles::manifestOf(transferfiles::content(10, std::uint32_t(n) + 1), UUID::random(), "f"));
    for (std::size_t n = 0; n < FileReceiver::maxIncoming; ++n) offer(offers[n]);
    const Bytes firstByte = transferfiles::content(10, 1);
    ASSERT_TRUE(receiver->handle(encodeChunk({offers[0].id, 0, 0, ByteView(firstByte).first(1)})));
    takeReplies();

    offer(offers.back());
    EXPECT_EQ(takeReplies(), (std::vector<std::string>{"cancel " + offers[1].id.text(), "accept"}));
    EXPECT_EQ(rows[rows.size() - 2], (TransferProgress{offers[1].id, "f", 10, 0, false, State::failed("Cancelled")}));
    EXPECT_FALSE(receiver->handle(transferfiles::blockChunks(offers[1], transferfiles::content(10, 2), 0)[0]));
    EXPECT_TRUE(receiver->handle(encodeChunk({offers[0].id, 0, 1, ByteView(firstByte).subspan(1)})))
        << "the transfer that was active stays";
}

namespace {

constexpr double day = 24 * 3600.0;

// The files of one content's partial data that are on the disk: "data", "list", "owner".
std::vector<std::string> partialFiles(const FileReceiver& receiver, const Manifest& manifest) {
    std::vector<std::string> found;
    const fs::path data = receiver.partialPath(manifest.fileHash);
    if (fs::exists(fs::symlink_status(data))) found.push_back("data");
    if (fs::exists(receiver.resumeListPath(manifest.fileHash))) found.push_back("list");
    if (fs::exists(data.native() + FileReceiver::ownerExtension)) found.push_back("owner");
    return found;
}

const std::vector<std::string> allPartialFiles{"data", "list", "owner"};

}  // namespace

TEST_F(FileReceiverTest, OnlyTheDeviceThatStartedAPartialCopyResumesIt) {
    const Bytes bytes = transferfiles::content(3 * blockSize, 5);
    const Manifest fromPhone = transferfiles::manifestOf(bytes, firstID, "data.bin");
    Manifest fromLaptop = fromPhone;
    fromLaptop.id = secondID;
    std::vector<std::string> asked;
    std::function<bool()> answer = [] { return true; };
    receiver->shouldAccept = [&](const Manifest& manifest, FileReceiver::Reply reply) {
        asked.push_back(receiver->peer() + " " + manifest.id.text());
        reply(answer());
    };

    receiver->setPeer("phone");
    offer(fromPhone);
    sendBlock(fromPhone, bytes, 0);
    sendBlock(fromPhone, bytes, 1);
    queue->runPending();
    takeReplies();
    asked.clear();

    // Another device offering the same content learns nothing: it is asked about like any new file, its
    // chunks and cancels do not reach the phone's transfer, and a decline leaves the phone's copy alone.
    receiver->setPeer("laptop");
    EXPECT_FALSE(receiver->handle(transferfiles::blockChunks(fromPhone, bytes, 2)[0]));
    EXPECT_FALSE(receiver->handle(encodeMessage(Kind::cancel, BlockReply{firstID, -1})));
    answer = [] { return false; };
    offer(fromLaptop);
    EXPECT_EQ(takeReplies(), (std::vector<std::string>{"refuse Declined"}));
    EXPECT_EQ(partialFiles(*receiver, fromPhone), allPartialFiles);

    // Accepted, it starts anew: nothing of the phone's data is kept or claimed, and the phone's transfer ends.
    answer = [] { return true; };
    rows.clear();
    offer(fromLaptop);
    EXPECT_EQ(takeReplies(), (std::vector<std::string>{"accept"}));
    EXPECT_EQ(fs::file_size(partial(fromPhone)), 0u);
    EXPECT_FALSE(fs::exists(resumeList(fromPhone)));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (TransferProgress{firstID, "data.bin", 3 * blockSize, 2 * blockSize, false, State::failed("Cancelled")}));
    EXPECT_EQ(rows[1].bytesDone, 0);
    sendBlock(fromLaptop, bytes, 0);
    queue->runPending();
    takeReplies();

    // The copy is the laptop's now: the phone in turn is asked and starts anew, and the laptop resumes.
    receiver->setPeer("phone");
    offer(fromPhone);
    EXPECT_EQ(takeReplies(), (std::vector<std::string>{"accept"}));
    sendBlock(fromPhone, bytes, 2);
    queue->runPending();
    takeReplies();
    receiver->setPeer("laptop");
    offer(fromLaptop);
    EXPECT_EQ(takeReplies(), (std::vector<std::string>{"accept"})) << "the laptop's copy was the phone's meanwhile";
    EXPECT_EQ(asked, (std::vector<std::string>{"laptop " + secondID.text(), "laptop " + secondID.text(),
                                               "phone " + firstID.text(), "laptop " + secondID.text()}));

    // Without a new owner in between, the same device resumes without being asked.
    sendBlock(fromLaptop, bytes, 1);
    queue->runPending();
    takeReplies();
    offer(fromLaptop);
    EXPECT_EQ(takeReplies(), (std::vector<std::string>{"accept 1"}));
    EXPECT_EQ(asked.size(), 4u);
}

TEST_F(FileReceiverTest, DeletesPartialDataUnusedForAWeek) {
    struct Case {
        const char* what;
        double idleFor;     // after the partial data was last used
        bool stillActive;   // the transfer never ended (its device went away)
        bool kept;
    };
    const Case cases[] = {
        {"idle under a week", 7 * day - 60, false, true},
        {"idle over a week", 7 * day + 60, false, false},
        {"in progress, silent under a week", 7 * day - 60, true, true},
        {"in progress, silent over a week", 7 * day + 60, true, false},
    };
    std::uint32_t seed = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes bytes = transferfiles::content(2 * blockSize, ++seed);
        const Manifest manifest = transferfiles::manifestOf(bytes, UUID::random(), "data.bin");
        offer(manifest);
        sendBlock(manifest, bytes, 0);
        if (!c.stillActive) receiver->handle(encodeMessage(Kind::cancel, BlockReply{manifest.id, -1}));
        queue->runPending();
        rows.clear();
        takeReplies();

        clock.advance(c.idleFor);
        receiver->sweepPartialData();
        EXPECT_EQ(partialFiles(*receiver, manifest), c.kept ? allPartialFiles : std::vector<std::string>{});
        if (c.stillActive && !c.kept) {
            EXPECT_EQ(takeReplies(), (std::vector<std::string>{"cancel " + manifest.id.text()}));
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].state, State::failed("Cancelled"));
        } else {
            EXPECT_TRUE(replies.empty());
        }
        if (c.kept) {
            // A resume counts as use: a week after it, the data is still there.
            offer(manifest);
            EXPECT_EQ(takeReplies(), (std::vector<std::string>{"accept 0"}));
            receiver->handle(encodeMessage(Kind::cancel, BlockReply{manifest.id, -1}));
            clock.advance(7 * day - 60);
            receiver->sweepPartialData();
            EXPECT_EQ(partialFiles(*receiver, manifest), allPartialFiles);
            clock.advance(120);
            receiver->sweepPartialData();
            EXPECT_TRUE(partialFiles(*receiver, manifest).empty());
        }
    }
}

TEST_F(FileReceiverTest, SweepsAtStartAndOnceADayAndLeavesOtherFilesAlone) {
    const Bytes bytes = transferfiles::content(blockSize + 1, 31);
    const Manifest manifest = transferfiles::manifestOf(bytes, firstID, "data.bin");
    offer(manifest);
    sendBlock(manifest, bytes, 0);
    queue->runPending();
    receiver->handle(encodeMessage(Kind::cancel, BlockReply{firstID, -1}));
    // Data of unknown origin (an older build wrote no owner), last written eight days ago.
    const Bytes old = transferfiles::content(10, 32);
    const Manifest legacy = transferfiles::manifestOf(old, secondID, "old.bin");
    transferfiles::write(partial(legacy), Bytes{'o'});
    transferfiles::write(resumeList(legacy), Bytes{'[', ']'});
    const fs::path leftover = resumeList(legacy).native() + ".x7Gq2a";  // a crash's temporary file
    transferfiles::write(leftover, Bytes{'['});
    for (const fs::path& file : {partial(legacy), resumeList(legacy), leftover}) {
        const timespec times[2] = {{static_cast<time_t>(clock.now() - 8 * day), 0},
                                   {static_cast<time_t>(clock.now() - 8 * day), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    const fs::path stranger = partial(manifest).parent_path() / "notes.txt";
    transferfiles::write(stranger, Bytes{'n'});
    transferfiles::write(partial(manifest).parent_path() / (std::string(64, 'a') + "-not-ours"), Bytes{'n'});

    receiver->startSweeping();
    EXPECT_TRUE(partialFiles(*receiver, legacy).empty()) << "swept at start";
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_EQ(partialFiles(*receiver, manifest), allPartialFiles);
    queue->advance(7 * day);
    EXPECT_EQ(partialFiles(*receiver, manifest), allPartialFiles);
    queue->advance(day);
    EXPECT_TRUE(partialFiles(*receiver, manifest).empty()) << "swept by the daily sweep";
    EXPECT_TRUE(fs::exists(stranger));
    EXPECT_TRUE(fs::exists(partial(manifest).parent_path() / (std::string(64, 'a') + "-not-ours")));
    receiver.reset();
    EXPECT_EQ(queue->pendingTimers(), 0u) << "the sweep ends with the receiver";
}

TEST_F(FileReceiverTest, KeepsThePartialFolderUnderItsCap) {
    // A cap of 10 MiB: three idle copies of one 4 MiB block each are one too many.
    partialCap = 10 << 20;
    receiver = makeReceiver(folder);
    std::vector<Manifest> idle;
    for (std::uint32_t n = 0; n < 3; ++n) {
        const Bytes bytes = transferfiles::content(2 * blockSize, 40 + n);
        idle.push_back(transferfiles::manifestOf(bytes, UUID::random(), "data.bin"));
        offer(idle.back());
        sendBlock(idle.back(), bytes, 0);
        queue->runPending();
        receiver->handle(encodeMessage(Kind::cancel, BlockReply{idle.back().id, -1}));
        clock.advance(60);
    }
    receiver->sweepPartialData();
    EXPECT_TRUE(partialFiles(*receiver, idle[0]).empty()) << "the copy used longest ago goes";
    EXPECT_EQ(partialFiles(*receiver, idle[1]), allPartialFiles);
    EXPECT_EQ(partialFiles(*receiver, idle[2]), allPartialFiles);

    // A file in progress larger than the cap raises it to its own size: it can be received whole, and the
    // copies that fit beside it stay.
    const Bytes large = transferfiles::content(6 * blockSize, 50);
    const Manifest inProgress = transferfiles::manifestOf(large, UUID::random(), "large.bin");
    offer(inProgress);
    for (std::int64_t block = 0; block < 3; ++block) sendBlock(inProgress, large, block);
    queue->runPending();
    receiver->sweepPartialData();
    EXPECT_EQ(partialFiles(*receiver, idle[1]), allPartialFiles);
    EXPECT_EQ(partialFiles(*receiver, inProgress), allPartialFiles);

    // Once it no longer is in progress, the cap is the cap again: copies go, oldest first, until the rest
    // fits, and its own 12 MiB do not.
    receiver->handle(encodeMessage(Kind::cancel, BlockReply{inProgress.id, -1}));
    receiver->sweepPartialData();
    EXPECT_TRUE(partialFiles(*receiver, idle[1]).empty());
    EXPECT_TRUE(partialFiles(*receiver, idle[2]).empty());
    EXPECT_TRUE(partialFiles(*receiver, inProgress).empty());
}

TEST_F(FileReceiverTest, NeverFollowsALinkPlantedAsThePartialFolder) {
    const fs::path outside = fs::path(dir.path().toStdString()) / "outside";
    fs::create_directories(outside);
    fs::create_directories(folder);
    fs::create_directory_symlink(outside, folder / FileReceiver::partialFolderName);
    const Bytes bytes = transferfiles::content(10);
    offer(transferfiles::manifestOf(bytes, firstID, "data.bin"));
    EXPECT_EQ(takeReplies(), (std::vector<std::string>{"refuse Couldn't save the file"}));
    EXPECT_TRUE(fs::is_empty(outside));
    receiver->sweepPartialData();
    EXPECT_TRUE(fs::is_symlink(folder / FileReceiver::partialFolderName));
}

TEST_F(FileReceiverTest, KeepsAtMostACountOfPartialCopiesHoweverSmall) {
    // Copies of one byte each, as a device offering many small files and stopping leaves them, used a
    // minute apart: the folder's bytes are far below the cap, but each sweep reads every copy.
    const fs::path partialFolder = folder / FileReceiver::partialFolderName;
    fs::create_directories(partialFolder);
    const auto digestName = [](std::size_t n) { return hexString(Crypto::sha256(asBytes(std::to_string(n)))); };
    const std::size_t copies = FileReceiver::maxPartialCopies + 2;
    for (std::size_t n = 0; n < copies; ++n) {
        transferfiles::write(partialFolder / digestName(n), Bytes{'x'});
        // Later than the files' own times, which count as use too.
        const double used = clock.now() + 60 + 60.0 * static_cast<double>(n);
        const std::string owner = R"({"peer":"phone","used":)" + std::to_string(Date::fromUnixSeconds(used).sinceReference) + "}";
        transferfiles::write(partialFolder / (digestName(n) + FileReceiver::ownerExtension), Bytes(owner.begin(), owner.end()));
    }
    clock.advance(3600 + 60.0 * static_cast<double>(copies));
    receiver->sweepPartialData();
    std::size_t data = 0;
    for (const auto& entry : fs::directory_iterator(partialFolder))
        if (entry.path().extension().empty()) ++data;
    EXPECT_EQ(data, FileReceiver::maxPartialCopies);
    EXPECT_FALSE(fs::exists(partialFolder / digestName(0))) << "the copies used longest ago go";
    EXPECT_FALSE(fs::exists(partialFolder / (digestName(1) + FileReceiver::ownerExtension)));
    EXPECT_TRUE(fs::exists(partialFolder / digestName(2)));
}
