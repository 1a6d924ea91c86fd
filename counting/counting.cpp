// counting.cpp - lines and zones over the tracker's reports.
//
// All geometry is in half pixels (doubled coordinates), so that a box
// centre is an integer point. Orientation tests multiply differences of up
// to 2^34; products that do not fit in 64 bits are compared exactly in 128
// bits made of 64-bit halves, the same on every machine.
#include "pelmora_counting.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

struct Pt {
    int64_t x, y;
};

// Sign of a * b - c * d, exactly.
int sign_of_difference(int64_t a, int64_t b, int64_t c, int64_t d) {
    constexpr int64_t small = int64_t{1} << 31;
    if (a > -small && a < small && b > -small && b < small && c > -small && c < small && d > -small && d < small) {
        const int64_t v = a * b - c * d; // each product below 2^62
        return (v > 0) - (v < 0);
    }
    // Sign and magnitude of both products, the magnitudes in 128 bits.
    const auto mag = [](int64_t v) {
        return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    };
    const auto mul = [](uint64_t x, uint64_t y, uint64_t& hi, uint64_t& lo) {
        const uint64_t x0 = x & 0xffffffffu, x1 = x >> 32, y0 = y & 0xffffffffu, y1 = y >> 32;
        const uint64_t p00 = x0 * y0, p01 = x0 * y1, p10 = x1 * y0, p11 = x1 * y1;
        const uint64_t mid = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
        lo = (mid << 32) | (p00 & 0xffffffffu);
        hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
    };
    const int sp = (a != 0 && b != 0) ? ((a < 0) == (b < 0) ? 1 : -1) : 0;
    const int sq = (c != 0 && d != 0) ? ((c < 0) == (d < 0) ? 1 : -1) : 0;
    if (sp != sq) {
        // Different signs (or one zero): the order of the signs decides.
        return sp > sq ? 1 : -1;
    }
    if (sp == 0)
        return 0;
    uint64_t ph, pl, qh, ql;
    mul(mag(a), mag(b), ph, pl);
    mul(mag(c), mag(d), qh, ql);
    const int cmp = ph != qh ? (ph > qh ? 1 : -1) : (pl != ql ? (pl > ql ? 1 : -1) : 0);
    return sp > 0 ? cmp : -cmp;
}

// Which side of a -> b the point p lies on: > 0 right of it on the image
// (y down), < 0 left, 0 on the line.
int orient(Pt a, Pt b, Pt p) { return sign_of_difference(b.x - a.x, p.y - a.y, b.y - a.y, p.x - a.x); }

// p on the closed segment a-b, given that it lies on the line through them.
bool within(Pt a, Pt b, Pt p) {
    return std::min(a.x, b.x) <= p.x && p.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= p.y &&
           p.y <= std::max(a.y, b.y);
}

// The closed segments a-b and c-d have a point in common.
bool segments_meet(Pt a, Pt b, Pt c, Pt d) {
    const int o1 = orient(a, b, c), o2 = orient(a, b, d), o3 = orient(c, d, a), o4 = orient(c, d, b);
    if (o1 * o2 < 0 && o3 * o4 < 0)
        return true;
    return (o1 == 0 && within(a, b, c)) || (o2 == 0 && within(a, b, d)) || (o3 == 0 && within(c, d, a)) ||
           (o4 == 0 && within(c, d, b));
}

// p, on the line through a and b, lies strictly between them.
bool strictly_between(Pt a, Pt b, Pt p) {
    // (p - a) . (b - a) > 0 and (p - b) . (a - b) > 0, exactly.
    return sign_of_difference(p.x - a.x, b.x - a.x, a.y - p.y, b.y - a.y) > 0 &&
           sign_of_difference(p.x - b.x, a.x - b.x, b.y - p.y, a.y - b.y) > 0;
}

int sign(int64_t v) { return (v > 0) - (v < 0); }

struct Box {
    int64_t x0, y0, x1, y1;
};

