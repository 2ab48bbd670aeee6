#include "Kelderin/protocol/ConnectionState.h"

namespace kelderin {

std::string title(ConnectionState state) {
    std::string text(rawValue(state));
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

}  // namespace kelderin
