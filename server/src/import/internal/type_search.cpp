// Finding the places where a wanted type may stand in a line: a byte at a time, or 16 or 32 bytes
// at a time where the processor has the vector instructions.
#include "import/internal/type_search.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstddef>

namespace morvellan_server::import {

namespace {

constexpr std::string_view kKey = "\"type\"";

// Whether the text at `at` starts what makes the line worth walking: a backslash before a 'u', or
// `"type"` with one of the wanted values.
bool starts_wanted(std::string_view line, std::size_t at, std::span<const std::string_view> quoted) {
    if (line[at] == '\\') return at + 1 < line.size() && line[at + 1] == 'u';
    if (line.substr(at, kKey.size()) != kKey) return false;
    std::string_view rest = line.substr(at + kKey.size());
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t\r"), rest.size()));
    if (!rest.starts_with(':')) return false;
    rest.remove_prefix(1);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t\r"), rest.size()));
    return std::any_of(quoted.begin(), quoted.end(), [&](std::string_view type) { return rest.starts_with(type); });
}

bool search_bytes(std::string_view line, std::size_t at, std::span<const std::string_view> quoted) {
    for (; at < line.size(); ++at) {
        if ((line[at] == '\\' || line[at] == '"') && starts_wanted(line, at, quoted)) return true;
    }
    return false;
}

// The vector steps look at the places where a backslash stands before a 'u', or a quote, 't', 'e'
// and a quote stand where `"type"` has them, and only such a place is looked at whole.
bool any_wanted(std::string_view line, std::size_t at, unsigned marks, std::span<const std::string_view> quoted) {
    for (; marks != 0; marks &= marks - 1) {
        if (starts_wanted(line, at + static_cast<std::size_t>(__builtin_ctz(marks)), quoted)) return true;
    }
    return false;
}

#if defined(__x86_64__)

// The last load of a step reads 5 bytes past it.
constexpr std::size_t kReach = 5;

bool search_16(std::string_view line, std::size_t at, std::span<const std::string_view> quoted) {
    const char* const bytes = line.data();
    const auto load = [&](std::size_t offset) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + offset));
    };
    const __m128i slash = _mm_set1_epi8('\\'), u = _mm_set1_epi8('u'), quote = _mm_set1_epi8('"');
    const __m128i t = _mm_set1_epi8('t'), e = _mm_set1_epi8('e');
    for (; at + 16 + kReach <= line.size(); at += 16) {
        const __m128i here = load(at), next = load(at + 1);
        const __m128i escape = _mm_and_si128(_mm_cmpeq_epi8(here, slash), _mm_cmpeq_epi8(next, u));
        const __m128i key =
            _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(here, quote), _mm_cmpeq_epi8(next, t)),
                          _mm_and_si128(_mm_cmpeq_epi8(load(at + 4), e), _mm_cmpeq_epi8(load(at + 5), quote)));
        const auto marks = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(escape, key)));
        if (marks != 0 && any_wanted(line, at, marks, quoted)) return true;
    }
    return search_bytes(line, at, quoted);
}

__attribute__((target("avx2"))) inline __m256i load_32(const char* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i_u*>(at));
}

__attribute__((target("avx2"))) bool search_32(std::string_view line, std::span<const std::string_view> quoted) {
    const char* const bytes = line.data();
    const __m256i slash = _mm256_set1_epi8('\\'), u = _mm256_set1_epi8('u'), quote = _mm256_set1_epi8('"');
    const __m256i t = _mm256_set1_epi8('t'), e = _mm256_set1_epi8('e');
    std::size_t at = 0;
    for (; at + 32 + kReach <= line.size(); at += 32) {
        const __m256i here = load_32(bytes + at), next = load_32(bytes + at + 1);
        const __m256i escape = _mm256_and_si256(_mm256_cmpeq_epi8(here, slash), _mm256_cmpeq_epi8(next, u));
        const __m256i key =
            _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(here, quote), _mm256_cmpeq_epi8(next, t)),
                             _mm256_and_si256(_mm256_cmpeq_epi8(load_32(bytes + at + 4), e),
                                              _mm256_cmpeq_epi8(load_32(bytes + at + 5), quote)));
        const auto marks = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(escape, key)));
        if (marks != 0 && any_wanted(line, at, marks, quoted)) return true;
    }
    return search_16(line, at, quoted);
}

#endif

}  // namespace

SearchWidth widest_search() {
#if defined(__x86_64__)
    static const SearchWidth widest = __builtin_cpu_supports("avx2") ? SearchWidth::ThirtyTwo : SearchWidth::Sixteen;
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
        case SearchWidth::ThirtyTwo: return search_32(line, quoted);
        case SearchWidth::Sixteen: return search_16(line, 0, quoted);
#else
        case SearchWidth::ThirtyTwo:
        case SearchWidth::Sixteen:
#endif
        case SearchWidth::One: break;
    }
    return search_bytes(line, 0, quoted);
}

}  // namespace morvellan_server::import
