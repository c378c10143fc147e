// The system's records made in C++: the same logging.LogRecord, with the same attributes in the
// same order and the same values, that Logger.makeRecord and LogRecord.__init__ would make, while
// both and the record factory are the logging library's own. Every name the library's code looks
// up in its module (time, os, threading, sys, the log* switches, _startTime) is looked up there
// again on each record, so a patched clock or switch is seen exactly as the library sees it.
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>

#include "keldro/foundation/logs/kept_reads.hpp"
#include "keldro/foundation/logs/known_methods.hpp"
#include "keldro/foundation/logs/library_view.hpp"
#include "keldro/foundation/logs/logs_internal.hpp"
#include "keldro/foundation/logs/record_field.hpp"
#include "keldro/utils/stock_threading.hpp"

namespace tamberlox::keldro::logs {

namespace {

// A path part cache larger than this is emptied: it only ever holds the files that log.
constexpr Py_ssize_t kFilePartsLimit = 4096;

// The fields whose values are mostly the same objects from one record to the next (the logger's
// name, the caller's file and function, the level, thread and process): the template keeps the
// last value each was given, so a record whose value is that same object needs no store.
enum class Kept {
    name,
    levelname,
    levelno,
    pathname,
    filename,
    module,
    func_name,
    thread_name,
    process_name,
    process,
    count
};

// The library's own sources, with what its record class is made of.
struct Factory : LibrarySources {
    PyObject* record_class;
    PyObject* init;
    PyObject* get = interned_name("get");
    PyObject* current_process = interned_name("current_process");
    PyObject* record_factory = interned_name("_logRecordFactory");
    PyObject* init_name = interned_name("__init__");
    // The record's attributes, in the order LogRecord.__init__ sets them.
    PyObject* name = interned_name("name");
    PyObject* msg = interned_name("msg");
    PyObject* args = interned_name("args");
    PyObject* levelname = interned_name("levelname");
    PyObject* levelno = interned_name("levelno");
    PyObject* pathname = interned_name("pathname");
    PyObject* filename = interned_name("filename");
    PyObject* module = interned_name("module");
    PyObject* exc_info = interned_name("exc_info");
    PyObject* exc_text = interned_name("exc_text");
    PyObject* stack_info = interned_name("stack_info");
    PyObject* lineno = interned_name("lineno");
    PyObject* func_name = interned_name("funcName");
    PyObject* created = interned_name("created");
    PyObject* msecs = interned_name("msecs");
    PyObject* relative_created = interned_name("relativeCreated");
    PyObject* thread = interned_name("thread");
    PyObject* thread_name = interned_name("threadName");
    PyObject* process_name = interned_name("processName");
    PyObject* process = interned_name("process");
    // The fields the system adds to every record.
    PyObject* extra_data = interned_name("data");
    PyObject* extra_tags = interned_name("tags");
    PyObject* extra_markdown = interned_name("markdown");
    PyObject* main_process = interned_name("MainProcess");
    PyObject* unknown_module = interned_name("Unknown module");
    PyObject* file_parts = PyDict_New();
    // Every field of a record in the order it is set, with the values that are the same on
    // every record made here (args, exc_info, exc_text), the last values of the kept fields and
    // None for the rest. A record's dict starts as a copy, which CPython clones table and all,
    // rather than being built key by key.
    PyObject* record_template = nullptr;
    // The template's values of the kept fields, borrowed from it.
    PyObject* kept_values[static_cast<std::size_t>(Kept::count)] = {};
    unsigned int plain_fields_tag = 0;

