#include "terminal/session/screen.h"

#include <gtest/gtest.h>
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "terminal/session/modes.h"

namespace morvellan_server::terminal::session {
namespace {

// Two models show the same thing: every cell, the cursor, the modes and the screen in use.
void expect_same(const ScreenModel& a, const ScreenModel& b) {
    ASSERT_EQ(a.rows(), b.rows());
    ASSERT_EQ(a.cols(), b.cols());
    for (int r = 0; r < a.rows(); ++r) {
        for (int c = 0; c < a.cols(); ++c) {
            ASSERT_TRUE(a.cell(r, c) == b.cell(r, c))
                << "cell " << r << "," << c << " row '" << a.row_text(r) << "' vs '" << b.row_text(r) << "'";
        }
    }
    EXPECT_EQ(a.cursor(), b.cursor());
    EXPECT_EQ(a.modes(), b.modes());
    EXPECT_EQ(a.reverse_video(), b.reverse_video());
}

// The rendering written into a fresh view of the same size recreates the screen.
void expect_render_recreates(const ScreenModel& model) {
    ScreenModel fresh(model.rows(), model.cols());
    if (model.alternate_screen()) fresh.feed("\x1b[?1049h");
    fresh.feed(model.render());
    expect_same(model, fresh);
}

const char* const kSamples[] = {
    "plain \x1b[31mred\x1b[0m \x1b[91mbright\x1b[0m \x1b[38;5;200mpalette\x1b[0m \x1b[38;2;1;2;3mrgb\x1b[0m",
    "\x1b[41mbg\x1b[0m \x1b[101mbright bg\x1b[48;5;17m palette bg\x1b[48;2;9;8;7m rgb bg\x1b[0m",
    "\x1b[1mbold\x1b[3mitalic\x1b[4munder\x1b[21mdouble\x1b[4:3mcurly\x1b[5mblink\x1b[7mrev\x1b[9mstrike\x1b["
    "12mfont\x1b[0m",
    "\xe4\xb8\xad\xe6\x96\x87 wide, e\xcc\x81 combining, \xf0\x9f\x98\x80 emoji",
    "\x1b[2J\x1b[3;5Hat 3,5\x1b[44m\x1b[K\x1b[0m\x1b[10;1H\x1b[43m\x1b[5X\x1b[0m",
    "\x1b[?1h\x1b=\x1b[?2004h\x1b[?1002h\x1b[?1006h\x1b[?1004h\x1b[?25l\x1b[5 q",
    "\x1b[?5h reverse screen",
};

TEST(ScreenModel, RenderRecreatesEachSample) {
    for (const char* sample : kSamples) {
        SCOPED_TRACE(sample);
        ScreenModel model(24, 80);
        model.feed(sample);
        expect_render_recreates(model);
    }
}

TEST(ScreenModel, ColourKindsAreKeptApart) {
    ScreenModel model(4, 40);
    model.feed("\x1b[31mA\x1b[91mB\x1b[38;5;200mC\x1b[38;2;1;2;3mD\x1b[39mE");
    EXPECT_EQ(model.row_text(0).substr(0, 5), "ABCDE");
    EXPECT_EQ(model.cell(0, 0).pen.fg, (CellColor{1, 1, 0, 0}));
    EXPECT_EQ(model.cell(0, 1).pen.fg, (CellColor{1, 9, 0, 0}));
    EXPECT_EQ(model.cell(0, 2).pen.fg, (CellColor{1, 200, 0, 0}));
    EXPECT_EQ(model.cell(0, 3).pen.fg, (CellColor{0, 1, 2, 3}));
    EXPECT_NE(model.cell(0, 4).pen.fg.type & 0x02, 0);
}

TEST(ScreenModel, AWideCharacterThatMissesTheLastColumnWraps) {
    ScreenModel model(3, 10);
    model.feed("123456789\xe4\xb8\xad");
    EXPECT_EQ(model.row_text(0), "123456789 ");
    EXPECT_EQ(model.cell(1, 0).chars[0], U'\u4e2d');
    EXPECT_EQ(model.cell(1, 0).width, 2);
    EXPECT_EQ(model.cell(1, 1).width, 0);
    expect_render_recreates(model);
    // Half of a wide character overwritten: the other half goes too.
    model.feed("\x1b[2;2Hx");
    EXPECT_EQ(model.cell(1, 0).chars[0], 0u);
    EXPECT_EQ(model.cell(1, 1).chars[0], U'x');
    expect_render_recreates(model);
}

TEST(ScreenModel, ErasingToTheLineEndKeepsWideCharactersWhole) {
    // A line's end erased from the right half of a wide character, from its left half, and past
    // what was ever written; then written again after the erased part.
    const struct {
        const char* erase;
        std::string row;
    } cases[] = {
        {"\x1b[1;5H\x1b[K", "abc" + std::string(8, ' ')},
        {"\x1b[1;4H\x1b[K", "abc" + std::string(8, ' ')},
        {"\x1b[1;9H\x1b[K", std::string("abc\xe4\xb8\xad") + "de" + std::string(4, ' ')},
        {"\x1b[1;5H\x1b[41m\x1b[K\x1b[1;8Hz", "abc    z   "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.erase);
        ScreenModel model(2, 11);
        model.feed(
            "abc\xe4\xb8\xad"
            "de");
        model.feed(c.erase);
        EXPECT_EQ(model.row_text(0), c.row);
        expect_render_recreates(model);
    }
}

TEST(ScreenModel, ScrollingTurnsTheRingAndKeepsRegions) {
    ScreenModel model(5, 20);
    std::string text;
    for (int i = 0; i < 12; ++i) text += "line " + std::to_string(i) + "\r\n";
    model.feed(text);
    EXPECT_EQ(model.row_text(0).substr(0, 6), "line 8");
    EXPECT_EQ(model.row_text(3).substr(0, 7), "line 11");
    // A scroll region, scrolled both ways, and a partial-width move (insert characters).
    model.feed("\x1b[2;4r\x1b[4;1H\nA\nB\x1b[2;1H\x1bMC\x1b[r\x1b[1;3H\x1b[2@");
    expect_render_recreates(model);
}

// A stream of narrow text in changing pens, with line feeds (bursts of them, past twice the
// screen's height), cursor moves, erases, inserts, deletes and scrolls in and out of regions.
std::string random_stream(std::mt19937& rng, int rows, int cols, int tokens) {
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const auto number = [&](int n) { return std::to_string(1 + pick(n)); };
    std::string out;
    for (int i = 0; i < tokens; ++i) {
        switch (pick(16)) {
            case 0: out += "\x1b[3" + std::to_string(pick(8)) + "m"; break;
            case 1: out += "\x1b[38;5;" + std::to_string(pick(256)) + "m"; break;
            case 2: out += "\x1b[38;2;" + std::to_string(pick(256)) + ";2;3m"; break;
            case 3: out += pick(2) ? "\x1b[0m" : "\x1b[1;4m"; break;
            case 4: out += std::string(static_cast<std::size_t>(pick(rows * 3)), '\n'); break;
            case 5: out += pick(2) ? "\r\n" : "\r"; break;
            case 6: out += "\x1b[" + number(rows + 1) + ";" + number(cols + 1) + "H"; break;
            case 7: out += "\x1b[" + std::to_string(pick(3)) + (pick(2) ? "K" : "J"); break;
            case 8: out += "\x1b[" + number(4) + "@PXLM"[pick(5)]; break;
            case 9: out += pick(3) ? "\x1b[" + number(rows) + ";" + number(rows) + "r" : "\x1b[r"; break;
            case 10:
                out += pick(2) ? "\x1b"
                                 "D"
                               : "\x1bM";
                break;
            case 11: out += "\x1b[" + number(3) + (pick(2) ? "S" : "T"); break;
            case 12: out += "\b\b"; break;
            default:
                for (int n = pick(cols * 2) + 1; n > 0; --n) out += static_cast<char>('a' + pick(26));
                break;
        }
    }
    return out;
}

// libvterm's own screen keeps cells from the same callbacks of its state: on narrow text it shows
// the same characters, in the same colours, as ours, whatever pieces the stream comes in.
TEST(ScreenModel, CellsMatchTheLibraryScreenOnRandomStreams) {
    std::mt19937 rng(20260);
    for (int round = 0; round < 60; ++round) {
        const int rows = 1 + static_cast<int>(rng() % 9);
        const int cols = 1 + static_cast<int>(rng() % 40);
        const std::string stream = random_stream(rng, rows, cols, 300);
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(rows) + "x" + std::to_string(cols));

        VTerm* vt = vterm_new(rows, cols);
        vterm_set_utf8(vt, 1);
        VTermScreen* reference = vterm_obtain_screen(vt);
        vterm_screen_reset(reference, 1);
        ScreenModel model(rows, cols);
        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t piece = std::min<std::size_t>(stream.size() - at, 1 + rng() % 64);
            model.feed(std::string_view(stream).substr(at, piece));
            vterm_input_write(vt, stream.data() + at, piece);
            at += piece;
            // Read between pieces too: a run of text may carry on into the next one.
            if (at < stream.size() && rng() % 4 != 0) continue;
            for (int r = 0; r < rows; ++r) {
                for (int c = 0; c < cols; ++c) {
                    VTermScreenCell want{};
                    vterm_screen_get_cell(reference, VTermPos{r, c}, &want);
                    const Cell got = model.cell(r, c);
                    ASSERT_EQ(got.chars[0], want.chars[0]) << r << "," << c << " row '" << model.row_text(r) << "'";
                    if (want.chars[0] == 0) continue;
                    ASSERT_EQ(got.pen.fg.type, want.fg.type) << r << "," << c;
                    if (VTERM_COLOR_IS_INDEXED(&want.fg)) {
                        ASSERT_EQ(got.pen.fg.a, want.fg.indexed.idx) << r << "," << c;
                    } else {
                        ASSERT_EQ(got.pen.fg.a, want.fg.rgb.red) << r << "," << c;
                    }
                    ASSERT_EQ(got.pen.bold, want.attrs.bold != 0) << r << "," << c;
                }
            }
        }
        vterm_free(vt);
        expect_render_recreates(model);
    }
}

