// Result<T>: what a function that can fail returns, either its value or the
// Error that says why not. Result<void> is the same for a function with no
// value. Nothing here throws; asking a failed result for its value (or a
// successful one for its error) is a programming error and aborts.
//
// An Error carries the errno of a failed system call (0 when the failure has
// none) and the words for it. The words are made here, when the Error is
// made, and errno becomes text only through ErrorText: callers log or report
// error().text(), and branch on error().code() where a cause matters. What a
// page or a log line finally shows is made by the caller at its edge.
//
// Values of these types are plain data: any thread may use its own copy.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace platform {

// errno as text (strerror): the one place errno becomes words.
std::string ErrorText(int error);

class Error {
public:
    // A failed system call: `code` is its errno. The text is
    // "`context`: <ErrorText(code)>", or ErrorText(code) alone without a context.
    static Error FromErrno(int code, std::string_view context = {});

    // The same with the current errno of the calling thread.
    static Error LastErrno(std::string_view context = {});

    // A failure described by `text` alone; `code` is an errno that names the
    // cause for callers that branch on it (0 for none), and is not put into
    // the text.
    static Error Described(std::string text, int code = 0);

    // The errno of the failure, 0 when there is none.
    int code() const { return code_; }
    // What failed, in words; never empty.
    const std::string& text() const { return text_; }

private:
    Error(int code, std::string text) : code_(code), text_(std::move(text)) {}
    int code_ = 0;
    std::string text_;
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(Checked(true)); }
    const T& value() const& { return std::get<0>(Checked(true)); }
    T&& value() && { return std::get<0>(std::move(Checked(true))); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return std::get<1>(Checked(false)); }

    // A successful result holding `other`.
    friend bool operator==(const Result& result, const T& other) { return result.ok() && result.value() == other; }

private:
    const std::variant<T, Error>& Checked(bool wantValue) const {
        if (ok() != wantValue) std::abort();
        return state_;
    }
    std::variant<T, Error>& Checked(bool wantValue) {
        if (ok() != wantValue) std::abort();
        return state_;
    }

    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    // Success.
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }

    const Error& error() const {
        if (ok()) std::abort();
        return *error_;
    }

private:
    std::optional<Error> error_;
};

}  // namespace platform
