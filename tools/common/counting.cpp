// counting.cpp - the run's lines and zones.
#include "counting.h"

#include <algorithm>
#include <new>

namespace pelmora_tool {

Counting::Counting() : counter_(pelmora_counter_create()) {
    // Throwing here means no Counting exists with a null counter_, so the other methods use it
    // unchecked.
    if (counter_ == nullptr)
        throw std::bad_alloc();
}

std::string Counting::add(int kind, const std::string& definition) {
    char why[256] = "";
    // A negative index is a refusal: the text left in why goes back to the caller and shapes_
    // stays as it was.
    const int index = pelmora_counter_add_definition(counter_, kind, definition.c_str(), why, sizeof why);
    if (index < 0)
        return why;
    CountingShape shape;
    shape.zone = kind == PELMORA_COUNT_ZONE;
    shape.index = index;
    shape.name = shape.zone ? pelmora_counter_zone_name(counter_, index) : pelmora_counter_line_name(counter_, index);
    // A zone is asked for its number of corners first, with no buffer, so that xy can be sized
    // before the second call fills it; a line has two ends.
    const int n = shape.zone ? pelmora_counter_zone_points(counter_, index, nullptr, 0) : 2;
    // Coordinates lie as x, y pairs: three corners take six ints, and the second corner is xy[2],
    // xy[3].
    std::vector<int> xy(static_cast<std::size_t>(2 * n));
    if (shape.zone)
        pelmora_counter_zone_points(counter_, index, xy.data(), n);
    else
        pelmora_counter_line_points(counter_, index, xy.data(), n);
    for (int i = 0; i < n; ++i)
        shape.points.emplace_back(xy[static_cast<std::size_t>(2 * i)], xy[static_cast<std::size_t>(2 * i + 1)]);
    // Lines before zones, each kind in the order given.
    const auto at = shape.zone
                        ? shapes_.end()
                        : std::find_if(shapes_.begin(), shapes_.end(), [](const CountingShape& s) { return s.zone; });
    // With line A and zone Z present, a new line B goes in before Z, giving A, B, Z. The shape's
    // index still counts within its own kind, so it is not its position in shapes_.
    shapes_.insert(at, std::move(shape));
    return "";
}

CountingTotals Counting::totals(const CountingShape& s) const {
    if (s.zone)
        return {pelmora_counter_zone_count(counter_, s.index, PELMORA_COUNT_ENTER),
                pelmora_counter_zone_count(counter_, s.index, PELMORA_COUNT_EXIT)};
    return {pelmora_counter_line_count(counter_, s.index, PELMORA_COUNT_IN),
            pelmora_counter_line_count(counter_, s.index, PELMORA_COUNT_OUT)};
}

std::string Counting::summary() const {
    std::string text;
    for (const CountingShape& s : shapes_) {
        const CountingTotals t = totals(s);
        if (!text.empty())
            text += "; ";
        text += s.name + ": ";
        // Those inside are enters less exits: 4 enters and 3 exits give "4 visits, 1 inside".
        if (s.zone)
            text += std::to_string(t.first) + (t.first == 1 ? " visit, " : " visits, ") +
                    std::to_string(t.first - t.second) + " inside";
        else
            text += std::to_string(t.first) + " in, " + std::to_string(t.second) + " out";
    }
    return text;
}

} // namespace pelmora_tool