TEST(ScreenModel, AlternateScreenInAndOut) {
    ScreenModel model(6, 30);
    model.feed("primary text");
    model.feed("\x1b[?1049h\x1b[Hfull screen\x1b[3;3H\x1b[7mmenu\x1b[0m");
    EXPECT_TRUE(model.alternate_screen());
    EXPECT_EQ(model.row_text(0).substr(0, 11), "full screen");
    expect_render_recreates(model);
    model.feed("\x1b[?1049l");
    EXPECT_FALSE(model.alternate_screen());
    EXPECT_EQ(model.row_text(0).substr(0, 12), "primary text");
    EXPECT_EQ(model.cursor().col, 12);
}

TEST(ScreenModel, ModesFollowSequencesSplitAnywhere) {
    const std::string text =
        "\x1b[?1;2004h\x1b=\x1b[?1000h\x1b[?1006h\x1b]0;title\x07\x1b]52;c;aGk=\x1b\\\x1b[?1000l\x1b[?1003h";
    ScreenModel whole(4, 20);
    whole.feed(text);
    TerminalModes want;
    want.cursor_keys = true;
    want.keypad = true;
    want.bracketed_paste = true;
    want.mouse_tracking = 1003;
    want.mouse_encoding = 1006;
    EXPECT_EQ(whole.modes(), want);
    EXPECT_EQ(whole.requests().title, "title");
    EXPECT_EQ(whole.requests().clipboard_sets, 1u);
    for (std::size_t cut = 1; cut < text.size(); ++cut) {
        ScreenModel split(4, 20);
        split.feed(text.substr(0, cut));
        split.feed(text.substr(cut));
        ASSERT_EQ(split.modes(), want) << "cut at " << cut;
    }
    // A string's text is not followed; an ESC ends the string and begins a sequence, as in the DEC
    // parser. Then soft and hard resets.
    ScreenModel other(4, 20);
    other.feed("\x1bP[?2004h\x07[?1h\x1b\\");
    EXPECT_EQ(other.modes(), TerminalModes{});
    other.feed("\x1b]2;\x1b[?2004l\x07");
    other.feed("\x1b]2;\x1b[?2004h\x07");
    EXPECT_TRUE(other.modes().bracketed_paste);
    other.feed("\x1b[?1h\x1b=\x1b[?2004h\x1b[!p");
    EXPECT_FALSE(other.modes().cursor_keys);
    EXPECT_FALSE(other.modes().keypad);
    EXPECT_TRUE(other.modes().bracketed_paste);
    other.feed(
        "\x1b"
        "c");
    EXPECT_EQ(other.modes(), TerminalModes{});
}

