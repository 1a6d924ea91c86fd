// motion.cpp - pelmora._motion: the motion stage for Python, on
// libpelmora_motion through its installed header. Frames come in as 2-D
// uint8 arrays of any strides: rows of adjacent bytes are read where they
// are (a negative row stride too), other layouts are copied once. Masks go
// out as C-contiguous uint8 arrays of 0 and 1, the bytes Tracker.analyze
// packs directly.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <pelmora_motion.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "binding_common.h"
#include "int_args.h"

namespace py = pybind11;

namespace {

using pelmora_py::int_within;
using pelmora_py::type_name;

// ---- options --------------------------------------------------------------

struct Option {
    // Passed to the library's get and set calls. The loops over g_options rely on it, so code that
    // handles all options needs no case for a single one.
    int id;
    const char *name; // the keyword and property
    const char *doc;
    // All three are zero until learn_options() has run, so whatever uses a default or checks a
    // range must come after it.
    int def = 0, lo = 0, hi = 0; // from the library, filled in at import
};

// The order is a contract: the values array of the Motion constructor, the given[] list and the
// py::arg list in the module init are all matched to this table by index. A new option needs the
// array size, the handle parameters, given[] and the py::arg list changed together. The bound
// properties keep references to these elements, so the table must stay at namespace scope.
std::array<Option, 7> g_options = {{
    {PELMORA_MOTION_WARMUP, "warmup", "frames learnt after a start, with empty masks"},
    {PELMORA_MOTION_PERIOD, "period", "frames between updates of a background pixel"},
    {PELMORA_MOTION_FACTOR, "factor", "mean deviations that make motion (lower is more sensitive)"},
    {PELMORA_MOTION_FLOOR, "floor", "the least difference that is motion, in grey levels"},
    {PELMORA_MOTION_JITTER, "jitter", "pixels of camera shake tolerated"},
    {PELMORA_MOTION_STOPPED, "stopped",
     "a foreground pixel learns this many times slower (0: a stopped object stays)"},
    {PELMORA_MOTION_GLOBAL, "global_change",
     "percent of watched pixels turning foreground at once that is a global change"},
}};

// Defaults from a fresh model; ranges by asking the library which values it
// takes (its header gives them in prose only). Each range is an interval
// that holds the default.
void learn_options() {
    // Nothing is learnt from frames here. The model exists only to be asked, and its options are
    // changed freely because it is deleted at the end.
    pelmora_motion *probe = pelmora_motion_create();
    if (!probe)
        throw std::bad_alloc();
    for (Option &o : g_options) {
        o.def = pelmora_motion_get_option(probe, o.id);
        auto takes = [&](long long v) { return pelmora_motion_set_option(probe, o.id, static_cast<int>(v)) == 0; };
        // A binary search in which ok is a taken value and below one that is refused or just
        // outside int. The bounds are long long because INT_MIN - 1 does not fit an int, while mid
        // lies strictly between them and so does. If the lowest taken value is 0 and the search
        // has reached below = -4, ok = 5: mid 0 is taken, -2 and -1 are refused, and it stops at
        // ok = 0. The result is right only if the taken values have no gaps.
        long long below = INT_MIN - 1LL, ok = o.def; // lowest taken value in (below, ok]
        while (ok - below > 1) {
            const long long mid = below + (ok - below) / 2;
            (takes(mid) ? ok : below) = mid;
        }
        o.lo = static_cast<int>(ok);
        // The mirror image upwards: top is a taken value and above is refused or just past
        // INT_MAX. Each search halves a span of roughly 2^31 or more, so it needs about 32 calls,
        // not one per candidate.
        long long top = o.def, above = INT_MAX + 1LL; // highest taken value in [top, above)
        while (above - top > 1) {
            const long long mid = top + (above - top) / 2;
            (takes(mid) ? top : above) = mid;
        }
        o.hi = static_cast<int>(top);
        // takes() really sets each value it tries, so the probe is left with the last accepted
        // one. The default goes back before the next option is examined.
        pelmora_motion_set_option(probe, o.id, o.def);
    }
    pelmora_motion_delete(probe);
}

// An option's value: an int (anything with __index__ but a float or a bool)
// within the library's range.
int option_value(const Option &o, py::handle value) {
    // The range text is built from lo and hi, so an error message shows the same limits that are
    // checked.
    return static_cast<int>(
        int_within(value, o.name, o.lo, o.hi, std::to_string(o.lo) + ".." + std::to_string(o.hi), false));
}

// ---- arrays in and out ----------------------------------------------------

std::string shape_of(const py::array &a) { return py::str(py::tuple(a.attr("shape"))); }

// The argument want appears only in the error text; dtype and shape are left to the callers. None,
// str and bytes are refused first because numpy would turn them into 0-d arrays, and the caller
// would get a puzzling complaint about the shape.
py::array as_array(py::handle obj, const char *what, const char *want) {
    if (obj.is_none() || PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()))
        throw py::type_error(std::string(what) + " must be " + want + ", not " + type_name(obj));
    // An existing array comes back as the same object with its own strides, which is what lets
    // apply() read a frame in place.
    if (py::isinstance<py::array>(obj))
        return py::reinterpret_borrow<py::array>(obj);
    return py::module_::import("numpy").attr("asarray")(obj);
}

