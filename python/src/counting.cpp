// counting.cpp - pelmora._counting: lines, zones and a counter over the
// frames of pelmora.Tracker, on libpelmora_counting through its installed
// header. A frame is read through its public attributes (time_ns, ids,
// boxes, splits, merges, removed), so any object that has them works.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <pelmora_counting.h>

#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

using Point = std::pair<int, int>;

// Lets unique_ptr free the handle through the library that made it, so a counter is released on
// every way out, exceptions included.
struct CounterDeleter {
    void operator()(pelmora_counter* c) const { pelmora_counter_delete(c); }
};
using CounterPtr = std::unique_ptr<pelmora_counter, CounterDeleter>;

// A null handle becomes std::bad_alloc, which pybind11 turns into a MemoryError, so callers may
// use the result without testing it.
CounterPtr make_counter() {
    CounterPtr c(pelmora_counter_create());
    if (!c)
        throw std::bad_alloc();
    return c;
}

// A coordinate: a Python or NumPy integer; anything else is a TypeError.
int coordinate(py::handle v, const char* what) {
    // Python's bool is a subclass of int, so True would pass as 1 if it were not refused first. A
    // float has no __index__ and ends here too, even 3.0.
    if (py::isinstance<py::bool_>(v) || !(py::isinstance<py::int_>(v) || py::hasattr(v, "__index__")))
        throw py::type_error(std::string(what) + ": coordinates are integers, got " +
                             std::string(py::str(py::type::of(v).attr("__name__"))));
    const py::int_ number(py::reinterpret_borrow<py::object>(v).attr("__index__")());
    int overflow = 0;
    // The result -1 is ambiguous: it is a proper coordinate, and it is also what comes back on an
    // error or an overflow. Hence the look at the pending exception, and the separate flag.
    const long long n = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred())
        throw py::error_already_set();
    // The overflow flag has to be tested along with the range: 10**30 gives n = -1 with overflow
    // set, and -1 alone would pass as a coordinate. Both limits themselves are accepted.
    if (overflow || n > PELMORA_COUNT_MAX_COORD || n < -PELMORA_COUNT_MAX_COORD)
        throw py::value_error(std::string(what) + ": coordinate " + std::string(py::str(py::handle(number))) +
                              " is out of range (at most " + std::to_string(PELMORA_COUNT_MAX_COORD) + " from 0)");
    return static_cast<int>(n);
}

// Accepts any sequence of two, such as a tuple, a list or a row of a NumPy array. A str is a
// sequence as well and is refused by name, so that "12" gets the message about pairs. The braces
// evaluate x before y, so x is reported first when both are bad.
Point point(py::handle p, const char* what) {
    if (!py::isinstance<py::sequence>(p) || py::isinstance<py::str>(p) || py::len(p) != 2)
        throw py::type_error(std::string(what) + ": a point is a pair (x, y)");
    const auto s = py::reinterpret_borrow<py::sequence>(p);
    return {coordinate(s[0], what), coordinate(s[1], what)};
}

// A checked definition held by value. make_line tries it on a counter before Python gets it, and
// the bindings expose its fields for reading only.
struct Line {
    std::string name;
    Point start, end;
};

// The corners in the order given. The polygon rules are the library's: add_zone passes the points
// on and reports what it refuses.
struct Zone {
    std::string name;
    std::vector<Point> points;
};

// The library reads a name up to its first 0: one held inside is refused
// here, with the library's words for a control character.
void check_no_nul(const char* kind, const std::string& name) {
    // find counts from 0 and the message from 1: in a name made of 'a', a NUL and 'b' the NUL is
    // at index 1 and reported as byte 2.
    if (const auto at = name.find('\0'); at != std::string::npos)
        throw py::value_error(
            std::string(kind) + " " + std::string(py::repr(py::str(name))) +
            ": a name may not hold control characters or bidirectional formatting (U+0000 at byte " +
            std::to_string(at + 1) + ")");
}

// Adds one line to a counter, or raises ValueError with the library's reason. Both make_line and
// the Counter constructor go through here, so a definition meets the same checks on its own and
// among others.
int add_line(pelmora_counter* c, const Line& l) {
    check_no_nul("line", l.name);
    // Starts as an empty string, so the message below has an end even if the library writes no
    // reason.
    char why[256] = "";
    const int r = pelmora_counter_add_line(c, l.name.c_str(), l.start.first, l.start.second, l.end.first,
                                           l.end.second, why, sizeof why);
    if (r < 0)
        throw py::value_error("line " + std::string(py::repr(py::str(l.name))) + ": " + why);
    return r;
}

