// 32-bit pointer fields.
//
// The core and the drivers were laid out for i686: every pointer inside a shared
// structure is one 32-bit word.  On the 64-bit build machine the kernel side lives
// below 2 GB (non-PIE code and globals, simulated memory mapped low), so each such
// field holds the address itself in 4 bytes.  Storing an address that does not fit
// is a bug in whoever allocated the object, and is reported at once.
#ifndef QM_PTR32_H
#define QM_PTR32_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace qm_detail {
[[noreturn]] void Ptr32Overflow(const void* address, const char* what);

inline uint32_t NarrowAddress(const void* p, const char* what) {
    uintptr_t v = reinterpret_cast<uintptr_t>(p);
    if (v > 0xFFFFFFFFu) Ptr32Overflow(p, what);
    return static_cast<uint32_t>(v);
}
}  // namespace qm_detail

// A data pointer stored in 32 bits.  Behaves like T* for reading and assignment.
template <typename T>
class ptr32 {
public:
    ptr32() = default;
    ptr32(std::nullptr_t) : raw_(0) {}
    ptr32(T* p) : raw_(qm_detail::NarrowAddress(p, "pointer")) {}
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ptr32(ptr32<U> other) : ptr32(static_cast<T*>(other.get())) {}

    ptr32& operator=(T* p) {
        raw_ = qm_detail::NarrowAddress(p, "pointer");
        return *this;
    }
    ptr32& operator=(std::nullptr_t) {
        raw_ = 0;
        return *this;
    }

    T* get() const { return reinterpret_cast<T*>(static_cast<uintptr_t>(raw_)); }
    operator T*() const { return get(); }
    T* operator->() const { return get(); }
    template <typename U = T, typename = std::enable_if_t<!std::is_void_v<U>>>
    U& operator*() const { return *get(); }
    explicit operator bool() const { return raw_ != 0; }

    uint32_t raw() const { return raw_; }
    static ptr32 FromRaw(uint32_t v) {
        ptr32 p;
        p.raw_ = v;
        return p;
    }

private:
    uint32_t raw_;  // trivial, so the wrappers can sit in unions and pool memory
};

// A function pointer stored in 32 bits.  Fn is the pointer type; use the alias fptr32 with
// the function type: fptr32<void(QM_Ioc*)>, or fptr32<int(const char*, ...)> for the
// printf-style services.
template <typename Fn>
class FnPtr32 {
public:
    FnPtr32() = default;
    FnPtr32(std::nullptr_t) : raw_(0) {}
    FnPtr32(Fn f) : raw_(qm_detail::NarrowAddress(reinterpret_cast<const void*>(f), "function pointer")) {}
    FnPtr32& operator=(Fn f) {
        raw_ = qm_detail::NarrowAddress(reinterpret_cast<const void*>(f), "function pointer");
        return *this;
    }
    FnPtr32& operator=(std::nullptr_t) {
        raw_ = 0;
        return *this;
    }

    Fn get() const { return reinterpret_cast<Fn>(static_cast<uintptr_t>(raw_)); }
    // Calls go through this conversion, so arguments are taken as the function's parameters
    // (by value): a forwarding call operator would bind references to packed 64-bit fields.
    operator Fn() const { return get(); }
    explicit operator bool() const { return raw_ != 0; }
    bool operator==(Fn f) const { return get() == f; }
    bool operator==(std::nullptr_t) const { return raw_ == 0; }

    uint32_t raw() const { return raw_; }
    static FnPtr32 FromRaw(uint32_t v) {
        FnPtr32 p;
        p.raw_ = v;
        return p;
    }

private:
    uint32_t raw_;  // trivial, so the wrappers can sit in unions and pool memory
};

template <typename F>
using fptr32 = FnPtr32<F*>;

static_assert(sizeof(fptr32<int(const char*, ...)>) == 4);
static_assert(sizeof(ptr32<int>) == 4);
static_assert(sizeof(fptr32<void(int)>) == 4);

// Address <-> 32-bit word for code that packs pointers into message words.
inline uint32_t QM_PtrToU32(const void* p) { return qm_detail::NarrowAddress(p, "pointer"); }
template <typename T = void>
inline T* QM_U32ToPtr(uint32_t v) { return reinterpret_cast<T*>(static_cast<uintptr_t>(v)); }

#endif
