#include "Kelderin/channels/FileSender.h"

#include "Kelderin/base/Clock.h"
#include "TransferFiles.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

using namespace kelderin;
using namespace kelderin::FileTransfer;
using State = TransferProgress::State;

namespace {

const UUID transferID = *UUID::parse("0B5E9D7C-1A2B-4C3D-8E9F-A0B1C2D3E4F5");
const UUID otherID = *UUID::parse("11111111-2222-4333-8444-555555555555");
const std::string badCheck = "The file didn't check out on the other side";

// The receiving end, played by the test: it records what the sender puts on the channel and answers
// through the sender's handle, as the peer's messages would arrive.
struct ScriptedReceiver {
    std::vector<Bytes> messages;
    std::vector<TransferProgress> reports;

    FileSender::Send channel() {
        return [this](Bytes message) { messages.push_back(std::move(message)); };
    }
    void watch(FileSender& sender) {
        sender.onProgress = [this](const TransferProgress& row) { reports.push_back(row); };
    }

    // The block of every chunk sent at offset 0, in order: which blocks went out.
    std::vector<std::int64_t> blocksStarted() const {
        std::vector<std::int64_t> blocks;
        for (const Bytes& message : messages)
            if (auto chunk = readChunk(message); chunk && chunk->offset == 0) blocks.push_back(chunk->block);
        return blocks;
    }
    std::vector<Bytes> takeMessages() { return std::exchange(messages, {}); }

    static bool accept(FileSender& sender, std::vector<std::int64_t> have, UUID id = transferID) {
        return sender.handle(encodeMessage(Kind::accept, Accept{id, std::move(have)}));
    }
    static bool reply(FileSender& sender, Kind kind, std::int64_t block, UUID id = transferID) {
        return sender.handle(encodeMessage(kind, BlockReply{id, block}));
    }
    static bool done(FileSender& sender, bool ok) { return sender.handle(encodeMessage(Kind::done, Done{transferID, ok})); }
};

// The sender's own thread, whose answers from file work can be held back: work that began and has not come back,
// as a read from a mount whose daemon stopped. Timers run on it as on a manual queue.
class HoldingQueue final : public Queue {
public:
    HoldingQueue(FakeClock& clock, std::string label) : manual_(clock, std::move(label)) {}
    void post(Work work) override {
        std::lock_guard lock(mutex_);
        if (holding_) held_.push_back(std::move(work));
        else manual_.post(std::move(work));
    }
    std::shared_ptr<QueueTimer> postAfter(double seconds, Work work) override {
        return manual_.postAfter(seconds, std::move(work));
    }
    bool isCurrent() const override { return manual_.isCurrent(); }
    std::string label() const override { return manual_.label(); }
    std::size_t runPending() { return manual_.runPending(); }
    void advance(double seconds) { manual_.advance(seconds); }
    std::size_t pendingTimers() const { return manual_.pendingTimers(); }
    void hold() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        for (auto& work : std::exchange(held_, {})) manual_.post(std::move(work));
    }

private:
    ManualQueue manual_;
    std::mutex mutex_;
    bool holding_ = false;
    std::vector<Work> held_;
};

class FileSenderTest : public ::testing::Test {
protected:
    std::filesystem::path path(const char* name) const { return std::filesystem::path(dir.path().toStdString()) / name; }

    // A file of `size` bytes, sparse (zeros) unless it is small enough to fill with a pattern.
    std::filesystem::path makeFile(std::int64_t size, bool patterned = false) {
        const auto file = path("data.bin");
        std::ofstream out(file, std::ios::binary);
        if (patterned) {
            std::string bytes(static_cast<std::size_t>(size), '\0');
            for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + i / 251) & 0xFF);
            out << bytes;
        }
        out.close();
        std::filesystem::resize_file(file, static_cast<std::uintmax_t>(size));
        return file;
    }
    // An offer for a file of `size` bytes; the sender never looks at the digests.
    static Manifest offer(std::int64_t size) {
        return {transferID, "data.bin", size, std::vector<Bytes>(static_cast<std::size_t>(blockCountFor(size)), Bytes(32)),
                Bytes(32)};
    }
    std::unique_ptr<FileSender> makeSender(std::int64_t size) {
        auto sender = std::make_unique<FileSender>(makeFile(size), offer(size), receiver.channel());
        receiver.watch(*sender);
        return sender;
    }

    QTemporaryDir dir;
    ScriptedReceiver receiver;
};

}  // namespace

