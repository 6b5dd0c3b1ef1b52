// perform: one action on an input controller of its own, names checked before anything is sent.
#include <string>
#include <vector>

#include "harness/tools/computer.h"
#include "harness/tools/computer/internal/input.h"
#include "harness/tools/computer/internal/names.h"
#include "utf8/case.h"
#include "utf8/space.h"

namespace morvellan_server::harness::tools::computer {

namespace {

using internal::Input;

// The step's own error text after the context that names what failed.
Status with_context(Status status, const std::string& context) {
    if (!status) return fail(context + status.error());
    return {};
}

Status perform_key(Input& input, const Key& key) {
    std::vector<ModifierKey> modifiers;
    for (const std::string& name : key.modifiers) modifiers.push_back(MV_TRY(modifier_key(name)));
    const auto choice = internal::key_choice(key.key);
    if (!choice) return fail("Unknown key: " + key.key);
    std::vector<ModifierKey> held;
    Status result;
    for (const ModifierKey modifier : modifiers) {
        result = with_context(input.hold(modifier), "Could not hold a modifier: ");
        if (!result) break;
        held.push_back(modifier);
    }
    if (result) result = with_context(input.press(*choice), "Could not press " + key.key + ": ");
    for (auto it = held.rbegin(); it != held.rend(); ++it) (void)input.let_go(*it);
    return result;
}

Status perform_on(Input& input, const Action& action) {
    struct Step {
        Input& input;
        Status operator()(const Move& move) const {
            return with_context(input.move(move.x, move.y), "Could not move the pointer: ");
        }
        Status operator()(const Click& click) const {
            const auto button = internal::button_number(click.button);
            if (!button) return fail("Unknown mouse button: " + utf8::lower(utf8::trim_space(click.button)));
            MV_TRY(with_context(input.move(click.x, click.y), "Could not move the pointer: "));
            MV_TRY(with_context(input.click(*button), "Could not click: "));
            if (click.doubleClick) MV_TRY(with_context(input.click(*button), "Could not click: "));
            return {};
        }
        Status operator()(const Type& type) const { return with_context(input.type(type.text), "Could not type: "); }
        Status operator()(const Key& key) const { return perform_key(input, key); }
        Status operator()(const Scroll& scroll) const {
            return with_context(input.scroll(scroll.amount, scroll.horizontal), "Could not scroll: ");
        }
    };
    return std::visit(Step{input}, action);
}

}  // namespace

Status perform(const Action& action) {
    Input input =
        MV_TRY_WITH(Input::open(), [](Error e) { return fail("Could not take control of the pointer: " + e.message); });
    Status result = perform_on(input, action);
    input.close();
    return result;
}

}  // namespace morvellan_server::harness::tools::computer