// Height and width of a 2-D array the library can take, checked.
std::pair<int, int> image_size(const py::array &a, const char *what) {
    // This comes first because shape(0) and shape(1) below exist only for an array with two
    // dimensions.
    if (a.ndim() != 2)
        throw py::value_error(std::string(what) + " must be 2-D (height, width), got shape " + shape_of(a));
    const py::ssize_t h = a.shape(0), w = a.shape(1);
    if (h < 1 || w < 1)
        throw py::value_error(std::string(what) + " is empty: shape " + shape_of(a));
    // Each side is compared with INT_MAX before the product is formed, so the long long product of
    // two such sides cannot overflow and the casts to int below lose nothing. The pixel limit is a
    // separate test: 20000 x 20000 fits both sides but makes 400,000,000 pixels, more than the
    // 2**28 that the docstring of apply() gives.
    if (h > INT_MAX || w > INT_MAX || static_cast<long long>(h) * w > PELMORA_MOTION_MAX_PIXELS)
        throw py::value_error(std::string(what) + " is too large: shape " + shape_of(a) + ", at most " +
                              std::to_string(PELMORA_MOTION_MAX_PIXELS) + " pixels");
    return {static_cast<int>(h), static_cast<int>(w)};
}

// Rows of bytes as the library reads them: the array itself when its
// columns are adjacent and its row stride fits, else a C-contiguous copy.
struct Rows {
    py::array array; // keeps the bytes alive during the call
    const unsigned char *data = nullptr;
    // Bytes from one row to the next, negative when later rows lie at lower addresses.
    int stride = 0;
};

// Expects an array of one-byte items whose size image_size() has checked, since strides are
// compared with pixel counts directly.
Rows rows_of(py::array a, int height, int width) {
    // The stride of a side of length 1 is never used and may be anything.
    const py::ssize_t col = width > 1 ? a.strides(1) : 1;
    // A single row gets the plain width as its stride, so an odd stride on that side does not
    // force a copy.
    py::ssize_t row = height > 1 ? a.strides(0) : width;
    // For 480 rows of 640: image[::-1] has column stride 1 and row stride -640 and is read in
    // place, while image[:, ::2] has column stride 2 and is copied. A row stride shorter than the
    // width, such as the 0 of a broadcast row, means overlapping rows and is copied too. The lower
    // bound is tested before -row is evaluated, so the negation cannot overflow.
    if (col != 1 || row > INT_MAX || row < -static_cast<py::ssize_t>(INT_MAX) || (row < 0 ? -row : row) < width) {
        a = py::module_::import("numpy").attr("ascontiguousarray")(a);
        row = width;
    }
    Rows r;
    // With a negative stride this is still the address of row 0, the highest row in memory, and
    // the stride walks down from it.
    r.data = static_cast<const unsigned char *>(a.data());
    r.stride = static_cast<int>(row);
    // When a copy was made, this is the reference that keeps it alive, so the Rows object must
    // outlive every use of data.
    r.array = std::move(a);
    return r;
}

