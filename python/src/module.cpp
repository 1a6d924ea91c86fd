// module.cpp - pelmora._pelmora: the tracker for Python. Masks come in as
// NumPy arrays of any integer or bool dtype and any strides; a frame's
// callbacks are collected while the GIL is released and handed back as one
// Frame of Event objects. Uses only the installed public headers.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <pelmora.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "binding_common.h"
#include "int_args.h"

namespace py = pybind11;

namespace {

using pelmora_py::int_within;
using pelmora_py::type_name;

// The numbers matter beyond this enum: they index Names::kinds and the tally in Frame::repr, and
// they are written into pickled frames. A split is 1 and a merge 2 in all of them, so reordering
// would change the meaning of stored states.
enum Kind : std::uint8_t { kUpdate, kSplit, kMerge, kRemove };

// One callback of a frame. Id lists and mask bits live in the frame's
// shared buffers, so a frame makes a handful of allocations, not one per event.
struct Record {
    Kind kind;
    int id;
    // An offset into FrameData::ids, not a pointer: later callbacks append to that vector and may
    // move its storage. bits_begin is an offset for the same reason.
    std::size_t ids_begin = 0;
    std::uint32_t ids_count = 0;
    int x = 0, y = 0, width = 0, height = 0;
    std::int64_t area = 0;
    int vx = 0, vy = 0;
    std::size_t bits_begin = 0;
    std::size_t row_bytes = 0; // bytes per packed mask row, (width + 7) / 8 without int overflow
};

// Filled by the callbacks while Tracker::run holds the tracker's mutex, and read as const through
// FramePtr afterwards. The Frame and its Event objects share it, so an event kept alone keeps the
// whole frame's buffers alive.
struct FrameData {
    std::int64_t time_ns = 0;
    std::vector<Record> records;
    std::vector<int> ids;
    std::vector<std::uint8_t> bits; // blob masks, bit x % 8 of byte x / 8, rows packed tight
    bool lost = false;              // an event could not be stored (out of memory)
};
using FramePtr = std::shared_ptr<const FrameData>;

// What the callbacks write to; `frame` is set only during pelmora_analyze.
struct Sink {
    // The library is given the address of this struct once, when the tracker is created, while the
    // destination changes with each frame. Going through the pointer lets run switch it without
    // making a new tracker.
    FrameData *frame = nullptr;
};

// Set bits of a word. Built without -mpopcnt, std::popcount is a call into
// libgcc; this stays inline.
inline int bit_count(std::uint64_t x) {
    // Counts in parallel within the word: first per pair of bits, then per four, then per byte.
    // For x = 0xff the steps give 0xaa (four pairs of 2), 0x44 (two groups of 4) and 0x08.
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    // The multiplication adds all eight byte counts into the top byte, which the shift brings
    // down. The sum is at most 64, so it fits in that byte.
    return static_cast<int>((((x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full) * 0x0101010101010101ull) >> 56);
}

// Copies the blob's packed rows (the library lends the mask for the call
// only) and counts its pixels on the way.
void on_update(int id, const imx_image *mask, const int *velocity, void *context) noexcept {
    FrameData *f = static_cast<Sink *>(context)->frame;
    // After one event could not be stored the rest of the frame is skipped: the frame is reported
    // as lost anyway, and a partial list would look complete.
    if (!f || f->lost)
        return;
    // The caller is a C library, and an exception must not unwind through it. A failed allocation
    // is therefore only noted, and run turns the note into a status.
    try {
        Record r{kUpdate, id};
        r.x = imx_image_get_xpos(mask);
        r.y = imx_image_get_ypos(mask);
        r.width = imx_image_get_width(mask);
        r.height = imx_image_get_height(mask);
        r.vx = velocity ? velocity[0] : 0;
        r.vy = velocity ? velocity[1] : 0;
        // Rounded up to whole bytes: width 8 takes 1 byte, width 10 takes 2. Widening to size_t
        // first keeps the + 7 from overflowing near INT_MAX.
        r.row_bytes = r.width > 0 ? (static_cast<std::size_t>(r.width) + 7) / 8 : 0;
        // Taken before the resize, so it is where this mask's first row will start.
        r.bits_begin = f->bits.size();
        if (r.width > 0 && r.height > 0) {
            // From the words each row holds (the rest of a row is 0), so a
            // mask kept as its rows' spans is not made into a plane for it.
            f->bits.resize(r.bits_begin + r.row_bytes * static_cast<std::size_t>(r.height));
            const std::size_t rb = r.row_bytes;
            std::uint8_t *dst = f->bits.data() + r.bits_begin;
            // The bits of the last byte that belong to the row. Width 10 leaves 2 pixels there, so
            // the mask is (1 << 2) - 1 = 3; a width divisible by 8 uses the whole byte.
            const unsigned tail = r.width % 8 ? (1u << (r.width % 8)) - 1u : 0xffu;
            std::int64_t area = 0;
            for (int row = 0; row < r.height; ++row, dst += rb) {
                int first = 0, count = 0;
                const std::uint64_t *words = imx_image_row_span(mask, row, &first, &count);
                // first counts 64-bit words, so eight bytes each. A row without words, or words
                // that start past its end, stays at the zeros that resize put there.
                const std::size_t at = static_cast<std::size_t>(first) * 8;
                if (words && count > 0 && at < rb) {
                    // The words may reach past the packed row, so the copy is cut to what is left
                    // of it. For width 70, rb is 9; a single word with first = 1 starts at byte 8
                    // and gives just 1 byte. A full copy would run into the next row or past the
                    // buffer.
                    std::memcpy(dst + at, words, std::min(static_cast<std::size_t>(count) * 8, rb - at));
                    // Bits past the width are 0, so the words count exactly.
                    for (int k = 0; k < count; ++k)
                        area += bit_count(words[k]);
                }
                // Clears the spare bits after the last pixel. same_event compares masks byte by
                // byte and relies on them being 0.
                dst[rb - 1] &= static_cast<std::uint8_t>(tail);
            }
            r.area = area;
        }
        // The record goes in last: if the mask's storage could not be had, no record points at it.
        f->records.push_back(r);
    } catch (...) {
        f->lost = true;
    }
}

// The common body of the split, merge and remove callbacks. The ids are appended to the frame's
// shared list and the record keeps where they start and how many there are; a removal passes none
// and gets a count of 0.
void id_list(Kind kind, int id, const int *ids, int count, void *context) noexcept {
    FrameData *f = static_cast<Sink *>(context)->frame;
    if (!f || f->lost)
        return;
    try {
        Record r{kind, id};
        // Set even when there are no ids, so the range is valid, though empty, for single_event
        // and the pickled layout.
        r.ids_begin = f->ids.size();
        if (ids && count > 0) {
            // The ids are copied, so the record does not depend on the library's array once the
            // callback returns. The count is set after the copy has succeeded.
            f->ids.insert(f->ids.end(), ids, ids + count);
            r.ids_count = static_cast<std::uint32_t>(count);
        }
        f->records.push_back(r);
    } catch (...) {
        f->lost = true;
    }
}

void on_split(int id, const int *ids, int count, void *context) noexcept { id_list(kSplit, id, ids, count, context); }
void on_merge(int id, const int *ids, int count, void *context) noexcept { id_list(kMerge, id, ids, count, context); }
void on_remove(int id, void *context) noexcept { id_list(kRemove, id, nullptr, 0, context); }

// ---- argument checks ------------------------------------------------------

// An int argument (anything with __index__, not a float) within [lo, hi].
long long index_arg(py::handle value, const char *name, long long lo, long long hi, const char *range) {
    // The prefix fits the end of int_within's message: "x must be in the int range [...], got
    // ...".
    return int_within(value, name, lo, hi, std::string("the ") + range);
}

// The limits make the narrowing cast exact: 2147483647 passes and 2147483648 is a ValueError. A
// bool is accepted here and counts as 0 or 1.
int int_arg(py::handle value, const char *name) {
    return static_cast<int>(index_arg(value, name, INT_MIN, INT_MAX, "int range [-2147483648, 2147483647]"));
}

double real_arg(py::handle value, const char *name) {
    // PyNumber_Check alone is too wide, since it accepts complex numbers. Text is ruled out by
    // type so that it gets this message, whatever digits it holds.
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || !PyNumber_Check(value.ptr()) ||
        PyComplex_Check(value.ptr()))
        throw py::type_error(std::string(name) + " must be a real number, not " + type_name(value));
    const double v = PyFloat_AsDouble(value.ptr());
    // A weight of -1.0 is valid, so the return value alone cannot tell an error; the pending
    // exception decides.
    if (v == -1.0 && PyErr_Occurred()) {
        // Beyond the double range (an int such as 10**400): as large as
        // 1e300 is, and saturated the same way.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError))
            throw py::error_already_set();
        // The comparison below runs Python code, which must not start with an exception pending.
        PyErr_Clear();
        // The sign is asked of the Python number itself, as no double holds it: 10**400 becomes
        // +infinity and -10**400 becomes -infinity. The comparison can fail in its own right and
        // then gives -1.
        const int negative = PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_LT);
        if (negative < 0)
            throw py::error_already_set();
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    return v;
}

// A mask as the library will see it: geometry and where its elements are.
struct MaskView {
    py::array array; // keeps the data alive during the call
    const char *data = nullptr;
    std::ptrdiff_t row_stride = 0, col_stride = 0;
    int width = 0, height = 0, item = 1;
};

// Checks a mask and describes it without copying an array that is already NumPy's. The order of
// checks decides which error is seen: type first, then dtype, dimensions and size. All Python work
// is done here, so that run can read the elements without the GIL.
MaskView mask_arg(py::handle mask) {
    MaskView m;
    // Named by their type before NumPy wraps them, where the message would speak of a dtype
    // instead.
    if (mask.is_none() || PyUnicode_Check(mask.ptr()) || PyBytes_Check(mask.ptr()))
        throw py::type_error("mask must be a 2-D array of integers or bools, not " + type_name(mask));
    if (py::isinstance<py::array>(mask))
        m.array = py::reinterpret_borrow<py::array>(mask);
    else
        m.array = py::module_::import("numpy").attr("asarray")(mask);
    // The kinds are bool, signed and unsigned integer. Floats are refused rather than tested for
    // non-zero.
    const char kind = m.array.dtype().kind();
    if (kind != 'b' && kind != 'i' && kind != 'u')
        throw py::type_error("mask must hold integers or bools, not " + std::string(py::str(m.array.dtype())));
    if (m.array.ndim() != 2)
        throw py::value_error("mask must be 2-D (height, width), got shape " +
                              std::string(py::str(py::tuple(m.array.attr("shape")))));
    const py::ssize_t h = m.array.shape(0), w = m.array.shape(1);
    // The library's sizes are ints, so this has to come before the two casts below.
    if (h > INT_MAX || w > INT_MAX)
        throw py::value_error("mask is too large: shape " + std::string(py::str(py::tuple(m.array.attr("shape")))) +
                              ", each side at most 2147483647");
    m.height = static_cast<int>(h);
    m.width = static_cast<int>(w);
    m.item = static_cast<int>(m.array.itemsize());
    // A borrowed pointer, valid as long as the array member of the same view is held.
    m.data = static_cast<const char *>(m.array.data());
    // The stride of a side of length 1 is never used and may be anything.
    m.row_stride = h > 1 ? m.array.strides(0) : 0;
    // With a single column the element size stands in for the stride, so such a mask can still
    // take the direct path in fill_packed: a column of bytes gets col_stride 1 however far apart
    // its rows are.
    m.col_stride = w > 1 ? m.array.strides(1) : m.item;
    return m;
}

// Non-zero test of one element of 1, 2, 4 or 8 bytes in any byte order and
// alignment.
template <typename U>
inline unsigned nonzero(const char *p) {
    U v;
    // memcpy reads from any address, aligned or not. Swapping the bytes of a value or changing its
    // sign does not make it zero, so neither byte order nor signedness needs handling.
    std::memcpy(&v, p, sizeof v);
    return v != 0;
}

template <typename U>
void pack_rows(const MaskView &m, std::uint8_t *dst, int dst_stride) {
    for (int y = 0; y < m.height; ++y) {
        // The offsets are signed and wide, so a reversed view with negative strides works: data
        // then points at its first element and the rows lie before it.
        const char *row = m.data + static_cast<std::ptrdiff_t>(y) * m.row_stride;
        std::uint8_t *out = dst + static_cast<std::ptrdiff_t>(y) * dst_stride;
        // 64-bit steps: x + 8 passes INT_MAX on the last byte of a row 2**31 - 1 wide.
        for (std::int64_t x = 0; x < m.width; x += 8) {
            // The last byte of a row may have fewer than 8 pixels. For width 10 the steps are x =
            // 0 with n = 8 and x = 8 with n = 2; the second sets bits 0 and 1 of out[1] and leaves
            // the others 0.
            const int n = static_cast<int>(std::min<std::int64_t>(8, m.width - x));
            unsigned byte = 0;
            for (int i = 0; i < n; ++i)
                byte |= nonzero<U>(row + static_cast<std::ptrdiff_t>(x + i) * m.col_stride) << i;
            out[x >> 3] = static_cast<std::uint8_t>(byte);
        }
    }
}

// Fills a binary image of the mask's size; 0 on success.
int fill_packed(imx_image *image, const MaskView &m) {
    // A mask without pixels has nothing to write; leaving here keeps the writers below from asking
    // for a pixel pointer.
    if (m.width == 0 || m.height == 0)
        return 0;
    // Byte elements in rows: the library's packer takes them directly.
    if (m.item == 1 && m.col_stride == 1 && m.row_stride >= INT_MIN && m.row_stride <= INT_MAX)
        return imx_image_import_u8(image, reinterpret_cast<const unsigned char *>(m.data),
                                   static_cast<int>(m.row_stride));
    int stride = 0;
    auto *dst = static_cast<std::uint8_t *>(imx_image_write_pixels_c(image, 0, &stride));
    if (!dst)
        return -1;
    // Only the element size matters, because the test is for non-zero; a signed type is read as
    // the unsigned one of its size.
    switch (m.item) {
    case 1: pack_rows<std::uint8_t>(m, dst, stride); break;
    case 2: pack_rows<std::uint16_t>(m, dst, stride); break;
    case 4: pack_rows<std::uint32_t>(m, dst, stride); break;
    case 8: pack_rows<std::uint64_t>(m, dst, stride); break;
    default: return -1;
    }
    return 0;
}

// ---- objects Python may make without __init__ -----------------------------

using pelmora_py::ZeroedStorage;

// Shared by Event, Frame and Tracker, whose storage is zeroed before construction: a null pointer
// where a constructed object has one means that __init__ never ran.
[[noreturn]] void uninitialised(const char *type, const char *source) {
    throw py::type_error(std::string("this pelmora.") + type + " was made by " + type +
                         ".__new__ alone and cannot be used; " + source);
}

// ---- events and frames ----------------------------------------------------

struct Names {
    // The dict keys and kind names, made on the first use and shared by all events. kinds follows
    // the numbers of Kind, so kinds[kMerge] is "merge".
    py::str kinds[4], event, id, x, y, width, height, area, vx, vy, vx_q16, vy_q16, from, into;
    static const Names &get() {
        // Never freed: frames may be released after the module's teardown.
        static Names *n = new Names{{py::str("update"), py::str("split"), py::str("merge"), py::str("remove")},
                                    py::str("event"),
                                    py::str("id"),
                                    py::str("x"),
                                    py::str("y"),
                                    py::str("width"),
                                    py::str("height"),
                                    py::str("area"),
                                    py::str("vx"),
                                    py::str("vy"),
                                    py::str("vx_q16"),
                                    py::str("vy_q16"),
                                    py::str("from"),
                                    py::str("into")};
        return *n;
    }
};

// An empty tuple for an event without ids. Being hashable, it serves the event's hash as well as
// the ids property; as_dict uses the list form below.
py::tuple id_tuple(const FrameData &f, const Record &r) {
    py::tuple t(r.ids_count);
    for (std::uint32_t i = 0; i < r.ids_count; ++i)
        t[i] = py::int_(f.ids[r.ids_begin + i]);
    return t;
}

py::list id_list_of(const FrameData &f, const Record &r) {
    py::list l(r.ids_count);
    for (std::uint32_t i = 0; i < r.ids_count; ++i)
        l[i] = py::int_(f.ids[r.ids_begin + i]);
    return l;
}

// A light handle on one record: the shared frame data and an index. The values are read from the
// record when asked for, and the mask array is the one thing it makes and keeps. Both frame and
// mask are null in an object that was never constructed.
struct Event : ZeroedStorage {
    FramePtr frame;
    std::size_t index;
    py::object mask; // unpacked on first read