int add_zone(pelmora_counter* c, const Zone& z) {
    check_no_nul("zone", z.name);
    // The library takes the corners as one flat run of ints, but their number in points: (0, 0),
    // (4, 0), (4, 3) becomes 0, 0, 4, 0, 4, 3 with a count of 3.
    std::vector<int> xy;
    for (const auto& [x, y] : z.points) {
        xy.push_back(x);
        xy.push_back(y);
    }
    char why[256] = "";
    const int r = pelmora_counter_add_zone(c, z.name.c_str(), xy.data(), static_cast<int>(z.points.size()), why,
                                           sizeof why);
    if (r < 0)
        throw py::value_error("zone " + std::string(py::repr(py::str(z.name))) + ": " + why);
    return r;
}

Line make_line(const std::string& name, py::handle start, py::handle end) {
    Line l{name, point(start, "Line start"), point(end, "Line end")};
    // A throwaway counter serves as the validator; the temporary lives until the end of this
    // statement, so the raw pointer stays valid during the call. A clash with another shape's name
    // cannot show here, as this counter holds nothing else; it shows when a Counter adds them all.
    add_line(make_counter().get(), l); // refused here already, with the reason
    return l;
}

Zone make_zone(const std::string& name, py::handle points) {
    // A str can be iterated and would fail later on its first character with a message about
    // points; here it gets the message about the whole argument. A generator is fine, since the
    // points are walked once.
    if (!py::isinstance<py::iterable>(points) || py::isinstance<py::str>(points))
        throw py::type_error("Zone points: an iterable of pairs (x, y)");
    Zone z{name, {}};
    for (py::handle p : points)
        z.points.push_back(point(p, "Zone points"));
    // The same trial as for a line: the polygon is judged by a counter that is dropped at once, so
    // a bad zone never becomes a Python object.
    add_zone(make_counter().get(), z);
    return z;
}

py::tuple point_tuple(const Point& p) { return py::make_tuple(p.first, p.second); }

// Builds a new tuple of tuples on each call. Being immutable and hashable, it serves the points
// property, the pickled arguments and the hash alike.
py::tuple zone_points(const Zone& z) {
    py::list l;
    for (const auto& p : z.points)
        l.append(point_tuple(p));
    return py::tuple(l);
}

// Ties a library counter to Python frames. update reads a frame completely, feeds it to the
// counter in a fixed order and turns the resulting events into dicts; counts asks the library for
// totals. The library knows shapes by number, so lines_, zones_ and names_ must keep the order in
// which the shapes were added.
class Counter {
public:
    // Copies each definition and adds it to the counter straight away, lines before zones. If one
    // is refused the exception leaves the constructor, and c_, already built, frees the library
    // counter.
    Counter(py::handle lines, py::handle zones) : c_(make_counter()) {
        for (py::handle l : lines) {
            if (!py::isinstance<Line>(l))
                throw py::type_error("Counter lines: pelmora.Line objects");
            lines_.push_back(l.cast<Line>());
            add_line(c_.get(), lines_.back());
        }
        for (py::handle z : zones) {
            if (!py::isinstance<Zone>(z))
                throw py::type_error("Counter zones: pelmora.Zone objects");
            zones_.push_back(z.cast<Zone>());
            add_zone(c_.get(), zones_.back());
        }
        // The names become Python strings once, and the events reuse them. Zones follow the lines
        // in one list: with two lines, zone 0 has its name at index 2.
        for (const auto& l : lines_)
            names_.push_back(py::str(l.name));
        for (const auto& z : zones_)
            names_.push_back(py::str(z.name));
    }