// The screen reads the modes in the same pass as the rest of the output: on streams of sequences
// broken, nested and cut at random, it ends with the modes the scanner finds on its own, fed at
// once or a byte at a time, and the screen is the same wherever the stream is split.
TEST(ScreenModel, ModesMatchTheScannerOnAnyStream) {
    const std::vector<std::string> tokens = {
        "\x1b[",
        "\x1b[?",
        "\x1b[>",
        "\x1b]",
        "\x1bP",
        "\x1b_",
        "\x1b",
        "\x07",
        "\x1b\\",
        "\x18",
        "\x1a",
        "1",
        "25",
        "2004",
        "1000",
        "1003",
        "1006",
        "69",
        "3",
        ";",
        ";;;;;;;;",
        ":",
        "h",
        "l",
        "r",
        "s",
        "!p",
        "!",
        " ",
        "m",
        "=",
        ">",
        "c",
        "x",
        "text ",
        "\r\n",
        "\xe4\xb8\xad",
        "\x7f",
        std::string(1, '\0'),
        "\x9b",
        "2J",
        "H",
        "5;10r",
    };
    std::mt19937 random(11);
    for (int stream = 0; stream < 40; ++stream) {
        std::string text;
        for (int i = 0; i < 1500; ++i) text += tokens[random() % tokens.size()];
        SCOPED_TRACE("stream " + std::to_string(stream));
        ModeScanner scanner;
        scanner.feed(text);
        ModeScanner bytewise;
        for (const char c : text) bytewise.feed(std::string_view(&c, 1));
        ScreenModel whole(24, 80);
        whole.feed(text);
        // Split between characters, as the session hands output on.
        ScreenModel split(24, 80);
        for (std::size_t at = 0; at < text.size();) {
            std::size_t n = std::min<std::size_t>(1 + random() % 64, text.size() - at);
            while (at + n < text.size() && (static_cast<unsigned char>(text[at + n]) & 0xC0) == 0x80) ++n;
            split.feed(std::string_view(text).substr(at, n));
            at += n;
        }
        ASSERT_EQ(bytewise.modes(), scanner.modes());
        ASSERT_EQ(bytewise.margins_may_be_set(), scanner.margins_may_be_set());
        ASSERT_EQ(whole.modes(), scanner.modes());
        ASSERT_EQ(split.modes(), scanner.modes());
        expect_same(whole, split);
    }
}