TEST_F(FileSenderTest, OffersTheManifestAndSendsEveryBlockAsChunks) {
    const auto file = makeFile(blockSize + 1, true);
    const Manifest manifest = makeManifest(file, transferID);
    FileSender sender(file, manifest, receiver.channel());
    receiver.watch(sender);
    EXPECT_EQ(sender.progress(), (TransferProgress{transferID, "data.bin", blockSize + 1, 0, true, State::waiting()}));

    sender.start();
    ASSERT_EQ(receiver.messages.size(), 1u);
    EXPECT_EQ(kindOf(receiver.messages[0]), Kind::manifest);
    EXPECT_EQ(decodeBody<Manifest>(receiver.messages[0]), manifest);
    receiver.messages.clear();

    ASSERT_TRUE(ScriptedReceiver::accept(sender, {}));
    EXPECT_EQ(sender.progress().state, State::sending());
    // Block 0 in 17 chunks (16 full, one of 400 bytes); block 1 in one chunk of 26 bytes in all.
    ASSERT_EQ(receiver.messages.size(), 18u);
    EXPECT_EQ(receiver.messages[16].size(), chunkHeaderSize + 400);
    EXPECT_EQ(receiver.messages[17].size(), 26u);
    std::ifstream in(file, std::ios::binary);
    const Bytes original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Bytes rebuilt(original.size(), 0);
    std::int64_t expectedOffset = 0;
    for (const Bytes& message : receiver.messages) {
        auto chunk = readChunk(message);
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->id, transferID);
        EXPECT_LE(message.size(), 262'144u);
        ASSERT_TRUE(chunkFits(manifest, *chunk));
        EXPECT_EQ(static_cast<std::int64_t>(chunk->fileOffset()), expectedOffset) << "chunks go out in order";
        expectedOffset += static_cast<std::int64_t>(chunk->data.size());
        std::copy(chunk->data.begin(), chunk->data.end(), rebuilt.begin() + static_cast<std::ptrdiff_t>(chunk->fileOffset()));
    }
    EXPECT_EQ(rebuilt, original);
    receiver.messages.clear();

    ASSERT_TRUE(ScriptedReceiver::reply(sender, Kind::verified, 1));
    ASSERT_TRUE(ScriptedReceiver::reply(sender, Kind::verified, 0));
    EXPECT_TRUE(receiver.messages.empty());
    EXPECT_EQ(sender.progress().bytesDone, blockSize + 1);
    EXPECT_EQ(sender.progress().state, State::sending()) << "only the receiver's done ends a transfer";

    ASSERT_TRUE(ScriptedReceiver::done(sender, true));
    const std::vector<std::pair<State, std::int64_t>> expected{
        {State::sending(), 0}, {State::sending(), 1}, {State::sending(), blockSize + 1}, {State::done(), blockSize + 1}};
    ASSERT_EQ(receiver.reports.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(receiver.reports[i].state, expected[i].first) << i;
        EXPECT_EQ(receiver.reports[i].bytesDone, expected[i].second) << i;
    }
    EXPECT_EQ(receiver.reports.back(), sender.progress());
}

TEST_F(FileSenderTest, KeepsThreeBlocksInFlightAndSendsResentBlocksFirst) {
    auto sender = makeSender(10 * blockSize);
    sender->start();
    receiver.messages.clear();
    ScriptedReceiver::accept(*sender, {});
    EXPECT_EQ(receiver.blocksStarted(), (std::vector<std::int64_t>{0, 1, 2}));
    receiver.messages.clear();

    ScriptedReceiver::reply(*sender, Kind::verified, 0);
    EXPECT_EQ(receiver.blocksStarted(), (std::vector<std::int64_t>{3})) << "each verified block lets one more go";
    receiver.messages.clear();

    ScriptedReceiver::reply(*sender, Kind::resend, 2);
    EXPECT_EQ(receiver.blocksStarted(), (std::vector<std::int64_t>{2})) << "a resent block leaves before untouched ones";
    receiver.messages.clear();

    ScriptedReceiver::reply(*sender, Kind::verified, 1);
    EXPECT_EQ(receiver.blocksStarted(), (std::vector<std::int64_t>{4}));
    EXPECT_EQ(sender->progress().bytesDone, 2 * blockSize) << "only verified blocks count";
}