    std::array<PyObject*, 23> fields() const {
        return {name,         msg,     args,       levelname,        levelno,       pathname,
                filename,     module,  exc_info,   exc_text,         stack_info,    lineno,
                func_name,    created, msecs,      relative_created, thread,        thread_name,
                process_name, process, extra_data, extra_tags,       extra_markdown};
    }
};

Factory* factory = nullptr;  // set while `logs` loads, leaked at exit

// os.getpid() without the system call; a forked child starts without it (the parent's number is
// left to the child's exit rather than freed inside fork).
PyObject* cached_pid = nullptr;
void forget_pid() {
    cached_pid = nullptr;
}

// The process id as os.getpid() gives it, borrowed.
PyObject* own_pid() {
    if (cached_pid == nullptr) {
        cached_pid = PyLong_FromLong(::getpid());  // kept for the process
        if (cached_pid == nullptr) throw py::error_already_set();
    }
    return cached_pid;
}

py::object steal(PyObject* value) {
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

py::object call0(py::handle callable) {
    return steal(PyObject_CallNoArgs(callable.ptr()));
}

py::object call1(py::handle callable, py::handle argument) {
    return steal(PyObject_CallOneArg(callable.ptr(), argument.ptr()));
}

// A global of the library's module, as its code finds it.
py::object library_global(PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(factory->globals, name);
    if (value == nullptr) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

// True when no class on LogRecord's MRO has an attribute named like a field of the record, so
// setting a field is storing it in the instance dict. Checked again whenever the class changes:
// any change gives it a new version tag.
bool fields_are_plain() {
    auto* type = reinterpret_cast<PyTypeObject*>(factory->record_class);
    bool tagged = (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0;
    if (tagged && factory->plain_fields_tag != 0 &&
        type->tp_version_tag == factory->plain_fields_tag)
        return true;
    for (PyObject* name : factory->fields()) {
        if (_PyType_Lookup(type, name) != nullptr) return false;
    }
    // The lookups gave the class a valid tag where it can have one.
    if ((type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0)
        factory->plain_fields_tag = type->tp_version_tag;
    return true;
}

PyObject* make_record_template() {
    py::object made = steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(factory->fields().size())));
    py::tuple no_arguments;
    for (PyObject* name : factory->fields()) {
        PyObject* value = name == factory->args ? no_arguments.ptr() : Py_None;
        if (PyDict_SetItem(made.ptr(), name, value) != 0) throw py::error_already_set();
    }
    for (PyObject*& kept : factory->kept_values) kept = Py_None;
    return made.release().ptr();  // kept for the process
}

// Sets the fields of a new record as `self.<field> = value` would.
class RecordWriter {
  public:
    explicit RecordWriter(py::object record) : record_(std::move(record)) {
        if (fields_are_plain()) own_ = own_dict(record_.ptr(), from_template_);
    }

    void set(PyObject* name, py::handle value) {
        int result = own_ ? PyDict_SetItem(own_.ptr(), name, value.ptr())
                          : PyObject_SetAttr(record_.ptr(), name, value.ptr());
        if (result != 0) throw py::error_already_set();
    }

    // A field whose value the template already holds: set only where there is no template.
    void set_constant(PyObject* name, py::handle value) {
        if (!from_template_) set(name, value);
    }

    // A kept field, set once only: a value that is the template's own needs no store, and an
    // exact str or int becomes the template's value for the next record.
    void set_kept(Kept field, PyObject* name, py::handle value) {
        if (!from_template_) return set(name, value);
        PyObject*& kept = factory->kept_values[static_cast<std::size_t>(field)];
        if (value.ptr() == kept) return;
        set(name, value);
        if (PyUnicode_CheckExact(value.ptr()) || PyLong_CheckExact(value.ptr())) {
            if (PyDict_SetItem(factory->record_template, name, value.ptr()) != 0)
                throw py::error_already_set();
            kept = value.ptr();
        }
    }

    // A field set once only: the template holds None for it already, so None needs no store.
    void set_once(PyObject* name, py::handle value) {
        if (!from_template_ || value.ptr() != Py_None) set(name, value);
    }

    // `self.<field>` right after it was set.
    py::object get(PyObject* name, py::handle stored) const {
        if (own_) return py::reinterpret_borrow<py::object>(stored);
        return attribute(record_, name);
    }

    const py::object& record() const { return record_; }
    // The record's dict where the fields are stored straight into it; empty otherwise.
    const py::object& stored_dict() const { return own_; }
    // True when a field is set by storing it in the record's dict, which runs no code.
    bool writes_own_dict() const { return static_cast<bool>(own_); }

  private:
    // The instance dict of a new record: a copy of the template, which holds every field in
    // the order they are set, so setting one replaces its value in place.
    static py::object own_dict(PyObject* record, bool& from_template) {
        PyObject** slot = _PyObject_GetDictPtr(record);
        if (slot == nullptr || *slot != nullptr) {
            return steal(PyObject_GenericGetDict(record, nullptr));
        }
        if (factory->record_template == nullptr) factory->record_template = make_record_template();
        *slot = PyDict_Copy(factory->record_template);
        if (*slot == nullptr) throw py::error_already_set();
        from_template = true;
        return py::reinterpret_borrow<py::object>(*slot);
    }

    py::object record_;
    py::object own_;
    bool from_template_ = false;
};

[[gnu::cold]] py::object level_name(int level) {
    py::object function = library_global(factory->get_level_name_name);
    py::object number = steal(PyLong_FromLong(level));
    if (function.ptr() == factory->get_level_name) {
        py::object names = library_global(factory->level_to_name);
        if (PyDict_CheckExact(names.ptr())) {
            PyObject* known = PyDict_GetItemWithError(names.ptr(), number.ptr());
            if (known == nullptr && PyErr_Occurred()) throw py::error_already_set();
            if (known != nullptr && known != Py_None)
                return py::reinterpret_borrow<py::object>(known);
        }
    }
    return call1(function, number);
}

// (filename, module) of a record, as LogRecord.__init__ derives them from the path.
[[gnu::cold]] std::pair<py::object, py::object> file_and_module(py::handle pathname) {
    try {
        py::object os_path = attribute(library_global(factory->os), factory->path);
        py::object basename = attribute(os_path, factory->basename_name);
        bool cacheable = PyUnicode_CheckExact(pathname.ptr()) &&
                         basename.ptr() == factory->basename &&
                         attribute(os_path, factory->splitext_name).ptr() == factory->splitext;
        if (cacheable) {
            PyObject* known = PyDict_GetItemWithError(factory->file_parts, pathname.ptr());
            if (known == nullptr && PyErr_Occurred()) throw py::error_already_set();
            if (known != nullptr) {
                return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(known, 0)),
                        py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(known, 1))};
            }
        }
        py::object filename = call1(basename, pathname);
        py::object module =
            call1(attribute(os_path, factory->splitext_name), filename)[py::int_(0)];
        if (cacheable) {
            if (PyDict_Size(factory->file_parts) >= kFilePartsLimit)
                PyDict_Clear(factory->file_parts);
            py::tuple parts = py::make_tuple(filename, module);
            if (PyDict_SetItem(factory->file_parts, pathname.ptr(), parts.ptr()) != 0)
                throw py::error_already_set();
        }
        return {filename, module};
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError) &&
            !error.matches(PyExc_AttributeError)) {
            throw;
        }
        return {py::reinterpret_borrow<py::object>(pathname),
                py::reinterpret_borrow<py::object>(factory->unknown_module)};
    }
}

