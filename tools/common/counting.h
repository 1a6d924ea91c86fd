// counting.h - the run's lines and zones (--line, --zone) and their counts,
// over libpelmora_counting.
//
// What the outputs take from here: shapes() lists the definitions in the
// order lines then zones, each as given (its points in pixels); counts()
// gives a shape's totals so far; counter() is fed by the event writer.
#ifndef PELMORA_TOOLS_COUNTING_H
#define PELMORA_TOOLS_COUNTING_H

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "pelmora_counting.h"

namespace pelmora_tool {

struct CountingShape {
    std::string name;
    bool zone = false;             // false: a line START -> END
    int index = 0;                 // among the lines, or among the zones
    std::vector<cv::Point> points; // a line's two ends, a zone's corners
};

// A line's crossings by direction; a zone's enters (visits) and exits.
struct CountingTotals {
    long long first = 0, second = 0;
};

class Counting {
public:
    Counting();
    ~Counting() { pelmora_counter_delete(counter_); }
    Counting(const Counting&) = delete;
    Counting& operator=(const Counting&) = delete;

    // Adds a definition in the tool's syntax; "" or the reason it is refused.
    std::string add_line(const std::string& definition) { return add(PELMORA_COUNT_LINE, definition); }
    std::string add_zone(const std::string& definition) { return add(PELMORA_COUNT_ZONE, definition); }

    bool empty() const { return shapes_.empty(); }
    const std::vector<CountingShape>& shapes() const { return shapes_; }
    CountingTotals totals(const CountingShape& shape) const;
    // "door: 3 in, 2 out; desk: 4 visits, 1 inside", in the order of shapes().
    std::string summary() const;
    pelmora_counter* counter() const { return counter_; }

private:
    std::string add(int kind, const std::string& definition);

    pelmora_counter* counter_;
    std::vector<CountingShape> shapes_; // lines first, then zones
};

} // namespace pelmora_tool

#endif
