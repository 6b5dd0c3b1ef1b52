#include "types/attachment.h"

#include <gtest/gtest.h>

#include "support/record_cases.h"

namespace morvellan_server::types {
namespace {

using morvellan_test::Case;
using morvellan_test::from_text;
using morvellan_test::from_value;
using morvellan_test::golden;

const char* const kFolder = R"(ok {"kind":"folder","path":"/p/src","name":"src"})";

TEST(Attachment, FromText) {
    const Case cases[] = {
        {R"({"kind":"folder","path":"/p/src","name":"src"})", kFolder},
        {R"({"x":[1,{"y":2}],"name":"src","kind":"folder","path":"/p/src","z":null})", kFolder},
        {R"(["folder","/p/src","src"])", kFolder},
        {R"({"kind":{"folder":null},"path":"/p/src","name":"src"})", kFolder},
        {R"(["folder","/p/src"])",
         "err invalid length 2, expected struct Attachment with 3 elements at line 1 column 19"},
        {R"(["folder","/p/src","src","x"])", "err trailing characters at line 1 column 26"},
        {R"({"kind":{"folder":1},"path":"/p/src","name":"src"})",
         "err invalid type: integer `1`, expected unit at line 1 column 19"},
        {R"({"kind":"Folder","path":"/p/src","name":"src"})",
         "err unknown variant `Folder`, expected one of `image`, `file`, `folder` at line 1 column 16"},
        {R"({"kind":"folder","path":"/p/src","name":null})",
         "err invalid type: null, expected a string at line 1 column 44"},
        {R"({"kind":"folder","path":"/p/src"})", "err missing field `name` at line 1 column 33"},
        {R"({"kind":"folder","kind":"folder","path":"/p/src","name":"src"})",
         "err duplicate field `kind` at line 1 column 23"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<Attachment>(c.input), c.outcome) << c.input;
}

TEST(Attachment, ListFromValue) {
    const Case cases[] = {
        {R"([])", "ok []"},
        {R"([{"kind":"image","path":"/a.png","name":"a.png"},["file","/b","b"]])",
         R"(ok [{"kind":"image","path":"/a.png","name":"a.png"},{"kind":"file","path":"/b","name":"b"}])"},
        {R"({"kind":"image","path":"/a.png","name":"a.png"})", "err invalid type: map, expected a sequence"},
        {R"([{"kind":{"image":null,"file":null},"path":"/a.png","name":"a.png"}])",
         "err invalid value: map, expected map with a single key"},
        {R"([{"kind":"image","path":7,"name":"a.png"}])", "err invalid type: integer `7`, expected a string"},
        {R"([{"kind":"gif","path":"/a.gif","name":"a.gif"}])",
         "err unknown variant `gif`, expected one of `image`, `file`, `folder`"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_value<std::vector<Attachment>>(c.input), c.outcome) << c.input;
}

TEST(Attachment, Golden) {
    EXPECT_TRUE(golden(Attachment{AttachmentKind::Image, "/tmp/p/shot.png", "shot.png"},
                       R"({"kind":"image","path":"/tmp/p/shot.png","name":"shot.png"})"));
    // The column holds one array; one bad element fails the whole list.
    EXPECT_FALSE(json::from_text<std::vector<Attachment>>(R"([["file","/b","b"],["disk","/c","c"]])"));
    EXPECT_FALSE(json::from_text<std::vector<Attachment>>("not json"));
}

}  // namespace
}  // namespace morvellan_server::types
