#include "harness/agent/turn/images.h"

#include <gtest/gtest.h>

#include "json/value.h"

namespace morvellan_server::harness::agent::turn {
namespace {

using provider::api::ImageIn;

TEST(AttachmentImage, SteerLineImages) {
    const struct {
        const char* line;
        std::vector<ImageIn> images;
    } cases[] = {
        {R"({"type":"steer","images":[{"mediaType":"image/png","data":"AA=="},{"mediaType":"image/png"},5]})",
         {{"image/png", "AA=="}}},
        {R"({"images":[{"mediaType":"x","data":"","extra":1},{"mediaType":1,"data":"a"},{"data":"b"}]})", {{"x", ""}}},
        {R"({"images":{"mediaType":"image/png","data":"AA=="}})", {}},
        {R"({"type":"steer","text":"no images"})", {}},
        {R"([1])", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(steer_images(json::parse(c.line).value()), c.images) << c.line;
    EXPECT_EQ(image_from_json(json::parse(R"({"mediaType":"image/gif","data":"R0lG"})").value()),
              (ImageIn{"image/gif", "R0lG"}));
    EXPECT_EQ(image_from_json(json::parse(R"("image")").value()), std::nullopt);
}

}  // namespace
}  // namespace morvellan_server::harness::agent::turn