    Event(FramePtr f, std::size_t i) : frame(std::move(f)), index(i) {}

    // Access to the frame goes through this check first, directly or by way of rec() or
    // is_update(), so a bare object raises TypeError before a null pointer is followed.
    const FrameData &fd() const {
        if (!frame)
            uninitialised("Event", "events come from Tracker.analyze");
        return *frame;
    }
    const Record &rec() const { return fd().records[index]; }
    bool is_update() const { return rec().kind == kUpdate; }

    template <typename T>
    py::object update_only(T value) const {
        // The other kinds have zeros in these fields; None keeps those apart from a real 0, such
        // as a blob at x = 0.
        return is_update() ? py::object(py::cast(value)) : py::object(py::none());
    }

    py::object get_mask() {
        // Calls rec(), which also makes sure that frame is set before it is used directly below.
        if (!is_update())
            return py::none();
        // The packed rows are expanded once, and later reads return the same array. Equality and
        // pickling use the packed bits, not this array.
        if (!mask) {
            const Record &r = rec();
            py::array_t<bool> out({r.height, r.width});
            // A bool is one byte, 0 or 1.
            pelmora_py::unpack_rows(frame->bits.data() + r.bits_begin, r.row_bytes, r.width, r.height,
                                    reinterpret_cast<std::uint8_t *>(out.mutable_data()));
            // Kept only after the rows are filled, so a failed allocation leaves mask null and the
            // next read tries again.
            mask = std::move(out);
        }
        return mask;
    }

