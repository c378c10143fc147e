// The fixed vocabulary from which the sanitiser draws its pseudonyms. Plain data: the n-th
// distinct name of a run always gets the same word.
#pragma once

#include <span>
#include <string_view>

namespace pybind11 {
class module_;
}

namespace tamberlox::keldro {

// The 20 dessert words followed by 2000 further words: 2020 entries, some of them repeated.
std::span<const std::string_view> pseudonym_words();

// Body of the module tamberlox.keldro.telemetry.pseudonym_words: `dessert_words` and
// `pseudonym_words` as lists of text.
void init_telemetry_pseudonym_words(pybind11::module_& m);

}  // namespace tamberlox::keldro