// ---- the model ------------------------------------------------------------

using pelmora_py::ZeroedStorage;

// Gives MemoryError a message of its own, which std::bad_alloc would not carry. It touches
// Python's error state, so it may be called only with the GIL held; apply() and set_ignore()
// therefore carry an error code out of their GIL-free block first.
[[noreturn]] void memory_error(const std::string &message) {
    PyErr_SetString(PyExc_MemoryError, message.c_str());
    throw py::error_already_set();
}

// Two locks are at work. The mutex guards the library model, the packed image and the last frame's
// flags and size; ignore_ is a Python object and is touched only with the GIL held. The fixed rule
// is never to wait for the mutex while holding the GIL, as a thread that owns the mutex may be
// waiting for the GIL. reset() holds both when it replaces model_, which is why live() may read
// the pointer under the GIL alone.
class Motion : public ZeroedStorage {
public:
    // The values must be in g_options order and already checked by option_value(), because the
    // results of the set calls are not looked at.
    explicit Motion(const std::array<int, 7> &values) {
        model_ = pelmora_motion_create();
        if (!model_)
            throw std::bad_alloc();
        for (std::size_t i = 0; i < g_options.size(); ++i)
            pelmora_motion_set_option(model_, g_options[i].id, values[i]);
    }
    // Both library objects are owned here alone, which is also why copying is deleted: a second
    // owner would free them again.
    ~Motion() {
        pelmora_motion_delete(model_);
        imx_image_delete(packed_);
    }
    Motion(const Motion &) = delete;
    Motion &operator=(const Motion &) = delete;

    py::array_t<std::uint8_t> apply(py::handle frame, py::handle out) {
        // Comes before any work on the arguments, so an unusable object is reported as such
        // whatever was passed.
        live();
        py::array a = as_array(frame, "frame", "a 2-D uint8 array");
        // Nested lists become int64: taken when every value is a grey level.
        if (!py::isinstance<py::array>(frame) && (a.dtype().kind() == 'i' || a.dtype().kind() == 'u') && a.size() &&
            a.attr("min")().cast<long long>() >= 0 && a.attr("max")().cast<long long>() <= 255)
            a = a.attr("astype")(py::dtype::of<std::uint8_t>());
        // By now a nested list of ints 0..255 is uint8, while one holding 256 or -1 is still a
        // wider integer and is refused here. An int64 array is refused even if its values would
        // fit, since only non-arrays are converted.
        if (a.dtype().kind() != 'u' || a.itemsize() != 1)
            throw py::type_error("frame must hold uint8 luma, not " + std::string(py::str(a.dtype())));
        const auto [height, width] = image_size(a, "frame");
        py::array_t<std::uint8_t> mask;
        if (out.is_none()) {
            mask = py::array_t<std::uint8_t>({height, width});
        } else {
            // Tested, not converted: a conversion could yield a new array, and the mask would then
            // not land in the caller's out.
            if (!py::isinstance<py::array_t<std::uint8_t>>(out))
                throw py::type_error("out must be a uint8 array, not " + type_name(out));
            mask = py::reinterpret_borrow<py::array_t<std::uint8_t>>(out);
            if (mask.ndim() != 2 || mask.shape(0) != height || mask.shape(1) != width)
                throw py::value_error("out must have the frame's shape (" + std::to_string(height) + ", " +
                                      std::to_string(width) + "), got " + shape_of(mask));
            // The mask is written through a bare pointer as height * width adjacent bytes, so gaps
            // between rows or a read-only buffer cannot be accepted.
            if (!mask.writeable() || !(mask.flags() & py::array::c_style))
                throw py::value_error("out must be a writeable C-contiguous array");
        }
        // Together with mask, this local holds the references that keep both buffers alive while
        // the GIL is released.
        const Rows rows = rows_of(std::move(a), height, width);
        std::uint8_t *dst = mask.mutable_data();
        int flags = 0;
        {
            // The GIL is released before the mutex is awaited, and since locals are destroyed in
            // reverse order, the mutex is released before the GIL is taken back. Swapping the two
            // lines would make a thread wait for the GIL with the mutex held for no purpose. No
            // Python object may be created, changed or released in this block.
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> lock(mutex_);
            flags = run(rows, width, height, dst);
        }
        // Negative results are errors, the others a set of flag bits. Errors are raised here
        // because this point has the GIL again.
        if (flags == PELMORA_MOTION_ENOMEM)
            memory_error("out of memory for the motion model of " + std::to_string(width) + "x" +
                         std::to_string(height) + " pixels; the model is unchanged");
        if (flags < 0)
            throw py::value_error("the motion library refused the frame");
        // A frame of another size drops the ignore mask.
        if (ignore_) {
            // The library drops its own mask on a size change, so the Python copy must go too;
            // otherwise ignore() would report a mask no longer in force and reset() would install
            // it again.
            const auto &kept = py::reinterpret_borrow<py::array>(ignore_);
            if (kept.shape(0) != height || kept.shape(1) != width)
                ignore_ = py::object();
        }
        return mask;
    }

