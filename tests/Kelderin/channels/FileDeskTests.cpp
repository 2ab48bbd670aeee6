#include "Kelderin/channels/FileDesk.h"
#include "Kelderin/channels/SmallFile.h"

#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"
#include "TransferFiles.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <set>

using namespace kelderin;
using namespace kelderin::FileTransfer;
using State = TransferProgress::State;
using Entry = FileDesk::HistoryEntry;
namespace fs = std::filesystem;

namespace {

// Two desks joined as a connection joins them: every message is delivered later, on the queue, to the
// other desk; a cut detaches both and drops what is still on its way.
class DirectLink {
public:
    // Sees each message as it is sent and may change it; false drops it.
    std::function<bool(Bytes& message, bool fromSender)> onMessage;

    // `receiverName` is the device the sender's desk sees at the other end.
    DirectLink(Queue& queue, FileDesk& sender, FileDesk& receiver, std::string receiverName = "receiver")
        : queue_(queue), sender_(sender), receiver_(receiver), receiverName_(std::move(receiverName)) {}

    // `load` is what the sender's desk reads of the connection (none: every chunk goes out at once).
    void connect(FileDesk::Load load = {}) {
        const int generation = ++generation_;
        sender_.attach([this, generation](Bytes message) { carry(std::move(message), true, generation); }, receiverName_,
                       std::move(load));
        receiver_.attach([this, generation](Bytes message) { carry(std::move(message), false, generation); }, "sender");
    }
    void cut() {
        ++generation_;
        sender_.detach();
        receiver_.detach();
    }

private:
    void carry(Bytes message, bool fromSender, int generation) {
        if (onMessage && !onMessage(message, fromSender)) return;
        queue_.post([this, message = std::move(message), fromSender, generation] {
            if (generation == generation_) (fromSender ? receiver_ : sender_).handle(message);
        });
    }

    Queue& queue_;
    FileDesk& sender_;
    FileDesk& receiver_;
    const std::string receiverName_;
    int generation_ = 0;
};

bool isKind(const Bytes& message, Kind kind) { return kindOf(message) == kind; }

// The transfer a sender's message belongs to: an offer, a chunk or a cancel.
std::optional<UUID> transferOf(const Bytes& message) {
    if (const auto chunk = readChunk(message)) return chunk->id;
    if (isKind(message, Kind::manifest))
        if (const auto manifest = decodeBody<Manifest>(message)) return manifest->id;
    if (const auto reply = decodeBody<BlockReply>(message)) return reply->id;
    return std::nullopt;
}

class FileDeskTest : public ::testing::Test {
protected:
    void TearDown() override { queue->runPending(); }

    fs::path makeFile(const std::string& name, const Bytes& bytes) {
        fs::create_directories(outbox);
        transferfiles::write(outbox / name, bytes);
        return outbox / name;
    }
    std::unique_ptr<FileDesk> makeDesk(const fs::path& folder, std::optional<fs::path> history = {}) {
        return std::make_unique<FileDesk>(folder, history, FileDesk::Environment{queue, queue, &clock});
    }
    static std::vector<std::string> notes(const FileDesk& desk) {
        std::vector<std::string> result;
        for (const Entry& entry : desk.history()) result.push_back(entry.note);
        return result;
    }
    static Entry entry(int n) {
        UUID::Storage id{};
        id[15] = static_cast<std::uint8_t>(n);
        id[14] = static_cast<std::uint8_t>(n >> 8);
        return {UUID(id), "file " + std::to_string(n), n, false, true, "Saved", Date{1000.0 + n}, "/x/file"};
    }

    FakeClock clock;
    std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>(clock);
    QTemporaryDir dir;
    fs::path root = dir.path().toStdString();
    fs::path outbox = root / "outbox";
    fs::path inbox = root / "Received";
    std::unique_ptr<FileDesk> sender = makeDesk(root / "Sender");
    std::unique_ptr<FileDesk> receiver = makeDesk(inbox);
    DirectLink link{*queue, *sender, *receiver};
};

}  // namespace

TEST_F(FileDeskTest, MovesFilesOfEverySizeBetweenTwoDesks) {
    std::vector<State> rowWhenFileArrived;
    receiver->onFile = [&](const fs::path& path, const Manifest& manifest) {
        EXPECT_EQ(path, inbox / manifest.name);
        for (const auto& row : receiver->transfers())
            if (row.id == manifest.id) rowWhenFileArrived.push_back(row.state);
    };
    link.connect();
    for (const std::int64_t size : {std::int64_t{0}, std::int64_t{1}, blockSize + 1, 3 * blockSize + 5}) {
        SCOPED_TRACE(size);
        const std::string name = "file-" + std::to_string(size) + ".bin";
        const Bytes bytes = transferfiles::content(size, static_cast<std::uint32_t>(size));
        sender->sendFile(makeFile(name, bytes));
        EXPECT_EQ(sender->preparing(), name);
        queue->runPending();

        EXPECT_EQ(sender->preparing(), std::nullopt);
        ASSERT_FALSE(sender->transfers().empty());
        const TransferProgress sent = sender->transfers().front();
        EXPECT_EQ(sent, (TransferProgress{sent.id, name, size, size, true, State::done()}));
        ASSERT_FALSE(receiver->transfers().empty());
        EXPECT_EQ(receiver->transfers().front(), (TransferProgress{sent.id, name, size, size, false, State::done()}));
        EXPECT_EQ(transferfiles::read(inbox / name), bytes);

        const Date now = Date::now(clock);
        EXPECT_EQ(sender->history().front(), (Entry{sent.id, name, size, true, true, "Sent", now, std::nullopt}));
        EXPECT_EQ(receiver->history().front(), (Entry{sent.id, name, size, false, true, "Saved", now, (inbox / name).native()}));
        clock.advance(1);
    }
    EXPECT_EQ(rowWhenFileArrived, std::vector<State>(4, State::sending())) << "the hook runs before the row is done";
    EXPECT_EQ(receiver->transfers().size(), 4u);
    EXPECT_EQ(receiver->history().size(), 4u);
}

TEST_F(FileDeskTest, ResumesAfterACutWithoutResendingVerifiedBlocks) {
    const Bytes bytes = transferfiles::content(4 * blockSize + 9);
    std::vector<std::int64_t> blocksSent;  // the block of every first chunk the sender put on the wire
    int verified = 0;
    link.onMessage = [&](Bytes& message, bool fromSender) {
        if (const auto chunk = readChunk(message); fromSender && chunk && chunk->offset == 0) blocksSent.push_back(chunk->block);
        // The link drops just as the second block is confirmed: the receiver holds it, the sender does not know.
        if (!fromSender && isKind(message, Kind::verified) && ++verified == 2) {
            link.cut();
            return false;
        }
        return true;
    };
    link.connect();
    sender->sendFile(makeFile("big.bin", bytes));
    queue->runPending();
    EXPECT_EQ(sender->transfers().front().detail(), "Waiting for connection");
    EXPECT_EQ(receiver->transfers().front().detail(), "Waiting for connection");
    EXPECT_EQ(receiver->transfers().front().bytesDone, 2 * blockSize);
    EXPECT_TRUE(sender->history().empty());

    blocksSent.clear();
    link.connect();
    queue->runPending();
    EXPECT_EQ(blocksSent, (std::vector<std::int64_t>{2, 3, 4})) << "verified blocks never travel again";
    EXPECT_EQ(sender->transfers().front().state, State::done());
    EXPECT_EQ(receiver->transfers().front().state, State::done());
    EXPECT_EQ(transferfiles::read(inbox / "big.bin"), bytes);
    EXPECT_EQ(notes(*sender), (std::vector<std::string>{"Sent"}));
}

