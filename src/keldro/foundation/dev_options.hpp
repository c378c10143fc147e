// The production answer of the developer options, for readers on hot paths.
#pragma once

namespace tamberlox::keldro {

// True while the module's `get_dev_options` and `DevOptions` are the ones it was made with:
// every call then answers the production values (sanitize on, no test kind, ...), which a reader
// may use without the call. A test that patches either is seen at once.
bool dev_options_are_production();

}  // namespace tamberlox::keldro
