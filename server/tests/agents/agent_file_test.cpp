#include "agents/agent_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/fifo_guard.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::agents {
namespace {

namespace fs = std::filesystem;
using morvellan_test::write_file;

std::vector<std::string> names_of(const std::vector<CustomAgent>& agents) {
    std::vector<std::string> names;
    for (const CustomAgent& agent : agents) names.push_back(agent.name);
    return names;
}

std::optional<CustomAgent> parse(const fs::path& path, const Confinement& confinement = {}) {
    return parse_agent_file(fs::directory_entry(path), confinement);
}

TEST(CustomAgentsNames, TheRule) {
    struct Case {
        std::string name;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"reviewer", true},
        {"Code-Review-2", true},
        {"a", true},
        {"a_b", true},
        {"a__b", true},
        {"a-_b", true},
        {"a_-b", true},
        {"Z9", true},
        {"", false},
        {"2fast", false},
        {"-x", false},
        {"_x", false},
        {"x-", false},
        {"x_", false},
        {"my--agent", false},
        {"a---b", false},
        {"r\xC3\xA9sum\xC3\xA9", false},
        {"a b", false},
        {"a.b", false},
        {"a/b", false},
        {"..", false},
        {"a\tb", false},
        {std::string("a\0b", 3), false},
        {"\xFF", false},
        {"a\xFF", false},
    };
    for (const Case& c : cases) EXPECT_EQ(check_agent_name(c.name), c.valid) << c.name;
}

// Only "<a valid name>.md" is an agent; every other file in the folder is skipped.
TEST(CustomAgentsFiles, FileNames) {
    const fs::path folder = morvellan_test::test_dir() / "agents";
    struct Case {
        std::string file;
        std::optional<std::string> agent;
    };
    const std::vector<Case> cases = {
        {"reviewer.md", "reviewer"},
        {"Reviewer.MD", std::nullopt},
        {"reviewer.markdown", std::nullopt},
        {"reviewer.md.tmp", std::nullopt},
        {"my--agent.md", std::nullopt},
        {"x-.md", std::nullopt},
        {"9lives.md", std::nullopt},
        {".md", std::nullopt},
        {"a_.md", std::nullopt},
        {"a__b.md", "a__b"},
        {"a-_b.md", "a-_b"},
        {"a_-b.md", "a_-b"},
        {"r\xC3\xA9sum\xC3\xA9.md", std::nullopt},
        {"\xFF\xFE.md", std::nullopt},
        {"with blank.md", std::nullopt},
    };
    for (const Case& c : cases) {
        write_file(folder / c.file, "Do it.");
        const auto agent = parse(folder / c.file);
        EXPECT_EQ(agent ? std::optional(agent->name) : std::nullopt, c.agent) << c.file;
        if (agent) {
            EXPECT_EQ(agent->path, (folder / c.file).string());
        }
    }
}

// The front matter's keys and where the instructions begin.
TEST(CustomAgentsFiles, FrontMatterAndInstructions) {
    struct Case {
        std::string label;
        std::string text;
        CustomAgent expected;  // name and path are the file's
    };
    const std::vector<Case> cases = {
        {"no front matter", "Just do it.\n", {.instructions = "Just do it.\n"}},
        {"all keys",
         "---\nname: The Reviewer\ndescription: Reads code\nmodel: openai/gpt-x\nmode: primary\nother: x\n---\nBody\n",
         {.instructions = "Body\n",
          .title = "The Reviewer",
          .description = "Reads code",
          .model = "openai/gpt-x",
          .primary = true}},
        {"the file's own name is no title", "---\nname: reviewer\n---\nB", {.instructions = "B"}},
        {"mode Primary", "---\nmode: Primary\n---\n", {}},
        {"mode primary-agent", "---\nmode: primary-agent\n---\n", {}},
        {"quoted mode", "---\nmode: \"primary\"\n---\n", {.primary = true}},
        {"closing line last, no line feed", "---\ndescription: d\n---", {.description = "d"}},
        {"a line after the closing one",
         "---\ndescription: d\n---\nDo it.",
         {.instructions = "Do it.", .description = "d"}},
        {"four hyphens close", "---\ndescription: d\n----\nBody", {.instructions = "Body", .description = "d"}},
        {"the closing line's rest is dropped", "---\n--- end\nBody", {.instructions = "Body"}},
        {"never closes: the whole text",
         "---\nname: Other\ndescription: d\nBody",
         {.instructions = "---\nname: Other\ndescription: d\nBody", .title = "Other", .description = "d"}},
        {"CRLF",
         "---\r\nname: Rev\r\ndescription: Reads\r\nmode: primary\r\n---\r\nBody\r\n",
         {.instructions = "Body\r\n", .title = "Rev", .description = "Reads", .primary = true}},
        {"untrimmed", "---\n---\n\n  keep  \n\n", {.instructions = "\n  keep  \n\n"}},
        {"empty values are absent",
         "---\nname: reviewer\ndescription:\nmode: subagent\nmodel:\n---\n\nInstructions for the reviewer agent.\n",
         {.instructions = "\nInstructions for the reviewer agent.\n"}},
        {"no fence at the first byte", " ---\nname: x\n---\nB", {.instructions = " ---\nname: x\n---\nB"}},
        {"empty file", "", {}},
    };
    const fs::path path = morvellan_test::test_dir() / "agents" / "reviewer.md";
    for (const Case& c : cases) {
        write_file(path, c.text);
        CustomAgent expected = c.expected;
        expected.name = "reviewer";
        expected.path = path.string();
        EXPECT_EQ(parse(path), expected) << c.label;
    }
}