TEST_F(FileDeskTest, DetectsAndResendsACorruptedBlock) {
    const Bytes bytes = transferfiles::content(2 * blockSize + 1);
    bool corrupted = false;
    std::vector<std::string> answers;
    link.onMessage = [&](Bytes& message, bool fromSender) {
        const auto chunk = readChunk(message);
        if (fromSender && chunk && chunk->block == 1 && chunk->offset > 0 && !std::exchange(corrupted, true))
            message.back() ^= 0x40;
        if (isKind(message, Kind::resend)) answers.push_back("resend " + std::to_string(decodeBody<BlockReply>(message)->block));
        return true;
    };
    link.connect();
    sender->sendFile(makeFile("data.bin", bytes));
    queue->runPending();
    EXPECT_TRUE(corrupted);
    EXPECT_EQ(answers, (std::vector<std::string>{"resend 1"}));
    EXPECT_EQ(sender->transfers().front().state, State::done());
    EXPECT_EQ(transferfiles::read(inbox / "data.bin"), bytes);
}

TEST_F(FileDeskTest, OffersASendMadeWhileDetachedOnAttachAndReportsFilesItCannotSend) {
    int rowsChanged = 0;
    const auto listening = sender->listen([&](FileDesk::Change change) { rowsChanged += change == FileDesk::Change::transfers; });
    sender->sendFile(makeFile("later.txt", transferfiles::content(3)));
    queue->runPending();
    ASSERT_EQ(sender->transfers().size(), 1u);
    EXPECT_EQ(sender->transfers().front().state, State::waiting());
    EXPECT_GT(rowsChanged, 0);
    EXPECT_TRUE(receiver->transfers().empty());
    link.connect();
    queue->runPending();
    EXPECT_EQ(sender->transfers().front().state, State::done());

    sender->sendFile(outbox / "missing.txt");
    queue->runPending();
    EXPECT_EQ(sender->lastError(), "Couldn't read that file.");
    const fs::path huge = outbox / "huge.bin";
    { std::ofstream create(huge); }
    fs::resize_file(huge, static_cast<std::uintmax_t>(maxFileSize + 1));  // sparse: nothing is read
    sender->sendFile(huge);
    EXPECT_EQ(sender->lastError(), std::nullopt) << "a new send clears the last error";
    queue->runPending();
    EXPECT_EQ(sender->lastError(), "That file is too large (20 GB max).");
    EXPECT_EQ(sender->preparing(), std::nullopt);
    EXPECT_EQ(sender->transfers().size(), 1u);
}

TEST_F(FileDeskTest, AnUnfinishedSendIsOfferedOnlyToTheDeviceItWasMadeFor) {
    const auto other = makeDesk(root / "Other");
    DirectLink otherLink{*queue, *sender, *other, "other"};
    std::vector<UUID> idsToOther;  // the transfer of every message the other device gets
    otherLink.onMessage = [&](Bytes& message, bool fromSender) {
        if (fromSender) idsToOther.push_back(transferOf(message).value_or(UUID()));
        return true;
    };
    // The receiver leaves before it answers its offers: one made while it was there, one asked while it was there
    // and ready only after it left, one it will cancel while away.
    link.onMessage = [&](Bytes& message, bool) { return !isKind(message, Kind::manifest); };
    link.connect();
    const Bytes bytes = transferfiles::content(blockSize + 3);
    sender->sendFile(makeFile("tax.txt", bytes));
    sender->sendFile(makeFile("gone.txt", transferfiles::content(4)));
    queue->runPending();
    sender->sendFile(makeFile("late.txt", transferfiles::content(7)));
    EXPECT_TRUE(sender->isAttachedTo("receiver"));
    link.cut();
    queue->runPending();
    ASSERT_EQ(sender->transfers().size(), 3u);
    std::map<std::string, UUID> ids;
    for (const auto& row : sender->transfers()) ids[row.name] = row.id;

    otherLink.connect();
    EXPECT_TRUE(sender->isAttachedTo("other"));
    EXPECT_FALSE(sender->isAttachedTo("receiver"));
    sender->sendFile(makeFile("mine.txt", transferfiles::content(5)));
    queue->runPending();
    sender->cancel(ids["gone.txt"]);
    queue->runPending();
    ASSERT_EQ(other->transfers().size(), 1u);
    EXPECT_EQ(other->transfers().front().name, "mine.txt");
    EXPECT_EQ(other->transfers().front().state, State::done());
    ASSERT_FALSE(idsToOther.empty());
    for (const UUID& id : idsToOther) EXPECT_EQ(id, other->transfers().front().id);
    otherLink.cut();

    link.onMessage = nullptr;
    link.connect();
    queue->runPending();
    ASSERT_EQ(receiver->transfers().size(), 2u);
    for (const auto& row : receiver->transfers()) {
        EXPECT_TRUE(row.id == ids["tax.txt"] || row.id == ids["late.txt"]) << row.name;
        EXPECT_EQ(row.state, State::done()) << row.name;
    }
    EXPECT_EQ(transferfiles::read(inbox / "tax.txt"), bytes);
}

TEST_F(FileDeskTest, RecordsRefusalsOnceAndKeepsClipboardImagesOutOfTheHistory) {
    receiver->shouldAccept = [](const Manifest& manifest, FileReceiver::Reply reply) { reply(isClipboardName(manifest.name)); };
    // Each refusal arrives twice: one terminal state is recorded once.
    link.onMessage = [&](Bytes& message, bool) {
        if (isKind(message, Kind::refuse)) queue->post([this, copy = message] { sender->handle(copy); });
        return true;
    };
    link.connect();
    sender->sendFile(makeFile("secret.txt", transferfiles::content(5)));
    queue->runPending();
    EXPECT_EQ(sender->transfers().front().state, State::failed("Declined"));
    ASSERT_EQ(sender->history().size(), 1u);
    EXPECT_FALSE(sender->history().front().ok);
    EXPECT_EQ(sender->history().front().note, "Declined");

    sender->sendFile(makeFile("ostrel-clipboard-1.png", transferfiles::content(50)));
    queue->runPending();
    EXPECT_EQ(sender->transfers().front().state, State::done());
    EXPECT_EQ(receiver->transfers().front().state, State::done());
    EXPECT_EQ(sender->history().size(), 1u);
    EXPECT_TRUE(receiver->history().empty());

    sender->clearFinished();
    EXPECT_TRUE(sender->transfers().empty());
}

