// bench_c.cpp - the C side of the Python benchmark: the same 8-bit masks
// through imx_image_import_u8 and pelmora_analyze, as a C host does it (one
// packed image reused, callbacks that only count), timed per frame here so
// that both sides run in one process.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <pelmora.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace py = pybind11;

namespace {

// The one context shared by the four callbacks. Each callback adds one, whatever it carries: an
// update, a split into three ids and a removal make 3.
struct Counts {
    long long events = 0;
};
void on_update(int, const imx_image *, const int *, void *c) { ++static_cast<Counts *>(c)->events; }
void on_list(int, const int *, int, void *c) { ++static_cast<Counts *>(c)->events; }
void on_remove(int, void *c) { ++static_cast<Counts *>(c)->events; }

// A view of one mask without ownership: data points into an array that the vector keep holds for
// the whole run.
struct Mask {
    const unsigned char *data;
    int width, height, stride;
};

} // namespace

PYBIND11_MODULE(pelmora_bench_c, m) {
    m.doc() = "C-side timing of import_u8 + pelmora_analyze for the Python benchmark.";
    m.def(
        "run",
        [](const py::list &masks, const std::vector<std::int64_t> &times, int min_separation, int min_size) {
            if (masks.size() != times.size())
                throw std::invalid_argument("one time per mask");
            // ensure may hand back a converted copy that nothing else refers to. Without this
            // vector the copy would go at the end of the loop pass and leave data dangling.
            std::vector<py::array_t<std::uint8_t>> keep;
            std::vector<Mask> in;
            for (py::handle h : masks) {
                auto a = py::array_t<std::uint8_t>::ensure(h);
                // A failed conversion gives a null array, so that is tested before the shape is
                // read.
                if (!a || a.ndim() != 2 || a.strides(1) != 1)
                    throw std::invalid_argument("masks must be 2-D uint8 with contiguous rows");
                in.push_back({a.data(), static_cast<int>(a.shape(1)), static_cast<int>(a.shape(0)),
                              static_cast<int>(a.strides(0))});
                keep.push_back(std::move(a));
            }
            std::vector<double> ns(in.size());
            Counts counts;
            {
                // From here to the end of the block no Python object may be touched; the loop
                // works on the plain views in the vector in.
                py::gil_scoped_release nogil;
                using clock = std::chrono::steady_clock;
                pelmora_param param = PELMORA_PARAM_INIT;
                param.min_separation = min_separation;
                param.min_size = min_size;
                tracker *t = pelmora_create(on_update, on_list, on_list, on_remove, &counts, &param);
                imx_image *image = nullptr;
                for (std::size_t i = 0; i < in.size(); ++i) {
                    // The clock starts before the geometry test, so a frame that needs a new image
                    // is charged for making it: with sizes A, A, B the first and third times
                    // include a creation.
                    const auto t0 = clock::now();
                    if (!image || imx_image_get_width(image) != in[i].width ||
                        imx_image_get_height(image) != in[i].height) {
                        // On the first pass image is still null here; afterwards this frees the
                        // image of the former size.
                        imx_image_delete(image);
                        image = imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, in[i].width, in[i].height,
                                                 0);
                    }
                    imx_image_import_u8(image, in[i].data, in[i].stride);
                    imx_image_set_time(image, times[i]);
                    pelmora_analyze(t, image);
                    ns[i] = std::chrono::duration<double, std::nano>(clock::now() - t0).count();
                }
                imx_image_delete(image);
                pelmora_delete(t);
            }
            return py::make_tuple(ns, counts.events);
        },
        py::arg("masks"), py::arg("times"), py::arg("min_separation") = PELMORA_DEFAULT_MIN_SEPARATION,
        py::arg("min_size") = PELMORA_DEFAULT_MIN_SIZE,
        "(ns per frame, event count), with a fresh tracker holding the library's other defaults.");
}
