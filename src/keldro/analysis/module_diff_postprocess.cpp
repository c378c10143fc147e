// Post-processing of the collected changes: the two log records that describe them, clipping at
// the running line, and the order in which a reload applies them.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/cached_import.hpp"
#include "keldro/analysis/module_diff.hpp"
#include "keldro/analysis/module_diff_names.hpp"

namespace tamberlox::keldro::analysis::diff {

namespace {

// Texts remembered by the identity of what they describe. Each entry holds its key, so no
// address is reused while the memo lives. A diff mostly describes a handful of changes, found by
// a scan of one small array; past that, an index by address keeps the look-up constant.
class IdentityMemo {
  public:
    const py::object* find(py::handle key) const {
        if (index_.empty()) {
            for (const Entry& entry : entries_) {
                if (entry.key.ptr() == key.ptr()) return &entry.text;
            }
            return nullptr;
        }
        auto found = index_.find(key.ptr());
        return found == index_.end() ? nullptr : &entries_[found->second].text;
    }

    // For a key not found: nothing is remembered twice.
    void remember(py::handle key, const py::object& text) {
        entries_.push_back(Entry{py::reinterpret_borrow<py::object>(key), text});
        if (entries_.size() <= kScanned) return;
        if (index_.empty()) {
            for (std::size_t at = 0; at < entries_.size(); ++at) {
                index_.emplace(entries_[at].key.ptr(), at);
            }
        } else {
            index_.emplace(key.ptr(), entries_.size() - 1);
        }
    }

  private:
    static constexpr std::size_t kScanned = 16;

    struct Entry {
        py::object key;
        py::object text;
    };

    std::vector<Entry> entries_;
    std::unordered_map<PyObject*, std::size_t> index_;
};

// The two records of one post-processing describe mostly the same changes; a change or node
// that this module's own methods described once is not described again.
class Descriptions {
  public:
    py::dict of(py::handle changes) {
        py::dict record;
        py::object change_class = module_attribute(differ_module(), names().change_class);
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
    py::object remembered_node_text(py::handle node) {
        if (const py::object* text = nodes_.find(node)) return *text;
        py::object text = node_text(node);
        nodes_.remember(node, text);
        return text;
    }

    py::object remembered_description(py::handle change) {
        if (const py::object* text = changes_.find(change)) return *text;
        std::optional<py::str> own = describe_own(change, true);
        if (!own) return describe_record(change, true);
        changes_.remember(change, *own);
        return *own;
    }

    IdentityMemo nodes_;
    IdentityMemo changes_;
};

void log_described(py::handle logger, const py::object& message, py::handle changes,
                   Descriptions& descriptions) {
    // Where the facade's own `info` would drop the record, the described changes go nowhere.
    if (logs::own_facade_drops(names().info.ptr(), logger.ptr())) return;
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
    // A diff of a small edit mostly has one change, which needs no ordering and no buffer.
    if (entries.size() > 1) {
        std::stable_sort(entries.begin(), entries.end(),
                         [](const SortEntry& a, const SortEntry& b) {
                             int less = PyObject_RichCompareBool(a.key.ptr(), b.key.ptr(), Py_LT);
                             if (less < 0) throw py::error_already_set();
                             return less == 1;
                         });
    }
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
    py::object clip_line = attribute(self, names().clip_line);
    if (!clip_line.is_none() && py::bool_(clip_line)) clip(self, clip_line);
    py::dict changes = attribute(self, names().changes);
    sort_changes(changes);
    log_described(logger, names().processed, changes, descriptions);
}

}  // namespace tamberlox::keldro::analysis::diff
