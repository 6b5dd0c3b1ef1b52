// One image of the user's message, as the API bridge request carries it.
#pragma once

#include <string>

#include "json/declare.h"

namespace morvellan_server::provider::api {

struct ImageIn {
    std::string mediaType;  // "image/png", ...
    std::string data;       // the bytes in Base64 with padding, no prefix
    bool operator==(const ImageIn&) const = default;
};
MV_JSON_RECORD(ImageIn);

}  // namespace morvellan_server::provider::api
