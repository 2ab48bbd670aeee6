#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace platform {

// A key store operation that failed. status is the failing call's code: the GLib error code of a Secret
// Service call, or the errno of a file-store call. The text names the operation, never the stored bytes.
class KeychainError : public std::runtime_error {
public:
    KeychainError(std::int32_t status, const std::string& what) : std::runtime_error(what), status_(status) {}
    std::int32_t status() const { return status_; }

private:
    std::int32_t status_;
};

}  // namespace platform
