// Small macros shared by the base and the extensions.
#pragma once

#include <cstddef>

#define ULK_ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define ULK_MIN(a, b) ((a) < (b) ? (a) : (b))
#define ULK_MAX(a, b) ((a) > (b) ? (a) : (b))

// The record that holds a link, from the link's address.
#define TORV_CONTAINING_RECORD(address, type, field) \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

// Four-character allocation tags, read as text in the per-tag counts.
#define TORV_TAG(a, b, c, d) \
    ((unsigned)(unsigned char)(a) | ((unsigned)(unsigned char)(b) << 8) | \
     ((unsigned)(unsigned char)(c) << 16) | ((unsigned)(unsigned char)(d) << 24))
