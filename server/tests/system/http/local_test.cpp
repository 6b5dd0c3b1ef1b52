#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/http/http.h"

namespace morvellan_server::system::http {
namespace {

// Only parsed here: no case is ever connected to.
TEST(HttpLocal, OnlyPlainHttpToThisMachine) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"http://127.0.0.1:4096", true},
        {"http://127.0.0.1:4096/", true},
        {"http://127.0.0.1", true},
        {"http://[::1]:4096", true},
        {"http://localhost:4096", true},
        {"HTTP://127.0.0.1:4096", true},
        // The user part is the trick: curl connects to the host after the "@".
        {"http://127.0.0.1:1@192.0.2.2:18777", false},
        {"http://localhost:4096@192.0.2.2", false},
        {"http://[::1]:1@192.0.2.2:18777", false},
        {"http://user:secret@127.0.0.1:4096", false},
        {"http://:secret@127.0.0.1:4096", false},
        {"http://user@127.0.0.1:4096", false},
        {"http://@127.0.0.1:4096", false},
        {"http://localhost.evil:4096", false},
        {"http://localhost.:4096", false},
        {"http://127.0.0.1.nip.io:4096", false},
        {"http://127.0.0.1.example:4096", false},
        {"http://192.0.2.1:4096", false},
        {"http://[::2]:4096", false},
        {"http://[::1%25eth0]:4096", false},
        {"http://127.0.0.1:4096?x=@192.0.2.2", false},
        {"http://127.0.0.1:4096#@192.0.2.2", false},
        {"https://127.0.0.1:4096", false},
        {"ftp://127.0.0.1:4096", false},
        {"file:///etc/passwd", false},
        {"127.0.0.1:4096", false},
        {"http://127.0.0.1:4096\\@192.0.2.2", false},
        {std::string("http://127.0.0.1:4096\0@192.0.2.2", 32), false},
        {"http://127.0.0.1:4096 @192.0.2.2", false},
        {"http://\xff\xfe:4096", false},
        {"not a url", false},
        {"", false},
        {"http://" + std::string(100'000, 'a') + "@127.0.0.1", false},
    };
    for (const auto& [url, local] : cases) EXPECT_EQ(local_http(url), local) << url;
}

}  // namespace
}  // namespace morvellan_server::system::http
