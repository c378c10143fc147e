// The IDE client's connection, the decisions of its thread body (whose blocking calls are in
// `tamberlox.ide_io`), and the exit step that ends the link before the interpreter finalises.
#pragma once

#include <pybind11/pybind11.h>

#include "common/pyclass.hpp"

namespace tamberlox::keldro::ide {

namespace py = pybind11;

// Adds `Connection`, `open_connection`, `run` and `send` to the client's class, and registers
// the exit step in threading's shutdown.
void add_connection(common::ClassBuilder& client_class, py::module_& m);

// Called by every new client: the exit step ends the threads of the clients it remembers.
void remember_client(py::handle client);

// Imports what a connection's steps look up (the socket module's names), so that a client that
// will connect has them before its thread starts; a run without an IDE port never imports them.
void prepare_connection_lookups();

}  // namespace tamberlox::keldro::ide
