// Finding the places where a wanted type may stand in a line: a byte at a time, or 16 or 32 bytes
// at a time where the processor has the vector instructions.
#include "import/internal/type_search.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace morvellan_server::import {

namespace {

constexpr std::string_view kKey = "\"type\"";

std::size_t after_space(std::string_view text, std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r')) ++at;
    return at;
}

// Whether the text at `at` starts what makes the line worth walking: a backslash before a 'u', or
// `"type"` with one of the wanted values.
inline bool starts_wanted(std::string_view line, std::size_t at, std::span<const std::string_view> quoted) {
    if (line[at] == '\\') return at + 1 < line.size() && line[at + 1] == 'u';
    if (line.size() - at < kKey.size() || std::memcmp(line.data() + at, kKey.data(), kKey.size()) != 0) return false;
    const std::size_t colon = after_space(line, at + kKey.size());
    if (colon >= line.size() || line[colon] != ':') return false;
    const std::string_view rest = line.substr(after_space(line, colon + 1));
    // Each type is its quote and at least one more byte, which most places already differ in.
    return std::any_of(quoted.begin(), quoted.end(), [&](std::string_view type) {
        return rest.size() >= type.size() && rest[1] == type[1] && rest.starts_with(type);
    });
}

bool search_bytes(std::string_view line, std::size_t at, std::span<const std::string_view> quoted) {
    for (; at < line.size(); ++at) {
        if ((line[at] == '\\' || line[at] == '"') && starts_wanted(line, at, quoted)) return true;
    }
    return false;
}

#if defined(__x86_64__)

// The vector steps look at the places where a backslash stands before a 'u' or a quote before a
// 't', and only such a place is looked at whole: two loads a step, where a check of more of
// `"type"` would cost more than the places it passes over.
bool any_wanted(std::string_view line, std::size_t at, unsigned marks, std::span<const std::string_view> quoted) {
    for (; marks != 0; marks &= marks - 1) {
        if (starts_wanted(line, at + static_cast<std::size_t>(__builtin_ctz(marks)), quoted)) return true;
    }
    return false;
}

// A step's marks: its second load reads a byte past it.
inline unsigned marks_16(const char* at) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i_u*>(at));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i_u*>(at + 1));
    const __m128i escape =
        _mm_and_si128(_mm_cmpeq_epi8(here, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(next, _mm_set1_epi8('u')));
    const __m128i key =
        _mm_and_si128(_mm_cmpeq_epi8(here, _mm_set1_epi8('"')), _mm_cmpeq_epi8(next, _mm_set1_epi8('t')));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(escape, key)));
}

__attribute__((target("avx2"))) inline unsigned marks_32(const char* at) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i_u*>(at));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i_u*>(at + 1));
    const __m256i escape = _mm256_and_si256(_mm256_cmpeq_epi8(here, _mm256_set1_epi8('\\')),
                                            _mm256_cmpeq_epi8(next, _mm256_set1_epi8('u')));
    const __m256i key = _mm256_and_si256(_mm256_cmpeq_epi8(here, _mm256_set1_epi8('"')),
                                         _mm256_cmpeq_epi8(next, _mm256_set1_epi8('t')));
    return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(escape, key)));
}

// The first step from `at` with a mark: its place, with its marks; the line's size when there is
// none. The line's last byte starts nothing wanted, so the steps end with one that ends there,
// overlapping the one before, its places before `at` left out; the line holds at least one step and
// the byte after it. Apart from the places' checks, so that no call in the loop makes its
// constants leave the registers.
template <std::size_t width, unsigned (*marks_of)(const char*)>
[[gnu::always_inline]] inline std::size_t next_marked(std::string_view line, std::size_t at, unsigned& marks) {
    const std::size_t last = line.size() - width - 1;
    for (; at < last; at += width) {
        marks = marks_of(line.data() + at);
        if (marks != 0) return at;
    }
    if (at + 1 >= line.size()) return line.size();
    marks = marks_of(line.data() + last) & (~0U << (at - last));
    return marks != 0 ? last : line.size();
}

__attribute__((noinline)) std::size_t next_marked_16(std::string_view line, std::size_t at, unsigned& marks) {
    return next_marked<16, marks_16>(line, at, marks);
}

__attribute__((target("avx2"), noinline)) std::size_t next_marked_32(std::string_view line, std::size_t at,
                                                                     unsigned& marks) {
    return next_marked<32, marks_32>(line, at, marks);
}

template <std::size_t width>
bool search_steps(std::string_view line, std::span<const std::string_view> quoted) {
    if (line.size() < width + 1) {
        if constexpr (width == 32) {
            return search_steps<16>(line, quoted);
        } else {
            return search_bytes(line, 0, quoted);
        }
    }
    for (std::size_t at = 0;;) {
        unsigned marks = 0;
        if constexpr (width == 32) {
            at = next_marked_32(line, at, marks);
        } else {
            at = next_marked_16(line, at, marks);
        }
        if (at == line.size()) return false;
        if (any_wanted(line, at, marks, quoted)) return true;
        at += width;
    }
}

#endif

}  // namespace

SearchWidth widest_search() {
#if defined(__x86_64__)
    // The processor's features are read here, not only by a constructor that may not have run yet.
    static const SearchWidth widest = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? SearchWidth::ThirtyTwo : SearchWidth::Sixteen;
    }();
    return widest;
#else
    return SearchWidth::One;
#endif
}

bool may_name_type(std::string_view line, std::span<const std::string_view> quoted) {
    return may_name_type(line, quoted, widest_search());
}

bool may_name_type(std::string_view line, std::span<const std::string_view> quoted, SearchWidth width) {
    switch (width) {
#if defined(__x86_64__)
        case SearchWidth::ThirtyTwo: return search_steps<32>(line, quoted);
        case SearchWidth::Sixteen: return search_steps<16>(line, quoted);
#else
        case SearchWidth::ThirtyTwo:
        case SearchWidth::Sixteen:
#endif
        case SearchWidth::One: break;
    }
    return search_bytes(line, 0, quoted);
}

}  // namespace morvellan_server::import
