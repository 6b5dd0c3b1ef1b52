// A 200 MB verified download swapped in as the AppImage: copied into a sibling while hashed,
// synced and renamed over it, against a plain loop of read, OpenSSL's SHA-256 and write with one
// 64 KiB buffer over the same file, synced: the work the swap must do, so the ratio is its overhead.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "ratio_main.h"
#include "updates/install.h"
#include "updates/state.h"
#include "updates/updates.h"

namespace fs = std::filesystem;
namespace install = morvellan::updates::install;

namespace {

constexpr std::size_t kSize = 200'000'000;

struct Fixture {
    fs::path dir;
    fs::path master;
    fs::path appimage;
    std::string sha256;

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "bench-install-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        master = dir / "download";
        appimage = dir / "Applications" / "Morvellan-x86_64.AppImage";
        fs::create_directories(appimage.parent_path());
        std::string bytes(kSize, '\0');
        for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
        std::ofstream(master, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::ofstream(appimage) << "old";
        ::chmod(appimage.c_str(), 0755);
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
        sha256 = morvellan::updates::state::hex_digest(
            std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_InstallCopy(benchmark::State& state) {
    Fixture& f = fixture();
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A download's own folder, as the check leaves it; the swap removes it.
        const fs::path pending = f.dir / ("check-" + std::to_string(++round)) / "morvellan-26.12.0-x.AppImage";
        fs::create_directories(pending.parent_path());
        fs::create_hard_link(f.master, pending);
        // The old AppImage is small, as the baseline's copy is gone before each round: freeing
        // 200 MB of blocks is the file system's work, not the swap's (a running AppImage holds
        // its old file open until it exits anyway).
        std::ofstream(f.appimage, std::ios::trunc) << "old";
        state.ResumeTiming();
        const auto done = install::replace_appimage({pending, f.sha256}, f.appimage);
        if (!done) {
            state.SkipWithError(done.error().c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_InstallCopy)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReadHashWrite(benchmark::State& state) {
    Fixture& f = fixture();
    const fs::path copy = f.appimage.parent_path() / "plain-copy";
    static char buffer[1 << 16];
    for (auto _ : state) {
        const int in = ::open(f.master.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (in < 0 || out < 0) {
            state.SkipWithError("the files do not open");
            break;
        }
        EVP_MD_CTX* sha = EVP_MD_CTX_new();
        EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
        for (ssize_t got; (got = ::read(in, buffer, sizeof buffer)) > 0;) {
            EVP_DigestUpdate(sha, buffer, static_cast<std::size_t>(got));
            if (::write(out, buffer, static_cast<std::size_t>(got)) != got) std::abort();
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(sha, digest, &length);
        EVP_MD_CTX_free(sha);
        benchmark::DoNotOptimize(digest);
        ::fsync(out);
        ::close(out);
        ::close(in);
        state.PauseTiming();
        ::unlink(copy.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_ReadHashWrite)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(argc, argv, {{"BM_InstallCopy/real_time", "BM_ReadHashWrite/real_time"}});
}
