// The release side of an update check: the HTTP agent every updater request goes through, the
// release manifest, the choice of the download, the minisign signatures and the download itself,
// streamed to its file through both digests.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/declare.h"
#include "result.h"
#include "system/http/http.h"

namespace morvellan::updates::release {

using morvellan_server::Result;
using morvellan_server::Status;
namespace http = morvellan_server::system::http;

inline constexpr std::string_view kLogTarget = "morvellan_lib::updates::state";
// A manifest larger than this is unreadable.
inline constexpr std::size_t kManifestCap = std::size_t{10} << 20;
inline constexpr int kMaxRedirects = 10;

struct Asset {
    std::string name;
    std::string browser_download_url;
    std::optional<std::string> digest;     // "sha256:<hex>"
    std::optional<std::string> signature;  // a minisign signature file's text
};
MV_JSON_RECORD(Asset);

struct Release {
    std::string tag_name;
    std::optional<std::string> body;
    std::vector<std::string> withdrawn;  // absent is empty; null is unreadable
    std::vector<Asset> assets;
};
MV_JSON_RECORD(Release);

// A GET of `url` as every updater request is made: "User-Agent: Morvellan/<version>", one limit
// over the whole exchange, up to 10 redirects, https only (redirects too), and `ca_file` (when not
// empty) trusted in place of the system's CAs.
http::Request http_agent(std::chrono::seconds limit, std::string url, const std::string& ca_file);

// Opens the request; an answer whose status is not a success is a failure, with the status's text.
Result<http::Reply> open_ok(http::Client& client, http::Request request);

// A manifest's bytes read as a Release: one JSON object; a member twice, a missing required one or
// a wrong type fails with the reader's text.
Result<Release> read_release(std::string_view text);

// The manifest fetched and read. The failure is the whole message the state shows: "Could not
// reach the update server: …" or "The update server sent an unreadable release:…".
struct Manifest {
    Release release;
    std::string bytes;  // as received, for its signature
};
Result<Manifest> fetch_manifest(http::Client& client, const std::string& endpoint, std::chrono::seconds limit,
                                const std::string& ca_file);

// The tag with every leading "v" removed.
std::string release_version(std::string_view tag);
// Whether `candidate` is a semantic version ordered above `running` (precedence, then the build
// metadata identifier by identifier). False when either does not parse.
bool is_newer(std::string_view candidate, std::string_view running);
// Whether an entry of `withdrawn`, its leading "v"s removed, is `running` byte for byte.
bool is_withdrawn(const std::vector<std::string>& withdrawn, std::string_view running);

// The first asset whose name ends in "-<machine>.AppImage", letter case exact.
const Asset* choose_asset(const std::vector<Asset>& assets, std::string_view machine);

// The fixed message of a download that does not verify.
std::string unsigned_download_error();

// A minisign public key: its id and its Ed25519 key.
struct PublicKey {
    std::array<unsigned char, 8> id{};
    std::array<unsigned char, 32> key{};
};
// From its base64 form (56 characters, 42 bytes: "Ed", the id, the key).
Result<PublicKey> decode_public_key(std::string_view base64);

// A minisign signature file: the algorithm ("ED" prehashed, "Ed" legacy), the key id, the
// signature, the trusted comment and the global signature over signature and comment.
struct Signature {
    std::array<unsigned char, 2> algorithm{};
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;
    std::array<unsigned char, 64> global{};
};
Result<Signature> decode_signature(std::string_view text);

// A streaming verification: BLAKE2b-512 over the bytes, then Ed25519 over that digest and over
// the signature with its trusted comment.
class Verifier {
public:
    // Fails when the signature names another key or is not of the prehashed kind.
    static Result<Verifier> prepare(const PublicKey& key, const Signature& signature);
    Verifier(const Verifier&) = delete;
    Verifier& operator=(const Verifier&) = delete;
    Verifier(Verifier&& other) noexcept;
    Verifier& operator=(Verifier&&) = delete;
    ~Verifier();

    void update(std::string_view bytes);
    // Both signatures verified, and the trusted comment is `trusted_comment` (when given);
    // otherwise unsigned_download_error().
    Status finish(std::optional<std::string_view> trusted_comment);

private:
    Verifier(const PublicKey& key, const Signature& signature);
    struct State;
    PublicKey key_;
    Signature signature_;
    State* state_;
};

// Whether `signature_text` signs `bytes` with `key` (both signatures; any trusted comment).
Status verify_bytes(const PublicKey& key, std::string_view signature_text, std::string_view bytes);

// The trusted comment a release's download must carry: "morvellan <version> <asset name>".
std::string trusted_comment_for(std::string_view version, std::string_view asset_name);

// The progress steps of a download: a hundredth of the declared size (at least 1), else 1 MiB.
class Progress {
public:
    explicit Progress(std::optional<std::uint64_t> total);
    // Counts `bytes` more; true when the count entered another step since the last report, which
    // it then becomes.
    bool add(std::uint64_t bytes);
    std::uint64_t downloaded() const { return downloaded_; }
    std::optional<std::uint64_t> total() const { return total_; }

private:
    std::optional<std::uint64_t> total_;
    std::uint64_t step_;
    std::uint64_t downloaded_ = 0;
    std::uint64_t reported_ = 0;
};

// The download file's name: "morvellan-<version>-<last piece of the URL>". Fails ("Could not save
// the download: …") when the version or the piece is not one file-name component.
Result<std::string> download_name(std::string_view version, std::string_view url);

// An open descriptor of a check folder with a lock on it: while a copy lives, no sweep (of this
// process or another) removes the folder.
using FolderHold = std::shared_ptr<const int>;

struct CheckFolder {
    std::filesystem::path path;
    FolderHold hold;
};

// A fresh private folder for one check's download, held: a mkdtemp folder in the 0700 "updates"
// folder of `cache`, which is made when missing and refused when it is a link or another user's.
// Fails with "Could not save the download: …".
Result<CheckFolder> check_folder(const std::filesystem::path& cache);

// Removes the folder and the files in it (not through links); what cannot go stays.
void remove_check_folder(const std::filesystem::path& folder);

// Removes the check folders under the "updates" folder of `cache` (this user's real folders, not
// links) that no live process holds: what quits during a download and killed launches left.
// `keep` (the pending installer's folder) always stays.
void remove_unheld_check_folders(const std::filesystem::path& cache, const std::optional<std::filesystem::path>& keep);

struct DownloadRequest {
    http::Request request;        // the GET, from http_agent
    std::filesystem::path file;   // in a check_folder, created 0600 with O_EXCL and O_NOFOLLOW
    std::string expected_sha256;  // the hexadecimal after "sha256:"
    std::uint64_t cap = std::uint64_t{1} << 30;
    std::string trusted_comment;
};

// Streams the body to the file and both digests, reporting each progress step, flushes it,
// checks the digest and then the signature. On success the file's SHA-256 (lower-case hex); on a
// failure the file is gone and the failure is the state's message.
Result<std::string> download(
    http::Client& client, DownloadRequest request, Verifier& verifier,
    const std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>& on_progress);

}  // namespace morvellan::updates::release
