#pragma once

// Whether this process runs under AddressSanitizer. Asked at run time: the
// sanitized build links the tests from objects compiled without it, so the
// compiler's own macro cannot tell.
extern "C" void __asan_init() __attribute__((weak));

inline bool under_address_sanitizer() { return &__asan_init != nullptr; }
