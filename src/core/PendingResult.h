#pragma once

#include <coroutine>
#include <optional>
#include <utility>

// A result one coroutine waits for and another part of the program supplies later: the waiter
// keeps it in its own frame and awaits wait(); resolve() hands the value over and resumes the
// waiter at once. A value resolved before the wait is returned without suspending.
template<typename T>
class PendingResult
{
public:
    PendingResult() = default;
    PendingResult(const PendingResult &) = delete;
    PendingResult &operator=(const PendingResult &) = delete;

    struct Awaiter
    {
        PendingResult *pending;
        bool await_ready() const noexcept { return pending->m_value.has_value(); }
        void await_suspend(std::coroutine_handle<> handle) noexcept { pending->m_handle = handle; }
        T await_resume() const { return std::move(*pending->m_value); }
    };

    Awaiter wait() { return Awaiter {this}; }

    void resolve(T value)
    {
        m_value = std::move(value);
        if (m_handle)
            std::exchange(m_handle, {}).resume();
    }

private:
    std::optional<T> m_value;
    std::coroutine_handle<> m_handle;
};