bool plain_float(py::handle value) {
    return PyFloat_CheckExact(value.ptr()) && std::isfinite(PyFloat_AS_DOUBLE(value.ptr())) &&
           std::fabs(PyFloat_AS_DOUBLE(value.ptr())) < 0x1p52;
}

// int((ct - int(ct)) * 1000) + 0.0
py::object milliseconds(py::handle ct) {
    if (plain_float(ct)) {
        double seconds = PyFloat_AS_DOUBLE(ct.ptr());
        return steal(
            PyFloat_FromDouble(std::trunc((seconds - std::trunc(seconds)) * 1000.0) + 0.0));
    }
    py::object whole = steal(PyNumber_Long(ct.ptr()));
    py::object fraction = steal(PyNumber_Subtract(ct.ptr(), whole.ptr()));
    py::object scaled = steal(PyNumber_Multiply(fraction.ptr(), py::int_(1000).ptr()));
    py::object truncated = steal(PyNumber_Long(scaled.ptr()));
    return steal(PyNumber_Add(truncated.ptr(), py::float_(0.0).ptr()));
}

// (self.created - _startTime) * 1000
py::object since_start(py::handle created, py::handle start) {
    if (PyFloat_CheckExact(created.ptr()) && PyFloat_CheckExact(start.ptr())) {
        double elapsed = PyFloat_AS_DOUBLE(created.ptr()) - PyFloat_AS_DOUBLE(start.ptr());
        return steal(PyFloat_FromDouble(elapsed * 1000.0));
    }
    py::object elapsed = steal(PyNumber_Subtract(created.ptr(), start.ptr()));
    return steal(PyNumber_Multiply(elapsed.ptr(), py::int_(1000).ptr()));
}