TEST_F(FileDeskTest, CancelsOutgoingRowsAndHidesIncomingOnes) {
    std::vector<FileReceiver::Reply> waiting;
    receiver->shouldAccept = [&](const Manifest&, FileReceiver::Reply reply) { waiting.push_back(std::move(reply)); };
    std::vector<Bytes> cancels;
    link.onMessage = [&](Bytes& message, bool fromSender) {
        if (fromSender && isKind(message, Kind::cancel)) cancels.push_back(message);
        return true;
    };
    link.connect();
    sender->sendFile(makeFile("one.bin", transferfiles::content(2 * blockSize)));
    queue->runPending();
    ASSERT_EQ(waiting.size(), 1u);
    const UUID first = sender->transfers().front().id;
    sender->cancel(first);
    queue->runPending();
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(decodeBody<BlockReply>(cancels[0]), (BlockReply{first, -1}));
    EXPECT_TRUE(sender->transfers().empty());
    EXPECT_EQ(notes(*sender), (std::vector<std::string>{"Cancelled"}));

    // An incoming row is only hidden: the transfer goes on and its next report shows it again.
    receiver->shouldAccept = [](const Manifest&, FileReceiver::Reply reply) { reply(true); };
    const Bytes bytes = transferfiles::content(blockSize + 1, 5);
    sender->sendFile(makeFile("two.bin", bytes));
    queue->runPending();
    EXPECT_EQ(receiver->transfers().front().state, State::done());
    const UUID second = receiver->transfers().front().id;
    receiver->cancel(second);
    EXPECT_TRUE(std::none_of(receiver->transfers().begin(), receiver->transfers().end(),
                             [&](const TransferProgress& row) { return row.id == second; }));
    EXPECT_EQ(transferfiles::read(inbox / "two.bin"), bytes);
}

TEST_F(FileDeskTest, ANewStateOfAnEarlierTransferReplacesItsHistoryEntry) {
    // The peer's sender, played by hand: offer and cancel one file, send another whole, then offer the
    // first again and finish it.
    const auto sendWhole = [&](const Manifest& manifest, const Bytes& bytes) {
        receiver->handle(encodeMessage(Kind::manifest, manifest));
        for (std::int64_t block = 0; block < manifest.blockCount(); ++block)
            for (const Bytes& chunk : transferfiles::blockChunks(manifest, bytes, block)) receiver->handle(chunk);
        queue->runPending();
    };
    const Bytes bytes = transferfiles::content(10);
    const Manifest manifest = transferfiles::manifestOf(bytes, UUID::random(), "note.txt");
    receiver->handle(encodeMessage(Kind::manifest, manifest));
    receiver->handle(encodeMessage(Kind::cancel, BlockReply{manifest.id, -1}));
    const Bytes other = transferfiles::content(3, 9);
    sendWhole(transferfiles::manifestOf(other, UUID::random(), "other.txt"), other);
    EXPECT_EQ(notes(*receiver), (std::vector<std::string>{"Saved", "Cancelled"}));

    sendWhole(manifest, bytes);
    EXPECT_EQ(notes(*receiver), (std::vector<std::string>{"Saved", "Saved"}));
    EXPECT_EQ(receiver->history().front().id, manifest.id);
}

TEST_F(FileDeskTest, KeepsTheNewest200EntriesInItsFileAcrossRestarts) {
    const fs::path historyFile = inbox / ".ostrel-history.json";
    EXPECT_EQ(receiver->historyPath(), historyFile);
    link.connect();
    sender->sendFile(makeFile("first.txt", transferfiles::content(4)));
    queue->runPending();
    // The file as written: compact JSON, the date as seconds since 2001, no path for a sent file.
    const auto written = transferfiles::read(root / "Sender" / ".ostrel-history.json");
    ASSERT_TRUE(written);
    const Json::Value json = Json::parse(std::string(written->begin(), written->end()));
    ASSERT_TRUE(json.is_array() && json.size() == 1);
    EXPECT_EQ(json[0]["note"], "Sent");
    EXPECT_DOUBLE_EQ(json[0]["date"].get<double>(), clock.referenceNow());
    EXPECT_FALSE(json[0].contains("path"));

    // A full history: the next entry drops the oldest.
    std::vector<Entry> full;
    for (int n = 0; n < 200; ++n) full.push_back(entry(n));
    ASSERT_TRUE(SmallFile::writeAtomically(historyFile, asBytes(Json::encode(full)), SmallFile::Flush::no));
    receiver = makeDesk(inbox);
    EXPECT_EQ(receiver->history(), full);
    receiver->handle(encodeMessage(Kind::manifest, transferfiles::manifestOf({}, UUID::random(), "empty")));
    queue->runPending();
    EXPECT_EQ(receiver->history().size(), 200u);
    EXPECT_EQ(receiver->history().front().name, "empty");
    EXPECT_EQ(receiver->history().back(), full[198]);
    EXPECT_EQ(makeDesk(inbox)->history(), receiver->history());

    receiver->clearHistory();
    EXPECT_TRUE(receiver->history().empty());
    EXPECT_FALSE(fs::exists(historyFile));
    EXPECT_TRUE(makeDesk(inbox)->history().empty());
}

TEST_F(FileDeskTest, ADamagedHistoryEntryCostsOnlyItself) {
    const fs::path historyFile = root / "elsewhere" / "history.json";
    fs::create_directories(historyFile.parent_path());
    Json::Out entries = Json::Out::array();
    for (int n = 0; n < 3; ++n) entries.push_back(entry(n).toJson());
    entries[1].erase("note");
    entries.push_back("not an entry");
    const std::string text = Json::dump(entries);
    ASSERT_TRUE(SmallFile::writeAtomically(historyFile, asBytes(text), SmallFile::Flush::no));

    auto desk = makeDesk(inbox, historyFile);
    EXPECT_EQ(desk->history(), (std::vector<Entry>{entry(0), entry(2)}));
    desk->handle(encodeMessage(Kind::manifest, transferfiles::manifestOf({}, UUID::random(), "empty")));
    queue->runPending();
    EXPECT_EQ(makeDesk(inbox, historyFile)->history().size(), 3u) << "the next write keeps the readable entries";

    // A file that is no JSON array at all reads as an empty history.
    ASSERT_TRUE(SmallFile::writeAtomically(historyFile, asBytes("{\"id\":1}"), SmallFile::Flush::no));
    EXPECT_TRUE(makeDesk(inbox, historyFile)->history().empty());
}

TEST_F(FileDeskTest, RefusesWhatIsNotARegularFileAtOnce) {
    // A FIFO with no writer would hold the worker for ever, and the desk's end with it.
    fs::create_directories(outbox);
    ASSERT_EQ(::mkfifo((outbox / "pipe").c_str(), 0600), 0);
    for (const fs::path& path : {outbox / "pipe", outbox, fs::path("/dev/zero")}) {
        SCOPED_TRACE(path);
        sender->sendFile(path);
        queue->runPending();
        EXPECT_EQ(sender->lastError(), FileDesk::unreadableText);
        EXPECT_EQ(sender->preparing(), std::nullopt);
    }
    EXPECT_TRUE(sender->transfers().empty());
}