    py::dict as_dict() const {
        const Names &n = Names::get();
        const Record &r = rec();
        py::dict d;
        // The keys are inserted in the order the reader will see, as a dict keeps it.
        d[n.event] = n.kinds[r.kind];
        d[n.id] = r.id;
        switch (r.kind) {
        case kUpdate:
            d[n.x] = r.x;
            d[n.y] = r.y;
            d[n.width] = r.width;
            d[n.height] = r.height;
            d[n.area] = r.area;
            // Q16 to pixels per second: 98304 / 65536.0 is 1.5. An int fits a double exactly and
            // the division is by a power of two, so nothing is rounded, and the raw integers
            // follow for exact use.
            d[n.vx] = r.vx / 65536.0;
            d[n.vy] = r.vy / 65536.0;
            d[n.vx_q16] = r.vx;
            d[n.vy_q16] = r.vy;
            break;
        case kSplit: d[n.into] = id_list_of(*frame, r); break;
        case kMerge: d[n.from] = id_list_of(*frame, r); break;
        case kRemove: break;
        }
        return d;
    }

    std::string repr() const {
        // Checks the object too, so the direct use of frame further down is covered.
        const Record &r = rec();
        std::string s = "<pelmora.Event " + std::string(py::str(Names::get().kinds[r.kind])) +
                        " id=" + std::to_string(r.id);
        if (r.kind == kUpdate)
            s += " box=(" + std::to_string(r.x) + ", " + std::to_string(r.y) + ", " + std::to_string(r.width) + ", " +
                 std::to_string(r.height) + ") area=" + std::to_string(r.area) + " v=(" +
                 std::string(py::repr(py::float_(r.vx / 65536.0))) + ", " +
                 std::string(py::repr(py::float_(r.vy / 65536.0))) + ")";
        else if (r.kind != kRemove)
            s += std::string(r.kind == kSplit ? " into=" : " from=") + std::string(py::repr(id_tuple(*frame, r)));
        return s + ">";
    }
};

// Gives Python two views of the same records: a sequence of Event objects, built on demand, and
// arrays of the updates, built anew on each read. The data is shared with the events taken from
// it, which may outlive the frame.
struct Frame : ZeroedStorage {
    FramePtr data;

    const FrameData &fd() const {
        if (!data)
            uninitialised("Frame", "frames come from Tracker.analyze");
        return *data;
    }

    // Takes no memory: analyze makes the frame before the library runs.
    explicit Frame(FramePtr d) noexcept : data(std::move(d)) {}

    // The updates come last in callback order: they are the records from here on.
    std::size_t first_update() const {
        // Walks back from the end over the updates. With the records merge, remove, update, update
        // it stops at 2; without updates it gives the number of records, and the arrays are empty.
        const auto &r = fd().records;
        std::size_t i = r.size();
        while (i > 0 && r[i - 1].kind == kUpdate)
            --i;
        return i;
    }

    // The Event objects, made when first asked for: code that reads only the
    // arrays never pays for them.
    py::tuple events() {
        if (!events_) {
            // Filled as a local and stored when complete, so an exception halfway leaves events_
            // null. Keeping the tuple means that frame[0] is the same object each time, together
            // with the mask it has unpacked.
            py::tuple t(fd().records.size());
            for (std::size_t i = 0; i < fd().records.size(); ++i)
                t[i] = py::cast(Event(data, i));
            events_ = std::move(t);
        }
        return py::reinterpret_borrow<py::tuple>(events_);
    }

    py::object item(py::handle key) {
        // The slice is applied to the tuple, so steps, negative bounds and bounds out of range
        // follow Python's own rules.
        if (PySlice_Check(key.ptr()))
            return py::list(events()[py::reinterpret_borrow<py::slice>(key)]);
        const py::ssize_t n = static_cast<py::ssize_t>(fd().records.size());
        // An index too large for Py_ssize_t raises IndexError, as the second argument asks; an
        // object that is not an index raises TypeError. As -1 is a valid index, the pending
        // exception tells the cases apart.
        py::ssize_t i = PyNumber_AsSsize_t(py::reinterpret_borrow<py::object>(key).ptr(), PyExc_IndexError);
        if (i == -1 && PyErr_Occurred())
            throw py::error_already_set();
        // Negative indices count from the end: with 5 records, -1 becomes 4. A value below -5 is
        // still negative afterwards and fails the next test.
        if (i < 0)
            i += n;
        if (i < 0 || i >= n)
            throw py::index_error("frame index out of range");
        return events()[static_cast<std::size_t>(i)];
    }