TEST_F(FileSenderTest, AcceptSkipsTheBlocksTheReceiverHolds) {
    struct Case {
        std::vector<std::int64_t> have;
        std::vector<std::int64_t> sent;
        std::int64_t bytesDone;
    };
    const std::int64_t size = 9 * blockSize + 5;  // ten blocks, the last of 5 bytes
    const Case cases[] = {
        {{2, 0, 0, -1, 10, 1'000'000'000'000}, {1, 3, 4}, 2 * blockSize},
        {{9}, {0, 1, 2}, 5},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, size},
    };
    for (const Case& c : cases) {
        auto sender = makeSender(size);
        ScriptedReceiver::accept(*sender, c.have);
        EXPECT_EQ(receiver.blocksStarted(), c.sent);
        EXPECT_EQ(sender->progress().bytesDone, c.bytesDone);
        EXPECT_EQ(sender->progress().state, State::sending());
        receiver.messages.clear();
    }
}

TEST_F(FileSenderTest, RepeatedAcceptNeverPutsABlockOnTheWireTwice) {
    auto sender = makeSender(10 * blockSize);
    ScriptedReceiver::accept(*sender, {});
    EXPECT_EQ(receiver.blocksStarted(), (std::vector<std::int64_t>{0, 1, 2}));
    receiver.messages.clear();

    ScriptedReceiver::accept(*sender, {});
    EXPECT_TRUE(receiver.messages.empty()) << "blocks 0 to 2 are still in flight";
    ScriptedReceiver::accept(*sender, {1});
    EXPECT_TRUE(receiver.messages.empty());
    EXPECT_EQ(sender->progress().bytesDone, blockSize);

    // Block 1 is held by the receiver: a stray resend frees its slot but does not send it again.
    ScriptedReceiver::reply(*sender, Kind::resend, 1);
    EXPECT_EQ(receiver.blocksStarted(), (std::vector<std::int64_t>{3}));
    receiver.messages.clear();
    for (std::int64_t block : {0, 2, 3}) ScriptedReceiver::reply(*sender, Kind::verified, block);
    EXPECT_EQ(receiver.blocksStarted(), (std::vector<std::int64_t>{4, 5, 6})) << "the window stays full";
    receiver.messages.clear();

    // A new connection: the re-offer forgets what was in flight, and the next accept's list rules.
    sender->start();
    ScriptedReceiver::accept(*sender, {0, 1, 2, 3});
    EXPECT_EQ(receiver.blocksStarted(), (std::vector<std::int64_t>{4, 5, 6}));
    EXPECT_EQ(sender->progress().bytesDone, 4 * blockSize);
    receiver.messages.clear();

    // A queued block that the receiver reports verified (a late answer) leaves the queue.
    ScriptedReceiver::reply(*sender, Kind::verified, 8);
    for (std::int64_t block : {4, 5, 6}) ScriptedReceiver::reply(*sender, Kind::verified, block);
    EXPECT_EQ(receiver.blocksStarted(), (std::vector<std::int64_t>{7, 9}));
}

TEST_F(FileSenderTest, GivesUpAfterThreeResendsOfOneBlockAndSaysWhichSideIsAtFault) {
    // The fault is the other side's while the block here still matches its offer, and this side's once the
    // file changed under the transfer.
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "changed here" : "unchanged here");
        const auto file = makeFile(100, true);
        auto sender = std::make_unique<FileSender>(file, makeManifest(file, transferID), receiver.channel());
        receiver.watch(*sender);
        ScriptedReceiver::accept(*sender, {});
        if (changed) {
            std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
            out.seekp(50);
            out.put('!');
        }
        for (int resend = 1; resend <= FileSender::maxResends; ++resend) {
            receiver.messages.clear();
            ScriptedReceiver::reply(*sender, Kind::resend, 0);
            EXPECT_EQ(receiver.blocksStarted(), (std::vector<std::int64_t>{0})) << resend;
        }
        receiver.messages.clear();
        ASSERT_TRUE(ScriptedReceiver::reply(*sender, Kind::resend, 0));
        ASSERT_EQ(receiver.messages.size(), 1u);
        EXPECT_EQ(kindOf(receiver.messages[0]), Kind::cancel);
        EXPECT_EQ(decodeBody<BlockReply>(receiver.messages[0]), (BlockReply{transferID, -1}));
        EXPECT_EQ(sender->progress().state,
                  State::failed(changed ? "The file changed while it was being sent" : badCheck));

        receiver.messages.clear();
        ScriptedReceiver::reply(*sender, Kind::resend, 0);
        ScriptedReceiver::accept(*sender, {});
        EXPECT_TRUE(receiver.messages.empty()) << "a failed transfer sends nothing more";
    }
}