// What may stand in a file's place is skipped at once: nothing blocks, nothing is read whole.
TEST(CustomAgentsFiles, HostileEntriesAreSkipped) {
    const fs::path folder = morvellan_test::test_dir() / "agents";
    write_file(folder / "good.md", "Fine.");
    ASSERT_EQ(::mkfifo((folder / "fifo.md").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", folder / "zero.md");
    write_file(folder / "huge.md", std::string((2u << 20), 'x'));
    write_file(folder / "limit.md", std::string(kAgentFileMaxBytes, 'y'));
    write_file(folder / "over.md", std::string(kAgentFileMaxBytes + 1, 'y'));
    write_file(folder / "latin1.md", "caf\xE9");
    fs::create_directories(folder / "folder.md");
    write_file(folder / "sub" / "nested.md", "Not an agent: it lies in a subfolder.");
    fs::create_symlink(folder / "gone", folder / "dangling.md");
    fs::create_symlink(folder / "good.md", folder / "alias.md");

    std::vector<CustomAgent> agents;
    EXPECT_TRUE(morvellan_test::returns_despite_fifo(folder / "fifo.md", [&] { agents = read_agents_dir(folder); }));
    EXPECT_EQ(names_of(agents), (std::vector<std::string>{"alias", "good", "limit"}));
    EXPECT_EQ(agents[0].path, (folder / "alias.md").string());
    EXPECT_EQ(agents[0].instructions, "Fine.");
}

TEST(CustomAgentsFiles, AFolderSortedByBytes) {
    const fs::path folder = morvellan_test::test_dir() / "agents";
    for (const char* name : {"beta", "alpha", "Zeta", "b"}) write_file(folder / (std::string(name) + ".md"), name);
    EXPECT_EQ(names_of(read_agents_dir(folder)), (std::vector<std::string>{"Zeta", "alpha", "b", "beta"}));
    EXPECT_TRUE(read_agents_dir(morvellan_test::test_dir() / "missing").empty());
    write_file(morvellan_test::test_dir() / "plain", "not a folder");
    EXPECT_TRUE(read_agents_dir(morvellan_test::test_dir() / "plain").empty());
}

// A cloned project's agents folder may hold links: only those that end inside the project count.
TEST(CustomAgentsFiles, ProjectLinksStayInsideTheProject) {
    const fs::path root = morvellan_test::test_dir();
    const fs::path project = root / "project";
    const fs::path folder = project / ".morvellan" / "agents";
    write_file(project / "docs" / "guide.md", "Inside.");
    write_file(root / "home" / ".ssh" / "id_rsa", "PRIVATE KEY");
    write_file(folder / "plain.md", "Plain.");
    fs::create_symlink(project / "docs" / "guide.md", folder / "inside.md");
    fs::create_symlink("../../docs/guide.md", folder / "relative.md");
    fs::create_symlink(root / "home" / ".ssh" / "id_rsa", folder / "secret.md");
    fs::create_symlink("../../../home/.ssh/id_rsa", folder / "climbs.md");
    // A link to the project's own path from outside leads back in.
    fs::create_symlink(project, root / "project-link");
    fs::create_symlink(root / "project-link" / "docs" / "guide.md", folder / "roundabout.md");

    const std::vector<std::string> kept = {"inside", "plain", "relative", "roundabout"};
    EXPECT_EQ(names_of(read_project_agents(project)), kept);
    // The project named through a link: its real folder is what counts.
    EXPECT_EQ(names_of(read_project_agents(root / "project-link")), kept);
    // The global folder is the user's own: its links may lead anywhere.
    EXPECT_EQ(names_of(read_agents_dir(folder)).size(), 6u);
}

TEST(CustomAgentsFiles, AProjectAgentsFolderLinkedOutIsSkipped) {
    const fs::path root = morvellan_test::test_dir();
    write_file(root / "elsewhere" / "agents" / "reviewer.md", "Outside.");
    fs::create_directories(root / "project" / ".morvellan");
    fs::create_symlink(root / "elsewhere" / "agents", root / "project" / ".morvellan" / "agents");
    EXPECT_TRUE(read_project_agents(root / "project").empty());
    EXPECT_TRUE(read_project_agents(root / "no-such-project").empty());
}

}  // namespace
}  // namespace morvellan_server::agents
