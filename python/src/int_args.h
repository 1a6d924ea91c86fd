// int_args.h - Python arguments taken as C integers, the same way in every
// module: anything with __index__ but a float, checked against a range.
#ifndef PELMORA_PY_INT_ARGS_H
#define PELMORA_PY_INT_ARGS_H

#include <string>

#include <pybind11/pybind11.h>

namespace pelmora_py {

namespace py = pybind11;

inline std::string type_name(py::handle h) { return py::str(py::type::handle_of(h).attr("__name__")); }

// `value` as an integer within [lo, hi]: TypeError for what is not one (a
// bool too, unless `bools`), ValueError "NAME must be in WITHIN, got V".
inline long long int_within(py::handle value, const char *name, long long lo, long long hi, const std::string &within,
                            bool bools = true) {
    if (PyFloat_Check(value.ptr()) || (!bools && PyBool_Check(value.ptr())) || !PyIndex_Check(value.ptr()))
        throw py::type_error(std::string(name) + " must be an int, not " + type_name(value));
    py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!number)
        throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred())
        throw py::error_already_set();
    if (overflow || v < lo || v > hi)
        throw py::value_error(std::string(name) + " must be in " + within + ", got " + std::string(py::str(number)));
    return v;
}

} // namespace pelmora_py

#endif