    py::array_t<std::int32_t> ids() const {
        fd();
        // Row i of the array is record first + i. boxes, velocities and areas use the same start,
        // so row i means the same blob in all four.
        const std::size_t first = first_update(), n = fd().records.size() - first;
        py::array_t<std::int32_t> a(static_cast<py::ssize_t>(n));
        auto v = a.mutable_unchecked<1>();
        for (std::size_t i = 0; i < n; ++i)
            v(static_cast<py::ssize_t>(i)) = fd().records[first + i].id;
        return a;
    }
    py::array_t<std::int32_t> boxes() const {
        fd();
        const std::size_t first = first_update(), n = fd().records.size() - first;
        py::array_t<std::int32_t> a({static_cast<py::ssize_t>(n), py::ssize_t{4}});
        auto v = a.mutable_unchecked<2>();
        for (std::size_t i = 0; i < n; ++i) {
            const Record &r = fd().records[first + i];
            const auto k = static_cast<py::ssize_t>(i);
            v(k, 0) = r.x;
            v(k, 1) = r.y;
            v(k, 2) = r.width;
            v(k, 3) = r.height;
        }
        return a;
    }
    // The same conversion from Q16 as in the single events, so frame.velocities and event.vx agree
    // exactly.
    py::array_t<double> velocities() const {
        fd();
        const std::size_t first = first_update(), n = fd().records.size() - first;
        py::array_t<double> a({static_cast<py::ssize_t>(n), py::ssize_t{2}});
        auto v = a.mutable_unchecked<2>();
        for (std::size_t i = 0; i < n; ++i) {
            const Record &r = fd().records[first + i];
            v(static_cast<py::ssize_t>(i), 0) = r.vx / 65536.0;
            v(static_cast<py::ssize_t>(i), 1) = r.vy / 65536.0;
        }
        return a;
    }
    py::array_t<std::int64_t> areas() const {
        fd();
        const std::size_t first = first_update(), n = fd().records.size() - first;
        py::array_t<std::int64_t> a(static_cast<py::ssize_t>(n));
        auto v = a.mutable_unchecked<1>();
        for (std::size_t i = 0; i < n; ++i)
            v(static_cast<py::ssize_t>(i)) = fd().records[first + i].area;
        return a;
    }
    // Serves both splits and merges: picks the records of one kind in callback order. It looks
    // through all records, not only those before the updates.
    py::list pairs(Kind kind) const {
        py::list out;
        for (const Record &r : fd().records)
            if (r.kind == kind)
                out.append(py::make_tuple(r.id, id_tuple(fd(), r)));
        return out;
    }
    py::list removed() const {
        py::list out;
        for (const Record &r : fd().records)
            if (r.kind == kRemove)
                out.append(r.id);
        return out;
    }
    std::string repr() const {
        // One tally per kind, indexed by the number of the kind; the four places match the four
        // values of Kind.
        std::size_t n[4] = {};
        for (const Record &r : fd().records)
            ++n[r.kind];
        return "<pelmora.Frame time_ns=" + std::to_string(fd().time_ns) + ": " + std::to_string(n[kUpdate]) +
               " updates, " + std::to_string(n[kSplit]) + " splits, " + std::to_string(n[kMerge]) + " merges, " +
               std::to_string(n[kRemove]) + " removes>";
    }

private:
    py::object events_; // null until made
};

// ---- value semantics: equality and pickling --------------------------------

bool same_event(const FrameData &fa, const Record &a, const FrameData &fb, const Record &b) {
    // The offsets into the shared buffers are left out on purpose: the same event sits elsewhere
    // in its frame than in a copy that was pickled alone.
    if (a.kind != b.kind || a.id != b.id || a.ids_count != b.ids_count || a.x != b.x || a.y != b.y ||
        a.width != b.width || a.height != b.height || a.area != b.area || a.vx != b.vx || a.vy != b.vy)
        return false;
    // The counts are equal by now, so one length covers both ranges.
    if (a.ids_count && !std::equal(fa.ids.begin() + static_cast<std::ptrdiff_t>(a.ids_begin),
                                   fa.ids.begin() + static_cast<std::ptrdiff_t>(a.ids_begin + a.ids_count),
                                   fb.ids.begin() + static_cast<std::ptrdiff_t>(b.ids_begin)))
        return false;
    // Equal widths and heights mean equal row sizes, so this length holds for both masks. It is 0
    // for the kinds without a mask.
    const std::size_t bytes = a.row_bytes * static_cast<std::size_t>(a.height);
    return bytes == 0 || (a.bits_begin + bytes <= fa.bits.size() && b.bits_begin + bytes <= fb.bits.size() &&
                          std::memcmp(fa.bits.data() + a.bits_begin, fb.bits.data() + b.bits_begin, bytes) == 0);
}

// One event's record, ids and mask bits as a frame of its own.
FramePtr single_event(const FrameData &f, const Record &r) {
    // Cuts an event out so that pickling it does not carry along the masks and ids of its whole
    // frame.
    auto out = std::make_shared<FrameData>();
    out->time_ns = f.time_ns;
    Record copy = r;
    // The copied pieces start at 0 in their new buffers; the old offsets would point past the end
    // of them.
    copy.ids_begin = 0;
    copy.bits_begin = 0;
    out->ids.assign(f.ids.begin() + static_cast<std::ptrdiff_t>(r.ids_begin),
                    f.ids.begin() + static_cast<std::ptrdiff_t>(r.ids_begin + r.ids_count));
    // A mask of width 10 and height 3 takes 2 * 3 = 6 bytes; an event without a mask takes none.
    const std::size_t bytes = r.row_bytes * static_cast<std::size_t>(r.height);
    out->bits.assign(f.bits.begin() + static_cast<std::ptrdiff_t>(r.bits_begin),
                     f.bits.begin() + static_cast<std::ptrdiff_t>(r.bits_begin + bytes));
    out->records.push_back(copy);
    return out;
}

// A frame's picklable state: (1, time_ns, records, ids, bits). Records are
// kRecordFields little-endian int64 each, ids little-endian int32, bits the
// packed masks: the same bytes on every machine of a cluster. The leading 1
// names this layout.
constexpr std::size_t kRecordFields = 12;

py::tuple frame_state(const FrameData &f) {
    // Sized beforehand at 12 * 8 = 96 bytes a record, so three records make 288. put then writes
    // through p without checking, which is right as long as the list below has exactly
    // kRecordFields values.
    std::string records(f.records.size() * kRecordFields * 8, '\0');
    char *p = records.data();
    auto put = [&p](std::int64_t v) {
        std::memcpy(p, &v, 8);
        p += 8;
    };
    // The order of these values is the layout: frame_from_state reads them back by position, v[0]
    // the kind up to v[11] the mask's offset. row_bytes is not stored, since it follows from the
    // width.
    for (const Record &r : f.records) {
        for (const std::int64_t v : {std::int64_t{r.kind}, std::int64_t{r.id}, static_cast<std::int64_t>(r.ids_begin),
                                     std::int64_t{r.ids_count}, std::int64_t{r.x}, std::int64_t{r.y},
                                     std::int64_t{r.width}, std::int64_t{r.height}, r.area, std::int64_t{r.vx},
                                     std::int64_t{r.vy}, static_cast<std::int64_t>(r.bits_begin)})
            put(v);
    }
    return py::make_tuple(1, f.time_ns, py::bytes(records),
                          py::bytes(reinterpret_cast<const char *>(f.ids.data()), f.ids.size() * sizeof(int)),
                          py::bytes(reinterpret_cast<const char *>(f.bits.data()), f.bits.size()));
}

// The frame of a state, checked: a damaged state raises ValueError and
// never points outside its buffers.
FramePtr frame_from_state(const py::tuple &state) {
    auto bad = [](const char *why) { return py::value_error(std::string("not a pelmora frame state: ") + why); };
    // A state with another leading number is refused rather than read by this layout's rules.
    if (state.size() != 5 || !py::isinstance<py::int_>(state[0]) || py::cast<long long>(state[0]) != 1)
        throw bad("expected (1, time_ns, records, ids, bits)");
    for (int i = 2; i < 5; ++i)
        if (!py::isinstance<py::bytes>(state[i]))
            throw bad("records, ids and bits must be bytes");
    auto f = std::make_shared<FrameData>();
    f->time_ns = py::cast<std::int64_t>(state[1]);
    const std::string records = py::cast<std::string>(state[2]), ids = py::cast<std::string>(state[3]);
    const std::string bits = py::cast<std::string>(state[4]);
    // Whole records and whole ids only: 96 bytes are one record, 100 are an error. The counts
    // below divide by these sizes.
    if (records.size() % (kRecordFields * 8) != 0 || ids.size() % sizeof(int) != 0)
        throw bad("buffer sizes");
    f->ids.resize(ids.size() / sizeof(int));
    std::memcpy(f->ids.data(), ids.data(), ids.size());
    f->bits.assign(bits.begin(), bits.end());
    f->records.reserve(records.size() / (kRecordFields * 8));
    const char *p = records.data();
    for (std::size_t k = 0; k < records.size() / (kRecordFields * 8); ++k) {
        std::int64_t v[kRecordFields];
        // The string's bytes need not be aligned for an int64, so each record is copied out before
        // it is read.
        std::memcpy(v, p, sizeof v);
        p += sizeof v;
        auto in_int = [](std::int64_t x) { return x >= INT_MIN && x <= INT_MAX; };
        const bool update = v[0] == kUpdate;
        // Checked in 64 bits, before the casts to int and Kind further down, which would otherwise
        // cut a large value to a plausible small one.
        if (v[0] < kUpdate || v[0] > kRemove || !in_int(v[1]) || !in_int(v[4]) || !in_int(v[5]) || !in_int(v[9]) ||
            !in_int(v[10]) || v[6] < 0 || v[6] > INT_MAX || v[7] < 0 || v[7] > INT_MAX || v[8] < 0)
            throw bad("a record's values");
        Record r{static_cast<Kind>(v[0]), static_cast<int>(v[1])};
        // The start is checked first, then the count against what remains after it. Adding the two
        // and comparing the sum could wrap round. With 10 ids, start 8 and count 2 pass, and count
        // 3 does not.
        if (v[2] < 0 || v[3] < 0 || v[3] > UINT32_MAX || static_cast<std::uint64_t>(v[2]) > f->ids.size() ||
            static_cast<std::uint64_t>(v[3]) > f->ids.size() - static_cast<std::uint64_t>(v[2]) ||
            (update && v[3] != 0))
            throw bad("a record's ids");
        r.ids_begin = static_cast<std::size_t>(v[2]);
        r.ids_count = static_cast<std::uint32_t>(v[3]);
        r.x = static_cast<int>(v[4]);
        r.y = static_cast<int>(v[5]);
        r.width = static_cast<int>(v[6]);
        r.height = static_cast<int>(v[7]);
        r.area = v[8];
        r.vx = static_cast<int>(v[9]);
        r.vy = static_cast<int>(v[10]);
        // The same rule as in on_update; both must agree, or a stored mask would be read with the
        // wrong row length.
        r.row_bytes = r.width > 0 ? (static_cast<std::size_t>(r.width) + 7) / 8 : 0;
        const std::size_t bytes = r.row_bytes * static_cast<std::size_t>(r.height);
        // Again start before length, by subtraction. Other kinds must have neither mask bytes nor
        // an area, as their callbacks never set them.
        if (v[11] < 0 || static_cast<std::uint64_t>(v[11]) > f->bits.size() ||
            bytes > f->bits.size() - static_cast<std::size_t>(v[11]) || (!update && (bytes || v[8])))
            throw bad("a record's mask");
        r.bits_begin = static_cast<std::size_t>(v[11]);
        // first_update finds the updates by walking back from the end, so an update ahead of a
        // split would be missing from the arrays without notice.
        if (!update && !f->records.empty() && f->records.back().kind == kUpdate)
            throw bad("the updates must come last, as the callbacks make them");
        // Added after all the checks; on an error the half-built frame is dropped with f and never
        // reaches Python.
        f->records.push_back(r);
    }
    return f;
}

// ---- the tracker ----------------------------------------------------------

constexpr const char *kImageNames[3] = {"object", "velocity", "trace"};

// Tracker's signature line, which inspect.signature reads: the header's
// defaults as they are written there.
#define PELMORA_PY_TEXT_(x) #x
// Two steps, because # takes its argument unexpanded: one step alone would give the macro's name
// as text instead of the default's value.
#define PELMORA_PY_TEXT(x) PELMORA_PY_TEXT_(x)
// clang-format off
#define PELMORA_PY_TRACKER_SIGNATURE                                                                                  \
    "__init__(self, min_separation=" PELMORA_PY_TEXT(PELMORA_DEFAULT_MIN_SEPARATION)                                  \
    ", min_size=" PELMORA_PY_TEXT(PELMORA_DEFAULT_MIN_SIZE)                                                           \
    ", min_history=" PELMORA_PY_TEXT(PELMORA_DEFAULT_MIN_HISTORY)                                                     \
    ", hold_time=" PELMORA_PY_TEXT(PELMORA_DEFAULT_HOLD_TIME)                                                         \
    ", velocity_update=" PELMORA_PY_TEXT(PELMORA_DEFAULT_VELOCITY_UPDATE) ")\n"
// clang-format on

class Tracker : public ZeroedStorage {
public:
    // The library gets the address of sink_, so the members must be built before create runs, and
    // they are, being initialised ahead of the constructor's body. If create throws there is no
    // library object to free.
    Tracker(const pelmora_param &p, double velocity_update) : param_(p), velocity_update_(velocity_update) {
        tracker_ = create();
    }
    ~Tracker() {
        pelmora_delete(tracker_);
        imx_image_delete(packed_);
    }
    // The library holds a pointer to sink_ inside this object, and the two raw pointers have one
    // owner, so a copy would leave callbacks writing through the wrong object and free both twice.
    Tracker(const Tracker &) = delete;
    Tracker &operator=(const Tracker &) = delete;

