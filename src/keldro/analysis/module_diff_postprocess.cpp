// Post-processing of the collected changes: the two log records that describe them, clipping at
// the running line, and the order in which a reload applies them.
#include <pybind11/gil_safe_call_once.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/cached_import.hpp"
#include "keldro/analysis/module_diff.hpp"
#include "keldro/analysis/module_diff_names.hpp"

namespace tamberlox::keldro::analysis::diff {

namespace {

constexpr int kInfoLevel = 20;

// The log front end's classes and the `info` the facade was built with.
struct LogClasses {
    py::object facade;
    py::object manager;
    py::object info;
};

const LogClasses& log_classes() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<LogClasses> storage;
    return storage
        .call_once_and_store_result([] {
            py::module_ logs = py::module_::import("tamberlox.keldro.foundation.logs");
            py::object facade = logs.attr("LoggerFacade");
            return LogClasses{facade, logs.attr("LogManager"), facade.attr("__dict__")["info"]};
        })
        .get_stored();
}

// True only where the facade's own `info` would drop an info record before building anything:
// then the described changes would go nowhere. Any other logger gets every record.
bool info_dropped(py::handle logger) {
    const LogClasses& classes = log_classes();
    PyTypeObject* type = Py_TYPE(logger.ptr());
    if (reinterpret_cast<PyObject*>(type) != classes.facade.ptr()) return false;
    const py::object& info_name = names().info;
    if (_PyType_Lookup(type, info_name.ptr()) != classes.info.ptr()) return false;
    PyObject** slot = _PyObject_GetDictPtr(logger.ptr());
    if (slot != nullptr && *slot != nullptr && PyDict_GetItem(*slot, info_name.ptr()) != nullptr) {
        return false;
    }
    py::object manager = attribute(logger, names().manager);
    if (!Py_IS_TYPE(manager.ptr(), reinterpret_cast<PyTypeObject*>(classes.manager.ptr()))) {
        return false;
    }
    return kInfoLevel < attribute(manager, names().level).cast<int>();
}

// The two records of one post-processing describe mostly the same changes; a change or node
// that this module's own methods described once is not described again. Each entry holds its
// key, so no address is reused while the memo lives.
class Descriptions {
  public:
    py::dict of(py::handle changes) {
        py::dict record;
        py::object change_class = attribute(differ_module(), names().change_class);
        // The bound class method is made only where it is called.
        bool own_node_text = is_own_node_text(change_class);
        py::object node_text_method =
            own_node_text ? py::object() : attribute(change_class, names().node_text_method);
        for (auto item : py::dict(py::reinterpret_borrow<py::object>(changes))) {
            py::object text =
                own_node_text ? remembered_node_text(item.first) : node_text_method(item.first);
            py::object described = remembered_description(item.second);
            if (PyDict_SetItem(record.ptr(), text.ptr(), described.ptr()) != 0) {
                throw py::error_already_set();
            }
        }
        return record;
    }

  private:
    struct Entry {
        py::object key;
        py::object text;
    };
    using Memo = std::unordered_map<PyObject*, Entry>;

    static const py::object* find(const Memo& memo, py::handle key) {
        auto found = memo.find(key.ptr());
        return found == memo.end() ? nullptr : &found->second.text;
    }

    static void remember(Memo& memo, py::handle key, const py::object& text) {
        memo.emplace(key.ptr(), Entry{py::reinterpret_borrow<py::object>(key), text});
    }

    py::object remembered_node_text(py::handle node) {
        if (const py::object* text = find(nodes_, node)) return *text;
        py::object text = node_text(node);
        remember(nodes_, node, text);
        return text;
    }

    py::object remembered_description(py::handle change) {
        if (const py::object* text = find(changes_, change)) return *text;
        std::optional<py::str> own = describe_own(change, true);
        if (!own) return describe_record(change, true);
        remember(changes_, change, *own);
        return *own;
    }

    Memo nodes_;
    Memo changes_;
};

void log_described(py::handle logger, const py::object& message, py::handle changes,
                   Descriptions& descriptions) {
    if (info_dropped(logger)) return;
    log_info(logger, message, descriptions.of(changes));
}

struct SortEntry {
    py::object key;
    py::object node;
    py::object change;
};

// By the record's (group, line): unpositioned nodes, then deletions, then the rest, each by
// line; stable, so ties keep the order in which their nodes were first recorded.
void sort_changes(py::dict& changes) {
    std::vector<SortEntry> entries;
    entries.reserve(changes.size());
    for (auto item : changes) {
        py::object node = py::reinterpret_borrow<py::object>(item.first);
        py::object change = py::reinterpret_borrow<py::object>(item.second);
        entries.push_back({record_sort_key(change, node), node, change});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const SortEntry& a, const SortEntry& b) {
        int less = PyObject_RichCompareBool(a.key.ptr(), b.key.ptr(), Py_LT);
        if (less < 0) throw py::error_already_set();
        return less == 1;
    });
    changes.clear();
    for (const SortEntry& entry : entries) {
        if (PyDict_SetItem(changes.ptr(), entry.node.ptr(), entry.change.ptr()) != 0) {
            throw py::error_already_set();
        }
    }
}

}  // namespace

py::dict describe_changes(py::handle changes) {
    Descriptions descriptions;
    return descriptions.of(changes);
}

// Keeps only what lies wholly above the running line: a change there cannot disturb it.
void clip(py::handle self, py::handle clip_line) {
    py::dict changes = attribute(self, names().changes);
    py::object covers =
        common::cached_import<"tamberlox.keldro.utils.ast_utils">().attr("node_contains_line");
    for (py::handle node : py::list(changes)) {
        py::object line = attribute_or_none(node, names().lineno);
        if (line.is_none()) continue;
        if (py::bool_(covers(clip_line, node)) || line >= clip_line) {
            if (PyDict_DelItem(changes.ptr(), node.ptr()) != 0) throw py::error_already_set();
        }
    }
}

void postprocess(py::handle self) {
    py::object logger = attribute(self, names().logger);
    Descriptions descriptions;
    log_described(logger, names().postprocessing, attribute(self, names().changes), descriptions);
    py::object clip_line = self.attr("clip_line");
    if (!clip_line.is_none() && py::bool_(clip_line)) clip(self, clip_line);
    py::dict changes = attribute(self, names().changes);
    sort_changes(changes);
    log_described(logger, names().processed, changes, descriptions);
}

}  // namespace tamberlox::keldro::analysis::diff
