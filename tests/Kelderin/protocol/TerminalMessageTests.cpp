#include "Kelderin/protocol/TerminalMessage.h"

#include <gtest/gtest.h>

using namespace kelderin;

namespace {

using M = TerminalMessage;

Bytes sequence(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    return bytes;
}

Bytes typed(std::uint8_t type, Bytes rest) {
    rest.insert(rest.begin(), type);
    return rest;
}

}  // namespace

TEST(TerminalMessage, EncodesEachCaseWithItsTypeByteAndDecodesBack) {
    const std::pair<M, Bytes> cases[] = {
        {M{M::Open{80, 24}}, {0x01, 0x00, 0x50, 0x00, 0x18}},
        {M{M::Open{300, 1}}, {0x01, 0x01, 0x2c, 0x00, 0x01}},
        {M{M::Open{1000, 1000}}, {0x01, 0x03, 0xe8, 0x03, 0xe8}},
        {M{M::Data{toBytes("ls\n")}}, {0x02, 'l', 's', '\n'}},
        {M{M::Data{}}, {0x02}},
        {M{M::Resize{132, 43}}, {0x03, 0x00, 0x84, 0x00, 0x2b}},
        {M{M::Close{}}, {0x04}},
        {M{M::Exited{-1}}, {0x05, 0xff, 0xff, 0xff, 0xff}},
        {M{M::Exited{-2}}, {0x05, 0xff, 0xff, 0xff, 0xfe}},
        {M{M::Exited{0x0100}}, {0x05, 0x00, 0x00, 0x01, 0x00}},
    };
    for (const auto& [message, bytes] : cases) {
        EXPECT_EQ(message.encode(), bytes);
        EXPECT_EQ(M::decode(bytes), message) << "type " << int(bytes[0]);
    }
}

TEST(TerminalMessage, EncodingClampsSizesAndCutsLongData) {
    const std::pair<M, Bytes> cases[] = {
        {M{M::Resize{-1, 65'535}}, {0x03, 0x00, 0xff, 0xff, 0xff}},  // high byte clamped to 0, low byte kept
        {M{M::Open{70'000, 0}}, {0x01, 0xff, 0x70, 0x00, 0x00}},
    };
    for (const auto& [message, bytes] : cases) EXPECT_EQ(message.encode(), bytes);

    const Bytes longData = sequence(70'000);
    const Bytes encoded = M{M::Data{longData}}.encode();
    ASSERT_EQ(encoded.size(), 1 + M::maxData);
    EXPECT_EQ(M::decode(encoded), (M{M::Data{Bytes(longData.begin(), longData.begin() + M::maxData)}}));
}

TEST(TerminalMessage, DecodingRefusesAnythingOffTheLayout) {
    const std::pair<const char*, Bytes> refused[] = {
        {"empty", {}},
        {"cols 0", {0x01, 0x00, 0x00, 0x00, 0x18}},
        {"rows 0", {0x03, 0x00, 0x50, 0x00, 0x00}},
        {"cols 1001", {0x01, 0x03, 0xe9, 0x00, 0x18}},
        {"rows 1001", {0x03, 0x00, 0x50, 0x03, 0xe9}},
        {"open with 3 bytes", {0x01, 0x00, 0x50, 0x00}},
        {"resize with 5 bytes", {0x03, 0x00, 0x50, 0x00, 0x18, 0x00}},
        {"close with a byte", {0x04, 0x00}},
        {"exited with 3 bytes", {0x05, 0xff, 0xff, 0xff}},
        {"exited with 5 bytes", {0x05, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"data over the cap", typed(0x02, Bytes(M::maxData + 1, 'x'))},
        {"unknown type 0", {0x00}},
        {"unknown type 6", {0x06}},
        {"unknown type 255", {0xff, 0x00}},
    };
    for (const auto& [name, bytes] : refused) EXPECT_FALSE(M::decode(bytes)) << name;

    EXPECT_EQ(M::decode(typed(0x02, Bytes(M::maxData, 'x'))), (M{M::Data{Bytes(M::maxData, 'x')}}));
    EXPECT_EQ(M::decode(Bytes{0x01, 0x00, 0x01, 0x00, 0x01}), (M{M::Open{1, 1}}));
}

TEST(ReplayBuffer, KeepsTheLastCapBytes) {
    const Bytes stream = sequence(13);
    ReplayBuffer buffer(10);
    EXPECT_TRUE(buffer.bytes().empty());
    buffer.append(ByteView(stream).first(6));
    buffer.append(ByteView(stream).subspan(6));
    EXPECT_EQ(Bytes(buffer.bytes().begin(), buffer.bytes().end()), Bytes(stream.begin() + 3, stream.end()));

    ReplayBuffer exact(10);
    exact.append(ByteView(stream).first(4));
    exact.append(ByteView(stream).subspan(4, 6));
    EXPECT_EQ(Bytes(exact.bytes().begin(), exact.bytes().end()), Bytes(stream.begin(), stream.begin() + 10));

    ReplayBuffer oneBigAppend(10);
    oneBigAppend.append(ByteView(stream).first(2));
    oneBigAppend.append(stream);
    EXPECT_EQ(Bytes(oneBigAppend.bytes().begin(), oneBigAppend.bytes().end()), Bytes(stream.begin() + 3, stream.end()));
}

TEST(ReplayBuffer, MatchesTheTailOfEverythingAppendedOverManyAppends) {
    const Bytes stream = sequence(5'000);
    ReplayBuffer buffer(1'000);
    std::size_t appended = 0;
    for (std::size_t step = 1; appended < stream.size(); step = step * 3 % 701 + 1) {
        const std::size_t size = std::min(step, stream.size() - appended);
        buffer.append(ByteView(stream).subspan(appended, size));
        appended += size;
        const std::size_t kept = std::min<std::size_t>(appended, 1'000);
        ASSERT_EQ(Bytes(buffer.bytes().begin(), buffer.bytes().end()),
                  Bytes(stream.begin() + static_cast<std::ptrdiff_t>(appended - kept),
                        stream.begin() + static_cast<std::ptrdiff_t>(appended)))
            << "after " << appended << " bytes";
    }
}

TEST(ReplayBuffer, ChunksFitOneDataMessageEach) {
    const std::pair<std::size_t, std::vector<std::size_t>> cases[] = {
        {0, {}},
        {1, {1}},
        {65'536, {65'536}},
        {65'537, {65'536, 1}},
        {262'144, {65'536, 65'536, 65'536, 65'536}},
    };
    for (const auto& [size, pieceSizes] : cases) {
        const Bytes stream = sequence(size);
        ReplayBuffer buffer(262'144);
        buffer.append(stream);
        const auto chunks = buffer.chunks();
        ASSERT_EQ(chunks.size(), pieceSizes.size()) << size;
        Bytes joined;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].size(), pieceSizes[i]);
            append(joined, chunks[i]);
        }
        EXPECT_EQ(joined, stream);
    }
}
