#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The shared rules of clipboard sharing: which text goes to the peer, and how a clipboard image sent as
// a file is named.
namespace kelderin::ClipboardSync {

// The largest clipboard text, in UTF-8 bytes, that either side sends or applies.
inline constexpr std::size_t maxBytes = 48'000;

// Whether `text` should go to the peer now, given the text last sent or applied: not when it is empty, the
// same as `last`, above maxBytes, or when its whole `clipboard` message would not encode (text full of
// characters that JSON escapes can pass the byte limit and still exceed the codec's cap).
bool shouldSend(std::string_view text, std::optional<std::string_view> last);

// A fresh name for a clipboard image sent as a file: the clipboard prefix, a new UUID and ".png".
std::string newImageName();

}  // namespace kelderin::ClipboardSync