[[gnu::cold]] void set_thread(RecordWriter& record) {
    if (!truthy(library_global(factory->log_threads))) {
        record.set(factory->thread, Py_None);
        record.set(factory->thread_name, Py_None);
        return;
    }
    py::object threading = library_global(factory->threading);
    record.set(factory->thread, call0(attribute(threading, factory->get_ident)));
    py::object function = attribute(threading, factory->current_thread);
    PyObject* known = utils::stock_threading::current_thread(function.ptr());  // Borrowed
    py::object current =
        known != nullptr ? py::reinterpret_borrow<py::object>(known) : call0(function);
    PyObject* name = utils::stock_threading::thread_name(current.ptr());  // Borrowed
    record.set(factory->thread_name, name != nullptr ? py::reinterpret_borrow<py::object>(name)
                                                     : attribute(current, factory->name));
}

py::object loaded_module(py::handle modules, PyObject* name) {
    if (PyDict_CheckExact(modules.ptr())) {
        PyObject* found = PyDict_GetItemWithError(modules.ptr(), name);
        if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(found != nullptr ? found : Py_None);
    }
    return call1(attribute(modules, factory->get), name);
}

[[gnu::cold]] void set_process_name(RecordWriter& record) {
    if (!truthy(library_global(factory->log_multiprocessing))) {
        record.set(factory->process_name, Py_None);
        return;
    }
    record.set(factory->process_name, factory->main_process);
    py::object modules = attribute(library_global(factory->sys), factory->modules);
    py::object multiprocessing = loaded_module(modules, factory->multiprocessing);
    if (multiprocessing.is_none()) return;
    try {
        py::object process = call0(attribute(multiprocessing, factory->current_process));
        record.set(factory->process_name, attribute(process, factory->name));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
}

bool has_attribute(py::handle object, PyObject* name) {
    PyObject* value = PyObject_GetAttr(object.ptr(), name);
    if (value != nullptr) {
        Py_DECREF(value);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

py::object process_id(py::handle os) {
    py::object getpid = attribute(os, factory->getpid_name);
    if (getpid.ptr() != factory->getpid) return call0(getpid);
    return py::reinterpret_borrow<py::object>(own_pid());
}

[[gnu::cold]] void set_process(RecordWriter& record) {
    bool wanted = truthy(library_global(factory->log_processes));
    py::object os = library_global(factory->os);
    if (wanted && has_attribute(os, factory->getpid_name)) {
        record.set(factory->process, process_id(os));
    } else {
        record.set(factory->process, Py_None);
    }
}

// Logger.makeRecord stores the extra fields straight into the instance dict, in the order of
// the dict they came in.
void add_extra(const RecordWriter& record, const RecordFields& fields) {
    py::object own = record.stored_dict();
    if (!own) own = steal(PyObject_GenericGetDict(record.record().ptr(), nullptr));
    if (PyDict_SetItem(own.ptr(), factory->extra_data, fields.data.ptr()) != 0 ||
        PyDict_SetItem(own.ptr(), factory->extra_tags, fields.tags.ptr()) != 0 ||
        PyDict_SetItem(own.ptr(), factory->extra_markdown, fields.markdown.ptr()) != 0) {
        throw py::error_already_set();
    }
}

// The record made from what the view read. While a step only reads, the view still holds for
// the next one; once a step had to call code (a level without a name, a file not seen before, a
// thread threading does not know yet), every later step reads the library afresh. The view is
// the caller's own copy, so that code cannot take its objects away.
class ViewedRecord {
  public:
    ViewedRecord(const LibraryView& view, RecordWriter& record) : view_(view), record_(record) {}

    void set_level_name(int level) {
        py::object number = steal(PyLong_FromLong(level));
        PyObject* known = PyDict_GetItemWithError(view_.level_names.ptr(), number.ptr());
        if (known == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (known != nullptr && known != Py_None) {
            record_.set_kept(Kept::levelname, factory->levelname, known);
            return;
        }
        general_ = true;
        record_.set_kept(Kept::levelname, factory->levelname, level_name(level));
    }

    void set_file_and_module(py::handle pathname) {
        if (!general_ && PyUnicode_CheckExact(pathname.ptr())) {
            PyObject* known = PyDict_GetItemWithError(factory->file_parts, pathname.ptr());
            if (known == nullptr && PyErr_Occurred()) throw py::error_already_set();
            if (known != nullptr) {
                record_.set_kept(Kept::filename, factory->filename, PyTuple_GET_ITEM(known, 0));
                record_.set_kept(Kept::module, factory->module, PyTuple_GET_ITEM(known, 1));
                return;
            }
        }
        general_ = true;
        auto [filename, module] = file_and_module(pathname);
        record_.set_kept(Kept::filename, factory->filename, filename);
        record_.set_kept(Kept::module, factory->module, module);
    }

    py::object start_time() const {
        return general_ ? library_global(factory->start_time) : view_.start_time;
    }

    void set_thread() {
        if (general_) return logs::set_thread(record_);
        if (!view_.log_threads) {
            record_.set(factory->thread, Py_None);
            record_.set(factory->thread_name, Py_None);
            return;
        }
        unsigned long ident = PyThread_get_thread_ident();
        if (ident == PYTHREAD_INVALID_THREAD_ID) return logs::set_thread(record_);
        py::object number = steal(PyLong_FromUnsignedLong(ident));
        record_.set(factory->thread, number);
        utils::stock_threading::NamedThread known = utils::stock_threading::current_thread_named(
            view_.current_thread.ptr(), number.ptr());  // Borrowed
        py::object current;
        PyObject* name = known.name;
        if (known.thread != nullptr) {
            current = py::reinterpret_borrow<py::object>(known.thread);
        } else {
            general_ = true;
            current = call0(view_.current_thread);
            name = utils::stock_threading::thread_name(current.ptr());  // Borrowed
        }
        if (name == nullptr) general_ = true;
        record_.set_kept(Kept::thread_name, factory->thread_name,
                         name != nullptr ? py::reinterpret_borrow<py::object>(name)
                                         : attribute(current, factory->name));
    }

    void set_process_name() {
        if (general_) return logs::set_process_name(record_);
        // multiprocessing is not loaded, so the process is the main one.
        record_.set_kept(Kept::process_name, factory->process_name,
                         view_.log_multiprocessing ? factory->main_process : Py_None);
    }

    void set_process() {
        if (general_) return logs::set_process(record_);
        record_.set_kept(Kept::process, factory->process,
                         view_.log_processes && view_.has_getpid ? own_pid() : Py_None);
    }

  private:
    const LibraryView& view_;
    RecordWriter& record_;
    bool general_ = false;
};

// A record as LogRecord's own __new__ makes it, before its __init__ runs.
py::object new_record() {
    auto* type = reinterpret_cast<PyTypeObject*>(factory->record_class);
    py::tuple no_arguments;
    return steal(type->tp_new(type, no_arguments.ptr(), nullptr));
}

// The general build below while the view holds: the same steps, in the same order, reading the
// view.
py::object build_viewed_record(const LibraryView& view, RecordWriter& record,
                               const RecordFields& fields) {
    py::object ct = call0(view.time_function);
    ViewedRecord viewed(view, record);
    record.set_kept(Kept::name, factory->name, fields.name);
    record.set(factory->msg, fields.msg);
    record.set_constant(factory->args, py::tuple());
    viewed.set_level_name(fields.level);
    record.set_kept(Kept::levelno, factory->levelno, steal(PyLong_FromLong(fields.level)));
    record.set_kept(Kept::pathname, factory->pathname, fields.pathname);
    viewed.set_file_and_module(fields.pathname);
    record.set_constant(factory->exc_info, Py_None);
    record.set_constant(factory->exc_text, Py_None);
    record.set_once(factory->stack_info, fields.stack_info);
    record.set(factory->lineno, fields.lineno);
    record.set_kept(Kept::func_name, factory->func_name, fields.func_name);
    record.set(factory->created, ct);
    record.set(factory->msecs, milliseconds(ct));
    record.set(factory->relative_created,
               since_start(record.get(factory->created, ct), viewed.start_time()));
    viewed.set_thread();
    viewed.set_process_name();
    viewed.set_process();
    add_extra(record, fields);
    return record.record();
}

// LogRecord.__init__'s steps, each reading the library as its code reads it.
[[gnu::cold]] py::object build_general_record(RecordWriter& record, const RecordFields& fields) {
    py::object ct = call0(attribute(library_global(factory->time), factory->time));
    record.set(factory->name, fields.name);
    record.set(factory->msg, fields.msg);
    record.set_constant(factory->args, py::tuple());
    record.set(factory->levelname, level_name(fields.level));
    record.set(factory->levelno, steal(PyLong_FromLong(fields.level)));
    record.set(factory->pathname, fields.pathname);
    auto [filename, module] = file_and_module(fields.pathname);
    record.set(factory->filename, filename);
    record.set(factory->module, module);
    record.set_constant(factory->exc_info, Py_None);
    record.set_constant(factory->exc_text, Py_None);
    record.set_once(factory->stack_info, fields.stack_info);
    record.set(factory->lineno, fields.lineno);
    record.set(factory->func_name, fields.func_name);
    record.set(factory->created, ct);
    record.set(factory->msecs, milliseconds(ct));
    record.set(factory->relative_created,
               since_start(record.get(factory->created, ct), library_global(factory->start_time)));
    set_thread(record);
    set_process_name(record);
    set_process(record);
    add_extra(record, fields);
    return record.record();
}

}  // namespace

void take_record_factory() {
    py::object logging = py::reinterpret_borrow<py::object>(logging_module());
    py::object record_class = logging.attr("LogRecord");
    py::object init = record_class.attr("__dict__")["__init__"];
    py::object os_path = py::module_::import("os.path");
    auto kept = [](py::object value) { return value.release().ptr(); };
    factory = new Factory{
        {
            kept(init.attr("__globals__")),
            kept(py::module_::import("time").attr("time")),
            kept(logging.attr("getLevelName")),
            kept(os_path.attr("basename")),
            kept(os_path.attr("splitext")),
            kept(py::module_::import("os").attr("getpid")),
        },
        kept(record_class),
        kept(init),
    };
    pthread_atfork(nullptr, nullptr, &forget_pid);
    utils::stock_threading::take_stock();
    take_library_view(*factory);
}

py::object record_field(py::handle record, PyObject* name) {
    auto* type = reinterpret_cast<PyTypeObject*>(factory->record_class);
    // Plain lookup on a LogRecord with no class attribute of a field's name finds the field in
    // the instance dict, or falls to the general lookup when it is not there.
    if (Py_TYPE(record.ptr()) == type && type->tp_getattro == PyObject_GenericGetAttr &&
        fields_are_plain()) {
        PyObject** slot = _PyObject_GetDictPtr(record.ptr());
        if (slot != nullptr && *slot != nullptr) {
            PyObject* value = PyDict_GetItemWithError(*slot, name);  // Borrowed
            if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
            if (PyErr_Occurred()) throw py::error_already_set();
        }
    }
    return attribute(record, name);
}

bool standard_record_factory(py::handle logger) {
    if (!kept_resolves_to<LoggerReads>(logger, &LoggerReads::stock_make_record,
                                       record_names().make_record, known_methods().make_record)) {
        return false;
    }
    PyObject* current = PyDict_GetItemWithError(factory->globals, factory->record_factory);
    if (current != factory->record_class) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(factory->record_class);
    return Py_IS_TYPE(factory->record_class, &PyType_Type) &&
           type->tp_new == PyBaseObject_Type.tp_new &&
           type->tp_setattro == PyObject_GenericSetAttr &&
           _PyType_Lookup(type, factory->init_name) == factory->init;
}

py::object build_record(const RecordFields& fields) {
    // Made first, as Logger.makeRecord makes it: making it can start a collection, and so run
    // any code, which the view is then read after. Only a record whose fields go straight into
    // its dict uses the view, since any other setting of a field runs code.
    RecordWriter record(new_record());
    if (record.writes_own_dict()) {
        if (std::optional<LibraryView> view = library_view()) {
            return build_viewed_record(*view, record, fields);
        }
    }
    return build_general_record(record, fields);
}

}  // namespace tamberlox::keldro::logs