TEST(ScreenModel, RepliesAndRequestsHaveNoEffect) {
    ScreenModel model(4, 20);
    model.feed("\x1b[6n\x1b[c\x07\x1b]52;c;aGk=\x07ok");
    EXPECT_EQ(model.requests().bells, 1u);
    EXPECT_EQ(model.requests().clipboard_sets, 1u);
    EXPECT_EQ(model.row_text(0).substr(0, 2), "ok");
}

TEST(ScreenModel, ResizeKeepsTheCursorLineAndCutsWideHalves) {
    ScreenModel model(10, 20);
    model.feed("\x1b[9;1Hbottom line\x1b[1;19H\xe4\xb8\xad");
    model.resize(5, 19);
    EXPECT_EQ(model.rows(), 5);
    EXPECT_EQ(model.cols(), 19);
    EXPECT_EQ(model.cell(0, 18).chars[0], 0u);
    model.feed("\x1b[9;1H");
    expect_render_recreates(model);
    ScreenModel tiny(1, 1);
    tiny.feed("\xe4\xb8\xadxyz");
    expect_render_recreates(tiny);
}

TEST(ScreenModel, ShrinkingPastTheScrollMarginsPutsThemBack) {
    // The margins of the larger screen would leave the smaller one with a region below its last
    // row; every way of scrolling that region afterwards, and a shrink that comes in the middle
    // of a sequence.
    const struct {
        const char* name;
        std::string before;
        std::string after;
    } cases[] = {
        {"line feeds", "\x1b[10;20r\x1b[20;1H", "\n\n\n\n\n\n"},
        {"scrolls, index, reverse index, lines", "\x1b[10;20r\x1b[15;1H",
         "\x1b[2S\x1b[3T\x1b"
         "D\x1bM\x1b[2L\x1b[2M\x1b"
         "E\n"},
        {"inside a string", "\x1b[10;20r\x1b[20;1H\x1b]0;ti", "tle\x07\n\n\n\n\n\n"},
        {"inside a string's end", "\x1b[10;20r\x1b[20;1H\x1b]0;title\x1b", "\\\n\n\n\n\n\n"},
        {"inside a CSI", "\x1b[10;20r\x1b[20;1H\x1b[", "2S\n\n\n\n\n"},
        {"side margins", "\x1b[?69h\x1b[50;70s\x1b[10;20r\x1b[15;60H", "abc\n\n\n\n\n\x1b[2@\x1b[3P\x1b[2S"},
        {"in the alternate screen", "\x1b[?1049h\x1b[10;20r\x1b[20;1H", "\n\n\n\n\n\n\x1b[2S"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenModel model(24, 80);
        model.feed(c.before);
        model.resize(5, 40);
        model.feed(c.after);
        model.feed("end");
        EXPECT_LT(model.cursor().row, 5);
        EXPECT_NE(model.row_text(model.cursor().row).find("end"), std::string::npos);
        expect_render_recreates(model);
    }
    // A string goes on to its end: none of it shows as text.
    ScreenModel titled(24, 80);
    titled.feed("\x1b[10;20r\x1b]0;ti");
    titled.resize(5, 80);
    titled.feed("tle\x07ok");
    EXPECT_EQ(titled.row_text(0).substr(0, 3), "ok ");

    // After the shrink a line feed on the last row scrolls the whole screen, and the cursor stayed
    // where it was; a screen that grows keeps its margins.
    ScreenModel shrunk(24, 80);
    shrunk.feed("top\x1b[3;20r\x1b[5;1H");
    shrunk.resize(5, 80);
    EXPECT_EQ(shrunk.cursor().row, 4);
    EXPECT_EQ(shrunk.cursor().col, 0);
    shrunk.feed("\nx");
    EXPECT_EQ(shrunk.row_text(0).substr(0, 3), "   ");
    ScreenModel grown(6, 20);
    grown.feed("top\x1b[2;4r\x1b[4;1Ha\r\nb");
    grown.resize(8, 20);
    grown.feed("\r\nc");
    EXPECT_EQ(grown.row_text(0).substr(0, 3), "top");
    EXPECT_EQ(grown.row_text(3).substr(0, 1), "c");
}

// A program that never uses a pen twice: the table of pens is emptied of those no cell holds
// while the screen keeps every cell's own; characters of several code points move with their cell.
TEST(ScreenModel, ManyPensAndCombiningCharactersStayWithTheirCells) {
    const auto rgb = [](int i) {
        return "\x1b[38;2;" + std::to_string(i % 251) + ";" + std::to_string(i / 251 % 251) + ";" +
               std::to_string(i % 7) + "m";
    };
    const auto color = [](int i) {
        return CellColor{0, static_cast<std::uint8_t>(i % 251), static_cast<std::uint8_t>(i / 251 % 251),
                         static_cast<std::uint8_t>(i % 7)};
    };
    ScreenModel model(4, 10);
    std::string text;
    for (int i = 0; i < 30; ++i) text += (i > 0 && i % 10 == 0 ? "\r\n" : "") + rgb(i) + "abc"[i % 3];
    model.feed(text);
    // Each further pen is held by one cell of the last row, until the next takes its place.
    std::string churn;
    for (int i = 30; i < 20000; ++i) churn += "\x1b[4;" + std::to_string(i % 10 + 1) + "H" + rgb(i) + "z";
    model.feed(churn);
    for (int i = 0; i < 30; ++i) ASSERT_EQ(model.cell(i / 10, i % 10).pen.fg, color(i)) << i;
    EXPECT_EQ(model.cell(3, 9).pen.fg, color(19999));
    expect_render_recreates(model);

    model.feed("\x1b[2J\x1b[Hxe\xcc\x81y\xe4\xb8\xad\x1b[1;1H\x1b[2@\x1b[4;1H");
    EXPECT_EQ(model.row_text(0), "  xe\xcc\x81y\xe4\xb8\xad   ");
    EXPECT_EQ(model.cell(0, 3).chars[1], U'\u0301');
    model.feed("\x1b[1;1H\x1b[3P");
    EXPECT_EQ(model.row_text(0), "e\xcc\x81y\xe4\xb8\xad      ");
    expect_render_recreates(model);
}

TEST(ScreenModel, InvalidBytesAndHugeInput) {
    ScreenModel model(24, 80);
    model.feed("\xff\xfe\xc3 bad \x1b[999;999H\x1b[99999999999m\x1b[?99999999h");
    std::string big;
    for (int i = 0; i < 20000; ++i)
        big += "\x1b[3" + std::to_string(i % 8) + "m\xe4\xb8\xad row " + std::to_string(i) + "\r\n";
    model.feed(big);
    expect_render_recreates(model);
}

// n parameters: the first one, then 2, 3, ... n.
std::string params(int n, const std::string& first = "1", char separator = ';') {
    std::string text = first;
    for (int i = 2; i <= n; ++i) text += separator + std::to_string(i);
    return text;
}

TEST(ScreenModel, ParametersPastTheSixteenthAreDropped) {
    std::string hundred_thousand = "\x1b[5;10";
    for (int i = 0; i < 99998; ++i) hundred_thousand += ";1";
    std::string sixteen = "\x1b[5;10";
    for (int i = 0; i < 14; ++i) sixteen += ";1";
    const struct {
        const char* name;
        std::string hostile;
        std::string same_as;  // the sequence cut to its first sixteen parameters
    } cases[] = {
        {"cursor position", "\x1b[5;" + params(16, "10") + "Hx", "\x1b[5;" + params(15, "10") + "Hx"},
        {"a hundred thousand", hundred_thousand + "Hx", sixteen + "Hx"},
        {"private modes", "\x1b[?" + params(17, "25") + "l\x1b[?" + params(16, "7") + ";5h",
         "\x1b[?" + params(16, "25") + "l\x1b[?" + params(16, "7") + "h"},
        {"colons", "\x1b[38:2:10:20:30:0:0:0:0:0:0:0:0:0:0:0:4mx", "\x1b[38:2:10:20:30:0:0:0:0:0:0:0:0:0:0:0mx"},
        {"colons and semicolons", "\x1b[" + params(17, "1", ':') + ";31mx", "\x1b[" + params(16, "1", ':') + "mx"},
        {"intermediate and final kept", "\x1b[" + params(17, "5") + " q", "\x1b[" + params(16, "5") + " q"},
        {"a control inside", "\x1b[5;\n" + params(16, "10") + "Hx", "\x1b[5;\n" + params(15, "10") + "Hx"},
        {"after an escape's intermediate", "\x1b([5;" + params(16, "10") + "Hx", "\x1b([5;" + params(15, "10") + "Hx"},
        {"ending a string", "\x1b]0;t\x1b[5;" + params(16, "10") + "Hx", "\x1b]0;t\x1b[5;" + params(15, "10") + "Hx"},
        {"empty parameters", "\x1b[2;" + std::string(15, ';') + "5Hx", "\x1b[2" + std::string(15, ';') + "Hx"},
        {"one after another", "\x1b[5;" + params(19, "10") + "H\x1b[3;" + params(29, "4") + "Hx",
         "\x1b[5;" + params(15, "10") + "H\x1b[3;" + params(15, "4") + "Hx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenModel expected(24, 80);
        expected.feed(c.same_as);
        ScreenModel whole(24, 80);
        whole.feed(c.hostile);
        ASSERT_NO_FATAL_FAILURE(expect_same(whole, expected));
        // Split across two texts, at every byte (in the middle of the long one).
        std::vector<std::size_t> cuts;
        for (std::size_t cut = 1; cut < c.hostile.size() && cut < 200; ++cut) cuts.push_back(cut);
        cuts.push_back(c.hostile.size() / 2);
        for (std::size_t cut : cuts) {
            ScreenModel split(24, 80);
            split.feed(c.hostile.substr(0, cut));
            split.feed(c.hostile.substr(cut));
            ASSERT_NO_FATAL_FAILURE(expect_same(split, expected)) << "cut at " << cut;
        }
    }
}

TEST(ScreenModel, WhatIsNoCsiKeepsItsParameters) {
    ScreenModel model(6, 120);
    // In UTF-8 a C1 CSI, alone or encoded, is text.
    model.feed("\x9b" + params(17) + "H\r\n\xc2\x9b" + params(17) + "H\r\n");
    EXPECT_NE(model.row_text(0).find("15;16;17H"), std::string::npos) << model.row_text(0);
    EXPECT_NE(model.row_text(1).find("15;16;17H"), std::string::npos) << model.row_text(1);
    // Strings keep what they hold; the parameters of a device control string are not a CSI's.
    model.feed("\x1b]0;" + params(40) + "\x07\x1bP" + params(100) + "q#0\x1b\\");
    EXPECT_EQ(model.requests().title, params(40));
    // After an intermediate the parameters have ended: the rest is text.
    model.feed("\x1b[1 " + params(20, "9") + "Hz");
    EXPECT_NE(model.row_text(model.cursor().row).find("19;20Hz"), std::string::npos);
    // The modes keep their own sixteen.
    model.feed("\x1b[?" + params(16, "2004") + ";1h");
    EXPECT_TRUE(model.modes().bracketed_paste);
    EXPECT_FALSE(model.modes().cursor_keys);
}

// Feeds each text in turn to a model of the size, on a thread of its own: false when that has not
// returned within a generous bound (the thread is left spinning; the model goes with it).
bool feeds_return(int rows, int cols, std::vector<std::string> texts, std::function<void(const ScreenModel&)> check) {
    struct Run {
        std::mutex mutex;
        std::condition_variable done_changed;
        bool done = false;
    };
    auto run = std::make_shared<Run>();
    std::thread([run, rows, cols, texts = std::move(texts), check = std::move(check)] {
        ScreenModel model(rows, cols);
        for (const std::string& text : texts) model.feed(text);
        (void)model.render();
        check(model);
        std::lock_guard lock(run->mutex);
        run->done = true;
        run->done_changed.notify_all();
    }).detach();
    std::unique_lock lock(run->mutex);
    return run->done_changed.wait_for(lock, std::chrono::seconds(60), [&] { return run->done; });
}

// Outputs that libvterm 0.1.4 cannot take as they are, each with what the screen shows once the
// filter has let it through: found by hand, and by the screen model's fuzzer (fuzz/).
TEST(ScreenModel, OutputsTheLibraryCannotTakeAreMadeSafe) {
    const std::string fffd = "\xef\xbf\xbd";
    struct Case {
        std::string name;
        int rows, cols;
        std::vector<std::string> texts;
        std::string first_row;  // its characters, trailing blanks dropped
        int cursor_col;
    };
    std::vector<Case> cases = {
        // A C1 code point left the cursor at column -1; HTS then wrote before the tab stops.
        {"C1 then a tab stop", 24, 80, {"\xc2\x9b\x1bH"}, fffd, 1},
        {"C1 at the line end", 2, 3, {"ab\xc2\x85\x1bH"}, "ab" + fffd, 2},
        {"C1 cut from its lead by the end of a text", 24, 80, {"x\xc2", "\x9f\x1bH"}, "x" + fffd, 2},
        {"C1 whose lead waits through a sequence", 24, 80, {"\xc2\x1b[m\x80\x1bH"}, fffd, 1},
        {"no C1: U+00A9 stays", 24, 80, {"\xc2\xa9\x1bH"}, "\xc2\xa9", 1},
        // Found by the fuzzer: a double-width line on one column put the cursor at column -1.
        {"double height on one column, a move, then a tab stop", 1, 1, {"\x1b#4\x1b[C\x1bH"}, "", 0},
        {"double width on one column, a move, then a tab stop", 1, 1, {"\x1b#6\x1b[5G\x1bH"}, "", 0},
        {"double width on one column, then a tab stop in a string's end",
         1,
         1,
         {"\xef\xbf\xbd\x1b#4\xef\xbf\xbd\x1b]0\x1bH"},
         fffd,
         0},
        // Found by the fuzzer: a parameter of more than 18 digits overflowed the parser's long.
        {"a parameter of 40 digits", 24, 80, {"\x1b[" + std::string(40, '9') + "Cx"}, std::string(79, ' ') + "x", 79},
        {"parameters of 19 and 30 digits",
         24,
         80,
         {"\x1b[" + std::string(19, '0') + "2;" + std::string(30, '0') + "3Hx"},
         "",
         3},
        // REP of a glyph of no width never ended.
        {"REP of a combining mark at a line start", 24, 80, {"ab\r\n\xcc\x81\x1b[b"}, "ab", 0},
        {"REP before any glyph", 24, 80, {"\x1b[b"}, "", 0},
        {"REP before any glyph, split", 24, 80, {"\x1b[", "3", "b"}, "", 0},
        {"REP after DECALN, which is no glyph of the text", 2, 4, {"\x1b#8\x1b[H\x1b[b"}, "EEEE", 0},
        {"REP of a glyph with width", 24, 80, {"x\x1b[3b"}, "xxxx", 4},
        {"REP of a wide glyph", 24, 80, {"\xe4\xb8\xad\x1b[2b"}, "\xe4\xb8\xad\xe4\xb8\xad", 4},
        {"REP of a combined glyph",
         24,
         80,
         {"e\xcc\x81\x1b[b"},
         "e\xcc\x81"
         "e\xcc\x81",
         2},
        // A character cut between texts whose first one began below 0x80 left that decoder waiting;
        // the next text that began so then drew one code point past its array.
        {"a character cut between texts",
         24,
         80,
         {"a\xe4\xb8", "\xad", "b"},
         "a\xe4\xb8\xad"
         "b",
         4},
        {"a character cut twice",
         24,
         80,
         {"a\xf0\x9f", "\x98", "\x80", "b"},
         "a\xf0\x9f\x98\x80"
         "b",
         4},
    };
    // Every C1 code point before a tab stop.
    for (char32_t c = 0x80; c <= 0x9f; ++c) {
        std::string text = "\xc2";
        text += static_cast<char>(c & 0xff);
        cases.push_back({"C1 U+" + std::to_string(c), 24, 80, {text + "\x1bH" + text + "\x1bH"}, fffd + fffd, 2});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto check = [&c](const ScreenModel& model) {
            std::string row = model.row_text(0);
            row.erase(row.find_last_not_of(' ') + 1);
            // On the feeding thread, where the trace does not reach.
            EXPECT_EQ(row, c.first_row) << c.name;
            EXPECT_EQ(model.cursor().col, c.cursor_col) << c.name;
        };
        ASSERT_TRUE(feeds_return(c.rows, c.cols, c.texts, check)) << "hangs";
        // Also cut anywhere between two texts.
        std::string whole;
        for (const std::string& text : c.texts) whole += text;
        for (std::size_t cut = 1; cut < whole.size(); ++cut) {
            ASSERT_TRUE(feeds_return(c.rows, c.cols, {whole.substr(0, cut), whole.substr(cut)}, check))
                << "hangs cut at " << cut;
        }
    }
}

}  // namespace
}  // namespace morvellan_server::terminal::session
