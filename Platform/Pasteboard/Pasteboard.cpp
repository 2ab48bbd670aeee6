#include "Platform/Pasteboard/Pasteboard.h"

#include <algorithm>

namespace platform {

bool Pasteboard::isConcealed() const {
    const std::vector<std::string> offered = types();
    const auto has = [&](std::string_view type) { return std::find(offered.begin(), offered.end(), type) != offered.end(); };
    if (has("org.nspasteboard.ConcealedType") || has("org.nspasteboard.TransientType")) return true;
    if (!has(secretHintType)) return false;
    const auto hint = data(secretHintType);
    return hint && std::string(hint->begin(), hint->end()) == secretHintValue;
}

std::optional<Pasteboard::Copy> Pasteboard::readCopy(std::chrono::milliseconds) const {
    Copy copy;
    copy.concealed = isConcealed();
    if (copy.concealed) return copy;
    copy.text = text();
    if (!copy.text) copy.png = imagePNG();
    return copy;
}

}  // namespace platform