    const pelmora_param &param() const { return live().param_; }
    double velocity_update() const { return live().velocity_update_; }

    py::object analyze(py::handle mask, py::handle time_ns, py::handle x, py::handle y) {
        // Comes first because an object that was never constructed has no usable mutex either.
        live();
        // All arguments are checked before the lock is taken, so a refused call leaves the tracker
        // as it was.
        MaskView m = mask_arg(mask);
        const std::int64_t time = index_arg(time_ns, "time_ns", INT64_MIN, INT64_MAX,
                                            "int64 range [-9223372036854775808, 9223372036854775807]");
        const int px = int_arg(x, "x"), py_ = int_arg(y, "y");
        // The library wraps positions past INT_MAX round to INT_MIN (its
        // note 6); here every box of the mask keeps its end in the int range.
        const auto fits = [](int at, int size, const char *pos, const char *length) {
            // The sum is formed in 64 bits. For x = 2147483000 a width of 640 ends at 2147483640
            // and passes; a width of 648 ends at 2147483648 and is refused.
            if (std::int64_t{at} + size > INT_MAX)
                throw py::value_error(std::string(pos) + " + mask " + length + " must be at most 2147483647, got " +
                                      std::to_string(at) + " + " + std::to_string(size) +
                                      ": the mask's boxes would leave the int range");
        };
        fits(px, m.width, "x", "width");
        fits(py_, m.height, "y", "height");
        // The Frame object exists before the library runs: once the tracker
        // has moved on, handing the events back takes no memory.
        auto data = std::make_shared<FrameData>();
        data->time_ns = time;
        py::object result = py::cast(Frame(data));
        Status status;
        {
            // The lock is declared after the release and so is dropped before the GIL is taken
            // back: no thread holds up others on this tracker while it waits for Python. Two calls
            // with different trackers share neither and run side by side.
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> lock(mutex_);
            status = run(m, px, py_, time, *data);
        }
        // The statuses become exceptions here and not in run, because making one needs the GIL.
        switch (status) {
        case Status::mask_memory:
            PyErr_SetString(PyExc_MemoryError, ("out of memory for the packed mask of " + std::to_string(m.width) +
                                                "x" + std::to_string(m.height) + " pixels; the tracker is unchanged")
                                                   .c_str());
            throw py::error_already_set();
        case Status::analyze_memory:
            PyErr_SetString(PyExc_MemoryError,
                            "the tracker ran out of memory analysing the frame; the tracker is unchanged");
            throw py::error_already_set();
        case Status::events_lost:
            PyErr_SetString(PyExc_MemoryError,
                            "out of memory storing the frame's events: the frame was analysed, its events are lost");
            throw py::error_already_set();
        case Status::ok: break;
        }
        return result;
    }