TEST_F(FileDeskTest, AnOfferBeingComputedStopsWhenTheDeskEnds) {
    // The largest file there is, sparse: reading it whole would take the worker minutes.
    fs::create_directories(outbox);
    transferfiles::write(outbox / "large.bin", {});
    fs::resize_file(outbox / "large.bin", static_cast<std::uintmax_t>(maxFileSize));
    // The desk's own worker thread, with the test's queue as its main queue.
    auto desk = std::make_unique<FileDesk>(root / "Own", std::nullopt, FileDesk::Environment{queue, nullptr, &clock});
    desk->sendFile(outbox / "large.bin");
    desk.reset();
    EXPECT_EQ(queue->runPending(), 0u) << "no offer is handed back to a desk that has gone";
}

TEST_F(FileDeskTest, SweepsOldPartialDataWhenItStarts) {
    // Data a week and a day old, of unknown origin, in the receive folder of a desk about to start.
    const fs::path partialFolder = root / "Later" / FileReceiver::partialFolderName;
    fs::create_directories(partialFolder);
    const fs::path stale = partialFolder / std::string(64, 'c');
    transferfiles::write(stale, Bytes{'o'});
    const timespec times[2] = {{static_cast<time_t>(clock.now() - 8 * 24 * 3600), 0},
                               {static_cast<time_t>(clock.now() - 8 * 24 * 3600), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), times, 0), 0);
    const auto desk = makeDesk(root / "Later");
    EXPECT_FALSE(fs::exists(stale));
}

TEST_F(FileDeskTest, SendsTheFileOpenOnADescriptorWhateverHappensToItsPathAndSaysWhetherItTookIt) {
    link.connect();
    const Bytes original = transferfiles::content(blockSize + 3, 7);
    const fs::path path = makeFile("checked.txt", original);
    auto file = kelderin::FileDescriptor::openRegularForReading(path);
    ASSERT_TRUE(file.isOpen());
    // The path now names something else: what was checked and opened is what goes.
    fs::remove(path);
    transferfiles::write(path, transferfiles::content(10, 99));

    std::vector<std::optional<std::string>> verdicts;
    sender->sendFile(std::move(file), "checked.txt", [&](std::optional<std::string> refusal) { verdicts.push_back(refusal); });
    EXPECT_EQ(sender->preparing(), "checked.txt");
    queue->runPending();
    EXPECT_EQ(verdicts, std::vector<std::optional<std::string>>{std::nullopt});
    EXPECT_EQ(transferfiles::read(inbox / "checked.txt"), original);

    sender->sendFile(kelderin::FileDescriptor{}, "gone.txt", [&](std::optional<std::string> refusal) { verdicts.push_back(refusal); });
    queue->runPending();
    ASSERT_EQ(verdicts.size(), 2u);
    EXPECT_EQ(verdicts[1], std::string(FileDesk::unreadableText));
}

TEST_F(FileDeskTest, MakesItsFoldersForTheUserAloneWhateverTheUmask) {
    const mode_t before = ::umask(0);
    const fs::path folder = root / "Downloads" / "Ostrel";
    const auto desk = makeDesk(folder);
    ::umask(before);
    for (const fs::path& made : {root / "Downloads", folder}) {
        struct stat info {};
        ASSERT_EQ(::stat(made.c_str(), &info), 0) << made;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << made;
    }
}

TEST_F(FileDeskTest, AnOfferWaitingForItsAnswerHoldsNoDescriptorAndSendsOnlyTheFileItOffered) {
    link.connect();
    std::vector<FileReceiver::Reply> replies;
    receiver->shouldAccept = [&](const Manifest&, FileReceiver::Reply reply) { replies.push_back(std::move(reply)); };
    const auto offer = [&](const std::string& name, const Bytes& bytes) {
        const fs::path path = makeFile(name, bytes);
        sender->sendFile(FileDescriptor::openRegularForReading(path), name, {}, path);
        queue->runPending();
        return path;
    };
    const auto row = [&](const std::string& name) {
        for (const auto& r : sender->transfers())
            if (r.name == name) return r;
        return TransferProgress{};
    };

    // Taken as offered: sent whole, though nothing was held open while the answer was awaited.
    const Bytes kept = transferfiles::content(blockSize + 5, 3);
    const fs::path keptPath = offer("kept.bin", kept);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(transferfiles::descriptorsOn(keptPath), 0);
    std::exchange(replies, {})[0](true);
    queue->runPending();
    EXPECT_EQ(transferfiles::read(inbox / "kept.bin"), kept);
    EXPECT_EQ(row("kept.bin").state, State::done());

    // Rewritten between offer and answer: the receiver is told and nothing of the new content leaves.
    const fs::path changedPath = offer("changed.bin", transferfiles::content(1000, 4));
    transferfiles::write(changedPath, transferfiles::content(1000, 5));
    std::vector<Bytes> sent;
    link.onMessage = [&](Bytes& message, bool fromSender) {
        if (fromSender) sent.push_back(message);
        return true;
    };
    std::exchange(replies, {})[0](true);
    queue->runPending();
    EXPECT_EQ(row("changed.bin").state, State::failed(FileSender::changedSinceOfferText));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(isKind(sent[0], Kind::cancel));
    EXPECT_FALSE(fs::exists(inbox / "changed.bin"));

    // Never answered: withdrawn after its lifetime, the receiver told.
    offer("ignored.bin", transferfiles::content(10, 6));
    sent.clear();
    EXPECT_EQ(sender->unanswered("receiver"), 1u);
    clock.advance(FileDesk::offerLifetime - 1);
    queue->advance(0);
    EXPECT_EQ(row("ignored.bin").state, State::waiting());
    queue->advance(1);
    EXPECT_EQ(row("ignored.bin").state, State::failed(FileDesk::unansweredText));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(isKind(sent[0], Kind::cancel));
    EXPECT_EQ(sender->unanswered("receiver"), 0u);
}

