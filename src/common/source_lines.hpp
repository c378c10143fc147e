// A source text split into lines as the tokenizer counts them: each line is ended by "\n",
// "\r\n" or a lone "\r" and keeps its ending; the last line may have none. That is what
// io.StringIO(text, newline="").readlines() gives, without the stream's copy of the text.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::common {

namespace py = pybind11;

// The lines of `text`, a new list of exact str. A text of a str subclass is split by the stream
// itself, whose answer it then is.
py::list source_lines(py::handle text);

// The text of a source file's bytes as the interpreter's import reads them: decoded in the
// encoding its first two lines declare, else as UTF-8, with `errors` as the decoder's error
// handler, a leading byte order mark dropped, and every line end ("\r\n" or a lone "\r") made
// "\n", so a change of line endings alone changes no line. An unknown declared encoding, or
// one a byte order mark contradicts, raises the SyntaxError the interpreter's import raises.
py::str source_text(py::handle data, const char* errors = "strict");

}  // namespace tamberlox::common