    void reset() {
        live();
        // The mutex is taken with the GIL released, but the GIL is taken back while the mutex is
        // held. That works because every thread waiting for this mutex has let go of the GIL; one
        // that kept it would block the owner for good.
        std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
        {
            py::gil_scoped_release nogil;
            lock.lock();
        }
        // The new tracker is made before the old one goes, so when memory runs out the exception
        // leaves the old one in use.
        tracker *fresh = create();
        pelmora_delete(tracker_);
        tracker_ = fresh;
    }

    py::object debug_images() {
        live();
        // The lock is held until the pixels are copied, as another thread's analyze may repaint
        // these images. The GIL is handled as in reset.
        std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
        {
            py::gil_scoped_release nogil;
            lock.lock();
        }
        py::dict out;
        for (int i = 0; i < 3; ++i) {
            const imx_image *image = pelmora_debug_image(tracker_, i);
            const int w = imx_image_get_width(image), h = imx_image_get_height(image);
            if (!image)
                return py::none();
            py::array_t<std::uint8_t> a({h, w, 3});
            auto v = a.mutable_unchecked<3>();
            for (int c = 0; c < 3; ++c) {
                int stride = 0;
                // The library keeps the three colours in separate planes, each with its own
                // stride, while the array wants them side by side: pixel (r, k) of plane c goes to
                // [r, k, c].
                const auto *plane = static_cast<const std::uint8_t *>(imx_image_read_pixels_c(image, c, &stride));
                if (imx_image_get_type_c(image, c) != IMX_TYPE_U8 || !plane)
                    return py::none();
                for (int r = 0; r < h; ++r)
                    for (int k = 0; k < w; ++k)
                        v(r, k, c) = plane[static_cast<std::ptrdiff_t>(r) * stride + k];
            }
            // Index i picks the image in the library and its key here, so kImageNames must follow
            // the library's numbering.
            out[kImageNames[i]] = std::move(a);
        }
        return out;
    }

private:
    // What run reports instead of throwing. The first two failures leave the tracker unchanged;
    // events_lost means that it has moved on to the new frame.
    enum class Status { ok, mask_memory, analyze_memory, events_lost };

    // The tracker is tied to this object through &sink_. param_ is passed again at each reset,
    // which is why it is kept.
    tracker *create() {
        tracker *t = pelmora_create(on_update, on_split, on_merge, on_remove, &sink_, &param_);
        if (!t)
            throw std::bad_alloc();
        return t;
    }

    // Every tracker made by __init__ has a library tracker, from then on.
    const Tracker &live() const {
        if (!tracker_)
            uninitialised("Tracker", "make one with Tracker(...)");
        return *this;
    }

    // The part of analyze that runs without the GIL and under the mutex. It packs the mask,
    // reserves room for the events and lets the library call back into data. It must touch no
    // Python object; the mask is read through plain pointers.
    Status run(const MaskView &m, int x, int y, std::int64_t time, FrameData &data) {
        // One packed image, reused while the geometry stays: the tracker copies what it keeps.
        if (!packed_ || imx_image_get_width(packed_) != m.width || imx_image_get_height(packed_) != m.height ||
            imx_image_get_xpos(packed_) != x || imx_image_get_ypos(packed_) != y) {
            // Size and position are given when the image is created, so a change in either needs a
            // new one. If creation fails packed_ is null, and the next call starts again here.
            imx_image_delete(packed_);
            packed_ = imx_image_create(x, y, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, m.width, m.height, 0);
            if (!packed_)
                return Status::mask_memory;
        }
        if (fill_packed(packed_, m) != 0)
            return Status::mask_memory;
        imx_image_set_time(packed_, time);
        // Room is taken before the library runs, while a failure still leaves the tracker
        // unchanged. A frame no larger than the one before then stores its events without further
        // allocation.
        try {
            data.records.reserve(records_hint_);
            data.ids.reserve(ids_hint_);
            data.bits.reserve(bits_hint_);
        } catch (const std::bad_alloc &) {
            return Status::analyze_memory;
        }
        // Set just for the duration of the call, since data belongs to this frame. At other times
        // the pointer is null and the callbacks return at once.
        sink_.frame = &data;
        const int accepted = pelmora_analyze(tracker_, packed_);
        sink_.frame = nullptr;
        // Tested before lost: a frame that was not accepted did not change the tracker, whereas
        // lost events belong to a frame that did.
        if (!accepted)
            return Status::analyze_memory;
        // Updated after accepted frames alone. A quiet frame lowers the hints again, so one busy
        // frame does not fix the room for the rest of the run.
        records_hint_ = data.records.size();
        ids_hint_ = data.ids.size();
        bits_hint_ = data.bits.size();
        return data.lost ? Status::events_lost : Status::ok;
    }

    pelmora_param param_;
    double velocity_update_;
    std::mutex mutex_;
    Sink sink_;
    tracker *tracker_ = nullptr;
    imx_image *packed_ = nullptr;
    // Room taken before each frame: what the frame before needed.
    std::size_t records_hint_ = 0, ids_hint_ = 0, bits_hint_ = 0;
};

std::string version_string() {
    // Two decimal digits each for the last two parts: 10203 gives 10203 / 10000 = 1, 102 % 100 = 2
    // and 10203 % 100 = 3, so "1.2.3".
    const int v = pelmora_version();
    return std::to_string(v / 10000) + "." + std::to_string(v / 100 % 100) + "." + std::to_string(v % 100);
}

} // namespace