    void set_ignore(py::handle mask) {
        live();
        if (mask.is_none()) {
            // Clearing makes a library call on the model, so it waits for a frame being applied in
            // another thread.
            std::unique_lock<std::mutex> lock = locked();
            pelmora_motion_set_ignore(model_, nullptr, 0, 0, 0);
            ignore_ = py::object();
            return;
        }
        py::array a = as_array(mask, "mask", "a 2-D array of integers or bools, or None");
        const char kind = a.dtype().kind();
        if (kind != 'b' && kind != 'i' && kind != 'u')
            throw py::type_error("mask must hold integers or bools, not " + std::string(py::str(a.dtype())));
        const auto [height, width] = image_size(a, "mask");
        // The model's own copy is made from this one, which reset() and
        // pickling keep.
        py::array bytes = py::module_::import("numpy")
                              .attr("ascontiguousarray")(a.attr("__ne__")(0))
                              .attr("view")(py::dtype::of<std::uint8_t>());
        // The comparison with 0 has already made a new array, so later changes to the caller's
        // mask do not reach this one: [[0, 5], [-1, 0]] is kept as [[0, 1], [1, 0]]. It is made
        // read-only because ignore() hands out this very object.
        bytes.attr("setflags")(py::arg("write") = false);
        int rc = 0, frames_width = 0, frames_height = 0;
        {
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> lock(mutex_);
            // The frame size is copied under the lock, as another thread may be applying a frame.
            // The check after the block and its message then use the same size that decided
            // whether the library was called.
            frames_width = width_;
            frames_height = height_;
            // width_ is 0 until a frame has been applied since the start, and then any size is
            // taken. Otherwise a mismatch skips the library call and leaves rc at 0, so it is told
            // apart by the sizes below. With 640x480 frames, a mask of shape (640, 480) is 480
            // wide and 640 high and is refused.
            if (!width_ || (width == width_ && height == height_))
                rc = pelmora_motion_set_ignore(model_, static_cast<const unsigned char *>(bytes.data()), width,
                                               height, width);
        }
        if (frames_width && (width != frames_width || height != frames_height))
            throw py::value_error("mask is " + std::to_string(width) + "x" + std::to_string(height) +
                                  " pixels but the frames are " + std::to_string(frames_width) + "x" +
                                  std::to_string(frames_height) + "; reset() first to watch frames of another size");
        if (rc == PELMORA_MOTION_ENOMEM)
            memory_error("out of memory for the motion model of the mask's size; the model is unchanged");
        if (rc < 0)
            throw py::value_error("the motion library refused the ignore mask");
        // Stored only after the library has accepted the mask, so a failed call leaves the
        // previous one in place.
        ignore_ = std::move(bytes);
    }

