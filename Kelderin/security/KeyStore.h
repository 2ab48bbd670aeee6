#pragma once

#include "Kelderin/base/Bytes.h"

#include <optional>

namespace kelderin {

// One stored blob: a device identity, a trust list, a token. Implementations throw their own error type.
class KeyStore {
public:
    virtual ~KeyStore() = default;
    // The stored blob, or nothing when none is stored.
    virtual std::optional<Bytes> load() = 0;
    // Replaces the stored blob.
    virtual void save(ByteView blob) = 0;
};

// Keeps the blob in memory; not synchronised.
class MemoryKeyStore final : public KeyStore {
public:
    std::optional<Bytes> load() override { return data; }
    void save(ByteView blob) override { data = Bytes(blob.begin(), blob.end()); }

    std::optional<Bytes> data;
};

}  // namespace kelderin
