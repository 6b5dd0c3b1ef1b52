// The log export: an archive of 50 MB of launch folders through write_logs_archive, against
// libzip writing the same files with Deflate straight from their paths. The logs are lines shaped
// like the launch's own, so Deflate works on text of the usual kind; both write to the same place.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zip.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/value.h"
#include "logging/files/logs.h"
#include "ratio_main.h"

namespace fs = std::filesystem;
namespace files = morvellan_server::logging::files;

namespace {

constexpr std::size_t kTotalBytes = std::size_t{50} << 20;
constexpr const char* kLaunches[] = {"20261227T101500", "20261228T093000", "20261229T080000"};
constexpr const char* kFiles[] = {"agents.log",    "main.log",      "window.log",
                                  "chat-7c1d.log", "chat-9e2a.log", "agents/claude.log"};

struct Logs {
    fs::path folder;   // the logs folder
    fs::path launch;   // its newest launch folder
    fs::path archive;  // where both write
    std::vector<fs::path> paths;
};

std::string log_line(std::size_t n) {
    return "2026-12-29 08:00:" + std::to_string(10 + n % 50) + "." + std::to_string(100 + n % 900) +
           " [info] morvellan_server::orchestration::turn: chat 7c1d reply " + std::to_string(n) + " streamed " +
           std::to_string(n * 37 % 4096) + " bytes of output from the agent\n";
}

const Logs& logs() {
    static const Logs made = [] {
        Logs out;
        std::string pattern = (fs::temp_directory_path() / "bench-export-logs-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        out.folder = fs::path(pattern) / "logs";
        out.archive = fs::path(pattern) / "logs.zip";
        const std::size_t per_file = kTotalBytes / (std::size(kLaunches) * std::size(kFiles));
        std::size_t n = 0;
        for (const char* launch : kLaunches) {
            for (const char* name : kFiles) {
                const fs::path path = out.folder / launch / name;
                fs::create_directories(path.parent_path());
                std::ofstream file(path, std::ios::binary);
                for (std::size_t written = 0; written < per_file;) {
                    const std::string line = log_line(n++);
                    file << line;
                    written += line.size();
                }
                out.paths.push_back(path);
            }
        }
        out.launch = out.folder / kLaunches[std::size(kLaunches) - 1];
        return out;
    }();
    return made;
}

const morvellan_server::json::Value& host() {
    static const morvellan_server::json::Value value = {{"os", "linux"}, {"arch", "x86_64"}, {"settings", {}}};
    return value;
}

void BM_ExportLogs(benchmark::State& state) {
    const Logs& l = logs();
    for (auto _ : state) {
        if (!files::write_logs_archive(l.launch, l.archive, host())) {
            state.SkipWithError("the archive was not written");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kTotalBytes));
}
BENCHMARK(BM_ExportLogs)->Unit(benchmark::kMillisecond);

void BM_LibzipDirect(benchmark::State& state) {
    const Logs& l = logs();
    const std::string system = host().dump(2);
    for (auto _ : state) {
        int error = 0;
        zip_t* archive = zip_open(l.archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        bool ok = archive != nullptr;
        if (ok) {
            zip_source_t* json = zip_source_buffer(archive, system.data(), system.size(), 0);
            const zip_int64_t at = zip_file_add(archive, "system.json", json, ZIP_FL_ENC_UTF_8);
            ok = at >= 0 && zip_set_file_compression(archive, static_cast<zip_uint64_t>(at), ZIP_CM_DEFLATE, 0) == 0;
        }
        for (const fs::path& path : l.paths) {
            if (!ok) break;
            zip_source_t* source = zip_source_file(archive, path.c_str(), 0, -1);
            const std::string name = path.lexically_relative(l.folder).generic_string();
            const zip_int64_t at = source ? zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
            ok = at >= 0 && zip_set_file_compression(archive, static_cast<zip_uint64_t>(at), ZIP_CM_DEFLATE, 0) == 0;
        }
        if (!ok || zip_close(archive) != 0) {
            if (archive) zip_discard(archive);
            state.SkipWithError("libzip did not write the archive");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kTotalBytes));
}
BENCHMARK(BM_LibzipDirect)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(argc, argv, {{"BM_ExportLogs", "BM_LibzipDirect"}});
}
