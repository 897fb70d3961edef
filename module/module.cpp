// The Python module: binds process_chunk, converts and checks its arguments, holds the buffer
// view and runs the stages with the interpreter lock released. The only file that sees Python.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <system_error>

#include "level2/records.hpp"
#include "quilvane/polar_grid.hpp"
#include "render/png.hpp"
#include "render/render.hpp"

namespace py = pybind11;

namespace {

// The stages of one call; touches no Python object. Locals go in reverse: image, then grid.
void render_chunk(const unsigned char* chunk, std::uint64_t size, const std::string& path) {
    quilvane::skip_volume_header(chunk, size);
    quilvane::PolarGrid grid;
    quilvane::decompress_records(chunk, size, grid);
    const quilvane::RgbaImage image = quilvane::render_reflectivity(grid);
    quilvane::save_png(image, path);
}

[[noreturn]] void raise_os_error(const std::system_error& error, const std::string& path) {
    // OSError(errno, strerror, filename) picks the subclass that the errno names.
    py::object filename = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    if (!filename) throw py::error_already_set();
    const int code = error.code().value();
    py::object exc = py::handle(PyExc_OSError)(code, std::generic_category().message(code), filename);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

void process_chunk(py::buffer data, unsigned long size, const std::string& path) {
    const py::buffer_info view = data.request();
    const Py_buffer* raw = view.view();
    if (!PyBuffer_IsContiguous(raw, 'C')) throw py::value_error("the buffer is not C-contiguous");
    const auto length = static_cast<std::uint64_t>(raw->len);
    if (size > length) {
        throw py::value_error("size " + std::to_string(size) + " exceeds the buffer's length of " +
                              std::to_string(length) + " bytes");
    }
    // A NUL would silently cut the path short and name another file.
    if (path.find('\0') != std::string::npos) throw py::value_error("embedded null byte");

    try {
        py::gil_scoped_release release;
        render_chunk(static_cast<const unsigned char*>(raw->buf), size, path);
    } catch (const std::system_error& error) {
        raise_os_error(error, path);
    }
}

}  // namespace

PYBIND11_MODULE(quilvane, m) {
    m.def("process_chunk", &process_chunk, "Render AWS Weather Data to PNG");
}