TEST_F(FileSenderTest, ANewOfferStartsTheResendCountAgain) {
    const auto file = makeFile(100, true);
    FileSender sender(file, makeManifest(file, transferID), receiver.channel());
    receiver.watch(sender);
    ScriptedReceiver::accept(sender, {});
    for (int resend = 1; resend <= FileSender::maxResends; ++resend) ScriptedReceiver::reply(sender, Kind::resend, 0);
    // The link dropped and came back: the same block may go wrong as often again.
    sender.start();
    ScriptedReceiver::accept(sender, {});
    for (int resend = 1; resend <= FileSender::maxResends; ++resend) ScriptedReceiver::reply(sender, Kind::resend, 0);
    EXPECT_EQ(sender.progress().state, State::sending());
    ScriptedReceiver::reply(sender, Kind::resend, 0);
    EXPECT_EQ(sender.progress().state, State::failed(badCheck));
}

TEST_F(FileSenderTest, EndsOnTheReceiversAnswersAndOnItsOwnCancel) {
    const std::string printable(100, 'r');
    struct Case {
        const char* what;
        Bytes message;
        State state;
    };
    const Case cases[] = {
        {"refusal", encodeMessage(Kind::refuse, Refuse{transferID, "Declined"}), State::failed("Declined")},
        {"long refusal cleaned", encodeMessage(Kind::refuse, Refuse{transferID, "\x07" + printable + "\u200E"}),
         State::failed(printable.substr(0, 80))},
        {"cancel from the receiver", encodeMessage(Kind::cancel, BlockReply{transferID, 7}),
         State::failed("Cancelled on the other side")},
        {"bad whole file", encodeMessage(Kind::done, Done{transferID, false}), State::failed(badCheck)},
        {"done", encodeMessage(Kind::done, Done{transferID, true}), State::done()},
    };
    for (const Case& c : cases) {
        auto sender = makeSender(2 * blockSize);
        ScriptedReceiver::accept(*sender, {});
        receiver.messages.clear();
        ASSERT_TRUE(sender->handle(c.message)) << c.what;
        EXPECT_EQ(sender->progress().state, c.state) << c.what;
        EXPECT_EQ(sender->progress().bytesDone, c.state == State::done() ? 2 * blockSize : 0) << c.what;
        EXPECT_TRUE(receiver.messages.empty()) << c.what;
        ScriptedReceiver::reply(*sender, Kind::verified, 0);
        EXPECT_TRUE(receiver.messages.empty()) << c.what << ": nothing goes out once finished";
    }

    auto sender = makeSender(2 * blockSize);
    ScriptedReceiver::accept(*sender, {});
    receiver.messages.clear();
    sender->cancel();
    ASSERT_EQ(receiver.messages.size(), 1u);
    EXPECT_EQ(kindOf(receiver.messages[0]), Kind::cancel);
    EXPECT_EQ(decodeBody<BlockReply>(receiver.messages[0]), (BlockReply{transferID, -1}));
    EXPECT_EQ(sender->progress().state, State::failed("Cancelled"));
}

TEST_F(FileSenderTest, DoneIsFinal) {
    auto sender = makeSender(10);
    ScriptedReceiver::accept(*sender, {0});
    ScriptedReceiver::done(*sender, true);
    const std::size_t reports = receiver.reports.size();
    EXPECT_TRUE(ScriptedReceiver::done(*sender, true));
    EXPECT_TRUE(ScriptedReceiver::done(*sender, false));
    EXPECT_TRUE(sender->handle(encodeMessage(Kind::cancel, BlockReply{transferID, -1})));
    EXPECT_EQ(sender->progress().state, State::done());
    EXPECT_EQ(receiver.reports.size(), reports) << "a completed transfer reports nothing more";
}

