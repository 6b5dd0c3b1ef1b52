#include "provider/codex/bounded_toml.h"

#include <gtest/gtest.h>

#include <string>

#include "support/deep_toml.h"
#include "support/result_assert.h"

namespace morvellan_server::provider::codex {
namespace {

using morvellan_test::repeated;

const std::string kRefused = "its keys or values nest deeper than 128 levels";

// A key of n parts.
std::string key_of(std::size_t parts) { return "a" + repeated(".a", parts - 1); }

TEST(BoundedToml, DeepTextsAreRefusedBeforeTheParser) {
    for (const auto& deep : morvellan_test::deep_toml_texts()) {
        SCOPED_TRACE(deep.name);
        EXPECT_TRUE(toml_nests_deeper_than(deep.text, kTomlMaxDepth));
        Result<toml::table> parsed = parse_toml(deep.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), kRefused);
    }
}

TEST(BoundedToml, DepthCountsKeysHeadersAndBracketsOutsideStringsAndComments) {
    const std::string deep_dots = repeated("a.", 300);
    const std::string deep_brackets = repeated("[{", 300);
    const struct {
        const char* name;
        std::string text;
        bool refused;
    } cases[] = {
        {"a key of the deepest length", key_of(128) + " = 1\n", false},
        {"one part more", key_of(129) + " = 1\n", true},
        {"a header of the deepest length", "[" + key_of(128) + "]\n", false},
        {"a header, then a key below it", "[" + key_of(100) + "]\n" + key_of(29) + " = 1\n", true},
        {"a new header starts counting again", "[" + key_of(100) + "]\n[b]\n" + key_of(100) + " = 1\n", false},
        {"an array of tables is a level", "[[" + key_of(128) + "]]\n", true},
        {"arrays", "x = " + repeated("[", 127) + repeated("]", 127) + "\n", false},
        {"arrays one deeper", "x = " + repeated("[", 128) + repeated("]", 128) + "\n", true},
        {"inline tables", "x = " + repeated("{a = ", 127) + "1" + repeated("}", 127) + "\n", false},
        {"inline tables one deeper", "x = " + repeated("{a = ", 128) + "1" + repeated("}", 128) + "\n", true},
        {"closed arrays give their depth back",
         "x = [" + repeated("[1], ", 200) + "]\ny = " + repeated("[", 126) + repeated("]", 126) + "\n", false},
        {"a multi-line array", "x = [\n" + repeated("  [1.5, 2.5],\n", 200) + "]\n" + key_of(128) + " = 2\n", false},
        {"dots of floats and times are values", "x = [" + repeated("1.5, ", 300) + "]\nt = 07:32:00.999\n", false},
        {"quoted keys and header parts", "\"" + deep_dots + "\" = 1\n['" + deep_dots + "h']\n'" + deep_dots + "' = 2\n",
         false},
        {"strings", "a = \"" + deep_dots + deep_brackets + "\\\"" + deep_dots + "\"\nb = '" + deep_brackets + "'\n",
         false},
        {"multi-line strings",
         "a = \"\"\"\n" + deep_brackets + "\\\"\"\"" + deep_dots + "\n\"\"\"\"\"\nb = '''" + deep_brackets +
             "\n'''''\n",
         false},
        {"comments", "# " + deep_dots + deep_brackets + "\na = 1 # " + deep_brackets + "\n[b] # " + deep_dots + "\n",
         false},
        {"a deep key after a multi-line string", "a = \"\"\"\n[x]\n\"\"\"\n" + key_of(129) + " = 1\n", true},
        {"a deep key after a comment holding a quote", "a = 1 # \"\n" + key_of(129) + " = 1\n", true},
        {"a deep key after a string holding a comment sign", "a = \"#\"\n" + key_of(129) + " = 1\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toml_nests_deeper_than(c.text, kTomlMaxDepth), c.refused);
        Result<toml::table> parsed = parse_toml(c.text);
        if (c.refused) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), kRefused);
        } else {
            MV_EXPECT_OK(parsed);
        }
    }
}

TEST(BoundedToml, AnInvalidTextSaysWhereWithoutQuotingIt) {
    Result<toml::table> parsed = parse_toml("a = 1\nb = \"secret\n");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "it is not valid TOML (line 2)");
}

}  // namespace
}  // namespace morvellan_server::provider::codex
