#include "fast/frames/injector/injected_templates.hpp"

#include <initializer_list>
#include <string_view>

namespace tamberlox::fast::frames {

namespace {

struct Line {
    int indent;
    std::string text;
};

// The raw framing of a template: a leading newline, `margin` blanks before every line, and a
// last line holding only the margin.
std::string framed(int margin, std::initializer_list<Line> lines) {
    std::string text = "\n";
    for (const Line& line : lines) {
        text.append(static_cast<std::size_t>(margin), ' ');
        if (!line.text.empty()) text.append(static_cast<std::size_t>(line.indent), ' ');
        text += line.text;
        text += '\n';
    }
    text.append(static_cast<std::size_t>(margin), ' ');
    return text;
}

std::string quoted(std::string_view text) {
    return "'" + std::string(text) + "'";
}

std::string mode_test(const FrameNames& frame, const std::string& value) {
    return "locals()[" + quoted(frame.mode) + "] == " + quoted(value) + ":";
}

}  // namespace

std::string function_prologue(const FrameNames& frame, const HookReferences& hooks,
                              const FunctionPrologueValues& values) {
    const std::string& handler =
        values.is_async ? hooks.method_handler_async : hooks.method_handler;
    const std::string await = values.is_async ? "await" : "";
    return framed(12,
                  {
                      {0, "if " + quoted(frame.mode) + " in locals():"},
                      {4, "if " + mode_test(frame, frame.restart)},
                      {8, "__kv_result__ = " + await + " " + handler + "([" + values.args + "], {" +
                              values.kwargs + "}, locals().get(" + quoted(frame.mementos) + "))"},
                      {8, "return __kv_result__"},
                      {4, "elif " + mode_test(frame, frame.drop)},
                      {8, "return None;"},
                      {0, hooks.on_frame_start + "(" + values.file_literal + ", " +
                              std::to_string(values.first) + ", " + values.last + ", " +
                              quoted(values.name) + ", locals())"},
                  });
}

std::string module_prologue(const FrameNames& frame, const HookReferences& hooks,
                            const std::string& file_literal) {
    return framed(
        12, {
                {0, "if " + quoted(frame.mode) + " in locals():"},
                {3, "if " + mode_test(frame, frame.restart)},
                {6, "__kv_result__ = " + hooks.module_handler + "()"},
                {6, "if __kv_result__ is None:"},
                {9, "while True:"},
                {12, hooks.sleep + "()"},
                {6, "globals().update(__kv_result__.__dict__)"},
                {6, hooks.return_from_module + "()"},
                {3, "elif " + mode_test(frame, frame.drop)},
                {6, hooks.return_from_module + "()"},
                {0, hooks.on_frame_start + "(" + file_literal + ", 0, 1000000, 'None', locals())"},
            });
}

std::string exception_guard(const HookReferences& hooks) {
    return framed(
        8, {
               {0, "try:"},
               {4, "pass"},
               {0, "except Exception as e:"},
               {4, "__exc_type__, __kv_exception__, __exc_tb__ = " + hooks.sys + ".exc_info()"},
               {0, ""},
               {0, "if locals().get(\"__kv_exception__\"):"},
               {4, "if " + hooks.on_exception + "(__kv_exception__, __exc_tb__):"},
               {8, "import threading"},
               {8, "while True:"},
               {12, hooks.sleep + "()"},
               {12, "if not " + hooks.get_current_exception + "(threading.current_thread()):"},
               {16, "raise __kv_exception__"},
               {4, "else:"},
               {8, "raise __kv_exception__"},
           });
}

std::string scope_expression(const HookReferences& hooks, const std::string& source_literal,
                             const std::string& scope_literal) {
    return "eval(" + source_literal + ", " + hooks.get_frame_scope + "(" + scope_literal + "))";
}

}  // namespace tamberlox::fast::frames
