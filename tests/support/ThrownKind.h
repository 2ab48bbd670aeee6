#pragma once

#include <optional>

namespace testsupport {

// The case of the `Error` that `work` throws, or nothing when it returns; any other exception passes through.
// Compared with an expected case, a call that throws nothing fails the comparison.
template <typename Error, typename Work>
std::optional<typename Error::Kind> thrownKind(Work&& work) {
    try {
        work();
    } catch (const Error& error) {
        return error.kind();
    }
    return std::nullopt;
}

}  // namespace testsupport
