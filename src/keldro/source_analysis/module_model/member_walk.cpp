// The lazy walk over a container's descendants: first all of its children, then, child by
// child, everything below each child container. Redefinitions are not walked.
#include <pybind11/pybind11.h>

#include <vector>

#include "keldro/source_analysis/module_model/module_model.hpp"

namespace tamberlox::keldro::analysis::model {

namespace {

class MemberWalk {
  public:
    explicit MemberWalk(py::object root) : root_(std::move(root)) {}

    py::object next() {
        if (!root_.is_none()) {
            enter(root_);
            root_ = py::none();
        }
        while (!frames_.empty()) {
            Frame& frame = frames_.back();
            if (!frame.descending) {
                if (frame.index < frame.children.size()) return frame.children[frame.index++];
                frame.descending = true;
                frame.index = 0;
                continue;
            }
            if (frame.index == frame.children.size()) {
                frames_.pop_back();
                continue;
            }
            py::object child = frame.children[frame.index++];
            // `frame` may move when the stack grows.
            if (is_container(child)) enter(child);
        }
        throw py::stop_iteration();
    }

  private:
    struct Frame {
        std::vector<py::object> children;
        std::size_t index = 0;
        bool descending = false;
    };

    void enter(const py::object& container) {
        Frame frame;
        py::dict members = container.attr("members");
        frame.children.reserve(members.size());
        for (auto item : members)
            frame.children.push_back(py::reinterpret_borrow<py::object>(item.second));
        frames_.push_back(std::move(frame));
    }

    py::object root_;
    std::vector<Frame> frames_;
};

}  // namespace

void bind_member_walk(py::module_& m) {
    py::object walk_type = py::class_<MemberWalk>(m, "MemberWalk", py::module_local())
                               .def("__iter__", [](py::object self) { return self; })
                               .def("__next__", &MemberWalk::next);
    // Only walk() hands the type out, so the module's namespace keeps the model's own names;
    // the type then needs a reference of its own, held for the interpreter's lifetime.
    walk_type.inc_ref();
    py::delattr(m, "MemberWalk");
}

py::object walk_members(py::object container) {
    return py::cast(MemberWalk(std::move(container)));
}

}  // namespace tamberlox::keldro::analysis::model