// A phone that fetches six files, accepts each at once and then answers no block: four are opened and sent, the
// other two wait in order with no descriptor; a minute of silence cancels the four (the phone told, the rows failed,
// the owner told), which lets the next two open, and a minute later they go the same way, every descriptor closed.
// A place freed by a finished send goes to the next waiting one at once.
TEST_F(FileDeskTest, AcceptedSendsAreBoundedPerDeviceAndASilentReceiverIsCancelled) {
    auto desk = makeDesk(root / "Bounded");
    std::vector<Bytes> sent;
    desk->attach([&](Bytes message) { sent.push_back(std::move(message)); }, "phone");
    std::vector<TransferProgress> givenUp;
    desk->onGivenUp = [&](const TransferProgress& row) { givenUp.push_back(row); };
    std::vector<fs::path> paths;
    std::vector<UUID> ids;
    for (int i = 0; i < 6; ++i) {
        const fs::path path = makeFile("f" + std::to_string(i), transferfiles::content(1000, 20 + i));
        desk->sendFile(FileDescriptor::openRegularForReading(path), path.filename(), {}, path, "phone");
        queue->runPending();
        const auto manifest = decodeBody<Manifest>(sent.back());
        ASSERT_TRUE(manifest);
        paths.push_back(path);
        ids.push_back(manifest->id);
    }
    const auto openFiles = [&] {
        std::vector<int> open;
        for (const fs::path& path : paths) open.push_back(transferfiles::descriptorsOn(path));
        return open;
    };
    const auto stateOf = [&](const UUID& id) {
        for (const TransferProgress& row : desk->transfers())
            if (row.id == id) return row.state;
        return State::waiting();
    };
    const auto cancelled = [&] {
        std::set<UUID> which;
        for (const Bytes& message : sent)
            if (isKind(message, Kind::cancel)) which.insert(*transferOf(message));
        return which;
    };

    for (const UUID& id : ids) desk->handle(encodeMessage(Kind::accept, Accept{id, {}}));
    queue->runPending();
    EXPECT_EQ(openFiles(), (std::vector<int>{1, 1, 1, 1, 0, 0}));
    EXPECT_EQ(desk->opened("phone"), 4u);
    EXPECT_EQ(desk->waitingToOpen("phone"), 2u);
    EXPECT_EQ(desk->unanswered("phone"), 0u) << "accepted sends are no unanswered offers";

    // The first is received whole: its place goes to the fifth.
    desk->handle(encodeMessage(Kind::done, Done{ids[0], true}));
    queue->runPending();
    EXPECT_EQ(stateOf(ids[0]), State::done());
    EXPECT_EQ(openFiles(), (std::vector<int>{0, 1, 1, 1, 1, 0}));

    // The third hears from its receiver half-way through the minute.
    queue->advance(FileDesk::receiverSilence / 2);
    desk->handle(encodeMessage(Kind::verified, BlockReply{ids[2], 0}));
    sent.clear();
    queue->advance(FileDesk::receiverSilence / 2);
    EXPECT_EQ(cancelled(), (std::set<UUID>{ids[1], ids[3], ids[4]}));
    for (const int i : {1, 3, 4}) EXPECT_EQ(stateOf(ids[i]), State::failed(FileDesk::silentText));
    EXPECT_EQ(openFiles(), (std::vector<int>{0, 0, 1, 0, 0, 1}));
    ASSERT_EQ(givenUp.size(), 3u);
    EXPECT_EQ(givenUp[0].state, State::failed(FileDesk::silentText));

    sent.clear();
    queue->advance(FileDesk::receiverSilence);
    EXPECT_EQ(cancelled(), (std::set<UUID>{ids[2], ids[5]}));
    EXPECT_EQ(openFiles(), (std::vector<int>(6, 0)));
    EXPECT_EQ(desk->opened("phone"), 0u);
    EXPECT_EQ(givenUp.size(), 5u);
}

// The sends of one phone from two file systems: the home's disk, and a mount in it whose daemon stops once its
// files are offered (its reads and opens then never come back).
class TwoFileSystemsTest : public FileDeskTest {
protected:
    TwoFileSystemsTest() {
        fs::create_directories(mountPoint);
        desk->attach([&](Bytes message) { sent.push_back(std::move(message)); }, "phone");
        desk->onGivenUp = [&](const TransferProgress& row) { givenUp.push_back(row.state.text); };
    }
    std::unique_ptr<FileDesk> makeTwoDesk() {
        FileDesk::Environment environment{queue, queue, &clock};
        environment.mounts = &mounts;
        environment.fileSystemQueue = [this](dev_t device, bool hashing) -> std::shared_ptr<Queue> {
            if (device != mountDevice) return queue;
            return hashing ? mountHashing : mountReads;
        };
        return std::make_unique<FileDesk>(root / "TwoDisks", std::nullopt, environment);
    }
    UUID offer(const fs::path& path, std::uint32_t seed) {
        transferfiles::write(path, transferfiles::content(1000, seed));
        desk->sendFile(FileDescriptor::openRegularForReading(path), path.filename(), {}, path, "phone");
        queue->runPending();
        const auto manifest = decodeBody<Manifest>(sent.back());
        EXPECT_TRUE(manifest && manifest->name == path.filename().native());
        return manifest ? manifest->id : UUID();
    }
    void accept(const UUID& id) {
        desk->handle(encodeMessage(Kind::accept, Accept{id, {}}));
        queue->runPending();
    }
    State stateOf(const UUID& id) const {
        for (const TransferProgress& row : desk->transfers())
            if (row.id == id) return row.state;
        return State::waiting();
    }
    std::set<UUID> cancelled() const {
        std::set<UUID> which;
        for (const Bytes& message : sent)
            if (isKind(message, Kind::cancel)) which.insert(*transferOf(message));
        return which;
    }
    // The names of the files offered so far, in the order offered.
    std::vector<std::string> offered() const {
        std::vector<std::string> names;
        for (const Bytes& message : sent)
            if (const auto manifest = decodeBody<Manifest>(message); manifest && isKind(message, Kind::manifest))
                names.push_back(manifest->name);
        return names;
    }
    bool chunkSentFor(const UUID& id) const {
        return std::any_of(sent.begin(), sent.end(), [&](const Bytes& message) {
            const auto chunk = readChunk(message);
            return chunk && chunk->id == id;
        });
    }

    const fs::path mountPoint = root / "home" / "mnt";
    const dev_t mountDevice = makedev(0, 99);
    MountTable mounts{std::vector<MountTable::Mount>{{makedev(8, 1), "/", "ext4"},
                                                     {mountDevice, mountPoint.native(), "fuse.bindfs"}}};
    std::shared_ptr<ManualQueue> mountHashing = std::make_shared<ManualQueue>(clock, "mount hashing");
    std::shared_ptr<ManualQueue> mountReads = std::make_shared<ManualQueue>(clock, "mount reads");
    std::vector<Bytes> sent;
    std::vector<std::string> givenUp;
    std::unique_ptr<FileDesk> desk = makeTwoDesk();
};