struct Line {
    std::string name;
    Pt a, b; // doubled
    Box box;
    bool small; // both ends within 2^30 half pixels of 0
    int64_t in = 0, out = 0;
};

// A line's box, start and direction (doubled), for the tests every step
// makes against every line.
struct LineTest {
    Box box;
    Pt a, d;
    bool small;
};

struct Zone {
    std::string name;
    std::vector<Pt> points; // doubled
    Box box;
    int64_t enters = 0, exits = 0;
};

// Strictly inside the simple polygon `z`: not on its border, and an odd
// number of its edges cross the ray from p towards +x.
bool strictly_inside(const Zone& z, Pt p) {
    if (p.x <= z.box.x0 || p.x >= z.box.x1 || p.y <= z.box.y0 || p.y >= z.box.y1)
        return false;
    bool odd = false;
    const std::size_t n = z.points.size();
    for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
        const Pt vi = z.points[j], vj = z.points[i];
        const bool straddles = (vi.y > p.y) != (vj.y > p.y);
        const bool near = std::min(vi.y, vj.y) <= p.y && p.y <= std::max(vi.y, vj.y) && std::min(vi.x, vj.x) <= p.x;
        if (!straddles && !near)
            continue;
        const int o = orient(vi, vj, p);
        if (o == 0 && within(vi, vj, p))
            return false; // on the border
        if (straddles && (vj.y > vi.y ? o > 0 : o < 0))
            odd = !odd;
    }
    return odd;
}

struct Track {
    Pt anchor;
    int64_t last_time;
    std::size_t block; // its line and zone states: block * lines.size(), block * zones.size()
};

enum class Op : unsigned char { update, remove };
struct Report {
    Op op;
    int id;
    Pt anchor;
};

void say(char* why, std::size_t size, const std::string& text) {
    if (why == nullptr || size == 0)
        return;
    const std::size_t n = std::min(size - 1, text.size());
    std::memcpy(why, text.data(), n);
    why[n] = '\0';
}

std::string point_text(int x, int y) {
    char text[32];
    std::snprintf(text, sizeof text, "(%d,%d)", x, y);
    return text;
}

} // namespace

struct pelmora_counter {
    std::vector<Line> lines;
    std::vector<LineTest> line_tests; // side by side, for the first tests of every step
    std::vector<Zone> zones;
    bool started = false; // begin was called: no more definitions
    bool open = false;    // between begin and end
    bool failed = false;  // a report of the open frame could not be kept
    int64_t time = 0;

    std::unordered_map<int, Track> tracks;
    // Line and zone states of the tracks, one block per track, reused
    // through `free_blocks` when tracks end. line_entry: while the anchor
    // is on a line, the side it came from (orient's sign), else 0.
    std::size_t blocks = 0;
    std::vector<signed char> line_entry;
    std::vector<unsigned char> zone_inside;
    std::vector<int64_t> since;
    std::vector<std::size_t> free_blocks;

    std::vector<Report> reports;
    std::vector<int> rebased; // ids in the frame's splits and merges
    std::vector<pelmora_count_event> events;

    std::string check_name(const char* name) const;
    void count(const Report& r);
    void count_update(const Report& r);
    void count_remove(const Report& r);
    std::size_t new_block();
    void emit(int kind, int shape, int id, int direction, int64_t dwell) {
        events.push_back(pelmora_count_event{kind, shape, id, direction, dwell});
    }
};

