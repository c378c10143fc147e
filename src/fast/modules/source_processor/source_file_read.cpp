// The module source reads its file through the module model's private reader, which keeps the
// snapshot for the model built from the bytes: the file is read and digested once per load, and
// the model's cache entry judges staleness on the very bytes that were parsed.
#include "fast/modules/source_processor/source_processor.hpp"

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "common/source_lines.hpp"

namespace tamberlox::fast::source_processor {

namespace {

const py::object& model_module() {
    return common::cached_import<"tamberlox.keldro.source_analysis.module_model">();
}

}  // namespace

py::object SourceFileRead::bytes() {
    py::object data = model_module().attr(common::interned<"_read_source_file">())(path_);
    pending_ = true;
    if (!data.is_none()) return data;
    return path_.attr(common::interned<"read_bytes">())();
}

py::object SourceFileRead::text() {
    return common::source_text(bytes());
}

SourceFileRead::~SourceFileRead() {
    if (!pending_) return;
    // May run while an error unwinds the load: that error stays as it is, and a failure to drop
    // the snapshot only leaves it for the next read of this thread to replace.
    common::PendingErrorGuard keep_error;
    try {
        model_module().attr(common::interned<"_drop_source_read">())(path_);
    } catch (py::error_already_set&) {
    } catch (...) {
    }
}

}  // namespace tamberlox::fast::source_processor