    void reset() {
        live();
        std::unique_lock<std::mutex> lock = locked();
        // The replacement is completed before the old model is touched, so a failure on the way
        // leaves the object as it was. The unique_lock frees the mutex when an exception leaves
        // the method.
        pelmora_motion *fresh = pelmora_motion_create();
        if (!fresh)
            throw std::bad_alloc();
        // The options are read from model_ directly. Calling option() here would lock the same
        // mutex a second time, and std::mutex is not recursive.
        for (const Option &o : g_options)
            pelmora_motion_set_option(fresh, o.id, pelmora_motion_get_option(model_, o.id));
        if (ignore_) {
            const auto &kept = py::reinterpret_borrow<py::array>(ignore_);
            const int w = static_cast<int>(kept.shape(1)), h = static_cast<int>(kept.shape(0));
            // The kept array is C-contiguous with one byte per pixel, so its row stride equals its
            // width.
            if (pelmora_motion_set_ignore(fresh, static_cast<const unsigned char *>(kept.data()), w, h, w) != 0) {
                pelmora_motion_delete(fresh);
                memory_error("out of memory for the ignore mask; the model is unchanged");
            }
        }
        pelmora_motion_delete(model_);
        model_ = fresh;
        // Clears what the properties report about the last frame, so learning, restarted and
        // relearned are False again.
        flags_ = 0;
        // Zero means that no frame has come yet, which lets set_ignore() take a mask of any size.
        // The packed image may stay, as run() compares its size with each frame.
        width_ = height_ = 0;
    }

    int option(const Option &o) {
        live();
        std::unique_lock<std::mutex> lock = locked();
        return pelmora_motion_get_option(model_, o.id);
    }
    void set_option(const Option &o, py::handle value) {
        live();
        // Done before locking, because reading the value may run a Python __index__ method. If
        // that used this same model while the mutex was held, the thread would block itself.
        const int v = option_value(o, value);
        std::unique_lock<std::mutex> lock = locked();
        pelmora_motion_set_option(model_, o.id, v);
    }

    bool flag(int which) {
        live();
        std::unique_lock<std::mutex> lock = locked();
        // The argument which is one of the library's flag bits; flags_ can hold several at once,
        // hence the mask and not a comparison.
        return (flags_ & which) != 0;
    }
    long long frames() {
        live();
        std::unique_lock<std::mutex> lock = locked();
        return pelmora_motion_frames(model_);
    }
    py::object ignore() {
        live();
        // A null py::object is not a Python value, so a missing mask is turned into None before it
        // reaches the caller.
        return ignore_ ? ignore_ : py::object(py::none());
    }

    // What a copy needs: the options and the ignore mask. The learnt
    // background is not among them (the library does not hand it out), so
    // only a model that has seen no frame since its start is copied.
    py::tuple state() {
        // frames() also makes the live() check, so an unusable object is reported before anything
        // is collected.
        if (frames() > 0)
            throw py::type_error("cannot pickle a pelmora.Motion that has seen frames: its learnt background is "
                                 "not kept; pickle it before its first frame or after reset()");
        py::dict options;
        // The keys are the keyword names, so the stored state does not depend on the library's
        // option ids or on the table's order.
        for (const Option &o : g_options)
            options[o.name] = option(o);
        return py::make_tuple(options, ignore());
    }

    std::string repr() {
        std::string s = "pelmora.Motion(";
        // Only the first table entry goes without a leading comma; the text has the form of a
        // constructor call with current values, not defaults.
        for (const Option &o : g_options)
            s += std::string(o.id == g_options[0].id ? "" : ", ") + o.name + "=" + std::to_string(option(o));
        return s + ")";
    }

private:
    const Motion &live() const {
        // The methods here pass model_ to the library without another null test, so a new method
        // that uses it must call live() first, directly or through one that does.
        if (!model_)
            throw py::type_error("this pelmora.Motion was made by Motion.__new__ alone and cannot be used; make one "
                                 "with Motion(...)");
        return *this;
    }

