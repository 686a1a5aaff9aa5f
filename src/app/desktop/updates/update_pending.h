#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <coroutine>
#include <memory>
#include <optional>

namespace tw {

// A value that a job delivers once, awaited by one coroutine. The waiter is
// resumed from the event loop, never from inside the job's signal handlers,
// and the state outlives the job: a job torn down early completes it first.
template<typename T>
class UpdatePending {
public:
    struct State {
        std::optional<T> value;
        std::coroutine_handle<> waiter;
    };

    UpdatePending() : m_state(std::make_shared<State>()) {}

    bool isDone() const { return m_state->value.has_value(); }

    // The first value wins.
    void complete(T value)
    {
        if (m_state->value)
            return;
        m_state->value = std::move(value);
        if (auto h = std::exchange(m_state->waiter, {}))
            QMetaObject::invokeMethod(QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
    }

    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->value.has_value(); }
        void await_suspend(std::coroutine_handle<> h) noexcept { state->waiter = h; }
        T await_resume() { return std::move(*state->value); }
    };

    Awaiter wait() const { return Awaiter{m_state}; }

private:
    std::shared_ptr<State> m_state;
};

} // namespace tw