// Forty files of the mount fetched and accepted, the mount stopped: four hold its places and wait for it, the next
// thirty-two wait for a place, the last four are cancelled at once as too many. Files of the home's own disk fetched
// meanwhile open and go whole at once. The four on the mount are not blamed for the wait, the thirty-two are
// cancelled once they have waited their time, the phone told of each; once the mount answers again, its four move.
TEST_F(TwoFileSystemsTest, AMountThatStopsAnsweringHoldsOnlyItsOwnPlacesAndTheWaitIsBounded) {
    std::vector<UUID> onMount;
    for (int i = 0; i < 40; ++i) {
        const fs::path path = mountPoint / ("big" + std::to_string(i));
        transferfiles::write(path, transferfiles::content(1000, std::uint32_t(i)));
        desk->sendFile(FileDescriptor::openRegularForReading(path), path.filename(), {}, path, "phone");
        mountHashing->runPending();
        queue->runPending();
        onMount.push_back(decodeBody<Manifest>(sent.back())->id);
    }
    sent.clear();
    for (const UUID& id : onMount) accept(id);
    EXPECT_EQ(desk->opened("phone"), FileDesk::maxOpenSends);
    EXPECT_EQ(desk->waitingToOpen("phone"), FileDesk::maxWaitingSends);
    const std::set<UUID> tooMany(onMount.end() - 4, onMount.end());
    EXPECT_EQ(cancelled(), tooMany);
    for (const UUID& id : tooMany) EXPECT_EQ(stateOf(id), State::failed(FileDesk::tooManyWaitingText));

    // The home's own disk: offered, opened and sent while the mount is stuck.
    for (int i = 0; i < 3; ++i) {
        clock.advance(1);
        const UUID id = offer(root / "home" / ("notes" + std::to_string(i)), 100 + i);
        accept(id);
        EXPECT_TRUE(chunkSentFor(id)) << i;
        desk->handle(encodeMessage(Kind::done, Done{id, true}));
        queue->runPending();
        EXPECT_EQ(stateOf(id), State::done()) << i;
    }

    // The wait has its time-out; the four on the mount wait for it, no fault of their files.
    sent.clear();
    queue->advance(FileDesk::waitLifetime - 4);
    EXPECT_EQ(desk->waitingToOpen("phone"), FileDesk::maxWaitingSends);
    queue->advance(1);
    EXPECT_EQ(desk->waitingToOpen("phone"), 0u);
    EXPECT_EQ(cancelled(), std::set<UUID>(onMount.begin() + 4, onMount.end() - 4));
    EXPECT_EQ(stateOf(onMount[10]), State::failed(FileDesk::waitedTooLongText));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(stateOf(onMount[std::size_t(i)]), State::waiting()) << i << ": accepted, its open waiting for the mount";
    EXPECT_EQ(std::count(givenUp.begin(), givenUp.end(), FileDesk::tooManyWaitingText), 4);
    EXPECT_EQ(std::count(givenUp.begin(), givenUp.end(), FileDesk::waitedTooLongText), 32);

    // The mount answers again.
    mountReads->runPending();
    queue->runPending();
    mountReads->runPending();
    queue->runPending();
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(chunkSentFor(onMount[std::size_t(i)])) << i;
}

// Offers whose hashing waits behind the stopped mount hold back no offer of the home's disk and count against the
// phone's unanswered fetches of the mount alone. While the mount's hashing moves they wait on; once it has not moved
// for the file time-out since they were asked, they are given up with a message that says why.
TEST_F(TwoFileSystemsTest, OffersWaitingBehindAStoppedMountCountOnlyThereAndAreGivenUpWhenItsHashingStops) {
    const fs::path stuck = mountPoint / "big.iso";
    transferfiles::write(stuck, transferfiles::content(1000, 1));
    // Each offer of the mount waits on a queue of its own, so the test says which of them hash.
    std::vector<std::shared_ptr<ManualQueue>> hashing;
    std::vector<std::optional<std::string>> refusals;
    for (const char* name : {"first.iso", "big.iso", "again.iso"}) {
        hashing.push_back(mountHashing = std::make_shared<ManualQueue>(clock, name));
        desk->sendFile(FileDescriptor::openRegularForReading(stuck), name,
                       [&](std::optional<std::string> refusal) { refusals.push_back(refusal); }, stuck, "phone");
    }
    const fs::path notes = root / "home" / "notes.txt";
    transferfiles::write(notes, transferfiles::content(100, 2));
    desk->sendFile(FileDescriptor::openRegularForReading(notes), "notes.txt", {}, notes, "phone");
    queue->runPending();
    EXPECT_EQ(offered(), (std::vector<std::string>{"notes.txt"}));
    EXPECT_EQ(desk->unanswered("phone"), 4u);
    EXPECT_EQ(desk->unanswered("phone", mountDevice), 3u);
    EXPECT_EQ(desk->unanswered("phone", makedev(8, 1)), 1u);

    // The mount's first offer is hashed well within the time-out: the others' wait moved, and goes on.
    queue->advance(FileSender::fileTimeout / 2);
    hashing[0]->runPending();
    queue->advance(FileSender::fileTimeout / 2 + 1);
    EXPECT_EQ(offered(), (std::vector<std::string>{"notes.txt", "first.iso"}));
    EXPECT_FALSE(desk->lastError()) << "waiting behind a disk that moves is no fault of the file";

    // Then nothing on the mount moves: the two waiting are given up, and the phone may fetch from it again.
    queue->advance(2 * FileSender::fileTimeout);
    EXPECT_EQ(refusals, (std::vector<std::optional<std::string>>{std::nullopt, FileDesk::waitedForDiskText,
                                                                 FileDesk::waitedForDiskText}));
    EXPECT_EQ(desk->unanswered("phone", mountDevice), 1u) << "the offer made still waits for the phone";
    EXPECT_EQ(desk->lastError(), FileDesk::waitedForDiskText);

    // A given-up offer that the mount finally hashes makes no offer.
    for (const auto& queue : hashing) queue->runPending();
    this->queue->runPending();
    EXPECT_EQ(offered(), (std::vector<std::string>{"notes.txt", "first.iso"}));
}

// A file sent by a path in the home that leads through a link into the stopped mount: its hashing moves to the
// mount's queue before anything in the mount is touched, and it counts there; the home's files are offered meanwhile.
// Once the mount answers, it is offered as the file the link leads to.
TEST_F(TwoFileSystemsTest, AFileSentThroughALinkIntoTheMountWaitsOnTheMountsQueue) {
    transferfiles::write(mountPoint / "slides.key", transferfiles::content(1000, 3));
    fs::create_directory_symlink(mountPoint, root / "home" / "Cloud");
    desk->sendFile(root / "home" / "Cloud" / "slides.key");
    const fs::path notes = root / "home" / "notes.txt";
    transferfiles::write(notes, transferfiles::content(100, 2));
    desk->sendFile(notes);
    queue->runPending();
    EXPECT_EQ(offered(), (std::vector<std::string>{"notes.txt"}));
    EXPECT_EQ(desk->unanswered("phone", mountDevice), 1u);
    EXPECT_EQ(desk->unanswered("phone", makedev(8, 1)), 1u);

    mountHashing->runPending();
    queue->runPending();
    EXPECT_EQ(offered(), (std::vector<std::string>{"notes.txt", "slides.key"}));
}

