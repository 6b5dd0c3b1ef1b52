#include "permissions/url_host.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/value.h"
#include "support/test_dir.h"
#include "system/process/process.h"

namespace morvellan_server::permissions {
namespace {

using morvellan_test::test_dir;

struct HostRow {
    const char* url;
    const char* host;  // "!" for unreadable
};

// Hostile and plain URLs; each with an http(s) scheme is also read by node's URL below.
const HostRow kRows[] = {
    {"HTTPS://User:Pw@Example.COM:8443/a/b?q=1#f", "example.com"},
    {"https://evil.com\\@good.com/", "evil.com"},
    {"https://u:p@good.com@evil.com/", "evil.com"},
    {"https:evil.com/x", "evil.com"},
    {"https:\\\\evil.com\\x", "evil.com"},
    {"https:///evil.com", "evil.com"},
    {"https://ev%69l.com/", "evil.com"},
    {"https://EV%49L.com/", "evil.com"},
    {"https://ev\til.com/", "evil.com"},
    {"https://ev\nil.com/", "evil.com"},
    {"  https://evil.com/  ", "evil.com"},
    {"https://evil\xe3\x80\x82"
     "com/",
     "!"},
    {"https://\xc3\xa9vil.com/", "!"},
    {"http://0x7f.1/", "127.0.0.1"},
    {"http://017700000001/", "127.0.0.1"},
    {"http://2130706433/", "127.0.0.1"},
    {"http://127.1/", "127.0.0.1"},
    {"http://0x/", "0.0.0.0"},
    {"http://1.2.3.4./", "1.2.3.4"},
    {"http://1.2.3.256/", "!"},
    {"http://1.2.3.4.5/", "!"},
    {"http://08.1.1.1/", "!"},
    {"http://foo.0x10/", "!"},
    {"http://foo.09/", "!"},
    {"https://evil.com./", "evil.com"},
    {"https://evil.com%2F.good.com/", "!"},
    {"https://evil.com%00.good.com/", "!"},
    {"https://a b.com/", "!"},
    {"https://evil.com:99999/", "!"},
    {"https://evil.com:8x/", "!"},
    {"https://good.com#@evil.com", "good.com"},
    {"https://good.com?@evil.com", "good.com"},
    {"http://[::1]:8080/", "[::1]"},
    {"http://[2001:DB8:0:0:0:0:0:1]/", "[2001:db8::1]"},
    {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
    {"http://[::ffff:1.2.3.4]/", "!"},
    {"http://[::1/", "!"},
    {"https://", "!"},
    {"https://@/", "!"},
    {"file:///etc/passwd", "!"},
    {"ftp://User@Files.Example.org:21/x", "files.example.org"},
    {"example.com:8080/path?q", "example.com"},
    {"Sub.Example.com/a", "sub.example.com"},
    {"", "!"},
};

std::string shown(const std::optional<std::string>& host) { return host ? *host : "!"; }

TEST(PermissionUrlHost, Table) {
    for (const HostRow& row : kRows) EXPECT_EQ(shown(url_host(row.url)), row.host) << row.url;
}

// node's URL is the parser the CLIs fetch with: where it reads a host we read the same one (it
// keeps a trailing dot), or none; where it refuses the URL we read none.
TEST(PermissionUrlHost, AgreesWithNode) {
    const char* path = std::getenv("PATH");
    auto node = system::process::find_executable("node", path ? path : "", "/");
    if (!node) GTEST_SKIP() << "node is not on PATH: the host rows are not checked against its URL parser";
    json::Value urls = json::Value::array();
    std::vector<const HostRow*> asked;
    for (const HostRow& row : kRows) {
        std::string scheme(row.url);
        scheme.erase(0, scheme.find_first_not_of(' ') == std::string::npos ? 0 : scheme.find_first_not_of(' '));
        scheme = scheme.substr(0, scheme.find(':'));
        for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (scheme != "http" && scheme != "https") continue;
        urls.push_back(row.url);
        asked.push_back(&row);
    }
    const auto in = test_dir() / "urls.json", out = test_dir() / "hosts.json", script = test_dir() / "hosts.js";
    std::ofstream(in) << urls.dump();
    std::ofstream(script)
        << "const fs = require('fs');\n"
           "const urls = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));\n"
           "const hosts = urls.map(u => { try { return new URL(u).hostname; } catch (e) { return null; } });\n"
           "fs.writeFileSync(process.argv[3], JSON.stringify(hosts));\n";
    system::process::Command command{.program = node->string(), .args = {script.string(), in.string(), out.string()}};
    auto status = system::process::run_to_exit(command);
    ASSERT_TRUE(status) << status.error();
    std::stringstream text;
    text << std::ifstream(out).rdbuf();
    auto hosts = json::parse(text.str());
    ASSERT_TRUE(hosts && hosts->is_array() && hosts->size() == asked.size()) << text.str();
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const auto ours = url_host(asked[i]->url);
        const json::Value& theirs = (*hosts)[i];
        if (theirs.is_null()) {
            EXPECT_FALSE(ours) << asked[i]->url << " is refused by node, read as " << *ours;
            continue;
        }
        std::string host = theirs.get<std::string>();
        if (host.ends_with('.')) host.pop_back();
        if (ours) {
            EXPECT_EQ(*ours, host) << asked[i]->url;
        }
    }
}

}  // namespace
}  // namespace morvellan_server::permissions
