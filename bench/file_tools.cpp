// The file tools against hand-written baselines on the same bytes: read_file of the last 2,000
// lines of a 200 MB file against read() with a line count, and edit_file of one place in a 20 MB
// file against read, replace, write to a temporary, fsync and rename. Goals: at most 2x and 1.2x.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness/tools/files.h"
#include "ratio_main.h"

namespace {

namespace files = morvellan_server::harness::tools::files;
namespace stdfs = std::filesystem;

// A private folder for the run's files, removed at the end.
struct Folder {
    stdfs::path path;
    Folder() {
        std::string name = (stdfs::temp_directory_path() / "bench-file-tools-XXXXXX").string();
        path = ::mkdtemp(name.data());
    }
    ~Folder() { stdfs::remove_all(path); }
};

Folder& folder() {
    static Folder f;
    return f;
}

std::string text_of(std::size_t bytes, std::size_t& lines) {
    std::string text;
    text.reserve(bytes + 128);
    lines = 0;
    while (text.size() < bytes) {
        text += "    value_" + std::to_string(lines) + " = compute(alpha, beta, gamma) + offset; // a line of code\n";
        ++lines;
    }
    return text;
}

struct Big {
    stdfs::path path = folder().path / "big.txt";
    std::size_t lines = 0;
    Big() { std::ofstream(path, std::ios::binary) << text_of(200u << 20, lines); }
};

Big& big() {
    static Big b;
    return b;
}

// One 20 MB file per bench, and which way its next edit goes (runs of a bench share it).
struct Medium {
    stdfs::path path;
    bool forward = true;
    explicit Medium(const char* name) : path(folder().path / name) {
        std::size_t lines = 0;
        std::string text = text_of(10u << 20, lines) + "MARK_A\n";
        text += text_of(10u << 20, lines);
        std::ofstream(path, std::ios::binary) << text;
    }
};

Medium& ours() {
    static Medium m("ours.txt");
    return m;
}

Medium& hand() {
    static Medium m("hand.txt");
    return m;
}

void BM_ReadFileTail(benchmark::State& state) {
    const Big& file = big();
    for (auto _ : state) {
        auto shown = files::read_file(file.path, file.lines - 1999, 2000);
        if (!shown) state.SkipWithError(shown.error().c_str());
        benchmark::DoNotOptimize(shown);
    }
}

void BM_ReadAndCountLines(benchmark::State& state) {
    const Big& file = big();
    std::vector<char> buffer(256 * 1024);
    for (auto _ : state) {
        const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
        std::size_t lines = 0;
        ssize_t got = 0;
        while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) {
            const char* at = buffer.data();
            const char* const end = at + got;
            while (const void* feed = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
                ++lines;
                at = static_cast<const char*>(feed) + 1;
            }
        }
        ::close(fd);
        benchmark::DoNotOptimize(lines);
    }
}

void BM_EditFile(benchmark::State& state) {
    Medium& file = ours();
    const stdfs::path root = folder().path;
    bool& forward = file.forward;
    for (auto _ : state) {
        auto edited = forward ? files::edit_file(file.path, "MARK_A", "MARK_B", false, root)
                              : files::edit_file(file.path, "MARK_B", "MARK_A", false, root);
        if (!edited) state.SkipWithError(edited.error().c_str());
        forward = !forward;
    }
}

void BM_HandEdit(benchmark::State& state) {
    Medium& file = hand();
    bool& forward = file.forward;
    for (auto _ : state) {
        std::string text;
        {
            const int in = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat info {};
            ::fstat(in, &info);
            text.resize(static_cast<std::size_t>(info.st_size));
            std::size_t have = 0;
            ssize_t got = 0;
            while (have < text.size() && (got = ::read(in, text.data() + have, text.size() - have)) > 0) {
                have += static_cast<std::size_t>(got);
            }
            ::close(in);
        }
        const std::size_t at = text.find(forward ? "MARK_A" : "MARK_B");
        text.replace(at, 6, forward ? "MARK_B" : "MARK_A");
        const std::string temporary = file.path.string() + ".hand";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        (void)!::write(fd, text.data(), text.size());
        ::fsync(fd);
        ::close(fd);
        ::rename(temporary.c_str(), file.path.c_str());
        forward = !forward;
    }
}

BENCHMARK(BM_ReadFileTail)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndCountLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandEdit)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const int status = morvellan_bench::run_with_ratios(
        argc, argv, {{"BM_ReadFileTail", "BM_ReadAndCountLines"}, {"BM_EditFile", "BM_HandEdit"}});
    stdfs::remove_all(folder().path);
    return status;
}
