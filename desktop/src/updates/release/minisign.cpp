// minisign keys and signatures: decoding their text forms and verifying, all through libsodium.
#include <sodium.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "system/lines.h"
#include "updates/release.h"

namespace morvellan::updates::release {

using morvellan_server::fail;

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

Result<std::vector<unsigned char>> from_base64(std::string_view text, std::string_view what) {
    std::vector<unsigned char> out(text.size());
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return fail(std::string(what) + " is not base64");
    out.resize(length);
    return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    using morvellan_server::system::CarriageReturn;
    using morvellan_server::system::Lines;
    for (std::string_view line : Lines(text, CarriageReturn::Dropped)) lines.push_back(line);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

}  // namespace

std::string unsigned_download_error() { return "The download is not signed with Morvellan's release key."; }

std::string trusted_comment_for(std::string_view version, std::string_view asset_name) {
    return "morvellan " + std::string(version) + " " + std::string(asset_name);
}

Result<PublicKey> decode_public_key(std::string_view base64) {
    if (base64.size() != 56) return fail("The release key is not 56 base64 characters");
    const std::vector<unsigned char> bytes = MV_TRY(from_base64(base64, "The release key"));
    if (bytes.size() != 42 || bytes[0] != 'E' || bytes[1] != 'd') return fail("The release key is not an Ed25519 key");
    PublicKey key;
    std::memcpy(key.id.data(), bytes.data() + 2, key.id.size());
    std::memcpy(key.key.data(), bytes.data() + 10, key.key.size());
    return key;
}

Result<Signature> decode_signature(std::string_view text) {
    const std::vector<std::string_view> lines = lines_of(text);
    if (lines.size() != 4) return fail("a signature has four lines");
    if (!lines[0].starts_with(kUntrusted)) return fail("the first line is not an untrusted comment");
    if (!lines[2].starts_with(kTrusted)) return fail("the third line is not a trusted comment");
    const std::vector<unsigned char> signature = MV_TRY(from_base64(lines[1], "the signature"));
    if (signature.size() != 74) return fail("the signature is not 74 bytes long");
    const std::vector<unsigned char> global = MV_TRY(from_base64(lines[3], "the global signature"));
    if (global.size() != 64) return fail("the global signature is not 64 bytes long");
    Signature out;
    std::memcpy(out.algorithm.data(), signature.data(), 2);
    std::memcpy(out.key_id.data(), signature.data() + 2, 8);
    std::memcpy(out.signature.data(), signature.data() + 10, 64);
    out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::memcpy(out.global.data(), global.data(), 64);
    return out;
}

struct Verifier::State {
    crypto_generichash_state hash;
};

Verifier::Verifier(const PublicKey& key, const Signature& signature)
    : key_(key), signature_(signature), state_(new State) {
    crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

Verifier::Verifier(Verifier&& other) noexcept
    : key_(other.key_), signature_(std::move(other.signature_)), state_(std::exchange(other.state_, nullptr)) {}

Verifier::~Verifier() { delete state_; }

Result<Verifier> Verifier::prepare(const PublicKey& key, const Signature& signature) {
    if (!sodium_ready()) return fail("libsodium could not start");
    if (signature.key_id != key.id) return fail("the signature was made with another key");
    if (signature.algorithm[0] == 'E' && signature.algorithm[1] == 'd')
        return fail("a legacy signature, not over the file's BLAKE2b-512 digest");
    if (signature.algorithm[0] != 'E' || signature.algorithm[1] != 'D') return fail("an unknown signature algorithm");
    return Verifier(key, signature);
}

void Verifier::update(std::string_view bytes) {
    crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Status Verifier::finish(std::optional<std::string_view> trusted_comment) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state_->hash, digest, sizeof digest);
    if (crypto_sign_verify_detached(signature_.signature.data(), digest, sizeof digest, key_.key.data()) != 0)
        return fail(unsigned_download_error());
    std::string signed_comment(reinterpret_cast<const char*>(signature_.signature.data()), signature_.signature.size());
    signed_comment += signature_.trusted_comment;
    if (crypto_sign_verify_detached(signature_.global.data(),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key_.key.data()) != 0)
        return fail(unsigned_download_error());
    if (trusted_comment && signature_.trusted_comment != *trusted_comment) return fail(unsigned_download_error());
    return {};
}

Status verify_bytes(const PublicKey& key, std::string_view signature_text, std::string_view bytes) {
    const Signature signature = MV_TRY(decode_signature(signature_text));
    Verifier verifier = MV_TRY(Verifier::prepare(key, signature));
    verifier.update(bytes);
    return verifier.finish(std::nullopt);
}

}  // namespace morvellan::updates::release