namespace {

// Why a name would not show as itself in the events, a report or a log, or
// "": control characters (C0, DEL, C1), line and paragraph separators, the
// bidirectional marks, embeddings, overrides and isolates that reorder the
// text around them, and bytes that are not UTF-8 in its shortest form (in
// which any of those could pass unseen).
std::string character_problem(const char* name) {
    const auto* s = reinterpret_cast<const unsigned char*>(name);
    for (std::size_t i = 0; s[i] != 0;) {
        const unsigned c = s[i];
        std::size_t len = c < 0x80                 ? 1
                          : c >= 0xc2 && c <= 0xdf ? 2
                          : c >= 0xe0 && c <= 0xef ? 3
                          : c >= 0xf0 && c <= 0xf4 ? 4
                                                   : 0;
        uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) {
                len = 0; // cut short (a 0 ends the name too)
                break;
            }
            cp = cp << 6 | (s[i + k] & 0x3f);
        }
        const bool shortest = (len != 3 || cp >= 0x800) && (len != 4 || (cp >= 0x10000 && cp <= 0x10ffff));
        if (len == 0 || !shortest || (cp >= 0xd800 && cp <= 0xdfff)) {
            char text[96];
            std::snprintf(text, sizeof text, "a name is UTF-8 text: byte 0x%02x at %zu is not", c, i + 1);
            return text;
        }
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x061c || cp == 0x200e || cp == 0x200f ||
            (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069)) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "a name may not hold control characters or bidirectional formatting (U+%04X at byte %zu)",
                          static_cast<unsigned>(cp), i + 1);
            return text;
        }
        i += len;
    }
    return "";
}

} // namespace

std::string pelmora_counter::check_name(const char* name) const {
    if (started)
        return "lines and zones are defined before the first frame";
    if (name == nullptr || *name == '\0')
        return "no name";
    if (const std::string problem = character_problem(name); !problem.empty())
        return problem;
    for (const char* c = name; *c; ++c) {
        if (*c == ',' || *c == ';' || *c == '=')
            return std::string("the name \"") + name + "\" holds '" + *c + "': names may not hold ',', ';' or '='";
    }
    for (const auto& l : lines)
        if (l.name == name)
            return std::string("duplicate name \"") + name + "\" (a line has it)";
    for (const auto& z : zones)
        if (z.name == name)
            return std::string("duplicate name \"") + name + "\" (a zone has it)";
    return "";
}