PYBIND11_MODULE(_pelmora, m) {
    // As in the counting module, the docstrings carry their own signatures.
    py::options options;
    options.disable_function_signatures();
    m.doc() = "The pelmora tracker's extension module; use the pelmora package.";
    m.attr("version") = version_string();

    // The flag is a global of the library, not a member of a tracker, so this affects trackers
    // that exist already as well as later ones.
    m.def(
        "set_debug", [](bool flag) { imx_watch_debug = flag ? 1 : 0; }, py::arg("flag"),
        "set_debug(flag)\n--\n\n"
        "Sets the library's process-wide debug flag. While it is set, every tracker paints its\n"
        "debug images (see Tracker.debug_images) in each frame it analyses, at some cost.");
    m.def(
        "get_debug", []() { return imx_watch_debug != 0; },
        "get_debug()\n--\n\nThe library's debug flag as set_debug left it.");

    py::class_<Event>(m, "Event",
                      "One callback of the tracker: an update of a tracked blob, a split, a merge or the end\n"
                      "of a track. Box, area, velocity and mask are those of updates; for the other kinds\n"
                      "they are None.")
        .def_property_readonly(
            "kind", [](const Event &e) { return Names::get().kinds[e.rec().kind]; },
            "\"update\", \"split\", \"merge\" or \"remove\".")
        .def_property_readonly(
            "id", [](const Event &e) { return e.rec().id; },
            "The track id the callback received: the updated blob's, the track that split, the blob\n"
            "the tracks merged into, or the track that ended.")
        .def_property_readonly(
            "ids", [](const Event &e) { return id_tuple(e.fd(), e.rec()); },
            "split: the ids the track split into; merge: the ids that merged; otherwise ().")
        .def_property_readonly(
            "x", [](const Event &e) { return e.update_only(e.rec().x); },
            "Left of the blob's box (frame coordinates).")
        .def_property_readonly(
            "y", [](const Event &e) { return e.update_only(e.rec().y); },
            "Top of the blob's box (frame coordinates).")
        .def_property_readonly(
            "width", [](const Event &e) { return e.update_only(e.rec().width); }, "Width of the blob's box.")
        .def_property_readonly(
            "height", [](const Event &e) { return e.update_only(e.rec().height); }, "Height of the blob's box.")
        .def_property_readonly(
            "area", [](const Event &e) { return e.update_only(e.rec().area); }, "The blob's pixel count.")
        .def_property_readonly(
            "vx", [](const Event &e) { return e.update_only(e.rec().vx / 65536.0); },
            "Smoothed velocity along x, pixels per second.")
        .def_property_readonly(
            "vy", [](const Event &e) { return e.update_only(e.rec().vy / 65536.0); },
            "Smoothed velocity along y, pixels per second.")
        .def_property_readonly(
            "vx_q16", [](const Event &e) { return e.update_only(e.rec().vx); },
            "vx as the library's Q16 integer (65536 = one pixel per second).")
        .def_property_readonly(
            "vy_q16", [](const Event &e) { return e.update_only(e.rec().vy); },
            "vy as the library's Q16 integer (65536 = one pixel per second).")
        .def_property_readonly("mask", &Event::get_mask,
                               "The blob's own mask as a bool array (height, width), made on first read and\n"
                               "kept; its pixel (0, 0) is the box's top left corner.")
        .def("as_dict", &Event::as_dict,
             "as_dict(self, /)\n--\n\n"
             "The event as pelmora-track writes it in JSON Lines, without frame and time: keys in its\n"
             "order, \"from\" for a merge's ids and \"into\" for a split's.")
        .def("__repr__", &Event::repr)
        .def(
            "__eq__",
            [](const Event &a, py::handle other) -> py::object {
                if (!py::isinstance<Event>(other))
                    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                const Event &b = other.cast<const Event &>();
                // The frame's time is not compared: the same blob with the same values at two
                // times gives equal events.
                return py::bool_(same_event(a.fd(), a.rec(), b.fd(), b.rec()));
            },
            "Events are equal when every field and the mask are.")
        .def("__hash__",
             [](const Event &e) {
                 // Covers the fields equality compares except the mask, which would cost a pass
                 // over its bits. Equal events still hash alike; events that differ in the mask
                 // alone share a hash and are told apart by equality.
                 const Record &r = e.rec();
                 return py::hash(py::make_tuple(static_cast<int>(r.kind), r.id, r.x, r.y, r.width, r.height, r.area,
                                                r.vx, r.vy, id_tuple(e.fd(), r)));
             })
        .def(
            "__reduce__",
            [](const Event &e) {
                // Refers to the function by its name in the pelmora package, which therefore has
                // to stay importable under that name for stored pickles to load.
                return py::make_tuple(py::module_::import("pelmora").attr("_event_from_state"),
                                      py::make_tuple(frame_state(*single_event(e.fd(), e.rec()))));
            },
            "__reduce__(self, /)\n--\n\nFor pickle and copy: the event alone, with its own ids and mask.");

    py::class_<Frame>(m, "Frame",
                      "The events of one analysed mask, in the order the callbacks were made: all merges,\n"
                      "then splits and removes, then the updates. A sequence of Event; the updates also as\n"
                      "arrays, in update order.")
        .def(
            "__len__", [](const Frame &f) { return f.fd().records.size(); },
            "__len__(self, /)\n--\n\nNumber of events.")
        .def("__getitem__", &Frame::item,
             "__getitem__(self, index, /)\n--\n\nThe event at index (negative counts from the end), or a list of\n"
             "events for a slice.")
        .def(
            "__iter__", [](Frame &f) { return py::iter(f.events()); },
            "__iter__(self, /)\n--\n\nThe events in callback order.")
        .def_property_readonly(
            "time_ns", [](const Frame &f) { return f.fd().time_ns; }, "The mask's time in nanoseconds.")
        .def_property_readonly("ids", &Frame::ids, "Track ids of the updates, int32 array (n,).")
        .def_property_readonly("boxes", &Frame::boxes,
                               "Boxes of the updates, int32 array (n, 4): x, y, width, height.")
        .def_property_readonly("velocities", &Frame::velocities,
                               "Velocities of the updates, float64 array (n, 2): vx, vy in pixels per second.")
        .def_property_readonly("areas", &Frame::areas, "Pixel counts of the updates, int64 array (n,).")
        .def_property_readonly(
            "splits", [](const Frame &f) { return f.pairs(kSplit); },
            "Splits as a list of (id, ids): the track and the ids it split into.")
        .def_property_readonly(
            "merges", [](const Frame &f) { return f.pairs(kMerge); },
            "Merges as a list of (id, ids): the blob's id and the ids that merged into it.")
        .def_property_readonly("removed", &Frame::removed, "Ids of the tracks that ended, a list.")
        .def("__repr__", &Frame::repr)
        .def(
            "__eq__",
            [](const Frame &a, py::handle other) -> py::object {
                if (!py::isinstance<Frame>(other))
                    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                const FrameData &x = a.fd(), &y = other.cast<const Frame &>().fd();
                // Time and record count come first as the cheap tests. The count also bounds the
                // loop, which reads both record lists at the same index.
                bool same = x.time_ns == y.time_ns && x.records.size() == y.records.size();
                for (std::size_t i = 0; same && i < x.records.size(); ++i)
                    same = same_event(x, x.records[i], y, y.records[i]);
                return py::bool_(same);
            },
            "Frames are equal when their times and all their events are.")
        .def("__hash__",
             [](const Frame &f) { return py::hash(py::make_tuple(f.fd().time_ns, f.fd().records.size())); })
        .def(
            "__reduce__",
            [](const Frame &f) {
                return py::make_tuple(py::module_::import("pelmora").attr("_frame_from_state"),
                                      py::make_tuple(frame_state(f.fd())));
            },
            "__reduce__(self, /)\n--\n\nFor pickle and copy: the frame's events in a layout that is the same on\n"
            "every machine.");

    // What __reduce__ names, through the package's plain functions (pickle
    // finds those by name); every state is checked.
    m.def(
        "frame_from_state", [](const py::tuple &state) { return Frame(frame_from_state(state)); }, py::arg("state"));
    m.def(
        "event_from_state",
        [](const py::tuple &state) {
            // Passes through the same checks as a whole frame, so the mask and ids are known to
            // lie within their buffers.
            FramePtr f = frame_from_state(state);
            // The event below takes index 0 without a test, so there must be one record; more than
            // one would leave records that no event shows.
            if (f->records.size() != 1)
                throw py::value_error("not a pelmora event state: expected one record");
            return Event(std::move(f), 0);
        },
        py::arg("state"));

    py::class_<Tracker>(m, "Tracker",
                        "A blob tracker over a sequence of binary motion masks.\n\n"
                        "Each analyze() call cleans the mask (a closing of min_separation, an opening of\n"
                        "min_size), splits it into 8-connected blobs, links them by overlap to the last\n"
                        "frame's blobs and to recently lost ones, and returns the frame's events. Trackers are\n"
                        "independent: one per stream and thread runs in parallel. One tracker used from several\n"
                        "threads is serialised.")
        .def(py::init([](py::handle min_separation, py::handle min_size, py::handle min_history, py::handle hold_time,
                         py::handle velocity_update) {
                 pelmora_param p;
                 p.min_separation = int_arg(min_separation, "min_separation");
                 p.min_size = int_arg(min_size, "min_size");
                 p.min_history = int_arg(min_history, "min_history");
                 p.hold_time = int_arg(hold_time, "hold_time");
                 const double vu = real_arg(velocity_update, "velocity_update");
                 // Beyond the float range the weight is infinite (the library saturates its gain).
                 p.velocity_update = std::isfinite(vu) && std::fabs(vu) > FLT_MAX
                                         ? std::copysign(std::numeric_limits<float>::infinity(),
                                                         static_cast<float>(vu))
                                         : static_cast<float>(vu);
                 // The double is kept beside the float in p, so that the property and the repr
                 // give back what was passed: 0.1 stays 0.1, although its nearest float is about
                 // 0.100000001.
                 return std::make_unique<Tracker>(p, vu);
             }),
             py::arg("min_separation") = PELMORA_DEFAULT_MIN_SEPARATION,
             py::arg("min_size") = PELMORA_DEFAULT_MIN_SIZE, py::arg("min_history") = PELMORA_DEFAULT_MIN_HISTORY,
             py::arg("hold_time") = PELMORA_DEFAULT_HOLD_TIME,
             py::arg("velocity_update") = PELMORA_DEFAULT_VELOCITY_UPDATE,
             PELMORA_PY_TRACKER_SIGNATURE
             "--\n\n"
             "min_separation: size of the closing that joins nearby regions; below 2 (0, -1, ...)\n"
             "  none, an even size acts as the next odd one.\n"
             "min_size: size of the opening that removes small regions; below 2 (0, -1, ...) none,\n"
             "  an even size acts as the next odd one.\n"
             "min_history: frames a track must have been followed before it is reported; 0 or less\n"
             "  reports every blob from its first frame.\n"
             "hold_time: frames a lost blob waits for a blob to pick its track up again; 0 or less\n"
             "  acts as 1 (ended at once).\n"
             "velocity_update: weight of each new velocity measurement, used as the nearest\n"
             "  single-precision value; NaN acts as 0 (velocities stay 0), and from 32768 up or\n"
             "  -32768 down (infinities included) the weight saturates.\n"
             "Every int is accepted and stored as is, as the C library does; an int outside the C int\n"
             "range is a ValueError, a value of another type a TypeError.")
        .def("analyze", &Tracker::analyze, py::arg("mask"), py::arg("time_ns"), py::kw_only(), py::arg("x") = 0,
             py::arg("y") = 0,
             "analyze(self, /, mask, time_ns, *, x=0, y=0)\n--\n\n"
             "Tracks one mask and returns its Frame of events. Call once per mask, in time order.\n\n"
             "mask: 2-D array-like (height, width) of any integer or bool dtype and any strides;\n"
             "non-zero is motion. time_ns: the mask's time in nanoseconds (int64). x, y: where the\n"
             "mask's top left pixel lies in frame coordinates; x + width and y + height are at most\n"
             "2**31 - 1, so that every box of the frame lies in the C int range.\n\n"
             "Raises TypeError (not an integer or bool array, a time or offset that is not an int),\n"
             "ValueError (not 2-D, a time outside int64, an offset outside the C int range or one\n"
             "that puts the mask's end beyond it) and\n"
             "MemoryError; after any of them the tracker is as it was, but for the MemoryError that\n"
             "says the frame's events are lost: memory ran out while they were stored, with room for\n"
             "as many as the frame before had taken beforehand. The GIL is released while the\n"
             "library works.")
        .def("reset", &Tracker::reset,
             "reset(self, /)\n--\n\nStarts afresh with the same parameters: no tracks, ids from 1 again.")
        .def("debug_images", &Tracker::debug_images,
             "debug_images(self, /)\n--\n\n"
             "The tracker's debug images as a dict of uint8 arrays (height, width, 3) in RGB order:\n"
             "\"object\" (blob masks), \"velocity\" (velocity lines), \"trace\" (fading trails). None\n"
             "until a frame has been analysed with set_debug(True). They have the size of that first\n"
             "mask and show the state of the last frame analysed with the flag set.")
        .def_property_readonly(
            "min_separation", [](const Tracker &t) { return t.param().min_separation; }, "Closing size.")
        .def_property_readonly(
            "min_size", [](const Tracker &t) { return t.param().min_size; }, "Opening size.")
        .def_property_readonly(
            "min_history", [](const Tracker &t) { return t.param().min_history; }, "Reporting threshold in frames.")
        .def_property_readonly(
            "hold_time", [](const Tracker &t) { return t.param().hold_time; }, "Frames a lost blob is held.")
        .def_property_readonly("velocity_update", &Tracker::velocity_update,
                               "Velocity weight as given (the library uses its single-precision value).")
        .def("__repr__", [](const Tracker &t) {
            // The repr lists the arguments as they were given, an even or negative size included,
            // so it can be used to make an equal tracker.
            const pelmora_param &p = t.param();
            return "pelmora.Tracker(min_separation=" + std::to_string(p.min_separation) +
                   ", min_size=" + std::to_string(p.min_size) + ", min_history=" + std::to_string(p.min_history) +
                   ", hold_time=" + std::to_string(p.hold_time) +
                   ", velocity_update=" + std::string(py::repr(py::float_(t.velocity_update()))) + ")";
        });
}
