// quilvane.Canvas: the binding of the native canvas. Each call releases the interpreter lock
// before it waits for the canvas's own lock, so that a call in progress on another thread never
// waits for the interpreter.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <system_error>

#include "module/binding.hpp"
#include "pipeline/canvas.hpp"
#include "png/file.hpp"

namespace quilvane::binding {
namespace {

constexpr const char* kCanvasDoc = R"(A picture built up chunk by chunk, each chunk decoded once.

After any sequence of add calls, write(path) writes the very file that process_chunk writes of
all the chunks added since the canvas was made or cleared, concatenated in the order added.
Several threads may share a canvas: its calls run one at a time, with the interpreter lock
released while they decode and draw.

It holds a grid of the reflectivity drawn so far (up to 8.6 MB) and, while the last chunk ends
inside a bzip2 stream, that stream's bytes and a second grid; never the chunks themselves.)";

constexpr const char* kAddDoc = R"(Decode the first size bytes of data as the continuation of the chunks added so far.

Reads them as process_chunk does, with the interpreter lock released; a bad call raises as it
does, bad data never does.)";

constexpr const char* kDescribeDoc =
    R"(What describe_chunk says of the chunks added so far, concatenated: the very dict, from the decode done by add.)";

constexpr const char* kWriteDoc =
    R"(Write the picture of the chunks added so far as a PNG file at path, as process_chunk does.)";

// The view is declared before the release, so it is destroyed after it: the interpreter lock is
// held again when the buffer is given back. Until then the view keeps the exporter's memory in
// place while the decoder reads it without the lock.
void add(Canvas& canvas, py::buffer data, unsigned long size) {
    const py::buffer_info view = data.request();
    // This uses the Python C API, so it must come before the release. A size equal to the buffer's
    // length passes, as does 0; for a 10-byte buffer, 11 raises ValueError and the canvas is not
    // touched.
    const unsigned char* chunk = checked_chunk(view, size);
    py::gil_scoped_release release;
    canvas.add(chunk, size);
}

void write(Canvas& canvas, const std::string& path) {
    checked_path(path);
    try {
        // Being inside the try block, the release ends during unwinding, before the handler runs.
        // The handler builds Python objects and needs the lock back.
        py::gil_scoped_release release;
        PngFileSink sink(path);
        canvas.write(sink);
    } catch (const std::system_error& error) {
        raise_os_error(error, path);
    }
}

py::typing::Dict<py::str, py::object> describe(Canvas& canvas) {
    // Declared outside the inner block so that it outlives the release: the native description is
    // filled without the interpreter lock, the dict is built with it. If describe throws, the
    // dereference below is never reached.
    std::optional<ChunkDescription> description;
    {
        py::gil_scoped_release release;
        description = canvas.describe();
    }
    return description_dict(*description);
}

Canvas::Counts counts(Canvas& canvas) {
    py::gil_scoped_release release;
    return canvas.counts();
}

}  // namespace

// Because of __len__, a canvas with no add calls is false in a Python condition, even though it
// can still be written.
void bind_canvas(py::module_& m) {
    py::class_<Canvas>(m, "Canvas", kCanvasDoc)
        .def(py::init<>())
        .def("add", &add, kAddDoc, py::arg("data"), py::arg("size"), py::pos_only())
        .def("write", &write, kWriteDoc, py::arg("path"), py::pos_only())
        .def("describe", &describe, kDescribeDoc)
        .def(
            "clear",
            [](Canvas& canvas) {
                py::gil_scoped_release release;
                canvas.clear();
            },
            "Forget every chunk added: the picture is again that of no data.")
        .def(
            "__len__", [](Canvas& canvas) { return counts(canvas).chunks; },
            "The number of add calls since the canvas was made or cleared.")
        .def_property_readonly(
            "size", [](Canvas& canvas) { return counts(canvas).bytes; },
            "The length in bytes of the chunks added, concatenated.")
        .def_property_readonly(
            "held", [](Canvas& canvas) { return counts(canvas).held; },
            "The bytes kept undecoded, waiting for the rest of a bzip2 stream that the last chunk cut.")
        .def("__repr__", [](Canvas& canvas) {
            // One call supplies all three figures; three calls could mix the states before and
            // after another thread's add. Counts of 2, 300 and 40 give "<quilvane.Canvas: 2
            // chunks, 300 bytes, 40 held>".
            const Canvas::Counts c = counts(canvas);
            return "<quilvane.Canvas: " + std::to_string(c.chunks) + " chunks, " + std::to_string(c.bytes) +
                   " bytes, " + std::to_string(c.held) + " held>";
        });
}

}  // namespace quilvane::binding