namespace {

std::string coordinate_problem(const int* v, int n) {
    for (int i = 0; i < n; ++i)
        if (v[i] > PELMORA_COUNT_MAX_COORD || v[i] < -PELMORA_COUNT_MAX_COORD)
            return "coordinate " + std::to_string(v[i]) + " is out of range (at most " +
                   std::to_string(PELMORA_COUNT_MAX_COORD) + " from 0)";
    return "";
}

Pt doubled(int x, int y) { return Pt{2 * int64_t{x}, 2 * int64_t{y}}; }

Box box_of(const Pt* p, std::size_t n) {
    Box b{p[0].x, p[0].y, p[0].x, p[0].y};
    for (std::size_t i = 1; i < n; ++i) {
        b.x0 = std::min(b.x0, p[i].x);
        b.y0 = std::min(b.y0, p[i].y);
        b.x1 = std::max(b.x1, p[i].x);
        b.y1 = std::max(b.y1, p[i].y);
    }
    return b;
}

// Why the polygon is not simple, or "".
std::string polygon_problem(const int* xy, int n) {
    std::vector<Pt> p(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        p[static_cast<std::size_t>(i)] = Pt{xy[2 * i], xy[2 * i + 1]};
    for (int i = 0; i < n; ++i) {
        const int j = (i + 1) % n;
        if (p[static_cast<std::size_t>(i)].x == p[static_cast<std::size_t>(j)].x &&
            p[static_cast<std::size_t>(i)].y == p[static_cast<std::size_t>(j)].y)
            return "point " + std::to_string(j + 1) + " " + point_text(xy[2 * j], xy[2 * j + 1]) +
                   " repeats the point before it";
    }
    const auto edge = [&](int i) {
        return std::pair<Pt, Pt>{p[static_cast<std::size_t>(i)], p[static_cast<std::size_t>((i + 1) % n)]};
    };
    const auto crossing = [&](int i, int j) {
        return "self-intersecting polygon: edge " + std::to_string(i + 1) + " " +
               point_text(xy[2 * i], xy[2 * i + 1]) + "-" +
               point_text(xy[2 * ((i + 1) % n)], xy[2 * ((i + 1) % n) + 1]) + " meets edge " + std::to_string(j + 1) +
               " " + point_text(xy[2 * j], xy[2 * j + 1]) + "-" +
               point_text(xy[2 * ((j + 1) % n)], xy[2 * ((j + 1) % n) + 1]);
    };
    for (int i = 0; i < n; ++i) {
        const auto [a, b] = edge(i);
        for (int j = i + 1; j < n; ++j) {
            const auto [c, d] = edge(j);
            const bool next = j == i + 1, wraps = i == 0 && j == n - 1;
            if (!next && !wraps) {
                if (segments_meet(a, b, c, d))
                    return crossing(i, j);
                continue;
            }
            // Neighbours share a corner; they may not fold back onto each
            // other. For edge i then j = i + 1 the corner is b == c; for the
            // closing edge j then edge 0 it is d == a.
            const Pt corner = next ? b : a, far_i = next ? a : b, far_j = next ? d : c;
            // Collinear with both far ends on the same side of the corner: a fold.
            if (orient(far_i, corner, far_j) == 0 && sign(far_i.x - corner.x) == sign(far_j.x - corner.x) &&
                sign(far_i.y - corner.y) == sign(far_j.y - corner.y))
                return crossing(i, j);
        }
    }
    return "";
}

} // namespace

void pelmora_counter::count(const Report& r) {
    if (r.op == Op::update)
        count_update(r);
    else
        count_remove(r);
}

std::size_t pelmora_counter::new_block() {
    std::size_t block = 0;
    if (!free_blocks.empty()) {
        block = free_blocks.back();
        free_blocks.pop_back();
    } else {
        block = blocks++;
        line_entry.resize(blocks * lines.size(), 0);
        zone_inside.resize(blocks * zones.size(), 0);
        since.resize(blocks * zones.size(), 0);
    }
    std::fill_n(line_entry.begin() + static_cast<std::ptrdiff_t>(block * lines.size()), lines.size(), 0);
    std::fill_n(zone_inside.begin() + static_cast<std::ptrdiff_t>(block * zones.size()), zones.size(), 0);
    return block;
}

void pelmora_counter::count_update(const Report& r) {
    auto found = tracks.find(r.id);
    if (found == tracks.end()) {
        // First update: no history, only the anchor; zone states outside.
        tracks.emplace(r.id, Track{r.anchor, time, new_block()});
        return;
    }
    Track& t = found->second;
    const Pt p = t.anchor, q = r.anchor;
    t.anchor = q;
    t.last_time = time;
    signed char* entry = line_entry.data() + t.block * lines.size();
    // A blob changed by a split or merge: the jump counts nothing, though
    // the side a track came onto a line from is kept as in any step.
    const bool rebase = std::binary_search(rebased.begin(), rebased.end(), r.id);
    const Box step{std::min(p.x, q.x), std::min(p.y, q.y), std::max(p.x, q.x), std::max(p.y, q.y)};
    // A step and a line within 2^30 in half pixels keep every difference
    // below 2^31.
    constexpr int64_t reach = int64_t{1} << 30;
    const bool small_step = step.x0 > -reach && step.x1 < reach && step.y0 > -reach && step.y1 < reach;
    const std::size_t nlines = p.x != q.x || p.y != q.y ? lines.size() : 0;
    const LineTest* tests = line_tests.data();
    for (std::size_t i = 0; i < nlines; ++i) {
        // One branch for the four sides: most lines are far from a step.
        const LineTest& n = tests[i];
        const bool near = (step.x1 >= n.box.x0) & (step.x0 <= n.box.x1) & (step.y1 >= n.box.y0) &
                          (step.y0 <= n.box.y1);
        const bool plain = small_step && n.small;
        // Differences below 2^31, products below 2^62: plain 64-bit.
        const auto side = [&](Pt v) {
            return plain ? sign(n.d.x * (v.y - n.a.y) - n.d.y * (v.x - n.a.x))
                         : orient(n.a, Pt{n.a.x + n.d.x, n.a.y + n.d.y}, v);
        };
        if (!near) {
            // Such a step crosses nothing and leaves from no point of the
            // segment, but one that ends on the line's extension may slide
            // along it onto the segment later, and keeps its side like any.
            if (side(q) != 0)
                entry[i] = 0;
            else if (const int o1 = side(p); o1 != 0)
                entry[i] = static_cast<signed char>(o1);
            continue;
        }
        Line& l = lines[i];
        const int o1 = side(p), o2 = side(q);
        int direction = 0;
        if (o2 == 0) {
            // Onto the line: no side yet; the side it came from is kept.
            if (o1 != 0)
                entry[i] = static_cast<signed char>(o1);
            continue;
        }
        if (o1 == 0) {
            // Off the line again: a crossing when it leaves to the other
            // side, strictly between the ends.
            if (entry[i] != 0 && entry[i] != o2 && strictly_between(l.a, l.b, p))
                direction = o2 > 0 ? PELMORA_COUNT_IN : PELMORA_COUNT_OUT;
            entry[i] = 0;
        } else if (o1 != o2) {
            const int o3 = orient(p, q, l.a), o4 = orient(p, q, l.b);
            if (o3 != 0 && o4 != 0 && o3 != o4) // not past the segment, nor through an end point
                direction = o1 < 0 ? PELMORA_COUNT_IN : PELMORA_COUNT_OUT;
        }
        if (direction == 0 || rebase)
            continue;
        ++(direction == PELMORA_COUNT_IN ? l.in : l.out);
        emit(PELMORA_COUNT_CROSS, static_cast<int>(i), r.id, direction, 0);
    }
    if (rebase)
        return;
    unsigned char* state = zone_inside.data() + t.block * zones.size();
    int64_t* entered = since.data() + t.block * zones.size();
    for (std::size_t i = 0; i < zones.size(); ++i) {
        Zone& z = zones[i];
        const bool now = strictly_inside(z, q);
        if (now == (state[i] != 0))
            continue;
        state[i] = now ? 1 : 0;
        if (now) {
            entered[i] = time;
            ++z.enters;
            emit(PELMORA_COUNT_ENTER, static_cast<int>(i), r.id, 0, 0);
        } else {
            ++z.exits;
            emit(PELMORA_COUNT_EXIT, static_cast<int>(i), r.id, 0, time - entered[i]);
        }
    }
}

void pelmora_counter::count_remove(const Report& r) {
    const auto found = tracks.find(r.id);
    if (found == tracks.end())
        return;
    const Track& t = found->second;
    for (std::size_t i = 0; i < zones.size(); ++i) {
        if (!zone_inside[t.block * zones.size() + i])
            continue;
        ++zones[i].exits;
        emit(PELMORA_COUNT_EXIT, static_cast<int>(i), r.id, 0, t.last_time - since[t.block * zones.size() + i]);
    }
    free_blocks.push_back(t.block);
    tracks.erase(found);
}

namespace {

// Runs `body` (which returns the C result), turning a lack of memory into -1:
// nothing is thrown through the C interface.
template <typename Body>
int guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return -1;
    }
}