    py::list update(py::handle frame) {
        // Read before anything else, so that an object that is not a frame raises while the
        // counter is still untouched.
        const Reports r = read_frame(frame);
        // Compares identity, not content: an equal copy of the frame is another object and is
        // counted. A dead weak reference gives None, so a new frame at the address of a freed one
        // is not mistaken for it.
        if (last_frame_ && frame.is(last_frame_()))
            throw py::value_error("Counter.update: this frame was counted last already; each frame is counted once, "
                                  "in the order the tracker analysed them");
        pelmora_counter* c = c_.get();
        // ok gathers the results of all the calls. In the loops below the call stands left of "&&
        // ok", so it is made even after an earlier one failed, and the frame is still closed by
        // pelmora_counter_end.
        bool ok = pelmora_counter_begin(c, r.time) == 0;
        // Merges, splits and removals go in before the updates, because the effect of an update
        // depends on them: one that directly follows a split or merge of its track counts nothing.
        for (const auto& [id, ids] : r.merges)
            ok = pelmora_counter_merge(c, id, ids.data(), static_cast<int>(ids.size())) == 0 && ok;
        for (const auto& [id, ids] : r.splits)
            ok = pelmora_counter_split(c, id, ids.data(), static_cast<int>(ids.size())) == 0 && ok;
        for (const int id : r.removed)
            ok = pelmora_counter_remove(c, id) == 0 && ok;
        for (const auto& u : r.updates)
            ok = pelmora_counter_update(c, u[0], u[1], u[2], u[3], u[4]) == 0 && ok;
        const int n = pelmora_counter_end(c);
        if (!ok || n < 0)
            throw std::bad_alloc();
        // Noted before the dicts are built: should building them fail, the same frame fed again is
        // still refused.
        remember(frame);
        const std::int64_t time = r.time;
        const pelmora_count_event* e = pelmora_counter_events(c, nullptr);
        py::list out;
        // The strings stand in the order of the library's kind numbers, which index them directly.
        // They are made on the first call and shared by all counters.
        static const py::str kinds[3] = {py::str("cross"), py::str("enter"), py::str("exit")};
        for (int i = 0; i < n; ++i) {
            py::dict d;
            d["frame"] = frames_;
            d["time_ns"] = time;
            d["event"] = kinds[e[i].kind];
            if (e[i].kind == PELMORA_COUNT_CROSS) {
                // A shape number counts within its own sort: here it is a position among the
                // lines, below a position among the zones, which needs the offset lines_.size().
                d["line"] = names_[static_cast<std::size_t>(e[i].shape)];
                d["id"] = e[i].id;
                d["direction"] = e[i].direction == PELMORA_COUNT_IN ? "in" : "out";
            } else {
                d["zone"] = names_[lines_.size() + static_cast<std::size_t>(e[i].shape)];
                d["id"] = e[i].id;
                // The time spent in the zone is known when the track leaves, so an enter event has
                // no such key.
                if (e[i].kind == PELMORA_COUNT_EXIT)
                    d["dwell_ns"] = e[i].dwell_ns;
            }
            out.append(std::move(d));
        }
        // Raised after the events are written, so the first frame is number 0 in its dicts while
        // frames then reads 1.
        ++frames_;
        return out;
    }

    py::dict counts() const {
        py::dict d;
        // The position in lines_ is the library's line number, as the constructor added them in
        // this order. The names serve as keys without overwriting one another, since names must
        // differ across lines and zones.
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            py::dict l;
            l["in"] = pelmora_counter_line_count(c_.get(), static_cast<int>(i), PELMORA_COUNT_IN);
            l["out"] = pelmora_counter_line_count(c_.get(), static_cast<int>(i), PELMORA_COUNT_OUT);
            d[names_[i]] = l;
        }
        for (std::size_t i = 0; i < zones_.size(); ++i) {
            py::dict z;
            const auto enters = pelmora_counter_zone_count(c_.get(), static_cast<int>(i), PELMORA_COUNT_ENTER);
            const auto exits = pelmora_counter_zone_count(c_.get(), static_cast<int>(i), PELMORA_COUNT_EXIT);
            z["enter"] = enters;
            z["exit"] = exits;
            // Derived, not stored: 5 enters and 3 exits leave 2 inside.
            z["inside"] = enters - exits;
            d[names_[lines_.size() + i]] = z;
        }
        return d;
    }

    const std::vector<Line>& lines() const { return lines_; }
    const std::vector<Zone>& zones() const { return zones_; }
    long long frames() const { return frames_; }

    // A counter's state beyond its definitions is its tracks', which belong
    // to the run of the Tracker that made the frames (a Tracker is not
    // pickled): only a counter that has counted nothing is.
    py::tuple state() const {
        if (frames_ > 0)
            throw py::type_error("cannot pickle a pelmora.Counter that has counted frames: its tracks' state belongs "
                                 "to the run of the Tracker that made them; pickle it before its first update");
        // The same two arguments the constructor takes, so unpickling simply builds the counter
        // again and repeats its checks.
        return py::make_tuple(py::tuple(py::cast(lines_)), py::tuple(py::cast(zones_)));
    }

