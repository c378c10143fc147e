// The file snapshot of a model's cache entry read with plain system calls: the interpreter's
// file objects cost about ten calls into the system for one small file, each of them dear where
// the file system sits behind a sandbox. The snapshot holds what the file cache's own reader
// gives: the status before the bytes, the bytes, the same judgement of a recent write.
#include "keldro/analysis/model_file_snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/cached_import.hpp"
#include "keldro/analysis/model_path_text.hpp"

namespace tamberlox::keldro::analysis::model {

namespace {

// File systems keep modification times in ticks as coarse as two seconds; a write within the
// tick of an earlier one leaves the time unchanged.
constexpr double kTimestampTick = 2.0;

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// The path as the interpreter's open() passes it to the system; none where it cannot be.
std::optional<std::string> system_path(py::handle file) {
    std::optional<py::str> text = kept_path_text(file);
    PyObject* converted = nullptr;
    if (PyUnicode_FSConverter(text ? text->ptr() : file.ptr(), &converted) == 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::string path(PyBytes_AS_STRING(converted),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(converted)));
    Py_DECREF(converted);
    return path;
}

// st_mtime as os.stat computes it.
double seconds_of(const struct timespec& time) {
    return static_cast<double>(time.tv_sec) +
           static_cast<double>(static_cast<unsigned long>(time.tv_nsec)) * 1e-9;
}

bool same_state(const struct stat& before, const struct stat& after) {
    return before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
           before.st_mtim.tv_nsec == after.st_mtim.tv_nsec && before.st_size == after.st_size;
}

// The whole contents from the current offset, read as the interpreter's readall does: until a
// read returns nothing, except that a regular file read short of the buffer has ended (the
// status taken after the read still tells a growing file). The bytes object is filled in place.
std::optional<py::bytes> read_all(int fd, off_t size_hint, bool regular) {
    Py_ssize_t capacity = static_cast<Py_ssize_t>(size_hint > 0 ? size_hint : 0) + 1;
    PyObject* data = PyBytes_FromStringAndSize(nullptr, capacity);
    if (data == nullptr) throw py::error_already_set();
    Py_ssize_t filled = 0;
    for (;;) {
        if (filled == capacity) {
            capacity *= 2;
            if (_PyBytes_Resize(&data, capacity) < 0) throw py::error_already_set();
        }
        ssize_t got = ::read(fd, PyBytes_AS_STRING(data) + filled,
                             static_cast<std::size_t>(capacity - filled));
        if (got < 0) {
            Py_DECREF(data);
            return std::nullopt;  // EINTR included: the interpreter's reader runs the handlers
        }
        if (got == 0) break;
        filled += got;
        if (regular && filled < capacity) break;
    }
    if (_PyBytes_Resize(&data, filled) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(data);
}

double wall_clock() {
    py::object now = common::cached_import<"time", "time">()();
    return now.cast<double>();
}

}  // namespace

std::optional<file_cache::FileSnapshot> fast_snapshot(py::handle file) {
    std::optional<std::string> path = system_path(file);
    if (!path) return std::nullopt;
    Descriptor fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    struct stat before {};
    struct stat after {};
    if (fd.get() < 0 || ::fstat(fd.get(), &before) != 0 || S_ISDIR(before.st_mode)) {
        return std::nullopt;
    }
    std::optional<py::bytes> data = read_all(fd.get(), before.st_size, S_ISREG(before.st_mode));
    if (!data) return std::nullopt;
    file_cache::FileSnapshot snapshot;
    snapshot.data = std::move(*data);
    snapshot.mtime = seconds_of(before.st_mtim);
    // A file written within the last tick counts as a recent write whatever its status says
    // now, so its status is taken again only when the time alone does not tell.
    if (wall_clock() - snapshot.mtime < kTimestampTick) {
        snapshot.recent_write = true;
        return snapshot;
    }
    if (::fstat(fd.get(), &after) != 0) return std::nullopt;
    snapshot.recent_write = !same_state(before, after);
    return snapshot;
}

}  // namespace tamberlox::keldro::analysis::model