// A number with a fraction or an exponent: [+-]digits[.digits][e[+-]digits].
bool decimal(const std::string& t) {
    std::size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9')
            ++i;
        return i - from;
    };
    std::size_t n = digits();
    if (i < t.size() && t[i] == '.') {
        ++i;
        n += digits();
    }
    if (n == 0)
        return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '-' || t[i] == '+'))
            ++i;
        if (digits() == 0)
            return false;
    }
    return i == t.size();
}

// Parses one integer of a definition, spaces around it allowed.
bool parse_int(const std::string& text, int& out, std::string& why) {
    std::size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t'))
        ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t'))
        --e;
    const std::string t = text.substr(b, e - b);
    std::size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
    if (i == t.size()) {
        why = t.empty() ? "an empty number" : "\"" + t + "\" is not a number";
        return false;
    }
    long long v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') {
            why = "\"" + t + "\" is not " + (decimal(t) ? "an integer" : "a number");
            return false;
        }
        v = v * 10 + (t[i] - '0');
        if (v > PELMORA_COUNT_MAX_COORD) {
            why = "coordinate " + t + " is out of range (at most " + std::to_string(PELMORA_COUNT_MAX_COORD) +
                  " from 0)";
            return false;
        }
    }
    out = static_cast<int>(t[0] == '-' ? -v : v);
    return true;
}

} // namespace

