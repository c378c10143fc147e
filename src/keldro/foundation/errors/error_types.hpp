// The system's exception types for C++ code. Each mirrors the Python class of the same name in
// tamberlox.keldro.foundation.errors; the translator registered by that module turns one that
// reaches the interpreter into an instance of the Python class, so C++ code can simply
// `throw errors::ReloaderMessageError("...")`.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace tamberlox::keldro::errors {

// Common base, so C++ callers can catch every system error at once (the Python classes all
// derive from Exception).
class Error : public std::exception {
  public:
    const char* what() const noexcept override { return text_.c_str(); }

  protected:
    explicit Error(std::string text) : text_(std::move(text)) {}

  private:
    std::string text_;
};

// A failure of the system that user_code never takes for the developer's error.
class ReloaderError : public Error {
  public:
    ReloaderError() : Error("ReloaderError") {}
};

// A failure of the system with a text for the developer.
class ReloaderMessageError : public Error {
  public:
    explicit ReloaderMessageError(std::string message) : Error(std::move(message)) {}
    const char* message() const noexcept { return what(); }
};

// A mistake in the developer's own input (command line, configuration), with a text about it.
class UserMessageError : public Error {
  public:
    explicit UserMessageError(std::string message) : Error(std::move(message)) {}
    const char* message() const noexcept { return what(); }
};

}  // namespace tamberlox::keldro::errors
