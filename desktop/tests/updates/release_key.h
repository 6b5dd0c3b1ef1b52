// A release key of the tests' own, made and used by the real minisign: key pairs without a
// password, signatures with a trusted comment, and legacy (not prehashed) ones.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvellan::updates {

class ReleaseKey {
public:
    // A fresh key pair in `dir`.
    explicit ReleaseKey(std::filesystem::path dir) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
        run("minisign -G -W -f -p " + at("key.pub") + " -s " + at("key.sec"));
        std::ifstream in(dir_ / "key.pub");
        std::string comment;
        std::getline(in, comment);
        std::getline(in, public_key_);
    }

    // The public key's base64 line.
    const std::string& public_key() const { return public_key_; }

    // The signature file's text for `bytes`, with `trusted_comment`; legacy signs without the
    // prehash (minisign's -l, which takes no trusted comment of ours).
    std::string sign(std::string_view bytes, const std::string& trusted_comment, bool legacy = false) const {
        const std::filesystem::path file = dir_ / "signed";
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        return sign_file(file, trusted_comment, legacy);
    }

    std::string sign_file(const std::filesystem::path& file, const std::string& trusted_comment,
                          bool legacy = false) const {
        const std::filesystem::path signature = dir_ / "signed.minisig";
        std::filesystem::remove(signature);
        std::string command =
            "minisign -S -s " + at("key.sec") + " -m '" + file.string() + "' -x '" + signature.string() + "'";
        command += legacy ? " -l" : " -t '" + trusted_comment + "'";
        run(command);
        std::ifstream in(signature, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string at(std::string_view name) const { return "'" + (dir_ / name).string() + "'"; }
    static void run(const std::string& command) {
        if (std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) != 0)
            throw std::runtime_error("minisign failed: " + command);
    }

    std::filesystem::path dir_;
    std::string public_key_;
};

}  // namespace morvellan::updates
