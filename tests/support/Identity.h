#pragma once

#include "Kelderin/security/DeviceIdentity.h"
#include "Kelderin/security/KeyStore.h"

namespace testsupport {

// A fresh software identity, made through the real load path on a store that lives only for this call.
inline kelderin::DeviceIdentity newIdentity() {
    kelderin::MemoryKeyStore store;
    return kelderin::DeviceIdentity::load(store, false);
}

}  // namespace testsupport
