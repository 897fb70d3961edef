// What the module's functions share: the checks of the buffer view that every call makes, and
// the Python values of the decoded fields.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "level2/describe.hpp"

namespace quilvane::binding {

namespace py = pybind11;

// The chunk's first byte, once the view has passed the checks that every call makes.
inline const unsigned char* checked_chunk(const py::buffer_info& view, unsigned long size) {
    const Py_buffer* raw = view.view();
    if (!PyBuffer_IsContiguous(raw, 'C')) throw py::value_error("the buffer is not C-contiguous");
    const auto length = static_cast<std::uint64_t>(raw->len);
    if (size > length) {
        throw py::value_error("size " + std::to_string(size) + " exceeds the buffer's length of " +
                              std::to_string(length) + " bytes");
    }
    return static_cast<const unsigned char*>(raw->buf);
}

// A NUL would silently cut the path short and name another file.
inline void checked_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
}

[[noreturn]] inline void raise_os_error(const std::system_error& error, const std::string& path) {
    // OSError(errno, strerror, filename) picks the subclass that the errno names.
    py::object filename = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    if (!filename) throw py::error_already_set();
    const int code = error.code().value();
    py::object exc = py::handle(PyExc_OSError)(code, std::generic_category().message(code), filename);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

inline constexpr std::uint32_t kMillisecondsPerHour = 3'600'000;
inline constexpr std::uint32_t kMillisecondsPerMinute = 60'000;
inline constexpr std::uint32_t kMillisecondsPerSecond = 1'000;
inline constexpr std::uint32_t kMinutesPerHour = 60;
inline constexpr std::uint32_t kSecondsPerMinute = 60;
inline constexpr std::uint32_t kMicrosecondsPerMillisecond = 1'000;

inline py::object utc_datetime(const std::optional<UtcTime>& time, const py::module_& datetime) {
    if (!time) return py::none();
    const std::uint32_t ms = time->millisecond;
    return datetime.attr("datetime")(
        time->year, time->month, time->day, ms / kMillisecondsPerHour, ms / kMillisecondsPerMinute % kMinutesPerHour,
        ms / kMillisecondsPerSecond % kSecondsPerMinute, ms % kMillisecondsPerSecond * kMicrosecondsPerMillisecond,
        py::arg("tzinfo") = datetime.attr("timezone").attr("utc"));
}

template <typename T>
py::object or_none(const std::optional<T>& value) {
    if (!value) return py::none();
    return py::cast(*value);
}

inline py::object icao_or_none(const std::optional<std::array<char, 4>>& icao) {
    if (!icao) return py::none();
    return py::str(icao->data(), icao->size());
}

// describe_chunk's dict of a description.
py::typing::Dict<py::str, py::object> description_dict(const ChunkDescription& description);

// Binds render_sweep, read_palette and palettes.
void bind_render_sweep(py::module_& m);

// Binds read_volume and the types of what it returns.
void bind_read_volume(py::module_& m);

// Binds Canvas.
void bind_canvas(py::module_& m);

// Binds the geodesics, the beam model and the sweep sampler.
void bind_geometry(py::module_& m);

}  // namespace quilvane::binding
