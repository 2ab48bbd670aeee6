#include "Kelderin/base/UUID.h"
#include "Kelderin/channels/ClipboardSync.h"
#include "Kelderin/channels/FileTransfer.h"
#include "Kelderin/protocol/MessageCodec.h"

#include <unicode/uclean.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>

using namespace kelderin;

namespace {

// The bytes ICU asks for, counted through its own allocator hooks: normalising a text takes buffers the size
// of the text.
std::atomic<std::size_t> icuBytes{0};
void* icuAlloc(const void*, std::size_t size) {
    icuBytes += size;
    return std::malloc(size);
}
void* icuRealloc(const void*, void* memory, std::size_t size) {
    icuBytes += size;
    return std::realloc(memory, size);
}
void icuFree(const void*, void* memory) { std::free(memory); }

}  // namespace

TEST(ClipboardSync, SendsOnlyNewTextThatFitsInBytesAndInOneMessage) {
    const std::string euro = "\u20AC";  // three UTF-8 bytes
    const std::string letters48000(48'000, 'a');
    const std::string letters48001(48'001, 'a');
    const std::string quotes40000(40'000, '"');  // 40,000 bytes, 80,000 once escaped
    // With the message around it, 32,755 escaped quotes and one letter make exactly the codec's cap.
    const std::string atCap = std::string(32'755, '"') + "a";
    const std::string overCap = atCap + "a";
    std::string euros16000, euros16001;
    for (int i = 0; i < 16'000; ++i) euros16000 += euro;
    euros16001 = euros16000 + euro;

    const struct {
        const char* name;
        std::string_view text;
        std::optional<std::string_view> last;
        bool sent;
    } cases[] = {
        {"empty", "", std::nullopt, false},
        {"empty after other text", "", "x", false},
        {"new text", "hello", std::nullopt, true},
        {"the same as last", "hello", "hello", false},
        {"differs from last only in case", "Hello", "hello", true},
        {"canonically the same as last", "caf\u00e9", "cafe\u0301", false},
        {"48,000 bytes of letters", letters48000, std::nullopt, true},
        {"48,001 bytes of letters", letters48001, std::nullopt, false},
        {"48,000 bytes of three-byte characters", euros16000, std::nullopt, true},
        {"48,003 bytes in 16,001 characters", euros16001, std::nullopt, false},
        {"40,000 quotes pass the byte limit but not the codec", quotes40000, std::nullopt, false},
        {"a message of exactly the codec's cap", atCap, std::nullopt, true},
        {"a message one byte over the cap", overCap, std::nullopt, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ClipboardSync::shouldSend(c.text, c.last), c.sent) << c.name;

    EXPECT_EQ(MessageCodec::encode(RemoteMessage::Clipboard{atCap}).size(), MessageCodec::maxBytes);
}

// A text far over the limit (a copied book) is refused before its characters are looked at: the main thread
// never normalises it, whatever the last text was.
TEST(ClipboardSync, RefusesAnOverSizeTextWithoutNormalisingIt) {
    UErrorCode status = U_ZERO_ERROR;
    u_setMemoryFunctions(nullptr, icuAlloc, icuRealloc, icuFree, &status);
    ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    std::string accents = "\u00e9";  // every character decomposable
    while (accents.size() < 16'000'000) accents += accents;
    const std::string_view within = std::string_view(accents).substr(0, 40'000);

    icuBytes = 0;
    EXPECT_FALSE(ClipboardSync::shouldSend(accents, "e\u0301"));
    EXPECT_EQ(icuBytes, 0u);
    // The counting sees a normalisation where one is due: a text within the limit, compared with the last.
    EXPECT_TRUE(ClipboardSync::shouldSend(within, "e\u0301"));
    EXPECT_GT(icuBytes, within.size());
}

TEST(ClipboardSync, NamesEachImageFreshlyWithTheClipboardPrefix) {
    const std::string name = ClipboardSync::newImageName();
    EXPECT_EQ(name.size(), 57u);
    EXPECT_TRUE(FileTransfer::isClipboardName(name));
    EXPECT_TRUE(name.ends_with(".png"));
    const std::string id = name.substr(17, 36);
    ASSERT_TRUE(UUID::parse(id)) << name;
    EXPECT_EQ(UUID::parse(id)->text(), id) << "upper-case standard form";
    EXPECT_NE(ClipboardSync::newImageName(), name);
}