private:
    // A frame's reports, all read before the counter is touched, so that a
    // frame that is not one changes nothing.
    struct Reports {
        std::int64_t time = 0;
        // Pairs of a track id and the ids that go with it, in the frame's order: the merged ones
        // for a merge, the resulting ones for a split.
        std::vector<std::pair<int, std::vector<int>>> merges, splits;
        std::vector<int> removed;
        std::vector<std::array<int, 5>> updates; // id, x, y, width, height
    };

    static py::type_error bad_fields() {
        return py::type_error("Counter.update: the frame's time_ns, ids, boxes, splits, merges or removed are not "
                              "those of a pelmora.Frame");
    }

    // Turns a frame-like object into plain C++ values. It first makes sure the attributes exist,
    // so a wrong object is named by its type; then it converts them, and a failed conversion or a
    // TypeError becomes the one message of bad_fields. Other Python errors, say from a property of
    // the object, pass through unchanged.
    static Reports read_frame(py::handle frame) {
        static const char* const fields[] = {"time_ns", "ids", "boxes", "splits", "merges", "removed"};
        for (const char* f : fields)
            if (!py::hasattr(frame, f))
                throw py::type_error("Counter.update: frame is a pelmora.Frame (or has time_ns, ids, boxes, splits, "
                                     "merges and removed), not " +
                                     std::string(py::str(py::type::of(frame).attr("__name__"))));
        Reports r;
        try {
            r.time = frame.attr("time_ns").cast<std::int64_t>();
            // The cast also takes lists and other integer dtypes and gives int32 data in row
            // order. An array that already fits is used without a copy.
            const auto ids =
                frame.attr("ids").cast<py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>>();
            const auto boxes =
                frame.attr("boxes").cast<py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>>();
            // The two arrays are read in step below without bounds checks, so their shapes must
            // agree: ids of shape (3,) need boxes of shape (3, 4). This ValueError is not one the
            // handlers below catch, so it reaches the caller as it is.
            if (ids.ndim() != 1 || boxes.ndim() != 2 || boxes.shape(0) != ids.shape(0) || boxes.shape(1) != 4)
                throw py::value_error("frame: ids (n,) and boxes (n, 4) expected");
            const auto id_list = [](py::handle ids) {
                std::vector<int> v;
                for (py::handle i : ids)
                    v.push_back(i.cast<int>());
                return v;
            };
            for (py::handle m : frame.attr("merges")) {
                const auto pair = m.cast<py::tuple>();
                r.merges.emplace_back(pair[0].cast<int>(), id_list(pair[1]));
            }
            for (py::handle s : frame.attr("splits")) {
                const auto pair = s.cast<py::tuple>();
                r.splits.emplace_back(pair[0].cast<int>(), id_list(pair[1]));
            }
            for (py::handle i : frame.attr("removed"))
                r.removed.push_back(i.cast<int>());
            // Unchecked access; the shape test above is what keeps i and the four columns inside
            // the arrays.
            const auto id = ids.unchecked<1>();
            const auto box = boxes.unchecked<2>();
            for (py::ssize_t i = 0; i < id.shape(0); ++i)
                r.updates.push_back({id(i), box(i, 0), box(i, 1), box(i, 2), box(i, 3)});
        } catch (const py::cast_error&) {
            throw bad_fields();
        } catch (py::error_already_set& e) {
            // Iterating something that cannot be iterated gives a TypeError, which means a field
            // of the wrong sort. Anything else is not about the fields' types and is passed on.
            if (!e.matches(PyExc_TypeError))
                throw;
            throw bad_fields();
        }
        return r;
    }

    // The frame counted last, without keeping it alive where it can be
    // referred to weakly.
    void remember(py::handle frame) {
        // Objects without weak reference support, such as a namedtuple, raise here. They are then
        // held strongly by a small function that returns them, so update can call last_frame_ the
        // same way in both cases.
        try {
            last_frame_ = py::weakref(frame);
        } catch (const py::error_already_set&) {
            last_frame_ = py::cpp_function([keep = py::reinterpret_borrow<py::object>(frame)] { return keep; });
        }
    }

    CounterPtr c_;
    std::vector<Line> lines_;
    std::vector<Zone> zones_;
    std::vector<py::str> names_; // lines', then zones'
    long long frames_ = 0;
    py::object last_frame_; // called, gives the frame counted last (or None)
};

} // namespace