TEST_F(FileSenderTest, DeclinesMessagesThatAreNotForIt) {
    auto sender = makeSender(2 * blockSize);
    ScriptedReceiver::accept(*sender, {});
    receiver.messages.clear();
    const std::size_t reports = receiver.reports.size();

    Bytes undecodable{static_cast<std::uint8_t>(Kind::verified)};
    append(undecodable, asBytes(R"({"id":"0B5E9D7C-1A2B-4C3D-8E9F-A0B1C2D3E4F5","block":0.5})"));
    const Bytes declined[] = {
        {},
        Bytes{0},
        Bytes{9, '{', '}'},
        encodeMessage(Kind::manifest, offer(10)),
        encodeChunk({transferID, 0, 0, Bytes{1}}),
        undecodable,
        encodeMessage(Kind::accept, Accept{otherID, {}}),
        encodeMessage(Kind::refuse, Refuse{otherID, "Declined"}),
        encodeMessage(Kind::verified, BlockReply{otherID, 0}),
        encodeMessage(Kind::verified, BlockReply{transferID, -1}),
        encodeMessage(Kind::resend, BlockReply{transferID, 2}),
        encodeMessage(Kind::done, Done{otherID, true}),
        encodeMessage(Kind::cancel, BlockReply{otherID, -1}),
    };
    for (const Bytes& message : declined) EXPECT_FALSE(sender->handle(message)) << toString(message);
    EXPECT_TRUE(receiver.messages.empty());
    EXPECT_EQ(receiver.reports.size(), reports);
    EXPECT_EQ(sender->progress().state, State::sending());
}

TEST_F(FileSenderTest, FailsWithoutSendingAPartOfABlockThatCannotBeRead) {
    auto sender = makeSender(2 * blockSize);
    std::filesystem::resize_file(path("data.bin"), blockSize + 1000);  // shrank after its manifest was made
    ScriptedReceiver::accept(*sender, {});
    EXPECT_EQ(receiver.blocksStarted(), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(receiver.messages.size(), 17u) << "no chunk of the short block left";
    EXPECT_EQ(sender->progress().state, State::failed("Couldn't read the file"));
}

TEST_F(FileSenderTest, OwnerMayLetGoOfAFinishedSenderInsideItsReport) {
    // What the file desk does: drop the sender as soon as its row is finished, from within the report.
    for (const bool shrink : {false, true}) {
        auto sender = makeSender(2 * blockSize);
        int finished = 0;
        sender->onProgress = [&](const TransferProgress& row) {
            if (!row.state.isFinished()) return;
            ++finished;
            sender.reset();
        };
        if (shrink) {
            std::filesystem::resize_file(path("data.bin"), 10);
            ScriptedReceiver::accept(*sender, {});
        } else {
            ScriptedReceiver::accept(*sender, {0, 1});
            ScriptedReceiver::done(*sender, true);
        }
        EXPECT_EQ(finished, 1);
        EXPECT_FALSE(sender);
    }
}

TEST_F(FileSenderTest, EmptyFileSendsNothingAndCompletesOnDone) {
    const auto file = makeFile(0);
    FileSender sender(file, makeManifest(file, transferID), receiver.channel());
    ScriptedReceiver::accept(sender, {});
    EXPECT_TRUE(receiver.messages.empty());
    EXPECT_EQ(sender.progress().state, State::sending());
    EXPECT_EQ(sender.progress().fraction(), 0.0);
    ScriptedReceiver::done(sender, true);
    EXPECT_EQ(sender.progress().state, State::done());
    EXPECT_EQ(sender.progress().fraction(), 1.0);
}

TEST_F(FileSenderTest, OnlyARegularFileCanBeSentAndNothingElseIsWaitedOn) {
    // A FIFO with no writer would hold a blocking open for ever; a directory or a device is no file to send.
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    std::filesystem::create_directory(path("folder"));
    for (const std::filesystem::path& refused : {path("missing.bin"), path("pipe"), path("folder"),
                                                 std::filesystem::path("/dev/zero")}) {
        SCOPED_TRACE(refused);
        try {
            FileSender sender(refused, offer(10), receiver.channel());
            ADD_FAILURE() << "a sender was made";
        } catch (const TransferError& error) {
            EXPECT_EQ(error.kind(), TransferError::Kind::unreadable);
        }
        try {
            makeManifest(refused, transferID);
            ADD_FAILURE() << "a manifest was made";
        } catch (const TransferError& error) {
            EXPECT_EQ(error.kind(), TransferError::Kind::unreadable);
        }
    }
    EXPECT_THROW(FileSender(FileDescriptor(), offer(10), receiver.channel()), TransferError);
}

// File work on a queue of its own: the open on accept and every read happen there, the answers come back on the
// sender's thread; each read is sized by the limit when it starts and a chunk read under a larger limit still goes
// whole. A read that waits for a worker is no fault of the file and waits as long as it must; one that began and
// does not come back ends the transfer at its time-out from its start, the receiver told, and its late answer is
// dropped.
TEST_F(FileSenderTest, ReadsOffItsThreadSizedByTheLimitAndGivesUpOnAFileThatStopsAnswering) {
    FakeClock clock;
    const auto work = std::make_shared<ManualQueue>(clock, "work");
    const auto home = std::make_shared<HoldingQueue>(clock, "home");
    const auto run = [&] {
        work->runPending();
        EXPECT_EQ(home->runPending(), 1u) << "one piece of file work at a time";
    };
    const auto file = makeFile(blockSize + 10, true);
    FileSender sender(file, *FileIdentity::of(FileDescriptor::openRegularForReading(file)), makeManifest(file, transferID),
                      receiver.channel());
    receiver.watch(sender);
    sender.runFileWorkOn(work, home);
    int ready = 0;
    sender.onReady = [&] { ++ready; };
    sender.start();
    receiver.messages.clear();

    ScriptedReceiver::accept(sender, {});
    EXPECT_EQ(transferfiles::descriptorsOn(file), 0) << "opened on the work queue";
    run();
    EXPECT_EQ(transferfiles::descriptorsOn(file), 1);
    EXPECT_EQ(ready, 1);
    EXPECT_FALSE(sender.writeChunk(1000)) << "nothing read yet";
    EXPECT_FALSE(sender.hasChunks()) << "its read is under way";
    run();
    EXPECT_EQ(ready, 2);
    ASSERT_TRUE(sender.writeChunk(500));
    run();
    ASSERT_TRUE(sender.writeChunk());
    ASSERT_EQ(receiver.messages.size(), 2u);
    const auto first = readChunk(receiver.messages[0]);
    const auto second = readChunk(receiver.messages[1]);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->data.size(), 1000u) << "read under the limit of its start, sent whole";
    EXPECT_EQ(second->fileOffset(), 1000u);
    EXPECT_EQ(second->data.size(), 500u);

    // The next read waits for a worker, busy elsewhere, for three time-outs: the transfer waits with it.
    home->advance(3 * FileSender::fileTimeout);
    EXPECT_EQ(sender.progress().state, State::sending());
    EXPECT_EQ(home->pendingTimers(), 0u) << "no deadline before the work starts";
    // It starts and never comes back.
    home->hold();
    work->runPending();
    home->advance(FileSender::fileTimeout - 1);
    EXPECT_EQ(sender.progress().state, State::sending());
    home->advance(1);
    EXPECT_EQ(sender.progress().state, State::failed(FileSender::stalledText));
    ASSERT_EQ(receiver.messages.size(), 3u);
    EXPECT_EQ(kindOf(receiver.messages[2]), Kind::cancel);
    home->release();
    home->runPending();
    EXPECT_EQ(receiver.messages.size(), 3u) << "the late chunk stays here";
    EXPECT_EQ(transferfiles::descriptorsOn(file), 0);
}

