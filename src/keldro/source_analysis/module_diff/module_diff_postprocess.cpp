// Post-processing of the collected changes: the two log records that describe them, clipping at
// the running line, and the order in which a reload applies them.
#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "keldro/source_analysis/module_diff/module_diff.hpp"

namespace tamberlox::keldro::analysis::diff {

namespace {

using common::interned;

// change.describe(sanitize=True), the flag given by position as the record classes declare it.
py::object sanitized_description(py::handle change) {
    return call_method(change, interned<"describe">(), py::handle(Py_True));
}

// The two records of one post-processing describe the same changes, the second the ones left
// after clipping, in their new order: each change is described once, for both.
class Descriptions {
  public:
    explicit Descriptions(py::handle changes) {
        py::object node_text =
            differ_module().attr(interned<"Change">()).attr(interned<"node_text">());
        for (auto [node, change] : py::dict(py::reinterpret_borrow<py::object>(changes))) {
            py::object text = call_with(node_text, node);
            py::object described = sanitized_description(change);
            index_.emplace(node.ptr(), entries_.size());
            entries_.push_back({py::reinterpret_borrow<py::object>(node),
                                py::reinterpret_borrow<py::object>(change), std::move(text),
                                std::move(described)});
        }
    }

    // describe_changes of the changes described, in their order.
    py::dict all() const {
        py::dict record;
        for (const Entry& entry : entries_) record[entry.text] = entry.described;
        return record;
    }

    // describe_changes of `changes`, taking the texts made before for the same change under the
    // same node.
    py::dict of(py::handle changes) const {
        py::dict record;
        py::object node_text;
        for (auto [node, change] : py::dict(py::reinterpret_borrow<py::object>(changes))) {
            auto found = index_.find(node.ptr());
            if (found != index_.end() && entries_[found->second].change.is(change)) {
                const Entry& entry = entries_[found->second];
                record[entry.text] = entry.described;
                continue;
            }
            if (!node_text) {
                node_text =
                    differ_module().attr(interned<"Change">()).attr(interned<"node_text">());
            }
            py::object text = call_with(node_text, node);
            record[text] = sanitized_description(change);
        }
        return record;
    }

  private:
    struct Entry {
        py::object node;  // held, so that no other node takes its address meanwhile
        py::object change;
        py::object text;
        py::object described;
    };

    std::vector<Entry> entries_;
    std::unordered_map<PyObject*, std::size_t> index_;
};

struct SortEntry {
    py::object key;
    py::object node;
    py::object change;
};

// By the record's sort_key(node), (group, line): unpositioned nodes, then deletions, then the
// rest, each by line; stable, so ties keep the order in which their nodes were first recorded.
void sort_changes(py::dict& changes) {
    std::vector<SortEntry> entries;
    entries.reserve(changes.size());
    for (auto [node, change] : changes) {
        entries.push_back({call_method(change, interned<"sort_key">(), node),
                           py::reinterpret_borrow<py::object>(node),
                           py::reinterpret_borrow<py::object>(change)});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const SortEntry& a, const SortEntry& b) {
        return common::checked(PyObject_RichCompareBool(a.key.ptr(), b.key.ptr(), Py_LT)) == 1;
    });
    changes.clear();
    for (const SortEntry& entry : entries) {
        common::checked(PyDict_SetItem(changes.ptr(), entry.node.ptr(), entry.change.ptr()));
    }
}

}  // namespace

py::dict describe_changes(py::handle changes) {
    return Descriptions(changes).all();
}

// Keeps only what lies wholly above the running line: a change there cannot disturb it.
void clip(py::handle self, py::handle clip_line) {
    py::dict changes = self.attr(interned<"changes">());
    py::object covers =
        common::cached_import<"tamberlox.keldro.utils.ast_utils">().attr("node_contains_line");
    for (py::handle node : py::list(changes)) {
        py::object line = attribute_or_none(node, interned<"lineno">());
        if (line.is_none()) continue;
        if (py::bool_(covers(clip_line, node)) || line >= clip_line) {
            common::checked(PyDict_DelItem(changes.ptr(), node.ptr()));
        }
    }
}

void postprocess(py::handle self) {
    py::object logger = self.attr(interned<"logger">());
    Descriptions descriptions(self.attr(interned<"changes">()));
    logger.attr(interned<"info">())("Postprocessing changes", py::arg("data") = descriptions.all());
    py::object clip_line = self.attr(interned<"clip_line">());
    if (!clip_line.is_none() && py::bool_(clip_line)) clip(self, clip_line);
    py::dict changes = self.attr(interned<"changes">());
    sort_changes(changes);
    logger.attr(interned<"info">())("Processed changes",
                                    py::arg("data") = descriptions.of(changes));
}

}  // namespace tamberlox::keldro::analysis::diff
