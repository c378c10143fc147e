// What other modules need to know of the per-file pickle cache's entries.
#pragma once

namespace tamberlox::keldro::utils {

// Set on an entry whose recorded modification time cannot vouch for its content (it was made
// within a clock tick of a write, or from text older than the file): its staleness is then
// always judged by the content digest.
inline constexpr const char* kUnvouchedTimeAttribute = "_recent_write";

}  // namespace tamberlox::keldro::utils