// Offers of one file system are made in the order they were asked for, but one that is hashed waits for an earlier
// one still being hashed only for a moment: a large file holds back no small one for longer.
TEST_F(TwoFileSystemsTest, AHashedOfferWaitsForAnEarlierOneOfItsDiskOnlyForAMoment) {
    std::map<std::string, std::shared_ptr<ManualQueue>> hashing;
    std::uint32_t seed = 10;
    for (const char* name : {"a.txt", "b.txt", "large.iso", "c.txt"}) {
        const fs::path path = mountPoint / name;
        transferfiles::write(path, transferfiles::content(1000, ++seed));
        hashing[name] = mountHashing = std::make_shared<ManualQueue>(clock, name);
        desk->sendFile(FileDescriptor::openRegularForReading(path), name, {}, path, "phone");
    }
    queue->runPending();
    // Hashed out of order within the moment: offered in order.
    hashing["b.txt"]->runPending();
    queue->runPending();
    EXPECT_TRUE(offered().empty());
    hashing["a.txt"]->runPending();
    queue->runPending();
    EXPECT_EQ(offered(), (std::vector<std::string>{"a.txt", "b.txt"}));

    // Behind a file still being hashed: held for the moment, then offered all the same.
    hashing["c.txt"]->runPending();
    queue->advance(FileDesk::orderHold / 2);
    EXPECT_EQ(offered().size(), 2u);
    queue->advance(FileDesk::orderHold);
    EXPECT_EQ(offered(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
    hashing["large.iso"]->runPending();
    queue->runPending();
    EXPECT_EQ(offered(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "large.iso"}));
}

// Three files to one slow link: every chunk waits for room on the connection, the senders take turns, the picture
// goes first but for the files' floor, and all of every block in flight goes out once the link drains.
TEST_F(FileDeskTest, SendersShareOneWindowOnTheConnectionAndYieldToVideo) {
    auto desk = makeDesk(root / "Window");
    std::size_t unsent = 0, peak = 0;
    int videoFrames = 0;
    bool slow = false;
    std::vector<Bytes> sent;
    desk->attach(
        [&](Bytes message) {
            peak = std::max(peak, unsent);  // what the link held when this one was handed over
            unsent += message.size();
            sent.push_back(std::move(message));
        },
        "phone", [&] { return FileDesk::LinkLoad{unsent, videoFrames, slow, std::nullopt, 0}; });
    std::vector<UUID> ids;
    std::map<UUID, std::int64_t> expected;
    for (int i = 0; i < 3; ++i) {
        const std::int64_t size = 2 * blockSize + 1000 * (i + 1);
        desk->sendFile(makeFile("f" + std::to_string(i), transferfiles::content(size, 10 + i)));
        queue->runPending();
        const auto manifest = decodeBody<Manifest>(sent.back());
        ASSERT_TRUE(manifest);
        ids.push_back(manifest->id);
        expected[manifest->id] = size;  // all three blocks fit the window
    }
    sent.clear();
    unsent = 0;
    for (const UUID& id : ids) desk->handle(encodeMessage(Kind::accept, Accept{id, {}}));
    queue->runPending();  // the reads, on the work queue
    ASSERT_FALSE(sent.empty());
    EXPECT_LT(sent.size(), 3u) << "the chunks waited for room";

    std::map<UUID, std::int64_t> written;
    std::vector<UUID> order;
    for (int tick = 0; tick < 10'000 && written != expected; ++tick) {
        for (const Bytes& message : sent)
            if (const auto chunk = readChunk(message)) {
                written[chunk->id] += static_cast<std::int64_t>(chunk->data.size());
                order.push_back(chunk->id);
            }
        sent.clear();
        unsent = unsent > 100'000 ? unsent - 100'000 : 0;  // the link drains 5 MB/s
        if (tick == 20) {
            // A video frame waits behind 200 kB: no file chunk joins the queue ahead of it, though the
            // window would take one.
            unsent = 200'000;
            videoFrames = 1;
            clock.advance(FileDesk::drainCheckSeconds);
            queue->advance(0);
            EXPECT_TRUE(sent.empty());
            videoFrames = 0;
            // The picture is held back for a slow link: files wait on an empty queue too, and while the picture
            // has its turn after it, but for their floor (of which a burst holds less than a chunk here).
            unsent = 0;
            slow = true;
            clock.advance(FileDesk::drainCheckSeconds);
            queue->advance(0);
            slow = false;
            clock.advance(FileDesk::videoTurnSeconds / 2);
            queue->advance(0);
            EXPECT_LE(sent.size(), 1u);
        }
        clock.advance(FileDesk::drainCheckSeconds);
        queue->advance(0);
    }
    EXPECT_EQ(written, expected);
    EXPECT_LE(peak, FileDesk::maxUnsentBound) << "the link never held more than the window";
    // Turns: over the first 30 chunks no transfer is more than a turn ahead of another.
    ASSERT_GE(order.size(), 30u);
    for (const UUID& id : ids) {
        const auto turns = std::count(order.begin(), order.begin() + 30, id);
        EXPECT_GE(turns, 9);
        EXPECT_LE(turns, 11);
    }
}

// A path whose queue the test sets: the sender's bytes wait in the connection and drain at the path's rate, and
// the connection reads the delay the path's queues add to a round trip.
struct SlowPath {
    explicit SlowPath(double rate, double queueDelay = 0) : rate(rate), queueDelay(queueDelay) {}

    double rate;                      // bytes a second the connection measures, and drains at
    double queueDelay;                // seconds
    double carried = 0;               // what the path has shown it carries; 0: unknown
    std::size_t unsent = 0;
    std::uint64_t videoBytes = 0;     // the picture's bytes so far; they take no room of the test's path
    std::vector<std::size_t> chunks;  // the data length of every chunk put on the connection

    FileDesk::Load load() {
        return [this] { return FileDesk::LinkLoad{unsent, 0, false, queueDelay, rate, videoBytes, carried}; };
    }
    bool carry(const Bytes& message) {
        unsent += message.size();
        if (const auto chunk = readChunk(message)) chunks.push_back(chunk->data.size());
        return true;
    }
    void drain(double seconds) { unsent -= std::min(unsent, static_cast<std::size_t>(rate * seconds)); }
};

// Files are a background flow: they join the path only while its queueing delay stays under the target, take
// only their floor while it is over, go on when it falls, and keep a path with nothing else on it busy. Chunks
// cut to the path's rate still make the file the receiver saves.
TEST_F(FileDeskTest, FilesJoinThePathOnlyWhileItsQueueIsShortAndKeepItBusyWhenNothingElseFlows) {
    SlowPath path(500'000, 2 * FileDesk::targetDelay);
    link.onMessage = [&](Bytes& message, bool fromSender) { return !fromSender || path.carry(message); };
    link.connect(path.load());
    const Bytes bytes = transferfiles::content(blockSize + 1000, 7);
    sender->sendFile(makeFile("paced.bin", bytes));
    const auto tick = [&] {
        path.drain(FileDesk::drainCheckSeconds);
        clock.advance(FileDesk::drainCheckSeconds);
        queue->advance(0);
    };

    // The files' share of the path over `seconds`.
    const auto share = [&](double seconds) {
        std::size_t before = 0;
        for (const std::size_t chunk : path.chunks) before += chunk;
        for (int i = 0; i < seconds / FileDesk::drainCheckSeconds; ++i) tick();
        std::size_t after = 0;
        for (const std::size_t chunk : path.chunks) after += chunk;
        return double(after - before) / seconds / path.rate;
    };
    // A path whose queue stays over the target (a picture wanting more than it carries) still takes the files'
    // floor: they never starve, and take no more.
    EXPECT_NEAR(share(2), FileDesk::minFileShare, 0.03);

    path.queueDelay = FileDesk::targetDelay / 2;
    tick();
    ASSERT_FALSE(path.chunks.empty());
    int dry = 0;
    for (int i = 0; i < 50; ++i) {
        tick();
        dry += path.unsent == 0;
    }
    EXPECT_EQ(dry, 0) << "with nothing else on it the path never ran out of file bytes";

    path.queueDelay = 2 * FileDesk::targetDelay;
    tick();
    EXPECT_NEAR(share(2), FileDesk::minFileShare, 0.03) << "over the target again: only the floor";

    path.queueDelay = 0;
    for (int i = 0; i < 2000 && sender->transfers().front().state != State::done(); ++i) tick();
    EXPECT_EQ(sender->transfers().front().state, State::done());
    EXPECT_EQ(transferfiles::read(inbox / "paced.bin"), bytes);
    const std::size_t cut = static_cast<std::size_t>(path.rate * FileDesk::chunkSeconds);
    EXPECT_EQ(*std::max_element(path.chunks.begin(), path.chunks.end()), cut);
}

// A slow path's bunched acknowledgements can read it several times faster than it carries: the floor is a share of
// what it has shown it carries, or files would take nearly all of it and keep its queue, and the picture, held.
TEST_F(FileDeskTest, TheFilesFloorIsAShareOfWhatThePathHasShownItCarries) {
    SlowPath path(120'000, 2 * FileDesk::targetDelay);
    path.carried = 32'000;
    link.onMessage = [&](Bytes& message, bool fromSender) { return !fromSender || path.carry(message); };
    link.connect(path.load());
    sender->sendFile(makeFile("floor.bin", transferfiles::content(blockSize + 1000, 3)));
    const double seconds = 4;
    for (int i = 0; i < seconds / FileDesk::drainCheckSeconds; ++i) {
        path.drain(FileDesk::drainCheckSeconds);
        clock.advance(FileDesk::drainCheckSeconds);
        queue->advance(0);
    }
    std::size_t sent = 0;
    for (const std::size_t chunk : path.chunks) sent += chunk;
    EXPECT_NEAR(double(sent) / seconds / path.carried, FileDesk::minFileShare, 0.05);
}

// A path that cannot carry a whole chunk in a quarter of a second takes chunks of what it drains in chunkSeconds;
// a faster one, or one whose rate is not measured yet, takes whole chunks.
TEST_F(FileDeskTest, CutsChunksOnlyForPathsTooSlowToCarryAWholeOneInAQuarterSecond) {
    struct Case {
        double rate;
        std::size_t chunk;
    };
    for (const Case& c : {Case{32'000, FileDesk::minChunk}, Case{250'000, 5'000}, Case{1'000'000, 20'000},
                          Case{1'100'000, chunkDataLimit}, Case{50'000'000, chunkDataLimit}, Case{0, chunkDataLimit}}) {
        SCOPED_TRACE(c.rate);
        auto desk = makeDesk(root / ("Cut" + std::to_string(c.rate)));
        SlowPath path(c.rate);
        desk->attach([&](Bytes message) { path.carry(message); }, "phone", path.load());
        desk->sendFile(makeFile("cut.bin", transferfiles::content(blockSize)));
        queue->runPending();
        path.chunks.clear();
        for (const auto& row : desk->transfers()) desk->handle(encodeMessage(Kind::accept, Accept{row.id, {}}));
        queue->runPending();  // the file is read on the work queue
        ASSERT_FALSE(path.chunks.empty());
        EXPECT_EQ(path.chunks.front(), c.chunk);
    }
}

// Files take only what the picture leaves of the path, measured over seconds on a path whose queue never stands in
// their way: all of it with no picture, the floor while the picture takes most of it, the rest beside a small one,
// the floor beside one that now and then fills the path's queue (it wants more than it gets), and all of it again
// once the picture stops.
TEST_F(FileDeskTest, FilesTakeOnlyWhatThePictureLeavesOfThePath) {
    constexpr double rate = 250'000;
    struct Case {
        const char* name;
        double video;  // the picture's share of the path
        double files;  // the files' share expected
        double before = 0;  // the picture's share over the seconds before
        bool crowding = false;  // the path's queue is over crowdedDelay a tick in every 25
    };
    for (const Case& c : {Case{"no picture", 0, 1.0}, Case{"picture takes most", 0.8, FileDesk::minFileShare},
                          Case{"picture takes all", 1.0, FileDesk::minFileShare},
                          Case{"small picture", 0.25, FileDesk::videoHeadroom - 0.25},
                          // The picture that just fell keeps room to take back what it had (the most it had fades
                          // by about a tenth, on average, over the seconds measured).
                          Case{"picture fell", 0.2, FileDesk::videoHeadroom - 0.6 * 0.9, 0.6},
                          Case{"small picture crowding the path", 0.25, FileDesk::minFileShare, 0, true}}) {
        SCOPED_TRACE(c.name);
        auto desk = makeDesk(root / c.name);
        SlowPath path(rate);
        desk->attach([&](Bytes message) { path.carry(message); }, "phone", path.load());
        desk->sendFile(makeFile(std::string(c.name) + ".bin", transferfiles::content(blockSize)));
        queue->runPending();
        for (const auto& row : desk->transfers()) desk->handle(encodeMessage(Kind::accept, Accept{row.id, {}}));
        // Frames of 1/15 s, in their bursts.
        int tick = 0;
        const auto run = [&](double seconds, double video) {
            std::size_t before = 0;
            for (const std::size_t chunk : path.chunks) before += chunk;
            for (int i = 0; i < seconds / FileDesk::drainCheckSeconds; ++i, ++tick) {
                if (tick % 3 == 0) path.videoBytes += std::uint64_t(video * rate * 3 * FileDesk::drainCheckSeconds);
                path.queueDelay = c.crowding && video > 0 && tick % 25 == 0 ? 2 * FileDesk::crowdedDelay : 0;
                path.drain(FileDesk::drainCheckSeconds);
                clock.advance(FileDesk::drainCheckSeconds);
                queue->advance(0);
            }
            std::size_t after = 0;
            for (const std::size_t chunk : path.chunks) after += chunk;
            return double(after - before) / seconds / rate;
        };
        run(4, c.before > 0 ? c.before : c.video);  // the picture's rate settles
        EXPECT_NEAR(run(4, c.video), c.files, 0.05);
        if (c.video == 0) continue;
        run(2 * FileDesk::videoRateSeconds, 0);
        EXPECT_NEAR(run(2, 0), 1.0, 0.05) << "no picture: files fill the path again";
    }
}
