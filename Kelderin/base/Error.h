#pragma once

#include <stdexcept>
#include <string>

namespace kelderin {

// The one shape of the core's typed errors: a text for a log line and a case to decide on. Each component's
// error is a thin subclass (CodecError, HandshakeError, ...) whose cases are reached as `CodecError::Kind`,
// and a handler that reads several of them can catch `Error<Case>` for each case enumeration alike.
template <typename Case>
class Error : public std::runtime_error {
public:
    using Kind = Case;

    Error(Kind kind, const char* what) : std::runtime_error(what), kind_(kind) {}
    Error(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}

    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

}  // namespace kelderin