PYBIND11_MODULE(_counting, m) {
    // The docstrings below begin with their own signature, ended by "--", which is the form
    // CPython reads for inspect. Generated signatures in front of it would break that form.
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Counting over lines and zones for the pelmora package; use pelmora.Line, Zone and Counter.";

    py::class_<Line>(m, "Line",
                     "Line(name, start, end)\n--\n\n"
                     "A directed counting line from start to end, points (x, y) in whole pixels. Crossing it\n"
                     "from its left to its right as seen on the image (y down) is \"in\", the other way \"out\".\n"
                     "Refused with ValueError: ends that are one point, a coordinate beyond 2**30 from 0, an\n"
                     "empty name, or one with ',', ';' or '=', a control character (NUL included), a line or\n"
                     "paragraph separator or a bidirectional formatting character (U+061C, U+200E-F,\n"
                     "U+202A-E, U+2066-9). A coordinate that is not an int is a TypeError. Lines compare equal\n"
                     "by name and points, and pickle and copy.")
        .def(py::init(&make_line), py::arg("name"), py::arg("start"), py::arg("end"))
        .def(
            "__reduce__",
            [](py::handle self) {
                // Works from the Python object, not just the C++ value, so that its actual type is
                // pickled: a subclass comes back as the subclass. The arguments pass through
                // make_line again on loading.
                const Line& l = self.cast<const Line&>();
                return py::make_tuple(py::type::of(self),
                                      py::make_tuple(l.name, point_tuple(l.start), point_tuple(l.end)));
            },
            "__reduce__(self, /)\n--\n\nFor pickle and copy: the line's name and points.")
        .def(
            "__eq__",
            [](const Line& a, py::handle b) {
                // NotImplemented lets Python ask the other operand and then fall back to identity,
                // so comparing a line with a number gives False instead of an error.
                if (!py::isinstance<Line>(b))
                    return py::object(py::reinterpret_borrow<py::object>(Py_NotImplemented));
                const Line& o = b.cast<const Line&>();
                // The points are compared in order: a line from A to B differs from one from B to
                // A, whose "in" and "out" are swapped. The hash covers the same three fields, so
                // equal lines hash alike.
                return py::object(py::bool_(a.name == o.name && a.start == o.start && a.end == o.end));
            },
            py::is_operator())
        .def("__hash__",
             [](const Line& l) { return py::hash(py::make_tuple(l.name, point_tuple(l.start), point_tuple(l.end))); })
        .def_readonly("name", &Line::name, "The line's name, as events give it.")
        .def_property_readonly(
            "start", [](const Line& l) { return point_tuple(l.start); }, "The start point (x, y).")
        .def_property_readonly(
            "end", [](const Line& l) { return point_tuple(l.end); }, "The end point (x, y).")
        .def("__repr__", [](const Line& l) {
            // repr of the name adds the quotes and escapes, so the result reads as a constructor
            // call, such as pelmora.Line('door', (0, 0), (10, 0)).
            return "pelmora.Line(" + std::string(py::repr(py::str(l.name))) + ", (" + std::to_string(l.start.first) +
                   ", " + std::to_string(l.start.second) + "), (" + std::to_string(l.end.first) + ", " +
                   std::to_string(l.end.second) + "))";
        });

    py::class_<Zone>(m, "Zone",
                     "Zone(name, points)\n--\n\n"
                     "A counting zone: a simple polygon of three or more points (x, y) in whole pixels; its\n"
                     "border is outside. Fewer points, a point repeated next to itself, edges that cross, and\n"
                     "the coordinates and names a Line refuses are refused with ValueError. Zones compare\n"
                     "equal by name and points, and pickle and copy.")
        .def(py::init(&make_zone), py::arg("name"), py::arg("points"))
        .def(
            "__reduce__",
            [](py::handle self) {
                const Zone& z = self.cast<const Zone&>();
                return py::make_tuple(py::type::of(self), py::make_tuple(z.name, zone_points(z)));
            },
            "__reduce__(self, /)\n--\n\nFor pickle and copy: the zone's name and points.")
        .def(
            "__eq__",
            [](const Zone& a, py::handle b) {
                if (!py::isinstance<Zone>(b))
                    return py::object(py::reinterpret_borrow<py::object>(Py_NotImplemented));
                const Zone& o = b.cast<const Zone&>();
                // Corners are compared as listed: the same polygon started at another corner is a
                // different zone here.
                return py::object(py::bool_(a.name == o.name && a.points == o.points));
            },
            py::is_operator())
        .def("__hash__", [](const Zone& z) { return py::hash(py::make_tuple(z.name, zone_points(z))); })
        .def_readonly("name", &Zone::name, "The zone's name, as events give it.")
        .def_property_readonly("points", &zone_points, "The corners, a tuple of (x, y).")
        .def("__repr__", [](const Zone& z) {
            std::string s = "pelmora.Zone(" + std::string(py::repr(py::str(z.name))) + ", [";
            // The separator goes before all corners but the first, giving text such as [(0, 0),
            // (4, 0), (4, 3)].
            for (std::size_t i = 0; i < z.points.size(); ++i)
                s += (i ? ", (" : "(") + std::to_string(z.points[i].first) + ", " +
                     std::to_string(z.points[i].second) + ")";
            return s + "])";
        });

    py::class_<Counter>(m, "Counter",
                        "Counter(lines=(), zones=())\n--\n\n"
                        "Counts the tracks of a Tracker's frames crossing lines and visiting zones, as\n"
                        "pelmora-track --line / --zone does. Names must differ across all lines and zones\n"
                        "(ValueError otherwise). A track's anchor is its box centre; its first update only\n"
                        "places it, and an update right after a split or merge of the track counts nothing.\n\n"
                        "A counter pickles and copies before its first update (to hand the same lines and\n"
                        "zones to other processes); after it, its tracks' state belongs to the run of the\n"
                        "Tracker that made the frames, which is not pickled either: TypeError.")
        .def(py::init<py::handle, py::handle>(), py::arg("lines") = py::tuple(), py::arg("zones") = py::tuple())
        .def(
            "__reduce__",
            [](py::handle self) { return py::make_tuple(py::type::of(self), self.cast<const Counter&>().state()); },
            "__reduce__(self, /)\n--\n\nFor pickle and copy, before the first update: the lines and zones.")
        .def("update", &Counter::update, py::arg("frame"),
             "update(self, /, frame)\n--\n\n"
             "Counts one Frame from Tracker.analyze, in the order they were analysed, and returns its\n"
             "counting events as dicts in pelmora-track's JSON Lines schema: \"frame\" (frames counted by\n"
             "this counter from 0), \"time_ns\", \"event\" (\"cross\", \"enter\" or \"exit\"), \"line\" or\n"
             "\"zone\", \"id\", and \"direction\" (\"in\" or \"out\") for a crossing, \"dwell_ns\" for an exit.\n\n"
             "Raises TypeError for what is not a frame (an object with a Frame's time_ns, ids, boxes,\n"
             "splits, merges and removed works too) and ValueError for the frame counted last, fed again;\n"
             "after either the counter is as it was.")
        .def_property_readonly("counts", &Counter::counts,
                               "The totals: per line name {\"in\": n, \"out\": n}, per zone name {\"enter\": n,\n"
                               "\"exit\": n, \"inside\": n}.")
        .def_property_readonly(
            "lines", [](const Counter& c) { return py::tuple(py::cast(c.lines())); }, "The lines, a tuple of Line.")
        .def_property_readonly(
            "zones", [](const Counter& c) { return py::tuple(py::cast(c.zones())); }, "The zones, a tuple of Zone.")
        .def_property_readonly("frames", &Counter::frames, "Frames counted so far.")
        .def("__repr__", [](const Counter& c) {
            return "<pelmora.Counter " + std::to_string(c.lines().size()) + " lines, " +
                   std::to_string(c.zones().size()) + " zones, " + std::to_string(c.frames()) + " frames>";
        });
}
