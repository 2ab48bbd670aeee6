// Two file desks over two peer connections on loopback TCP: each connection runs on its own serial
// queue, each desk on the main thread with its own worker threads, as the host and the viewer hold them.
#include "Kelderin/channels/FileDesk.h"

#include "Kelderin/link/NWByteLink.h"
#include "Kelderin/link/PeerConnection.h"
#include "Kelderin/security/KeyStore.h"
#include "TransferFiles.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <set>
#include "support/DescriptorServer.h"
#include "support/Identity.h"

using namespace kelderin;
using testsupport::newIdentity;
using namespace kelderin::FileTransfer;
using testsupport::waitFor;
using State = TransferProgress::State;
namespace fs = std::filesystem;

using testsupport::DescriptorServer;

namespace {


// One end: a connection that attaches its desk when it is up and detaches it when it ends. `outgoing` sees
// (and may change) every message the desk puts on the files channel.
struct End {
    End(std::shared_ptr<ByteLink> link, Handshake::Role role, DeviceIdentity identity, FileDesk& desk,
        std::function<void(Bytes&)> outgoing)
        : connection(PeerConnection::create(std::move(link), role, std::move(identity), PeerConnection::Open{})) {
        connection->onState = [this, &desk, outgoing](ConnectionState state) {
            this->state = state;
            if (state == ConnectionState::connected) {
                desk.attach([weak = std::weak_ptr(connection), outgoing](Bytes message) {
                    if (outgoing) outgoing(message);
                    if (const auto live = weak.lock()) live->sendChannel(Channel::files, std::move(message));
                }, connection->peerDeviceID().value_or(""));
            } else if (state == ConnectionState::disconnected || state == ConnectionState::failed) {
                desk.detach();
            }
        };
        connection->onChannel = [&desk](Channel channel, Bytes data) {
            if (channel == Channel::files) desk.handle(data);
        };
        connection->start();
    }
    ~End() {
        connection->onState = nullptr;
        connection->onChannel = nullptr;
    }

    std::shared_ptr<PeerConnection> connection;
    ConnectionState state = ConnectionState::idle;
};

bool sameFile(const fs::path& a, const fs::path& b) {
    return QProcess::execute("cmp", {QString::fromStdString(a.native()), QString::fromStdString(b.native())}) == 0;
}

class FileDeskLoopbackTest : public ::testing::Test {
protected:
    void TearDown() override { hangUp(); }

