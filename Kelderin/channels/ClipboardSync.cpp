#include "Kelderin/channels/ClipboardSync.h"

#include "Kelderin/base/UUID.h"
#include "Kelderin/base/Unicode.h"
#include "Kelderin/channels/FileTransfer.h"
#include "Kelderin/protocol/MessageCodec.h"

#include <exception>

namespace kelderin::ClipboardSync {

bool shouldSend(std::string_view text, std::optional<std::string_view> last) {
    if (text.empty()) return false;
    // The size before anything that reads the characters: a copied book is refused at once, never normalised
    // on the main thread.
    if (text.size() > maxBytes) return false;
    if (last && Unicode::canonicallyEquivalent(*last, text)) return false;
    try {
        // Only the size matters here: the caller builds and sends the message itself.
        MessageCodec::encode(RemoteMessage::Clipboard{std::string(text)});
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

std::string newImageName() {
    return std::string(FileTransfer::clipboardPrefix) + UUID::random().text() + ".png";
}

}  // namespace kelderin::ClipboardSync
