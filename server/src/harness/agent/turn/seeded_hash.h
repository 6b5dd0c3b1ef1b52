// A string hash keyed at random once per process (SipHash through libsodium), so that keys a
// model chooses cannot be picked to collide.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvellan_server::harness::agent::turn {

struct SeededHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const;
    std::size_t operator()(const std::string& key) const { return (*this)(std::string_view(key)); }
};

}  // namespace morvellan_server::harness::agent::turn
