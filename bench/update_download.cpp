// A 200 MB update downloaded from a local HTTPS server, hashed, written, flushed and verified by
// the updater's download, against libcurl fetching the same address with one 64 KiB buffer into
// OpenSSL's SHA-256 and libsodium's BLAKE2b-512, written to a file in the same folder and flushed:
// the work the download must do, so the ratio is the updater's own overhead.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "ratio_main.h"
#include "support/test_tls.h"
#include "updates/release.h"
#include "updates/release_key.h"
#include "updates/state.h"

namespace fs = std::filesystem;
namespace release = morvellan::updates::release;
namespace http = morvellan_server::system::http;

namespace {

constexpr std::size_t kAssetSize = 200'000'000;
constexpr const char* kComment = "morvellan 26.12.0 Morvellan-26.12.0-x86_64.AppImage";

struct Fixture {
    fs::path dir;
    morvellan_test::TestCa ca;
    std::string asset;
    std::string sha256;
    std::string signature;
    std::string public_key;
    std::unique_ptr<morvellan_test::TlsServer> server;

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "bench-update-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        ca = morvellan_test::TestCa::make(dir / "ca");
        asset.resize(kAssetSize);
        for (std::size_t i = 0; i < kAssetSize; ++i) asset[i] = static_cast<char>((i * 2654435761u) >> 13);
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(asset.data()), asset.size(), digest);
        sha256 = morvellan::updates::state::hex_digest(
            std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
        const morvellan::updates::ReleaseKey key(dir / "key");
        signature = key.sign(asset, kComment);
        public_key = key.public_key();
        server = std::make_unique<morvellan_test::TlsServer>(ca, [this](httplib::Server& s, const std::atomic<bool>&) {
            s.Get("/asset", [this](const httplib::Request&, httplib::Response& response) {
                response.set_content_provider(asset.size(), "application/octet-stream",
                                              [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                                  const std::size_t piece = std::min<std::size_t>(length, 1 << 16);
                                                  return sink.write(asset.data() + offset, piece);
                                              });
            });
            s.set_keep_alive_max_count(1 << 20);
        });
    }
    ~Fixture() {
        server.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    std::string url() const { return server->url("/asset"); }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_DownloadVerify(benchmark::State& state) {
    Fixture& f = fixture();
    const auto key = release::decode_public_key(f.public_key);
    const auto signature = release::decode_signature(f.signature);
    if (!key || !signature) {
        state.SkipWithError("the release key or signature does not decode");
        return;
    }
    http::Client client;
    for (auto _ : state) {
        auto folder = release::check_folder(f.dir / "cache");
        auto verifier = release::Verifier::prepare(*key, *signature);
        if (!folder || !verifier) {
            state.SkipWithError("no folder or verifier");
            break;
        }
        release::DownloadRequest request{
            .request = release::http_agent(std::chrono::seconds(1800), f.url(), f.ca.ca_pem.string()),
            .file = folder->path / "morvellan-26.12.0-Morvellan-26.12.0-x86_64.AppImage",
            .expected_sha256 = f.sha256,
            .trusted_comment = kComment,
        };
        std::uint64_t steps = 0;
        const auto done = release::download(client, std::move(request), *verifier,
                                            [&](std::uint64_t, std::optional<std::uint64_t>) { ++steps; });
        if (!done) {
            state.SkipWithError(done.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(steps);
        state.PauseTiming();
        fs::remove_all(folder->path);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAssetSize));
}
BENCHMARK(BM_DownloadVerify)->UseRealTime()->Unit(benchmark::kMillisecond);

struct Sinks {
    EVP_MD_CTX* sha;
    crypto_generichash_state blake;
    int fd;
};

std::size_t take(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sinks = static_cast<Sinks*>(user);
    const std::size_t n = size * count;
    EVP_DigestUpdate(sinks->sha, data, n);
    crypto_generichash_update(&sinks->blake, reinterpret_cast<const unsigned char*>(data), n);
    for (std::size_t at = 0; at < n;) {
        const ssize_t wrote = ::write(sinks->fd, data + at, n - at);
        if (wrote <= 0) return 0;
        at += static_cast<std::size_t>(wrote);
    }
    return n;
}

void BM_CurlHashWrite(benchmark::State& state) {
    Fixture& f = fixture();
    CURL* curl = curl_easy_init();
    const std::string url = f.url();
    const std::string ca = f.ca.ca_pem.string();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 65536L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &take);
    const fs::path folder = f.dir / "cache" / "baseline";
    fs::create_directories(folder);
    for (auto _ : state) {
        Sinks sinks{EVP_MD_CTX_new(),
                    {},
                    ::open((folder / "download").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
        EVP_DigestInit_ex(sinks.sha, EVP_sha256(), nullptr);
        crypto_generichash_init(&sinks.blake, nullptr, 0, crypto_generichash_BYTES_MAX);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sinks);
        const CURLcode code = curl_easy_perform(curl);
        ::fsync(sinks.fd);
        ::close(sinks.fd);
        unsigned char sha[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(sinks.sha, sha, &length);
        EVP_MD_CTX_free(sinks.sha);
        unsigned char blake[crypto_generichash_BYTES_MAX];
        crypto_generichash_final(&sinks.blake, blake, sizeof blake);
        benchmark::DoNotOptimize(sha);
        benchmark::DoNotOptimize(blake);
        if (code != CURLE_OK) {
            state.SkipWithError(curl_easy_strerror(code));
            break;
        }
        state.PauseTiming();
        fs::remove(folder / "download");
        state.ResumeTiming();
    }
    curl_easy_cleanup(curl);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAssetSize));
}
BENCHMARK(BM_CurlHashWrite)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (sodium_init() < 0) return 1;
    (void)fixture();
    return morvellan_bench::run_with_ratios(argc, argv,
                                            {{"BM_DownloadVerify/real_time", "BM_CurlHashWrite/real_time"}});
}
