#include "Kelderin/channels/FileTransfer.h"
#include "Kelderin/channels/FileDescriptor.h"
#include "Kelderin/channels/TransferProgress.h"

#include "Kelderin/base/BigEndian.h"
#include "Kelderin/base/Hex.h"
#include "Kelderin/security/Crypto.h"
#include "support/ThrownKind.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstdio>
#include <filesystem>
#include <fstream>

using testsupport::thrownKind;

using namespace kelderin;
using namespace kelderin::FileTransfer;

namespace {

const UUID transferID = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

Manifest manifestOfSize(std::int64_t size) {
    Manifest manifest{transferID, "a.bin", size, {}, Bytes(32, 0xEE)};
    manifest.blockHashes.assign(static_cast<std::size_t>(blockCountFor(size)), Bytes(32, 0xAA));
    return manifest;
}

// The digest `sha256sum` gives for the output of a shell command.
Bytes sha256sumOf(const std::string& command) {
    FILE* pipe = ::popen((command + " | sha256sum").c_str(), "r");
    if (!pipe) return {};
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    if (!read) return {};
    return Hex::decode(std::string_view(line, 64)).value_or(Bytes{});
}

}  // namespace

TEST(FileTransferChunk, LaysOutHeaderAndDataBigEndian) {
    const Bytes data{0xDE, 0xAD};
    const Bytes message = encodeChunk({transferID, 0x01020304, 0x0A0B0C0D, data});
    Bytes expected{4};
    append(expected, transferID.bytes());
    append(expected, Bytes{0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D, 0xDE, 0xAD});
    EXPECT_EQ(message, expected);
    EXPECT_EQ(transferID.bytes()[0], 0xE6) << "the id travels in the order of its text form";

    auto chunk = readChunk(message);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->id, transferID);
    EXPECT_EQ(chunk->block, 0x01020304u);
    EXPECT_EQ(chunk->offset, 0x0A0B0C0Du);
    EXPECT_EQ(Bytes(chunk->data.begin(), chunk->data.end()), data);
    EXPECT_EQ(chunk->fileOffset(), 0x01020304ull * 4'194'304 + 0x0A0B0C0D);
}

