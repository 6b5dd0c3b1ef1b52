#include "sample_records.h"

#include "json/record.h"

namespace sample {

namespace json = morvellan_server::json;

MV_JSON_ENUM(Color) {
    static const auto d = json::enumeration<Color>({
        {"red", Color::Red},
        {"green", Color::Green},
        {"dark-blue", Color::DarkBlue},
        {"crimson", Color::Red},
    });
    return d;
}

MV_JSON_RECORD(Sample) {
    static const auto d =
        json::record<Sample>("Sample", {
                                           json::required<&Sample::name>("name"),
                                           json::optional<&Sample::count>("count"),
                                           json::defaulted<&Sample::flag>("flag"),
                                           json::optional_defaulted<&Sample::note>("note").omit_if_none(),
                                           json::defaulted<&Sample::color>("color"),
                                           json::defaulted<&Sample::tags>("tags").omit_if_empty(),
                                           json::defaulted<&Sample::scores>("scores"),
                                       });
    return d;
}

MV_JSON_UNION(Action) {
    static const auto d = json::tagged_union<Action>(
        "Action", "type",
        {
            json::alternative<Command>("command", "Command",
                                       {
                                           json::required<&Command::command>("command"),
                                           json::optional_defaulted<&Command::color>("color").omit_if_none(),
                                       }),
            json::alternative<Builtin>("builtin", "Builtin",
                                       {
                                           json::required<&Builtin::name>("name"),
                                       }),
            json::alternative<Nothing>("none", "Nothing"),
        });
    return d;
}

MV_JSON_RECORD(Holder) {
    static const auto d =
        json::record<Holder>("Holder", {
                                           json::defaulted<&Holder::payload>("payload"),
                                           json::optional_defaulted<&Holder::action>("action").omit_if_none(),
                                           json::defaulted<&Holder::size>("size"),
                                           json::defaulted<&Holder::ratio>("ratio"),
                                           json::defaulted<&Holder::delta>("delta"),
                                           json::defaulted<&Holder::big>("big"),
                                       });
    return d;
}

}  // namespace sample
