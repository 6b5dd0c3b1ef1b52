// Event lines kept under the application's line cap: long texts cut, bulky members left out.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "provider/opencode/bridge.h"
#include "utf8/space.h"

namespace morvellan_server::provider::opencode::bridge {
namespace {

// Below this a string is no longer what makes a line long.
constexpr std::size_t kShortText = std::size_t{4} << 10;

// The members that let the application finish the event's card.
constexpr std::array<std::string_view, 3> kKept = {"id", "sessionID", "name"};

std::size_t longest_text(const json::Value& value) {
    if (value.is_string()) return value.get_ref<const std::string&>().size();
    std::size_t longest = 0;
    if (value.is_structured())
        for (const auto& element : value) longest = std::max(longest, longest_text(element));
    return longest;
}

struct Bulky {
    json::Value* object;
    std::string key;
    std::size_t key_size;    // the written name and its ":"
    std::size_t value_size;  // the written value
};

void add_members(json::Value& object, bool keep(std::string_view key, const json::Value& value),
                 std::vector<Bulky>& out) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (keep(it.key(), it.value())) continue;
        out.push_back({&object, it.key(), json::write_text(json::Value(it.key())).size() + 1,
                       json::write_text(it.value()).size()});
    }
}

// Largest first: each member becomes the note until the line fits, then each is left out.
void leave_out_bulky(json::Value& event, std::size_t size) {
    std::vector<Bulky> bulky;
    if (auto data = event.find("data"); data != event.end() && data->is_object()) {
        add_members(
            *data,
            [](std::string_view key, const json::Value& value) {
                return value.is_string() && std::find(kKept.begin(), kKept.end(), key) != kKept.end();
            },
            bulky);
    }
    add_members(
        event,
        [](std::string_view key, const json::Value& value) {
            return (key == "type" && value.is_string()) || (key == "data" && value.is_object());
        },
        bulky);
    std::stable_sort(bulky.begin(), bulky.end(), [](const Bulky& a, const Bulky& b) {
        return a.key_size + a.value_size > b.key_size + b.value_size;
    });
    const std::size_t note_size = json::write_text(json::Value(kCutNote)).size();
    for (Bulky& member : bulky) {
        if (size <= kLineGoal) return;
        if (member.value_size <= note_size) continue;
        (*member.object)[member.key] = kCutNote;
        size -= member.value_size - note_size;
        member.value_size = note_size;
    }
    for (Bulky& member : bulky) {
        if (size <= kLineGoal) return;
        member.object->erase(member.key);
        size -= std::min(size, member.key_size + member.value_size + 1);
    }
}

}  // namespace

void cut_long_texts(json::Value& value, std::size_t cap) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        text.resize(utf8::cut_at_char_boundary(text, cap).size());
    } else if (value.is_structured()) {
        for (auto& element : value) cut_long_texts(element, cap);
    }
}

std::string event_line(const json::Value& event) {
    std::string line = json::write_text(event);
    if (line.size() <= kLineGoal) return line;
    json::Value fitted = event;
    while (line.size() > kLineGoal) {
        const std::size_t longest = longest_text(fitted);
        if (longest <= kShortText) break;
        cut_long_texts(fitted, longest / 2);
        line = json::write_text(fitted);
    }
    if (line.size() <= kLineGoal || !fitted.is_object()) return line;
    leave_out_bulky(fitted, line.size());
    return json::write_text(fitted);
}

}  // namespace morvellan_server::provider::opencode::bridge