TEST(FileTransferChunk, FullChunkIsExactlyOneChannelPayloadAndNoMore) {
    const Bytes data(chunkDataLimit, 7);
    EXPECT_EQ(encodeChunk({transferID, 0, 0, data}).size(), 262'144u);
    EXPECT_THROW(makeChunkMessage(transferID, 0, 0, chunkDataLimit + 1), std::length_error);
    EXPECT_THROW(makeChunkMessage(transferID, 0, 0, 0), std::length_error);
}

TEST(FileTransferChunk, ReaderRefusesShortOrForeignMessages) {
    Bytes message = encodeChunk({transferID, 1, 2, Bytes{9}});
    ASSERT_EQ(message.size(), 26u);
    EXPECT_TRUE(readChunk(message));
    EXPECT_FALSE(readChunk(ByteView(message).first(25))) << "a chunk needs one data byte";
    EXPECT_FALSE(readChunk({}));
    message[0] = 5;
    EXPECT_FALSE(readChunk(message));
}

TEST(FileTransferChunk, FitsOnlyInsideItsBlock) {
    const Manifest manifest = manifestOfSize(blockSize + 10);  // blocks of 4 MiB and 10 bytes
    const Bytes one(1), ten(10), eleven(11);
    struct Case {
        std::uint32_t block, offset;
        const Bytes& data;
        bool fits;
    };
    const Case cases[] = {
        {0, 0, one, true},
        {0, static_cast<std::uint32_t>(blockSize - 1), one, true},
        {0, static_cast<std::uint32_t>(blockSize), one, false},
        {1, 0, ten, true},
        {1, 0, eleven, false},
        {1, 9, one, true},
        {1, 10, one, false},
        {1, 0xFFFFFFFF, one, false},  // offset + length would wrap in 32 bits
        {2, 0, one, false},
        {0xFFFFFFFF, 0, one, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chunkFits(manifest, {transferID, c.block, c.offset, c.data}), c.fits)
            << c.block << "/" << c.offset << "+" << c.data.size();
}

TEST(FileTransferManifest, BlockCountsAndLengths) {
    EXPECT_EQ(blockCountFor(0), 0);
    EXPECT_EQ(blockCountFor(1), 1);
    EXPECT_EQ(blockCountFor(blockSize), 1);
    EXPECT_EQ(blockCountFor(blockSize + 1), 2);
    EXPECT_EQ(blockCountFor(maxFileSize), 5000);

    const Manifest manifest = manifestOfSize(4'194'305);
    EXPECT_EQ(manifest.blockCount(), 2);
    EXPECT_EQ(manifest.blockLength(0), 4'194'304);
    EXPECT_EQ(manifest.blockLength(1), 1);
}

TEST(FileTransferManifest, ValidityRule) {
    EXPECT_TRUE(manifestOfSize(0).isValid());
    EXPECT_TRUE(manifestOfSize(maxFileSize).isValid());
    EXPECT_FALSE(manifestOfSize(maxFileSize + 1).isValid());

    Manifest negative = manifestOfSize(0);
    negative.size = -1;
    EXPECT_FALSE(negative.isValid());

    for (std::size_t length : {31u, 33u}) {
        Manifest shortFileHash = manifestOfSize(10);
        shortFileHash.fileHash = Bytes(length);
        EXPECT_FALSE(shortFileHash.isValid()) << length;
        Manifest shortBlockHash = manifestOfSize(10);
        shortBlockHash.blockHashes[0] = Bytes(length);
        EXPECT_FALSE(shortBlockHash.isValid()) << length;
    }
    Manifest tooMany = manifestOfSize(blockSize);
    tooMany.blockHashes.push_back(Bytes(32));
    EXPECT_FALSE(tooMany.isValid());
    Manifest tooFew = manifestOfSize(blockSize + 1);
    tooFew.blockHashes.pop_back();
    EXPECT_FALSE(tooFew.isValid());
}

TEST(FileTransfer, KindsNamesAndHex) {
    EXPECT_EQ(kindOf(Bytes{1}), Kind::manifest);
    EXPECT_EQ(kindOf(Bytes{8, 0}), Kind::cancel);
    EXPECT_FALSE(kindOf(Bytes{0}));
    EXPECT_FALSE(kindOf(Bytes{9}));
    EXPECT_FALSE(kindOf(Bytes{}));

    EXPECT_TRUE(isClipboardName("ostrel-clipboard-1234.png"));
    EXPECT_FALSE(isClipboardName("ostrel-clipboard"));
    EXPECT_FALSE(isClipboardName("my ostrel-clipboard-1.png"));

    EXPECT_EQ(hexString(Bytes{0x00, 0x9F, 0xFA}), "009ffa");
}

TEST(TransferProgress, DetailTexts) {
    TransferProgress row{transferID, "a.bin", 20'971'520'000, 4'194'304, true, TransferProgress::State::waiting()};
    EXPECT_EQ(row.detail(), "Waiting for connection");
    row.state = TransferProgress::State::sending();
    EXPECT_EQ(row.detail(), "4.2 MB of 21.0 GB");
    row.state = TransferProgress::State::done();
    EXPECT_EQ(row.detail(), "Sent");
    row.outgoing = false;
    EXPECT_EQ(row.detail(), "Saved");
    row.state = TransferProgress::State::failed("Declined");
    EXPECT_EQ(row.detail(), "Declined");
}

TEST(TransferProgress, ByteCountsInDecimalUnits) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 bytes"},           {1, "1 byte"},           {999, "999 bytes"},   {1000, "1.0 kB"},
        {1049, "1.0 kB"},         {1050, "1.1 kB"},        {999'949, "999.9 kB"}, {999'950, "1.0 MB"},
        {4'194'304, "4.2 MB"},    {1'000'000'000, "1.0 GB"}, {maxFileSize, "21.0 GB"},
        {INT64_MAX, "9.2 EB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(byteCountText(bytes), text) << bytes;
}

TEST(TransferProgress, FractionAndStateEquality) {
    using State = TransferProgress::State;
    TransferProgress empty{transferID, "e", 0, 0, true, State::waiting()};
    EXPECT_EQ(empty.fraction(), 0.0);
    empty.state = State::sending();
    EXPECT_EQ(empty.fraction(), 0.0);
    empty.state = State::done();
    EXPECT_EQ(empty.fraction(), 1.0);

    TransferProgress half{transferID, "h", 10, 5, false, State::sending()};
    EXPECT_DOUBLE_EQ(half.fraction(), 0.5);

    EXPECT_EQ(State::failed("x"), State::failed("x"));
    EXPECT_NE(State::failed("x"), State::failed("y"));
    EXPECT_NE(State::failed(""), State::done());
}

TEST(FileTransferManifest, DigestsMatchSha256sumOfTheSameFile) {
    QTemporaryDir dir;
    const std::filesystem::path file = std::filesystem::path(dir.path().toStdString()) / ".report.pdf";
    for (const std::int64_t size : {std::int64_t{0}, std::int64_t{1}, 2 * blockSize, 2 * blockSize + 3}) {
        std::string bytes(static_cast<std::size_t>(size), '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

        const Manifest manifest = makeManifest(file, transferID);
        EXPECT_EQ(manifest.id, transferID);
        EXPECT_EQ(manifest.name, "report.pdf");
        EXPECT_EQ(manifest.size, size);
        EXPECT_TRUE(manifest.isValid()) << size;
        EXPECT_EQ(manifest.fileHash, sha256sumOf("cat '" + file.string() + "'")) << size;
        ASSERT_EQ(manifest.blockCount(), blockCountFor(size));
        for (std::int64_t block = 0; block < manifest.blockCount(); ++block)
            EXPECT_EQ(manifest.blockHashes[static_cast<std::size_t>(block)],
                      sha256sumOf("dd status=none bs=4194304 count=1 skip=" + std::to_string(block) + " if='" +
                                  file.string() + "'"))
                << size << " block " << block;
    }
    EXPECT_EQ(hexString(makeManifest(file, transferID).fileHash).size(), 64u);
}

TEST(FileTransferManifest, RefusesFilesItCannotOffer) {
    QTemporaryDir dir;
    const std::filesystem::path folder = dir.path().toStdString();
    const auto failure = [](const std::filesystem::path& path) {
        return thrownKind<TransferError>([&] { makeManifest(path, transferID); });
    };
    std::ofstream(folder / "huge.bin").close();
    std::filesystem::resize_file(folder / "huge.bin", maxFileSize + 1);  // sparse: the size alone refuses it
    EXPECT_EQ(failure(folder / "huge.bin"), TransferError::Kind::tooLarge);
    EXPECT_EQ(failure(folder / "missing.bin"), TransferError::Kind::unreadable);
    EXPECT_EQ(failure(folder), TransferError::Kind::unreadable) << "a folder reads as an error";

    // Stopped from outside: no block is read once the flag is up.
    std::ofstream(folder / "small.bin") << "data";
    const FileDescriptor file = FileDescriptor::openRegularForReading(folder / "small.bin");
    std::atomic<bool> cancelled = true;
    EXPECT_THROW(makeManifest(file, "small.bin", transferID, &cancelled), TransferError);
    cancelled = false;
    EXPECT_EQ(makeManifest(file, "small.bin", transferID, &cancelled).size, 4);
}

TEST(FileTransferMessages, JsonBodiesAsThePeerWritesThem) {
    const Manifest manifest{transferID, "a/b", 1, {Bytes(32, 0xFF)}, Bytes(32, 0)};
    const Bytes message = encodeMessage(Kind::manifest, manifest);
    ASSERT_EQ(message[0], 1);
    std::string slashes;  // 32 bytes of 0xFF are 42 "/" and "8=" in Base64, and every "/" is escaped
    for (int i = 0; i < 42; ++i) slashes += "\\/";
    slashes += "8=";
    EXPECT_EQ(toString(ByteView(message).subspan(1)),
              R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"a\/b","size":1,"blockHashes":[")" + slashes +
                  R"("],"fileHash":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})");
    EXPECT_EQ(decodeBody<Manifest>(message), manifest);

    const auto body = [](std::uint8_t kind, std::string_view json) {
        Bytes bytes{kind};
        append(bytes, asBytes(json));
        return bytes;
    };
    // Key order carries no meaning, ids are read in either case, unknown members are skipped.
    EXPECT_EQ(decodeBody<Accept>(body(2, R"({"have":[0,2],"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","x":1})")),
              (Accept{transferID, {0, 2}}));
    EXPECT_EQ(decodeBody<Refuse>(body(3, R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","reason":"Declined"})")),
              (Refuse{transferID, "Declined"}));
    EXPECT_EQ(decodeBody<Done>(body(7, R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","ok":true})")),
              (Done{transferID, true}));
    EXPECT_EQ(toString(ByteView(encodeMessage(Kind::cancel, BlockReply{transferID, -1})).subspan(1)),
              R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","block":-1})");

    for (std::string_view bad : {R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})",  // no block
                                 R"({"id":"E621E1F8","block":1})", R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","block":1.5})",
                                 R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","block":"1"})", "[]", "{", ""})
        EXPECT_FALSE(decodeBody<BlockReply>(body(5, bad))) << bad;
    EXPECT_FALSE(decodeBody<BlockReply>(Bytes{}));
    EXPECT_FALSE(decodeBody<Manifest>(body(1, R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"a","size":1,)"
                                              R"("blockHashes":["AA="],"fileHash":""})")))
        << "digests are strict Base64";
}

TEST(FileTransferMessages, OfferOfTheLargestFileFitsOneChannelPayload) {
    Manifest manifest{transferID, std::string(200, 'n'), maxFileSize, {}, Crypto::sha256(Bytes{})};
    for (std::uint32_t block = 0; block < 5000; ++block) {
        Bytes index;
        BigEndian::append(index, block);
        manifest.blockHashes.push_back(Crypto::sha256(index));
    }
    ASSERT_TRUE(manifest.isValid());
    const Bytes message = encodeMessage(Kind::manifest, manifest);
    EXPECT_GT(message.size(), 230'000u);
    EXPECT_LT(message.size(), 262'144u);
    EXPECT_EQ(decodeBody<Manifest>(message), manifest);
}

TEST(FileTransferNames, SafeFileName) {
    const std::string e = "\u00E9";            // two bytes
    const std::string flag = "\U0001F1EB\U0001F1F7";  // one character of eight bytes
    const auto times = [](const std::string& text, int count) {
        std::string out;
        for (int i = 0; i < count; ++i) out += text;
        return out;
    };
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../etc/passwd", "passwd"},
        {"C:\\Users\\me\\report.pdf", "report.pdf"},
        {"a/b\\c:d", "d"},
        {"folder/", "folder"},
        {"///", "file"},
        {"", "file"},
        {"...", "file"},
        {" .a", "a"},
        {". a", " a"},
        {".hidden", "hidden"},
        {std::string("a\x01") + "b\u200E\u200Bc\u00AD", "abc"},
        {"\t name \u3000", "name"},
        {"\xFF.txt", "\uFFFD.txt"},
        {std::string(300, 'x'), std::string(200, 'x')},
        // Over 240 UTF-8 bytes: cut at a character boundary, extension kept.
        {times(e, 250), times(e, 120)},
        {times(e, 150) + ".pdf", times(e, 118) + ".pdf"},
        {times(flag, 100) + ".txt", times(flag, 29) + ".txt"},
        {e + "." + times(e, 250), e + "." + times(e, 118)},  // the extension alone is too long
        // Over 200 characters: the stem loses its end, the extension stays (a short inner one with it).
        {std::string(300, 'x') + ".pdf", std::string(196, 'x') + ".pdf"},
        {std::string(300, 'x') + ".tar.gz", std::string(193, 'x') + ".tar.gz"},
        {std::string(300, 'x') + ".backup.gz", std::string(197, 'x') + ".gz"},  // "backup" is no extension
        {std::string(300, 'x') + ".2024.csv", std::string(191, 'x') + ".2024.csv"},
        {std::string(199, 'x') + ".pdf", std::string(196, 'x') + ".pdf"},
        {std::string(196, 'x') + ".pdf", std::string(196, 'x') + ".pdf"},
        {"x." + std::string(300, 'y'), "x." + std::string(198, 'y')},  // the extension alone is too long
        {std::string(300, 'x') + ".", std::string(199, 'x') + "."},
        {times(flag, 250) + ".txt", times(flag, 29) + ".txt"},  // both cuts, both keeping it
    };
    for (const auto& [name, expected] : cases) {
        const std::string cleaned = safeFileName(name);
        EXPECT_EQ(cleaned, expected) << name;
        EXPECT_LE(cleaned.size(), maxNameBytes) << name;
    }
}
