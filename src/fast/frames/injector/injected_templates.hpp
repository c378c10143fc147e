// The text of the code that the injector inserts into the developer's functions and modules:
// the function prologue, the module prologue, the exception guard and the comprehension scope
// expression. Each is assembled from fixed pieces and the values of the node being instrumented;
// the injector dedents and parses the text and keeps only the parsed statements.
#pragma once

#include <string>

namespace tamberlox::fast::frames {

// The frame-local names and mode values that the frame runtime and the prologues share.
struct FrameNames {
    std::string mode;      // "__kv_mode__"
    std::string mementos;  // "__mementos__"
    std::string restart;   // "Restart"
    std::string drop;      // "Drop"
};

// The qualified references ("__kv__." + hook name) of the hooks that generated code calls.
struct HookReferences {
    std::string method_handler;
    std::string method_handler_async;
    std::string module_handler;
    std::string return_from_module;
    std::string on_frame_start;
    std::string sys;
    std::string on_exception;
    std::string sleep;
    std::string get_current_exception;
    std::string get_frame_scope;
};

struct FunctionPrologueValues {
    bool is_async = false;
    std::string args;          // the positional list's items, "a, b, *args"
    std::string kwargs;        // the keyword dict's items, "'c': c, **kw"
    std::string file_literal;  // the file as a quoted literal
    long first = 0;
    std::string last;  // a decimal number or "None"
    std::string name;
};

// Every template's raw text starts with a newline and carries a common indentation, which the
// injector's dedent step removes.
std::string function_prologue(const FrameNames& frame, const HookReferences& hooks,
                              const FunctionPrologueValues& values);
std::string module_prologue(const FrameNames& frame, const HookReferences& hooks,
                            const std::string& file_literal);
std::string exception_guard(const HookReferences& hooks);
// Both arguments are quoted string literals, so any text of the comprehension survives.
std::string scope_expression(const HookReferences& hooks, const std::string& source_literal,
                             const std::string& scope_literal);

}  // namespace tamberlox::fast::frames
