// SPDX-License-Identifier: Apache-2.0
// KIV_EXPORT marks what libkiv.so exports: the library is compiled with hidden visibility, so
// that only the public API (and the few internals that public templates call) is part of its ABI.
// The same objects make the static library, where the mark changes nothing.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define KIV_EXPORT [[gnu::visibility("default")]]
#else
#define KIV_EXPORT
#endif
