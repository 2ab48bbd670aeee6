#pragma once

namespace kelderin {

// A deleter that hands a C library's handle to that library's own free function:
//     using Context = std::unique_ptr<EVP_PKEY_CTX, FreeWith<EVP_PKEY_CTX_free>>;
template <auto freeFunction>
struct FreeWith {
    template <typename T>
    void operator()(T* p) const { freeFunction(p); }
};

}  // namespace kelderin
