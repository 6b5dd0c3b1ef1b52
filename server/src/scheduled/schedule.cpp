#include "scheduled/schedule.h"

#include "json/record.h"

namespace morvellan_server::scheduled {

MV_JSON_ENUM(Weekday) {
    static const auto d = json::enumeration<Weekday>({
        {"MO", Weekday::Mo},
        {"TU", Weekday::Tu},
        {"WE", Weekday::We},
        {"TH", Weekday::Th},
        {"FR", Weekday::Fr},
        {"SA", Weekday::Sa},
        {"SU", Weekday::Su},
    });
    return d;
}

std::string_view text(Weekday day) { return json::text_of(day); }

MV_JSON_UNION(Schedule) {
    static const auto d = [] {
        auto u = json::tagged_union<Schedule>(
            "Schedule", "type",
            {
                json::alternative<Hourly>("hourly", "Hourly",
                                          {json::required<&Hourly::intervalHours>("intervalHours")}),
                json::alternative<Daily>("daily", "Daily", {json::required<&Daily::time>("time")}),
                json::alternative<Weekdays>("weekdays", "Weekdays", {json::required<&Weekdays::time>("time")}),
                json::alternative<Weekly>("weekly", "Weekly",
                                          {
                                              json::required<&Weekly::days>("days"),
                                              json::required<&Weekly::time>("time"),
                                          }),
            });
        // A command argument and the stored column are read by the same rules, refusals included.
        u.too_long_as_in_text = true;
        return u;
    }();
    return d;
}

Result<Schedule> schedule_from_json(std::string_view text) { return json::from_text<Schedule>(text); }

}  // namespace morvellan_server::scheduled

namespace morvellan_server::json {

using scheduled::Weekday;

void Codec<Weekday>::write(Writer& w, Weekday v) { w.string(scheduled::text(v)); }

void Codec<Weekday>::to_value(Weekday v, Value& out) { out = std::string(scheduled::text(v)); }

bool Codec<Weekday>::from_value(const Value& v, Weekday& out, std::string& err) {
    constexpr std::uint64_t kDays = 7;
    if (v.is_number_integer()) {
        if (v.is_number_unsigned() || v.get<std::int64_t>() >= 0) {
            const auto n = v.get<std::uint64_t>();
            if (n >= kDays) {
                err = "invalid value: integer `" + std::to_string(n) + "`, expected variant index 0 <= i < 7";
                return false;
            }
            out = static_cast<Weekday>(n);
            return true;
        }
        err = invalid_type(v, "variant identifier");
        return false;
    }
    const auto& desc = json_enum(static_cast<const Weekday*>(nullptr));
    int i = 0;
    if (v.is_object() && v.size() == 1 && v.begin().value().is_object() && v.begin().value().empty()) {
        if (!enum_from_name(v.begin().key(), desc, i, err)) return false;
    } else if (!enum_from_value(v, desc, i, err)) {
        return false;
    }
    out = static_cast<Weekday>(i);
    return true;
}

// Days are only ever read as members of a schedule, which are held as parsed values; a day read
// from text goes the same way so that both accept the same forms.
bool Codec<Weekday>::read(Reader& r, Weekday& out) {
    Value v;
    if (!read_value(r, v)) return false;
    std::string err;
    if (!from_value(v, out, err)) return r.fail(err);
    return true;
}

}  // namespace morvellan_server::json
