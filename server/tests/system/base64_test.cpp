#include "system/base64.h"

#include <gtest/gtest.h>

#include <string>

#include "support/result_assert.h"

namespace morvellan_server::system {
namespace {

TEST(Base64, DecodesCanonicalTextAndNamesTheFirstFault) {
    const struct {
        std::string text;
        std::string answer;  // "ok <bytes>" or "err <text>"
    } cases[] = {
        {"", "ok "},
        {"QQ==", "ok A"},
        {"QUI=", "ok AB"},
        {"QUJD", "ok ABC"},
        {"QUJDRA==", "ok ABCD"},
        {"Q", "err Invalid input length: 1"},
        {"QUJDR", "err Invalid input length: 5"},
        {"QQ", "err Invalid padding"},
        {"QUI", "err Invalid padding"},
        {"QQ=", "err Invalid padding"},
        {"QR==", "err Invalid last symbol 82, offset 1."},
        {"QUJ=", "err Invalid last symbol 74, offset 2."},
        {"=QQ=", "err Invalid symbol 61, offset 0."},
        {"Q===", "err Invalid symbol 61, offset 1."},
        {"QQ=A", "err Invalid symbol 61, offset 2."},
        {"QQ==QQ==", "err Invalid symbol 61, offset 2."},
        {"QUJD\n", "err Invalid symbol 10, offset 4."},
        {"QU JD", "err Invalid symbol 32, offset 2."},
        {"QUJD=", "err Invalid symbol 61, offset 4."},
        {"QUJD====", "err Invalid symbol 61, offset 4."},
        {"QU\xffJ", "err Invalid symbol 255, offset 2."},
        {"QUJD-_==", "err Invalid symbol 45, offset 4."},
    };
    for (const auto& c : cases) {
        const Result<std::string> r = decode_base64(c.text);
        EXPECT_EQ(r ? "ok " + *r : "err " + r.error(), c.answer) << c.text;
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string bytes;
    for (int i = 0; i < 256 * 3 + 1; ++i) bytes += static_cast<char>(i * 7);
    for (std::size_t n = 0; n < 8; ++n) {
        const std::string cut = bytes.substr(0, bytes.size() - n);
        MV_ASSERT_OK_AND_ASSIGN(const std::string back, decode_base64(base64(cut)));
        EXPECT_EQ(back, cut);
    }
}

}  // namespace
}  // namespace morvellan_server::system