    // The model's lock, waited for without the GIL (another thread may hold
    // it while it applies a frame).
    std::unique_lock<std::mutex> locked() {
        // Declared before the GIL release on purpose: on return the GIL is taken back first, with
        // the mutex already held, and the lock then passes to the caller. This cannot deadlock,
        // since other threads wait for the mutex only after giving up the GIL.
        std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
        py::gil_scoped_release nogil;
        lock.lock();
        return lock;
    }

    // Under the lock, without the GIL: the library's flags or error.
    int run(const Rows &rows, int width, int height, std::uint8_t *dst) {
        // One packed image, reused while the size stays.
        if (!packed_ || imx_image_get_width(packed_) != width || imx_image_get_height(packed_) != height) {
            // The new image is made before the old one is deleted and before the model sees the
            // frame. If it cannot be made, packed_ is still valid and the model has learnt nothing
            // from the frame.
            imx_image *fresh = imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, width, height, 0);
            if (!fresh)
                return PELMORA_MOTION_ENOMEM;
            imx_image_delete(packed_);
            packed_ = fresh;
        }
        // The library reads the whole frame into its packed result here, and dst is first written
        // after this call returns.
        const int flags = pelmora_motion_apply(model_, rows.data, width, height, rows.stride, packed_);
        if (flags < 0)
            return flags;
        // The row stride of the packed image is the library's choice, so it is asked for and not
        // computed from the width.
        int stride = 0;
        const auto *bits = static_cast<const std::uint8_t *>(imx_image_read_pixels_c(packed_, 0, &stride));
        if (!bits)
            return PELMORA_MOTION_ENOMEM;
        pelmora_py::unpack_rows(bits, stride, width, height, dst);
        // Flags and size are recorded together, only once the mask has been written. An earlier
        // return leaves them describing the last successful frame.
        flags_ = flags;
        width_ = width;
        height_ = height;
        return flags;
    }

    // Owned; set by the constructor and replaced only by reset().
    pelmora_motion *model_ = nullptr;
    // Owned scratch space for the library's one-bit result, null until the first frame. It carries
    // nothing from one frame to the next.
    imx_image *packed_ = nullptr;
    // Not recursive: a method that holds it must not call option(), frames(), flag() or another
    // method that locks.
    std::mutex mutex_;
    int flags_ = 0;              // the last frame's
    int width_ = 0, height_ = 0; // the frames' size since the start, 0 before the first
    py::object ignore_;          // read-only uint8 0/1 array, C-contiguous; null when none
};

// Reads the defaults and ranges from g_options, so the text always agrees with what the library
// accepts. The signature and the lines on each option are collected in one pass and joined at the
// end.
std::string init_doc() {
    std::string sig = "__init__(self";
    std::string lines;
    for (const Option &o : g_options) {
        sig += std::string(", ") + o.name + "=" + std::to_string(o.def);
        lines += std::string(o.name) + ": " + o.doc + "; " + std::to_string(o.lo) + ".." + std::to_string(o.hi) +
                 ", default " + std::to_string(o.def) + ".\n";
    }
    // The line with two dashes ends the signature in CPython's docstring convention; inspect and
    // help() take the part before it as the signature and show the rest as text.
    return sig + ")\n--\n\n" + lines +
           "Each is an int in its range (ValueError otherwise, TypeError for another type), and a\n"
           "property of the same name that may be set between frames: warmup, period, stopped and\n"
           "global_change apply from the next frame, factor, floor and jitter reach a row at its next\n"
           "update (within period frames). global_change 100 never relearns; a global change makes the\n"
           "frame the background, with an empty mask.";
}

