#include "harness/agent/context/images.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/result_assert.h"
#include "support/test_dir.h"

namespace morvellan_server::harness::agent::context {
namespace {

using types::Attachment;
using types::AttachmentKind;

Attachment written(AttachmentKind kind, const std::string& name, const std::string& bytes) {
    const auto path = morvellan_test::test_dir() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return {kind, path.string(), name};
}

Attachment missing(const std::string& name) {
    return {AttachmentKind::Image, (morvellan_test::test_dir() / name).string(), name};
}

TEST(AttachmentImage, ImagesInOrderAsBase64FilesPassedOver) {
    const std::vector<Attachment> attachments{
        written(AttachmentKind::File, "a.txt", "not read"),
        written(AttachmentKind::Image, "shot.PNG", "png"),
        {AttachmentKind::Folder, "/nonexistent", "folder"},
        written(AttachmentKind::Image, "b.webp", std::string("\0\xff\x01", 3)),
        written(AttachmentKind::Image, "empty.gif", ""),
    };
    MV_ASSERT_OK_AND_ASSIGN(auto images, attachment_image(attachments));
    EXPECT_EQ(images, (std::vector<provider::api::ImageIn>{
                          {.mediaType = "image/png", .data = "cG5n"},
                          {.mediaType = "image/webp", .data = "AP8B"},
                          {.mediaType = "image/gif", .data = ""},
                      }));
}

TEST(AttachmentImage, FiveMebibytesAreTheLargestImage) {
    MV_ASSERT_OK_AND_ASSIGN(
        auto images, attachment_image({written(AttachmentKind::Image, "edge.png", std::string(kMaxImageBytes, 'x'))}));
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].mediaType, "image/png");
    EXPECT_EQ(images[0].data.size(), (kMaxImageBytes + 2) / 3 * 4);
    EXPECT_EQ(
        attachment_image({written(AttachmentKind::Image, "over.png", std::string(kMaxImageBytes + 1, 'x'))}).error(),
        "over.png is larger than 5 MB");
}

TEST(AttachmentImage, TheFirstFailureIsTheWholeAnswer) {
    std::filesystem::create_directory(morvellan_test::test_dir() / "dir.png");
    struct Case {
        const char* name;
        std::vector<Attachment> attachments;
        std::string error;
    };
    const std::vector<Case> cases{
        {.name = "no image type",
         .attachments = {written(AttachmentKind::Image, "shot.bmp", "x")},
         .error = "Not an image"},
        {.name = "the second is missing",
         .attachments = {written(AttachmentKind::Image, "ok.png", "x"), missing("gone.png")},
         .error = "gone.png: No such file or directory (os error 2)"},
        {.name = "a folder under an image's name",
         .attachments = {{AttachmentKind::Image, (morvellan_test::test_dir() / "dir.png").string(), "dir.png"}},
         .error = "dir.png: Is a directory (os error 21)"},
        {.name = "one byte over the limit",
         .attachments = {written(AttachmentKind::Image, "big.jpg", std::string(kMaxImageBytes + 1, 'x'))},
         .error = "big.jpg is larger than 5 MB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto images = attachment_image(c.attachments);
        ASSERT_FALSE(images);
        EXPECT_EQ(images.error(), c.error);
    }
}

}  // namespace
}  // namespace morvellan_server::harness::agent::context
