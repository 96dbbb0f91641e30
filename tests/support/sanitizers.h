// Whether the tests run under a sanitizer, for g++ and clang alike (clang
// says so through __has_feature, not the __SANITIZE_*__ macros).
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_UNDER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define QV_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(QV_UNDER_ASAN)
#define QV_UNDER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__) && !defined(QV_UNDER_TSAN)
#define QV_UNDER_TSAN 1
#endif