constexpr const char *kClassDoc =
    "Motion masks from the 8-bit luma frames of a fixed camera, for Tracker.analyze.\n\n"
    "    motion, tracker = pelmora.Motion(), pelmora.Tracker()\n"
    "    for luma, time_ns in frames:              # 2-D uint8 arrays, any strides\n"
    "        frame = tracker.analyze(motion.apply(luma), time_ns)\n\n"
    "The model keeps a background estimate per pixel (a sigma-delta estimator, integer only):\n"
    "a mean that steps one grey level toward the frame every `period` frames, and a spread that\n"
    "follows `factor` times the mean deviation, at least `floor`. A pixel is motion where the\n"
    "frame lies beyond the spread from every mean within `jitter` pixels. Results are the same\n"
    "on every machine.\n\n"
    "- Warm-up: the first `warmup` frames after a start learn and give empty masks (learning).\n"
    "- Stopped objects: a foreground pixel learns `stopped` times slower, so an object that stops\n"
    "  is reported for a while, then absorbed into the background; 0 never absorbs it.\n"
    "- Global changes (lights, exposure): when more than `global_change` percent of the watched\n"
    "  pixels turn foreground at once, the frame becomes the background and its mask is empty\n"
    "  (relearned).\n"
    "- Size changes: a frame of another size starts the model again (restarted) and drops the\n"
    "  ignore mask.\n"
    "- Ignore mask (set_ignore): pixels never reported, nor counted for global changes.\n\n"
    "apply() releases the GIL while the library works: one model per camera and thread runs in\n"
    "parallel; a model shared by threads is serialised. A model pickles and copies (its options\n"
    "and ignore mask) before its first frame and after reset(); after frames, TypeError, since\n"
    "the learnt background is not kept.";

} // namespace

