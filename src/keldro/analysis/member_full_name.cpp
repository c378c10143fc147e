// Member.full_name reads `name` and `parent` of each member up to the root and joins the names
// with dots. Here the same walk without the calls through the properties: each step still reads
// `parent` and the fields behind `name` as attributes, so only the property layers go; a class
// that answers `full_name` or `name` with anything else is read as usual.
#include "keldro/analysis/member_full_name.hpp"

#include <vector>

#include "keldro/analysis/model_stock.hpp"
#include "keldro/analysis/raw_methods.hpp"
#include "keldro/analysis/text_sum.hpp"

namespace tamberlox::keldro::analysis::model {

namespace {

struct Names {
    PyObject* full_name = interned_name("full_name");
    PyObject* parent = interned_name("parent");
    PyObject* dot = interned_name(".");
};

const Names& names() {
    static const Names* made = new Names();
    return *made;
}

// The root's name, then "." and the name of each member down to `member`, added as the
// property adds them.
py::object joined_downward(const std::vector<py::object>& upward) {
    std::vector<py::handle> parts;
    parts.reserve(upward.size() * 2);
    for (auto name = upward.rbegin(); name != upward.rend(); ++name) {
        if (!parts.empty()) parts.emplace_back(names().dot);
        parts.emplace_back(*name);
    }
    return text_sum(parts);
}

}  // namespace

py::object member_full_name(py::handle member) {
    const Names& n = names();
    if (!reads_stock_full_name(member)) return attribute(member, n.full_name);
    std::vector<py::object> upward;
    py::object current = py::reinterpret_borrow<py::object>(member);
    for (;;) {
        upward.push_back(member_name(current));
        py::object parent = attribute(current, n.parent);
        if (parent.is_none()) break;
        current = std::move(parent);
    }
    return joined_downward(upward);
}

}  // namespace tamberlox::keldro::analysis::model