// Work still waiting for a worker when its transfer ends never runs: the file is not opened or read again, for a
// cancelled send as for one given up, so what waits behind a stuck mount does not stick in it too.
TEST_F(FileSenderTest, WorkOfATransferThatEndedWhileItWaitedNeverRuns) {
    FakeClock clock;
    const auto work = std::make_shared<ManualQueue>(clock, "work");
    const auto home = std::make_shared<HoldingQueue>(clock, "home");
    const auto file = makeFile(blockSize + 10, true);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    const auto touched = [&] {
        char events[4096];
        bool any = false;
        while (::read(watch, events, sizeof events) > 0) any = true;
        return any;
    };
    const auto offered = [&] {
        auto sender = std::make_unique<FileSender>(file, *FileIdentity::of(FileDescriptor::openRegularForReading(file)),
                                                   makeManifest(file, transferID), receiver.channel());
        sender->runFileWorkOn(work, home);
        sender->start();
        touched();  // the offer's own open and hashing
        ScriptedReceiver::accept(*sender, {});
        return sender;
    };
    ASSERT_GE(::inotify_add_watch(watch, file.c_str(), IN_OPEN | IN_ACCESS), 0);

    // Cancelled while its open waits.
    auto cancelled = offered();
    cancelled->cancel();
    work->runPending();
    home->runPending();
    EXPECT_FALSE(touched()) << "the open ran";

    // Its open done, then given up by its owner while the first read waits; and a sender let go of meanwhile.
    auto abandoned = offered();
    work->runPending();
    home->runPending();
    ASSERT_TRUE(touched());
    abandoned->abandon("The other side stopped answering");
    auto dropped = offered();
    dropped.reset();
    work->runPending();
    home->runPending();
    EXPECT_FALSE(touched()) << "a read ran";
    EXPECT_EQ(home->pendingTimers(), 0u);
    ::close(watch);
}