PYBIND11_MODULE(_motion, m) {
    py::options options;
    // The docstrings below bring their own signature lines. pybind11 would otherwise put its
    // generated one in front, and CPython would not find them.
    options.disable_function_signatures();
    m.doc() = "The pelmora motion stage's extension module; use pelmora.Motion.";
    // Must stay ahead of init_doc() and the constructor binding: both copy the defaults out of
    // g_options, and would otherwise publish zeros.
    learn_options();
    // Lives as long as the class that points at it.
    static const std::string init_text = init_doc();

    py::class_<Motion> cls(m, "Motion", kClassDoc);
    // The parameters are bare handles so that pybind11 converts nothing itself. Each value reaches
    // option_value(), whose errors name the option and its range.
    cls.def(py::init([](py::handle warmup, py::handle period, py::handle factor, py::handle floor, py::handle jitter,
                        py::handle stopped, py::handle global_change) {
                const py::handle given[] = {warmup, period, factor, floor, jitter, stopped, global_change};
                std::array<int, 7> values{};
                // Every value is checked before a model is created, so a bad argument costs no
                // library call.
                for (std::size_t i = 0; i < g_options.size(); ++i)
                    values[i] = option_value(g_options[i], given[i]);
                return std::make_unique<Motion>(values);
            }),
            py::arg(g_options[0].name) = g_options[0].def, py::arg(g_options[1].name) = g_options[1].def,
            py::arg(g_options[2].name) = g_options[2].def, py::arg(g_options[3].name) = g_options[3].def,
            py::arg(g_options[4].name) = g_options[4].def, py::arg(g_options[5].name) = g_options[5].def,
            py::arg(g_options[6].name) = g_options[6].def, init_text.c_str());
    // Both arguments arrive as handles, so apply() does its own checks and can tell a nested list
    // from an array. Making out keyword-only keeps it from being passed by position by mistake.
    cls.def("apply", &Motion::apply, py::arg("frame"), py::kw_only(), py::arg("out") = py::none(),
            "apply(self, /, frame, *, out=None)\n--\n\n"
            "The motion mask of one frame: a C-contiguous uint8 array of the frame's shape, 1 for\n"
            "motion and 0 elsewhere, which Tracker.analyze takes as it is. Call once per frame, in\n"
            "order.\n\n"
            "frame: 2-D uint8 array (height, width) of luma, any strides (rows of adjacent bytes are\n"
            "read in place, a negative row stride too; other layouts are copied once), or nested\n"
            "sequences of ints 0..255.\n"
            "out: a writeable C-contiguous uint8 array of the frame's shape to write the mask into\n"
            "and return, instead of a new one (no allocation per frame).\n\n"
            "Afterwards learning, restarted and relearned tell what the frame was. Raises TypeError\n"
            "(not a uint8 array), ValueError (not 2-D, empty, more than 2**28 pixels, an out of\n"
            "another shape) and MemoryError (no memory for a new size's model); after any of them the\n"
            "model is as it was. The GIL is released while the library works.");
    cls.def("set_ignore", &Motion::set_ignore, py::arg("mask"),
            "set_ignore(self, /, mask)\n--\n\n"
            "Sets the pixels never reported as motion (a tree, a clock overlay, a neighbour's window):\n"
            "mask is a 2-D array-like of integers or bools, non-zero ignores its pixel; None clears it.\n"
            "The learnt background of the other pixels is kept; a pixel no longer ignored starts with\n"
            "the least spread (floor).\n\n"
            "Before the first frame (or after reset()) any size is taken, and the frames that follow\n"
            "should have it: a frame of another size starts the model again and drops the mask. Once\n"
            "frames came, a mask of another size is a ValueError. TypeError for another dtype,\n"
            "ValueError for a mask that is not 2-D, empty or too large, MemoryError; after any of them\n"
            "the model is as it was.");
    cls.def("reset", &Motion::reset,
            "reset(self, /)\n--\n\n"
            "Starts afresh with the same options and ignore mask: nothing learnt, frames 0, the next\n"
            "frame begins a warm-up, and a frame of any size may come.");
    // Capturing o by reference is sound because it names an element of g_options, which lives as
    // long as the module's code, and not a copy belonging to the loop.
    for (const Option &o : g_options)
        cls.def_property(
            o.name, [&o](Motion &self) { return self.option(o); },
            [&o](Motion &self, py::handle value) { self.set_option(o, value); }, o.doc);
    // This and the next two properties read the flags kept from the last successful frame, so they
    // do not change until another frame is applied or reset() clears them.
    cls.def_property_readonly(
        "learning", [](Motion &self) { return self.flag(PELMORA_MOTION_LEARNING); },
        "True when the last frame was a warm-up frame (its mask is empty); False before the first.");
    cls.def_property_readonly(
        "restarted", [](Motion &self) { return self.flag(PELMORA_MOTION_RESTARTED); },
        "True when the last frame's size differed from the model's (the frames' before it, or an\n"
        "ignore mask's set before the first frame): the model started again, a warm-up began and\n"
        "the ignore mask was dropped. False for a first frame of the model's size.");
    cls.def_property_readonly(
        "relearned", [](Motion &self) { return self.flag(PELMORA_MOTION_RELEARNED); },
        "True when the last frame was a global change: it became the background, its mask is empty.");
    cls.def_property_readonly("frames", &Motion::frames,
                              "Frames since the model last started (the warm-up's included); 0 before the first.");
    // Returns the stored array itself, not a copy.
    cls.def_property_readonly("ignore", &Motion::ignore,
                              "The ignore mask as set (read-only uint8, 1 for ignored), or None.");
    cls.def(
        "__reduce__",
        [](py::handle self) {
            // The function is looked up when an object is pickled, not when this module loads, so
            // loading does not depend on the pelmora package being fully imported. state() raises
            // its TypeError from here if frames have been seen, which copy.copy() reports as well.
            return py::make_tuple(py::module_::import("pelmora").attr("_motion_from_state"),
                                  self.cast<Motion &>().state());
        },
        "__reduce__(self, /)\n--\n\nFor pickle and copy, before the first frame: the options and the ignore mask.");
    cls.def("__repr__", &Motion::repr);
}