// A definition's call: `why` starts empty, and a refusal that gave no
// reason was out of memory.
template <typename Define>
int defining(char* why, size_t why_size, Define&& define) {
    if (why != nullptr && why_size > 0)
        why[0] = '\0';
    const int r = guarded(std::forward<Define>(define));
    if (r < 0 && why != nullptr && why_size > 0 && why[0] == '\0')
        say(why, why_size, "out of memory");
    return r;
}

extern "C" {

PELMORA_COUNTING_API pelmora_counter* pelmora_counter_create(void) { return new (std::nothrow) pelmora_counter; }

PELMORA_COUNTING_API void pelmora_counter_delete(pelmora_counter* counter) { delete counter; }

PELMORA_COUNTING_API int pelmora_counter_add_line(pelmora_counter* c, const char* name, int x1, int y1, int x2,
                                                  int y2, char* why, size_t why_size) {
    return defining(why, why_size, [&] {
        if (c == nullptr) {
            say(why, why_size, "no counter");
            return -1;
        }
        const int xy[4] = {x1, y1, x2, y2};
        std::string problem = c->check_name(name);
        if (problem.empty())
            problem = coordinate_problem(xy, 4);
        if (problem.empty() && x1 == x2 && y1 == y2)
            problem = "zero-length line: both ends at " + point_text(x1, y1);
        if (!problem.empty()) {
            say(why, why_size, problem);
            return -1;
        }
        Line l;
        l.name = name;
        l.a = doubled(x1, y1);
        l.b = doubled(x2, y2);
        const Pt ends[2] = {l.a, l.b};
        l.box = box_of(ends, 2);
        constexpr int64_t reach = int64_t{1} << 30;
        l.small = l.box.x0 > -reach && l.box.x1 < reach && l.box.y0 > -reach && l.box.y1 < reach;
        c->line_tests.push_back(LineTest{l.box, l.a, Pt{l.b.x - l.a.x, l.b.y - l.a.y}, l.small});
        c->lines.push_back(std::move(l));
        return static_cast<int>(c->lines.size() - 1);
    });
}

PELMORA_COUNTING_API int pelmora_counter_add_zone(pelmora_counter* c, const char* name, const int* xy, int points,
                                                  char* why, size_t why_size) {
    return defining(why, why_size, [&] {
        if (c == nullptr) {
            say(why, why_size, "no counter");
            return -1;
        }
        std::string problem = c->check_name(name);
        if (problem.empty() && (points < 3 || xy == nullptr))
            problem = "a zone needs at least 3 points, got " +
                      std::to_string(xy == nullptr ? 0 : std::max(points, 0));
        if (problem.empty())
            problem = coordinate_problem(xy, 2 * points);
        if (problem.empty())
            problem = polygon_problem(xy, points);
        if (!problem.empty()) {
            say(why, why_size, problem);
            return -1;
        }
        Zone z;
        z.name = name;
        for (int i = 0; i < points; ++i)
            z.points.push_back(doubled(xy[2 * i], xy[2 * i + 1]));
        z.box = box_of(z.points.data(), z.points.size());
        c->zones.push_back(std::move(z));
        return static_cast<int>(c->zones.size() - 1);
    });
}

PELMORA_COUNTING_API int pelmora_counter_add_definition(pelmora_counter* c, int kind, const char* definition,
                                                        char* why, size_t why_size) {
    return defining(why, why_size, [&] {
        const char* form = kind == PELMORA_COUNT_LINE ? "NAME=X1,Y1,X2,Y2" : "NAME=X1,Y1,X2,Y2,X3,Y3[,...]";
        if (kind != PELMORA_COUNT_LINE && kind != PELMORA_COUNT_ZONE) {
            say(why, why_size, "unknown kind of definition");
            return -1;
        }
        const std::string text = definition == nullptr ? "" : definition;
        const std::size_t eq = text.find('=');
        if (eq == std::string::npos) {
            say(why, why_size, std::string("expected ") + form);
            return -1;
        }
        std::string name = text.substr(0, eq);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.pop_back();
        name.erase(0,
                   name.find_first_not_of(" \t") == std::string::npos ? name.size() : name.find_first_not_of(" \t"));
        if (name.empty()) {
            say(why, why_size, std::string("no name: expected ") + form);
            return -1;
        }
        std::vector<int> v;
        std::string problem;
        for (std::size_t b = eq + 1;;) {
            const std::size_t e = text.find(',', b);
            int n = 0;
            if (!parse_int(text.substr(b, e == std::string::npos ? std::string::npos : e - b), n, problem)) {
                say(why, why_size, problem);
                return -1;
            }
            v.push_back(n);
            if (e == std::string::npos)
                break;
            b = e + 1;
        }
        if (kind == PELMORA_COUNT_LINE) {
            if (v.size() != 4) {
                say(why, why_size, "a line takes 4 numbers (X1,Y1,X2,Y2), got " + std::to_string(v.size()));
                return -1;
            }
            return pelmora_counter_add_line(c, name.c_str(), v[0], v[1], v[2], v[3], why, why_size);
        }
        if (v.size() % 2 != 0) {
            say(why, why_size, "a zone takes pairs of numbers X,Y, got " + std::to_string(v.size()) + " numbers");
            return -1;
        }
        return pelmora_counter_add_zone(c, name.c_str(), v.data(), static_cast<int>(v.size() / 2), why, why_size);
    });
}

PELMORA_COUNTING_API int pelmora_counter_lines(const pelmora_counter* c) {
    return c ? static_cast<int>(c->lines.size()) : 0;
}

PELMORA_COUNTING_API int pelmora_counter_zones(const pelmora_counter* c) {
    return c ? static_cast<int>(c->zones.size()) : 0;
}

PELMORA_COUNTING_API const char* pelmora_counter_line_name(const pelmora_counter* c, int line) {
    return c && line >= 0 && line < pelmora_counter_lines(c) ? c->lines[static_cast<std::size_t>(line)].name.c_str()
                                                             : nullptr;
}

PELMORA_COUNTING_API const char* pelmora_counter_zone_name(const pelmora_counter* c, int zone) {
    return c && zone >= 0 && zone < pelmora_counter_zones(c) ? c->zones[static_cast<std::size_t>(zone)].name.c_str()
                                                             : nullptr;
}

namespace {
int copy_points(const Pt* p, int n, int* xy, int capacity) {
    for (int i = 0; i < n && i < capacity && xy != nullptr; ++i) {
        xy[2 * i] = static_cast<int>(p[i].x / 2);
        xy[2 * i + 1] = static_cast<int>(p[i].y / 2);
    }
    return n;
}
} // namespace

PELMORA_COUNTING_API int pelmora_counter_line_points(const pelmora_counter* c, int line, int* xy, int capacity) {
    if (!pelmora_counter_line_name(c, line))
        return 0;
    const Line& l = c->lines[static_cast<std::size_t>(line)];
    const Pt ends[2] = {l.a, l.b};
    return copy_points(ends, 2, xy, capacity);
}

PELMORA_COUNTING_API int pelmora_counter_zone_points(const pelmora_counter* c, int zone, int* xy, int capacity) {
    if (!pelmora_counter_zone_name(c, zone))
        return 0;
    const Zone& z = c->zones[static_cast<std::size_t>(zone)];
    return copy_points(z.points.data(), static_cast<int>(z.points.size()), xy, capacity);
}

PELMORA_COUNTING_API int64_t pelmora_counter_line_count(const pelmora_counter* c, int line, int direction) {
    if (!pelmora_counter_line_name(c, line))
        return 0;
    const Line& l = c->lines[static_cast<std::size_t>(line)];
    return direction == PELMORA_COUNT_IN ? l.in : direction == PELMORA_COUNT_OUT ? l.out : 0;
}

PELMORA_COUNTING_API int64_t pelmora_counter_zone_count(const pelmora_counter* c, int zone, int kind) {
    if (!pelmora_counter_zone_name(c, zone))
        return 0;
    const Zone& z = c->zones[static_cast<std::size_t>(zone)];
    return kind == PELMORA_COUNT_ENTER ? z.enters : kind == PELMORA_COUNT_EXIT ? z.exits : 0;
}

PELMORA_COUNTING_API int pelmora_counter_begin(pelmora_counter* c, int64_t time_ns) {
    if (c == nullptr)
        return -1;
    c->started = true;
    c->open = true;
    c->failed = false;
    c->time = time_ns;
    c->reports.clear();
    c->rebased.clear();
    c->events.clear();
    return 0;
}

namespace {
int record(pelmora_counter* c, Op op, int id, Pt anchor) {
    if (c == nullptr || !c->open)
        return -1;
    const int r = guarded([&] {
        c->reports.push_back(Report{op, id, anchor});
        return 0;
    });
    c->failed = c->failed || r != 0;
    return r;
}

int rebase(pelmora_counter* c, int id, const int* ids, int count) {
    if (c == nullptr || !c->open || (ids == nullptr && count > 0))
        return -1;
    const int r = guarded([&] {
        c->rebased.push_back(id);
        for (int i = 0; i < count; ++i)
            c->rebased.push_back(ids[i]);
        return 0;
    });
    c->failed = c->failed || r != 0;
    return r;
}
} // namespace

PELMORA_COUNTING_API int pelmora_counter_update(pelmora_counter* c, int id, int x, int y, int width, int height) {
    // Centre in half pixels: 2x + width, exact for any int box.
    return record(c, Op::update, id, Pt{2 * int64_t{x} + width, 2 * int64_t{y} + height});
}

PELMORA_COUNTING_API int pelmora_counter_remove(pelmora_counter* c, int id) {
    return record(c, Op::remove, id, Pt{0, 0});
}

PELMORA_COUNTING_API int pelmora_counter_split(pelmora_counter* c, int id, const int* ids, int count) {
    return rebase(c, id, ids, count);
}

PELMORA_COUNTING_API int pelmora_counter_merge(pelmora_counter* c, int id, const int* ids, int count) {
    // Only the merged blob's track moves on; the others end with a removal.
    if (ids == nullptr && count > 0)
        return -1;
    return rebase(c, id, nullptr, 0);
}

PELMORA_COUNTING_API int pelmora_counter_end(pelmora_counter* c) {
    if (c == nullptr || !c->open)
        return -1;
    c->open = false;
    if (c->failed) {
        c->events.clear();
        return -1;
    }
    return guarded([&] {
        std::sort(c->rebased.begin(), c->rebased.end());
        for (const Report& r : c->reports)
            c->count(r);
        return static_cast<int>(c->events.size());
    });
}

PELMORA_COUNTING_API const pelmora_count_event* pelmora_counter_events(const pelmora_counter* c, int* count) {
    if (count != nullptr)
        *count = c ? static_cast<int>(c->events.size()) : 0;
    return c && !c->events.empty() ? c->events.data() : nullptr;
}

} // extern "C"