    // Ends the current connections politely and waits until both ends have seen it.
    void hangUp() {
        if (!client) return;
        client->connection->close("done");
        EXPECT_TRUE(waitFor([&] { return ended(*client) && ended(*host); }, 10'000));
        host.reset();
        client.reset();
    }
    static bool ended(const End& end) {
        return end.state == ConnectionState::disconnected || end.state == ConnectionState::failed;
    }
    // A new pair of connections between the two desks: the sender's desk dials, the receiver's hosts.
    void connect() {
        hangUp();
        const std::size_t accepted = server.descriptors.size();
        client = std::make_unique<End>(NWByteLink::dial("127.0.0.1", server.serverPort(), nullptr),
                                       Handshake::Role::client, senderIdentity, sender, senderOutgoing);
        ASSERT_TRUE(waitFor([&] { return server.descriptors.size() > accepted; }));
        host = std::make_unique<End>(NWByteLink::accepted(server.descriptors.back()), Handshake::Role::host,
                                     receiverIdentity, receiver, receiverOutgoing);
        ASSERT_TRUE(waitFor([&] { return sender.isAttached() && receiver.isAttached(); }, 10'000));
    }
    fs::path makeFile(const std::string& name, const Bytes& bytes) {
        fs::create_directories(root / "outbox");
        transferfiles::write(root / "outbox" / name, bytes);
        return root / "outbox" / name;
    }
    bool finished(std::size_t count) const {
        const auto& rows = sender.transfers();
        return rows.size() == count && std::all_of(rows.begin(), rows.end(), [](auto& row) { return row.state.isFinished(); });
    }

    QTemporaryDir dir;
    fs::path root = dir.path().toStdString();
    // Both devices stay the same across connections, as a phone and a computer do: only the sending device
    // resumes its partial files, and a send is offered again only to the device it was made for.
    DeviceIdentity senderIdentity = newIdentity();
    DeviceIdentity receiverIdentity = newIdentity();
    FileDesk sender{root / "Sender"};
    FileDesk receiver{root / "Received"};
    std::function<void(Bytes&)> senderOutgoing;
    std::function<void(Bytes&)> receiverOutgoing;
    DescriptorServer server;
    std::unique_ptr<End> client;
    std::unique_ptr<End> host;
};

}  // namespace

TEST_F(FileDeskLoopbackTest, MovesFilesOfEverySize) {
    connect();
    const std::vector<std::int64_t> sizes{0, 1, blockSize + 1, 3 * blockSize + 77};
    for (const std::int64_t size : sizes)
        sender.sendFile(makeFile("file-" + std::to_string(size), transferfiles::content(size, std::uint32_t(size) + 1)));
    ASSERT_TRUE(waitFor([&] { return finished(sizes.size()) && receiver.history().size() == sizes.size(); }, 60'000));
    for (const std::int64_t size : sizes) {
        const std::string name = "file-" + std::to_string(size);
        SCOPED_TRACE(name);
        EXPECT_TRUE(sameFile(root / "outbox" / name, root / "Received" / name));
    }
    for (const auto& row : sender.transfers()) EXPECT_EQ(row.detail(), "Sent") << row.name;
    for (const auto& row : receiver.transfers()) EXPECT_EQ(row.detail(), "Saved") << row.name;
}

TEST_F(FileDeskLoopbackTest, ResumesOnANewConnectionAndResendsACorruptedBlock) {
    // The sender's side spoils one chunk of block 1 once: the receiver must find it and ask again.
    std::vector<std::int64_t> blocksSent;
    bool spoiled = false;
    senderOutgoing = [&](Bytes& message) {
        const auto chunk = readChunk(message);
        if (!chunk) return;
        if (chunk->offset == 0) blocksSent.push_back(chunk->block);
        if (chunk->block == 1 && chunk->offset > 0 && !std::exchange(spoiled, true)) message.back() ^= 0x08;
    };
    std::vector<std::string> answers;
    std::vector<std::int64_t> resumedHave;
    receiverOutgoing = [&](Bytes& message) {
        if (kindOf(message) == Kind::resend) answers.push_back("resend " + std::to_string(decodeBody<BlockReply>(message)->block));
        if (const auto accept = kindOf(message) == Kind::accept ? decodeBody<Accept>(message) : std::nullopt)
            resumedHave = accept->have;
    };
    // The connection is cut from the main thread as soon as three blocks are verified.
    bool cut = false;
    const auto listening = receiver.listen([&](FileDesk::Change change) {
        if (change != FileDesk::Change::transfers) return;
        const auto& rows = receiver.transfers();
        if (cut || rows.empty() || rows.front().bytesDone < 3 * blockSize) return;
        cut = true;
        client->connection->close("cut");
        sender.detach();
        receiver.detach();
    });

    const Bytes bytes = transferfiles::content(8 * blockSize + 5, 3);
    connect();
    sender.sendFile(makeFile("big.bin", bytes));
    ASSERT_TRUE(waitFor([&] { return cut && ended(*client) && ended(*host); }, 60'000));
    EXPECT_EQ(sender.transfers().front().detail(), "Waiting for connection");
    EXPECT_EQ(answers, (std::vector<std::string>{"resend 1"}));

    blocksSent.clear();
    connect();
    ASSERT_TRUE(waitFor([&] { return finished(1) && !receiver.history().empty(); }, 60'000));
    EXPECT_EQ(sender.transfers().front().state, State::done());
    // The second offer was accepted with the blocks already verified, and none of them travelled again.
    EXPECT_GE(resumedHave.size(), 3u);
    for (const std::int64_t block : blocksSent)
        EXPECT_EQ(std::count(resumedHave.begin(), resumedHave.end(), block), 0) << "block " << block << " was sent again";
    EXPECT_EQ(blocksSent.size() + resumedHave.size(), 9u);
    EXPECT_TRUE(sameFile(root / "outbox" / "big.bin", root / "Received" / "big.bin"));
}
